// Buffered byte I/O: refill, flush, the readers and writers, seeking.

#include "libmxformat/mxio.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "libmxformat/mxio_internal.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/crc.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// The largest buffer a refill keeps; a buffer grown by probing is cut back
// to this on the next refill from its start.
int max_buffer_size(const MxIOContext *s)
{
    // A packet protocol's size wins over everything else, because one read has to be able to hold
    // a whole packet.
    if (s->max_packet_size)
        return s->max_packet_size;
    return s->natural_buffer_size > 0 ? s->natural_buffer_size : MXIO_BUFFER_SIZE;
}

// Feeds the bytes from checksum_start up to end but does not advance checksum_start. A caller that
// goes on using the buffer must reset it, or the same bytes would be counted twice.
void feed_checksum(MxIOContext *s, const unsigned char *end)
{
    if (end > s->checksum_start)
        s->checksum = s->update_checksum(s->checksum, s->checksum_start,
                                         static_cast<unsigned>(end - s->checksum_start));
}

// Gets more input with a single read_packet call. New bytes are appended while a stream protocol
// still has room, otherwise they overwrite the buffer from its start. With a 100-byte buffer
// holding 60, the read goes to offset 60 with length 40, and the 60 old bytes stay reachable for a
// seek back.
void refill(MxIOContext *s)
{
    const int used = static_cast<int>(s->data_end - s->buffer);
    unsigned char *dst = s->buffer;
    int len = s->buffer_size;
    if (!s->max_packet_size && used < s->buffer_size) {
        dst = s->data_end;
        len = s->buffer_size - used;
    }

    if (!s->read_packet && s->cursor >= s->data_end)
        s->eof = 1;
    if (s->eof)
        return;

    bool fed = false;
    // Starting over at the buffer's first byte destroys the old contents, so whatever the checksum
    // has not yet seen must be fed before the read.
    if (s->update_checksum && dst == s->buffer) {
        feed_checksum(s, s->data_end);
        s->checksum_start = s->buffer;
        fed = true;
    }

    if (!s->read_packet) {
        s->eof = 1;
        return;
    }

    const int largest = max_buffer_size(s);
    if (s->buffer_size > largest) {
        // Keep the checksum whole when appending would have kept the bytes.
        if (s->update_checksum && !fed)
            feed_checksum(s, s->data_end);
        // On allocation failure the old buffer is read into from its start.
        kvio_set_buf_size(s, largest);
        if (s->update_checksum)
            s->checksum_start = s->buffer;
        dst = s->buffer;
        len = s->buffer_size;
    }

    // Set by a real seek and used up here: the first refill after it is kept small, since the
    // reader may want just a few bytes before seeking again.
    if (s->short_refill && !s->max_packet_size) {
        s->short_refill = 0;
        len = std::min(len, MXIO_BUFFER_SIZE);
    }
    const int n = s->read_packet(s->opaque, dst, len);
    if (n <= 0) {
        // The buffer keeps its bytes so that a seek back still finds them.
        s->eof = 1;
        if (n < 0)
            s->error = n;
        return;
    }
    // In read mode pos is the stream offset of data_end, not of the cursor. mxio_seek() and
    // mxio_tell() rely on that to compute positions.
    s->pos += n;
    s->bytes_read += n;
    s->cursor = dst;
    s->data_end = dst + n;
}

void write_out(MxIOContext *s, const unsigned char *data, int len)
{
    // The first write error sticks: once it is stored, later data is dropped without calling
    // write_packet, while the callers still advance pos. The error surfaces in mxio_flush() or
    // mxio_close().
    if (s->write_packet && !s->error) {
        const int r = s->write_packet(s->opaque, data, len);
        if (r < 0)
            s->error = r;
    }
}

// End of the bytes waiting to be sent. A seek back inside the buffer leaves the cursor below data
// already written, and cursor_max remembers how far that reached: write 10 bytes, seek to 4, and
// 10 bytes are still pending.
unsigned char *pending_end(MxIOContext *s)
{
    return std::max(s->cursor, s->cursor_max ? s->cursor_max : s->buffer);
}

void flush_buffer(MxIOContext *s)
{
    unsigned char *end = pending_end(s);
    if (end > s->buffer) {
        write_out(s, s->buffer, static_cast<int>(end - s->buffer));
        if (s->update_checksum) {
            feed_checksum(s, end);
            s->checksum_start = s->buffer;
        }
        // In write mode pos is the stream offset of the buffer's first byte, so it moves on by
        // what has just left the buffer.
        s->pos += end - s->buffer;
    }
    s->cursor = s->buffer;
    s->cursor_max = s->buffer;
}

