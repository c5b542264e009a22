/* A 32-bit seed from the platform's random device or timing jitter. */
#ifndef LIBMXUTIL_RANDOM_SEED_H
#define LIBMXUTIL_RANDOM_SEED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 4 bytes of "/dev/urandom" (else "/dev/random"); without either, a
 * SHA-1 mix of processor time-stamp and clock jitter. */
uint32_t mx_get_random_seed(void);

#ifdef __cplusplus
}
#endif

#endif
