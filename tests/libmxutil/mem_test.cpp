// The allocator: alignment, the ceiling, edge sizes and the growth rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/mem.h"

namespace {

// Checks the mx_ allocation functions and the byte-order, clipping and rounding helpers by calling
// them and comparing results with hand-worked or standard-library values. The allocator cases
// share one piece of global state, the ceiling set through mx_max_alloc, so the ones that lower it
// depend on the fixture to raise it again. Blocks pass from call to call within a case, and who
// owns a block after a failure differs between the realloc variants, which decides what each case
// frees. The CommonTest cases need no fixture because they allocate nothing.
bool aligned32(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 31) == 0;
}

// Restores the default ceiling whatever a test set.
class MemTest : public ::testing::Test {
protected:
    // gtest runs this even when a fatal ASSERT left the test early, so a ceiling lowered to 10 or
    // 32 can't make the next test's allocations fail.
    void TearDown() override { mx_max_alloc(INT_MAX); }
};

TEST_F(MemTest, EveryBlockIsAlignedTo32Bytes)
{
    for (size_t size : {0, 1, 15, 16, 17, 31, 33, 100, 4095, 65537}) {
        SCOPED_TRACE(size);
        void *a = mx_malloc(size);
        void *b = mx_mallocz(size);
        // The extra element keeps the product above zero: size 0 asks for 3 bytes, since an
        // element size of 0 is a different case.
        void *c = mx_calloc(size + 1, 3);
        ASSERT_TRUE(a && b && c);
        EXPECT_TRUE(aligned32(a) && aligned32(b) && aligned32(c));
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(static_cast<uint8_t *>(b)[i], 0);
        for (size_t i = 0; i < 3 * (size + 1); i++)
            ASSERT_EQ(static_cast<uint8_t *>(c)[i], 0);
        mx_free(a);
        mx_free(b);
        mx_free(c);
    }
}

TEST_F(MemTest, ReallocKeepsContentsAndAlignment)
{
    // Null with old at 0 makes the first mx_realloc a plain allocation with no earlier bytes to
    // compare.
    uint8_t *p = nullptr;
    size_t old = 0;
    for (size_t size : {1, 7, 64, 1000, 100000, 300, 5, 0}) {
        SCOPED_TRACE(size);
        auto *q = static_cast<uint8_t *>(mx_realloc(p, size));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(aligned32(q));
        // The bytes kept are the smaller of the two sizes: going from 64 to 1000 checks 64, from
        // 100000 to 300 checks 300.
        for (size_t i = 0; i < old && i < size; i++)
            ASSERT_EQ(q[i], static_cast<uint8_t>(i * 7));
        for (size_t i = 0; i < size; i++)
            q[i] = static_cast<uint8_t>(i * 7);
        p = q;
        old = size;
    }
    // Size 0 left a usable 1-byte block.
    p[0] = 1;
    mx_free(p);
}

TEST_F(MemTest, CeilingRefusesRequestsAboveItMinus32)
{
    mx_max_alloc(1000);
    // 1000 - 32 = 968 is the largest size this ceiling accepts.
    void *ok = mx_malloc(968);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(mx_malloc(969), nullptr);
    EXPECT_EQ(mx_mallocz(969), nullptr);
    EXPECT_EQ(mx_calloc(1, 969), nullptr);
    // A failed mx_realloc leaves the old block allocated, so the result goes to a separate
    // variable and ok is still valid for the next call.
    void *grown = mx_realloc(ok, 969);
    EXPECT_EQ(grown, nullptr);
    grown = mx_realloc(ok, 968);
    EXPECT_NE(grown, nullptr);
    mx_free(grown);

    // A ceiling below the alignment refuses everything rather than wrapping.
    mx_max_alloc(10);
    EXPECT_EQ(mx_malloc(1), nullptr);
    EXPECT_EQ(mx_malloc(1000000), nullptr);

    mx_max_alloc(INT_MAX);
    // One byte above the limit of INT_MAX - 32, so the request is refused by size and not for lack
    // of memory.
    EXPECT_EQ(mx_malloc(static_cast<size_t>(INT_MAX) - 31), nullptr);
}

