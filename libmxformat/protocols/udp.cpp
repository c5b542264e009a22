// The "udp" protocol: one datagram per write, one per read, unicast or
// multicast (IPv4 and IPv6). Query options: reuse, ttl, localport, pkt_size,
// buffer_size, connect, localaddr.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/network_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/parseutils.h"

namespace kv {
namespace {

constexpr int kDefaultPacketSize = 1472; // an Ethernet MTU less the IPv4 and UDP headers

struct UdpContext {
    int fd;
    int ttl;
    int buffer_size;
    int local_port;
    int reuse; // -1 unset, 0, 1
    int is_connected;
    int is_multicast;
    int joined;
    sockaddr_storage dest;
    socklen_t dest_len;
};

bool is_multicast_address(const sockaddr *a)
{
    if (a->sa_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr));
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
    return false;
}

void log_errno(URLContext *h, const char *what)
{
    mx_log(h, MX_LOG_ERROR, "%s: %s\n", what, std::strerror(errno));
}

int membership(URLContext *h, int fd, const sockaddr *a, bool join)
{
    if (a->sa_family == AF_INET) {
        ip_mreq mreq = {};
        mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
        mreq.imr_interface.s_addr = INADDR_ANY;
        if (setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            log_errno(h, join ? "setsockopt(IP_ADD_MEMBERSHIP)" : "setsockopt(IP_DROP_MEMBERSHIP)");
            return -1;
        }
    } else if (a->sa_family == AF_INET6) {
        ipv6_mreq mreq6 = {};
        mreq6.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        mreq6.ipv6mr_interface = 0;
        if (setsockopt(fd, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &mreq6, sizeof(mreq6)) < 0) {
            log_errno(h, join ? "setsockopt(IPV6_ADD_MEMBERSHIP)" : "setsockopt(IPV6_DROP_MEMBERSHIP)");
            return -1;
        }
    }
    return 0;
}

bool int_tag(const char *query, const char *tag, int *out, bool *given = nullptr)
{
    char buf[256];
    if (!query || !mx_find_info_tag(buf, sizeof(buf), tag, query))
        return false;
    if (given)
        *given = true;
    *out = static_cast<int>(std::strtol(buf, nullptr, 10));
    return true;
}

int udp_open(URLContext *h, const char *uri, int flags)
{
    auto *s = static_cast<UdpContext *>(h->priv_data);
    s->fd = -1;
    s->ttl = 16;
    s->reuse = -1;
    s->local_port = -1;
    const bool is_output = !(flags & MXIO_FLAG_READ);
    s->buffer_size = is_output ? 32768 : 65536;
    h->is_streamed = 1;
    h->max_packet_size = kDefaultPacketSize;

    char host[1024], path[1024], localaddr[256] = "";
    int port = -1;
    kv_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, path, sizeof(path), uri);
    const char *q = std::strchr(path, '?');
    bool connect_wanted = false;
    if (q) {
        char buf[256];
        if (mx_find_info_tag(buf, sizeof(buf), "reuse", q))
            s->reuse = buf[0] ? static_cast<int>(std::strtol(buf, nullptr, 10)) : 1;
        int_tag(q, "ttl", &s->ttl);
        int_tag(q, "localport", &s->local_port);
        int_tag(q, "pkt_size", &h->max_packet_size);
        int_tag(q, "buffer_size", &s->buffer_size);
        int c = 0;
        if (int_tag(q, "connect", &c))
            connect_wanted = c != 0;
        // The tag reader writes its buffer also when the tag is absent.
        if (mx_find_info_tag(buf, sizeof(buf), "localaddr", q))
            std::snprintf(localaddr, sizeof(localaddr), "%s", buf);
    }
    if (h->max_packet_size <= 0 || h->max_packet_size > 65507) {
        mx_log(h, MX_LOG_ERROR, "pkt_size %d outside 1..65507\n", h->max_packet_size);
        return MXERROR(EINVAL);
    }
    if (port < 0 || port > 65535) {
        mx_log(h, MX_LOG_ERROR, "Port missing or out of range 0..65535 in the URL\n");
        return MXERROR(EINVAL);
    }

    int family = AF_UNSPEC;
    if (host[0]) {
        addrinfo *ai = nullptr;
        const int rc = kv_net_resolve(&ai, host, port, SOCK_DGRAM, AF_UNSPEC, 0);
        if (rc) {
            mx_log(h, MX_LOG_ERROR, "udp_resolve_host: %s\n", kv_net_resolve_error(rc));
            return MXERROR(EIO);
        }
        std::memcpy(&s->dest, ai->ai_addr, ai->ai_addrlen);
        s->dest_len = ai->ai_addrlen;
        family = ai->ai_family;
        freeaddrinfo(ai);
        s->is_multicast = is_multicast_address(reinterpret_cast<sockaddr *>(&s->dest));
    } else if (is_output) {
        mx_log(h, MX_LOG_ERROR, "A destination host is needed to write to a udp URL\n");
        return MXERROR(EIO);
    }
    if ((s->is_multicast || s->local_port < 0) && (flags & MXIO_FLAG_READ))
        s->local_port = port;

