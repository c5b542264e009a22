// The "crypto" protocol: "crypto:" or "crypto+" before a nested URL whose
// bytes are AES in CBC mode (FIPS-197, NIST SP 800-38A) with the padding of
// PKCS #7 (RFC 5652, 6.3), as `openssl enc -aes-128-cbc` writes them. The
// options "key" (16, 24 or 32 bytes) and "iv" (16 bytes) are binary. Only
// decryption is done. Neither is ever logged.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/aes.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace kv {
namespace {

constexpr int kBlock = 16;
// Ciphertext read from the nested URL per refill, a whole number of blocks.
constexpr int kMaxBlocks = 4096 / kBlock;

// The private block: options first at their offsets, then the state of one
// open stream.
struct CryptoContext {
    const MxClass *mx_class;
    uint8_t *key; // binary option: the pointer and its length side by side
    int keylen;
    uint8_t *iv;
    int ivlen;

    URLContext *hd;
    MxAES *aes;
    uint8_t chain[kBlock];
    uint8_t inbuffer[kBlock * kMaxBlocks];
    uint8_t outbuffer[kBlock * kMaxBlocks];
    int indata;      // ciphertext bytes in inbuffer
    int indata_used; // of which already decrypted
    int outdata;     // plaintext bytes not yet delivered, at outptr
    uint8_t *outptr;
    int eof;
};
static_assert(std::is_standard_layout_v<CryptoContext> && std::is_trivially_copyable_v<CryptoContext>);
static_assert(offsetof(CryptoContext, keylen) == offsetof(CryptoContext, key) + sizeof(uint8_t *));
static_assert(offsetof(CryptoContext, ivlen) == offsetof(CryptoContext, iv) + sizeof(uint8_t *));

constexpr MxOption kCryptoOptions[] = {
    {.name = "key",
     .help = "AES decryption key",
     .offset = offsetof(CryptoContext, key),
     .type = MX_OPT_TYPE_BINARY,
     .flags = MX_OPT_FLAG_DECODING_PARAM},
    {.name = "iv",
     .help = "AES decryption initialization vector",
     .offset = offsetof(CryptoContext, iv),
     .type = MX_OPT_TYPE_BINARY,
     .flags = MX_OPT_FLAG_DECODING_PARAM},
    {},
};

constexpr MxClass kCryptoClass = {
    .class_name = "crypto",
    .item_name = mx_default_item_name,
    .options = kCryptoOptions,
    .version = MX_CLASS_VERSION,
};

// Wipes the secrets before their memory goes back to the allocator.
void wipe(void *p, size_t n)
{
    if (!p)
        return;
    volatile auto *b = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

int crypto_open(URLContext *h, const char *uri, int flags)
{
    auto *c = static_cast<CryptoContext *>(h->priv_data);
    const char *nested = uri;
    if (!mx_strstart(uri, "crypto+", &nested) && !mx_strstart(uri, "crypto:", &nested)) {
        mx_log(h, MX_LOG_ERROR, "Unsupported url %s\n", uri);
        return MXERROR(EINVAL);
    }
    if (c->keylen <= 0 || c->ivlen <= 0 || !c->key || !c->iv) {
        mx_log(h, MX_LOG_ERROR, "Key or IV not set\n");
        return MXERROR(EINVAL);
    }
    if ((c->keylen != 16 && c->keylen != 24 && c->keylen != 32) || c->ivlen != kBlock) {
        mx_log(h, MX_LOG_ERROR, "The key must have 16, 24 or 32 bytes and the IV 16 (they have %d and %d)\n",
               c->keylen, c->ivlen);
        return MXERROR(EINVAL);
    }
    if (flags & MXIO_FLAG_WRITE) {
        mx_log(h, MX_LOG_ERROR, "Only decryption is supported currently\n");
        return MXERROR(ENOSYS);
    }
    int r = kvurl_open(&c->hd, nested, MXIO_FLAG_READ, &h->interrupt_callback, nullptr);
    if (r < 0)
        return r;
    c->aes = static_cast<MxAES *>(mx_mallocz(static_cast<size_t>(mx_aes_size)));
    if (!c->aes) {
        kvurl_close(c->hd);
        c->hd = nullptr;
        return MXERROR(ENOMEM);
    }
    if (mx_aes_init(c->aes, c->key, c->keylen * 8, 1) < 0) {
        mx_freep(&c->aes);
        kvurl_close(c->hd);
        c->hd = nullptr;
        return MXERROR(EINVAL);
    }
    std::memcpy(c->chain, c->iv, kBlock);
    h->is_streamed = 1;
    return 0;
}

// Takes the PKCS #7 padding off the plaintext of the last block.
int strip_padding(URLContext *h, CryptoContext *c)
{
    const int pad = c->outdata > 0 ? c->outptr[c->outdata - 1] : 0;
    bool ok = pad >= 1 && pad <= kBlock && pad <= c->outdata;
    for (int i = 1; ok && i <= pad; i++)
        ok = c->outptr[c->outdata - i] == pad;
    if (!ok) {
        mx_log(h, MX_LOG_ERROR, "Invalid padding in the last block: wrong key or damaged input\n");
        return MXERROR_INVALIDDATA;
    }
    c->outdata -= pad;
    return 0;
}

int crypto_read(URLContext *h, unsigned char *buf, int size)
{
    auto *c = static_cast<CryptoContext *>(h->priv_data);
    bool inner_eof = false;
    for (;;) {
        if (c->outdata > 0) {
            const int n = size < c->outdata ? size : c->outdata;
            std::memcpy(buf, c->outptr, static_cast<size_t>(n));
            c->outptr += n;
            c->outdata -= n;
            return n;
        }
        if (c->eof)
            return MXERROR_EOF;

        // Keep the ciphertext that is left at the buffer start, then fill up
        // until two blocks are there: the last block may only be decrypted
        // once it is known to be the last, as it carries the padding.
        if (c->indata_used) {
            std::memmove(c->inbuffer, c->inbuffer + c->indata_used,
                         static_cast<size_t>(c->indata - c->indata_used));
            c->indata -= c->indata_used;
            c->indata_used = 0;
        }
        while (c->indata < 2 * kBlock && !inner_eof) {
            const int n = kvurl_read(c->hd, c->inbuffer + c->indata, static_cast<int>(sizeof(c->inbuffer)) - c->indata);
            if (n < 0 && n != MXERROR_EOF)
                return n;
            if (n <= 0)
                inner_eof = true;
            else
                c->indata += n;
        }
        int blocks = c->indata / kBlock;
        if (!inner_eof)
            blocks--;
        if (inner_eof && c->indata % kBlock) {
            mx_log(h, MX_LOG_ERROR, "The encrypted input ends inside a block (%d bytes left over)\n",
                   c->indata % kBlock);
            c->eof = 1;
            return MXERROR_INVALIDDATA;
        }
        if (blocks <= 0) {
            c->eof = 1;
            continue;
        }
        mx_aes_crypt(c->aes, c->outbuffer, c->inbuffer, blocks, c->chain, 1);
        c->outdata = blocks * kBlock;
        c->outptr = c->outbuffer;
        c->indata_used = blocks * kBlock;
        if (inner_eof && c->indata_used == c->indata) {
            c->eof = 1;
            const int r = strip_padding(h, c);
            if (r < 0) {
                c->outdata = 0;
                return r;
            }
        }
    }
}

int crypto_close(URLContext *h)
{
    auto *c = static_cast<CryptoContext *>(h->priv_data);
    const int r = kvurl_close(c->hd);
    c->hd = nullptr;
    wipe(c->aes, static_cast<size_t>(mx_aes_size));
    mx_freep(&c->aes);
    wipe(c->key, c->key ? static_cast<size_t>(c->keylen) : 0);
    wipe(c->iv, c->iv ? static_cast<size_t>(c->ivlen) : 0);
    wipe(c->chain, sizeof(c->chain));
    wipe(c->outbuffer, sizeof(c->outbuffer));
    return r;
}

} // namespace
} // namespace kv

extern "C" {

extern const URLProtocol kv_crypto_protocol;

constinit const URLProtocol kv_crypto_protocol = {
    .name = "crypto",
    .open = kv::crypto_open,
    .read = kv::crypto_read,
    .close = kv::crypto_close,
    .priv_data_size = sizeof(kv::CryptoContext),
    .priv_data_class = &kv::kCryptoClass,
    .flags = URL_PROTOCOL_NESTED_SCHEME,
};

} // extern "C"