// Empty read result: the stored error, end of input after one retry, or 0.
int empty_read_result(MxIOContext *s)
{
    if (s->error)
        return s->error;
    // The end may have been temporary, for instance in a file that is still growing, so one more
    // refill is tried. If it brings data the result is 0, and the bytes wait in the buffer for the
    // next call.
    if (s->eof) {
        s->eof = 0;
        refill(s);
        if (s->eof)
            return MXERROR_EOF;
    }
    return 0;
}

const char *io_item_name(void *)
{
    return "MxIOContext";
}

void *io_child_next(void *obj, void *prev)
{
    // The cast relies on opaque being a URLContext, which holds for contexts made by
    // kvio_open_on_url(), the function that sets this class.
    auto *s = static_cast<MxIOContext *>(obj);
    return prev ? nullptr : s->opaque;
}

const MxClass *io_child_class_next(const MxClass *prev)
{
    return prev ? nullptr : &kvurl_context_class;
}


template <int N, bool Big> void write_int(MxIOContext *s, uint64_t v)
{
    // Strictly greater, so that at least one free byte remains afterwards: mxio_w8() stores before
    // it checks for room. With exactly N bytes left, the byte-wise path below runs and its last
    // mxio_w8() flushes the full buffer.
    if (s->data_end - s->cursor > N) {
        for (int i = 0; i < N; i++)
            s->cursor[i] = static_cast<unsigned char>(v >> (Big ? 8 * (N - 1 - i) : 8 * i));
        s->cursor += N;
        return;
    }
    for (int i = 0; i < N; i++)
        mxio_w8(s, static_cast<int>((v >> (Big ? 8 * (N - 1 - i) : 8 * i)) & 0xFF));
}

template <int N, bool Big> uint64_t read_int(MxIOContext *s)
{
    if (s->data_end - s->cursor >= N) {
        uint64_t v = 0;
        for (int i = 0; i < N; i++)
            v |= static_cast<uint64_t>(s->cursor[i]) << (Big ? 8 * (N - 1 - i) : 8 * i);
        s->cursor += N;
        return v;
    }
    // The value straddles a refill or the end of input. Past the end mxio_r8() supplies zeros, so
    // a truncated integer comes back without an error of its own.
    uint64_t v = 0;
    for (int i = 0; i < N; i++)
        v |= static_cast<uint64_t>(mxio_r8(s)) << (Big ? 8 * (N - 1 - i) : 8 * i);
    return v;
}


// Converts UTF-16 to UTF-8 and returns the bytes consumed, terminator included. Decoding goes on
// after buf is full, so the stream position does not depend on buflen. A zero unit, a broken
// surrogate pair or fewer than two remaining bytes ends the string; an odd last byte of maxlen is
// left unread.
template <unsigned (*Read16)(MxIOContext *)> int get_str16(MxIOContext *s, int maxlen, char *buf, int buflen)
{
    if (buflen <= 0)
        return MXERROR(EINVAL);
    int consumed = 0;
    int out = 0;
    auto put = [&](unsigned b) {
        if (out < buflen - 1)
            buf[out++] = static_cast<char>(b);
    };
    while (maxlen - consumed >= 2) {
        uint32_t c = Read16(s);
        consumed += 2;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (maxlen - consumed < 2)
                break;
            const uint32_t lo = Read16(s);
            consumed += 2;
            if (lo < 0xDC00 || lo > 0xDFFF)
                break;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600,
            // which the last branch below writes as F0 9F 98 80.
            c = 0x10000 + (c - 0xD800) * 1024 + (lo - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            break;
        }
        if (!c)
            break;
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    buf[out] = 0;
    return consumed;
}


int url_read_cb(void *opaque, uint8_t *buf, int size)
{
    return kvurl_read(static_cast<URLContext *>(opaque), buf, size);
}

int url_write_cb(void *opaque, const uint8_t *buf, int size)
{
    return kvurl_write(static_cast<URLContext *>(opaque), buf, size);
}

int64_t url_seek_cb(void *opaque, int64_t pos, int whence)
{
    return kvurl_seek(static_cast<URLContext *>(opaque), pos, whence);
}

int url_pause_cb(void *opaque, int pause)
{
    // There is no check for a missing read_pause here: kvio_open_on_url() installs this callback
    // just for protocols that have one. The same goes for url_read_seek_cb().
    auto *h = static_cast<URLContext *>(opaque);
    return h->prot->read_pause(h, pause);
}

int64_t url_read_seek_cb(void *opaque, int stream_index, int64_t timestamp, int flags)
{
    auto *h = static_cast<URLContext *>(opaque);
    return h->prot->read_seek(h, stream_index, timestamp, flags);
}

} // namespace
} // namespace kv

