// The "file" and "pipe" protocols through MxIOContext: large files, FIFOs,
// numbered descriptors, standard input and output, and write errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "mem_source.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

class FileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvio_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        for (const auto &f : m_files)
            unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    std::string path(const std::string &name)
    {
        m_files.push_back(m_dir + "/" + name);
        return m_files.back();
    }
    static void write_file(const std::string &p, const std::string &text)
    {
        const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    static std::string read_file(const std::string &p)
    {
        std::string s;
        const int fd = open(p.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
            s.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        return s;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(FileTest, BeyondFourGiB)
{
    const std::string big = path("sparse.bin");
    const int64_t size = 5 * kGiB + 123;
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    ASSERT_EQ(pwrite(fd, "KVBIG", 5, 4 * kGiB + 7), 5);
    ASSERT_EQ(pwrite(fd, "TAIL", 4, size - 4), 4);
    close(fd);

    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, big.c_str(), MXIO_FLAG_READ), 0);
    EXPECT_EQ(s->seekable, MXIO_SEEKABLE_NORMAL);
    EXPECT_EQ(mxio_size(s), size);
    EXPECT_EQ(mxio_seek(s, 4 * kGiB + 7, SEEK_SET), 4 * kGiB + 7);
    unsigned char buf[8] = {};
    EXPECT_EQ(mxio_read(s, buf, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "KVBIG");
    EXPECT_EQ(mxio_tell(s), 4 * kGiB + 12);
    EXPECT_EQ(mxio_skip(s, size - 4 - (4 * kGiB + 12)), size - 4);
    EXPECT_EQ(mxio_rb32(s), MKBETAG('T', 'A', 'I', 'L'));
    EXPECT_EQ(mxio_read(s, buf, 1), MXERROR_EOF);
    EXPECT_EQ(mxio_close(s), 0);

    // Writing: a seek past 4 GiB, then one byte.
    const std::string out = path("sparse_out.bin");
    ASSERT_EQ(mxio_open(&s, out.c_str(), MXIO_FLAG_WRITE), 0);
    mxio_write(s, reinterpret_cast<const unsigned char *>("head"), 4);
    EXPECT_EQ(mxio_seek(s, 4 * kGiB + 1, SEEK_SET), 4 * kGiB + 1);
    mxio_w8(s, 'X');
    EXPECT_EQ(mxio_tell(s), 4 * kGiB + 2);
    EXPECT_EQ(mxio_close(s), 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * kGiB + 2);
    const int rfd = open(out.c_str(), O_RDONLY);
    char c = 0;
    EXPECT_EQ(pread(rfd, &c, 1, 4 * kGiB + 1), 1);
    EXPECT_EQ(c, 'X');
    close(rfd);
}

TEST_F(FileTest, FilePrefixAndPlainNameOpenTheSameFile)
{
    const std::string p = path("plain.txt");
    write_file(p, "abc");
    for (const std::string &url : {p, "file:" + p}) {
        SCOPED_TRACE(url);
        MxIOContext *s = nullptr;
        ASSERT_EQ(mxio_open(&s, url.c_str(), MXIO_FLAG_READ), 0);
        EXPECT_EQ(mxio_size(s), 3);
        EXPECT_EQ(mxio_rl24(s), MKTAG('a', 'b', 'c', 0));
        kvtest::LogCapture log;
        EXPECT_EQ(mxio_close(s), 0);
        EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Statistics: 3 bytes read, 0 seeks\n"));
        EXPECT_EQ(mxio_check(url.c_str(), MXIO_FLAG_READ_WRITE), MXIO_FLAG_READ_WRITE);
        EXPECT_EQ(mxio_check(url.c_str(), MXIO_FLAG_READ), MXIO_FLAG_READ);
    }
    MxIOContext *s = nullptr;
    EXPECT_EQ(mxio_open(&s, (m_dir + "/missing").c_str(), MXIO_FLAG_READ), MXERROR(ENOENT));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mxio_check((m_dir + "/missing").c_str(), MXIO_FLAG_READ), MXERROR(ENOENT));
}

TEST_F(FileTest, CloseWritesPendingBytes)
{
    const std::string p = path("pending.txt");
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, p.c_str(), MXIO_FLAG_WRITE), 0);
    mxio_write(s, reinterpret_cast<const unsigned char *>("ten bytes!"), 10);
    EXPECT_EQ(mxio_close(s), 0);
    EXPECT_EQ(read_file(p), "ten bytes!");

    // Read-write opens create and truncate.
    ASSERT_EQ(mxio_open(&s, p.c_str(), MXIO_FLAG_READ_WRITE), 0);
    EXPECT_EQ(mxio_size(s), 0);
    mxio_put_str(s, "rw");
    EXPECT_EQ(mxio_close(s), 0);
    EXPECT_EQ(read_file(p), std::string("rw\0", 3));
}

