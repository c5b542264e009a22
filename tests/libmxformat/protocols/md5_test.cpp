// The "md5" protocol: the digest line of what was written is the one md5sum
// prints, into a file or onto standard output; it cannot be read, and a
// digest that cannot be written fails the close.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "libmxformat/format.h"
#include "mem_source.h"
#include "protocol_files.h"

namespace {

using kvtest::Bytes;

// Compares the digest line produced by an "md5:" URL with one computed by the external md5sum
// tool. Each test sends bytes through write_through, which returns the close result, or the open
// error if there was one. The expected line comes from md5sum_line, which writes the same bytes to
// the fixture's scratch directory and runs md5sum on them.
class Md5Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }

    // Writes data through url in pieces of varying size; the close result.
    static int write_through(const std::string &url, const Bytes &data)
    {
        MxIOContext *pb = nullptr;
        int r = mxio_open(&pb, url.c_str(), MXIO_FLAG_WRITE);
        if (r < 0)
            return r;
        // Piece sizes run 1, 7920, 15839 and so on, wrapping at 70000, so 300001 bytes go out in
        // 12 writes. Empty data skips the loop, yet the close must still yield a digest.
        for (size_t at = 0, i = 0; at < data.size(); i++) {
            const size_t n = std::min(data.size() - at, 1 + (i * 7919) % 70000);
            mxio_write(pb, data.data() + at, static_cast<int>(n));
            at += n;
        }
        mxio_flush(pb);
        return mxio_close(pb);
    }

    // md5sum's digest of data followed by a newline.
    std::string md5sum_line(const Bytes &data)
    {
        const std::string in = m_dir.path("data.bin");
        kvtest::write_file(in, data);
        const std::string out = kvtest::tool_output("md5sum", "md5sum < '" + in + "'");
        // Keeps the 32 hex digits and drops the name field after them. Shorter output becomes a
        // text that cannot match a digest, so the failed comparison shows it.
        return out.size() >= 32 ? out.substr(0, 32) + "\n" : "md5sum gave " + out;
    }

    kvtest::ScratchDir m_dir;
};

TEST_F(Md5Test, DigestIsTheOneMd5sumGives)
{
    // 55 bytes is the most that fits one 64-byte MD5 block with its padding (55 + 1 + 8); 64 bytes
    // pushes the padding into a second block.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, size_t{300001}}) {
        SCOPED_TRACE(size);
        const Bytes data = kvtest::random_bytes(size, static_cast<unsigned>(size) + 11);
        // Every size reuses this file, so a digest appended to the previous one would fail the
        // comparison.
        const std::string digest = m_dir.path("digest.md5");
        ASSERT_EQ(write_through("md5:" + digest, data), 0);
        const Bytes got = kvtest::read_file(digest);
        EXPECT_EQ(std::string(got.begin(), got.end()), md5sum_line(data));
    }
}

TEST_F(Md5Test, EmptyTargetIsStandardOutput)
{
    const Bytes data = kvtest::random_bytes(5000, 3);
    const std::string captured = m_dir.path("stdout.txt");
    const int fd = open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Empties stdio's buffer first; text still pending could otherwise end up in the captured
    // file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    const int r = write_through("md5:", data);
    // Restored before the first EXPECT, so that failure messages reach the real standard output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(r, 0);
    const Bytes got = kvtest::read_file(captured);
    EXPECT_EQ(std::string(got.begin(), got.end()), md5sum_line(data));
}

TEST_F(Md5Test, ReadingAndUnwritableTargetsFail)
{
    kvtest::LogCapture log;
    MxIOContext *pb = nullptr;
    EXPECT_EQ(mxio_open(&pb, "md5:", MXIO_FLAG_READ), MXERROR(EINVAL));
    EXPECT_EQ(pb, nullptr);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "The md5 protocol is write-only\n"));

    // The parent directories do not exist, hence ENOENT.
    const std::string target = m_dir.path("no/such/dir/digest.md5");
    EXPECT_EQ(write_through("md5:" + target, kvtest::random_bytes(10, 4)), MXERROR(ENOENT));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Could not write the digest to '" + target + "': No such file or directory\n"));
}

} // namespace
