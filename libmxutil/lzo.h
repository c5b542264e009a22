/* LZO1X decompression and the LZ77 back-reference copy. */
#ifndef LIBMXUTIL_LZO_H
#define LIBMXUTIL_LZO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the result of mx_lzo1x_decode. */
#define MX_LZO_INPUT_DEPLETED 1  /* the input ended before the end marker */
#define MX_LZO_OUTPUT_FULL 2     /* the output buffer is full */
#define MX_LZO_INVALID_BACKPTR 4 /* a back reference before the start of the output */
#define MX_LZO_ERROR 8           /* malformed stream */

/* Slack that callers keep after their buffers: readable bytes after the
 * input, writable bytes after the output. */
#define MX_LZO_INPUT_PADDING 8
#define MX_LZO_OUTPUT_PADDING 12

/**
 * Decodes the LZO1X stream in (*inlen bytes) into out (*outlen bytes).
 *
 * @return 0 when the end marker was reached, else a combination of the
 *         MX_LZO_* bits; on return *outlen holds the output space left and
 *         *inlen the number of unread input bytes. What fits is decoded
 *         even when MX_LZO_OUTPUT_FULL is returned.
 */
int mx_lzo1x_decode(void *out, int *outlen, const void *in, int *inlen);

/**
 * Copies cnt bytes from back bytes before dst to dst, as a forward copy one
 * byte at a time would: a distance below cnt repeats the last back bytes.
 * Callers keep MX_LZO_OUTPUT_PADDING writable bytes after dst + cnt. Nothing
 * is done when back is not positive.
 */
void mx_memcpy_backptr(uint8_t *dst, int back, int cnt);

#ifdef __cplusplus
}
#endif

#endif
