/* The inner loops of the resampler as a table of functions: filled with the
 * plain C++ versions, then upgraded to the SSE2 or AVX2 ones the processor
 * allows. Not installed. */
#ifndef LIBPXRESAMPLE_KERNELS_H
#define LIBPXRESAMPLE_KERNELS_H

#include <cstddef>
#include <cstdint>

/* Converts len samples; os and is are the byte distances between samples. */
using PxrConvFn = void (*)(uint8_t *out, const uint8_t *in, ptrdiff_t os, ptrdiff_t is, int len);
/* out = in * coeff[0]. */
using PxrMix1Fn = void (*)(void *out, const void *in, const void *coeff, int len);
/* out = in1 * coeff1[0] + in2 * coeff2[0]. */
using PxrMix2Fn = void (*)(void *out, const void *in1, const void *in2, const void *coeff1, const void *coeff2,
                           int len);
/* out[i] = in[2 i] * coeff1[0] + in[2 i + 1] * coeff2[0]: one plane from
 * interleaved pairs (packed stereo to mono in one pass). */
using PxrMixPairFn = void (*)(void *out, const void *in, const void *coeff1, const void *coeff2, int len);
/* Two output planes from six or eight input planes; coeff is the native
 * matrix, row o at coeff + o * PXR_CH_MAX. */
using PxrMixAnyFn = void (*)(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len);

/* Index of an internal (planar) format in the per-type rows below. */
enum PxrKernelType { PXR_KT_S16 = 0, PXR_KT_S32, PXR_KT_FLT, PXR_KT_DBL, PXR_KT_NB };

struct PxrKernels {
    /* Filter taps times samples: exact 64-bit sums for 16 bits. */
    int64_t (*dot_s16)(const int16_t *src, const int16_t *filter, int len);
    float (*dot_flt)(const float *src, const float *filter, int len);
    double (*dot_dbl)(const double *src, const double *filter, int len);
    /* Mixers of the internal formats; 16- and 32-bit coefficients are int32
     * scaled by 32768, the products rounded by (sum + 2^14) >> 15 and clipped. */
    PxrMix1Fn mix_1_1[PXR_KT_NB];
    PxrMix2Fn mix_2_1[PXR_KT_NB];
    PxrMixPairFn mix_pair[PXR_KT_NB];
    PxrMixAnyFn mix_6to2[PXR_KT_NB];
    PxrMixAnyFn mix_8to2[PXR_KT_NB];
    /* Sample conversions, [out][in] by packed format (u8, s16, s32, flt, dbl). */
    PxrConvFn conv[5][5];
};

namespace kv {

/* Fills k with the plain versions. */
void pxr_kernels_init_c(PxrKernels *k);
/* Replaces the entries that cpu_flags has faster versions of. */
void pxr_kernels_init_x86(PxrKernels *k, int cpu_flags);
/* The plain table upgraded for cpu_flags. */
void pxr_kernels_init(PxrKernels *k, int cpu_flags);

/* Samples per block of the vector conversions and mixers: they take the
 * first multiple of it and the plain version the rest. */
inline constexpr int kPxrSimdBlock = 16;

/* The shared tail wrappers: Simd takes the whole blocks, Plain the rest. */
template <auto Simd, auto Plain, typename Out, typename In>
void pxr_conv_with_tail(uint8_t *out, const uint8_t *in, ptrdiff_t os, ptrdiff_t is, int len)
{
    int done = 0;
    if (os == ptrdiff_t(sizeof(Out)) && is == ptrdiff_t(sizeof(In))) {
        done = len & ~(kPxrSimdBlock - 1);
        if (done)
            Simd(out, in, done);
    }
    if (done < len)
        Plain(out + done * os, in + done * is, os, is, len - done);
}

template <auto Simd, auto Plain, typename T>
void pxr_mix1_with_tail(void *out, const void *in, const void *coeff, int len)
{
    const int done = len & ~(kPxrSimdBlock - 1);
    if (done)
        Simd(static_cast<T *>(out), static_cast<const T *>(in), *static_cast<const T *>(coeff), done);
    if (done < len)
        Plain(static_cast<T *>(out) + done, static_cast<const T *>(in) + done, coeff, len - done);
}

template <auto Simd, auto Plain, typename T>
void pxr_mix2_with_tail(void *out, const void *in1, const void *in2, const void *coeff1, const void *coeff2, int len)
{
    const int done = len & ~(kPxrSimdBlock - 1);
    if (done)
        Simd(static_cast<T *>(out), static_cast<const T *>(in1), static_cast<const T *>(in2),
             *static_cast<const T *>(coeff1), *static_cast<const T *>(coeff2), done);
    if (done < len)
        Plain(static_cast<T *>(out) + done, static_cast<const T *>(in1) + done, static_cast<const T *>(in2) + done,
              coeff1, coeff2, len - done);
}

template <auto Simd, auto Plain, typename T, int N>
void pxr_mixany_with_tail(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len)
{
    const int done = len & ~(kPxrSimdBlock - 1);
    if (done)
        Simd(out, in, static_cast<const T *>(coeff), done);
    if (done < len) {
        uint8_t *o[2] = {out[0] + done * sizeof(T), out[1] + done * sizeof(T)};
        const uint8_t *i[N];
        for (int c = 0; c < N; c++)
            i[c] = in[c] + done * sizeof(T);
        Plain(o, i, coeff, len - done);
    }
}

} // namespace kv

#endif
