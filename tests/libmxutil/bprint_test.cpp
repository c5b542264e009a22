// MxBPrint: growth, truncation counting, the automatic and count-only modes,
// caller storage and finalisation.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "libmxutil/bprint.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Bytes of text, terminator included, that fit in the record before heap memory is needed.
constexpr unsigned internal = sizeof(MxBPrint::reserved_internal_buffer);

TEST(BPrintTest, RecordIs1024Bytes)
{
    EXPECT_EQ(sizeof(MxBPrint), 1024u);
    EXPECT_EQ(internal, 1024u - offsetof(MxBPrint, reserved_internal_buffer));
}

// Text starts in the record and moves to the heap once it outgrows it. The numbers take 20 + 270 +
// 1600 = 1890 characters and the fill 3000, so len ends at 4890, without the terminator.
TEST(BPrintTest, UnlimitedBufferGrowsAndKeepsEverything)
{
    MxBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(b.str, b.reserved_internal_buffer);
    EXPECT_EQ(b.size, internal);
    std::string expect;
    for (int i = 0; i < 500; i++) {
        mx_bprintf(&b, "%d,", i);
        expect += std::to_string(i) + ",";
    }
    mx_bprint_chars(&b, '#', 3000);
    expect += std::string(3000, '#');
    EXPECT_TRUE(mx_bprint_is_complete(&b));
    EXPECT_NE(b.str, b.reserved_internal_buffer);
    EXPECT_EQ(b.len, expect.size());
    EXPECT_EQ(std::string(b.str), expect);

    // Finalising hands the text over as a heap string that the caller must release with mx_free.
    char *out = nullptr;
    EXPECT_EQ(mx_bprint_finalize(&b, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), expect);
    mx_free(out);
}

// The ceiling of 2000 includes the terminator, so 1999 characters are kept: 1500 of the first run
// and 499 of the second. len still counts what was asked for, which is how a caller can tell how
// much room the full text needs.
TEST(BPrintTest, CeilingTruncatesButLengthKeepsCounting)
{
    MxBPrint b;
    mx_bprint_init(&b, 0, 2000);
    mx_bprint_chars(&b, 'a', 1500);
    mx_bprintf(&b, "%s", std::string(1500, 'b').c_str());
    EXPECT_EQ(b.size, 2000u);
    EXPECT_EQ(b.len, 3000u);
    EXPECT_FALSE(mx_bprint_is_complete(&b));
    EXPECT_EQ(std::strlen(b.str), 1999u);
    EXPECT_EQ(std::string(b.str), std::string(1500, 'a') + std::string(499, 'b'));
    // Once truncated nothing more is stored.
    mx_bprintf(&b, "tail");
    EXPECT_EQ(b.len, 3004u);
    EXPECT_EQ(std::strlen(b.str), 1999u);
    char *out = nullptr;
    // Truncation is not an error here: finalising returns 0 with the shortened text, so a caller
    // who cares has to ask mx_bprint_is_complete first.
    EXPECT_EQ(mx_bprint_finalize(&b, &out), 0);
    EXPECT_EQ(std::strlen(out), 1999u);
    mx_free(out);
}

TEST(BPrintTest, AutomaticUsesOnlyTheInternalArea)
{
    MxBPrint b;
    // The requested 5000 bytes have no effect, because the automatic mode sets the ceiling to the
    // internal area.
    mx_bprint_init(&b, 5000, MX_BPRINT_SIZE_AUTOMATIC);
    EXPECT_EQ(b.size_max, internal);
    mx_bprint_chars(&b, 'z', 2000);
    EXPECT_EQ(b.str, b.reserved_internal_buffer);
    EXPECT_EQ(b.len, 2000u);
    EXPECT_EQ(std::strlen(b.str), internal - 1);
    mx_bprint_finalize(&b, nullptr);
}

TEST(BPrintTest, CountOnlyStoresNothing)
{
    MxBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_COUNT_ONLY);
    mx_bprintf(&b, "%s=%d", "width", 1920);
    mx_bprint_chars(&b, ' ', 5);
    // "width=1920" is 10 characters and the spaces add 5. With size 0 there is no room even for a
    // terminator, so the text never counts as complete.
    EXPECT_EQ(b.len, 15u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_FALSE(mx_bprint_is_complete(&b));
    mx_bprint_clear(&b);
    EXPECT_EQ(b.len, 0u);
    mx_bprint_finalize(&b, nullptr);
}

TEST(BPrintTest, InitialSizeReservesAtOnce)
{
    MxBPrint b;
    mx_bprint_init(&b, 5000, MX_BPRINT_SIZE_UNLIMITED);
    EXPECT_GE(b.size, 5000u);
    EXPECT_NE(b.str, b.reserved_internal_buffer);
    // The reserved text is terminated from the start, so it can be read before anything is
    // appended.
    EXPECT_STREQ(b.str, "");
    mx_bprint_finalize(&b, nullptr); // frees the heap text (leak checker)
}

// Ten bytes hold nine characters and the terminator, so "hello world" is cut to "hello wor" while
// len says 11. Finalising copies the text to the heap when a result is wanted, and leaves the
// storage with its owner in either case.
TEST(BPrintTest, CallerStorageNeverGrowsAndIsNeverFreed)
{
    char storage[10];
    MxBPrint b;
    mx_bprint_init_for_buffer(&b, storage, sizeof(storage));
    mx_bprintf(&b, "hello %s", "world");
    EXPECT_EQ(b.str, storage);
    EXPECT_EQ(b.len, 11u);
    EXPECT_STREQ(storage, "hello wor");

    char *copy = nullptr;
    EXPECT_EQ(mx_bprint_finalize(&b, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, storage);
    EXPECT_STREQ(copy, "hello wor");
    mx_free(copy);

    mx_bprint_init_for_buffer(&b, storage, sizeof(storage));
    mx_bprintf(&b, "x");
    EXPECT_EQ(mx_bprint_finalize(&b, nullptr), 0); // must not free storage
    EXPECT_STREQ(storage, "x");

    // A zero-sized buffer is never written.
    char none = 'k';
    mx_bprint_init_for_buffer(&b, &none, 0);
    mx_bprintf(&b, "abc");
    mx_bprint_chars(&b, 'q', 4);
    mx_bprint_clear(&b);
    EXPECT_EQ(none, 'k');
}

TEST(BPrintTest, ClearEmptiesTheText)
{
    MxBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    // 2000 characters push the text out of the internal area, so clearing is tried on a heap
    // buffer. The next append must start at the front again.
    mx_bprintf(&b, "%s", std::string(2000, 'c').c_str());
    mx_bprint_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_STREQ(b.str, "");
    mx_bprintf(&b, "again");
    char *out = nullptr;
    EXPECT_EQ(mx_bprint_finalize(&b, &out), 0);
    EXPECT_STREQ(out, "again");
    mx_free(out);
}

TEST(BPrintTest, FinalizeReportsAllocationFailure)
{
    MxBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_AUTOMATIC);
    mx_bprintf(&b, "%s", std::string(200, 'd').c_str());
    // The text lives inside the record, so the first allocation it needs is the 201-byte copy made
    // by finalising, which is over this limit.
    mx_max_alloc(64);
    // A non-null start value shows that a failed call really stores null, so a caller cannot go on
    // to free a stray pointer.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(mx_bprint_finalize(&b, &out), MXERROR(ENOMEM));
    // The limit belongs to the allocator and not to this buffer, so it is lifted before later
    // tests allocate.
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(out, nullptr);
}

} // namespace