TEST_F(MemTest, EdgeSizes)
{
    void *p = mx_malloc(0);
    EXPECT_NE(p, nullptr);
    mx_free(p);

    // A zero element size gives null, whereas a zero count with a non-zero element size, below,
    // gives a block that must be freed.
    EXPECT_EQ(mx_calloc(10, 0), nullptr);
    EXPECT_EQ(mx_calloc(0, 0), nullptr);
    // No overflow here: 536870911 * 4 = 2147483644, which is above the limit of 2147483615.
    EXPECT_EQ(mx_calloc(INT_MAX / 4, 4), nullptr);
    EXPECT_EQ(mx_calloc(SIZE_MAX, 2), nullptr);
    p = mx_calloc(0, 4);
    EXPECT_NE(p, nullptr);
    mx_free(p);

    mx_free(nullptr);
    void *q = mx_malloc(8);
    // Takes the address of the pointer and nulls it, which makes the second call below harmless.
    mx_freep(&q);
    EXPECT_EQ(q, nullptr);
    mx_freep(&q);
}

TEST_F(MemTest, ReallocFFreesTheBlockOnEveryFailure)
{
    // A block left behind would be reported by the leak checker.
    const struct {
        // With a 64-bit size_t the first two products are exactly 2^64 and wrap to 0, which would
        // pass for a valid tiny request if the overflow were not caught.
        size_t nelem, elsize;
    } failing[] = {
        {SIZE_MAX / 2 + 1, 2},   // product overflows
        {65536, SIZE_MAX / 65536 + 1},
        {1u << 20, 1u << 12},    // 4 GiB: above the ceiling
    };
    for (const auto &f : failing) {
        // Each round needs a new block because the failing call has already freed this one;
        // freeing p afterwards would be a double free.
        void *p = mx_malloc(16);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(mx_realloc_f(p, f.nelem, f.elsize), nullptr);
    }
    void *p = mx_realloc_f(nullptr, 100, 4);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 400);
    p = mx_realloc_f(p, 200, 4);
    ASSERT_NE(p, nullptr);
    // Byte 399 is the last of the original 100 * 4, so it shows the whole old content moved to the
    // 800-byte block.
    EXPECT_EQ(static_cast<uint8_t *>(p)[399], 0xAB);
    p = mx_realloc_f(p, 0, 0); // size 0 succeeds with a 1-byte block
    EXPECT_NE(p, nullptr);
    mx_free(p);
}

TEST_F(MemTest, FastMallocGrowsBySixteenthPlus32AndReuses)
{
    void *buf = nullptr;
    unsigned size = 0;
    mx_fast_malloc(&buf, &size, 1000);
    ASSERT_NE(buf, nullptr);
    // 17 * 1000 / 16 = 1062 in integer division, plus 32 gives 1094.
    EXPECT_EQ(size, 1094u);
    void *first = buf;
    mx_fast_malloc(&buf, &size, 1000);
    EXPECT_EQ(buf, first);
    mx_fast_malloc(&buf, &size, 1093);
    EXPECT_EQ(buf, first);
    mx_fast_malloc(&buf, &size, 1094); // not smaller than the size: grows
    EXPECT_EQ(size, 17u * 1094 / 16 + 32);
    // On failure both the pointer and the size are cleared, so the pair again describes an empty
    // buffer and size can be passed on below.
    mx_fast_malloc(&buf, &size, SIZE_MAX / 2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);

    // fast_realloc keeps the contents and, on failure, the block.
    auto *r = static_cast<uint8_t *>(mx_fast_realloc(nullptr, &size, 10));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(size, 42u);
    std::memcpy(r, "0123456789", 10);
    r = static_cast<uint8_t *>(mx_fast_realloc(r, &size, 100));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(size, 138u);
    EXPECT_EQ(std::memcmp(r, "0123456789", 10), 0);
    EXPECT_EQ(mx_fast_realloc(r, &size, 20), r);
    // The result is not assigned to r, because the old block survives the failure and is freed
    // below. Size still drops to 0, so it no longer tells how large r is.
    EXPECT_EQ(mx_fast_realloc(r, &size, SIZE_MAX / 2), nullptr);
    EXPECT_EQ(size, 0u);
    mx_free(r);
}

