// The "cache" protocol over a pipe: seeks back are served from the cache,
// seeks forward read on, the size is known once the pipe has ended, a WAV
// file read from the pipe can be read again from its start, and the cache
// file never shows in the temporary directory.

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "libmxformat/analysis.h"
#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"
#include "mem_source.h"
#include "protocol_files.h"

namespace {

using kvtest::Bytes;

// The reading end of a pipe that a thread fills with data, then closes.
class FedPipe {
public:
    explicit FedPipe(const Bytes &data)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_read = fds[0];
        m_writer = std::thread([fd = fds[1], &data] {
            // A reader that stops early makes write fail with EPIPE instead
            // of ending the process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            for (size_t at = 0; at < data.size();) {
                const ssize_t n = write(fd, data.data() + at, data.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    ~FedPipe()
    {
        // Closing the reading end first ends a writer the test left blocked.
        if (m_read >= 0)
            close(m_read);
        if (m_writer.joinable())
            m_writer.join();
    }
    FedPipe(const FedPipe &) = delete;
    FedPipe &operator=(const FedPipe &) = delete;

    std::string url() const { return "cache:pipe:" + std::to_string(m_read); }

private:
    int m_read = -1;
    std::thread m_writer;
};

// Names of the entries of a directory that contain text, or of the targets
// of the process's descriptors.
std::vector<std::string> entries(const std::string &dir, bool links, const std::string &text)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    while (d) {
        const dirent *e = readdir(d);
        if (!e)
            break;
        std::string name = e->d_name;
        if (links) {
            char target[4096];
            const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof(target) - 1);
            name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        }
        if (name.find(text) != std::string::npos)
            found.push_back(name);
    }
    if (d)
        closedir(d);
    return found;
}

class CacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mx_register_all(); }
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        const char *old = std::getenv("TMPDIR");
        m_old_tmpdir = old ? old : "";
        m_had_tmpdir = old != nullptr;
        ASSERT_EQ(mkdir(m_dir.path("tmp").c_str(), 0700), 0);
        setenv("TMPDIR", m_dir.path("tmp").c_str(), 1);
    }
    void TearDown() override
    {
        if (m_had_tmpdir)
            setenv("TMPDIR", m_old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    kvtest::ScratchDir m_dir;
    std::string m_old_tmpdir;
    bool m_had_tmpdir = false;
};

TEST_F(CacheTest, SeeksOnAPipe)
{
    const Bytes data = kvtest::random_bytes(200000, 17);
    FedPipe pipe(data);
    MxIOContext *pb = nullptr;
    ASSERT_EQ(mxio_open(&pb, pipe.url().c_str(), MXIO_FLAG_READ), 0);
    EXPECT_EQ(pb->seekable, MXIO_SEEKABLE_NORMAL);

    // The cache file is unlinked at once: open, but without a name.
    EXPECT_TRUE(entries(m_dir.path("tmp"), false, "kvcache").empty());
    const auto open_files = entries("/proc/self/fd", true, "kvcache");
    ASSERT_EQ(open_files.size(), 1u);
    EXPECT_NE(open_files[0].find("(deleted)"), std::string::npos) << open_files[0];
    EXPECT_EQ(open_files[0].rfind(m_dir.path("tmp/kvcache"), 0), 0u) << open_files[0];

    // Forward first (read on from the pipe), then back, then forward again.
    const int64_t positions[] = {150000, 10, 0, 149990, 199999, 70000, 120000, 5};
    for (const int64_t pos : positions) {
        SCOPED_TRACE(pos);
        ASSERT_EQ(mxio_seek(pb, pos, SEEK_SET), pos);
        uint8_t buf[40000];
        const int n = mxio_read(pb, buf, sizeof(buf));
        ASSERT_EQ(n, std::min<int64_t>(sizeof(buf), static_cast<int64_t>(data.size()) - pos));
        EXPECT_TRUE(std::equal(buf, buf + n, data.begin() + pos));
    }
    // The size is known once the pipe has ended.
    EXPECT_EQ(mxio_size(pb), static_cast<int64_t>(data.size()));
    EXPECT_EQ(mxio_close(pb), 0);
    EXPECT_TRUE(entries("/proc/self/fd", true, "kvcache").empty());
}

TEST_F(CacheTest, WavFromAPipeReadsAgainFromTheStart)
{
    ASSERT_TRUE(kvtest::sox_wav(m_dir.path("a.wav"), m_dir.path("a.raw")));
    const Bytes wav = kvtest::read_file(m_dir.path("a.wav"));
    const Bytes samples = kvtest::read_file(m_dir.path("a.raw"));
    FedPipe pipe(wav);
    MxFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, pipe.url().c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "wav");
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        Bytes got;
        MxPacket pkt;
        while (mx_read_frame(s, &pkt) >= 0) {
            got.insert(got.end(), pkt.data, pkt.data + pkt.size);
            mx_free_packet(&pkt);
        }
        EXPECT_EQ(got, samples);
        ASSERT_GE(mx_seek_frame(s, 0, 0, MXSEEK_FLAG_BACKWARD), 0);
    }
    mxformat_close_input(&s);
}

int always_interrupt(void *)
{
    return 1;
}

// A seek forward reads on from the pipe; an interrupt stops it.
TEST_F(CacheTest, InterruptStopsASeekForward)
{
    const Bytes data = kvtest::random_bytes(300000, 23);
    FedPipe pipe(data);
    const MxIOInterruptCB cb = {always_interrupt, nullptr};
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, pipe.url().c_str(), MXIO_FLAG_READ, &cb, nullptr), 0);
    EXPECT_EQ(kvurl_seek(h, 250000, SEEK_SET), MXERROR_EXIT);
    EXPECT_EQ(kvurl_seek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(kvurl_close(h), 0);
}

TEST_F(CacheTest, FailuresLeaveNothingOpen)
{
    const auto before = entries("/proc/self/fd", false, "");
    kvtest::LogCapture log;
    URLContext *h = nullptr;
    EXPECT_EQ(kvurl_open(&h, ("cache:" + m_dir.path("missing.bin")).c_str(), MXIO_FLAG_READ, nullptr, nullptr),
              MXERROR(ENOENT));
    EXPECT_EQ(kvurl_open(&h, ("cache:" + m_dir.path("out.bin")).c_str(), MXIO_FLAG_WRITE, nullptr, nullptr),
              MXERROR(ENOSYS));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Only reading is supported by the cache protocol\n"));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(entries("/proc/self/fd", false, "").size(), before.size());
}

} // namespace
