// The "http" protocol against scripted loopback servers: bodies end where
// the answer says (Content-Length, last chunk) even on a connection that
// stays open, cut or malformed bodies are errors, redirects (all five
// codes, relative, the ninth fails), seeks with and without ranges, custom
// headers, Basic and Digest with stale nonces, uploads with their answer,
// and no password in any log line.

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxformat/protocols/http_internal.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/base64.h"
#include "libmxutil/md5.h"
#include "libmxutil/opt.h"
#include "mem_source.h"
#include "net_server.h"
#include "protocol_files.h"

namespace {

using kvtest::Conn;
using kvtest::HttpRequest;
using kvtest::ScriptServer;
using kvtest::http_response;
using kvtest::fetch_url;

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mx_register_all();
        mxformat_network_init();
    }
    void SetUp() override
    {
        unsetenv("http_proxy");
        unsetenv("no_proxy");
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST_F(HttpTest, BodyEndsAtAnnouncedLengthOnOpenConnection)
{
    // The server keeps the connection open after the body: a reader that
    // waits on the socket would only finish when the server gives up.
    for (const bool chunked : {false, true}) {
        std::atomic<bool> done{false}, waited_for_client{false};
        const std::string body = pattern(5000);
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            c.read_request(r);
            if (chunked)
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n");
            else
                c.send(http_response("200 OK", "", body));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the connection stays open meanwhile
            waited_for_client = done.load();
        });
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "multiple_requests", "1", 0);
        const auto got = fetch_url(srv.url("/x"), opts);
        done = true;
        mx_dict_free(&opts);
        ASSERT_EQ(got.open, 0);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.data, body);
        srv.stop();
        EXPECT_TRUE(waited_for_client) << (chunked ? "chunked" : "Content-Length");
    }
}

TEST_F(HttpTest, LargeReadsStopAtTheAnnouncedEnd)
{
    // A body of several read buffers, then bytes that belong to no answer on
    // a connection left open: reads of a whole buffer and larger go straight
    // to the socket and still end exactly at Content-Length or the last chunk.
    const std::string body = pattern(3 * 1024 * 1024 + 123);
    for (const bool chunked : {false, true}) {
        std::atomic<bool> done{false};
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            c.read_request(r);
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof(size), "%zx\r\n", body.size() - 1000);
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                       body.substr(0, body.size() - 1000) + "\r\n3e8\r\n" + body.substr(body.size() - 1000) +
                       "\r\n0\r\n\r\nJUNK AFTER THE BODY");
            } else {
                c.send(http_response("200 OK", "", body) + "JUNK AFTER THE BODY");
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "multiple_requests", "1", 0);
        MxIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open2(&pb, srv.url("/big").c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
        mx_dict_free(&opts);
        // A network stream that is only read gets the large buffer.
        EXPECT_EQ(pb->buffer_size, MXIO_FILE_BUFFER_SIZE);
        std::string got;
        std::vector<unsigned char> buf(1 << 20);
        for (int n; (n = mxio_read(pb, buf.data(), static_cast<int>(buf.size()))) > 0;)
            got.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
        EXPECT_TRUE(pb->error == 0 || pb->error == MXERROR_EOF) << (chunked ? "chunked" : "Content-Length");
        mxio_close(pb);
        done = true;
        srv.stop();
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << (chunked ? "chunked" : "Content-Length");
    }
}

struct BodyCase {
    const char *name;
    std::string answer;
    std::string want; // what reads before the end
    int error;        // 0 = clean end
};

