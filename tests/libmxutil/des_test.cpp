/*
 * Checks DES and triple DES against a known vector and against OpenSSL, with and without chaining.
 * Each test sets up an MxDES with mx_des_init, giving the key size in bits, and then passes a
 * count of 8-byte blocks to mx_des_crypt. A null vector means each block stands alone; otherwise
 * the caller's vector is updated in place, so it has to be reset before the data is decrypted
 * again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "algo_test_util.h"
#include "cipher_test_util.h"
#include "libmxutil/des.h"

namespace {

TEST(Des, KnownVectors)
{
    // The worked example of J. Orlin Grabbe's "The DES Algorithm Illustrated".
    MxDES d;
    const auto key = kvtest::from_hex("133457799BBCDFF1");
    const auto plain = kvtest::from_hex("0123456789ABCDEF");
    ASSERT_EQ(mx_des_init(&d, key.data(), 64, 0), 0);
    uint8_t out[8], back[8];
    mx_des_crypt(&d, out, plain.data(), 1, nullptr, 0);
    EXPECT_EQ(kvtest::to_hex(out, 8), "85e813540f0ab405");
    mx_des_crypt(&d, back, out, 1, nullptr, 1);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), plain);

    // Triple DES with three equal keys is single DES.
    std::vector<uint8_t> key3(key);
    // In encrypt-decrypt-encrypt order with equal keys the first two steps cancel out, leaving one
    // plain encryption and the same ciphertext as above.
    key3.insert(key3.end(), key.begin(), key.end());
    key3.insert(key3.end(), key.begin(), key.end());
    ASSERT_EQ(mx_des_init(&d, key3.data(), 192, 0), 0);
    mx_des_crypt(&d, out, plain.data(), 1, nullptr, 0);
    EXPECT_EQ(kvtest::to_hex(out, 8), "85e813540f0ab405");
}

TEST(Des, UnsupportedKeySizesAreRefused)
{
    MxDES d;
    const uint8_t key[24] = {};
    // Sizes count the parity bits, so 56 is refused although DES uses 56 key bits. The buffer has
    // 24 bytes and 256 bits would need 32, so the size has to be rejected before the key is read.
    for (int bits : {0, 56, 128, 256})
        EXPECT_EQ(mx_des_init(&d, key, bits, 0), -1) << bits;
}

TEST(Des, TripleDesMatchesOpenSsl)
{
    const auto key = kvtest::random_bytes(24, 40);
    const auto iv = kvtest::random_bytes(8, 41);
    const auto data = kvtest::random_bytes(8 * 29, 42);
    const auto ref_ecb = kvtest::openssl_cipher("DES-EDE3-ECB", key.data(), nullptr, data, true);
    const auto ref_cbc = kvtest::openssl_cipher("DES-EDE3-CBC", key.data(), iv.data(), data, true);
    // openssl_cipher returns an empty vector on failure; stopping here also protects the end() - 8
    // arithmetic below.
    ASSERT_EQ(ref_cbc.size(), data.size());
    ASSERT_EQ(ref_ecb.size(), data.size());

    MxDES d;
    ASSERT_EQ(mx_des_init(&d, key.data(), 192, 0), 0);
    std::vector<uint8_t> out(data.size()), chain(iv);
    mx_des_crypt(&d, out.data(), data.data(), 29, nullptr, 0);
    EXPECT_EQ(out, ref_ecb);
    mx_des_crypt(&d, out.data(), data.data(), 29, chain.data(), 0);
    EXPECT_EQ(out, ref_cbc);
    // After encryption the vector holds the last ciphertext block, which lets a later call
    // continue the chain.
    EXPECT_EQ(chain, std::vector<uint8_t>(ref_cbc.end() - 8, ref_cbc.end()));

    ASSERT_EQ(mx_des_init(&d, key.data(), 192, 1), 0);
    chain = iv;
    // Source and destination are the same buffer. CBC decryption needs the previous ciphertext
    // block, so it has to be kept before the plaintext overwrites it.
    mx_des_crypt(&d, out.data(), out.data(), 29, chain.data(), 1);
    EXPECT_EQ(out, data);

    // The MAC is the last block of a CBC encryption from a zero vector.
    const std::vector<uint8_t> zero(8, 0);
    const auto ref_mac = kvtest::openssl_cipher("DES-EDE3-CBC", key.data(), zero.data(), data, true);
    uint8_t mac[8];
    ASSERT_EQ(mx_des_init(&d, key.data(), 192, 0), 0);
    mx_des_mac(&d, mac, data.data(), 29);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 8), std::vector<uint8_t>(ref_mac.end() - 8, ref_mac.end()));
}

TEST(Des, SingleDesMatchesOpenSsl)
{
    // Must come before the reference call, since it loads the provider that DES-CBC is fetched
    // from. Triple DES needs no such step.
    ASSERT_TRUE(kvtest::openssl_legacy_available())
        << "OpenSSL's legacy provider (single DES) is missing: install libssl-dev with scripts/install-deps.sh";
    const auto key = kvtest::random_bytes(8, 43);
    const auto iv = kvtest::random_bytes(8, 44);
    const auto data = kvtest::random_bytes(8 * 33, 45);
    const auto ref = kvtest::openssl_cipher("DES-CBC", key.data(), iv.data(), data, true);
    ASSERT_EQ(ref.size(), data.size()) << "OpenSSL has no DES-CBC";
    MxDES d;
    ASSERT_EQ(mx_des_init(&d, key.data(), 64, 0), 0);
    std::vector<uint8_t> out(data.size()), chain(iv);
    mx_des_crypt(&d, out.data(), data.data(), 33, chain.data(), 0);
    EXPECT_EQ(out, ref);
    chain = iv;
    mx_des_crypt(&d, out.data(), out.data(), 33, chain.data(), 1);
    EXPECT_EQ(out, data);
}

} // namespace
