// The "udp" protocol: one datagram per packet of pkt_size bytes, reads of
// datagrams sent by socat, the host rules of readers and writers, and a
// multicast group joined on open and left on close.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/url_internal.h"
#include "mem_source.h"
#include "net_server.h"

namespace {

// Opens "udp" URLs over the local network stack and compares what arrives with what was sent.
// UdpSink is a plain socket that plays the far end for the write test; free_udp_port borrows a
// port number from one, and bound_port asks the socket behind an open URLContext where it is
// bound. The protocols are registered and the network initialised once per suite, before the first
// open. A receiver has to be bound before its sender starts, because a datagram to an unbound port
// is lost.
class UdpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mx_register_all();
        mxformat_network_init();
    }
};

// A datagram socket bound to a free port of 127.0.0.1.
struct UdpSink {
    int fd = -1;
    int port = 0;
    UdpSink()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then
        // reads back which.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpSink() { close(fd); }
    // The next datagram, empty when none comes in time.
    std::string next()
    {
        pollfd p = {fd, POLLIN, 0};
        // The wait is bounded, so a lost datagram shows up as an empty string after kWaitMs
        // instead of blocking in recv.
        if (poll(&p, 1, kvtest::kWaitMs) <= 0)
            return {};
        // Larger than any UDP payload, so recv cannot truncate and the sizes compared by the
        // caller are the real ones.
        std::string buf(70000, '\0');
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
};

int free_udp_port()
{
    // The sink closes its socket on return, which frees the number for the caller to bind; nothing
    // reserves it in between.
    UdpSink s;
    return s.port;
}

int bound_port(URLContext *h)
{
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(kvurl_get_file_handle(h), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST_F(UdpTest, PacketSizeMakesTheDatagrams)
{
    UdpSink sink;
    // 1472 is tested as the default, with no option in the URL; 500 has to come from pkt_size.
    for (const int pkt : {1472, 500}) {
        std::string url = "udp://127.0.0.1:" + std::to_string(sink.port);
        if (pkt != 1472)
            url += "?pkt_size=" + std::to_string(pkt);
        MxIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open(&pb, url.c_str(), MXIO_FLAG_WRITE), 0);
        EXPECT_EQ(pb->max_packet_size, pkt);
        // Three full packets and a rest of 7 bytes: for 500 that is 1507 bytes, expected as 500,
        // 500, 500 and 7.
        std::string data(pkt * 3 + 7, 'd');
        // The pattern repeats after 256 bytes, and neither packet size is a multiple of that, so
        // neighbouring datagrams differ and a swap would show in the final comparison.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 7);
        mxio_write(pb, reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
        // Pushes out the last 7 bytes, which do not fill a packet.
        mxio_flush(pb);
        mxio_close(pb);
        std::string got;
        for (int i = 0; i < 4; i++) {
            const std::string d = sink.next();
            EXPECT_EQ(d.size(), i < 3 ? static_cast<size_t>(pkt) : 7u);
            got += d;
        }
        EXPECT_EQ(got, data);
    }
}

TEST_F(UdpTest, ReadsDatagramsFromSocat)
{
    const std::string socat = kvtest::find_tool("socat");
    ASSERT_FALSE(socat.empty()) << "socat is missing: install it with scripts/install-deps.sh";
    URLContext *h = nullptr;
    // No host: reading binds the port on every interface.
    const int port = free_udp_port();
    ASSERT_EQ(kvurl_open(&h, ("udp://:" + std::to_string(port)).c_str(), MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(bound_port(h), port);
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(kvurl_get_file_handle(h), reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(h->is_streamed, 1);

    // The reader is already bound, so the kernel queues the datagram and it can be read after the
    // sender has exited.
    kvtest::Daemon sender({"/bin/sh", "-c", "printf 'one datagram' | " + socat + " -u STDIN UDP-SENDTO:127.0.0.1:" +
                                                 std::to_string(port)});
    EXPECT_EQ(sender.wait(), 0);
    unsigned char buf[2000];
    // The buffer is far larger than the message: a result of 12 shows that a read returns one
    // datagram rather than waiting to fill the buffer.
    const int n = kvurl_read(h, buf, sizeof(buf));
    ASSERT_EQ(n, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 12), "one datagram");
    kvurl_close(h);

    // Writing needs a host.
    kvtest::LogCapture log;
    EXPECT_EQ(kvurl_open(&h, ("udp://:" + std::to_string(port)).c_str(), MXIO_FLAG_WRITE, nullptr, nullptr),
              MXERROR(EIO));
    // A port above 65535 is refused as an invalid argument, unlike the missing host, which gives
    // an I/O error.
    EXPECT_EQ(kvurl_open(&h, "udp://127.0.0.1:70000", MXIO_FLAG_WRITE, nullptr, nullptr), MXERROR(EINVAL));
}

// Whether /proc/net/igmp lists the group (given as the kernel prints it).
bool igmp_has(const std::string &hex_group)
{
    // The search takes a match on any line, so it does not tell which interface joined the group.
    std::ifstream in("/proc/net/igmp");
    std::string line;
    while (std::getline(in, line))
        if (line.find(hex_group) != std::string::npos)
            return true;
    return false;
}

TEST_F(UdpTest, MulticastJoinAndLeave)
{
    const int port = free_udp_port();
    // 239.255.77.1, printed by the kernel in host order of a little-endian word.
    const std::string group = "014DFFEF";
    URLContext *h = nullptr;
    kvtest::LogCapture log;
    const int r = kvurl_open(&h, ("udp://239.255.77.1:" + std::to_string(port) + "?reuse=0").c_str(), MXIO_FLAG_READ,
                             nullptr, nullptr);
    // Just this one error skips the test; any other failure to open is caught by the assertion
    // below.
    if (r < 0 && log.contains(MX_LOG_ERROR, "setsockopt(IP_ADD_MEMBERSHIP): No such device\n"))
        GTEST_SKIP() << "no multicast route on this host";
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(igmp_has(group));
    // Starts at -1 so that a failed getsockopt is not mistaken for the expected 0.
    int reuse = -1;
    socklen_t len = sizeof(reuse);
    getsockopt(kvurl_get_file_handle(h), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 0); // reuse=0 keeps address reuse off
    kvurl_close(h);
    EXPECT_FALSE(igmp_has(group));

    // Without reuse=0 a multicast receiver shares its port.
    ASSERT_EQ(kvurl_open(&h, ("udp://239.255.77.1:" + std::to_string(port)).c_str(), MXIO_FLAG_READ, nullptr, nullptr),
              0);
    // The variable still holds 0 from the first check, so a failed call would fail the test here
    // too.
    getsockopt(kvurl_get_file_handle(h), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_NE(reuse, 0);
    kvurl_close(h);
}

} // namespace
