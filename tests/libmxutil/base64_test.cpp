/*
 * Checks the base64 encoder and decoder with fixed cases, against the system base64 program, and
 * with random text. The helper encode wraps the C encoder, and its result feeds the decoder tests.
 * For the comparison a temporary file carries the bytes to a shell command whose output is read
 * back through a pipe. Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "algo_test_util.h"
#include "libmxutil/base64.h"

namespace {

// Runs a shell command and returns its standard output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // fread gives 0 at end of output, so the pipe is drained before pclose waits for the command.
    // A non-zero exit status fails the test but the text read so far is still returned.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

class TempFile {
public:
    TempFile()
    {
        // mkstemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/kvb64XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Just the name is kept; write and the shell commands open the file again by that name.
        close(fd);
        m_name = name;
    }
    ~TempFile() { unlink(m_name.c_str()); }
    void write(const void *p, size_t n) const
    {
        // trunc drops the earlier content, so one file can hold first the raw bytes and then the
        // encoded text. The stream closes at the end of this method, so a command started
        // afterwards sees the whole content.
        std::ofstream f(m_name, std::ios::binary | std::ios::trunc);
        f.write(static_cast<const char *>(p), std::streamsize(n));
    }
    const std::string &name() const { return m_name; }

private:
    std::string m_name;
};

std::string encode(const std::vector<uint8_t> &in)
{
    // The filler is not zero, so the strlen below finds the right length only if the encoder wrote
    // its own terminator.
    std::string out(MX_BASE64_SIZE(in.size()), '\xAA');
    EXPECT_EQ(mx_base64_encode(out.data(), int(out.size()), in.data(), int(in.size())), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}

TEST(Base64, SmallCases)
{
    EXPECT_EQ(encode({'a', 'b', 'c'}), "YWJj");
    EXPECT_EQ(encode({'a', 'b'}), "YWI=");
    EXPECT_EQ(encode({'a'}), "YQ==");
    EXPECT_EQ(encode({}), "");

    uint8_t out[8] = {};
    EXPECT_EQ(mx_base64_decode(out, "YWI=", sizeof(out)), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "ab");
    EXPECT_EQ(mx_base64_decode(out, "YWJj", sizeof(out)), 3);
    // Three symbols carry 18 bits, enough for two whole bytes; the single symbol in the next case
    // carries 6 bits and yields none.
    EXPECT_EQ(mx_base64_decode(out, "YWI", sizeof(out)), 2) << "a partial group gives its whole bytes";
    EXPECT_EQ(mx_base64_decode(out, "Y", sizeof(out)), 0);
    EXPECT_EQ(mx_base64_decode(out, "YW*j", sizeof(out)), -1);
    EXPECT_EQ(mx_base64_decode(out, "YWJj\n", sizeof(out)), -1);
    EXPECT_EQ(mx_base64_decode(out, "YQ==*", sizeof(out)), 1) << "'=' ends the text";

    char small[4];
    const uint8_t two[2] = {1, 2};
    EXPECT_EQ(mx_base64_encode(small, 4, two, 2), nullptr) << "5 bytes needed";
    char five[5];
    EXPECT_EQ(mx_base64_encode(five, 5, two, 2), five);
    EXPECT_EQ(mx_base64_encode(five, 5, two, -1), nullptr);
    // The length is refused because its text would need over 1.4 billion characters, far more than
    // the five offered.
    EXPECT_EQ(mx_base64_encode(five, 5, two, 1073741823), nullptr);
}

// Both directions against coreutils base64 on random data of many lengths.
TEST(Base64, AgreesWithCoreutils)
{
    TempFile tmp;
    // 57 bytes make exactly 76 characters, the width at which the base64 program wraps by default,
    // so the lengths around it are included. -w0 turns wrapping off, since the decoder refuses
    // line breaks.
    for (size_t len : {0, 1, 2, 3, 4, 5, 17, 54, 55, 56, 57, 58, 100, 1000, 4096, 65537}) {
        const auto data = kvtest::random_bytes(len, uint32_t(len) + 60);
        tmp.write(data.data(), data.size());
        const std::string ref = run("base64 -w0 " + tmp.name());
        const std::string ours = encode(data);
        ASSERT_EQ(ours, ref) << "len " << len;

        // The spare byte keeps the pointer usable for length 0. The decoder is told len, not len +
        // 1, and the spare byte is cut off before the comparison.
        std::vector<uint8_t> back(len + 1, 0xEE);
        ASSERT_EQ(mx_base64_decode(back.data(), ref.c_str(), int(len)), int(len)) << "len " << len;
        back.resize(len);
        ASSERT_EQ(back, data) << "len " << len;

        tmp.write(ours.data(), ours.size());
        const std::string dec = run("base64 -d " + tmp.name());
        ASSERT_EQ(std::vector<uint8_t>(dec.begin(), dec.end()), data) << "len " << len;
    }
}

// Output buffers of exact size on the heap: a write past out_size is caught
// by the address sanitizer.
TEST(Base64, DecodeNeverWritesPastOutSize)
{
    const auto data = kvtest::random_bytes(300, 61);
    const std::string text = encode(data);
    for (int size = 0; size <= 300; size += 7) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(size)]);
        // The text holds 300 bytes, yet the result is the number stored, so a short buffer returns
        // its own size and not the full length.
        ASSERT_EQ(mx_base64_decode(out.get(), text.c_str(), size), size);
        EXPECT_EQ(memcmp(out.get(), data.data(), size_t(size)), 0);
    }
    // The rest of the text is still checked once the output is full.
    std::string bad = text;
    // Ten bytes are complete after 14 characters, so position 250 lies well past the point where
    // the output is full.
    bad[250] = '!';
    uint8_t small[10];
    EXPECT_EQ(mx_base64_decode(small, bad.c_str(), sizeof(small)), -1);
}

TEST(Base64, RandomTextIsDecodedOrRefused)
{
    std::mt19937 rng(62);
    // Mixes valid symbols, padding, characters outside the alphabet and a byte that is negative
    // where char is signed.
    const char pool[] = "ABCxyz019+/=*\x80 \n-_";
    for (int round = 0; round < 2000; round++) {
        std::string text(rng() % 40, 'A');
        // The - 1 leaves out the terminator of pool, which would otherwise cut some texts short.
        for (char &c : text)
            c = pool[rng() % (sizeof(pool) - 1)];
        const int size = int(rng() % 32);
        std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(size) + 1]);
        const int r = mx_base64_decode(out.get(), text.c_str(), size);
        ASSERT_TRUE(r == -1 || (r >= 0 && r <= size)) << text;
    }
}

} // namespace
