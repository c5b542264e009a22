/*
 * Checks an MD5 implementation against fixed digests and against OpenSSL on pseudo-random data.
 * One-shot sums are compared first; the last test feeds one buffer through init, many updates and
 * final, and expects the digest of the whole buffer.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "algo_test_util.h"
#include "libmxutil/md5.h"

namespace {

std::vector<uint8_t> openssl_md5(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr), 1);
    out.resize(len);
    return out;
}

TEST(Md5, Rfc1321Vectors)
{
    // The 80-character text is longer than one 64-byte MD5 block, so the state must carry over.
    const struct {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        uint8_t d[16];
        mx_md5_sum(d, reinterpret_cast<const uint8_t *>(c.text), int(strlen(c.text)));
        EXPECT_EQ(kvtest::to_hex(d, 16), c.digest) << c.text;
    }
}

TEST(Md5, MatchesOpenSslOnRandomData)
{
    const auto data = kvtest::random_bytes((1 << 20) + 3, 20);
    for (size_t len : kvtest::interesting_lengths()) {
        uint8_t d[16];
        mx_md5_sum(d, data.data(), int(len));
        ASSERT_EQ(std::vector<uint8_t>(d, d + 16), openssl_md5(data.data(), len)) << "len " << len;
    }
}

TEST(Md5, SplitUpdatesMatchOneShot)
{
    const auto data = kvtest::random_bytes(10000, 21);
    std::unique_ptr<uint8_t[]> storage(new uint8_t[mx_md5_size]);
    MxMD5 *ctx = reinterpret_cast<MxMD5 *>(storage.get());
    mx_md5_init(ctx);
    size_t pos = 0;
    // Piece sizes run 0, 5, 40, 23, 35 and so on below 131, so updates include an empty one and
    // straddle block boundaries.
    for (size_t step = 0; pos < data.size(); step = (step * 7 + 5) % 131) {
        const size_t n = std::min(step, data.size() - pos);
        mx_md5_update(ctx, data.data() + pos, int(n));
        pos += n;
    }
    // Placed before final so that any effect on the state would change the digest.
    mx_md5_update(ctx, data.data(), -5); // ignored
    uint8_t d[16];
    mx_md5_final(ctx, d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), openssl_md5(data.data(), data.size()));
}

} // namespace
