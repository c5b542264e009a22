// Processor features: detection against the compiler's own probe, forcing,
// masking and both flag-expression parsers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/log_internal.h"

namespace {

// Filled by collect and read by the tests; SetUp empties it, so a test sees just its own messages.
std::vector<std::string> errors;

// Log callback that renders each message to text and keeps it when its level is MX_LOG_ERROR or
// lower, lower numbers being more severe.
void collect(void *ctx, int level, const char *fmt, va_list vl)
{
    char line[1024];
    // Set to 1 again for each message, so no prefix state carries over from one call to the next.
    // CapsApplySingleBits relies on the prefix being in the text.
    int pp = 1;
    mx_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &pp);
    if (level <= MX_LOG_ERROR)
        errors.push_back(line);
}

class CpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::log_reset_state();
        mx_log_set_callback(collect);
        errors.clear();
    }
    // Forced flags outlive a test, so detection (-1) is restored here even when an assertion ended
    // the test early.
    void TearDown() override
    {
        mx_force_cpu_flags(-1);
        kv::log_reset_state();
    }
};

#if defined(__x86_64__)
TEST_F(CpuTest, DetectionAgreesWithTheCompilersProbe)
{
    __builtin_cpu_init();
    int flags = mx_get_cpu_flags();
    // Old Intel and AMD parts trade SSE2/SSE3 for their slow variants.
    bool sse2 = flags & (MX_CPU_FLAG_SSE2 | MX_CPU_FLAG_SSE2SLOW);
    bool sse3 = flags & (MX_CPU_FLAG_SSE3 | MX_CPU_FLAG_SSE3SLOW);
    // A masked flag keeps its bit position and the builtin may return any non-zero int, so !!
    // reduces both sides to 0 or 1 before they are compared.
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_MMX), !!__builtin_cpu_supports("mmx"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSE), !!__builtin_cpu_supports("sse"));
    EXPECT_EQ(sse2, !!__builtin_cpu_supports("sse2"));
    EXPECT_EQ(sse3, !!__builtin_cpu_supports("sse3"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSSE3), !!__builtin_cpu_supports("ssse3"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSE4), !!__builtin_cpu_supports("sse4.1"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSE42), !!__builtin_cpu_supports("sse4.2"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_AVX), !!__builtin_cpu_supports("avx"));
    EXPECT_TRUE(flags & MX_CPU_FLAG_CMOV); // every x86-64 processor
    EXPECT_TRUE(sse2);
    EXPECT_EQ(mx_get_cpu_flags(), flags);
}
#endif

TEST_F(CpuTest, ForceAndMask)
{
    int detected = mx_get_cpu_flags();
    mx_force_cpu_flags(MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE);
    EXPECT_EQ(mx_get_cpu_flags(), MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE);
    // Zero is a real setting, meaning no features; only -1 goes back to detection.
    mx_force_cpu_flags(0);
    EXPECT_EQ(mx_get_cpu_flags(), 0);
    mx_force_cpu_flags(-1);
    EXPECT_EQ(mx_get_cpu_flags(), detected);
    mx_set_cpu_flags_mask(MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE2);
    EXPECT_EQ(mx_get_cpu_flags(), detected & (MX_CPU_FLAG_MMX | MX_CPU_FLAG_SSE2));
}