extern "C" {

constinit const MxClass kvio_context_class = {
    .class_name = "MxIOContext",
    .item_name = kv::io_item_name,
    .options = nullptr,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = 0,
    .parent_context_field = 0,
    .child_next = kv::io_child_next,
    .child_class_next = kv::io_child_class_next,
    .category = MX_CLASS_CATEGORY_NA,
    .get_category = nullptr,
};

// On success the context takes over buffer, which must come from the mx_malloc() family because it
// is later released with mx_free(); on failure it stays the caller's. data_end means the end of
// free space when writing, but the end of valid data when reading, so a reader starts out empty.
MxIOContext *mxio_alloc_context(unsigned char *buffer, int buffer_size, int writable, void *opaque,
                                int (*read_packet)(void *, uint8_t *, int),
                                int (*write_packet)(void *, const uint8_t *, int),
                                int64_t (*seek)(void *, int64_t, int))
{
    auto *s = static_cast<MxIOContext *>(mx_mallocz(sizeof(MxIOContext)));
    if (!s)
        return nullptr;
    s->buffer = buffer;
    s->buffer_size = buffer_size;
    s->cursor = buffer;
    s->cursor_max = buffer;
    s->opaque = opaque;
    s->writable = writable;
    s->data_end = writable ? buffer + buffer_size : buffer;
    s->read_packet = read_packet;
    s->write_packet = write_packet;
    s->seek = seek;
    s->seekable = MXIO_SEEKABLE_NORMAL;
    if (!writable && !read_packet) {
        // A fixed block of memory: all of it is readable at once.
        s->pos = buffer_size;
        s->data_end = buffer + buffer_size;
    }
    return s;
}

// Replaces the buffer and drops its contents, unread or unsent, without adjusting pos, so those
// bytes must be dealt with beforehand. The new block is allocated first, which leaves the context
// untouched on failure.
int kvio_set_buf_size(MxIOContext *s, int buf_size)
{
    if (!s || buf_size <= 0)
        return MXERROR(EINVAL);
    auto *buffer = static_cast<unsigned char *>(mx_malloc(static_cast<size_t>(buf_size)));
    if (!buffer)
        return MXERROR(ENOMEM);
    mx_free(s->buffer);
    s->buffer = buffer;
    s->buffer_size = buf_size;
    s->cursor = buffer;
    s->cursor_max = buffer;
    s->data_end = s->writable ? buffer + buf_size : buffer;
    if (s->update_checksum)
        s->checksum_start = buffer;
    return 0;
}

int mxio_flush(MxIOContext *s)
{
    if (!s)
        return MXERROR(EINVAL);
    if (!s->writable)
        return 0;
    // A cursor moved back inside the buffer stays where it was: everything
    // written is sent, then the stream is put back.
    const int64_t back = s->cursor - kv::pending_end(s);
    // back is zero or negative: with 10 bytes pending and the cursor at 4 it is -6, and after the
    // flush has moved the position to 10 the seek returns it to 4.
    kv::flush_buffer(s);
    s->needs_flush = 0;
    if (back)
        mxio_seek(s, back, SEEK_CUR);
    return s->error < 0 ? s->error : 0;
}

// Frees the buffer and the context and closes the URLContext held in opaque, so it suits contexts
// opened on a URL and not ones with some other opaque. A flush error takes precedence over a close
// error.
int mxio_close(MxIOContext *s)
{
    if (!s)
        return 0;
    int ret = 0;
    if (s->writable) {
        kv::flush_buffer(s);
        ret = s->error < 0 ? s->error : 0;
    } else {
        mx_log(s->mx_class ? s : nullptr, MX_LOG_DEBUG, "Statistics: %" PRId64 " bytes read, %d seeks\n", s->bytes_read, s->seek_count);
    }
    // Fetched before the context is freed, because the URL is closed last, after the final flush
    // has gone through it.
    auto *h = static_cast<URLContext *>(s->opaque);
    mx_free(s->buffer);
    mx_free(s);
    const int r = kvurl_close(h);
    return ret < 0 ? ret : r;
}

// ---- writing ----

void mxio_w8(MxIOContext *s, int b)
{
    *s->cursor++ = static_cast<unsigned char>(b);
    // Flushing as soon as the buffer fills, not before the next store, keeps the rule that there
    // is room for one more byte on entry.
    if (s->cursor >= s->data_end)
        kv::flush_buffer(s);
}

void kvio_fill(MxIOContext *s, int b, int count)
{
    while (count > 0) {
        const int len = std::min(static_cast<int>(s->data_end - s->cursor), count);
        std::memset(s->cursor, b, static_cast<size_t>(len));
        s->cursor += len;
        if (s->cursor >= s->data_end)
            kv::flush_buffer(s);
        count -= len;
    }
}

void mxio_write(MxIOContext *s, const unsigned char *buf, int size)
{
    // Direct mode sends older buffered bytes first to keep the order, then passes the caller's
    // block on whole. An active checksum rules this out, since it is computed from the buffer.
    if (s->direct && !s->update_checksum) {
        mxio_flush(s);
        if (size > 0) {
            kv::write_out(s, buf, size);
            s->pos += size;
        }
        return;
    }
    while (size > 0) {
        // With nothing pending, a block of a whole buffer or more goes out
        // from the caller's memory: buffering it only adds a copy. Packet
        // protocols and checksums keep the buffer.
        if (size >= s->buffer_size && !s->max_packet_size && !s->update_checksum && s->cursor == s->buffer &&
            kv::pending_end(s) == s->buffer) {
            kv::write_out(s, buf, size);
            s->pos += size;
            return;
        }
        // Tops up the buffer and flushes it when full. With a 100-byte buffer holding 30, a
        // 250-byte write copies 70 and flushes; the remaining 180 then take the unbuffered path
        // above.
        const int len = std::min(static_cast<int>(s->data_end - s->cursor), size);
        std::memcpy(s->cursor, buf, static_cast<size_t>(len));
        s->cursor += len;
        if (s->cursor >= s->data_end)
            kv::flush_buffer(s);
        buf += len;
        size -= len;
    }
}

void mxio_wl16(MxIOContext *s, unsigned int v) { kv::write_int<2, false>(s, v); }
void mxio_wb16(MxIOContext *s, unsigned int v) { kv::write_int<2, true>(s, v); }
// The 24-bit writers send the low three bytes and ignore the top byte of v.
void mxio_wl24(MxIOContext *s, unsigned int v) { kv::write_int<3, false>(s, v); }
void mxio_wb24(MxIOContext *s, unsigned int v) { kv::write_int<3, true>(s, v); }
void mxio_wl32(MxIOContext *s, unsigned int v) { kv::write_int<4, false>(s, v); }
void mxio_wb32(MxIOContext *s, unsigned int v) { kv::write_int<4, true>(s, v); }
void mxio_wl64(MxIOContext *s, uint64_t v) { kv::write_int<8, false>(s, v); }
void mxio_wb64(MxIOContext *s, uint64_t v) { kv::write_int<8, true>(s, v); }

// NULL is written like an empty string, as a single zero byte. The returned count includes the
// terminator.
int mxio_put_str(MxIOContext *s, const char *str)
{
    if (!str) {
        mxio_w8(s, 0);
        return 1;
    }
    const size_t len = std::strlen(str) + 1;
    mxio_write(s, reinterpret_cast<const unsigned char *>(str), static_cast<int>(len));
    return static_cast<int>(len);
}

// Converts UTF-8 to UTF-16LE and returns the bytes written, including the two of the terminator.
// Invalid input cuts the string short but still gets a terminator.
int mxio_put_str16le(MxIOContext *s, const char *str)
{
    const auto *p = reinterpret_cast<const unsigned char *>(str ? str : "");
    int written = 0;
    while (*p) {
        // Decode one UTF-8 sequence; an invalid one ends the string.
        uint32_t c = *p++;
        int extra = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            if (c >= 0xF0)
                break;
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            break;
        }
        bool bad = false;
        for (int i = 0; i < extra; i++) {
            // The string's own zero terminator fails this test too, so a sequence cut off at the
            // end cannot make the loop run past it.
            if ((*p & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (bad || c > 0x10FFFF)
            break;
        if (c < 0x10000) {
            mxio_wl16(s, c);
            written += 2;
        } else {
            // Splits a code point above 0xFFFF into a surrogate pair: 0x10437 becomes 0x437, whose
            // top part 1 gives D801 and whose low ten bits 0x37 give DC37.
            c -= 0x10000;
            mxio_wl16(s, 0xD800 | (c >> 10));
            mxio_wl16(s, 0xDC00 | (c & 0x3FF));
            written += 4;
        }
    }
    mxio_wl16(s, 0);
    return written + 2;
}

// Formats into a fixed buffer, so at most 4095 bytes are written. The return value is that of
// vsnprintf(), the length of the full text even when it was cut.
int mxio_printf(MxIOContext *s, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const int ret = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    mxio_write(s, reinterpret_cast<const unsigned char *>(buf), static_cast<int>(std::strlen(buf)));
    return ret;
}

// Writes 7-bit groups, highest first, with the top bit set on all but the last byte. 300 needs two
// bytes: 0x80 | 2 = 0x82, then 300 & 0x7F = 0x2C. kvio_read_varlen() is the inverse.
void kv_put_v(MxIOContext *s, uint64_t val)
{
    for (int i = kv_get_v_length(val) - 1; i > 0; i--)
        mxio_w8(s, static_cast<int>(0x80 | ((val >> (7 * i)) & 0x7F)));
    mxio_w8(s, static_cast<int>(val & 0x7F));
}

int kv_get_v_length(uint64_t val)
{
    // Starts at 1 because zero still takes a byte; the largest 64-bit value takes 10.
    int n = 1;
    while (val >>= 7)
        n++;
    return n;
}

// ---- seeking ----

int64_t mxio_seek(MxIOContext *s, int64_t offset, int whence)
{
    if (!s)
        return MXERROR(EINVAL);
    whence &= ~MXSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return MXERROR(EINVAL);

    // Stream offset of the buffer's first byte. When reading, pos belongs to data_end: with pos
    // 100 and 40 bytes buffered this is 60, so a seek to 75 gives delta 15 and just moves the
    // cursor.
    const int64_t buffer_pos = s->pos - (s->writable ? 0 : s->data_end - s->buffer);
    if (whence == SEEK_CUR) {
        const int64_t current = buffer_pos + (s->cursor - s->buffer);
        if (offset == 0)
            return current;
        offset += current;
    }
    const int64_t delta = offset - buffer_pos;
    const bool direct_seek = s->direct && s->seek;
    // In write mode only bytes already written may be reached inside the
    // buffer; past them lies memory that was never filled.
    if (s->writable)
        s->cursor_max = kv::pending_end(s);
    const int64_t reachable = s->writable ? s->cursor_max - s->buffer : s->data_end - s->buffer;

    if (!s->needs_flush && !direct_seek && delta >= 0 && delta <= reachable) {
        s->cursor = s->buffer + delta;
    } else if (!s->writable && delta >= 0 && !direct_seek &&
               (!s->seekable || delta <= (s->data_end - s->buffer) + MXIO_SHORT_SEEK_THRESHOLD)) {
        // The target lies a short way ahead, or the source cannot seek, so the gap is read and
        // discarded. The last refill may overshoot; the cursor is then set back from data_end by
        // pos - offset.
        while (s->pos < offset && !s->eof)
            kv::refill(s);
        if (s->eof)
            return MXERROR_EOF;
        s->cursor = s->data_end - (s->pos - offset);
    } else {
        // Pending bytes belong to the old position and must go out before the target moves.
        // needs_flush then keeps later seeks out of the in-buffer shortcut until mxio_flush()
        // clears it.
        if (s->writable) {
            kv::flush_buffer(s);
            s->needs_flush = 1;
        }
        if (!s->seek)
            return MXERROR(EPIPE);
        const int64_t r = s->seek(s->opaque, offset, SEEK_SET);
        if (r < 0)
            return r;
        s->seek_count++;
        // The buffered bytes come from the old position, so the buffer is declared empty and the
        // next read has to fetch from the new one.
        if (!s->writable) {
            s->data_end = s->buffer;
            s->short_refill = 1;
        }
        s->cursor = s->buffer;
        s->cursor_max = s->buffer;
        s->pos = offset;
    }
    s->eof = 0;
    return offset;
}

int64_t mxio_skip(MxIOContext *s, int64_t offset)
{
    return mxio_seek(s, offset, SEEK_CUR);
}

int64_t mxio_tell(MxIOContext *s)
{
    // mxio_seek(s, 0, SEEK_CUR) without its checks: called for every packet.
    if (!s)
        return MXERROR(EINVAL);
    return s->pos - (s->writable ? 0 : s->data_end - s->buffer) + (s->cursor - s->buffer);
}

int64_t mxio_size(MxIOContext *s)
{
    if (!s)
        return MXERROR(EINVAL);
    if (!s->seek)
        return MXERROR(ENOSYS);
    int64_t size = s->seek(s->opaque, 0, MXSEEK_SIZE);
    if (size >= 0)
        return size;
    // Fallback for sources that cannot report a size: seek to the last byte and add one, so offset
    // 999 means 1000 bytes. This moves the source, which is why it is put back to s->pos, the
    // offset the buffer bookkeeping expects.
    size = s->seek(s->opaque, -1, SEEK_END);
    if (size < 0)
        return size;
    size++;
    s->seek(s->opaque, s->pos, SEEK_SET);
    return size;
}

int mxio_at_eof(MxIOContext *s)
{
    if (!s)
        return 0;
    // eof is set by a refill or read that found nothing, so it may be out of date and is checked
    // with one more refill. While no read has hit the end the answer is 0, even if no bytes
    // remain.
    if (s->eof) {
        s->eof = 0;
        kv::refill(s);
    }
    return s->eof;
}

int mxio_pause(MxIOContext *s, int pause)
{
    if (!s || !s->read_pause)
        return MXERROR(ENOSYS);
    return s->read_pause(s->opaque, pause);
}

int64_t mxio_seek_time(MxIOContext *s, int stream_index, int64_t timestamp, int flags)
{
    if (!s || !s->read_seek)
        return MXERROR(ENOSYS);
    return s->read_seek(s->opaque, stream_index, timestamp, flags);
}

// ---- reading ----

int mxio_r8(MxIOContext *s)
{
    // Returns 0 at the end of input, the same as a real zero byte; callers that must tell them
    // apart check mxio_at_eof().
    if (s->cursor >= s->data_end)
        kv::refill(s);
    if (s->cursor < s->data_end)
        return *s->cursor++;
    return 0;
}

unsigned int mxio_rl16(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<2, false>(s)); }
unsigned int mxio_rl24(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<3, false>(s)); }
unsigned int mxio_rl32(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<4, false>(s)); }
unsigned int mxio_rb16(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<2, true>(s)); }
unsigned int mxio_rb24(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<3, true>(s)); }
unsigned int mxio_rb32(MxIOContext *s) { return static_cast<unsigned>(kv::read_int<4, true>(s)); }