    // The local end: "localaddr" or the wildcard of the destination's family.
    addrinfo *local = nullptr;
    const int rc = kv_net_resolve(&local, localaddr[0] ? localaddr : nullptr, s->local_port > 0 ? s->local_port : 0,
                                  SOCK_DGRAM, family, 1);
    if (rc) {
        mx_log(h, MX_LOG_ERROR, "udp_resolve_host: %s\n", kv_net_resolve_error(rc));
        return MXERROR(EIO);
    }
    int fd = -1;
    const addrinfo *bind_ai = nullptr;
    for (const addrinfo *cur = local; cur; cur = cur->ai_next) {
        fd = socket(cur->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            bind_ai = cur;
            break;
        }
    }
    if (fd < 0) {
        log_errno(h, "socket");
        freeaddrinfo(local);
        return MXERROR(EIO);
    }
    auto fail = [&](int err) {
        ::close(fd);
        freeaddrinfo(local);
        return err;
    };
    if (s->reuse == 1 || (s->is_multicast && s->reuse != 0)) {
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            log_errno(h, "setsockopt(SO_REUSEADDR)");
            return fail(MXERROR(EIO));
        }
    }
    // A multicast receiver binds to the group itself, so that it only sees
    // the group's datagrams; the wildcard is the fallback.
    bool bound = false;
    if (s->is_multicast && (flags & MXIO_FLAG_READ))
        bound = bind(fd, reinterpret_cast<sockaddr *>(&s->dest), s->dest_len) == 0;
    if (!bound && bind(fd, bind_ai->ai_addr, bind_ai->ai_addrlen) < 0) {
        log_errno(h, "bind failed");
        return fail(MXERROR(EIO));
    }
    sockaddr_storage mine = {};
    socklen_t mine_len = sizeof(mine);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mine_len) < 0) {
        log_errno(h, "getsockname");
        return fail(MXERROR(EIO));
    }
    char serv[16];
    const int gr = getnameinfo(reinterpret_cast<sockaddr *>(&mine), mine_len, nullptr, 0, serv, sizeof(serv),
                               NI_NUMERICSERV);
    if (gr) {
        mx_log(h, MX_LOG_ERROR, "getnameinfo: %s\n", gai_strerror(gr));
        return fail(MXERROR(EIO));
    }
    s->local_port = static_cast<int>(std::strtol(serv, nullptr, 10));

    if (s->is_multicast) {
        const auto *dst = reinterpret_cast<const sockaddr *>(&s->dest);
        if (flags & MXIO_FLAG_WRITE) {
            if (dst->sa_family == AF_INET &&
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &s->ttl, sizeof(s->ttl)) < 0) {
                log_errno(h, "setsockopt(IP_MULTICAST_TTL)");
                return fail(MXERROR(EIO));
            }
            if (dst->sa_family == AF_INET6 &&
                setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &s->ttl, sizeof(s->ttl)) < 0) {
                log_errno(h, "setsockopt(IPV6_MULTICAST_HOPS)");
                return fail(MXERROR(EIO));
            }
        }
        if (flags & MXIO_FLAG_READ) {
            if (membership(h, fd, dst, true) < 0)
                return fail(MXERROR(EIO));
            s->joined = 1;
        }
    }
    if (is_output) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->buffer_size, sizeof(s->buffer_size)) < 0) {
            log_errno(h, "setsockopt(SO_SNDBUF)");
            return fail(MXERROR(EIO));
        }
    } else {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s->buffer_size, sizeof(s->buffer_size)) < 0)
            mx_log(h, MX_LOG_WARNING, "setsockopt(SO_RECVBUF): %s\n", std::strerror(errno));
        kv_net_set_nonblock(fd, 1);
    }
    if (connect_wanted && s->dest_len) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&s->dest), s->dest_len) < 0) {
            log_errno(h, "connect");
            return fail(MXERROR(EIO));
        }
        s->is_connected = 1;
    }
    freeaddrinfo(local);
    s->fd = fd;
    return 0;
}

int udp_read(URLContext *h, unsigned char *buf, int size)
{
    auto *s = static_cast<UdpContext *>(h->priv_data);
    if (!(h->flags & MXIO_FLAG_NONBLOCK)) {
        const int r = kv_net_wait_fd(s->fd, 0);
        if (r < 0)
            return r;
    }
    const ssize_t n = recv(s->fd, buf, static_cast<size_t>(size), 0);
    return n < 0 ? kv_net_error() : static_cast<int>(n);
}

int udp_write(URLContext *h, const unsigned char *buf, int size)
{
    auto *s = static_cast<UdpContext *>(h->priv_data);
    if (!(h->flags & MXIO_FLAG_NONBLOCK)) {
        const int r = kv_net_wait_fd(s->fd, 1);
        if (r < 0)
            return r;
    }
    ssize_t n;
    if (s->is_connected)
        n = send(s->fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL);
    else
        n = sendto(s->fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&s->dest),
                   s->dest_len);
    return n < 0 ? kv_net_error() : static_cast<int>(n);
}

int udp_close(URLContext *h)
{
    auto *s = static_cast<UdpContext *>(h->priv_data);
    if (s->joined)
        membership(h, s->fd, reinterpret_cast<sockaddr *>(&s->dest), false);
    if (s->fd >= 0)
        ::close(s->fd);
    s->fd = -1;
    return 0;
}

int udp_get_file_handle(URLContext *h)
{
    return static_cast<UdpContext *>(h->priv_data)->fd;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_udp_protocol;

constinit const URLProtocol kv_udp_protocol = {
    .name = "udp",
    .open = kv::udp_open,
    .read = kv::udp_read,
    .write = kv::udp_write,
    .close = kv::udp_close,
    .get_file_handle = kv::udp_get_file_handle,
    .priv_data_size = sizeof(kv::UdpContext),
    .flags = URL_PROTOCOL_NETWORK,
};

} // extern "C"
