// The "md5" protocol: write-only; keeps the MD5 digest (RFC 1321) of every
// byte written and, on close, writes it as 32 lower-case hex digits and a
// newline to the URL after "md5:", or to standard output when that is empty.
// The line is the one md5sum prints for the same bytes, up to its name.

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libmxformat/mxio.h"
#include "libmxformat/protocols/protocols_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace kv {
namespace {

struct Md5Context {
    MxMD5 *md5;
};

MxMD5 *md5_of(URLContext *h)
{
    return static_cast<Md5Context *>(h->priv_data)->md5;
}

int md5_open(URLContext *h, const char *, int flags)
{
    if (!(flags & MXIO_FLAG_WRITE) || (flags & MXIO_FLAG_READ)) {
        mx_log(h, MX_LOG_ERROR, "The md5 protocol is write-only\n");
        return MXERROR(EINVAL);
    }
    auto *md5 = static_cast<MxMD5 *>(mx_malloc(static_cast<size_t>(mx_md5_size)));
    if (!md5)
        return MXERROR(ENOMEM);
    mx_md5_init(md5);
    static_cast<Md5Context *>(h->priv_data)->md5 = md5;
    h->is_streamed = 1;
    return 0;
}

int md5_write(URLContext *h, const unsigned char *buf, int size)
{
    mx_md5_update(md5_of(h), buf, size);
    return size;
}

int md5_close(URLContext *h)
{
    auto *ctx = static_cast<Md5Context *>(h->priv_data);
    uint8_t digest[16];
    mx_md5_final(ctx->md5, digest);
    mx_freep(&ctx->md5);

    char line[2 * sizeof(digest) + 2];
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(digest); i++) {
        line[2 * i] = kHex[digest[i] >> 4];
        line[2 * i + 1] = kHex[digest[i] & 15];
    }
    line[2 * sizeof(digest)] = '\n';
    line[2 * sizeof(digest) + 1] = '\0';

    const char *target = h->filename;
    mx_strstart(target, "md5:", &target);
    if (!*target)
        target = "pipe:";
    URLContext *out = nullptr;
    int r = kvurl_open(&out, target, MXIO_FLAG_WRITE, &h->interrupt_callback, nullptr);
    if (r >= 0) {
        r = kvurl_write(out, reinterpret_cast<const unsigned char *>(line), static_cast<int>(sizeof(line) - 1));
        const int rc = kvurl_close(out);
        if (r >= 0)
            r = rc;
    }
    if (r < 0) {
        kv_proto_log_url_error(h, "Could not write the digest to", target, r);
        return r;
    }
    return 0;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_md5_protocol;

constinit const URLProtocol kv_md5_protocol = {
    .name = "md5",
    .open = kv::md5_open,
    .write = kv::md5_write,
    .close = kv::md5_close,
    .priv_data_size = sizeof(kv::Md5Context),
};

} // extern "C"
