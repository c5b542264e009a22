/* The plain kernels by name, for the vector versions' tails and the kernel
 * tests. Not installed. */
#ifndef LIBPXRESAMPLE_KERNELS_INTERNAL_H
#define LIBPXRESAMPLE_KERNELS_INTERNAL_H

#include <type_traits>

#include "libpxresample/kernels.h"
#include "libpxresample/pxresample.h"

namespace kv {

// Declares the scalar kernels that the vector versions call for samples past their last whole
// block. They are separate from the table of function pointers, so a tail runs the chosen sample
// type's plain code directly.
int64_t pxr_dot_s16_c(const int16_t *src, const int16_t *filter, int len);
float pxr_dot_flt_c(const float *src, const float *filter, int len);
double pxr_dot_dbl_c(const double *src, const double *filter, int len);

template <typename Out, typename In>
void pxr_conv_c(uint8_t *out, const uint8_t *in, ptrdiff_t os, ptrdiff_t is, int len);
template <typename T> void pxr_mix_1_1_c(void *out, const void *in, const void *coeff, int len);
template <typename T>
void pxr_mix_2_1_c(void *out, const void *in1, const void *in2, const void *coeff1, const void *coeff2, int len);
// One output sample consumes two neighbouring input samples, so a caller resuming at output sample
// n has to pass in advanced by 2 * n samples.
template <typename T>
void pxr_mix_pair_c(void *out, const void *in, const void *coeff1, const void *coeff2, int len);
template <typename T> void pxr_mix6to2_c(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len);
template <typename T> void pxr_mix8to2_c(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len);

} // namespace kv

#endif
