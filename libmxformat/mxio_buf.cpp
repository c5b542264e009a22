// Memory-backed write contexts: the dynamic buffer and its packet variant.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Private state of a memory-backed context, followed in the same allocation
// by the context's own I/O buffer of io_buffer_size bytes.
struct MxDynamicBuffer {
    // Offset of the next write. After a seek it may lie beyond size and even beyond
    // allocated_size, since only append makes room.
    int pos;
    int size; // highest byte written
    int allocated_size;
    uint8_t *buffer;
    int io_buffer_size;

    uint8_t *io_buffer() { return reinterpret_cast<uint8_t *>(this) + sizeof(MxDynamicBuffer); }
};

// The byte array never grows beyond this.
constexpr int64_t kMaxDynamicSize = 0x3FFFFFFF;
constexpr int kPadding = 16; // the codec layer's input padding

// Makes at least end bytes available and leaves contents, pos and size alone. On failure the old
// array stays in place and still belongs to d, so the close function can free it.
bool reserve(MxDynamicBuffer *d, int64_t end)
{
    if (end <= d->allocated_size)
        return true;
    int64_t alloc = d->allocated_size ? d->allocated_size : end;
    // The first allocation is exactly end bytes; later ones grow by about half, so that many small
    // writes cost few reallocations. With 100 bytes allocated and end 200, alloc goes 100, 151,
    // 227. As end stays within kMaxDynamicSize plus the padding, the result still fits the int
    // field.
    while (end > alloc)
        alloc += alloc / 2 + 1;
    auto *grown = static_cast<uint8_t *>(mx_realloc(d->buffer, static_cast<size_t>(alloc)));
    if (!grown)
        return false;
    d->buffer = grown;
    d->allocated_size = static_cast<int>(alloc);
    return true;
}

int append(MxDynamicBuffer *d, const uint8_t *buf, int len)
{
    // Summed in 64 bits, because pos may be as high as 0x7FFFFFFF after a seek and an int sum
    // would overflow before the limit is checked.
    const int64_t end = static_cast<int64_t>(d->pos) + len;
    if (len < 0)
        return MXERROR(EINVAL);
    if (end > kMaxDynamicSize)
        return MXERROR(ENOMEM);
    if (!reserve(d, end))
        return MXERROR(ENOMEM);
    // A seek past the end leaves a gap; it reads as zeros, not as old memory.
    if (d->pos > d->size)
        std::memset(d->buffer + d->size, 0, static_cast<size_t>(d->pos - d->size));
    std::memcpy(d->buffer + d->pos, buf, static_cast<size_t>(len));
    d->pos = static_cast<int>(end);
    // Overwriting earlier bytes after a seek back must not shorten the data, so size only moves
    // up.
    d->size = std::max(d->size, d->pos);
    return len;
}

int dyn_write(void *opaque, const uint8_t *buf, int len)
{
    return append(static_cast<MxDynamicBuffer *>(opaque), buf, len);
}

// Stores one packet as a big-endian length and then the payload; 300 bytes get the prefix 00 00 01
// 2C. The result counts the payload only, so the prefix stays invisible to the caller.
int dyn_packet_write(void *opaque, const uint8_t *buf, int len)
{
    const uint8_t head[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    auto *d = static_cast<MxDynamicBuffer *>(opaque);
    const int r = append(d, head, 4);
    if (r < 0)
        return r;
    return append(d, buf, len);
}

int64_t dyn_seek(void *opaque, int64_t offset, int whence)
{
    auto *d = static_cast<MxDynamicBuffer *>(opaque);
    if (whence == SEEK_CUR)
        offset += d->pos;
    else if (whence == SEEK_END)
        offset += d->size;
    else if (whence != SEEK_SET)
        return MXERROR(EINVAL);
    if (offset < 0 || offset > 0x7FFFFFFF)
        return MXERROR(EINVAL);
    d->pos = static_cast<int>(offset);
    return 0;
}

int open_dyn(MxIOContext **out, int io_buffer_size, bool packets)
{
    *out = nullptr;
    // State and I/O buffer share one block, so freeing d also frees the context's buffer; the
    // buffer must not be freed or replaced on its own.
    auto *d = static_cast<MxDynamicBuffer *>(mx_mallocz(sizeof(MxDynamicBuffer) + static_cast<size_t>(io_buffer_size)));
    if (!d)
        return MXERROR(ENOMEM);
    d->io_buffer_size = io_buffer_size;
    MxIOContext *s = mxio_alloc_context(d->io_buffer(), io_buffer_size, 1, d, nullptr,
                                        packets ? dyn_packet_write : dyn_write, packets ? nullptr : dyn_seek);
    if (!s) {
        mx_free(d);
        return MXERROR(ENOMEM);
    }
    // Nonzero only for the packet variant, which is how mxio_close_dyn_buf later tells the two
    // apart.
    s->max_packet_size = packets ? io_buffer_size : 0;
    s->seekable = packets ? 0 : MXIO_SEEKABLE_NORMAL;
    *out = s;
    return 0;
}

} // namespace
} // namespace kv

extern "C" {

int mxio_open_dyn_buf(MxIOContext **out)
{
    return kv::open_dyn(out, 1024, false);
}

int kvio_open_dyn_packet_buf(MxIOContext **out, int max_packet_size)
{
    *out = nullptr;
    if (max_packet_size <= 0)
        return -1;
    return kv::open_dyn(out, max_packet_size, true);
}

// Ends the context and hands the byte array to the caller, who must free it. Returns the length
// without the padding, or a negative error with *out null.
int mxio_close_dyn_buf(MxIOContext *s, uint8_t **out)
{
    *out = nullptr;
    if (!s)
        return 0;
    auto *d = static_cast<kv::MxDynamicBuffer *>(s->opaque);
    // Pending bytes reach d only through this flush, so error and size are read after it.
    mxio_flush(s);
    int ret = s->error;
    // The padding goes after the highest byte written, wherever the cursor is.
    if (!ret && !s->max_packet_size) {
        if (kv::reserve(d, static_cast<int64_t>(d->size) + kv::kPadding))
            std::memset(d->buffer + d->size, 0, kv::kPadding);
        else
            ret = MXERROR(ENOMEM);
    }
    if (ret < 0) {
        mx_free(d->buffer);
    } else {
        *out = d->buffer;
        ret = d->size;
    }
    mx_free(d);
    mx_free(s);
    return ret;
}

} // extern "C"