TEST_F(FileTest, WriteErrorsReachTheCaller)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    MxIOContext *s = nullptr;
    // A few bytes, never flushed by the caller: closing reports the failure.
    ASSERT_EQ(mxio_open(&s, "/dev/full", MXIO_FLAG_WRITE), 0);
    mxio_write(s, reinterpret_cast<const unsigned char *>("lost?"), 5);
    EXPECT_EQ(mxio_close(s), MXERROR(ENOSPC));

    // More than a buffer: the first flush fails and the error stays.
    ASSERT_EQ(mxio_open(&s, "/dev/full", MXIO_FLAG_WRITE), 0);
    std::vector<unsigned char> block(100000, 1);
    mxio_write(s, block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(s->error, MXERROR(ENOSPC));
    EXPECT_EQ(mxio_flush(s), MXERROR(ENOSPC));
    EXPECT_EQ(mxio_close(s), MXERROR(ENOSPC));

    // Direct mode reports it too.
    ASSERT_EQ(mxio_open(&s, "/dev/full", MXIO_FLAG_WRITE | MXIO_FLAG_DIRECT), 0);
    EXPECT_TRUE(s->direct);
    mxio_write(s, block.data(), 10);
    EXPECT_EQ(mxio_close(s), MXERROR(ENOSPC));
}

// Regular files get the large buffer: a refill reads a whole one, except
// the first after a seek; writes of a buffer or more go out as they are.
// The bytes are the same either way.
TEST_F(FileTest, RegularFilesUseLargeBlocks)
{
    std::string text(600000, '\0');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>(i * 31 + i / 997);
    const std::string in = path("in.bin");
    write_file(in, text);
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, in.c_str(), MXIO_FLAG_READ), 0);
    EXPECT_EQ(s->buffer_size, MXIO_FILE_BUFFER_SIZE);
    EXPECT_EQ(mxio_r8(s), static_cast<unsigned char>(text[0]));
    EXPECT_EQ(s->bytes_read, MXIO_FILE_BUFFER_SIZE);
    ASSERT_EQ(mxio_seek(s, 500000, SEEK_SET), 500000);
    EXPECT_EQ(mxio_r8(s), static_cast<unsigned char>(text[500000]));
    EXPECT_EQ(s->bytes_read, MXIO_FILE_BUFFER_SIZE + MXIO_BUFFER_SIZE);
    ASSERT_EQ(mxio_seek(s, 1, SEEK_SET), 1);
    std::string got(1, text[0]);
    unsigned char piece[7001];
    for (int n; (n = mxio_read(s, piece, static_cast<int>(sizeof(piece)))) > 0;)
        got.append(reinterpret_cast<char *>(piece), static_cast<size_t>(n));
    EXPECT_TRUE(got == text);
    EXPECT_EQ(mxio_close(s), 0);

    const std::string out = path("out.bin");
    ASSERT_EQ(mxio_open(&s, out.c_str(), MXIO_FLAG_WRITE), 0);
    EXPECT_EQ(s->buffer_size, MXIO_FILE_BUFFER_SIZE);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    mxio_write(s, bytes, 7);
    mxio_write(s, bytes + 7, 400000);
    mxio_write(s, bytes + 400007, 5);
    mxio_write(s, bytes + 400012, static_cast<int>(text.size()) - 400012);
    ASSERT_EQ(mxio_seek(s, 3, SEEK_SET), 3);
    mxio_write(s, reinterpret_cast<const unsigned char *>("AB"), 2);
    EXPECT_EQ(mxio_close(s), 0);
    std::string want = text;
    want.replace(3, 2, "AB");
    EXPECT_TRUE(read_file(out) == want);
}

