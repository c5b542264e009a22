/* Float vector kernels, one set per instruction set. Not installed. */
#ifndef LIBMXUTIL_FLOAT_DSP_INTERNAL_H
#define LIBMXUTIL_FLOAT_DSP_INTERNAL_H

#include "libmxutil/float_dsp.h"

namespace kv {

void vector_fmul_c(float *dst, const float *src0, const float *src1, int len);
void vector_fmac_scalar_c(float *dst, const float *src, float mul, int len);

// Replace the plain versions by the SSE or AVX ones that cpu_flags allows.
void float_dsp_init_x86(MxFloatDSPContext *fdsp, int cpu_flags);

} // namespace kv

#endif