TEST_F(MemTest, FastPaddedMallocZeroesThePadding)
{
    uint8_t *buf = nullptr;
    unsigned size = 0;
    mx_fast_padded_malloc(&buf, &size, 100);
    ASSERT_NE(buf, nullptr);
    // 100 bytes plus 16 of padding make 116; 17 * 116 / 16 = 123, plus 32 gives 155.
    EXPECT_EQ(size, 17u * 116 / 16 + 32);
    for (unsigned i = 0; i < size; i++)
        ASSERT_EQ(buf[i], 0);
    // Marks all 155 bytes so that the next call's writes show: 50 + 16 = 66 fits, the block is
    // reused, and just bytes 50 to 65 turn to zero.
    std::memset(buf, 0xFF, size);
    uint8_t *first = buf;
    mx_fast_padded_malloc(&buf, &size, 50);
    EXPECT_EQ(buf, first);
    for (unsigned i = 0; i < 50; i++)
        ASSERT_EQ(buf[i], 0xFF);
    for (unsigned i = 50; i < 50 + MX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(buf[i], 0);
    EXPECT_EQ(buf[50 + MX_INPUT_BUFFER_PADDING_SIZE], 0xFF);

    // Adding the 16 bytes of padding would wrap to 7, which would seem to fit the existing buffer.
    mx_fast_padded_malloc(&buf, &size, SIZE_MAX - 8);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(MemTest, DynarrayDoublesAtPowersOfTwo)
{
    // Only the addresses are stored and compared, so the values can stay uninitialised.
    int dummy[9];
    // The ceiling lets at most `fits` pointers be allocated: appends succeed
    // until the count reaches a power of two whose double does not fit.
    const struct {
        size_t fits;
        int stored;
    } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fits);
        // The extra 32 cancels the part the ceiling holds back. With fits at 3 there are 24 bytes:
        // two pointers fit, but the third append needs a table of four, 32 bytes, and fails.
        mx_max_alloc(32 + c.fits * sizeof(void *));
        int **tab = nullptr;
        int nb = 0;
        // Appends after the first failure retry the same doubling and must leave the table and
        // count as they were.
        for (int i = 0; i < 9; i++)
            mx_dynarray_add(&tab, &nb, &dummy[i]);
        mx_max_alloc(INT_MAX);
        EXPECT_EQ(nb, c.stored);
        ASSERT_NE(tab, nullptr);
        for (int i = 0; i < nb; i++)
            EXPECT_EQ(tab[i], &dummy[i]);
        mx_free(tab);
    }

    // With no room at all the table stays absent and nothing is stored.
    mx_max_alloc(32);
    int **tab = nullptr;
    int nb = 0;
    mx_dynarray_add(&tab, &nb, &dummy[0]);
    EXPECT_EQ(tab, nullptr);
    EXPECT_EQ(nb, 0);
}

TEST_F(MemTest, TextCopies)
{
    char *s = mx_strdup("korvid");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "korvid");
    EXPECT_TRUE(aligned32(s));
    mx_free(s);
    EXPECT_EQ(mx_strdup(nullptr), nullptr);

    s = mx_asprintf("%s-%d.log", "korvid2pass", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "korvid2pass-3.log");
    mx_free(s);

    const struct {
        double d;
        const char *text;
    } numbers[] = {{1.5, "1.500000"}, {-0.25, "-0.250000"}, {123456.0, "123456.000000"},
                   {1e20, "100000000000000000000.000000"}};
    for (const auto &n : numbers) {
        s = mx_d2str(n.d);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, n.text);
        mx_free(s);
    }

    // Leaves 40 - 32 = 8 bytes, too few for 12 characters and the terminator.
    mx_max_alloc(40);
    EXPECT_EQ(mx_asprintf("%s", "twelve chars"), nullptr);
    EXPECT_EQ(mx_strdup("twelve chars"), nullptr);
}

