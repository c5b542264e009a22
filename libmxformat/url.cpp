// The protocol layer: registry, scheme choice, instances and the retrying
// transfer wrappers.

#include "libmxformat/url.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "libmxformat/mxio.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/url.h"

namespace kv {
namespace {

// Filled once at start-up, read-only afterwards.
constinit const URLProtocol *g_protocols[KVURL_MAX_PROTOCOLS] = {};
// Slots below this count hold non-null records in registration order, which is also the order in
// which find_protocol searches them. Nothing here takes a lock, so registration has to be finished
// before other threads open URLs.
constinit int g_protocol_count = 0;
// Only decides whether kv_network_init warns; once set, it stays set.
constinit bool g_network_inited = false;

// ':' and ',' are left out on purpose: they end the run that find_protocol measures.
constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr size_t kMaxSchemeLength = 127;
constexpr int kFastRetries = 5;

const char *url_item_name(void *ctx)
{
    auto *h = static_cast<URLContext *>(ctx);
    return h->prot ? h->prot->name : "NULL";
}

void *url_child_next(void *obj, void *prev)
{
    auto *h = static_cast<URLContext *>(obj);
    if (!prev && h->priv_data && h->prot && h->prot->priv_data_class)
        return h->priv_data;
    return nullptr;
}

// p carries over between the two loops: after a match it stays on that protocol, so the second
// loop resumes right behind it. With prev null the second loop starts at the first protocol.
const MxClass *url_child_class_next(const MxClass *prev)
{
    const URLProtocol *p = nullptr;
    // Find the protocol whose class came last, then the next one with a class.
    if (prev)
        while ((p = kvurl_protocol_next(p)))
            if (p->priv_data_class == prev)
                break;
    while ((p = kvurl_protocol_next(p)))
        if (p->priv_data_class)
            return p->priv_data_class;
    return nullptr;
}

// The protocol chosen for url by its scheme, or nullptr.
const URLProtocol *find_protocol(const char *url)
{
    // The leading run of scheme characters is a scheme only if ':' or ',' follows directly;
    // otherwise the text is a path and "file" is kept. So "a/b:c" stops at '/' and goes to "file".
    const std::string_view u(url);
    const size_t run = u.find_first_not_of(kSchemeChars);
    const size_t len = run == std::string_view::npos ? u.size() : run;
    const char after = len < u.size() ? u[len] : '\0';

    std::string_view scheme = "file";
    // In "C:\x" the single letter before the colon is a drive, not a scheme.
    const bool drive_letter = u.size() >= 2 && u[1] == ':';
    if ((after == ':' || after == ',') && !drive_letter) {
        scheme = u.substr(0, std::min(len, kMaxSchemeLength));
        scheme = scheme.substr(0, scheme.find(','));
    }
    const std::string_view nested = scheme.substr(0, scheme.find('+'));

    // The first match in registration order wins, so a protocol registered earlier hides a later
    // one that would also accept the URL.
    for (const URLProtocol *p = nullptr; (p = kvurl_protocol_next(p));) {
        const std::string_view name(p->name ? p->name : "");
        if (name == scheme || ((p->flags & URL_PROTOCOL_NESTED_SCHEME) && name == nested))
            return p;
    }
    return nullptr;
}

void free_instance(URLContext *h)
{
    // A protocol with priv_data_size 0 may keep a descriptor value in priv_data instead of a
    // pointer, so the size must be tested before anything is freed.
    if (h->prot->priv_data_size && h->priv_data) {
        // The option values are reached through the block, so they have to be released before the
        // block itself.
        if (h->prot->priv_data_class)
            mx_opt_free(h->priv_data);
        mx_free(h->priv_data);
    }
    mx_free(h);
}

// Logs the option text of a URL with any password hidden, and the value of
// every binary option (the keys and IVs of ciphers) replaced by "***".
std::string masked_options(URLContext *h, const char *text)
{
    std::string masked(text);
    // text starts at the comma after the protocol name: index 0 is the comma, index 1 the
    // separator, and the first key begins at index 2. A lone comma gives '\0' and skips the loop.
    const char sep = masked.size() > 1 ? masked[1] : '\0';
    for (size_t p = 2; sep;) {
        const size_t key_end = masked.find(sep, p);
        if (key_end == std::string::npos)
            break;
        const size_t val_end = masked.find(sep, key_end + 1);
        // A value without a closing separator reaches to the end of the text, so a truncated key
        // is masked too.
        size_t next = val_end == std::string::npos ? masked.size() : val_end;
        const std::string key = masked.substr(p, key_end - p);
        const MxOption *o = mx_opt_find(h->priv_data, key.c_str(), nullptr, 0, 0);
        if (o && o->type == MX_OPT_TYPE_BINARY) {
            masked.replace(key_end + 1, next - key_end - 1, "***");
            // The replacement may change the length, so the old val_end no longer fits: one
            // separator plus three asterisks puts the next separator at key_end + 4.
            next = key_end + 4;
        }
        if (val_end == std::string::npos)
            break;
        p = next + 1;
    }
    return masked;
}

void log_bad_options(URLContext *h, const char *text)
{
    // Running out of memory must not let an exception out through the C entry points; the error is
    // then still logged, with empty text.
    char *shown = nullptr;
    try {
        shown = mx_url_redact(masked_options(h, text).c_str());
    } catch (const std::bad_alloc &) {
    }
    mx_log(h, MX_LOG_ERROR, "Error parsing options string %s\n", shown ? shown : "");
    mx_free(shown);
}

// Applies the options written into the URL as "name,SkeySvalueS...S:rest"
// and removes them from the stored file name.
int apply_url_options(URLContext *h)
{
    // Works in place on the instance's own copy of the URL. The URL picks its separator, the
    // character after the comma, and an empty key ends the list. With protocol "p",
    // "p,,k,5,,:a.ts" uses ',' as separator, sets k to 5 and leaves "p:a.ts".
    char *fn = h->filename;
    const size_t plen = std::strlen(h->prot->name);
    if (std::strncmp(fn, h->prot->name, plen) || fn[plen] != ',')
        return 0;
    char *comma = fn + plen;
    const char sep = comma[1];
    if (!sep) {
        log_bad_options(h, comma);
        return MXERROR(ENOMEM);
    }
    char *p = comma + 2;
    char *key_end = nullptr;
    // p equals key_end when two separators meet, which is the regular end of the list. Running out
    // of separators, or a key without a closed value, leaves them different and is rejected after
    // the loop.
    while ((key_end = std::strchr(p, sep)) && p < key_end) {
        char *val_end = std::strchr(key_end + 1, sep);
        if (!val_end)
            break;
        *key_end = *val_end = '\0';
        // Key and value are terminated inside the file name just for this call. The separators are
        // put back before any result is acted on, so that log_bad_options sees the whole text.
        const int r = mx_opt_set(h->priv_data, p, key_end + 1, 0);
        if (r == MXERROR_OPTION_NOT_FOUND)
            mx_log(h, MX_LOG_ERROR, "Key '%s' not found.\n", p);
        *key_end = *val_end = sep;
        if (r == MXERROR_OPTION_NOT_FOUND)
            return MXERROR(ENOMEM);
        if (r < 0) {
            log_bad_options(h, comma);
            return MXERROR(ENOMEM);
        }
        p = val_end + 1;
    }
    if (p != key_end) {
        log_bad_options(h, comma);
        return MXERROR(ENOMEM);
    }
    // Source and target overlap, hence memmove; the extra byte moves the terminator along.
    std::memmove(comma, key_end + 1, std::strlen(key_end + 1) + 1);
    return 0;
}

// Repeats transfer until at least size_min bytes are done, while offering it room for all
// remaining size bytes. A size_min of 1 gives an ordinary read, and size_min equal to size a
// complete transfer. With size_min 0 the protocol is not called at all.
template <typename Buf, typename Fn> int retry_transfer(URLContext *h, Buf *buf, int size, int size_min, Fn transfer)
{
    int fast_retries = kFastRetries;
    int done = 0;
    while (done < size_min) {
        int r = transfer(h, buf + done, size - done);
        // An interrupted call is repeated at once and does not use up a fast retry.
        if (r == MXERROR(EINTR))
            continue;
        // Non-blocking callers get the result of the first call that was not interrupted,
        // including EAGAIN; done is still 0 here.
        if (h->flags & MXIO_FLAG_NONBLOCK)
            return r;
        // The first five EAGAIN results are retried immediately, later ones after a sleep of 1 ms
        // each. Setting r to 0 lets the code go on to the interrupt check without counting any
        // bytes.
        if (r == MXERROR(EAGAIN)) {
            r = 0;
            if (fast_retries) {
                fast_retries--;
            } else {
                const timespec ms = {0, 1000000};
                nanosleep(&ms, nullptr);
            }
        } else if (r < 1) {
            // Zero means end of input and yields what was gathered so far: 300 of 1000 bytes
            // return 300. An error is returned in place of that count.
            return r < 0 ? r : done;
        }
        // Progress restores at least two fast retries, so a stream that is delivering data does
        // not sleep on its next brief stall.
        if (r)
            fast_retries = std::max(fast_retries, 2);
        done += r;
        // Skipped once all size bytes are done, so that a finished transfer is not turned into
        // MXERROR_EXIT.
        if (done < size && kv_check_interrupt(&h->interrupt_callback))
            return MXERROR_EXIT;
    }
    return done;
}

} // namespace
} // namespace kv

