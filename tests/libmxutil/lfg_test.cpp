/*
 * Checks the lagged Fibonacci generator word for word against a reference built with OpenSSL's
 * MD5, then the mean and variance of its Gaussian output, and last that the random seed sources
 * vary between calls.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libmxutil/lfg.h"
#include "libmxutil/random_seed.h"
#include "libmxutil/random_seed_internal.h"

namespace {

// The state words 8..63 are MD5 digests of (seed, index) blocks; check them
// and the first draws against an independent MD5 and the recurrence.
TEST(Lfg, SeedingAndRecurrence)
{
    const unsigned seed = 0xDEADBEEF;
    MxLFG c;
    mx_lfg_init(&c, seed);
    std::vector<uint32_t> ref(64, 0);
    for (int i = 8; i < 64; i += 4) {
        // The seed is stored low byte first, followed by the index i; the remaining bytes are
        // zero.
        uint8_t block[16] = {0xEF, 0xBE, 0xAD, 0xDE, uint8_t(i)};
        uint8_t d[16];
        unsigned n = 0;
        ASSERT_EQ(EVP_Digest(block, 16, d, &n, EVP_md5(), nullptr), 1);
        memcpy(&ref[size_t(i)], d, 16);
    }
    for (int i = 8; i < 64; i++)
        ASSERT_EQ(c.state[i], ref[size_t(i)]) << i;
    for (unsigned i = 0; i < 1000; i++) {
        // The unsigned index wraps: draw 0 adds words 40 and 9. Words 0 to 7 are written before
        // they are first read, so their zero start does not matter.
        const uint32_t v = ref[(i - 24) & 63] + ref[(i - 55) & 63];
        ref[i & 63] = v;
        ASSERT_EQ(mx_lfg_get(&c), v) << i;
    }
}

TEST(Lfg, GaussianValuesAreFiniteWithUnitVariance)
{
    MxLFG c;
    mx_lfg_init(&c, 42);
    double sum = 0, sum2 = 0;
    const int n = 100000;
    for (int i = 0; i < n / 2; i++) {
        double out[2];
        mx_bmg_get(&c, out);
        for (double v : out) {
            ASSERT_TRUE(std::isfinite(v));
            sum += v;
            sum2 += v * v;
        }
    }
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(sum2 / n, 1.0, 0.03);
}

TEST(RandomSeed, DeviceAndJitterPathsGiveVaryingSeeds)
{
    const uint32_t a = mx_get_random_seed(), b = mx_get_random_seed(), c = mx_get_random_seed();
    // Two equal seeds can occur by chance, so only three in a row fail.
    EXPECT_FALSE(a == b && b == c);
    const uint32_t j1 = kv::jitter_seed(), j2 = kv::jitter_seed();
    EXPECT_NE(j1, j2) << "each call adds to the mix";
}

} // namespace
