/* The MD5 message digest (RFC 1321). */
#ifndef LIBMXUTIL_MD5_H
#define LIBMXUTIL_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque digest context; allocate mx_md5_size bytes (for example with
 * mx_malloc) and release it the same way. */
typedef struct MxMD5 MxMD5;

/* Size in bytes of an MxMD5 context. */
extern const int mx_md5_size;

/* Starts a new digest in ctx. */
void mx_md5_init(MxMD5 *ctx);
/* Adds len bytes of src (nothing when len is 0 or negative). */
void mx_md5_update(MxMD5 *ctx, const uint8_t *src, int len);
/* Writes the 16-byte digest to dst; start again with mx_md5_init. */
void mx_md5_final(MxMD5 *ctx, uint8_t *dst);
/* Writes the 16-byte digest of len bytes of src to dst. */
void mx_md5_sum(uint8_t *dst, const uint8_t *src, int len);

#ifdef __cplusplus
}
#endif

#endif
