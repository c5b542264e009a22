/* A ring buffer of bytes, the queue under most buffering in the system. */
#ifndef LIBMXUTIL_FIFO_H
#define LIBMXUTIL_FIFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Byte FIFO. The stored byte count is wndx - rndx (both wrap at 2^32); the
 * free space is the storage size minus that. Touch the members only through
 * the functions below.
 */
typedef struct MxFifoBuffer {
    uint8_t *buffer;    /**< start of the owned storage */
    uint8_t *rptr;      /**< read position */
    uint8_t *wptr;      /**< write position */
    uint8_t *end;       /**< end of the storage */
    uint32_t rndx;      /**< running total of bytes read */
    uint32_t wndx;      /**< running total of bytes written */
} MxFifoBuffer;

/**
 * @return a new empty FIFO with size bytes of storage (transfer full,
 *         release with mx_fifo_free()), or NULL when memory is short.
 */
MxFifoBuffer *mx_fifo_alloc(unsigned int size);

/** Releases the FIFO and its storage. NULL is accepted. */
void mx_fifo_free(MxFifoBuffer *f);

/** Releases the FIFO and its storage and sets *f to NULL. */
void mx_fifo_freep(MxFifoBuffer **f);

/** Empties the FIFO. */
void mx_fifo_reset(MxFifoBuffer *f);

/** @return the number of stored bytes. */
int mx_fifo_size(const MxFifoBuffer *f);

/** @return the number of bytes that can be written without growing. */
int mx_fifo_space(const MxFifoBuffer *f);

/**
 * Writes up to size bytes in pieces that wrap at the end of the storage.
 *
 * Without func, bytes are copied from src. With func, each piece is produced
 * by func(src, position, piece size), which returns the bytes it stored
 * there; writing stops at the first return of 0 or less. src is then only
 * passed on (func keeps its own progress).
 *
 * Never writes more than mx_fifo_space(): grow first with mx_fifo_grow() or
 * mx_fifo_realloc2().
 *
 * @return the number of bytes written (short when the space or func ran out),
 *         or MXERROR(EINVAL) for a negative size
 */
int mx_fifo_generic_write(MxFifoBuffer *f, void *src, int size, int (*func)(void *src, void *dst, int size));

/**
 * Reads size bytes into dst, or passes them piece by piece to
 * func(dst, position, piece size) when func is given.
 *
 * @return 0, or MXERROR(EINVAL) when size is negative or more than is stored
 *         (nothing is read then)
 */
int mx_fifo_generic_read(MxFifoBuffer *f, void *dst, int size, void (*func)(void *dst, void *src, int size));

/**
 * Discards size stored bytes.
 *
 * @return 0, or MXERROR(EINVAL) when size is negative or more than is stored
 *         (nothing is discarded then)
 */
int mx_fifo_drain(MxFifoBuffer *f, int size);

/**
 * @return the address of the stored byte offset positions after the read
 *         position, wrapping at the end of the storage (transfer none). The
 *         offset is taken modulo the storage size, so the address is always
 *         inside the storage; NULL for a FIFO without storage.
 */
uint8_t *mx_fifo_peek2(const MxFifoBuffer *f, int offset);

/**
 * Enlarges the storage to new_size bytes, keeping the stored bytes in order.
 * A storage of new_size bytes or more is left alone.
 *
 * @return 0, or MXERROR(ENOMEM) (the FIFO is unchanged then)
 */
int mx_fifo_realloc2(MxFifoBuffer *f, unsigned int new_size);

/**
 * Makes room for additional more bytes: when the storage is too small for the
 * stored bytes plus additional, it is enlarged to twice that.
 *
 * @return 0, MXERROR(EINVAL) when the needed size overflows, or
 *         MXERROR(ENOMEM) (the FIFO is unchanged then)
 */
int mx_fifo_grow(MxFifoBuffer *f, unsigned int additional);

#ifdef __cplusplus
}
#endif

#endif