uint64_t mxio_rl64(MxIOContext *s)
{
    // The halves are read in separate statements because each call advances the stream and C++
    // does not fix the evaluation order of the operands of |.
    const uint64_t lo = mxio_rl32(s);
    return lo | static_cast<uint64_t>(mxio_rl32(s)) << 32;
}

uint64_t mxio_rb64(MxIOContext *s)
{
    const uint64_t hi = mxio_rb32(s);
    return hi << 32 | mxio_rb32(s);
}

// Loops until size bytes have arrived or the source gives out. A partial count is returned before
// an error is: the stored error shows up on the next call that gets nothing.
int mxio_read(MxIOContext *s, unsigned char *buf, int size)
{
    const int requested = size;
    while (size > 0) {
        int len = std::min(static_cast<int>(s->data_end - s->cursor), size);
        if (len > 0) {
            std::memcpy(buf, s->cursor, static_cast<size_t>(len));
            buf += len;
            s->cursor += len;
            size -= len;
            continue;
        }
        if ((size >= s->buffer_size || s->direct) && !s->update_checksum) {
            // Reads of a whole buffer or more, and direct reads, go straight
            // into the caller's memory: buffering them only adds a copy.
            if (!s->read_packet) {
                s->eof = 1;
                break;
            }
            len = s->read_packet(s->opaque, buf, size);
            if (len <= 0) {
                s->eof = 1;
                if (len < 0)
                    s->error = len;
                break;
            }
            s->pos += len;
            size -= len;
            buf += len;
            // pos has moved past the buffered bytes, so the buffer must be emptied to keep pos
            // equal to the offset of data_end.
            s->cursor = s->data_end = s->buffer;
        } else {
            kv::refill(s);
            if (s->data_end == s->cursor)
                break;
        }
    }
    if (size == requested)
        return kv::empty_read_result(s);
    return requested - size;
}

