// The "crypto" protocol: what `openssl enc -aes-*-cbc` encrypted reads back
// byte for byte and opens as the WAV file it was; keys given as options, in
// the URL or through the demuxing core, are never logged; bad keys, damaged
// ciphertext and writing fail with their messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"
#include "mem_source.h"
#include "protocol_files.h"

namespace {

using kvtest::Bytes;

std::string hex(const Bytes &b)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += kHex[v >> 4];
        s += kHex[v & 15];
    }
    return s;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

class CryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    void TearDown() override { mx_dict_free(&m_opts); }

    // Encrypts plain with openssl into a file; its name, empty on failure.
    std::string encrypt(const Bytes &plain, const Bytes &key, const Bytes &iv)
    {
        const std::string in = m_dir.path("plain.bin"), out = m_dir.path("cipher.bin");
        kvtest::write_file(in, plain);
        if (!kvtest::run_tool("openssl", "openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc -K " +
                                             hex(key) + " -iv " + hex(iv) + " -in '" + in + "' -out '" + out + "'"))
            return "";
        return out;
    }
    MxDictionary **options(const Bytes &key, const Bytes &iv)
    {
        mx_dict_free(&m_opts);
        if (!key.empty())
            mx_dict_set(&m_opts, "key", hex(key).c_str(), 0);
        if (!iv.empty())
            mx_dict_set(&m_opts, "iv", hex(iv).c_str(), 0);
        return &m_opts;
    }
    // No log line shows the key, in either case of hex digits.
    static void expect_key_not_logged(const Bytes &key)
    {
        for (const auto &[level, line] : kvtest::LogCapture::lines()) {
            EXPECT_EQ(line.find(hex(key)), std::string::npos) << line;
            EXPECT_EQ(line.find(upper(hex(key))), std::string::npos) << line;
        }
    }

    kvtest::ScratchDir m_dir;
    MxDictionary *m_opts = nullptr;
};

// Lengths around the block size and the protocol's 4096-byte refill, with
// every key size: the padding of the last block is always taken off.
TEST_F(CryptoTest, DecryptsWhatOpensslEncrypted)
{
    kvtest::LogCapture log;
    const Bytes iv = kvtest::random_bytes(16, 99);
    for (const size_t key_size : {16, 24, 32}) {
        const Bytes key = kvtest::random_bytes(key_size, static_cast<unsigned>(key_size));
        for (const size_t size : {0, 1, 15, 16, 17, 4079, 4080, 4096, 4097, 30000}) {
            SCOPED_TRACE("key of " + std::to_string(key_size) + " bytes, " + std::to_string(size) + " bytes");
            const Bytes plain = kvtest::random_bytes(size, static_cast<unsigned>(size * 3 + key_size));
            const std::string cipher = encrypt(plain, key, iv);
            ASSERT_FALSE(cipher.empty());
            int ret = -1;
            EXPECT_EQ(kvtest::read_url("crypto:" + cipher, options(key, iv), &ret), plain);
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(mx_dict_count(m_opts), 0) << "key and iv are taken by the protocol";
        }
        expect_key_not_logged(key);
    }
}

TEST_F(CryptoTest, EncryptedWavOpensThroughEveryUrlForm)
{
    kvtest::LogCapture log;
    const Bytes key = kvtest::random_bytes(16, 1), iv = kvtest::random_bytes(16, 2);
    ASSERT_TRUE(kvtest::sox_wav(m_dir.path("a.wav"), m_dir.path("a.raw")));
    const Bytes wav = kvtest::read_file(m_dir.path("a.wav"));
    const std::string cipher = encrypt(wav, key, iv);
    ASSERT_FALSE(cipher.empty());
    const Bytes samples = kvtest::read_file(m_dir.path("a.raw"));

    for (const std::string &url : {"crypto:" + cipher, "crypto+file:" + cipher}) {
        SCOPED_TRACE(url);
        std::string format;
        EXPECT_EQ(kvtest::demuxed(url, &format, options(key, iv)), samples);
        EXPECT_EQ(format, "wav");
    }
    // The options written into the URL itself.
    const std::string in_url = "crypto,|key|" + hex(key) + "|iv|" + hex(iv) + "||:" + cipher;
    EXPECT_EQ(kvtest::read_url(in_url), wav);
    expect_key_not_logged(key);
}

