/*
 * Compares mx_crc and its tables with fixed check values, zlib's crc32 and a slow bit-by-bit
 * calculation. The built-in tables come from mx_crc_get_table and caller-owned ones from
 * mx_crc_init, and both are run through the same mx_crc. Since the table-driven state of the
 * most-significant-bit-first CRCs is byte-reversed, to_table_form converts start and result of the
 * bitwise reference before comparing. The CrcRandom tests run once for each value of a Bool
 * parameter.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "algo_test_util.h"
#include "libmxutil/crc.h"

namespace {

// Textbook bitwise CRC of width w, most significant bit first, no inversions.
uint32_t crc_msb_bitwise(int bits, uint32_t poly, uint32_t state, const uint8_t *p, size_t n)
{
    const uint32_t top = 1u << (bits - 1);
    // Shifting a 32-bit 1 by 32 is undefined, so the full width gets its mask as a constant.
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (size_t i = 0; i < n; i++) {
        // The byte enters at the top of the state, so bits must be at least 8. With width 8,
        // polynomial 0x07 and state 0, the byte 0x01 is shifted seven times to 0x80; the eighth
        // step shifts the set bit out and leaves 0x07.
        state ^= uint32_t(p[i]) << (bits - 8);
        for (int b = 0; b < 8; b++)
            state = ((state & top) ? (state << 1) ^ poly : state << 1) & mask;
    }
    return state;
}

// The table value of a most-significant-bit-first CRC: the state shifted to
// the top of 32 bits and byte-reversed.
uint32_t to_table_form(int bits, uint32_t state)
{
    // A 16-bit state 0x1234 becomes 0x12340000 and then 0x00003412. Widths 8 to 32 keep the shift
    // between 24 and 0.
    return __builtin_bswap32(state << (32 - bits));
}

// The array also holds a terminating zero, which is why callers pass the length 9 and not sizeof.
const uint8_t kDigits[] = "123456789";

TEST(Crc, CheckValuesOfTheBuiltInTables)
{
    struct Case {
        int id;
        uint32_t init, expected;
    } cases[] = {
        {MX_CRC_8_ATM, 0, 0xF4},
        {MX_CRC_16_ANSI, 0, 0xE8FE},
        {MX_CRC_16_CCITT, 0, 0xC331},
        {MX_CRC_32_IEEE, 0xFFFFFFFF, 0xE7E67603},
        {MX_CRC_32_IEEE_LE, 0xFFFFFFFF, 0x340BC6D9},
    };
    for (const Case &c : cases) {
        const MxCRC *t = mx_crc_get_table(c.id);
        ASSERT_NE(t, nullptr) << c.id;
        EXPECT_EQ(t[256], 1u) << "one-table form";
        EXPECT_EQ(mx_crc(t, c.init, kDigits, 9), c.expected) << "table " << c.id;
    }
    EXPECT_EQ(mx_crc_get_table(5), nullptr);
    EXPECT_EQ(mx_crc_get_table(-1), nullptr);
}

TEST(Crc, InitRejectsBadParameters)
{
    // The fill pattern shows whether a refused call wrote to the table. Refused are widths 33 and
    // 7, a polynomial wider than 16 bits, and a size in bytes that is neither 1028 (257 entries)
    // nor 4096 (1024 entries).
    std::vector<MxCRC> t(1024, 0xAAAAAAAA);
    EXPECT_EQ(mx_crc_init(t.data(), 0, 33, 0x1, 1028), -1);
    EXPECT_EQ(mx_crc_init(t.data(), 0, 7, 0x1, 1028), -1);
    EXPECT_EQ(mx_crc_init(t.data(), 0, 16, 0x18005, 1028), -1);
    EXPECT_EQ(mx_crc_init(t.data(), 0, 16, 0x8005, 2048), -1);
    EXPECT_EQ(t[0], 0xAAAAAAAAu) << "a refused table is left alone";
    EXPECT_EQ(mx_crc_init(t.data(), 0, 16, 0x8005, 1028), 0);
    EXPECT_EQ(mx_crc_init(t.data(), 1, 32, 0xEDB88320, 4096), 0);
}

class CrcRandom : public kvtest::CpuFlagsSweep {};

// Reflected CRC-32 is zlib's crc32 without its inversions.
TEST_P(CrcRandom, Ieee32LeMatchesZlib)
{
    // Length plus offset has to stay inside this buffer, which is 64 bytes longer than 1 MiB.
    const auto data = kvtest::random_bytes((1 << 20) + 64, 1);
    const MxCRC *t = mx_crc_get_table(MX_CRC_32_IEEE_LE);
    for (size_t len : kvtest::interesting_lengths())
        for (size_t off : {0, 1, 3}) {
            const uint8_t *p = data.data() + off;
            // zlib inverts the state on entry and on exit, so the start value 0xFFFFFFFF and the
            // final XOR reproduce crc32 started from 0.
            const uint32_t ours = mx_crc(t, 0xFFFFFFFF, p, len) ^ 0xFFFFFFFF;
            ASSERT_EQ(ours, crc32(0, p, uInt(len))) << "len " << len << " offset " << off;
        }
}

// Chunked updates continue exactly where the last one stopped.
TEST_P(CrcRandom, SplitUpdatesMatchOneUpdate)
{
    const auto data = kvtest::random_bytes(100000, 2);
    // Walks the table ids as consecutive integers, so a new id outside this range would not be
    // covered.
    for (int id = MX_CRC_8_ATM; id <= MX_CRC_32_IEEE_LE; id++) {
        const MxCRC *t = mx_crc_get_table(id);
        const uint32_t whole = mx_crc(t, 0x1234, data.data(), data.size());
        uint32_t crc = 0x1234;
        size_t pos = 0;
        // Chunks grow as 1, 4, 13, 40 and so on; the tenth is 29524 bytes and the eleventh is cut
        // to the 55719 that remain.
        for (size_t step = 1; pos < data.size(); step = step * 3 + 1) {
            const size_t n = std::min(step, data.size() - pos);
            crc = mx_crc(t, crc, data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(crc, whole) << "table " << id;
    }
}

// The most-significant-bit-first tables agree with the bitwise textbook
// algorithm, and caller-built tables of both forms agree with the built-in.
TEST_P(CrcRandom, MsbFirstTablesMatchBitwiseAndCallerTables)
{
    struct Case {
        int id, bits;
        uint32_t poly;
    } cases[] = {{MX_CRC_8_ATM, 8, 0x07}, {MX_CRC_16_ANSI, 16, 0x8005}, {MX_CRC_16_CCITT, 16, 0x1021},
                 {MX_CRC_32_IEEE, 32, 0x04C11DB7}};
    const auto data = kvtest::random_bytes(5000, 3);
    std::vector<MxCRC> small(257), large(1024);
    for (const Case &c : cases) {
        const MxCRC *t = mx_crc_get_table(c.id);
        ASSERT_EQ(mx_crc_init(small.data(), 0, c.bits, c.poly, 1028), 0);
        ASSERT_EQ(mx_crc_init(large.data(), 0, c.bits, c.poly, 4096), 0);
        for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(64), size_t(1000), size_t(4999)})
            for (size_t off : {0, 1}) {
                const uint8_t *p = data.data() + off;
                // The start value is cut to the CRC's width, 0x5A for 8 bits and 0x5A5A for 16,
                // because the bitwise reference expects a state without higher bits.
                const uint32_t init = 0x5A5A5A5A & (c.bits == 32 ? 0xFFFFFFFF : (1u << c.bits) - 1);
                const uint32_t expected = to_table_form(c.bits, crc_msb_bitwise(c.bits, c.poly, init, p, len));
                const uint32_t start = to_table_form(c.bits, init);
                EXPECT_EQ(mx_crc(t, start, p, len), expected) << c.id << " len " << len;
                EXPECT_EQ(mx_crc(small.data(), start, p, len), expected) << c.id << " len " << len;
                EXPECT_EQ(mx_crc(large.data(), start, p, len), expected) << c.id << " len " << len;
            }
    }
    // The four-table form of the reflected polynomial against zlib as well.
    ASSERT_EQ(mx_crc_init(large.data(), 1, 32, 0xEDB88320, 4096), 0);
    EXPECT_EQ(mx_crc(large.data(), 0xFFFFFFFF, data.data() + 1, 4001) ^ 0xFFFFFFFF, crc32(0, data.data() + 1, 4001));
}

INSTANTIATE_TEST_SUITE_P(Cpu, CrcRandom, ::testing::Bool(), kvtest::cpu_sweep_name);

} // namespace
