#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo_test_util.h"
#include "cipher_test_util.h"
#include "libmxutil/aes.h"

namespace {

struct AesContext {
    AesContext() : storage(new uint8_t[mx_aes_size]) {}
    MxAES *get() { return reinterpret_cast<MxAES *>(storage.get()); }
    std::unique_ptr<uint8_t[]> storage;
};

// FIPS-197 appendix C: plaintext 00112233..ff under key 000102...
TEST(Aes, Fips197AppendixC)
{
    const struct {
        int bits;
        const char *cipher;
    } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                 {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                 {256, "8ea2b7ca516745bfeafc49904b496089"}};
    const auto plain = kvtest::from_hex("00112233445566778899aabbccddeeff");
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(i);
    for (const auto &c : cases) {
        AesContext enc, dec;
        ASSERT_EQ(mx_aes_init(enc.get(), key, c.bits, 0), 0);
        ASSERT_EQ(mx_aes_init(dec.get(), key, c.bits, 1), 0);
        uint8_t out[16], back[16];
        mx_aes_crypt(enc.get(), out, plain.data(), 1, nullptr, 0);
        EXPECT_EQ(kvtest::to_hex(out, 16), c.cipher) << c.bits;
        mx_aes_crypt(dec.get(), back, out, 1, nullptr, 1);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain) << c.bits;
    }
}

TEST(Aes, UnsupportedKeySizesAreRefused)
{
    AesContext ctx;
    const uint8_t key[32] = {};
    for (int bits : {0, 64, 127, 160, 512})
        EXPECT_EQ(mx_aes_init(ctx.get(), key, bits, 0), -1) << bits;
}

// ECB and CBC against OpenSSL in both directions, in place and with the
// chaining value carried across calls.
TEST(Aes, MatchesOpenSslOnRandomData)
{
    for (int bits : {128, 192, 256}) {
        const auto key = kvtest::random_bytes(32, uint32_t(bits));
        const auto iv = kvtest::random_bytes(16, uint32_t(bits + 1));
        const auto data = kvtest::random_bytes(16 * 37, uint32_t(bits + 2));
        const std::string bs = std::to_string(bits);
        const auto ref_ecb = kvtest::openssl_cipher(("AES-" + bs + "-ECB").c_str(), key.data(), nullptr, data, true);
        const auto ref_cbc = kvtest::openssl_cipher(("AES-" + bs + "-CBC").c_str(), key.data(), iv.data(), data, true);
        ASSERT_EQ(ref_ecb.size(), data.size());
        ASSERT_EQ(ref_cbc.size(), data.size());

        AesContext enc, dec;
        ASSERT_EQ(mx_aes_init(enc.get(), key.data(), bits, 0), 0);
        ASSERT_EQ(mx_aes_init(dec.get(), key.data(), bits, 1), 0);
        std::vector<uint8_t> out(data.size());
        mx_aes_crypt(enc.get(), out.data(), data.data(), 37, nullptr, 0);
        EXPECT_EQ(out, ref_ecb) << bits;

        std::vector<uint8_t> chain(iv);
        out = data;
        mx_aes_crypt(enc.get(), out.data(), out.data(), 20, chain.data(), 0);
        mx_aes_crypt(enc.get(), out.data() + 320, out.data() + 320, 17, chain.data(), 0);
        EXPECT_EQ(out, ref_cbc) << bits;
        EXPECT_EQ(chain, std::vector<uint8_t>(ref_cbc.end() - 16, ref_cbc.end())) << "iv continues the chain";

        chain = iv;
        mx_aes_crypt(dec.get(), out.data(), out.data(), 37, chain.data(), 1);
        EXPECT_EQ(out, data) << bits;
        mx_aes_crypt(dec.get(), out.data(), ref_ecb.data(), 37, nullptr, 1);
        EXPECT_EQ(out, data) << bits;
    }
}

} // namespace