extern "C" {

constinit const MxClass kvurl_context_class = {
    .class_name = "URLContext",
    .item_name = kv::url_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = 0,
    .parent_context_field = 0,
    .child_next = kv::url_child_next,
    .child_class_next = kv::url_child_class_next,
    .category = MX_CLASS_CATEGORY_NA,
    .get_category = nullptr,
};

int kv_check_interrupt(const MxIOInterruptCB *cb)
{
    if (!cb || !cb->callback)
        return 0;
    return cb->callback(cb->opaque);
}

const URLProtocol *kvurl_protocol_next(const URLProtocol *prev)
{
    const URLProtocol *const *begin = kv::g_protocols;
    const URLProtocol *const *end = begin + kv::g_protocol_count;
    if (!prev)
        return kv::g_protocol_count ? kv::g_protocols[0] : nullptr;
    // For an unknown prev, find returns end, so the range test also gives nullptr there, as it
    // does behind the last record.
    const URLProtocol *const *at = std::find(begin, end, prev);
    return at + 1 < end ? at[1] : nullptr;
}

int kvurl_register_protocol(const URLProtocol *protocol, int record_size)
{
    if (!protocol)
        return MXERROR(EINVAL);
    const URLProtocol *const *begin = kv::g_protocols;
    const URLProtocol *const *end = begin + kv::g_protocol_count;
    // Tested before the capacity, so registering a known record again succeeds even when the
    // registry is full.
    if (std::find(begin, end, protocol) != end)
        return 0;
    if (kv::g_protocol_count == KVURL_MAX_PROTOCOLS)
        return MXERROR(ENOSPC);
    if (record_size >= 0 && static_cast<size_t>(record_size) < sizeof(URLProtocol)) {
        // An older, shorter record: the missing members read as zero. The
        // copy lives as long as the registry.
        auto *full = static_cast<URLProtocol *>(mx_mallocz(sizeof(URLProtocol)));
        if (!full)
            return MXERROR(ENOMEM);
        std::memcpy(static_cast<void *>(full), protocol, static_cast<size_t>(record_size));
        protocol = full;
    }
    kv::g_protocols[kv::g_protocol_count++] = protocol;
    return 0;
}

// *opaque is the cursor: start with it null and pass it back unchanged. After the last protocol it
// is null again, so a further call starts over. A nonzero output lists protocols that can write,
// zero those that can read.
const char *mxio_enum_protocols(void **opaque, int output)
{
    auto *p = static_cast<const URLProtocol *>(*opaque);
    while ((p = kvurl_protocol_next(p))) {
        if (output ? p->write != nullptr : p->read != nullptr)
            break;
    }
    *opaque = const_cast<URLProtocol *>(p);
    return p ? p->name : nullptr;
}

int kv_network_init(void)
{
    if (!kv::g_network_inited)
        mx_log(nullptr, MX_LOG_WARNING,
               "Using network protocols without global network initialization. Please use mxformat_network_init(), "
               "this will become mandatory later.\n");
    return 0;
}

void kv_network_close(void) {}

int mxformat_network_init(void)
{
    kv::g_network_inited = true;
    return 0;
}

int mxformat_network_deinit(void)
{
    return 0;
}

int kvurl_alloc(URLContext **out, const char *url, int flags, const MxIOInterruptCB *int_cb)
{
    *out = nullptr;
    if (!url)
        return MXERROR(EINVAL);
    if (!kv::g_protocol_count)
        mx_log(nullptr, MX_LOG_WARNING, "No URL Protocols are registered. Missing call to mx_register_all()?\n");
    const URLProtocol *prot = kv::find_protocol(url);
    if (!prot)
        return MXERROR_PROTOCOL_NOT_FOUND;
    if ((prot->flags & URL_PROTOCOL_NETWORK) && kv_network_init() < 0)
        return MXERROR(EIO);

    const size_t len = std::strlen(url);
    // Record and URL share one block, so freeing h frees the file name too. A URL of 10 characters
    // adds 11 bytes. The zero fill leaves the instance unconnected and without an interrupt
    // callback.
    auto *h = static_cast<URLContext *>(mx_mallocz(sizeof(URLContext) + len + 1));
    if (!h)
        return MXERROR(ENOMEM);
    h->mx_class = &kvurl_context_class;
    h->filename = reinterpret_cast<char *>(h + 1);
    std::memcpy(h->filename, url, len + 1);
    h->prot = prot;
    h->flags = flags;
    if (int_cb)
        h->interrupt_callback = *int_cb;
    if (prot->priv_data_size > 0) {
        h->priv_data = mx_mallocz(static_cast<size_t>(prot->priv_data_size));
        if (!h->priv_data) {
            mx_free(h);
            return MXERROR(ENOMEM);
        }
        // The option functions find the table through the class pointer at the start of the block,
        // so it is stored first. Defaults come before the URL's own options, which would otherwise
        // be overwritten.
        if (prot->priv_data_class) {
            *static_cast<const MxClass **>(h->priv_data) = prot->priv_data_class;
            mx_opt_set_defaults(h->priv_data);
            const int r = kv::apply_url_options(h);
            if (r < 0) {
                kv::free_instance(h);
                return r;
            }
        }
    }
    *out = h;
    return 0;
}

int kvurl_connect(URLContext *h, MxDictionary **options)
{
    const URLProtocol *p = h->prot;
    const int r = p->open_with_options ? p->open_with_options(h, h->filename, h->flags, options)
                                       : p->open ? p->open(h, h->filename, h->flags) : MXERROR(ENOSYS);
    if (r)
        return r;
    h->is_connected = 1;
    // Probes seeking for writers and for "file" only; for other readers is_streamed stays as the
    // protocol's open function left it.
    if (((h->flags & MXIO_FLAG_WRITE) || !std::strcmp(p->name, "file")) && !h->is_streamed)
        if (!p->seek || p->seek(h, 0, SEEK_SET) < 0)
            h->is_streamed = 1;
    return 0;
}

int kvurl_open(URLContext **out, const char *url, int flags, const MxIOInterruptCB *int_cb, MxDictionary **options)
{
    int r = kvurl_alloc(out, url, flags, int_cb);
    if (r < 0)
        return r;
    URLContext *h = *out;
    // Applied after the options inside the URL, so for a key given in both places the dictionary's
    // value holds.
    if (options && h->prot->priv_data_class && h->priv_data) {
        r = mx_opt_set_dict(h->priv_data, options);
        if (r < 0) {
            kvurl_close(h);
            *out = nullptr;
            return r;
        }
    }
    r = kvurl_connect(h, options);
    if (r < 0) {
        // is_connected is still 0 after a failed open, so the protocol's close function is not
        // called; its open function has to release what it acquired.
        kvurl_close(h);
        *out = nullptr;
        return r;
    }
    return 0;
}

int kvurl_read(URLContext *h, unsigned char *buf, int size)
{
    if (!(h->flags & MXIO_FLAG_READ) || !h->prot->read)
        return MXERROR(EIO);
    return kv::retry_transfer(h, buf, size, 1, h->prot->read);
}

int kvurl_read_complete(URLContext *h, unsigned char *buf, int size)
{
    if (!(h->flags & MXIO_FLAG_READ) || !h->prot->read)
        return MXERROR(EIO);
    return kv::retry_transfer(h, buf, size, size, h->prot->read);
}

int kvurl_write(URLContext *h, const unsigned char *buf, int size)
{
    if (!(h->flags & MXIO_FLAG_WRITE) || !h->prot->write)
        return MXERROR(EIO);
    // A packet must go out whole, so an oversized one is refused rather than split. 0 means no
    // limit.
    if (h->max_packet_size && size > h->max_packet_size)
        return MXERROR(EIO);
    return kv::retry_transfer(h, buf, size, size, h->prot->write);
}

int64_t kvurl_seek(URLContext *h, int64_t pos, int whence)
{
    if (!h->prot->seek)
        return MXERROR(ENOSYS);
    return h->prot->seek(h, pos, whence & ~MXSEEK_FORCE);
}

int kvurl_close(URLContext *h)
{
    if (!h)
        return 0;
    int r = 0;
    // An instance that was allocated but never connected has nothing for the protocol to close.
    // The result is kept in r because h is gone by the time it is returned.
    if (h->is_connected && h->prot->close)
        r = h->prot->close(h);
    if (h->prot->flags & URL_PROTOCOL_NETWORK)
        kv_network_close();
    kv::free_instance(h);
    return r;
}

int64_t kvurl_size(URLContext *h)
{
    if (!h->prot->seek)
        return MXERROR(ENOSYS);
    int64_t size = h->prot->seek(h, 0, MXSEEK_SIZE);
    if (size >= 0)
        return size;
    // Fallback for protocols that do not answer MXSEEK_SIZE: the offset of the last byte plus one
    // is the size, so 99 means 100 bytes. The position is saved first and restored afterwards.
    const int64_t here = h->prot->seek(h, 0, SEEK_CUR);
    if (here < 0)
        return here;
    size = h->prot->seek(h, -1, SEEK_END);
    if (size < 0)
        return size;
    size++;
    h->prot->seek(h, here, SEEK_SET);
    return size;
}

int kvurl_get_file_handle(URLContext *h)
{
    if (!h->prot->get_file_handle)
        return -1;
    return h->prot->get_file_handle(h);
}

int kvurl_shutdown(URLContext *h, int flags)
{
    if (!h->prot->shutdown)
        return MXERROR(EINVAL);
    return h->prot->shutdown(h, flags);
}

int mxio_check(const char *url, int flags)
{
    URLContext *h = nullptr;
    int r = kvurl_alloc(&h, url, flags, nullptr);
    if (r < 0)
        return r;
    // A check function answers without opening the resource. Otherwise a successful connect counts
    // as proof, and all requested flags are reported as granted.
    if (h->prot->check) {
        r = h->prot->check(h, flags);
    } else {
        r = kvurl_connect(h, nullptr);
        if (r >= 0)
            r = flags;
    }
    kvurl_close(h);
    return r;
}

} // extern "C"
