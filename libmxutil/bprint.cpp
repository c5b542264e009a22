// MxBPrint: the growing text buffer.
#include "libmxutil/bprint.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

static_assert(sizeof(MxBPrint) == MX_BPRINT_RECORD_SIZE, "MxBPrint is 1024 bytes");

namespace kv {
namespace {

constexpr unsigned internal_size = sizeof(MxBPrint::reserved_internal_buffer);

// A record over a caller's buffer never uses its internal area, which then
// carries this mark; a record that moved to the heap clears it.
constexpr char caller_mark[] = "\x01kvcaller";

// Clearing is needed on each move to the heap, as text left in the internal area could otherwise
// be taken for the mark.
void set_caller_mark(MxBPrint *buf, bool on)
{
    if (on)
        std::memcpy(buf->reserved_internal_buffer, caller_mark, sizeof(caller_mark));
    else
        buf->reserved_internal_buffer[0] = 0;
}

// The text lives in a heap block of ours (not the internal area, not the
// caller's storage).
bool is_allocated(const MxBPrint *buf)
{
    return buf->str != buf->reserved_internal_buffer &&
           std::memcmp(buf->reserved_internal_buffer, caller_mark, sizeof(caller_mark)) != 0;
}

unsigned room(const MxBPrint *buf)
{
    // len may exceed size after truncation, so it is clamped and the room is then 0. The result
    // includes the byte for the terminator.
    return buf->size - (buf->len < buf->size ? buf->len : buf->size);
}

// Grows the storage for `extra` more bytes of text. Fails when growth is not
// allowed, when the text is already truncated, or on allocation failure.
int grow_storage(MxBPrint *buf, unsigned extra)
{
    // Equal sizes mean the ceiling is reached; this also keeps a caller's buffer from being
    // reallocated, since its size and size_max start equal.
    if (buf->size == buf->size_max)
        return MXERROR(EIO);
    if (!mx_bprint_is_complete(buf))
        return MXERROR_INVALIDDATA;
    // The sum is capped at UINT_MAX instead of wrapping to a small size.
    unsigned min_size = buf->len + 1 + (extra < UINT_MAX - buf->len - 1 ? extra : UINT_MAX - buf->len - 1);
    // Doubles the storage up to the ceiling, or takes min_size when that is larger: with size
    // 1004, len 1000 and extra 1500, doubling gives 2008 but 2501 bytes are needed.
    unsigned new_size = buf->size > buf->size_max / 2 ? buf->size_max : buf->size * 2;
    if (new_size < min_size)
        new_size = min_size < buf->size_max ? min_size : buf->size_max;
    char *old = is_allocated(buf) ? buf->str : nullptr;
    char *grown = static_cast<char *>(mx_realloc(old, new_size));
    if (!grown)
        return MXERROR(ENOMEM);
    if (!old) {
        std::memcpy(grown, buf->str, buf->len + 1);
        set_caller_mark(buf, false);
    }
    buf->str = grown;
    buf->size = new_size;
    return 0;
}

// Counts `extra` more bytes (truncated or not) and terminates the stored text.
void advance(MxBPrint *buf, unsigned extra)
{
    // len stops at UINT_MAX - 5, so that len + 1 cannot wrap elsewhere.
    unsigned limit = UINT_MAX - 5 - buf->len;
    buf->len += extra < limit ? extra : limit;
    if (buf->size)
        buf->str[buf->len < buf->size - 1 ? buf->len : buf->size - 1] = 0;
}

} // namespace
} // namespace kv

extern "C" void mx_bprint_init(MxBPrint *buf, unsigned size_init, unsigned size_max)
{
    if (size_max == MX_BPRINT_SIZE_AUTOMATIC)
        size_max = kv::internal_size;
    buf->str = buf->reserved_internal_buffer;
    buf->len = 0;
    buf->size = size_max < kv::internal_size ? size_max : kv::internal_size;
    buf->size_max = size_max;
    *buf->str = 0;
    // grow_storage adds the terminator's byte itself, hence the - 1. Its failure is not reported,
    // and the internal area then stays in use.
    if (size_init > buf->size)
        kv::grow_storage(buf, size_init - 1);
}

extern "C" void mx_bprint_init_for_buffer(MxBPrint *buf, char *buffer, unsigned size)
{
    buf->str = buffer;
    buf->len = 0;
    buf->size = size;
    buf->size_max = size;
    kv::set_caller_mark(buf, true);
    if (size)
        *buf->str = 0;
}

extern "C" void mx_bprintf(MxBPrint *buf, const char *fmt, ...)
{
    int extra;
    for (;;) {
        unsigned room = kv::room(buf);
        char *dst = room ? buf->str + buf->len : nullptr;
        // vsnprintf uses up the argument list, so each pass starts a new one.
        va_list vl;
        va_start(vl, fmt);
        extra = std::vsnprintf(dst, room, fmt, vl);
        va_end(vl);
        if (extra <= 0)
            return;
        // Strictly less, because the terminator needs a byte too. When growth fails, the truncated
        // text stays and extra is still counted.
        if (static_cast<unsigned>(extra) < room)
            break;
        if (kv::grow_storage(buf, static_cast<unsigned>(extra)) < 0)
            break;
    }
    kv::advance(buf, static_cast<unsigned>(extra));
}

extern "C" void mx_bprint_chars(MxBPrint *buf, char c, unsigned n)
{
    unsigned room;
    for (;;) {
        room = kv::room(buf);
        if (n < room)
            break;
        if (kv::grow_storage(buf, n) < 0)
            break;
    }
    // If growth was refused with 10 bytes of room and n = 20, 9 characters are stored and len
    // still rises by 20.
    if (room)
        std::memset(buf->str + buf->len, c, n < room - 1 ? n : room - 1);
    kv::advance(buf, n);
}

extern "C" void mx_bprint_clear(MxBPrint *buf)
{
    if (buf->len) {
        if (buf->size)
            *buf->str = 0;
        buf->len = 0;
    }
}

extern "C" int mx_bprint_finalize(MxBPrint *buf, char **ret)
{
    unsigned kept = buf->len + 1 < buf->size ? buf->len + 1 : buf->size;
    int res = 0;
    if (ret) {
        char *str;
        if (kv::is_allocated(buf)) {
            str = static_cast<char *>(mx_realloc(buf->str, kept));
            // A failed shrink leaves the old block valid, so it is handed over as it is.
            if (!str)
                str = buf->str;
        } else {
            str = static_cast<char *>(mx_malloc(kept));
            if (str)
                std::memcpy(str, buf->str, kept);
            else
                res = MXERROR(ENOMEM);
        }
        *ret = str;
    } else if (kv::is_allocated(buf)) {
        mx_free(buf->str);
    }
    buf->str = nullptr;
    // kept exceeds len exactly when the text was complete, so mx_bprint_is_complete gives the same
    // answer as before.
    buf->size = kept;
    return res;
}
