/*
 * Checks SHA-1, SHA-224 and SHA-256 digests against OpenSSL and against known results for "abc".
 * The digest size in bits selects the algorithm at initialisation; data is then added in any
 * number of pieces, and the final call writes bits / 8 bytes. The comparison runs once for each
 * value of a boolean CPU parameter.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "algo_test_util.h"
#include "libmxutil/sha.h"

namespace {

std::vector<uint8_t> openssl_digest(const EVP_MD *md, const uint8_t *p, size_t n)
{
    // The buffer has room for the largest digest and is cut to the length that OpenSSL reports.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(p, n, out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

// The context size is known only through the variable mx_sha_size, so the context lives in raw
// heap bytes. They hold nothing usable until mx_sha_init has run.
struct ShaContext {
    ShaContext() : storage(new uint8_t[mx_sha_size]) {}
    MxSHA *get() { return reinterpret_cast<MxSHA *>(storage.get()); }
    std::unique_ptr<uint8_t[]> storage;
};

std::vector<uint8_t> our_digest(int bits, const uint8_t *p, size_t n, size_t chunk)
{
    ShaContext ctx;
    EXPECT_EQ(mx_sha_init(ctx.get(), bits), 0);
    // chunk must not be 0, or the loop would never advance. With n 0 no update is made and the
    // digest is that of empty input.
    for (size_t pos = 0; pos < n; pos += chunk)
        mx_sha_update(ctx.get(), p + pos, unsigned(std::min(chunk, n - pos)));
    std::vector<uint8_t> out(size_t(bits / 8));
    mx_sha_final(ctx.get(), out.data());
    return out;
}

class Sha : public kvtest::CpuFlagsSweep {};

TEST_P(Sha, MatchesOpenSslOnRandomData)
{
    const struct {
        int bits;
        const EVP_MD *md;
    } algos[] = {{160, EVP_sha1()}, {224, EVP_sha224()}, {256, EVP_sha256()}};
    const auto data = kvtest::random_bytes((1 << 20) + 3, 30);
    for (const auto &a : algos) {
        for (size_t len : kvtest::interesting_lengths()) {
            ASSERT_EQ(our_digest(a.bits, data.data(), len, len ? len : 1), openssl_digest(a.md, data.data(), len))
                << a.bits << " len " << len;
            // Seven does not divide the 64-byte block, so pieces straddle block boundaries and
            // leftover bytes must be kept between calls.
            if (len > 0 && len < 300) {
                ASSERT_EQ(our_digest(a.bits, data.data(), len, 7), openssl_digest(a.md, data.data(), len))
                    << a.bits << " len " << len << " in 7-byte pieces";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, Sha, ::testing::Bool(), kvtest::cpu_sweep_name);

TEST(ShaVectors, Fips180Examples)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(kvtest::to_hex(our_digest(160, abc, 3, 3).data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(kvtest::to_hex(our_digest(224, abc, 3, 3).data(), 28),
              "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(kvtest::to_hex(our_digest(256, abc, 3, 3).data(), 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ShaVectors, UnsupportedSizesAreRefused)
{
    ShaContext ctx;
    for (int bits : {0, 128, 384, 512})
        EXPECT_EQ(mx_sha_init(ctx.get(), bits), -1) << bits;
}

} // namespace