TEST(CommonTest, UnalignedByteAccess)
{
    uint8_t buf[12];
    // Steps of 0x11 modulo 256 give twelve different bytes (A1, B2, C3 and so on), so a swapped or
    // shifted read can't match by chance.
    for (int i = 0; i < 12; i++)
        buf[i] = static_cast<uint8_t>(0xA1 + 0x11 * i);
    const uint8_t *p = buf + 1; // deliberately unaligned
    uint64_t native;
    std::memcpy(&native, p, 8); // x86-64 is little endian
    EXPECT_EQ(MX_RL64(p), native);
    EXPECT_EQ(MX_RB64(p), __builtin_bswap64(native));
    EXPECT_EQ(MX_RL32(p), static_cast<uint32_t>(native));
    EXPECT_EQ(MX_RB32(p), __builtin_bswap32(static_cast<uint32_t>(native)));
    EXPECT_EQ(MX_RL24(p), native & 0xFFFFFF);
    EXPECT_EQ(MX_RB24(p), (unsigned)p[0] << 16 | p[1] << 8 | p[2]);
    EXPECT_EQ(MX_RL16(p), native & 0xFFFF);
    EXPECT_EQ(MX_RB16(p), __builtin_bswap16(static_cast<uint16_t>(native)));

    uint8_t out[9] = {};
    MX_WB64(out + 1, 0x0102030405060708ull);
    EXPECT_EQ(MX_RB64(out + 1), 0x0102030405060708ull);
    EXPECT_EQ(out[1], 1);
    // Overwrites four of the eight bytes, lowest byte first, so EF lands at out[1].
    MX_WL32(out + 1, 0xDEADBEEF);
    EXPECT_EQ(out[1], 0xEF);
    EXPECT_EQ(MX_RL32(out + 1), 0xDEADBEEFu);
    MX_WB24(out, 0xABCDEF);
    EXPECT_EQ(MX_RB24(out), 0xABCDEFu);
    MX_WL16(out, 0x1234);
    EXPECT_EQ(out[0], 0x34);
    // MKTAG puts the first character in the lowest byte, which matches a little-endian read of the
    // text; MKBETAG is the reverse.
    EXPECT_EQ(MKTAG('R', 'I', 'F', 'F'), MX_RL32("RIFF"));
    EXPECT_EQ(MKBETAG('R', 'I', 'F', 'F'), MX_RB32("RIFF"));
}

TEST(CommonTest, ClippingAtTheExtremes)
{
    // Mostly values at or just past a limit of one of the clips, where an off-by-one would show.
    for (int v : {INT_MIN, -70000, -32769, -129, -1, 0, 1, 127, 128, 255, 256, 32767, 65536, INT_MAX}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(mx_clip_uint8(v), std::clamp(v, 0, 255));
        EXPECT_EQ(mx_clip_int8(v), std::clamp(v, -128, 127));
        EXPECT_EQ(mx_clip_uint16(v), std::clamp(v, 0, 65535));
        EXPECT_EQ(mx_clip_int16(v), std::clamp(v, -32768, 32767));
        // The second argument is a bit count: 10 gives 0 to 1023. In the signed form below the
        // sign bit is not counted, so 7 gives -128 to 127.
        EXPECT_EQ(mx_clip_uintp2(v, 10), static_cast<unsigned>(std::clamp(v, 0, 1023)));
        EXPECT_EQ(mx_clip_intp2(v, 7), std::clamp(v, -128, 127));
    }
    EXPECT_EQ(mx_clipl_int32(INT64_MAX), INT32_MAX);
    EXPECT_EQ(mx_clipl_int32(INT64_MIN), INT32_MIN);
    EXPECT_EQ(mx_log2(1), 0);
    EXPECT_EQ(mx_log2(0x80000000u), 31);
    EXPECT_EQ(mx_ceil_log2(5), 3);
    EXPECT_EQ(MXALIGN(33, 32), 64);
    // Halves round away from zero: -3.5 becomes -4. Adding half the divisor regardless of sign
    // would give (-7 + 1) / 2 = -3.
    EXPECT_EQ(MXROUNDED_DIV(-7, 2), -4);
    EXPECT_EQ(MXROUNDED_DIV(7, 2), 4);
}

} // namespace