// Returns what is buffered after at most one refill, so fewer bytes than size are normal and do
// not mean the end of input.
int mxio_read_partial(MxIOContext *s, unsigned char *buf, int size)
{
    if (size < 0)
        return -1;
    if (s->writable)
        return MXERROR(EINVAL);
    if (s->cursor >= s->data_end)
        kv::refill(s);
    const int len = std::min(static_cast<int>(s->data_end - s->cursor), size);
    std::memcpy(buf, s->cursor, static_cast<size_t>(len));
    s->cursor += len;
    if (!len)
        return kv::empty_read_result(s);
    return len;
}

int mxio_get_str(MxIOContext *s, int maxlen, char *buf, int buflen)
{
    if (buflen <= 0)
        return MXERROR(EINVAL);
    // One byte is reserved for the terminator. With maxlen 10 and buflen 4, the input "abcdef"
    // stores "abc", then the second loop reads on through the zero byte and the result is 7, the
    // bytes consumed.
    const int keep = std::min(buflen - 1, maxlen);
    int i = 0;
    for (; i < keep; i++) {
        buf[i] = static_cast<char>(mxio_r8(s));
        if (!buf[i])
            return i + 1;
    }
    buf[i] = 0;
    for (; i < maxlen; i++)
        if (!mxio_r8(s))
            return i + 1;
    return std::max(maxlen, 0);
}