TEST_F(HttpTest, ChunkedAndCutBodies)
{
    const std::vector<BodyCase> cases = {
        {"hello", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", 0},
        {"extensions", "Transfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n2 ; x\r\nde\r\n0;last\r\nX-T: 1\r\n\r\n",
         "abcde", 0},
        {"upper hex", "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", "0123456789", 0},
        {"bad size", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", "abc", MXERROR_INVALIDDATA},
        {"cut chunk", "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", "abc", MXERROR(EIO)},
        {"no last chunk", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc", MXERROR(EIO)},
        {"cut length", "Content-Length: 10\r\n\r\nabcd", "abcd", MXERROR(EIO)},
        {"until close", "\r\nabcdef", "abcdef", 0},
    };
    for (const BodyCase &bc : cases) {
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            c.read_request(r);
            c.send("HTTP/1.1 200 OK\r\n" + bc.answer);
        });
        const auto got = fetch_url(srv.url());
        ASSERT_EQ(got.open, 0) << bc.name;
        EXPECT_EQ(got.data, bc.want) << bc.name;
        EXPECT_EQ(got.error, bc.error) << bc.name;
    }
}

TEST_F(HttpTest, OneBytePerSegment)
{
    const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        c.read_request(r);
        const int one = 1;
        setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (char ch : wire)
            c.send(std::string(1, ch));
    });
    const auto got = fetch_url(srv.url());
    ASSERT_EQ(got.open, 0);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.data, "hello world");
}

TEST_F(HttpTest, RedirectsAllCodesRelativeAndLimit)
{
    // Each answer redirects with the next code, relative or absolute.
    const char *codes[] = {"301 Moved", "302 Found", "303 See Other", "307 Temporary", "308 Permanent"};
    const char *locations[] = {"../b/two?q=1", "/c/three", "four", "./d/../e/five", nullptr};
    ScriptServer srv([&](Conn &c, int i) {
        HttpRequest r;
        if (!c.read_request(r))
            return;
        if (i < 5) {
            std::string loc = locations[i] ? locations[i] : "";
            if (i == 4)
                loc = "//127.0.0.1:" + r.header("host").substr(r.header("host").find(':') + 1) + "/last";
            c.send(http_response(codes[i], "Location: " + loc + "\r\n", ""));
        } else {
            c.send(http_response("200 OK", "", "arrived:" + r.path));
        }
    });
    const auto got = fetch_url(srv.url("/a/one/x"));
    ASSERT_EQ(got.open, 0);
    // /a/one/x -> /a/b/two?q=1 -> /c/three -> /c/four -> /c/e/five -> //host/last
    EXPECT_EQ(got.data, "arrived:/last");

    // Eight redirects are followed, the ninth fails the open.
    for (const int redirects : {8, 9}) {
        ScriptServer loop([&](Conn &c, int i) {
            HttpRequest r;
            if (!c.read_request(r))
                return;
            if (i < redirects)
                c.send(http_response("302 Found", "Location: /r" + std::to_string(i + 1) + "\r\n", ""));
            else
                c.send(http_response("200 OK", "", "end"));
        });
        kvtest::LogCapture log;
        const auto res = fetch_url(loop.url("/r0"));
        if (redirects == 8) {
            EXPECT_EQ(res.open, 0);
            EXPECT_EQ(res.data, "end");
        } else {
            EXPECT_EQ(res.open, MXERROR(EIO));
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Too many redirects (more than 8)\n"));
        }
    }
}

TEST_F(HttpTest, LocationResolution)
{
    struct Case {
        const char *base, *ref, *want;
    };
    const Case cases[] = {
        {"http://h:1/a/b/c?x", "d", "http://h:1/a/b/d"},
        {"http://h/a/b/c", "../d", "http://h/a/d"},
        {"http://h/a/b/c", "../../../d", "http://h/d"},
        {"http://h/a/b/c", "/x/./y/../z", "http://h/x/z"},
        {"http://h/a/b/c", "?q", "http://h/a/b/c?q"},
        {"http://h/a", "//other:8/p", "http://other:8/p"},
        {"http://h/a", "HTTP://Other/p", "HTTP://Other/p"},
        {"http://u:p@h", "x", "http://u:p@h/x"},
    };
    for (const Case &c : cases) {
        char out[256];
        kv_http_resolve_location(out, sizeof(out), c.base, c.ref);
        EXPECT_STREQ(out, c.want) << c.base << " + " << c.ref;
    }
}

