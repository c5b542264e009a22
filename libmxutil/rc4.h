/* The RC4 stream cipher. */
#ifndef LIBMXUTIL_RC4_H
#define LIBMXUTIL_RC4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MxRC4 {
    uint8_t state[256]; /* the permutation */
    uint8_t x, y;       /* the two indices */
} MxRC4;

/* Sets up the key stream for key (key_bits/8 bytes). Returns 0, or -1 when
 * key_bits is not a positive multiple of 8. */
int mx_rc4_init(MxRC4 *ctx, const uint8_t *key, int key_bits);

/* Writes to dst count bytes of key stream XORed with src, or the bare key
 * stream when src is NULL. iv and decrypt are ignored. */
void mx_rc4_crypt(MxRC4 *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt);

#ifdef __cplusplus
}
#endif

#endif
