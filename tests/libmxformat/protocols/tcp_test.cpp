// The "tcp" protocol: port checks before any connection, refused and timed
// out connections, one-shot listening (also interrupted), reads and writes
// checked with socat, a peer that resets or leaves, and a silent peer that
// only an interrupt ends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"
#include "mem_source.h"
#include "net_server.h"
#include "protocol_files.h"

namespace {

using kvtest::Conn;
using kvtest::ScriptServer;

class TcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mx_register_all();
        mxformat_network_init();
    }
};

std::string tcp_url(int port, const std::string &query = "")
{
    return "tcp://127.0.0.1:" + std::to_string(port) + query;
}

std::string seeded_text(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 99;
    for (char &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST_F(TcpTest, BadUrlsFailBeforeConnecting)
{
    for (const std::string url : {"tcp://127.0.0.1:0", "tcp://127.0.0.1:65536", "tcp://127.0.0.1", "tcp://127.0.0.1:x",
                                  "tcp://127.0.0.1:-1"}) {
        URLContext *h = nullptr;
        kvtest::LogCapture log;
        EXPECT_EQ(kvurl_open(&h, url.c_str(), MXIO_FLAG_READ_WRITE, nullptr, nullptr), MXERROR(EINVAL)) << url;
        EXPECT_EQ(h, nullptr);
        for (const auto &l : log.lines())
            EXPECT_EQ(l.second.find("TCP connection"), std::string::npos) << url;
    }
}

TEST_F(TcpTest, RefusedAndTimedOutConnections)
{
    const int port = kvtest::free_port();
    kvtest::LogCapture log;
    URLContext *h = nullptr;
    EXPECT_EQ(kvurl_open(&h, tcp_url(port).c_str(), MXIO_FLAG_READ, nullptr, nullptr), MXERROR(ECONNREFUSED));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "TCP connection to 127.0.0.1:" + std::to_string(port) +
                                               " failed: Connection refused\n"));

    // A listener that never accepts, its queue full: the connect stays in
    // progress until timeout=3 polls have passed.
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(f);
    }
    EXPECT_EQ(kvurl_open(&h, tcp_url(ntohs(a.sin_port), "?timeout=3").c_str(), MXIO_FLAG_READ, nullptr, nullptr),
              MXERROR(ETIMEDOUT));
    for (int f : fillers)
        close(f);
    close(lfd);
}