TEST_F(HttpTest, LongLocationIsNotFollowed)
{
    ScriptServer srv([&](Conn &c, int i) {
        HttpRequest r;
        if (!c.read_request(r))
            return;
        if (i == 0)
            c.send(http_response("302 Found", "Location: /" + std::string(1100, 'a') + "\r\n", ""));
        else
            c.send(http_response("200 OK", "", "followed a cut URL"));
    });
    kvtest::LogCapture log;
    const auto got = fetch_url(srv.url());
    EXPECT_EQ(got.open, MXERROR(EIO));
    EXPECT_EQ(srv.connections(), 1);
}

TEST_F(HttpTest, CustomHeadersReplaceBuiltInOnesAnyCase)
{
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        if (!c.read_request(r))
            return;
        c.send(http_response("200 OK", "", r.head));
    });
    MxDictionary *opts = nullptr;
    const std::string custom = "user-agent: mine/1\r\nACCEPT: text/plain\r\nX-Long: " + std::string(2000, 'v') + "\r\n";
    mx_dict_set(&opts, "headers", custom.c_str(), 0);
    auto got = fetch_url(srv.url("/h"), opts);
    mx_dict_free(&opts);
    ASSERT_EQ(got.open, 0);
    EXPECT_EQ(got.data.find("User-Agent: Lmxf"), std::string::npos);
    EXPECT_NE(got.data.find("user-agent: mine/1\r\n"), std::string::npos);
    EXPECT_EQ(got.data.find("Accept: */*"), std::string::npos);
    EXPECT_NE(got.data.find("Host: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(got.data.find("Range: bytes=0-\r\n"), std::string::npos);
    EXPECT_NE(got.data.find("Connection: close\r\n"), std::string::npos);
    // A long custom header goes out whole, not cut.
    EXPECT_NE(got.data.find("X-Long: " + std::string(2000, 'v') + "\r\n"), std::string::npos);

    // Custom headers without their final CRLF get one, with a warning.
    {
        kvtest::LogCapture log;
        mx_dict_set(&opts, "headers", "X-A: 1", 0);
        got = fetch_url(srv.url("/h"), opts);
        mx_dict_free(&opts);
        EXPECT_TRUE(log.contains(MX_LOG_WARNING, "No trailing CRLF found in HTTP header.\n"));
        EXPECT_NE(got.data.find("X-A: 1"), std::string::npos);
    }
    mx_dict_set(&opts, "user-agent", "agent-x", 0);
    mx_dict_set(&opts, "multiple_requests", "1", 0);
    got = fetch_url(srv.url("/h"), opts);
    mx_dict_free(&opts);
    EXPECT_NE(got.data.find("User-Agent: agent-x\r\n"), std::string::npos);
    EXPECT_NE(got.data.find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST_F(HttpTest, OptionsAreThoseOfTheHttpClass)
{
    const URLProtocol *http = nullptr;
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));)
        if (!std::strcmp(p->name, "http"))
            http = p;
    ASSERT_NE(http, nullptr);
    ASSERT_NE(http->priv_data_class, nullptr);
    const MxClass *fmt = mxformat_get_class();
    for (const char *name : {"chunked_post", "headers", "user-agent", "multiple_requests", "post_data"}) {
        EXPECT_NE(mx_opt_find2(const_cast<const MxClass **>(&http->priv_data_class), name, nullptr, 0,
                               MX_OPT_SEARCH_FAKE_OBJ, nullptr),
                  nullptr)
            << name;
        // The tool finds them as options of the format classes' children.
        EXPECT_NE(mx_opt_find2(&fmt, name, nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ | MX_OPT_SEARCH_CHILDREN, nullptr),
                  nullptr)
            << name;
    }
    // Unknown options stay in the dictionary for the caller to report.
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        if (c.read_request(r))
            c.send(http_response("200 OK", "", r.body));
    });
    MxDictionary *opts = nullptr;
    mx_dict_set(&opts, "post_data", "68656c6c6f", 0);
    mx_dict_set(&opts, "no_such_option", "1", 0);
    MxIOContext *pb = nullptr;
    ASSERT_EQ(mxio_open2(&pb, srv.url().c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
    EXPECT_NE(mx_dict_get(opts, "no_such_option", nullptr, 0), nullptr);
    EXPECT_EQ(mx_dict_get(opts, "post_data", nullptr, 0), nullptr);
    unsigned char buf[16] = {};
    EXPECT_EQ(mxio_read(pb, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
    mxio_close(pb);
    mx_dict_free(&opts);
}

// Serves `body` with ranges when `ranges`, else always whole.
void serve_file(Conn &c, const std::string &body, bool ranges)
{
    HttpRequest r;
    while (c.read_request(r)) {
        size_t from = 0;
        const std::string range = r.header("range");
        if (ranges && range.rfind("bytes=", 0) == 0)
            from = std::stoul(range.substr(6));
        if (ranges && from > 0)
            c.send(http_response("206 Partial Content",
                                 "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                     std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n",
                                 body.substr(from)));
        else
            c.send(http_response("200 OK", ranges ? "Accept-Ranges: bytes\r\n" : "", body));
        if (r.header("connection") != "keep-alive")
            return;
    }
}

TEST_F(HttpTest, SeeksWithAndWithoutRanges)
{
    const std::string body = pattern(200000);
    for (const bool persistent : {false, true}) {
        ScriptServer srv([&](Conn &c, int) { serve_file(c, body, true); });
        MxDictionary *opts = nullptr;
        if (persistent)
            mx_dict_set(&opts, "multiple_requests", "1", 0);
        MxIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open2(&pb, srv.url().c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
        mx_dict_free(&opts);
        EXPECT_EQ(mxio_size(pb), static_cast<int64_t>(body.size()));
        std::string got(1000, '\0');
        for (const int64_t at : {150000, 10, 199000, 70000}) {
            ASSERT_EQ(mxio_seek(pb, at, SEEK_SET), at);
            ASSERT_EQ(mxio_read(pb, reinterpret_cast<unsigned char *>(got.data()), 1000), 1000);
            EXPECT_EQ(got, body.substr(static_cast<size_t>(at), 1000)) << at;
        }
        mxio_close(pb);
    }

    // A persistent connection whose body was read to its end carries the
    // next request; a seek that fails on it leaves the old end readable.
    {
        std::atomic<int> requests{0};
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            while (c.read_request(r)) {
                if (requests++ == 0)
                    c.send(http_response("200 OK", "Accept-Ranges: bytes\r\n", body.substr(0, 3000)));
                else if (requests == 2)
                    c.send(http_response("206 Partial Content", "Content-Range: bytes 1000-2999/3000\r\n",
                                         body.substr(1000, 2000)));
                else
                    c.send(http_response("416 Range Not Satisfiable", "", ""));
            }
        });
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "multiple_requests", "1", 0);
        URLContext *h = nullptr;
        ASSERT_EQ(kvurl_open(&h, srv.url().c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
        mx_dict_free(&opts);
        std::string all(3000, '\0');
        ASSERT_EQ(kvurl_read_complete(h, reinterpret_cast<unsigned char *>(all.data()), 3000), 3000);
        ASSERT_EQ(kvurl_seek(h, 1000, SEEK_SET), 1000);
        ASSERT_EQ(kvurl_read_complete(h, reinterpret_cast<unsigned char *>(all.data()), 2000), 2000);
        EXPECT_EQ(all.substr(0, 2000), body.substr(1000, 2000));
        EXPECT_EQ(srv.connections(), 1);
        kvtest::LogCapture log;
        EXPECT_EQ(kvurl_seek(h, 5, SEEK_SET), -1);
        unsigned char b[4];
        EXPECT_EQ(kvurl_read(h, b, 4), 0);
        kvurl_close(h);
    }

    // Without ranges a seek fails and the stream goes on where it was.
    ScriptServer plain([&](Conn &c, int) { serve_file(c, body, false); });
    URLContext *h = nullptr;
    ASSERT_EQ(kvurl_open(&h, plain.url().c_str(), MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(h->is_streamed, 1);
    std::string got(100, '\0');
    ASSERT_EQ(kvurl_read_complete(h, reinterpret_cast<unsigned char *>(got.data()), 100), 100);
    EXPECT_LT(kvurl_seek(h, 150000, SEEK_SET), 0);
    EXPECT_LT(kvurl_seek(h, 10, SEEK_SET), 0);
    ASSERT_EQ(kvurl_read_complete(h, reinterpret_cast<unsigned char *>(got.data()), 100), 100);
    EXPECT_EQ(got, body.substr(100, 100));
    kvurl_close(h);
}

TEST_F(HttpTest, ServerIgnoringTheRangeFailsTheSeek)
{
    const std::string body = pattern(50000);
    // It claims ranges but always answers from the start.
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        if (c.read_request(r))
            c.send(http_response("200 OK", "Accept-Ranges: bytes\r\n", body));
    });
    MxIOContext *pb = nullptr;
    ASSERT_EQ(mxio_open(&pb, srv.url().c_str(), MXIO_FLAG_READ), 0);
    URLContext *h = static_cast<URLContext *>(pb->opaque);
    unsigned char buf[10];
    ASSERT_EQ(kvurl_read_complete(h, buf, 10), 10);
    EXPECT_EQ(kvurl_seek(h, 40000, SEEK_SET), -1);
    ASSERT_EQ(kvurl_read_complete(h, buf, 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), body.substr(10, 10));
    mxio_close(pb);
}

std::string md5_hex(const std::string &s)
{
    uint8_t d[16];
    mx_md5_sum(d, reinterpret_cast<const uint8_t *>(s.data()), static_cast<int>(s.size()));
    char out[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string param(const std::string &h, const std::string &key)
{
    const size_t p = h.find(key + "=");
    if (p == std::string::npos)
        return {};
    size_t v = p + key.size() + 1;
    if (h[v] == '"')
        return h.substr(v + 1, h.find('"', v + 1) - v - 1);
    return h.substr(v, h.find(',', v) - v);
}

TEST_F(HttpTest, DigestWithStaleNonceAndBasic)
{
    // A server that checks the digests the way RFC 2617, 3.2.2 computes
    // them, and calls its first nonce stale.
    const std::string user = "alice", pass = "se:cret", realm = "korvid";
    std::vector<std::string> verdicts;
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        if (!c.read_request(r))
            return;
        const std::string a = r.header("authorization");
        if (a.empty()) {
            c.send(http_response("401 Unauthorized",
                                 "WWW-Authenticate: Basic realm=\"korvid\"\r\nWWW-Authenticate: Digest realm=\"korvid\", "
                                 "nonce=\"n1\", qop=\"auth,auth-int\", opaque=\"op\"\r\n",
                                 ""));
            return;
        }
        const std::string nonce = param(a, "nonce");
        const std::string ha1 = md5_hex(user + ":" + realm + ":" + pass);
        const std::string ha2 = md5_hex("GET:" + param(a, "uri"));
        const std::string want = md5_hex(ha1 + ":" + nonce + ":" + param(a, "nc") + ":" + param(a, "cnonce") + ":" +
                                         param(a, "qop") + ":" + ha2);
        const bool ok = a.rfind("Digest ", 0) == 0 && param(a, "response") == want && param(a, "opaque") == "op";
        verdicts.push_back(nonce + (ok ? " ok" : " bad"));
        if (ok && nonce == "n1")
            c.send(http_response("401 Unauthorized",
                                 "WWW-Authenticate: Digest realm=\"korvid\", nonce=\"n2\", qop=\"auth\", "
                                 "opaque=\"op\", stale=TRUE\r\n",
                                 ""));
        else if (ok)
            c.send(http_response("200 OK", "", "secret data"));
        else
            c.send(http_response("401 Unauthorized", "WWW-Authenticate: Digest realm=\"korvid\", nonce=\"n3\"\r\n", ""));
    });
    const std::string url = "http://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(srv.port()) + "/d";
    kvtest::LogCapture log;
    auto got = fetch_url(url);
    ASSERT_EQ(got.open, 0);
    EXPECT_EQ(got.data, "secret data");
    EXPECT_EQ(verdicts, (std::vector<std::string>{"n1 ok", "n2 ok"}));

    // A wrong password: one answer to the challenge, then the error.
    verdicts.clear();
    const std::string wrong = "http://" + user + ":nope@127.0.0.1:" + std::to_string(srv.port()) + "/d";
    got = fetch_url(wrong);
    EXPECT_EQ(got.open, MXERROR(EIO));
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "HTTP error 401 Unauthorized\n"));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"n1 bad"}));

    // Nothing logged, even at debug level, shows the password or its Base64.
    char b64[64];
    const std::string cred = user + ":" + pass;
    mx_base64_encode(b64, sizeof(b64), reinterpret_cast<const uint8_t *>(cred.data()), static_cast<int>(cred.size()));
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.second.find(pass), std::string::npos) << l.second;
        EXPECT_EQ(l.second.find(b64), std::string::npos) << l.second;
        EXPECT_EQ(l.second.find("nope"), std::string::npos) << l.second;
    }
}