int mxio_get_str16le(MxIOContext *s, int maxlen, char *buf, int buflen)
{
    return kv::get_str16<mxio_rl16>(s, maxlen, buf, buflen);
}

int mxio_get_str16be(MxIOContext *s, int maxlen, char *buf, int buflen)
{
    return kv::get_str16<mxio_rb16>(s, maxlen, buf, buflen);
}

// Stores the newline as part of the line. An overlong line is still read to its end, and the
// result counts stored bytes, not consumed ones. A zero byte, or the end of input, also ends the
// line.
int kv_get_line(MxIOContext *s, char *buf, int maxlen)
{
    if (maxlen <= 0)
        return 0;
    int i = 0;
    int c;
    do {
        c = mxio_r8(s);
        if (c && i < maxlen - 1)
            buf[i++] = static_cast<char>(c);
    } while (c != '\n' && c);
    buf[i] = 0;
    return i;
}

// Ends at the first byte without the top bit; the zero that mxio_r8() returns at the end of input
// also stops it. Bits beyond 64 are shifted out.
uint64_t kvio_read_varlen(MxIOContext *s)
{
    uint64_t v = 0;
    int c;
    do {
        c = mxio_r8(s);
        v = (v << 7) | static_cast<uint64_t>(c & 0x7F);
    } while (c & 0x80);
    return v;
}

