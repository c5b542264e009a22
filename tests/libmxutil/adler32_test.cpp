#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "algo_test_util.h"
#include "libmxutil/adler32.h"

namespace {

class Adler32 : public kvtest::CpuFlagsSweep {};

TEST_P(Adler32, MatchesZlibOnRandomData)
{
    const auto data = kvtest::random_bytes((1 << 20) + 64, 10);
    for (size_t len : kvtest::interesting_lengths())
        for (size_t off : {0, 5}) {
            const uint8_t *p = data.data() + off;
            ASSERT_EQ(mx_adler32_update(1, p, unsigned(len)), adler32(1, p, uInt(len)))
                << "len " << len << " offset " << off;
        }
}

// All 0xFF bytes make the sums grow fastest: the deferred reduction must not
// overflow, whatever the starting sums.
TEST_P(Adler32, WorstCaseSumsMatchZlib)
{
    const std::vector<uint8_t> ff(3 * 5552 + 77, 0xFF);
    for (unsigned long start : {1ul, 0xFFF0FFF0ul, 0x12345678ul}) {
        EXPECT_EQ(mx_adler32_update(start, ff.data(), unsigned(ff.size())), adler32(start, ff.data(), uInt(ff.size())))
            << std::hex << start;
    }
}

TEST_P(Adler32, SplitUpdatesMatchOneUpdate)
{
    const auto data = kvtest::random_bytes(200000, 11);
    unsigned long a = 1;
    size_t pos = 0;
    for (size_t step = 1; pos < data.size(); step = step * 2 + 3) {
        const size_t n = std::min(step, data.size() - pos);
        a = mx_adler32_update(a, data.data() + pos, unsigned(n));
        pos += n;
    }
    EXPECT_EQ(a, adler32(1, data.data(), uInt(data.size())));
    EXPECT_EQ(mx_adler32_update(1, data.data(), 0), 1ul);
}

INSTANTIATE_TEST_SUITE_P(Cpu, Adler32, ::testing::Bool(), kvtest::cpu_sweep_name);

} // namespace