TEST_F(FileTest, FifoOpenedAsFile)
{
    const std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(p.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && write(fd, "fifo data", 9) == 9;
        _exit(ok ? 0 : 1);
    }
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, p.c_str(), MXIO_FLAG_READ), 0);
    EXPECT_EQ(s->buffer_size, MXIO_BUFFER_SIZE); // not a regular file
    EXPECT_EQ(s->seekable, 0); // the seek test at connect failed
    EXPECT_EQ(mxio_size(s), 0);
    unsigned char buf[32];
    EXPECT_EQ(mxio_read(s, buf, sizeof(buf)), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 9), "fifo data");
    EXPECT_EQ(mxio_close(s), 0);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(FileTest, NumberedPipeDescriptors)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "pipe data", 9), 9);
    close(fds[1]);
    MxIOContext *s = nullptr;
    ASSERT_EQ(mxio_open(&s, ("pipe:" + std::to_string(fds[0])).c_str(), MXIO_FLAG_READ), 0);
    EXPECT_EQ(s->seekable, 0);
    EXPECT_EQ(mxio_size(s), MXERROR(ENOSYS));
    unsigned char buf[32];
    EXPECT_EQ(mxio_read(s, buf, sizeof(buf)), 9);
    EXPECT_EQ(mxio_read(s, buf, sizeof(buf)), MXERROR_EOF);
    EXPECT_EQ(mxio_close(s), 0);
    // The pipe protocol leaves the descriptor open.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), 0);
    close(fds[0]);

    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(mxio_open(&s, ("pipe:" + std::to_string(fds[1])).c_str(), MXIO_FLAG_WRITE), 0);
    mxio_printf(s, "%s %d", "out", 7);
    EXPECT_EQ(mxio_seek(s, 100, SEEK_SET), MXERROR(ENOSYS)); // flushes, then cannot seek
    EXPECT_EQ(mxio_close(s), 0);
    close(fds[1]);
    char got[16] = {};
    EXPECT_EQ(read(fds[0], got, sizeof(got)), 5);
    EXPECT_STREQ(got, "out 7");
    close(fds[0]);
}

TEST_F(FileTest, PipeDescriptorChoice)
{
    const struct {
        const char *url;
        int flags;
        int fd;
    } cases[] = {
        {"pipe:", MXIO_FLAG_READ, 0},   {"pipe:", MXIO_FLAG_WRITE, 1}, {"pipe:2", MXIO_FLAG_WRITE, 2},
        {"pipe:7x", MXIO_FLAG_READ, 0}, {"pipe:5", MXIO_FLAG_READ, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        URLContext *h = nullptr;
        ASSERT_EQ(kvurl_open(&h, c.url, c.flags, nullptr, nullptr), 0);
        EXPECT_EQ(kvurl_get_file_handle(h), c.fd);
        EXPECT_EQ(h->is_streamed, 1);
        EXPECT_EQ(kvurl_close(h), 0); // leaves the descriptor open
    }
    EXPECT_EQ(fcntl(1, F_GETFD) >= 0, true);
}

// "pipe:" alone is standard input for reading and standard output for
// writing: a child copies one to the other through two contexts.
TEST_F(FileTest, PipeWithoutNumberIsStandardInputAndOutput)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string data;
    for (int i = 0; i < 40000; i++)
        data.push_back(static_cast<char>('a' + i % 26));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        MxIOContext *r = nullptr, *w = nullptr;
        if (mxio_open(&r, "pipe:", MXIO_FLAG_READ) < 0 || mxio_open(&w, "pipe:", MXIO_FLAG_WRITE) < 0)
            _exit(2);
        unsigned char buf[1000];
        int n;
        while ((n = mxio_read(r, buf, sizeof(buf))) > 0)
            mxio_write(w, buf, n);
        const int rc = n == MXERROR_EOF && mxio_close(w) == 0 && mxio_close(r) == 0;
        _exit(rc ? 0 : 1);
    }
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(in[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, data);
}

} // namespace