// ---- checksums ----

void kvio_init_checksum(MxIOContext *s, uint32_t (*update)(uint32_t, const uint8_t *, unsigned int), uint32_t checksum)
{
    s->update_checksum = update;
    if (update) {
        s->checksum = checksum;
        // Counting begins at the cursor, so bytes before it are left out even though they are
        // still in the buffer.
        s->checksum_start = s->cursor;
    }
}

uint32_t kvio_get_checksum(MxIOContext *s)
{
    // Feeds up to the cursor and not to data_end, so bytes read ahead but not yet consumed stay
    // out of the result. The call also switches checksumming off.
    if (s->update_checksum)
        kv::feed_checksum(s, s->cursor);
    s->update_checksum = nullptr;
    return s->checksum;
}

uint32_t kv_crc32_update(uint32_t checksum, const uint8_t *buf, unsigned int size)
{
    // Has the signature kvio_init_checksum() expects, so it can be passed there directly.
    return mx_crc(mx_crc_get_table(MX_CRC_32_IEEE), checksum, buf, size);
}

// ---- probe buffer reuse ----

int kvio_reuse_probe_buffer(MxIOContext *s, unsigned char *buf, int buf_size)
{
    if (!s || s->writable || buf_size < 0)
        return MXERROR(EINVAL);
    const int64_t buffered = s->data_end - s->buffer;
    const int64_t buffer_start = s->pos - buffered;
    // A gap between the end of buf and the first buffered byte could not be filled from memory.
    if (buffer_start > buf_size)
        return MXERROR(EINVAL);
    const int64_t new_end = std::max<int64_t>(buf_size, s->pos);
    const int64_t alloc = std::max<int64_t>(s->buffer_size, new_end);
    if (alloc > INT32_MAX)
        return MXERROR(EINVAL);
    if (alloc > buf_size) {
        auto *grown = static_cast<unsigned char *>(mx_realloc(buf, static_cast<size_t>(alloc)));
        if (!grown)
            return MXERROR(ENOMEM);
        buf = grown;
    }
    // Copies the part that buf lacks. With buf_size 2048, pos 3000 and 1500 bytes buffered, the
    // buffer starts at 1500, so 952 bytes are taken from its offset 548.
    if (s->pos > buf_size)
        std::memcpy(buf + buf_size, s->buffer + (buf_size - buffer_start), static_cast<size_t>(s->pos - buf_size));
    mx_free(s->buffer);
    s->buffer = s->cursor = buf;
    s->buffer_size = static_cast<int>(alloc);
    s->pos = new_end;
    s->data_end = buf + new_end;
    s->checksum_start = buf;
    s->eof = 0;
    s->needs_flush = 0;
    return 0;
}

