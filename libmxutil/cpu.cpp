// Processor feature detection and the feature-name parsers.
#include "libmxutil/cpu.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"

namespace kv {
namespace {

constinit int cpu_flags = -1; // -1: not detected yet

#if defined(__x86_64__) || defined(__i386__)

struct Regs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Regs cpuid(unsigned leaf)
{
    Regs r;
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// Extended control register 0: which register states the system saves.
uint64_t xgetbv0()
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

int detect()
{
    int rval = 0;
    int family = 0, model = 0;
#if defined(__i386__)
    // The compiler's helper tests whether the ID bit of the flags register
    // can be toggled, i.e. whether the identification instruction exists.
    // On x86-64 it always does.
    if (!__get_cpuid_max(0, nullptr))
        return 0;
#endif

    Regs r0 = cpuid(0);
    char vendor[13] = {};
    std::memcpy(vendor, &r0.ebx, 4);
    std::memcpy(vendor + 4, &r0.edx, 4);
    std::memcpy(vendor + 8, &r0.ecx, 4);
    std::string_view vendor_name(vendor, 12);

    if (static_cast<int>(r0.eax) >= 1) {
        Regs r = cpuid(1);
        family = ((r.eax >> 8) & 0xF) + ((r.eax >> 20) & 0xFF);
        model = ((r.eax >> 4) & 0xF) + ((r.eax >> 12) & 0xF0);
        if (r.edx & (1u << 15))
            rval |= MX_CPU_FLAG_CMOV;
        if (r.edx & (1u << 23))
            rval |= MX_CPU_FLAG_MMX;
        if (r.edx & (1u << 25))
            rval |= MX_CPU_FLAG_MMX2 | MX_CPU_FLAG_SSE;
        if (r.edx & (1u << 26))
            rval |= MX_CPU_FLAG_SSE2;
        if (r.ecx & 1)
            rval |= MX_CPU_FLAG_SSE3;
        if (r.ecx & (1u << 9))
            rval |= MX_CPU_FLAG_SSSE3;
        if (r.ecx & (1u << 19))
            rval |= MX_CPU_FLAG_SSE4;
        if (r.ecx & (1u << 20))
            rval |= MX_CPU_FLAG_SSE42;
        // AVX also needs the system to save the YMM state (XCR0 bits 1, 2).
        if ((r.ecx & 0x18000000u) == 0x18000000u && (xgetbv0() & 0x6) == 0x6)
            rval |= MX_CPU_FLAG_AVX;
    }

    Regs e0 = cpuid(0x80000000u);
    if (e0.eax >= 0x80000001u) {
        Regs e = cpuid(0x80000001u);
        if (e.edx & (1u << 31))
            rval |= MX_CPU_FLAG_3DNOW;
        if (e.edx & (1u << 30))
            rval |= MX_CPU_FLAG_3DNOWEXT;
        if (e.edx & (1u << 23))
            rval |= MX_CPU_FLAG_MMX;
        if (e.edx & (1u << 22))
            rval |= MX_CPU_FLAG_MMX2;
        // Early AMD processors run SSE2 slower than MMX; those without
        // misaligned SSE (ecx bit 6) are taken as such.
        if (vendor_name == "AuthenticAMD" && (rval & MX_CPU_FLAG_SSE2) && !(e.ecx & 0x40))
            rval |= MX_CPU_FLAG_SSE2SLOW;
        if (rval & MX_CPU_FLAG_AVX) {
            if (e.ecx & 0x800)
                rval |= MX_CPU_FLAG_XOP;
            if (e.ecx & 0x10000)
                rval |= MX_CPU_FLAG_FMA4;
        }
    }

    if (vendor_name == "GenuineIntel" && family == 6) {
        // Core 1 and Pentium M: SSE2 and SSE3 are slower than MMX there.
        if (model == 9 || model == 13 || model == 14) {
            if (rval & MX_CPU_FLAG_SSE2)
                rval ^= MX_CPU_FLAG_SSE2SLOW | MX_CPU_FLAG_SSE2;
            if (rval & MX_CPU_FLAG_SSE3)
                rval ^= MX_CPU_FLAG_SSE3SLOW | MX_CPU_FLAG_SSE3;
        }
        if (model == 28)
            rval |= MX_CPU_FLAG_ATOM;
    }
    return rval;
}

#else

int detect()
{
    return 0;
}

#endif

struct FlagName {
    std::string_view name;
    unsigned value;
};

// Each name with every feature it implies.
constexpr FlagName cumulative_flags[] = {
    {"mmx", 0x1},
    {"mmx2", 0x3},
    {"sse", 0xB},
    {"sse2", 0x1B},
    {"sse2slow", 0x4000001B},
    {"sse3", 0x5B},
    {"sse3slow", 0x2000005B},
    {"ssse3", 0xDB},
    {"atom", 0x100000DB},
    {"sse4.1", 0x1DB},
    {"sse4.2", 0x3DB},
    {"avx", 0x43DB},
    {"xop", 0x47DB},
    {"fma4", 0x4BDB},
    {"3dnow", 0x5},
    {"3dnowext", 0x25},
};

// Each name with its own bit only.
constexpr FlagName single_flags[] = {
    {"mmx", MX_CPU_FLAG_MMX},
    {"mmx2", MX_CPU_FLAG_MMX2},
    {"sse", MX_CPU_FLAG_SSE},
    {"sse2", MX_CPU_FLAG_SSE2},
    {"sse2slow", MX_CPU_FLAG_SSE2SLOW},
    {"sse3", MX_CPU_FLAG_SSE3},
    {"sse3slow", MX_CPU_FLAG_SSE3SLOW},
    {"ssse3", MX_CPU_FLAG_SSSE3},
    {"atom", MX_CPU_FLAG_ATOM},
    {"sse4.1", MX_CPU_FLAG_SSE4},
    {"sse4.2", MX_CPU_FLAG_SSE42},
    {"avx", MX_CPU_FLAG_AVX},
    {"xop", MX_CPU_FLAG_XOP},
    {"fma4", MX_CPU_FLAG_FMA4},
    {"3dnow", MX_CPU_FLAG_3DNOW},
    {"3dnowext", MX_CPU_FLAG_3DNOWEXT},
};

// Named values of every numeric option term.
constexpr const char *term_const_names[] = {"PI", "E", "QP2LAMBDA", nullptr};
constexpr double term_const_values[] = {3.141592653589793, 2.718281828459045, 118};

constexpr MxClass cpuflags_class = {
    .class_name = "cpuflags",
    .item_name = mx_default_item_name,
    .version = MX_CLASS_VERSION,
};

// Evaluates a flag expression as a flags option does: terms split at '+'
// and '-'; '+' sets the term's bits, '-' clears them, an unsigned term
// replaces the value. Each term is a flag name, "none", "all", or an
// expression of the evaluator.
template <size_t N>
int eval_flags(const FlagName (&table)[N], const char *val, unsigned *flags)
{
    const MxClass *log_class = &cpuflags_class;
    void *log_ctx = &log_class;
    unsigned cur = *flags;
    for (;;) {
        char cmd = 0;
        if (*val == '+' || *val == '-')
            cmd = *val++;
        char buf[256];
        size_t i = 0;
        for (; i < sizeof(buf) - 1 && val[i] && val[i] != '+' && val[i] != '-'; i++)
            buf[i] = val[i];
        buf[i] = 0;

        double d = 0;
        bool found = false;
        for (const auto &f : table) {
            if (f.name == buf) {
                d = f.value;
                found = true;
                break;
            }
        }
        if (!found) {
            std::string_view t(buf);
            if (t == "default" || t == "none")
                d = 0;
            else if (t == "all")
                d = -1;
            else if (t == "max")
                d = static_cast<double>(INT64_MAX);
            else if (t == "min")
                d = static_cast<double>(INT64_MIN);
            else if (mx_expr_parse_and_eval(&d, buf, term_const_names, term_const_values, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, 0, log_ctx) < 0) {
                mx_log(log_ctx, MX_LOG_ERROR,
                       "Unable to parse option value \"%s\"\n", val);
                return MXERROR(EINVAL);
            }
        }
        // Stored as an int: refuse what a 64-bit integer cannot hold.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
            mx_log(log_ctx, MX_LOG_ERROR,
                   "Value %f for parameter '%s' out of range\n", d, "flags");
            return MXERROR(ERANGE);
        }
        auto bits = static_cast<unsigned>(static_cast<uint64_t>(std::llrint(d)));
        if (cmd == '+')
            cur |= bits;
        else if (cmd == '-')
            cur &= ~bits;
        else
            cur = bits;

        val += i;
        if (!*val)
            break;
    }
    *flags = cur;
    return 0;
}

} // namespace
} // namespace kv

extern "C" int mx_get_cpu_flags(void)
{
    if (kv::cpu_flags == -1)
        kv::cpu_flags = kv::detect();
    return kv::cpu_flags;
}

extern "C" void mx_force_cpu_flags(int flags)
{
    kv::cpu_flags = flags;
}

extern "C" void mx_set_cpu_flags_mask(int mask)
{
    kv::cpu_flags = kv::detect() & mask;
}

extern "C" int mx_parse_cpu_flags(const char *s)
{
    unsigned flags = 0;
    int ret = kv::eval_flags(kv::cumulative_flags, s, &flags);
    if (ret < 0)
        return ret;
    return static_cast<int>(flags & INT_MAX);
}

extern "C" int mx_parse_cpu_caps(unsigned *flags, const char *s)
{
    return kv::eval_flags(kv::single_flags, s, flags);
}