TEST_F(TcpTest, ReadsAndWritesCheckedWithSocat)
{
    const std::string socat = kvtest::find_tool("socat");
    ASSERT_FALSE(socat.empty()) << "socat is missing: install it with scripts/install-deps.sh";
    kvtest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string data = seeded_text(300000);
    kvtest::write_file(dir.path("in.bin"), kvtest::Bytes(data.begin(), data.end()));

    // Read: socat serves the file to each client (-U: from the second
    // address to the first, so that every child opens the file anew).
    int port = kvtest::free_port();
    {
        kvtest::Daemon server({socat, "-U", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                               "OPEN:" + dir.path("in.bin") + ",rdonly"},
                              port);
        ASSERT_TRUE(server.ready());
        const auto got = kvtest::fetch_url(tcp_url(port));
        ASSERT_EQ(got.open, 0);
        EXPECT_EQ(got.error, 0);
        EXPECT_TRUE(got.data == data) << got.data.size() << " of " << data.size() << " bytes";
    }

    // Write: socat stores what one client sends.
    port = kvtest::free_port();
    {
        kvtest::Daemon server({socat, "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                               "OPEN:" + dir.path("out.bin") + ",creat,append"},
                              port);
        ASSERT_TRUE(server.ready());
        MxIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open(&pb, tcp_url(port).c_str(), MXIO_FLAG_WRITE), 0);
        mxio_write(pb, reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
        mxio_flush(pb);
        EXPECT_EQ(pb->error, 0);
        EXPECT_EQ(mxio_close(pb), 0);
        // socat has the bytes once its child for our connection ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (kvtest::read_file(dir.path("out.bin")).size() < data.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // bounded wait for the file
    }
    const kvtest::Bytes out = kvtest::read_file(dir.path("out.bin"));
    EXPECT_TRUE(std::string(out.begin(), out.end()) == data) << out.size() << " of " << data.size() << " bytes";

    // Listen: socat connects to us (retrying until we listen) and sends the file.
    port = kvtest::free_port();
    kvtest::Daemon client({socat, "-u", "FILE:" + dir.path("in.bin"),
                           "TCP:127.0.0.1:" + std::to_string(port) + ",retry=200,interval=0.05"});
    const auto got = kvtest::fetch_url(tcp_url(port, "?listen"));
    ASSERT_EQ(got.open, 0);
    EXPECT_TRUE(got.data == data) << got.data.size() << " of " << data.size() << " bytes, error " << got.error;
    EXPECT_EQ(client.wait(), 0);
}

int interrupt_after(void *opaque)
{
    return ++*static_cast<std::atomic<int> *>(opaque) > 5;
}

TEST_F(TcpTest, InterruptsEndSilentPeersAndListening)
{
    // A peer that never sends: only the interrupt ends the read.
    ScriptServer silent([](Conn &c, int) { c.recv_some(); });
    std::atomic<int> calls{0};
    const MxIOInterruptCB cb = {interrupt_after, &calls};
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, tcp_url(silent.port()).c_str(), MXIO_FLAG_READ_WRITE, &cb, nullptr), 0);
    unsigned char buf[16];
    EXPECT_EQ(kvurl_read(h, buf, sizeof(buf)), MXERROR_EXIT);
    kvurl_close(h);

    // Nobody connects: the interrupt ends the wait for a peer.
    calls = 0;
    EXPECT_EQ(kvurl_open(&h, tcp_url(kvtest::free_port(), "?listen").c_str(), MXIO_FLAG_READ, &cb, nullptr),
              MXERROR_EXIT);
    // timeout=N bounds it as well.
    EXPECT_EQ(kvurl_open(&h, tcp_url(kvtest::free_port(), "?listen&timeout=2").c_str(), MXIO_FLAG_READ, nullptr,
                         nullptr),
              MXERROR(ETIMEDOUT));
}

TEST_F(TcpTest, PeersThatResetOrLeave)
{
    // Reset in the middle: the bytes before it, then the error.
    ScriptServer reset([](Conn &c, int) {
        c.send(std::string(1000, 'r'));
        c.recv_some(); // waits until the client has read
        c.reset();
    });
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, tcp_url(reset.port()).c_str(), MXIO_FLAG_READ_WRITE, nullptr, nullptr), 0);
    unsigned char buf[2000];
    EXPECT_EQ(kvurl_read_complete(h, buf, 1000), 1000);
    EXPECT_EQ(kvurl_write(h, buf, 1), 1);
    EXPECT_EQ(kvurl_read(h, buf, sizeof(buf)), MXERROR(ECONNRESET));
    kvurl_close(h);

    // A peer that left: writing fails with EPIPE (or the reset that came
    // first), and the process gets no SIGPIPE.
    ScriptServer gone([](Conn &, int) {});
    ASSERT_EQ(kvurl_open(&h, tcp_url(gone.port()).c_str(), MXIO_FLAG_READ_WRITE, nullptr, nullptr), 0);
    while (gone.connections() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gone.stop();
    int r = 0;
    for (int i = 0; i < 1000 && r >= 0; i++)
        r = kvurl_write(h, buf, sizeof(buf));
    EXPECT_TRUE(r == MXERROR(EPIPE) || r == MXERROR(ECONNRESET)) << r;
    r = kvurl_write(h, buf, sizeof(buf));
    EXPECT_EQ(r, MXERROR(EPIPE));
    kvurl_close(h);
}

} // namespace