// ---- opening on a URL ----

int kvio_open_on_url(MxIOContext **out, URLContext *h)
{
    *out = nullptr;
    // A packet protocol gets a buffer of exactly one packet, so a full buffer goes out as one
    // packet.
    int buffer_size = h->max_packet_size ? h->max_packet_size : MXIO_BUFFER_SIZE;
    // A regular file behind a stream protocol is read and written in larger
    // blocks: the transfers cost less per byte, the bytes stay the same.
    if (!h->max_packet_size && h->prot && h->prot->get_file_handle) {
        const int fd = kvurl_get_file_handle(h);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            buffer_size = MXIO_FILE_BUFFER_SIZE;
    }
    // Network streams that are only read fill the same larger blocks: a
    // refill takes what has arrived (never waits for the whole block), so
    // a fast peer costs fewer calls and a slow one is not held back.
    if (!h->max_packet_size && h->prot && (h->prot->flags & URL_PROTOCOL_NETWORK) && !(h->flags & MXIO_FLAG_WRITE))
        buffer_size = MXIO_FILE_BUFFER_SIZE;
    auto *buffer = static_cast<unsigned char *>(mx_malloc(static_cast<size_t>(buffer_size)));
    if (!buffer)
        return MXERROR(ENOMEM);
    MxIOContext *s = mxio_alloc_context(buffer, buffer_size, (h->flags & MXIO_FLAG_WRITE) != 0, h,
                                        kv::url_read_cb, kv::url_write_cb, kv::url_seek_cb);
    // The context did not take the buffer, so it is freed here. h is left open on failure;
    // mxio_open2() closes it.
    if (!s) {
        mx_free(buffer);
        return MXERROR(ENOMEM);
    }
    s->direct = h->flags & MXIO_FLAG_DIRECT;
    s->seekable = h->is_streamed ? 0 : MXIO_SEEKABLE_NORMAL;
    s->max_packet_size = h->max_packet_size;
    // Remembered so that refill() can cut the buffer back to this size after probing has enlarged
    // it.
    s->natural_buffer_size = buffer_size;
    if (h->prot) {
        // Left NULL when the protocol lacks the operation, which makes mxio_pause() and
        // mxio_seek_time() return ENOSYS.
        s->read_pause = h->prot->read_pause ? kv::url_pause_cb : nullptr;
        s->read_seek = h->prot->read_seek ? kv::url_read_seek_cb : nullptr;
    }
    s->mx_class = &kvio_context_class;
    *out = s;
    return 0;
}

int mxio_open(MxIOContext **out, const char *url, int flags)
{
    return mxio_open2(out, url, flags, nullptr, nullptr);
}

int mxio_open2(MxIOContext **out, const char *url, int flags, const MxIOInterruptCB *int_cb, MxDictionary **options)
{
    *out = nullptr;
    URLContext *h = nullptr;
    int r = kvurl_open(&h, url, flags, int_cb, options);
    if (r < 0)
        return r;
    r = kvio_open_on_url(out, h);
    if (r < 0) {
        kvurl_close(h);
        return r;
    }
    return 0;
}

} // extern "C"
