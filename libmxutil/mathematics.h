/* Timestamp arithmetic: rescaling between time bases and comparisons. */
#ifndef LIBMXUTIL_MATHEMATICS_H
#define LIBMXUTIL_MATHEMATICS_H

#include <stdint.h>

#include "libmxutil/rational.h"

#ifdef __cplusplus
extern "C" {
#endif

/** No timestamp. */
#define MX_NOPTS_VALUE ((int64_t)UINT64_C(0x8000000000000000))
/** Internal time unit: microseconds. */
#define MX_TIME_BASE 1000000
/** MX_TIME_BASE as a fraction, 1/1000000. */
#ifdef __cplusplus
#define MX_TIME_BASE_Q (MxRational{1, MX_TIME_BASE})
#else
#define MX_TIME_BASE_Q ((MxRational){1, MX_TIME_BASE})
#endif

/** Rounding modes of mx_rescale_rnd(); 4 is not a mode. */
enum MxRounding {
    MX_ROUND_ZERO = 0,     /**< toward zero */
    MX_ROUND_INF = 1,      /**< away from zero */
    MX_ROUND_DOWN = 2,     /**< toward minus infinity */
    MX_ROUND_UP = 3,       /**< toward plus infinity */
    MX_ROUND_NEAR_INF = 5, /**< to nearest, halves away from zero */
};

/** Greatest common divisor by Euclid on signed values; gcd(0, 0) is 0. */
int64_t mx_gcd(int64_t a, int64_t b);

/**
 * @return a*b/c rounded by rnd, exact even when a*b exceeds 64 bits.
 *
 * The caller guarantees b >= 0 and c > 0; outside that (a zero time base
 * term, say) the result is MX_NOPTS_VALUE. INT64_MIN (MX_NOPTS_VALUE) is not
 * passed through: test for it before rescaling. Results that do not fit 64
 * bits are meaningless.
 */
int64_t mx_rescale_rnd(int64_t a, int64_t b, int64_t c, int rnd);

/** mx_rescale_rnd() with MX_ROUND_NEAR_INF. */
int64_t mx_rescale(int64_t a, int64_t b, int64_t c);

/** @return a*bq/cq rounded to nearest (both products formed in 64 bits). */
int64_t mx_rescale_q(int64_t a, MxRational bq, MxRational cq);

/** mx_rescale_q() with a chosen rounding mode. */
int64_t mx_rescale_q_rnd(int64_t a, MxRational bq, MxRational cq, int rnd);

/**
 * Compares two timestamps given in different time bases.
 * @return -1 when ts_a is before ts_b, 1 when after, 0 when equal.
 */
int mx_compare_ts(int64_t ts_a, MxRational tb_a, int64_t ts_b, MxRational tb_b);

/**
 * @return the signed distance from b to a on a wrapping counter of mod
 *         values; mod must be a power of two.
 */
int64_t mx_compare_mod(uint64_t a, uint64_t b, uint64_t mod);

#ifdef __cplusplus
}
#endif

#endif
