// Loopback servers for the network protocol tests: a scripted TCP server
// on a free port of 127.0.0.1 whose handler sees each connection, HTTP
// request parsing for it, outside daemons (lighttpd, tinyproxy, socat)
// started and stopped by the test, and a reader of whole URLs.
#ifndef TESTS_LIBMXFORMAT_PROTOCOLS_NET_SERVER_H
#define TESTS_LIBMXFORMAT_PROTOCOLS_NET_SERVER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"

extern "C" char **environ;

namespace kvtest {

// Every wait of these helpers ends after this long at most.
constexpr int kWaitMs = 10000;

struct HttpRequest {
    std::string method, path, head; // head: the whole header text
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string header(const std::string &lower) const
    {
        auto it = headers.find(lower);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One accepted connection, seen by the handler.
class Conn {
public:
    explicit Conn(int fd) : m_fd(fd) {}
    ~Conn() { ::close(m_fd); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    int fd() const { return m_fd; }

    // Up to n bytes (waits at most kWaitMs); empty at the end.
    std::string recv_some(size_t n = 65536)
    {
        if (!m_pending.empty()) {
            std::string out = m_pending.substr(0, n);
            m_pending.erase(0, out.size());
            return out;
        }
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0)
            return {};
        std::string buf(n, '\0');
        const ssize_t r = ::recv(m_fd, buf.data(), n, 0);
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }

    // Reads one request with its body (Content-Length, chunked, or up to
    // the end of the connection when read_to_end); false at the end.
    bool read_request(HttpRequest &req, bool read_to_end = false)
    {
        std::string data = m_pending;
        m_pending.clear();
        size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const std::string more = recv_some();
            if (more.empty())
                return false;
            data += more;
        }
        req = HttpRequest();
        req.head = data.substr(0, end + 2);
        std::string rest = data.substr(end + 4);
        size_t line_end = req.head.find("\r\n");
        const std::string first = req.head.substr(0, line_end);
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        for (size_t i = line_end + 2; i < req.head.size();) {
            const size_t e = req.head.find("\r\n", i);
            const std::string line = req.head.substr(i, e - i);
            const size_t c = line.find(':');
            if (c != std::string::npos) {
                std::string name = line.substr(0, c);
                for (char &ch : name)
                    ch = static_cast<char>(mx_tolower(ch));
                size_t v = c + 1;
                while (v < line.size() && line[v] == ' ')
                    v++;
                req.headers[name] = line.substr(v);
            }
            i = e + 2;
        }
        if (!req.header("content-length").empty()) {
            const size_t len = std::stoul(req.header("content-length"));
            while (rest.size() < len) {
                const std::string more = recv_some();
                if (more.empty())
                    break;
                rest += more;
            }
            req.body = rest.substr(0, len);
            m_pending = rest.substr(req.body.size());
        } else if (req.header("transfer-encoding") == "chunked") {
            for (;;) {
                size_t le;
                while ((le = rest.find("\r\n")) == std::string::npos) {
                    const std::string more = recv_some();
                    if (more.empty())
                        return true;
                    rest += more;
                }
                const size_t n = std::stoul(rest.substr(0, le), nullptr, 16);
                while (rest.size() < le + 2 + n + 2) {
                    const std::string more = recv_some();
                    if (more.empty())
                        return true;
                    rest += more;
                }
                if (n == 0) {
                    m_pending = rest.substr(le + 4);
                    break;
                }
                req.body += rest.substr(le + 2, n);
                rest.erase(0, le + 2 + n + 2);
            }
        } else if (read_to_end) {
            for (std::string more; !(more = recv_some()).empty();)
                rest += more;
            req.body = rest;
        } else {
            m_pending = rest;
        }
        return true;
    }

    // false when the peer is gone.
    bool send(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t r = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    // Ends the connection with a reset instead of a clean close.
    void reset()
    {
        linger l = {1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }

private:
    int m_fd;
    std::string m_pending;
};

// Accepts connections on 127.0.0.1 in its own thread and hands each to the
// handler in a thread of its own; stops when destroyed.
class ScriptServer {
public:
    using Handler = std::function<void(Conn &, int index)>;

    explicit ScriptServer(Handler handler, int backlog = 8) : m_handler(std::move(handler))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(m_fd, backlog) < 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
            ADD_FAILURE() << "test server: " << std::strerror(errno);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptServer() { stop(); }
    // Ends the accept loop after the connection in hand is done.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (std::thread &t : m_conns)
            t.join();
        m_conns.clear();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int connections() const { return m_count; }
    std::vector<HttpRequest> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void record(const HttpRequest &r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(r);
    }
    // Reads one request, records it; false at the end of the connection.
    bool next(Conn &c, HttpRequest &r, bool read_to_end = false)
    {
        if (!c.read_request(r, read_to_end))
            return false;
        record(r);
        return true;
    }

private:
    void run()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            const int index = m_count++;
            m_conns.emplace_back([this, fd, index] {
                Conn c(fd);
                m_handler(c, index);
            });
        }
    }

    Handler m_handler;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
    std::vector<std::thread> m_conns; // only touched by m_thread until it ends
    std::thread m_thread;
};

inline std::string http_response(const std::string &status, const std::string &headers, const std::string &body,
                                 bool length = true)
{
    std::string r = "HTTP/1.1 " + status + "\r\n" + headers;
    if (length)
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// A port of 127.0.0.1 that was free a moment ago, for daemons that need it
// in their configuration.
// A port for a daemon to listen on, below the kernel's range of ephemeral
// ports (/proc/sys/net/ipv4/ip_local_port_range), so that neither another
// test's sockets nor a connect() probing it while the daemon starts (which
// could connect to itself) can take it meanwhile.
inline int free_port()
{
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
    for (int attempt = 0; attempt < 4096; attempt++) {
        const int port = 20000 + static_cast<int>((next++ * 2654435761u) % 12000u);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return 0;
}

inline bool port_open(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

inline std::string find_tool(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return std::string(dir) + name;
    return {};
}

// An outside program run for the length of a test; killed at its end.
class Daemon {
public:
    // Starts argv; when port > 0, waits until it accepts connections there.
    Daemon(const std::vector<std::string> &argv, int port = 0)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        if (port <= 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!port_open(port)) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling a daemon's start, bounded
        }
        m_ready = port_open(port);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ready() const { return m_pid > 0 && m_ready; }
    // Waits for the program to end by itself (at most kWaitMs); its status or -1.
    int wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // bounded wait for an exit
        }
        return -1;
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Reads a whole URL through mxio; the result code is 0 or the first error.
struct UrlRead {
    int open = 0;
    int error = 0;
    std::string data;
};

inline UrlRead fetch_url(const std::string &url, MxDictionary *opts = nullptr, MxIOContext **keep = nullptr)
{
    UrlRead out;
    MxIOContext *pb = nullptr;
    MxDictionary *d = nullptr;
    mx_dict_copy(&d, opts, 0);
    out.open = mxio_open2(&pb, url.c_str(), MXIO_FLAG_READ, nullptr, &d);
    mx_dict_free(&d);
    if (out.open < 0)
        return out;
    unsigned char buf[4096];
    for (;;) {
        const int n = mxio_read(pb, buf, sizeof(buf));
        if (n <= 0) {
            out.error = pb->error == MXERROR_EOF ? 0 : pb->error;
            break;
        }
        out.data.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    if (keep)
        *keep = pb;
    else
        mxio_close(pb);
    return out;
}

} // namespace kvtest

#endif