TEST_F(HttpTest, DigestResponsesOfRfc2617)
{
    // RFC 2617, 3.5: the example with its fixed client nonce.
    KvHttpAuthState st = {};
    kv_http_auth_handle_header(&st, "WWW-Authenticate",
                               "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_EQ(st.auth_type, KV_HTTP_AUTH_DIGEST);
    char *h = kv_http_auth_create_response(&st, "Mufasa:Circle Of Life", "/dir/index.html", "GET", "0a4f113b");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h, "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
                    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
                    "response=\"6629fae49393a05397450978507c4ef1\",opaque=\"5ccc069c403ebaf9f0171e9517f40e41\","
                    "qop=\"auth\",cnonce=\"0a4f113b\",nc=00000001\r\n");
    mx_free(h);
    // The count goes up with each answer to the same nonce.
    h = kv_http_auth_create_response(&st, "Mufasa:Circle Of Life", "/dir/index.html", "GET", "0a4f113b");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(std::strstr(h, "nc=00000002"), nullptr);
    mx_free(h);

    // MD5-sess: HA1 = MD5(MD5(user:realm:pass):nonce:cnonce).
    KvHttpAuthState sess = {};
    kv_http_auth_handle_header(&sess, "WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth");
    h = kv_http_auth_create_response(&sess, "u:p", "/", "GET", "c");
    ASSERT_NE(h, nullptr);
    const std::string ha1 = md5_hex(md5_hex("u:r:p") + ":n:c");
    const std::string want = md5_hex(ha1 + ":n:00000001:c:auth:" + md5_hex("GET:/"));
    EXPECT_EQ(param(h, "response"), want);
    EXPECT_NE(std::strstr(h, ",algorithm=MD5-sess"), nullptr);
    mx_free(h);

    // Only auth-int, or an algorithm we do not know: no header at all.
    for (const char *challenge : {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
                                  "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}) {
        KvHttpAuthState s = {};
        kv_http_auth_handle_header(&s, "WWW-Authenticate", challenge);
        EXPECT_EQ(kv_http_auth_create_response(&s, "u:p", "/", "GET", nullptr), nullptr) << challenge;
    }
    // Basic: the Base64 of the credentials, a ':' in the password kept.
    KvHttpAuthState basic = {};
    kv_http_auth_handle_header(&basic, "WWW-Authenticate", "Basic realm=\"x\"");
    h = kv_http_auth_create_response(&basic, "Aladdin:open:sesame", "/", "GET", nullptr);
    EXPECT_STREQ(h, "Authorization: Basic QWxhZGRpbjpvcGVuOnNlc2FtZQ==\r\n");
    mx_free(h);
}

struct UploadCase {
    const char *name;
    bool chunked;
    std::string answer; // empty: reset the connection
    bool ok;
};

TEST_F(HttpTest, UploadsReadTheAnswerAtClose)
{
    const std::string data = pattern(100000);
    const std::vector<UploadCase> cases = {
        {"chunked", true, http_response("200 OK", "", ""), true},
        {"plain", false, http_response("201 Created", "", ""), true},
        {"chunked refused", true, http_response("500 Broken", "", ""), false},
        {"plain refused", false, http_response("403 Forbidden", "", ""), false},
        {"reset", true, "", false},
    };
    for (const UploadCase &uc : cases) {
        std::string received;
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            if (!c.read_request(r, true))
                return;
            received = r.body;
            if (uc.answer.empty())
                c.reset();
            else
                c.send(uc.answer);
        });
        MxDictionary *opts = nullptr;
        mx_dict_set(&opts, "chunked_post", uc.chunked ? "1" : "0", 0);
        MxIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open2(&pb, srv.url("/up").c_str(), MXIO_FLAG_WRITE, nullptr, &opts), 0) << uc.name;
        mx_dict_free(&opts);
        mxio_write(pb, reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
        mxio_flush(pb);
        EXPECT_EQ(pb->error, 0) << uc.name;
        const int r = mxio_close(pb);
        if (uc.ok)
            EXPECT_EQ(r, 0) << uc.name;
        else
            EXPECT_LT(r, 0) << uc.name;
        srv.stop();
        if (uc.answer.size()) {
            EXPECT_EQ(received, data) << uc.name;
        }
    }
}

