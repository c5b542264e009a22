// The "tcp" protocol: a byte stream over one TCP connection, as a client
// (tcp://host:port) or as a one-shot listener (tcp://host:port?listen) that
// accepts one peer and then behaves like a connected socket. "timeout=N"
// bounds the connect (and an explicit listen wait) to N polls of 100 ms.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/network_internal.h"
#include "libmxformat/protocols/protocols_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/parseutils.h"

namespace kv {
namespace {

constexpr int kDefaultTimeout = 50; // polls of KV_NET_POLL_MS: 5 s

struct TcpContext {
    int fd;
};

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits on fd for up to `polls` periods (< 0: without end), polling the
// interrupt callback before each one. 0 when ready, MXERROR(ETIMEDOUT),
// MXERROR_EXIT or the system error.
int wait_interruptible(URLContext *h, int fd, int write, int polls)
{
    for (int i = 0; polls < 0 || i < polls; i++) {
        if (kv_check_interrupt(&h->interrupt_callback))
            return MXERROR_EXIT;
        const int r = kv_net_wait_fd(fd, write);
        if (r == 0)
            return 0;
        if (r != MXERROR(EAGAIN) && r != MXERROR(EINTR))
            return r;
    }
    return MXERROR(ETIMEDOUT);
}

int listen_one(URLContext *h, const addrinfo *ai, int fd, int polls)
{
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0 || listen(fd, 1) < 0)
        return MXERROR(errno);
    // The listening socket is polled so that an interrupt ends the wait.
    const int r = wait_interruptible(h, fd, 0, polls);
    if (r < 0)
        return r;
    const int peer = accept(fd, nullptr, nullptr);
    if (peer < 0)
        return MXERROR(errno);
    return peer;
}

int connect_one(URLContext *h, const addrinfo *ai, int fd, int polls, const char *host, int port)
{
    int r = kv_net_set_nonblock(fd, 1);
    if (r < 0)
        return r;
    while (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        if (errno == EINTR) {
            if (kv_check_interrupt(&h->interrupt_callback))
                return MXERROR_EXIT;
            continue;
        }
        if (errno != EINPROGRESS && errno != EAGAIN) {
            r = MXERROR(errno);
            char text[128];
            mx_log(h, MX_LOG_ERROR, "TCP connection to %s:%d failed: %s\n", host, port,
                   kv_proto_error_text(r, text, sizeof(text)));
            return r;
        }
        r = wait_interruptible(h, fd, 1, polls);
        if (r == MXERROR_EXIT)
            return r;
        if (r == 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
            r = err ? MXERROR(err) : 0;
        }
        if (r < 0) {
            char text[128];
            mx_log(h, MX_LOG_ERROR, "TCP connection to %s:%d failed: %s\n", host, port,
                   kv_proto_error_text(r, text, sizeof(text)));
            return r;
        }
        break;
    }
    return 0;
}

int tcp_open(URLContext *h, const char *uri, int flags)
{
    (void)flags;
    auto *s = static_cast<TcpContext *>(h->priv_data);
    s->fd = -1;
    char proto[16], host[1024], path[1024];
    int port = 0;
    kv_url_split(proto, sizeof(proto), nullptr, 0, host, sizeof(host), &port, path, sizeof(path), uri);
    if (std::strcmp(proto, "tcp"))
        return MXERROR(EINVAL);
    if (port <= 0 || port >= 65536) {
        mx_log(h, MX_LOG_ERROR, "Port missing or out of range 1..65535 in the URL\n");
        return MXERROR(EINVAL);
    }
    bool listen_mode = false;
    int polls = kDefaultTimeout;
    bool timeout_given = false;
    if (const char *q = std::strchr(path, '?')) {
        char buf[256];
        if (mx_find_info_tag(buf, sizeof(buf), "listen", q))
            listen_mode = true;
        if (mx_find_info_tag(buf, sizeof(buf), "timeout", q)) {
            char *end = nullptr;
            const long v = std::strtol(buf, &end, 10);
            if (end == buf || *end || v <= 0 || v > 1000000000L) {
                mx_log(h, MX_LOG_ERROR, "Invalid timeout '%s': a positive number of 100 ms steps\n", buf);
                return MXERROR(EINVAL);
            }
            polls = static_cast<int>(v);
            timeout_given = true;
        }
    }

    addrinfo *ai = nullptr;
    const int rc = kv_net_resolve(&ai, host, port, SOCK_STREAM, AF_UNSPEC, listen_mode);
    if (rc) {
        mx_log(h, MX_LOG_ERROR, "Failed to resolve hostname %s: %s\n", host, kv_net_resolve_error(rc));
        return MXERROR(EIO);
    }
    int ret = MXERROR(EIO);
    for (const addrinfo *cur = ai; cur; cur = cur->ai_next) {
        int fd = socket(cur->ai_family, cur->ai_socktype | SOCK_CLOEXEC, cur->ai_protocol);
        if (fd < 0) {
            ret = MXERROR(errno);
            continue;
        }
        if (listen_mode) {
            const int peer = listen_one(h, cur, fd, timeout_given ? polls : -1);
            close_fd(fd);
            if (peer < 0) {
                ret = peer;
                if (peer == MXERROR_EXIT)
                    break;
                continue;
            }
            fd = peer;
            if ((ret = kv_net_set_nonblock(fd, 1)) < 0) {
                close_fd(fd);
                continue;
            }
        } else {
            ret = connect_one(h, cur, fd, polls, host, port);
            if (ret < 0) {
                close_fd(fd);
                if (ret == MXERROR_EXIT)
                    break;
                continue;
            }
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        s->fd = fd;
        ret = 0;
        break;
    }
    freeaddrinfo(ai);
    if (ret == 0)
        h->is_streamed = 1;
    return ret;
}

int tcp_read(URLContext *h, unsigned char *buf, int size)
{
    auto *s = static_cast<TcpContext *>(h->priv_data);
    // Bytes already waiting are taken at once; only an empty socket costs a
    // wait, so a fast sender is read with one call per buffer, not two.
    ssize_t n = recv(s->fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(h->flags & MXIO_FLAG_NONBLOCK)) {
        const int r = kv_net_wait_fd(s->fd, 0);
        if (r < 0)
            return r;
        n = recv(s->fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    }
    return n < 0 ? kv_net_error() : static_cast<int>(n);
}

int tcp_write(URLContext *h, const unsigned char *buf, int size)
{
    auto *s = static_cast<TcpContext *>(h->priv_data);
    if (!(h->flags & MXIO_FLAG_NONBLOCK)) {
        const int r = kv_net_wait_fd(s->fd, 1);
        if (r < 0)
            return r;
    }
    // MSG_NOSIGNAL: a peer that left gives EPIPE here, not SIGPIPE.
    const ssize_t n = send(s->fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL);
    return n < 0 ? kv_net_error() : static_cast<int>(n);
}

int tcp_shutdown(URLContext *h, int flags)
{
    auto *s = static_cast<TcpContext *>(h->priv_data);
    int how;
    if ((flags & MXIO_FLAG_READ_WRITE) == MXIO_FLAG_READ_WRITE)
        how = SHUT_RDWR;
    else if (flags & MXIO_FLAG_WRITE)
        how = SHUT_WR;
    else
        how = SHUT_RD;
    return ::shutdown(s->fd, how) < 0 ? MXERROR(errno) : 0;
}

int tcp_close(URLContext *h)
{
    close_fd(static_cast<TcpContext *>(h->priv_data)->fd);
    return 0;
}

int tcp_get_file_handle(URLContext *h)
{
    return static_cast<TcpContext *>(h->priv_data)->fd;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_tcp_protocol;

constinit const URLProtocol kv_tcp_protocol = {
    .name = "tcp",
    .open = kv::tcp_open,
    .read = kv::tcp_read,
    .write = kv::tcp_write,
    .close = kv::tcp_close,
    .get_file_handle = kv::tcp_get_file_handle,
    .shutdown = kv::tcp_shutdown,
    .priv_data_size = sizeof(kv::TcpContext),
    .flags = URL_PROTOCOL_NETWORK,
};

} // extern "C"
