/* The Adler-32 checksum of the zlib format. */
#ifndef LIBMXUTIL_ADLER32_H
#define LIBMXUTIL_ADLER32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns adler updated with len bytes of buf: two sums modulo 65521, the
 * second in the high 16 bits. Start from 1. */
unsigned long mx_adler32_update(unsigned long adler, const uint8_t *buf, unsigned len);

#ifdef __cplusplus
}
#endif

#endif
