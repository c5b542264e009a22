/* Vector operations on floats, with processor-specific versions. */
#ifndef LIBMXUTIL_FLOAT_DSP_H
#define LIBMXUTIL_FLOAT_DSP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MxFloatDSPContext {
    /* dst[i] = src0[i] * src1[i] for i < len. */
    void (*vector_fmul)(float *dst, const float *src0, const float *src1, int len);
    /* dst[i] += src[i] * mul for i < len. */
    void (*vector_fmac_scalar)(float *dst, const float *src, float mul, int len);
} MxFloatDSPContext;

/* Fills fdsp with the fastest versions the processor offers. The SSE
 * versions need len a multiple of 8 and 16-byte aligned arrays, the AVX
 * versions len a multiple of 16 and 32-byte aligned arrays; mx_malloc
 * blocks are aligned enough. */
void mx_float_dsp_init(MxFloatDSPContext *fdsp);

#ifdef __cplusplus
}
#endif

#endif
