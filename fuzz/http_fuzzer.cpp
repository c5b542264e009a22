// Fuzz entry point of the HTTP client's response reader: the input is what
// the server answers (status line, headers, challenges, chunked or sized
// bodies), served from memory by a lower protocol that stands in for tcp.
// Every connection the client opens (redirects, authentication retries,
// seeks) is answered with the same bytes.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "libmxformat/format.h"
#include "libmxformat/protocols/http_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace {

const uint8_t *g_data;
size_t g_size;

struct MemConn {
    size_t pos;
};

int mem_open(URLContext *h, const char *, int)
{
    static_cast<MemConn *>(h->priv_data)->pos = 0;
    h->is_streamed = 1;
    return 0;
}

int mem_read(URLContext *h, unsigned char *buf, int size)
{
    auto *c = static_cast<MemConn *>(h->priv_data);
    size_t n = g_size - c->pos;
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    // Short reads, as a network gives them.
    if (n > 7 && (g_data[c->pos] & 1))
        n = 7;
    std::memcpy(buf, g_data + c->pos, n);
    c->pos += n;
    return static_cast<int>(n);
}

int mem_write(URLContext *, const unsigned char *, int size)
{
    return size;
}

int mem_close(URLContext *)
{
    return 0;
}

constexpr URLProtocol kMemProtocol = {
    .name = "kvfuzzmem",
    .open = mem_open,
    .read = mem_read,
    .write = mem_write,
    .close = mem_close,
    .priv_data_size = sizeof(MemConn),
};

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mx_log_set_level(MX_LOG_QUIET);
    mx_register_all();
    mxformat_network_init();
    kvurl_register_protocol(&kMemProtocol, sizeof(kMemProtocol));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    g_data = data;
    g_size = size;
    URLContext *h = nullptr;
    if (kvurl_alloc(&h, "http://user:pass@fuzz.invalid/a/b", MXIO_FLAG_READ, nullptr) < 0)
        return 0;
    kv_http_set_lower_scheme(h, "kvfuzzmem");
    if (kvurl_connect(h, nullptr) == 0) {
        unsigned char buf[4096];
        // Bounded: a body cannot be longer than the input.
        for (int i = 0; i < 100000; i++)
            if (kvurl_read(h, buf, sizeof(buf)) <= 0)
                break;
        kvurl_seek(h, 3, SEEK_SET);
        kvurl_read(h, buf, sizeof(buf));
        kvurl_seek(h, 0, MXSEEK_SIZE);
    }
    kvurl_close(h);
    return 0;
}
