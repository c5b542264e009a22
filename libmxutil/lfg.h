/* Lagged Fibonacci pseudo-random generator, with a Gaussian variant. */
#ifndef LIBMXUTIL_LFG_H
#define LIBMXUTIL_LFG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MxLFG {
    unsigned int state[64];
    int index;
} MxLFG;

/* Seeds the generator: state words 8..63 from MD5 digests of the seed. */
void mx_lfg_init(MxLFG *c, unsigned int seed);

/* Returns the next 32-bit value: state[i] = state[i-24] + state[i-55]. */
unsigned int mx_lfg_get(MxLFG *c);

/* Writes two normally distributed values (mean 0, variance 1) to out, by
 * the polar Box-Muller method; always finite. */
void mx_bmg_get(MxLFG *c, double out[2]);

#ifdef __cplusplus
}
#endif

#endif
