// The socket layer under "tcp", "udp" and "http": URL parts, getaddrinfo,
// and the 100 ms waits through which every blocking socket call polls the
// interrupt callback.

#include "libmxformat/protocols/network_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Copies the first len bytes of src into dst (cut to size-1), terminated.
void copy_part(char *dst, int size, std::string_view src)
{
    if (!dst || size <= 0)
        return;
    const size_t n = src.size() < static_cast<size_t>(size - 1) ? src.size() : static_cast<size_t>(size - 1);
    if (n)
        std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

int parse_port(std::string_view s)
{
    if (s.empty() || s.size() > 6)
        return -2;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -2;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace
} // namespace kv

extern "C" {

void kv_url_split(char *proto, int proto_size, char *authorization, int authorization_size, char *hostname,
                  int hostname_size, int *port_ptr, char *path, int path_size, const char *url)
{
    kv::copy_part(proto, proto_size, {});
    kv::copy_part(authorization, authorization_size, {});
    kv::copy_part(hostname, hostname_size, {});
    kv::copy_part(path, path_size, {});
    if (port_ptr)
        *port_ptr = -1;
    std::string_view u = url ? url : "";

    // RFC 3986, 3: scheme ":" "//" authority path-abempty [ "?" query ]
    const size_t colon = u.find(':');
    if (colon == std::string_view::npos) {
        kv::copy_part(path, path_size, u);
        return;
    }
    kv::copy_part(proto, proto_size, u.substr(0, colon));
    u.remove_prefix(colon + 1);
    if (u.starts_with("//"))
        u.remove_prefix(2);
    else {
        kv::copy_part(path, path_size, u);
        return;
    }
    const size_t end = u.find_first_of("/?#");
    std::string_view authority = u.substr(0, end);
    kv::copy_part(path, path_size, end == std::string_view::npos ? std::string_view{} : u.substr(end));

    // The credentials end at the last '@': a password may hold '@' itself.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        kv::copy_part(authorization, authorization_size, authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(1, close - 1);
            std::string_view rest = authority.substr(close + 1);
            if (rest.starts_with(':'))
                port = rest.substr(1), rest = {};
        }
    } else {
        const size_t pc = authority.rfind(':');
        if (pc != std::string_view::npos) {
            host = authority.substr(0, pc);
            port = authority.substr(pc + 1);
        }
    }
    kv::copy_part(hostname, hostname_size, host);
    if (port_ptr && (!port.empty() || authority.ends_with(':')))
        *port_ptr = kv::parse_port(port);
}

int kv_url_join(char *str, int size, const char *proto, const char *authorization, const char *hostname, int port,
                const char *fmt, ...)
{
    char tail[8192] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(tail, sizeof(tail), fmt, ap);
        va_end(ap);
    }
    const bool v6 = hostname && std::strchr(hostname, ':');
    char portbuf[16] = "";
    if (port >= 0)
        std::snprintf(portbuf, sizeof(portbuf), ":%d", port);
    const bool has_proto = proto && *proto;
    const bool has_auth = authorization && *authorization;
    return std::snprintf(str, static_cast<size_t>(size > 0 ? size : 0), "%s%s%s%s%s%s%s%s%s", has_proto ? proto : "",
                         has_proto ? "://" : "", has_auth ? authorization : "", has_auth ? "@" : "", v6 ? "[" : "",
                         hostname ? hostname : "", v6 ? "]" : "", portbuf, tail);
}

int kv_net_resolve(struct addrinfo **res, const char *host, int port, int socktype, int family, int passive)
{
    *res = nullptr;
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    if (passive)
        hints.ai_flags |= AI_PASSIVE;
    char service[16] = "0";
    if (port > 0)
        std::snprintf(service, sizeof(service), "%d", port);
    const char *node = host && *host ? host : nullptr;
    return getaddrinfo(node, service, &hints, res);
}

const char *kv_net_resolve_error(int code)
{
    if (code == EAI_SYSTEM)
        return std::strerror(errno);
    return gai_strerror(code);
}

int kv_net_wait_fd(int fd, int write)
{
    pollfd p = {.fd = fd, .events = static_cast<short>(write ? POLLOUT : POLLIN), .revents = 0};
    const int r = poll(&p, 1, KV_NET_POLL_MS);
    if (r < 0)
        return errno == EINTR ? MXERROR(EINTR) : MXERROR(errno);
    // Errors and hang-ups count as ready: the following call reports them.
    return r > 0 ? 0 : MXERROR(EAGAIN);
}

int kv_net_set_nonblock(int fd, int enable)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return MXERROR(errno);
    if (fcntl(fd, F_SETFL, enable ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) < 0)
        return MXERROR(errno);
    return 0;
}

int kv_net_error(void)
{
    const int e = errno;
    if (e == EWOULDBLOCK || e == EAGAIN)
        return MXERROR(EAGAIN);
    return MXERROR(e);
}

} // extern "C"
