/* Exact fractions: time bases, frame rates and aspect ratios. */
#ifndef LIBMXUTIL_RATIONAL_H
#define LIBMXUTIL_RATIONAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A fraction num/den, passed and returned by value.
 *
 * 0/1 is zero. A zero den marks an undefined or infinite value: 1/0, -1/0
 * and 0/0 all occur as results. Nothing forces the fraction to be reduced,
 * but every function here returns a reduced fraction with den >= 0 and the
 * sign on num.
 */
typedef struct MxRational {
    int num; /**< numerator */
    int den; /**< denominator */
} MxRational;

/** Builds num/den; usable where a compound literal is not (C++). */
static inline MxRational mx_make_q(int num, int den)
{
    MxRational r;
    r.num = num;
    r.den = den;
    return r;
}

/**
 * Compares two fractions.
 *
 * @return 0 when a == b, 1 when a > b, -1 when a < b; for two infinities
 *         (zero den, nonzero num) the order of their signs; INT_MIN when a
 *         zero numerator meets a zero denominator (0/0 against anything,
 *         or 0/x against y/0).
 */
int mx_cmp_q(MxRational a, MxRational b);

/** @return num / (double)den (inf or nan for a zero den). */
double mx_q2d(MxRational a);

/** @return den/num. */
MxRational mx_inv_q(MxRational q);

/**
 * Finds the best approximation of num/den whose terms are both at most max
 * (continued fractions with a semi-convergent at the end). The result is
 * reduced, with the sign on *dst_num and *dst_den >= 0.
 *
 * @return 1 when the result equals num/den exactly, 0 when it approximates.
 */
int mx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max);

/** @return b*c, reduced to terms of at most INT_MAX. */
MxRational mx_mul_q(MxRational b, MxRational c);
/** @return b/c, reduced to terms of at most INT_MAX. */
MxRational mx_div_q(MxRational b, MxRational c);
/** @return b+c, reduced to terms of at most INT_MAX. */
MxRational mx_add_q(MxRational b, MxRational c);
/** @return b-c, reduced to terms of at most INT_MAX. */
MxRational mx_sub_q(MxRational b, MxRational c);

/**
 * Converts a double to the nearest fraction whose terms are at most max.
 * NaN gives 0/0, plus and minus infinity give 1/0 and -1/0.
 */
MxRational mx_d2q(double d, int max);

/**
 * @return 1 when q1 is nearer to q than q2, -1 when q2 is nearer, 0 when
 *         they are equally near.
 */
int mx_nearer_q(MxRational q, MxRational q1, MxRational q2);

/**
 * @param list (transfer none) fractions ended by an element whose den is 0
 * @return the index of the element nearest to q; ties keep the earlier one.
 */
int mx_find_nearest_q_idx(MxRational q, const MxRational *list);

#ifdef __cplusplus
}
#endif

#endif
