// SSE (8 floats per step) and AVX (16 floats per step) versions. They walk
// the arrays from the end toward the start, need len to be a multiple of the
// step and the arrays aligned to the vector size.

#include <immintrin.h>

#include "libmxutil/cpu.h"
#include "libmxutil/float_dsp_internal.h"

namespace kv {
namespace {

void vector_fmul_sse(float *dst, const float *src0, const float *src1, int len)
{
    // Starts at the last whole block and ends after block 0: len 16 gives i = 8, then 0. With len
    // 12 it would stop after i = 4 and leave elements 0 to 3 untouched, hence the multiple-of-8
    // rule.
    for (int i = len - 8; i >= 0; i -= 8) {
        // These loads and stores fault on an address that is not a multiple of 16.
        _mm_store_ps(dst + i, _mm_mul_ps(_mm_load_ps(src0 + i), _mm_load_ps(src1 + i)));
        _mm_store_ps(dst + i + 4, _mm_mul_ps(_mm_load_ps(src0 + i + 4), _mm_load_ps(src1 + i + 4)));
    }
}

void vector_fmac_scalar_sse(float *dst, const float *src, float mul, int len)
{
    const __m128 m = _mm_set1_ps(mul);
    for (int i = len - 8; i >= 0; i -= 8) {
        _mm_store_ps(dst + i, _mm_add_ps(_mm_load_ps(dst + i), _mm_mul_ps(_mm_load_ps(src + i), m)));
        _mm_store_ps(dst + i + 4, _mm_add_ps(_mm_load_ps(dst + i + 4), _mm_mul_ps(_mm_load_ps(src + i + 4), m)));
    }
}

// The target attribute enables AVX code for this function alone, so it may run only where the flag
// test below has found AVX.
__attribute__((target("avx"))) void vector_fmul_avx(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = len - 16; i >= 0; i -= 16) {
        _mm256_store_ps(dst + i, _mm256_mul_ps(_mm256_load_ps(src0 + i), _mm256_load_ps(src1 + i)));
        _mm256_store_ps(dst + i + 8, _mm256_mul_ps(_mm256_load_ps(src0 + i + 8), _mm256_load_ps(src1 + i + 8)));
    }
}

__attribute__((target("avx"))) void vector_fmac_scalar_avx(float *dst, const float *src, float mul, int len)
{
    const __m256 m = _mm256_set1_ps(mul);
    for (int i = len - 16; i >= 0; i -= 16) {
        _mm256_store_ps(dst + i, _mm256_add_ps(_mm256_load_ps(dst + i), _mm256_mul_ps(_mm256_load_ps(src + i), m)));
        _mm256_store_ps(dst + i + 8,
                        _mm256_add_ps(_mm256_load_ps(dst + i + 8), _mm256_mul_ps(_mm256_load_ps(src + i + 8), m)));
    }
}

} // namespace

void float_dsp_init_x86(MxFloatDSPContext *fdsp, int cpu_flags)
{
    if (cpu_flags & MX_CPU_FLAG_SSE) {
        fdsp->vector_fmul = vector_fmul_sse;
        fdsp->vector_fmac_scalar = vector_fmac_scalar_sse;
    }
    // Tested after SSE so that AVX wins when both flags are set. With neither flag, the pointers
    // already in fdsp stay as they are.
    if (cpu_flags & MX_CPU_FLAG_AVX) {
        fdsp->vector_fmul = vector_fmul_avx;
        fdsp->vector_fmac_scalar = vector_fmac_scalar_avx;
    }
}

} // namespace kv