// A name stands for its own bit plus those it builds on: sse2 is 0x10 on top of sse's 0xB, giving
// 0x1B. Terms are then added or removed as whole sets, so "avx-sse" is 0x43DB without 0xB, or
// 0x43D0. Plain numbers and arithmetic work too, and values above INT_MAX are clamped to it.
TEST_F(CpuTest, ParseUsesTheCumulativeTable)
{
    const struct {
        const char *text;
        int flags;
    } cases[] = {
        {"mmx", 0x1},          {"mmx2", 0x3},          {"sse", 0xB},          {"sse2", 0x1B},
        {"sse2slow", 0x4000001B}, {"sse3", 0x5B},      {"sse3slow", 0x2000005B}, {"ssse3", 0xDB},
        {"atom", 0x100000DB},  {"sse4.1", 0x1DB},      {"sse4.2", 0x3DB},     {"avx", 0x43DB},
        {"avx2", 0xC3DB},      {"xop", 0x47DB},       {"fma4", 0x4BDB},      {"3dnow", 0x5},
        {"3dnowext", 0x25},    {"avx2-avx", 0x8000},
        {"mmx+3dnow", 0x5},    {"avx-sse", 0x43D0},    {"-sse", 0},           {"+sse2", 0x1B},
        {"sse2+sse3-mmx", 0x5A}, {"none", 0},          {"all", INT_MAX},      {"all-avx", INT_MAX & ~0x43DB},
        {"0x10", 0x10},        {"16+1", 0x11},         {"2*8", 16},           {"(1)", 1},
        {"0xFFFFFFFF", INT_MAX}, {"1k", 1000},         {"1Ki", 1024},         {"2^4", 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mx_parse_cpu_flags(c.text), c.flags) << c.text;
    EXPECT_TRUE(errors.empty());
}

TEST_F(CpuTest, ParseRejectsUnknownTerms)
{
    for (const char *text : {"", "sse5", "sse2+", "SSE2", "1e-5", "sse2+bogus", "nan", "(1", "2*", "0/0"}) {
        // Cleared for each text, so that errors.back() below belongs to this text and not to an
        // earlier one.
        errors.clear();
        EXPECT_EQ(mx_parse_cpu_flags(text), MXERROR(EINVAL)) << text;
        ASSERT_FALSE(errors.empty()) << text;
        EXPECT_NE(errors.back().find("Unable to parse option value"), std::string::npos) << errors.back();
    }
    errors.clear();
    // Both texts are valid expressions whose value is out of range, hence ERANGE; 0/0 gives NaN
    // and belongs to the EINVAL list above.
    EXPECT_EQ(mx_parse_cpu_flags("1e300"), MXERROR(ERANGE));
    EXPECT_EQ(mx_parse_cpu_flags("1/0"), MXERROR(ERANGE));
    EXPECT_EQ(errors.size(), 2u);
}

// Here a name stands for one bit, unlike in mx_parse_cpu_flags: "+avx" turns 0x1B into 0x401B,
// adding 0x4000 alone. A first term without a sign discards the start value, so "sse" leaves 0x8.
TEST_F(CpuTest, CapsApplySingleBits)
{
    const struct {
        unsigned start;
        const char *text;
        unsigned expect;
    } cases[] = {
        {0x1B, "+avx", 0x401B},
        {0x1B, "-sse2", 0xB},
        {0x1B, "-sse2+ssse3", 0x8B},
        {0x1B, "sse", 0x8},
        {0x43DB, "-avx-sse4.2-sse4.1", 0xDB},
        {0, "+sse2slow", MX_CPU_FLAG_SSE2SLOW},
        {0xFF, "none", 0},
    };
    for (const auto &c : cases) {
        unsigned flags = c.start;
        EXPECT_EQ(mx_parse_cpu_caps(&flags, c.text), 0) << c.text;
        EXPECT_EQ(flags, c.expect) << c.text;
    }
    EXPECT_TRUE(errors.empty());

    // "+avx" is valid and "+warp" is not; the flags must stay 0x1B, so a failing text may not be
    // applied in part.
    unsigned flags = 0x1B;
    EXPECT_EQ(mx_parse_cpu_caps(&flags, "+avx+warp"), MXERROR(EINVAL));
    EXPECT_EQ(flags, 0x1Bu);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().find("[cpuflags @ "), 0u) << errors.back();
    EXPECT_NE(errors.back().find("Unable to parse option value \"warp\""), std::string::npos) << errors.back();
}

} // namespace
