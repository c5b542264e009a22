/*
 * Moves bytes through circular storage using two positions and two running totals. Writing copies
 * or generates data at the write position and raises wndx; reading and draining advance the read
 * position and raise rndx. The positions coincide both when the queue is empty and when it is
 * full, so the fill level comes from the totals alone, and a position must move together with its
 * total. Enlarging reads the queue into new storage and frees the old, which leaves earlier peeked
 * addresses stale.
 */
#include "libmxutil/fifo.h"

#include <algorithm>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

unsigned storage_size(const MxFifoBuffer *f)
{
    return static_cast<unsigned>(f->end - f->buffer);
}

// Bytes from p to the end of the storage.
int run_to_end(const MxFifoBuffer *f, const uint8_t *p)
{
    return static_cast<int>(f->end - p);
}

// Advances a position inside the storage by n bytes, n at most the storage size.
uint8_t *advance(const MxFifoBuffer *f, uint8_t *p, int n)
{
    // One subtraction is enough because n is at most the storage size. Landing exactly on end
    // wraps too: with 8 bytes of storage, offset 6 plus 2 becomes 0.
    p += n;
    if (p >= f->end)
        p -= storage_size(f);
    return p;
}

} // namespace

extern "C" {

MxFifoBuffer *mx_fifo_alloc(unsigned int size)
{
    auto *buffer = static_cast<uint8_t *>(mx_malloc(size));
    if (!buffer)
        return nullptr;
    auto *f = static_cast<MxFifoBuffer *>(mx_mallocz(sizeof(MxFifoBuffer)));
    if (!f) {
        mx_free(buffer);
        return nullptr;
    }
    f->buffer = buffer;
    f->end = buffer + size;
    mx_fifo_reset(f);
    return f;
}

void mx_fifo_free(MxFifoBuffer *f)
{
    if (f) {
        mx_free(f->buffer);
        mx_free(f);
    }
}

void mx_fifo_freep(MxFifoBuffer **f)
{
    if (f) {
        mx_fifo_free(*f);
        *f = nullptr;
    }
}

void mx_fifo_reset(MxFifoBuffer *f)
{
    f->wptr = f->rptr = f->buffer;
    f->wndx = f->rndx = 0;
}

int mx_fifo_size(const MxFifoBuffer *f)
{
    // Unsigned subtraction stays right after wndx has wrapped: 5 - 0xFFFFFFFE gives 7.
    return static_cast<int>(f->wndx - f->rndx);
}

int mx_fifo_space(const MxFifoBuffer *f)
{
    return static_cast<int>(storage_size(f) - static_cast<unsigned>(mx_fifo_size(f)));
}

int mx_fifo_generic_write(MxFifoBuffer *f, void *src, int size, int (*func)(void *, void *, int))
{
    if (size < 0 || (!func && !src && size > 0))
        return MXERROR(EINVAL);
    // Never overwrite bytes that have not been read yet: a write beyond the
    // free space stops short and the caller sees the count.
    size = std::min(size, mx_fifo_space(f));
    uint8_t *wptr = f->wptr;
    int written = 0;
    while (size > 0) {
        // A write that crosses the end takes two passes: 5 bytes at offset 6 of 8 go as 2, then 3
        // at the start.
        int len = std::min(run_to_end(f, wptr), size);
        if (func) {
            const int ret = func(src, wptr, len);
            if (ret <= 0)
                break;
            // After a short return the next pass continues right behind the bytes stored; a larger
            // one is capped to the piece offered.
            len = std::min(ret, len);
        } else {
            std::memcpy(wptr, src, static_cast<size_t>(len));
            src = static_cast<uint8_t *>(src) + len;
        }
        wptr = advance(f, wptr, len);
        f->wndx += static_cast<uint32_t>(len);
        written += len;
        size -= len;
    }
    f->wptr = wptr;
    return written;
}

int mx_fifo_generic_read(MxFifoBuffer *f, void *dst, int size, void (*func)(void *, void *, int))
{
    if (size < 0 || size > mx_fifo_size(f) || (!func && !dst && size > 0))
        return MXERROR(EINVAL);
    while (size > 0) {
        const int len = std::min(run_to_end(f, f->rptr), size);
        if (func) {
            func(dst, f->rptr, len);
        } else {
            std::memcpy(dst, f->rptr, static_cast<size_t>(len));
            dst = static_cast<uint8_t *>(dst) + len;
        }
        f->rptr = advance(f, f->rptr, len);
        f->rndx += static_cast<uint32_t>(len);
        size -= len;
    }
    return 0;
}

int mx_fifo_drain(MxFifoBuffer *f, int size)
{
    if (size < 0 || size > mx_fifo_size(f))
        return MXERROR(EINVAL);
    f->rptr = advance(f, f->rptr, size);
    f->rndx += static_cast<uint32_t>(size);
    return 0;
}

uint8_t *mx_fifo_peek2(const MxFifoBuffer *f, int offset)
{
    const int64_t n = storage_size(f);
    if (n == 0)
        return nullptr;
    int64_t pos = ((f->rptr - f->buffer) + static_cast<int64_t>(offset)) % n;
    // The remainder keeps the sign of a negative sum: read offset 2 with offset -7 in 8 bytes
    // gives -5, which becomes 3.
    if (pos < 0)
        pos += n;
    return f->buffer + pos;
}

int mx_fifo_realloc2(MxFifoBuffer *f, unsigned int new_size)
{
    if (storage_size(f) >= new_size)
        return 0;
    MxFifoBuffer *grown = mx_fifo_alloc(new_size);
    if (!grown)
        return MXERROR(ENOMEM);
    const int len = mx_fifo_size(f);
    // Straightens wrapped data, so the oldest byte lands at the start of the new storage.
    mx_fifo_generic_read(f, grown->buffer, len, nullptr);
    grown->wptr = advance(grown, grown->wptr, len);
    // The copy bypassed the write function, so position and total are set by hand.
    grown->wndx += static_cast<uint32_t>(len);
    mx_free(f->buffer);
    *f = *grown;
    // Frees only the struct; its storage now belongs to f.
    mx_free(grown);
    return 0;
}

int mx_fifo_grow(MxFifoBuffer *f, unsigned int additional)
{
    const unsigned stored = static_cast<unsigned>(mx_fifo_size(f));
    const unsigned needed = stored + additional;
    if (needed < stored)
        return MXERROR(EINVAL);
    if (storage_size(f) >= needed)
        return 0;
    // Twice the need, or just the need when doubling does not fit.
    const unsigned doubled = needed * 2u;
    // With 8 bytes of storage, 6 stored and 4 more wanted, this requests 20.
    return mx_fifo_realloc2(f, std::max(needed, doubled));
}

} // extern "C"
