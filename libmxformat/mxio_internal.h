/* Byte I/O functions shared inside the container library. */
#ifndef LIBMXFORMAT_MXIO_INTERNAL_H
#define LIBMXFORMAT_MXIO_INTERNAL_H

#include <stdint.h>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Wraps an open protocol instance in a buffered context.
 *
 * @param ctx_out receives the context (transfer full; it does not own h
 *        until mxio_close); set to NULL on failure
 * @return 0 or MXERROR(ENOMEM), in which case nothing stays allocated
 */
int kvio_open_on_url(MxIOContext **ctx_out, URLContext *h);

/** Writes count copies of byte. */
void kvio_fill(MxIOContext *ctx, int byte, int count);

/** Reads one line: bytes up to and including '\n' (at most maxlen-1 kept),
 * stopping at '\n', a zero byte or end of input. @return the stored length */
int kv_get_line(MxIOContext *ctx, char *buf, int maxlen);

/** Reads a number in 7-bit groups, most significant first, until a byte
 * without bit 0x80 or end of input. */
uint64_t kvio_read_varlen(MxIOContext *ctx);
/** Writes val in 7-bit groups, most significant first, bit 0x80 on all but
 * the last byte. */
void kv_put_v(MxIOContext *ctx, uint64_t val);
/** Number of 7-bit groups kv_put_v writes (at least 1). */
int kv_get_v_length(uint64_t val);

/** Starts a running checksum at the cursor (update NULL stops it). */
void kvio_init_checksum(MxIOContext *ctx,
                        uint32_t (*update_checksum)(uint32_t checksum, const uint8_t *buf, unsigned int size),
                        uint32_t checksum);
/** Feeds the bytes up to the cursor, stops the checksum and returns it. */
uint32_t kvio_get_checksum(MxIOContext *ctx);
/** CRC-32, polynomial 0x04C11DB7, most significant bit first, no final
 * inversion (the utility library's MX_CRC_32_IEEE table). */
uint32_t kv_crc32_update(uint32_t checksum, const uint8_t *buf, unsigned int size);

/** Replaces the buffer by a new one of size bytes; pending bytes are
 * dropped. @return 0, or MXERROR(ENOMEM) with the old buffer kept */
int kvio_set_buf_size(MxIOContext *ctx, int buf_size);

/**
 * Makes buf, holding the first buf_size bytes of the stream, the buffer of a
 * read context whose buffered data touches or overlaps it, so that reading
 * starts again at position 0 without a seek.
 *
 * @param buf allocated with mx_malloc; ownership passes to ctx on success
 *        (transfer full), stays with the caller on failure
 * @return 0, MXERROR(EINVAL) or MXERROR(ENOMEM)
 */
int kvio_reuse_probe_buffer(MxIOContext *ctx, unsigned char *buf, int buf_size);

/**
 * Opens a write context whose every flush is stored as a 4-byte big-endian
 * length followed by at most max_packet_size bytes.
 *
 * @return 0, -1 for a max_packet_size outside 1..0xFFFFFFE7, or MXERROR(ENOMEM)
 */
int kvio_open_dyn_packet_buf(MxIOContext **ctx_out, int max_packet_size);

/** The class of MxIOContext records. */
extern const MxClass kvio_context_class;

#ifdef __cplusplus
}
#endif

#endif