// Random bytes of random lengths as ciphertext: a clean end or an error,
// never more bytes than came in.
TEST_F(CryptoTest, RandomCiphertextEndsCleanly)
{
    const Bytes key = kvtest::random_bytes(16, 8), iv = kvtest::random_bytes(16, 9);
    std::mt19937 rng(2026);
    for (int i = 0; i < 60; i++) {
        const size_t size = rng() % 9000;
        SCOPED_TRACE(size);
        const Bytes junk = kvtest::random_bytes(size, rng());
        kvtest::write_file(m_dir.path("junk.bin"), junk);
        int ret = 1;
        const Bytes got = kvtest::read_url("crypto:" + m_dir.path("junk.bin"), options(key, iv), &ret);
        EXPECT_LE(got.size(), size);
        EXPECT_TRUE(ret == 0 || ret == MXERROR_INVALIDDATA) << ret;
        if (size % 16) {
            EXPECT_EQ(ret, MXERROR_INVALIDDATA);
        }
    }
}

TEST_F(CryptoTest, BadKeysDamagedInputAndWritingFail)
{
    const Bytes key = kvtest::random_bytes(16, 5), iv = kvtest::random_bytes(16, 6);
    const Bytes plain = kvtest::random_bytes(1000, 7);
    const std::string cipher = encrypt(plain, key, iv);
    ASSERT_FALSE(cipher.empty());
    Bytes damaged = kvtest::read_file(cipher);
    damaged.resize(damaged.size() - 3);
    kvtest::write_file(m_dir.path("cut.bin"), damaged);
    const std::string cut = m_dir.path("cut.bin");
    Bytes wrong = key;
    wrong[0] ^= 0x55;

    const struct {
        const char *what;
        std::string url;
        Bytes key, iv;
        int flags;
        int ret;
        const char *log;
    } cases[] = {
        {"no key", "crypto:" + cipher, {}, iv, MXIO_FLAG_READ, MXERROR(EINVAL), "Key or IV not set\n"},
        {"no iv", "crypto:" + cipher, key, {}, MXIO_FLAG_READ, MXERROR(EINVAL), "Key or IV not set\n"},
        {"short key", "crypto:" + cipher, Bytes(key.begin(), key.begin() + 10), iv, MXIO_FLAG_READ, MXERROR(EINVAL),
         "The key must have 16, 24 or 32 bytes and the IV 16 (they have 10 and 16)\n"},
        {"writing", "crypto:" + m_dir.path("out.bin"), key, iv, MXIO_FLAG_WRITE, MXERROR(ENOSYS),
         "Only decryption is supported currently\n"},
        {"wrong key", "crypto:" + cipher, wrong, iv, MXIO_FLAG_READ, MXERROR_INVALIDDATA,
         "Invalid padding in the last block: wrong key or damaged input\n"},
        {"cut inside a block", "crypto:" + cut, key, iv, MXIO_FLAG_READ, MXERROR_INVALIDDATA,
         "The encrypted input ends inside a block (13 bytes left over)\n"},
        {"missing input", "crypto:" + m_dir.path("missing.bin"), key, iv, MXIO_FLAG_READ, MXERROR(ENOENT), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::LogCapture log;
        int ret = 0;
        if (c.flags == MXIO_FLAG_READ) {
            const Bytes got = kvtest::read_url(c.url, options(c.key, c.iv), &ret);
            EXPECT_LE(got.size(), plain.size());
        } else {
            MxIOContext *pb = nullptr;
            ret = mxio_open2(&pb, c.url.c_str(), c.flags, nullptr, options(c.key, c.iv));
            EXPECT_EQ(pb, nullptr);
        }
        EXPECT_EQ(ret, c.ret);
        if (c.log) {
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.log)) << c.log;
        }
        expect_key_not_logged(key);
        expect_key_not_logged(wrong);
    }

    // A key that is not hex, or a malformed option list in the URL, is
    // reported without the key's text.
    kvtest::LogCapture log;
    const std::string typo = hex(key).substr(1);
    mx_dict_free(&m_opts);
    mx_dict_set(&m_opts, "key", typo.c_str(), 0);
    int ret = 0;
    kvtest::read_url("crypto:" + cipher, &m_opts, &ret);
    EXPECT_EQ(ret, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Error setting option key to value ***.\n"));
    const std::string bad = "crypto,|key|" + hex(key) + "|iv|" + hex(iv) + ":" + cipher;
    URLContext *h = nullptr;
    EXPECT_EQ(kvurl_open(&h, bad.c_str(), MXIO_FLAG_READ, nullptr, nullptr), MXERROR(ENOMEM));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Error parsing options string ,|key|***|iv|***\n"));
    expect_key_not_logged(key);
    for (const auto &[level, line] : kvtest::LogCapture::lines())
        EXPECT_EQ(line.find(typo), std::string::npos) << line;
}

} // namespace
