// The "http" protocol, an HTTP/1.1 client (RFC 7230-7235): proxies from
// http_proxy, redirects, Basic and Digest authentication, range requests for
// seeking, chunked bodies, POST uploads and persistent connections; and
// "httpproxy", a CONNECT tunnel (RFC 7231, 4.3.6). There is no TLS in this
// build: https URLs fail at once and say so.
//
// Passwords never reach a log: URLs are shown redacted, Authorization
// lines as "<hidden>".

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/http_internal.h"
#include "libmxformat/protocols/network_internal.h"
#include "libmxformat/protocols/protocols_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxformat/version.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"
#include "libmxutil/url.h"

namespace kv {
namespace {

// Speaks HTTP over a lower byte stream that it opens itself. Opening stores the URL and runs
// http_open_cnx, which loops over connecting, sending one request and reading the answer's header
// until the answer is final, following redirects and authentication challenges on the way. Reads
// then deliver the body, from the receive buffer first and the connection after it. Seeking runs
// the same procedure again from another offset, and an upload reads its answer only at close. The
// tunnel protocol shares the context, the header parser and the log helpers, but passes the bytes
// through as they are.
constexpr int kBufferSize = 1024;
// Counts the terminator, so http_open accepts at most 4095 characters.
constexpr int kMaxUrlSize = 4096;
// Eight redirects are followed; the ninth ends the attempt with an error.
constexpr int kMaxRedirects = 8;
// Compared with the number of requests already sent to the current URL, so one URL gets at most
// three retries, which makes four requests.
constexpr int kMaxAuthAttempts = 3;
constexpr const char *kDefaultUserAgent = "Lmxf54.11.100";

// The private block: options first at their offsets, then the state of the
// current request.
struct HttpContext {
    const MxClass *mx_class;
    int chunked_post;
    char *headers;
    char *user_agent;
    int multiple_requests;
    uint8_t *post_data; // binary option: the pointer and its length side by side
    int post_datalen;

