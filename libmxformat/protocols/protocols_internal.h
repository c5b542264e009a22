/* Helpers shared by the protocols that open a nested URL. Not installed. */
#ifndef LIBMXFORMAT_PROTOCOLS_PROTOCOLS_INTERNAL_H
#define LIBMXFORMAT_PROTOCOLS_PROTOCOLS_INTERNAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Writes the text of an error code into buf: the framework's own text, else
 * the system's for MXERROR(errno) codes.
 *
 * @return buf
 */
const char *kv_proto_error_text(int err, char *buf, size_t size);

/**
 * Logs at error level "<what> '<url>': <error text>\n" on ctx, with any
 * password in url hidden.
 */
void kv_proto_log_url_error(void *ctx, const char *what, const char *url, int err);

#ifdef __cplusplus
}

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "libmxformat/url.h"
#include "libmxutil/error.h"

namespace kv {

// The private block of a protocol whose state is a C++ object: it holds only
// the owning pointer.
template <typename Impl> struct ImplBlock {
    Impl *impl;
};

// The callbacks of such a protocol. Impl(URLContext *) builds the object;
// its open(url, flags) runs with the object in a local owner, which is
// stored only on success, so a failed open leaves nothing behind.
template <typename Impl> struct ProtocolThunks {
    static Impl *impl(URLContext *h) { return static_cast<ImplBlock<Impl> *>(h->priv_data)->impl; }

    static int open(URLContext *h, const char *url, int flags) noexcept
    {
        try {
            auto c = std::make_unique<Impl>(h);
            const int r = c->open(url, flags);
            if (r < 0)
                return r;
            static_cast<ImplBlock<Impl> *>(h->priv_data)->impl = c.release();
            return 0;
        } catch (const std::bad_alloc &) {
            return MXERROR(ENOMEM);
        }
    }
    static int read(URLContext *h, unsigned char *buf, int size) noexcept { return impl(h)->read(buf, size); }
    static int64_t seek(URLContext *h, int64_t pos, int whence) noexcept { return impl(h)->seek(pos, whence); }
    static int close(URLContext *h) noexcept
    {
        auto *block = static_cast<ImplBlock<Impl> *>(h->priv_data);
        const int r = block->impl->close();
        delete block->impl;
        block->impl = nullptr;
        return r;
    }
};

} // namespace kv
#endif

#endif
