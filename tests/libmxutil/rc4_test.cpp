/*
 * Checks the RC4 stream cipher against published key streams, against OpenSSL and by decrypting
 * its own output. A key is loaded with its size in bits, and each later call moves the state in
 * MxRC4 forward, so a context must be initialised again before it can repeat a stream.
 */
#include <gtest/gtest.h>

#include <vector>

#include "algo_test_util.h"
#include "cipher_test_util.h"
#include "libmxutil/rc4.h"

namespace {

// RFC 6229 key streams, first 16 bytes; the stream continues across calls.
TEST(Rc4, Rfc6229KeyStreams)
{
    const struct {
        const char *key, *at0;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const auto &c : cases) {
        const auto key = kvtest::from_hex(c.key);
        MxRC4 r;
        ASSERT_EQ(mx_rc4_init(&r, key.data(), int(key.size() * 8)), 0);
        std::vector<uint8_t> ks(16);
        // With a null source the key stream itself is written. Splitting 16 bytes into 5 and 11
        // shows that the second call resumes where the first stopped.
        mx_rc4_crypt(&r, ks.data(), nullptr, 5, nullptr, 0);
        mx_rc4_crypt(&r, ks.data() + 5, nullptr, 11, nullptr, 0);
        EXPECT_EQ(kvtest::to_hex(ks.data(), 16), c.at0) << c.key;
    }
}

TEST(Rc4, KeySizesThatAreNotWholeBytesAreRefused)
{
    MxRC4 r;
    const uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(mx_rc4_init(&r, key, 12), -1);
    EXPECT_EQ(mx_rc4_init(&r, key, 0), -1);
    // -8 is a multiple of 8, so a remainder check alone would let it through.
    EXPECT_EQ(mx_rc4_init(&r, key, -8), -1);
}

TEST(Rc4, MatchesOpenSslAndDecryptsItself)
{
    const auto key = kvtest::random_bytes(16, 50);
    const auto data = kvtest::random_bytes(5000, 51);
    MxRC4 r;
    ASSERT_EQ(mx_rc4_init(&r, key.data(), 128), 0);
    std::vector<uint8_t> out(data.size());
    mx_rc4_crypt(&r, out.data(), data.data(), int(data.size()), nullptr, 0);
    // Encryption has advanced the state, and decryption needs the same key stream from its start.
    ASSERT_EQ(mx_rc4_init(&r, key.data(), 128), 0);
    std::vector<uint8_t> back(data.size());
    mx_rc4_crypt(&r, back.data(), out.data(), int(out.size()), nullptr, 1);
    EXPECT_EQ(back, data);

    ASSERT_TRUE(kvtest::openssl_legacy_available())
        << "OpenSSL's legacy provider (RC4) is missing: install libssl-dev with scripts/install-deps.sh";
    const auto ref = kvtest::openssl_cipher("RC4", key.data(), nullptr, data, true);
    ASSERT_FALSE(ref.empty()) << "OpenSSL has no RC4";
    EXPECT_EQ(out, ref);
}

} // namespace