TEST_F(HttpTest, HttpsSaysThereIsNoTls)
{
    kvtest::LogCapture log;
    MxIOContext *pb = nullptr;
    EXPECT_LT(mxio_open(&pb, "https://127.0.0.1:1/x", MXIO_FLAG_READ), 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "https is not supported: this build has no TLS\n"));
    // Also when a redirect leads there.
    ScriptServer srv([&](Conn &c, int) {
        HttpRequest r;
        if (c.read_request(r))
            c.send(http_response("301 Moved", "Location: https://127.0.0.1:1/y\r\n", ""));
    });
    log.lines().clear();
    EXPECT_LT(mxio_open(&pb, srv.url().c_str(), MXIO_FLAG_READ), 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "https is not supported: this build has no TLS\n"));
}

TEST_F(HttpTest, ErrorStatusAndMalformedAnswers)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", MXERROR(EIO)},
        {"ICY 200 OK\r\n\r\n", MXERROR(EIO)},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", MXERROR(EIO)},
        {"HTTP/1.1 200 OK\r\nContent-Len", MXERROR(EIO)},
        {"", MXERROR(EIO)},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
    };
    for (const auto &[answer, want] : cases) {
        ScriptServer srv([&](Conn &c, int) {
            HttpRequest r;
            if (c.read_request(r))
                c.send(answer);
        });
        kvtest::LogCapture log;
        const auto got = fetch_url(srv.url());
        EXPECT_EQ(got.open, want) << answer;
    }
}

