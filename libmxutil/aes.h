/* The AES block cipher (FIPS-197), in ECB or CBC mode. */
#ifndef LIBMXUTIL_AES_H
#define LIBMXUTIL_AES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque cipher context; allocate mx_aes_size bytes. */
typedef struct MxAES MxAES;

/* Size in bytes of an MxAES context. */
extern const int mx_aes_size;

/* Prepares ctx for key (key_bits 128, 192 or 256) in the direction given by
 * decrypt. Returns 0, or -1 for any other key size (ctx is unusable then). */
int mx_aes_init(MxAES *ctx, const uint8_t *key, int key_bits, int decrypt);

/* Processes count 16-byte blocks from src to dst (which may be the same
 * buffer). With iv (16 bytes) the mode is cipher block chaining and iv is
 * updated to continue the chain; without it each block stands alone. */
void mx_aes_crypt(MxAES *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt);

#ifdef __cplusplus
}
#endif

#endif
