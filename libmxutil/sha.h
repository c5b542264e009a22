/* The SHA-1, SHA-224 and SHA-256 digests (FIPS 180-2). */
#ifndef LIBMXUTIL_SHA_H
#define LIBMXUTIL_SHA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque digest context; allocate mx_sha_size bytes. */
typedef struct MxSHA MxSHA;

/* Size in bytes of an MxSHA context. */
extern const int mx_sha_size;

/* Starts a digest of bits 160 (SHA-1), 224 (SHA-224) or 256 (SHA-256).
 * Returns 0, or -1 for any other size (ctx is unusable then). */
int mx_sha_init(MxSHA *ctx, int bits);
/* Adds len bytes of data. */
void mx_sha_update(MxSHA *ctx, const uint8_t *data, unsigned len);
/* Writes the bits/8-byte digest; start again with mx_sha_init. */
void mx_sha_final(MxSHA *ctx, uint8_t *digest);

#ifdef __cplusplus
}
#endif

#endif