// Bounds every wait of the tunnel: a stalled daemon ends the attempt with
// MXERROR_EXIT instead of holding the test until its time-out.
struct Deadline {
    std::chrono::steady_clock::time_point end;
    static int expired(void *opaque)
    {
        return std::chrono::steady_clock::now() > static_cast<Deadline *>(opaque)->end;
    }
};

TEST_F(HttpTest, ConnectTunnelThroughTinyproxy)
{
    const std::string tinyproxy = kvtest::find_tool("tinyproxy");
    ASSERT_FALSE(tinyproxy.empty()) << "tinyproxy is missing: install it with scripts/install-deps.sh";
    ScriptServer target([&](Conn &c, int) {
        HttpRequest r;
        if (c.read_request(r))
            c.send(http_response("200 OK", "Connection: close\r\n", "through the tunnel " + r.path));
    });
    kvtest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char *name;
        std::string auth_conf, credentials;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"open", "", "", true},
        {"BasicAuth", "BasicAuth bob tunnel-Pass1\n", "bob:tunnel-Pass1@", true},
        {"wrong password", "BasicAuth bob tunnel-Pass1\n", "bob:wrong-Pass2@", false},
    };
    // One attempt with its own tinyproxy; true when it ran to its verdict,
    // false when the daemon stalled past the deadline.
    auto attempt = [&](const Case &c) {
        const int port = kvtest::free_port();
        const std::string conf = dir.path(std::string("tinyproxy-") + std::to_string(port) + ".conf");
        const std::string text = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n" +
                                 "LogLevel Critical\nConnectPort " + std::to_string(target.port()) + "\n" + c.auth_conf;
        kvtest::write_file(conf, kvtest::Bytes(text.begin(), text.end()));
        kvtest::Daemon proxy({tinyproxy, "-d", "-c", conf}, port);
        EXPECT_TRUE(proxy.ready()) << c.name;
        if (!proxy.ready())
            return true;
        const std::string url = "httpproxy://" + c.credentials + "127.0.0.1:" + std::to_string(port) + "/127.0.0.1:" +
                                std::to_string(target.port());
        Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(20)};
        const MxIOInterruptCB cb = {Deadline::expired, &deadline};
        kvtest::LogCapture log;
        URLContext *h = nullptr;
        const int r = kvurl_open(&h, url.c_str(), MXIO_FLAG_READ_WRITE, &cb, nullptr);
        for (const auto &l : log.lines())
            EXPECT_EQ(l.second.find("Pass"), std::string::npos) << l.second;
        if (r == MXERROR_EXIT)
            return false;
        if (!c.ok) {
            EXPECT_EQ(r, MXERROR(EIO)) << c.name;
            return true;
        }
        EXPECT_EQ(r, 0) << c.name;
        if (r != 0)
            return true;
        const std::string req = "GET /inside HTTP/1.1\r\nHost: t\r\n\r\n";
        EXPECT_EQ(kvurl_write(h, reinterpret_cast<const unsigned char *>(req.data()), static_cast<int>(req.size())),
                  static_cast<int>(req.size()));
        std::string got;
        unsigned char buf[4096];
        int n = 0;
        while (got.find("tunnel /inside") == std::string::npos && (n = kvurl_read(h, buf, sizeof(buf))) > 0)
            got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        kvurl_close(h);
        if (n == MXERROR_EXIT)
            return false;
        EXPECT_NE(got.find("through the tunnel /inside"), std::string::npos) << c.name << ": " << got;
        return true;
    };
    for (const Case &c : cases) {
        // tinyproxy has been seen to stall once in a loaded parallel run: a
        // stalled attempt is repeated once with a new daemon, and a second
        // stall fails the case.
        if (!attempt(c)) {
            EXPECT_TRUE(attempt(c)) << c.name << ": tinyproxy stalled twice";
        }
    }
}

