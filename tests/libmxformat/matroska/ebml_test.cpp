// EBML numbers and Matroska lace tables, read from byte spans.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libmxformat/matroska/ebml_internal.h"
#include "libmxutil/error.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace ebml = kv::ebml;

// One row of the table. value is compared only when result is positive, so the 0 in the error rows
// is a filler that the loop does not look at.
struct NumberCase {
    const char *name;
    Bytes bytes;
    int max_length;
    int result; // length, or the error
    uint64_t value;
};

TEST(EbmlNumber, ReadsLengthsMarkersAndUnknownSizes)
{
    // The position of the first set bit gives the length, and the bits after it give the value.
    // 0x40 0x02 has its marker in the second bit, so two bytes hold 14 bits worth 2. 0x08
    // announces five bytes, which the row's limit of 4 refuses although all five are present.
    const NumberCase cases[] = {
        {"one byte", {0x81}, 8, 1, 1},
        {"two bytes", {0x40, 0x02}, 8, 2, 2},
        {"eight bytes", {0x01, 0, 0, 0, 0, 0, 1, 0}, 8, 8, 256},
        {"all ones is unknown", {0xFF}, 8, 1, ebml::kUnknownSize},
        {"all ones in 8 bytes", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 8, ebml::kUnknownSize},
        {"zero byte", {0x00, 0x81}, 8, MXERROR_INVALIDDATA, 0},
        {"longer than allowed", {0x08, 0, 0, 0, 1}, 4, MXERROR_INVALIDDATA, 0},
        {"cut short", {0x20, 0x01}, 8, MXERROR_INVALIDDATA, 0},
        {"empty", {}, 8, MXERROR_INVALIDDATA, 0},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t v = 0;
        EXPECT_EQ(ebml::read_number(c.bytes, c.max_length, &v), c.result);
        if (c.result > 0) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(EbmlNumber, SignedDifferencesAreBiased)
{
    int64_t v = 0;
    EXPECT_EQ(ebml::read_signed_number(Bytes{0xBF}, &v), 1); // 63 - 63
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ebml::read_signed_number(Bytes{0x80}, &v), 1); // 0 - 63
    EXPECT_EQ(v, -63);
    EXPECT_EQ(ebml::read_signed_number(Bytes{0xFF}, &v), 1); // 127 - 63, not "unknown"
    EXPECT_EQ(v, 64);
    EXPECT_EQ(ebml::read_signed_number(Bytes{0x5F, 0xFF}, &v), 2); // 8191 - 8191
    EXPECT_EQ(v, 0);
}

struct LaceCase {
    const char *name;
    int lacing;
    Bytes table; // the lace table followed by the lace bytes
    int result;  // bytes the table took, or the error
    std::vector<int64_t> sizes;
};

Bytes with_payload(Bytes table, size_t payload)
{
    table.resize(table.size() + payload, 0xAA);
    return table;
}

TEST(EbmlLaces, SizesOfEveryLacing)
{
    // The first table byte is the lace count minus one, and the last lace takes what the others
    // leave. In the "ebml" row 0x84 gives 4, 0xC0 adds 64 - 63 = 1 for 5, and 10 payload bytes
    // remain. Sizes may come out negative: 10 bytes less a 200-byte lace leaves -190, which the
    // caller has to reject.
    const LaceCase cases[] = {
        {"none", 0, with_payload({}, 7), 0, {7}},
        {"xiph", 1, with_payload({2, 255, 1, 3}, 256 + 3 + 5), 4, {256, 3, 5}},
        {"xiph cut short", 1, {2, 255}, MXERROR_INVALIDDATA, {}},
        {"xiph past the block", 1, with_payload({1, 200}, 10), 2, {200, -190}},
        {"fixed", 2, with_payload({2}, 12), 1, {4, 4, 4}},
        {"ebml", 3, with_payload({2, 0x84, 0xC0}, 4 + 5 + 10), 3, {4, 5, 10}},
        {"ebml negative difference", 3, with_payload({2, 0x88, 0x80}, 8), 3, {8, -55, 55}},
        {"ebml unreadable difference", 3, {2, 0x84, 0x00}, MXERROR_INVALIDDATA, {}},
        {"no lace count", 1, {}, MXERROR_INVALIDDATA, {}},
    };
    for (const LaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        ebml::Laces laces;
        // Both assertions stop the test because the loop below indexes laces.sizes by the expected
        // count.
        ASSERT_EQ(ebml::read_lace_sizes(c.table, c.lacing, &laces), c.result);
        if (c.result < 0)
            continue;
        ASSERT_EQ(laces.count, static_cast<int>(c.sizes.size()));
        for (size_t i = 0; i < c.sizes.size(); i++)
            EXPECT_EQ(laces.sizes[i], c.sizes[i]) << "lace " << i;
    }
}

TEST(EbmlLaces, HostileDifferencesDoNotOverflow)
{
    // 255 differences of +2^55 each would overflow 64 bits unclamped.
    Bytes table{255, 0x81};
    // The count byte 255 means 256 laces: one explicit size of 1, these 254 differences, and a
    // last lace without an entry. Each difference is 2^56 - 2 less the bias 2^55 - 1, so 2^55 - 1.
    for (int i = 0; i < 254; i++) {
        const Bytes big{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
        table.insert(table.end(), big.begin(), big.end());
    }
    ebml::Laces laces;
    ASSERT_GT(ebml::read_lace_sizes(table, 3, &laces), 0);
    EXPECT_EQ(laces.count, 256);
    // The last coded size sticks at INT32_MAX, and the remainder after it goes below zero instead
    // of wrapping round.
    EXPECT_EQ(laces.sizes[254], INT32_MAX);
    EXPECT_LT(laces.sizes[255], 0);
}

} // namespace
