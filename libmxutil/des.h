/* The DES and triple-DES block ciphers (FIPS 46-3), in ECB or CBC mode. */
#ifndef LIBMXUTIL_DES_H
#define LIBMXUTIL_DES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MxDES {
    uint64_t round_keys[3][16]; /* 48-bit encryption subkeys of each key */
    int triple_des;             /* 1: encrypt-decrypt-encrypt with three keys */
} MxDES;

/* Prepares ctx for key: key_bits 64 (DES, 8 bytes) or 192 (triple DES,
 * 24 bytes). Returns 0, or -1 for any other size. Parity bits are ignored. */
int mx_des_init(MxDES *ctx, const uint8_t *key, int key_bits, int decrypt);

/* Processes count 8-byte blocks from src to dst (which may be the same
 * buffer); with iv (8 bytes) in cipher block chaining mode, iv updated. */
void mx_des_crypt(MxDES *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt);

/* Writes to dst (8 bytes) the CBC message authentication code of count
 * blocks of src: the chaining value after encrypting them from a zero
 * starting vector. */
void mx_des_mac(MxDES *ctx, uint8_t *dst, const uint8_t *src, int count);

#ifdef __cplusplus
}
#endif

#endif