    URLContext *hd;
    unsigned char buffer[kBufferSize];
    // Unread bytes run from buf_ptr up to buf_end. Both point into the buffer of this same block,
    // so a saved copy of the block has usable pointers only once it is copied back to the old
    // address.
    unsigned char *buf_ptr;
    unsigned char *buf_end;
    // 0 while the status line is still expected; process_line counts up from there.
    int line_count;
    int http_code;
    char reason[128];
    // Position in the resource of the next body byte, and also the offset that the next request
    // asks for.
    int64_t off;
    int64_t filesize;       // -1 unknown
    int64_t content_length; // of this response's body, -1 unknown
    int64_t body_end;       // offset where the body ends, -1: at the end of the connection
    int64_t chunksize;      // left in the current chunk; meaningful when chunked
    int chunked;
    int body_done; // the announced end was reached
    int got_range;
    char location[kMaxUrlSize];     // the current URL
    char new_location[kMaxUrlSize]; // the Location of the last answer
    int location_set;
    int location_cut; // the Location line was longer than the line buffer
    KvHttpAuthState auth_state;
    KvHttpAuthState proxy_auth_state;
    // Set when the server answers "Connection: close"; the connection is then not used for another
    // request.
    int willclose;
    int end_chunked_post;
    int end_header;
    int upload;         // opened for writing: the answer is read at close
    int upload_chunked; // the upload is sent with chunked transfer coding
    // Borrowed pointer, not a copy; null stands for "tcp".
    const char *lower_scheme;
};
// http_seek saves and restores the block with memcpy and the option table uses offsetof, so no
// member may need a constructor or destructor of its own.
static_assert(std::is_standard_layout_v<HttpContext> && std::is_trivially_copyable_v<HttpContext>);
static_assert(offsetof(HttpContext, post_datalen) == offsetof(HttpContext, post_data) + sizeof(uint8_t *));

#define OFF(x) offsetof(HttpContext, x)
constexpr int kD = MX_OPT_FLAG_DECODING_PARAM;
constexpr int kE = MX_OPT_FLAG_ENCODING_PARAM;
constexpr MxOption kHttpOptions[] = {
    {.name = "chunked_post",
     .help = "use chunked transfer-encoding for posts",
     .offset = OFF(chunked_post),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 1},
     .min = 0,
     .max = 1,
     .flags = kE},
    {.name = "headers",
     .help = "custom HTTP headers, can override built in default headers",
     .offset = OFF(headers),
     .type = MX_OPT_TYPE_STRING,
     .flags = kD | kE},
    {.name = "user-agent",
     .help = "override User-Agent header",
     .offset = OFF(user_agent),
     .type = MX_OPT_TYPE_STRING,
     .flags = kD},
    {.name = "multiple_requests",
     .help = "use persistent connections",
     .offset = OFF(multiple_requests),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = kD | kE},
    {.name = "post_data",
     .help = "custom HTTP post data",
     .offset = OFF(post_data),
     .type = MX_OPT_TYPE_BINARY,
     .flags = kD | kE},
    {},
};
#undef OFF

constexpr MxClass kHttpClass = {
    .class_name = "http",
    .item_name = mx_default_item_name,
    .options = kHttpOptions,
    .version = MX_CLASS_VERSION,
};

HttpContext *ctx(URLContext *h)
{
    return static_cast<HttpContext *>(h->priv_data);
}

// Cuts v to size - 1 bytes and always terminates dst. size must be at least 1, as size - 1 would
// wrap around for 0.
void copy_to(char *dst, size_t size, std::string_view v)
{
    const size_t n = v.size() < size - 1 ? v.size() : size - 1;
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// RFC 3986, 2.1: percent-decoding of the credentials.
std::string percent_decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A '%' without two hex digits after it is kept as it stands: "a%40b" becomes "a@b", while
        // "50%" stays "50%".
        if (s[i] == '%' && i + 2 < s.size() + 0 && mx_isxdigit(s[i + 1]) && mx_isxdigit(s[i + 2])) {
            const char hx[3] = {s[i + 1], s[i + 2], 0};
            out += static_cast<char>(std::strtol(hx, nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// fmt must take exactly one string. If no redacted copy can be made, an empty string is logged
// rather than the URL itself.
void log_redacted(URLContext *h, int level, const char *fmt, const char *url)
{
    char *shown = mx_url_redact(url);
    mx_log(h, level, fmt, shown ? shown : "");
    mx_free(shown);
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view in)
{
    std::string out;
    // Each round takes one piece off the front of in: a dot segment is dropped, anything else
    // moves to out. For "/a/b/../c", out has grown to "/a/b" when "/../c" is met; in becomes "/c",
    // out is cut back to "/a", and the result is "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../"))
            in.remove_prefix(3);
        else if (in.starts_with("./"))
            in.remove_prefix(2);
        else if (in.starts_with("/./"))
            in.remove_prefix(2);
        else if (in == "/.")
            in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // With no slash in out there is nothing left to go up from, so surplus ".." segments
            // stop at the root.
            const size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..")
            in = {};
        else {
            size_t next = in.find('/', in.front() == '/' ? 1 : 0);
            if (next == std::string_view::npos)
                next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

} // namespace
} // namespace kv

// RFC 3986, 5.2.2, with the base's query and fragment dropped.
extern "C" void kv_http_resolve_location(char *out, int size, const char *base, const char *ref)
{
    std::string_view r = ref;
    // A ':' before any '/', '?' or '#' ends a scheme, which makes ref an absolute URL that is
    // taken over without looking at the base.
    const size_t scheme_end = r.find_first_of(":/?#");
    if (scheme_end != std::string_view::npos && scheme_end > 0 && r[scheme_end] == ':') {
        kv::copy_to(out, static_cast<size_t>(size), r);
        return;
    }
    std::string_view b = base;
    const size_t colon = b.find("://");
    const size_t auth_start = colon == std::string_view::npos ? 0 : colon + 3;
    size_t path_start = b.find_first_of("/?#", auth_start);
    if (path_start == std::string_view::npos)
        path_start = b.size();
    const std::string_view scheme_part = b.substr(0, colon == std::string_view::npos ? 0 : colon + 1);
    const std::string_view origin = b.substr(0, path_start);
    std::string_view base_path = b.substr(path_start);
    base_path = base_path.substr(0, base_path.find_first_of("?#"));

    std::string result;
    // A reference with two slashes names its own host and takes only the scheme from the base. It
    // is tested before the single slash, which would match it too.
    if (r.starts_with("//")) {
        result = std::string(scheme_part) + std::string(r);
    } else if (r.starts_with('/')) {
        const size_t q = r.find_first_of("?#");
        result = std::string(origin) + kv::remove_dot_segments(r.substr(0, q)) +
                 std::string(q == std::string_view::npos ? std::string_view{} : r.substr(q));
    } else if (r.empty()) {
        result = std::string(b);
    } else if (r.starts_with('?') || r.starts_with('#')) {
        result = std::string(origin) + std::string(base_path.empty() ? "/" : base_path) + std::string(r);
    } else {
        // The last segment of the base path gives way to ref: with "/a/b" and "../c?y", dir is
        // "/a/", the joined path "/a/../c" becomes "/c", and "?y" is put back untouched, since
        // dots in a query are not path segments.
        std::string dir(base_path.empty() ? std::string_view("/") : base_path);
        dir.erase(dir.rfind('/') + 1);
        const size_t q = r.find_first_of("?#");
        result = std::string(origin) + kv::remove_dot_segments(dir + std::string(r.substr(0, q))) +
                 std::string(q == std::string_view::npos ? std::string_view{} : r.substr(q));
    }
    kv::copy_to(out, static_cast<size_t>(size), result);
}

namespace kv {
namespace {

// One byte of the connection through the receive buffer; MXERROR_EOF at the
// end of the connection.
int http_getc(HttpContext *s)
{
    if (s->buf_ptr >= s->buf_end) {
        const int len = kvurl_read(s->hd, s->buffer, kBufferSize);
        if (len < 0)
            return len;
        if (len == 0)
            return MXERROR_EOF;
        s->buf_ptr = s->buffer;
        s->buf_end = s->buffer + len;
    }
    // The buffer holds unsigned bytes, so 0xFF comes back as 255 and cannot be taken for a
    // negative error code.
    return *s->buf_ptr++;
}

// One line without its "\r\n"; longer lines are cut to line_size - 1 and
// *cut is set. 0 or a negative error.
int http_get_line(HttpContext *s, char *line, int line_size, int *cut)
{
    char *q = line;
    *cut = 0;
    for (;;) {
        const int ch = http_getc(s);
        if (ch < 0)
            return ch;
        if (ch == '\n') {
            if (q > line && q[-1] == '\r')
                q--;
            *q = '\0';
            return 0;
        }
        // The rest of an overlong line is still consumed, so the next call begins at the next
        // line.
        if (q - line < line_size - 1)
            *q++ = static_cast<char>(ch);
        else
            *cut = 1;
    }
}

// Accepts a non-negative decimal number with at most blanks behind it: "12 " gives 12, while "",
// "-1", "12x" and values out of range are refused. *out is written only on success.
bool parse_int64(const char *p, int64_t *out)
{
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno || v < 0)
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return false;
    *out = v;
    return true;
}

// One line of the response header; 1 at its end, 0 to go on, negative on
// a malformed header.
int process_line(URLContext *h, char *line, int line_cut)
{
    HttpContext *s = ctx(h);
    // An empty line ahead of the status line also ends up here; http_code is then still 0, so
    // read_header goes round again and waits for the real answer.
    if (!*line) {
        s->end_header = 1;
        return 1;
    }
    if (s->line_count == 0) {
        // "HTTP/1.1 200 OK" (RFC 7230, 3.1.2)
        if (!mx_strstart(line, "HTTP/", nullptr)) {
            mx_log(h, MX_LOG_ERROR, "Not an HTTP status line: '%.40s'\n", line);
            return MXERROR_INVALIDDATA;
        }
        char *p = line;
        while (*p && !mx_isspace(*p))
            p++;
        while (mx_isspace(*p))
            p++;
        char *end = nullptr;
        const long code = std::strtol(p, &end, 10);
        if (end == p || code < 100 || code > 999) {
            mx_log(h, MX_LOG_ERROR, "Invalid status code in '%.40s'\n", line);
            return MXERROR_INVALIDDATA;
        }
        s->http_code = static_cast<int>(code);
        while (mx_isspace(*end))
            end++;
        copy_to(s->reason, sizeof(s->reason), end);
        mx_log(h, MX_LOG_DEBUG, "http_code=%d\n", s->http_code);
    } else {
        char *p = line;
        while (*p && *p != ':')
            p++;
        if (*p != ':')
            return 0;
        *p++ = '\0';
        const char *tag = line;
        while (mx_isspace(*p))
            p++;
        if (!mx_strcasecmp(tag, "Location")) {
            copy_to(s->new_location, sizeof(s->new_location), p);
            s->location_set = 1;
            s->location_cut = line_cut;
        } else if (!mx_strcasecmp(tag, "Content-Length") && !s->chunked) {
            // Reached only while the body is not known to be chunked. Together with the reset
            // under Transfer-Encoding this lets chunked coding win over a length, whichever line
            // comes first.
            if (!parse_int64(p, &s->content_length)) {
                mx_log(h, MX_LOG_ERROR, "Invalid Content-Length '%.40s'\n", p);
                return MXERROR_INVALIDDATA;
            }
        } else if (!mx_strcasecmp(tag, "Content-Range")) {
            // "bytes first-last/complete" (RFC 7233, 4.2)
            const char *q = nullptr;
            if (mx_strstart(p, "bytes ", &q)) {
                char *e = nullptr;
                const long long first = std::strtoll(q, &e, 10);
                if (e == q || first < 0) {
                    mx_log(h, MX_LOG_ERROR, "Invalid Content-Range '%.40s'\n", p);
                    return MXERROR_INVALIDDATA;
                }
                // For "bytes 500-1999/2000" off becomes 500 and filesize 2000; a "*" in place of
                // the total leaves filesize as it was. http_connect later compares off with the
                // offset it asked for.
                s->off = first;
                s->got_range = 1;
                const char *slash = std::strchr(q, '/');
                if (slash && mx_isdigit(slash[1]))
                    s->filesize = std::strtoll(slash + 1, nullptr, 10);
                h->is_streamed = 0;
            }
        } else if (!mx_strcasecmp(tag, "Accept-Ranges") && !std::strncmp(p, "bytes", 5)) {
            h->is_streamed = 0;
        } else if (!mx_strcasecmp(tag, "Transfer-Encoding") && !mx_strncasecmp(p, "chunked", 7)) {
            s->filesize = -1;
            s->content_length = -1;
            s->chunked = 1;
            s->chunksize = 0;
        } else if (!mx_strcasecmp(tag, "WWW-Authenticate") || !mx_strcasecmp(tag, "Authentication-Info")) {
            kv_http_auth_handle_header(&s->auth_state, tag, p);
        } else if (!mx_strcasecmp(tag, "Proxy-Authenticate")) {
            kv_http_auth_handle_header(&s->proxy_auth_state, tag, p);
        } else if (!mx_strcasecmp(tag, "Connection") && !mx_strcasecmp(p, "close")) {
            s->willclose = 1;
        }
    }
    s->line_count++;
    return 0;
}

// Reads the whole response header; 0 or a negative error. Interim 1xx
// answers are skipped.
int read_header(URLContext *h)
{
    HttpContext *s = ctx(h);
    char line[kBufferSize];
    for (;;) {
        // Set back for each answer, so that the status, length or Location of an interim one
        // cannot pass for that of the final one.
        s->line_count = 0;
        s->http_code = 0;
        s->reason[0] = '\0';
        s->end_header = 0;
        s->location_set = 0;
        s->location_cut = 0;
        s->content_length = -1;
        s->chunked = 0;
        s->got_range = 0;
        int r;
        do {
            int cut = 0;
            if ((r = http_get_line(s, line, sizeof(line), &cut)) < 0) {
                if (r == MXERROR_EOF)
                    mx_log(h, MX_LOG_ERROR, "The server closed the connection before the end of the header\n");
                // A connection that ends inside the header is a failure, not the end of the data,
                // so MXERROR_EOF is not let through to the caller.
                return r == MXERROR_EOF ? MXERROR(EIO) : r;
            }
            mx_log(h, MX_LOG_DEBUG, "header='%s'\n", line);
            r = process_line(h, line, cut);
            if (r < 0)
                return r;
        } while (!r);
        // 101 is final although it is a 1xx code: after it the connection changes protocol, so
        // waiting for another header of this kind would be wrong.
        if (s->http_code >= 200 || s->http_code == 101)
            break;
    }
    if (s->chunked) {
        s->body_end = -1;
    } else if (s->content_length >= 0) {
        // Content-Length counts only this body, which starts at off. A range answer from 500 with
        // 1500 bytes gives a body_end of 2000; without a Content-Range the length is taken as the
        // size of the whole resource.
        s->body_end = s->off + s->content_length;
        if (!s->got_range)
            s->filesize = s->content_length;
    } else {
        s->body_end = -1;
    }
    // True at once for an empty body, so http_read does not wait on a connection that the server
    // keeps open.
    s->body_done = !s->chunked && s->body_end >= 0 && s->off >= s->body_end;
    return 0;
}

// Whether the custom headers hold the named header at their start or after
// a "\r\n" (names compare in any case, RFC 7230, 3.2).
bool has_header(const char *headers, const char *name)
{
    if (!headers)
        return false;
    const size_t n = std::strlen(name);
    for (const char *p = headers; p; p = std::strstr(p, "\r\n")) {
        if (p != headers)
            p += 2;
        if (!mx_strncasecmp(p, name, n))
            return true;
        if (!*p)
            break;
    }
    return false;
}

// Request lines for the debug log, with authorization values hidden.
void log_request(URLContext *h, const std::string &req)
{
    size_t i = 0;
    // The whole request is scanned, so an authorization line that came in with the custom headers
    // is hidden as well.
    while (i < req.size()) {
        size_t j = req.find("\r\n", i);
        if (j == std::string::npos)
            j = req.size();
        const std::string line = req.substr(i, j - i);
        if (!mx_strncasecmp(line.c_str(), "Authorization:", 14) ||
            !mx_strncasecmp(line.c_str(), "Proxy-Authorization:", 20))
            mx_log(h, MX_LOG_DEBUG, "request: %.*s <hidden>\n", static_cast<int>(line.find(':') + 1), line.c_str());
        else if (!line.empty())
            log_redacted(h, MX_LOG_DEBUG, "request: %s\n", line.c_str());
        i = j + 2;
    }
}

int send_all(HttpContext *s, const void *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // kvurl_write takes an int, so large data goes out in pieces of at most 1 GiB; after a
        // partial write the loop continues from done.
        const int chunk = size - done > (1u << 30) ? 1 << 30 : static_cast<int>(size - done);
        const int r = kvurl_write(s->hd, static_cast<const unsigned char *>(data) + done, chunk);
        if (r < 0)
            return r;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Sends one request and, unless it is an upload, reads the answer's header.
int http_connect(URLContext *h, const char *path, const char *local_path, const char *hoststr, const char *auth,
                 const char *proxyauth)
{
    HttpContext *s = ctx(h);
    const int64_t requested = s->off;
    const char *method = "GET";
    s->upload = 0;
    s->upload_chunked = 0;
    // post_data makes a complete POST whose answer is read at once, and it takes precedence over
    // the write flag. Only without it does writing mode start an upload that http_write feeds.
    if (s->post_data) {
        method = "POST";
    } else if (h->flags & MXIO_FLAG_WRITE) {
        method = "POST";
        s->upload = 1;
        s->upload_chunked = s->chunked_post;
    }
    const bool post = !std::strcmp(method, "POST");

    std::string headers;
    auto add = [&](const char *name, const std::string &line) {
        if (!has_header(s->headers, name))
            headers += line;
    };
    add("User-Agent", std::string("User-Agent: ") + (s->user_agent ? s->user_agent : kDefaultUserAgent) + "\r\n");
    add("Accept", "Accept: */*\r\n");
    // The range is asked for even at offset 0: a Content-Range in the answer tells the total size
    // and clears is_streamed, which allows seeking later.
    if (!post)
        add("Range", "Range: bytes=" + std::to_string(s->off) + "-\r\n");
    add("Connection", s->multiple_requests ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    add("Host", std::string("Host: ") + hoststr + "\r\n");
    if (s->post_data)
        add("Content-Length", "Content-Length: " + std::to_string(s->post_datalen) + "\r\n");
    if (s->headers) {
        headers += s->headers;
        // Without its CRLF the last custom line would run into the end of
        // the header and the request would never end.
        if (!headers.ends_with("\r\n"))
            headers += "\r\n";
    }

    // The two responses cover different targets: the server's is made over the local path, the
    // proxy's over the target in the request line, which is the whole URL when a proxy is used.
    char *authstr = kv_http_auth_create_response(&s->auth_state, auth, local_path, method, nullptr);
    char *proxyauthstr = kv_http_auth_create_response(&s->proxy_auth_state, proxyauth, path, method, nullptr);
    std::string req = std::string(method) + " " + path + " HTTP/1.1\r\n";
    if (s->upload_chunked)
        req += "Transfer-Encoding: chunked\r\n";
    req += headers;
    if (authstr)
        req += authstr;
    if (proxyauthstr)
        req += std::string("Proxy-") + proxyauthstr;
    req += "\r\n";
    mx_free(authstr);
    mx_free(proxyauthstr);
    log_request(h, req);

    int r = send_all(s, req.data(), req.size());
    if (r >= 0 && s->post_data)
        r = send_all(s, s->post_data, static_cast<size_t>(s->post_datalen));
    // The request held the credentials: leave no copy behind.
    volatile char *wipe = req.data();
    for (size_t i = 0; i < req.size(); i++)
        wipe[i] = 0;
    if (r < 0)
        return r;

    // Bytes left over from an earlier answer must not be read as the start of this one.
    s->buf_ptr = s->buffer;
    s->buf_end = s->buffer;
    s->line_count = 0;
    // An answer without Content-Range starts at byte 0, so off has to be 0 unless the header says
    // otherwise.
    s->off = 0;
    s->filesize = -1;
    s->willclose = 0;
    s->end_chunked_post = 0;
    s->end_header = 0;
    s->body_done = 0;
    s->chunked = 0;
    s->body_end = -1;
    if (s->upload) {
        // The answer comes after the whole body: it is read at close.
        s->http_code = 200;
        // The code 200 is provisional: it lets http_open_cnx return success, and finish_upload
        // puts the real status in its place.
        return 0;
    }
    if ((r = read_header(h)) < 0)
        return r;
    // A server that ignores the Range line answers 200 from byte 0. After a request from 500 those
    // bytes would be delivered at the wrong position, so the answer is refused; a request from 0
    // passes.
    if (s->http_code < 300 && s->off != requested) {
        mx_log(h, MX_LOG_ERROR, "The server answered from offset %lld instead of %lld\n",
               static_cast<long long>(s->off), static_cast<long long>(requested));
        return MXERROR(EIO);
    }
    return 0;
}

bool is_redirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void close_lower(HttpContext *s)
{
    kvurl_close(s->hd);
    s->hd = nullptr;
}

// Whether another request may go over the open connection: persistent
// connections asked, not closed by the server, and the last body read to
// its announced end.
bool connection_reusable(const HttpContext *s)
{
    return s->hd && s->multiple_requests && !s->willclose && !s->upload && s->body_done;
}

int no_tls(URLContext *h)
{
    mx_log(h, MX_LOG_ERROR, "https is not supported: this build has no TLS\n");
    return MXERROR(ENOSYS);
}

int open_lower(URLContext *h, const char *host, int port)
{
    HttpContext *s = ctx(h);
    char buf[1100];
    // A scheme set with kv_http_set_lower_scheme replaces "tcp", so the same code can run over
    // another byte stream.
    kv_url_join(buf, sizeof(buf), s->lower_scheme ? s->lower_scheme : "tcp", nullptr, host, port, nullptr);
    return kvurl_open(&s->hd, buf, MXIO_FLAG_READ_WRITE, &h->interrupt_callback, nullptr);
}

// The connection procedure: proxy, request, redirects and authentication
// retries.
int http_open_cnx(URLContext *h)
{
    HttpContext *s = ctx(h);
    int redirects = 0, attempts = 0;
    const int64_t target = s->off;
    if (!connection_reusable(s))
        close_lower(s);
    for (;;) {
        s->off = target; // every attempt asks for the same range
        const char *proxy = std::getenv("http_proxy");
        const bool use_proxy = proxy && !std::getenv("no_proxy") && mx_strstart(proxy, "http://", nullptr);

        char proto[16], auth[1024], host[1024], path1[kMaxUrlSize], hoststr[1100];
        char proxyhost[1024], proxyauth[1024] = "";
        int port = -1, proxyport = -1;
        kv_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path1, sizeof(path1),
                     s->location);
        // Checked in each round, as a redirect may lead from http to https.
        if (!mx_strcasecmp(proto, "https"))
            return no_tls(h);
        if (mx_strcasecmp(proto, "http") || !host[0]) {
            log_redacted(h, MX_LOG_ERROR, "Not an http URL: '%s'\n", s->location);
            return MXERROR(EINVAL);
        }
        if (port < -1 || port == 0 || port > 65535) {
            mx_log(h, MX_LOG_ERROR, "Port out of range 1..65535 in the URL\n");
            return MXERROR(EINVAL);
        }
        // The port is still as the URL gave it, -1 for none. The default of 80 is filled in only
        // after the Host value has been made.
        kv_url_join(hoststr, sizeof(hoststr), nullptr, nullptr, host, port, nullptr);
        if (port < 0)
            port = 80;
        const char *path = path1[0] ? path1 : "/";
        const std::string local_path = path;
        std::string request_path = local_path;
        if (use_proxy) {
            // Through a proxy the request names the whole URL, without credentials.
            char urlbuf[kMaxUrlSize + 1200];
            kv_url_join(urlbuf, sizeof(urlbuf), proto, nullptr, host, port, "%s", path1);
            request_path = urlbuf;
            kv_url_split(nullptr, 0, proxyauth, sizeof(proxyauth), proxyhost, sizeof(proxyhost), &proxyport, nullptr,
                         0, proxy);
            if (proxyport < 0)
                proxyport = 80;
        }
        // Decoding has to wait until the URL is split: "p%40ss" becomes "p@ss", and a bare '@' in
        // the URL would have been taken for the end of the credentials.
        const std::string auth_plain = percent_decode(auth);
        const std::string proxyauth_plain = percent_decode(proxyauth);

        int r = 0;
        if (!s->hd)
            r = open_lower(h, use_proxy ? proxyhost : host, use_proxy ? proxyport : port);
        // Noted before the request, because the answer's header can change the state; the
        // comparison below needs the scheme that this request was sent with.
        const int cur_auth = s->auth_state.auth_type;
        const int cur_proxy_auth = s->proxy_auth_state.auth_type;
        if (r >= 0)
            r = http_connect(h, request_path.c_str(), local_path.c_str(), hoststr,
                             auth_plain.empty() ? nullptr : auth_plain.c_str(),
                             proxyauth_plain.empty() ? nullptr : proxyauth_plain.c_str());
        if (r < 0) {
            close_lower(s);
            // MXERROR_EXIT passes through so that the caller can tell it apart; other failures
            // become EIO.
            return r == MXERROR_EXIT ? r : MXERROR(EIO);
        }
        attempts++;
        const auto retry_auth = [&](const KvHttpAuthState &st, int used) {
            // A challenge is answered only if the next request would differ: the scheme is not the
            // one just used, or the digest nonce is stale. A first request without a scheme that
            // gets a 401 for Basic is repeated; a second 401 for Basic finds used equal to
            // auth_type and becomes the result.
            return st.auth_type != KV_HTTP_AUTH_NONE && attempts <= kMaxAuthAttempts &&
                   (used != st.auth_type || st.digest_params.stale);
        };
        if ((s->http_code == 401 && retry_auth(s->auth_state, cur_auth)) ||
            (s->http_code == 407 && retry_auth(s->proxy_auth_state, cur_proxy_auth))) {
            close_lower(s);
            continue;
        }
        // A redirect code without a Location cannot be followed; it falls through to the end of
        // the loop and its body is delivered.
        if (is_redirect(s->http_code) && s->location_set) {
            close_lower(s);
            if (s->location_cut) {
                mx_log(h, MX_LOG_ERROR, "The Location of a %d answer is too long to follow\n", s->http_code);
                return MXERROR(EIO);
            }
            if (++redirects > kMaxRedirects) {
                mx_log(h, MX_LOG_ERROR, "Too many redirects (more than %d)\n", kMaxRedirects);
                return MXERROR(EIO);
            }
            // The base is handed over as a copy, because s->location is also where the result
            // goes.
            char current[kMaxUrlSize];
            copy_to(current, sizeof(current), s->location);
            kv_http_resolve_location(s->location, sizeof(s->location), current, s->new_location);
            log_redacted(h, MX_LOG_VERBOSE, "Redirected to '%s'\n", s->location);
            // A challenge belongs to the host that sent it, so the next round starts with none and
            // with a fresh count of attempts. Credentials for the server are taken from the new
            // location alone.
            std::memset(&s->auth_state, 0, sizeof(s->auth_state));
            std::memset(&s->proxy_auth_state, 0, sizeof(s->proxy_auth_state));
            attempts = 0;
            continue;
        }
        if (s->http_code >= 400 && s->http_code <= 599) {
            mx_log(h, MX_LOG_WARNING, "HTTP error %d %s\n", s->http_code, s->reason);
            close_lower(s);
            return MXERROR(EIO);
        }
        return 0;
    }
}

} // namespace
} // namespace kv

namespace kv {
namespace {

int http_open(URLContext *h, const char *uri, int flags)
{
    HttpContext *s = ctx(h);
    (void)flags;
    // Taken as not seekable until the answer's header has a Content-Range or an Accept-Ranges line
    // for bytes.
    h->is_streamed = 1;
    s->filesize = -1;
    s->body_end = -1;
    if (mx_strstart(uri, "https:", nullptr))
        return no_tls(h);
    // A longer URL is refused here, since copy_to would cut it silently and another resource would
    // be asked for.
    if (std::strlen(uri) >= sizeof(s->location)) {
        mx_log(h, MX_LOG_ERROR, "URL too long (at most %d characters)\n", kMaxUrlSize - 1);
        return MXERROR(EINVAL);
    }
    copy_to(s->location, sizeof(s->location), uri);
    if (s->headers) {
        const size_t len = std::strlen(s->headers);
        if (len < 2 || std::strcmp(s->headers + len - 2, "\r\n"))
            mx_log(h, MX_LOG_WARNING, "No trailing CRLF found in HTTP header.\n");
    }
    return http_open_cnx(h);
}

// Reads the next chunk-size line (RFC 7230, 4.1); at the last chunk also
// its trailer, so that a persistent connection stays in step.
int next_chunk(URLContext *h)
{
    HttpContext *s = ctx(h);
    char line[32];
    int cut = 0, r;
    // The CRLF that closes the data of the previous chunk shows up here as an empty line and is
    // skipped.
    do {
        if ((r = http_get_line(s, line, sizeof(line), &cut)) < 0)
            return r;
    } while (!line[0]);
    const char *p = line;
    int64_t size = 0;
    int digits = 0;
    while (mx_isxdigit(*p)) {
        // Fifteen hex digits stay below 16^15 = 2^60, so the sum below fits in int64_t. The digits
        // "1a" give 1 * 16 + 10 = 26.
        if (++digits > 15) {
            mx_log(h, MX_LOG_ERROR, "Chunk size too large\n");
            return MXERROR_INVALIDDATA;
        }
        size = size * 16 + (mx_isdigit(*p) ? *p - '0' : (mx_tolower(*p) - 'a' + 10));
        p++;
    }
    if (!digits || (*p && *p != ';' && *p != ' ' && *p != '\t')) {
        mx_log(h, MX_LOG_ERROR, "Invalid chunk size line '%s'\n", line);
        return MXERROR_INVALIDDATA;
    }
    mx_log(h, MX_LOG_DEBUG, "Chunked encoding data size: %lld\n", static_cast<long long>(size));
    if (size == 0) {
        char trailer[kBufferSize];
        do {
            if ((r = http_get_line(s, trailer, sizeof(trailer), &cut)) < 0)
                return r;
        } while (trailer[0]);
        s->body_done = 1;
    }
    s->chunksize = size;
    return 0;
}

int body_cut_short(URLContext *h)
{
    HttpContext *s = ctx(h);
    if (s->chunked)
        mx_log(h, MX_LOG_ERROR, "The connection ended inside a chunked body\n");
    else
        mx_log(h, MX_LOG_ERROR, "The connection ended after %lld of %lld bytes of the body\n",
               static_cast<long long>(s->off), static_cast<long long>(s->body_end));
    return MXERROR(EIO);
}

int http_read(URLContext *h, unsigned char *buf, int size)
{
    HttpContext *s = ctx(h);
    if (s->body_done)
        return 0;
    if (!s->hd)
        return MXERROR_EOF;
    if (s->chunked) {
        if (s->chunksize == 0) {
            // The end of the connection where a size line is due means that the closing chunk
            // never came, so it is reported as a cut body and not as the end.
            const int r = next_chunk(h);
            if (r == MXERROR_EOF)
                return body_cut_short(h);
            if (r < 0)
                return r;
            if (s->body_done)
                return 0;
        }
        if (size > s->chunksize)
            size = static_cast<int>(s->chunksize);
    } else if (s->body_end >= 0) {
        const int64_t left = s->body_end - s->off;
        if (left <= 0) {
            s->body_done = 1;
            return 0;
        }
        if (size > left)
            size = static_cast<int>(left);
    }
    int len;
    // http_getc reads ahead in blocks, so the first body bytes may already be in the buffer and
    // have to go out before the connection is read.
    if (s->buf_ptr < s->buf_end) {
        len = static_cast<int>(s->buf_end - s->buf_ptr);
        if (len > size)
            len = size;
        std::memcpy(buf, s->buf_ptr, static_cast<size_t>(len));
        s->buf_ptr += len;
    } else {
        len = kvurl_read(s->hd, buf, size);
        if (len == 0 || len == MXERROR_EOF) {
            // The end of the connection is a regular end only for a body without chunks or an
            // announced length.
            if (s->chunked || s->body_end >= 0)
                return body_cut_short(h);
            s->body_done = 1;
            return 0;
        }
        if (len < 0) {
            if (len != MXERROR_EXIT) {
                char text[128];
                mx_log(h, MX_LOG_ERROR, "The connection failed after %lld bytes of the body: %s\n",
                       static_cast<long long>(s->off), kv_proto_error_text(len, text, sizeof(text)));
            }
            return len;
        }
    }
    s->off += len;
    // In a chunked body the end is not seen here: chunksize reaches 0, and only the next call
    // reads the line that tells whether more follows. A caller who stops before that call leaves
    // body_done unset, and the connection is then not reused.
    if (s->chunked)
        s->chunksize -= len;
    else if (s->body_end >= 0 && s->off >= s->body_end)
        s->body_done = 1;
    return len;
}

int http_write(URLContext *h, const unsigned char *buf, int size)
{
    HttpContext *s = ctx(h);
    if (!s->upload_chunked)
        return kvurl_write(s->hd, buf, size);
    if (size <= 0)
        return 0; // an empty chunk would end the body
    // Eight hex digits, the CRLF and the terminator need at most 11 bytes. A write of 26 bytes
    // goes out as "1a\r\n", the data and "\r\n"; the return value counts the data only.
    char head[16];
    const int n = std::snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(size));
    int r;
    if ((r = kvurl_write(s->hd, reinterpret_cast<unsigned char *>(head), n)) < 0 ||
        (r = kvurl_write(s->hd, buf, size)) < 0 ||
        (r = kvurl_write(s->hd, reinterpret_cast<const unsigned char *>("\r\n"), 2)) < 0)
        return r;
    return size;
}

// The end of an upload: the body is closed and the server's answer read.
int finish_upload(URLContext *h)
{
    HttpContext *s = ctx(h);
    int r;
    // The server can tell that the body is complete only from its end mark, so that is sent before
    // read_header waits for the answer.
    if (s->upload_chunked) {
        r = kvurl_write(s->hd, reinterpret_cast<const unsigned char *>("0\r\n\r\n"), 5);
        s->end_chunked_post = 1;
    } else {
        // Without a length the body ends with our half of the connection.
        r = kvurl_shutdown(s->hd, MXIO_FLAG_WRITE);
    }
    if (r < 0) {
        char text[128];
        mx_log(h, MX_LOG_ERROR, "Failed to finish the upload: %s\n", kv_proto_error_text(r, text, sizeof(text)));
        return r;
    }
    if ((r = read_header(h)) < 0) {
        mx_log(h, MX_LOG_ERROR, "No answer from the server to the upload\n");
        return MXERROR(EIO);
    }
    // The body has been sent and is not kept, so redirects and authentication challenges count as
    // failures here.
    if (s->http_code >= 300) {
        mx_log(h, MX_LOG_ERROR, "HTTP error %d %s\n", s->http_code, s->reason);
        return MXERROR(EIO);
    }
    return 0;
}

int http_close(URLContext *h)
{
    HttpContext *s = ctx(h);
    int r = 0;
    // The outcome of an upload is known only now, so the result of closing tells whether the
    // server took it. Without a connection there is nothing to finish.
    if (s->hd && s->upload && !s->end_chunked_post)
        r = finish_upload(h);
    close_lower(s);
    return r;
}

int64_t http_seek(URLContext *h, int64_t off, int whence)
{
    HttpContext *s = ctx(h);
    if (whence == MXSEEK_SIZE)
        return s->filesize;
    if (whence == SEEK_CUR && off == 0)
        return s->off;
    // Without a known size there is no end to count from, and is_streamed means that no header has
    // offered ranges. The two queries above are answered in either case.
    if ((s->filesize == -1 && whence == SEEK_END) || h->is_streamed)
        return -1;
    int64_t target;
    if (whence == SEEK_CUR)
        target = s->off + off;
    else if (whence == SEEK_END)
        target = s->filesize + off;
    else if (whence == SEEK_SET)
        target = off;
    else
        return -1;
    if (target < 0)
        return -1;
    if (target == s->off && s->hd)
        return s->off;

    // Everything of the old request is kept, to be put back on failure.
    HttpContext *saved = static_cast<HttpContext *>(mx_malloc(sizeof(HttpContext)));
    if (!saved)
        return MXERROR(ENOMEM);
    std::memcpy(saved, s, sizeof(HttpContext));
    // Decided before off and hd change, and needed again after the attempt to tell who holds the
    // old connection: with reuse it is s, otherwise only the saved copy.
    const bool reuse = connection_reusable(s);
    if (!reuse)
        s->hd = nullptr; // the old connection stays open until the new one works
    s->off = target;
    if (http_open_cnx(h) < 0) {
        // Closes a connection that the failed attempt may have left behind, before the old pointer
        // is copied over it.
        if (!reuse)
            close_lower(s);
        std::memcpy(s, saved, sizeof(HttpContext));
        // A reused connection was closed by the failed attempt; its body had
        // been read to the end, so the old offset still reads as the end.
        if (reuse)
            s->hd = nullptr;
        mx_free(saved);
        return -1;
    }
    // The new connection works, so the old one, held only by the saved copy, can be given up.
    if (!reuse)
        kvurl_close(saved->hd);
    mx_free(saved);
    return target;
}

int http_get_file_handle(URLContext *h)
{
    HttpContext *s = ctx(h);
    return s->hd ? kvurl_get_file_handle(s->hd) : -1;
}

// "httpproxy://proxyhost:port/host:port": a CONNECT tunnel to host:port.
int http_proxy_open(URLContext *h, const char *uri, int flags)
{
    HttpContext *s = ctx(h);
    (void)flags;
    h->is_streamed = 1;
    char host[1024], auth[1024], path[1024], hoststr[1100];
    int port = -1;
    kv_url_split(nullptr, 0, auth, sizeof(auth), host, sizeof(host), &port, path, sizeof(path), uri);
    // The path needs its slash and at least one more character: from "/host:443" the target
    // becomes "host:443".
    if (port < -1 || port == 0 || port > 65535 || !host[0] || !path[0] || !path[1]) {
        mx_log(h, MX_LOG_ERROR, "Expected httpproxy://proxyhost:port/host:port\n");
        return MXERROR(EINVAL);
    }
    kv_url_join(hoststr, sizeof(hoststr), nullptr, nullptr, host, port, nullptr);
    const char *target = path + 1;
    const std::string auth_plain = percent_decode(auth);
    int attempts = 0;
    for (;;) {
        int r = open_lower(h, host, port < 0 ? 80 : port);
        if (r < 0)
            return r;
        const int cur_auth = s->proxy_auth_state.auth_type;
        char *authstr = kv_http_auth_create_response(&s->proxy_auth_state, auth_plain.empty() ? nullptr
                                                                                             : auth_plain.c_str(),
                                                     target, "CONNECT", nullptr);
        std::string req = std::string("CONNECT ") + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nConnection: close\r\n";
        if (authstr)
            req += std::string("Proxy-") + authstr;
        req += "\r\n";
        mx_free(authstr);
        log_request(h, req);
        r = send_all(s, req.data(), req.size());
        // The request may hold the proxy credentials; volatile keeps these writes from being
        // dropped as having no effect.
        volatile char *wipe = req.data();
        for (size_t i = 0; i < req.size(); i++)
            wipe[i] = 0;
        s->buf_ptr = s->buf_end = s->buffer;
        if (r >= 0)
            r = read_header(h);
        if (r < 0) {
            close_lower(s);
            return r == MXERROR_EXIT ? r : MXERROR(EIO);
        }
        attempts++;
        // One retry at most, and only if the proxy named a scheme that the first request did not
        // use.
        if (s->http_code == 407 && attempts < 2 && s->proxy_auth_state.auth_type != cur_auth) {
            close_lower(s);
            continue;
        }
        // The connection stays open as the tunnel, and bytes that were read beyond the header wait
        // in the buffer for http_proxy_read.
        if (s->http_code < 400)
            return 0;
        mx_log(h, MX_LOG_WARNING, "HTTP error %d %s\n", s->http_code, s->reason);
        close_lower(s);
        return MXERROR(EIO);
    }
}

int http_proxy_read(URLContext *h, unsigned char *buf, int size)
{
    HttpContext *s = ctx(h);
    // Bytes of the tunnel that came with the proxy's answer go first.
    if (s->buf_ptr < s->buf_end) {
        int len = static_cast<int>(s->buf_end - s->buf_ptr);
        if (len > size)
            len = size;
        std::memcpy(buf, s->buf_ptr, static_cast<size_t>(len));
        s->buf_ptr += len;
        return len;
    }
    return kvurl_read(s->hd, buf, size);
}

int http_proxy_write(URLContext *h, const unsigned char *buf, int size)
{
    return kvurl_write(ctx(h)->hd, buf, size);
}

int http_proxy_close(URLContext *h)
{
    close_lower(ctx(h));
    return 0;
}

int https_open(URLContext *h, const char *, int)
{
    return no_tls(h);
}

} // namespace
} // namespace kv

extern "C" {

// Stores the pointer without copying, so the string has to outlive its use here. It takes effect
// at the next open_lower and must therefore be set before opening if the first connection is to
// use it.
void kv_http_set_lower_scheme(URLContext *h, const char *scheme)
{
    kv::ctx(h)->lower_scheme = scheme;
}

extern const URLProtocol kv_http_protocol;
extern const URLProtocol kv_httpproxy_protocol;
extern const URLProtocol kv_https_protocol;

constinit const URLProtocol kv_http_protocol = {
    .name = "http",
    .open = kv::http_open,
    .read = kv::http_read,
    .write = kv::http_write,
    .seek = kv::http_seek,
    .close = kv::http_close,
    .get_file_handle = kv::http_get_file_handle,
    .priv_data_size = sizeof(kv::HttpContext),
    .priv_data_class = &kv::kHttpClass,
    .flags = URL_PROTOCOL_NETWORK,
};

// Uses the same context as http, because open_lower, read_header and the proxy's authentication
// state work on it. It names no option class and has no seek entry, as the tunnel is read strictly
// in order.
constinit const URLProtocol kv_httpproxy_protocol = {
    .name = "httpproxy",
    .open = kv::http_proxy_open,
    .read = kv::http_proxy_read,
    .write = kv::http_proxy_write,
    .close = kv::http_proxy_close,
    .get_file_handle = kv::http_get_file_handle,
    .priv_data_size = sizeof(kv::HttpContext),
    .flags = URL_PROTOCOL_NETWORK,
};

// No TLS in this build: the record only makes an https URL fail with a
// message that says why.
constinit const URLProtocol kv_https_protocol = {
    .name = "https",
    .open = kv::https_open,
    .flags = URL_PROTOCOL_NETWORK,
};

} // extern "C"