TEST_F(HttpTest, ProxyFromTheEnvironment)
{
    // The "proxy" asks for Basic credentials, then answers with the request
    // line it got; the "origin" answers directly.
    ScriptServer proxy([&](Conn &c, int) {
        HttpRequest r;
        if (!c.read_request(r))
            return;
        if (r.header("proxy-authorization").empty())
            c.send(http_response("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"p\"\r\n", ""));
        else
            c.send(http_response("200 OK", "", "via proxy " + r.path + " " + r.header("proxy-authorization")));
    });
    ScriptServer origin([&](Conn &c, int) {
        HttpRequest r;
        if (c.read_request(r))
            c.send(http_response("200 OK", "", "direct " + r.path + " " + r.header("authorization")));
    });
    const std::string proxy_url = "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port());
    setenv("http_proxy", proxy_url.c_str(), 1);
    const std::string target = "http://u:secret@127.0.0.1:" + std::to_string(origin.port()) + "/f?q=1";
    auto got = fetch_url(target);
    ASSERT_EQ(got.open, 0);
    // The request names the whole URL without its credentials.
    EXPECT_EQ(got.data, "via proxy http://127.0.0.1:" + std::to_string(origin.port()) + "/f?q=1 Basic cHU6cHA=");

    // no_proxy, whatever its value, sends the request straight on.
    setenv("no_proxy", "", 1);
    got = fetch_url(target);
    ASSERT_EQ(got.open, 0);
    EXPECT_EQ(got.data, "direct /f?q=1 ");
    unsetenv("no_proxy");
    unsetenv("http_proxy");
}

} // namespace
