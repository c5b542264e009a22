// SSE2 and AVX2 versions of the resampler's inner loops. Conversions and
// mixers take the first multiple of 16 samples (the shared wrappers of
// kernels.h hand the rest to the plain code) and give exactly the plain
// results: the same IEEE operations in the same order, the same rounding to
// nearest, the same clipping (values are clipped as floats before they are
// rounded, which also sends NaN to the most negative integer). The dot
// products take their own tails; the 16-bit one sums exactly in 64 bits
// (pairs of products are formed in 32 bits, which only two adjacent taps of
// -32768 could overflow), the float ones add in another order.

#include <immintrin.h>

#include "libmxutil/cpu.h"
#include "libpxresample/kernels.h"
#include "libpxresample/kernels_internal.h"

#define AVX2 __attribute__((target("avx2")))

namespace kv {
namespace {

/* ---- filter dot products ---------------------------------------------- */

int64_t dot_s16_sse2(const int16_t *src, const int16_t *filter, int len)
{
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(filter + i)));
        const __m128i sign = _mm_srai_epi32(p, 31);
        acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(p, sign));
        acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(p, sign));
    }
    alignas(16) int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), acc);
    int64_t sum = lanes[0] + lanes[1];
    for (; i < len; i++)
        sum += int32_t(src[i]) * filter[i];
    return sum;
}

AVX2 int64_t dot_s16_avx2(const int16_t *src, const int16_t *filter, int len)
{
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m256i p = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(filter + i)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(p)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(p, 1)));
    }
    if (i + 8 <= len) {
        const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(filter + i)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(p));
        i += 8;
    }
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    int64_t sum = _mm_cvtsi128_si64(h) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h));
    for (; i < len; i++)
        sum += int32_t(src[i]) * filter[i];
    return sum;
}

float dot_flt_sse2(const float *src, const float *filter, int len)
{
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(src + i), _mm_loadu_ps(filter + i)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(src + i + 4), _mm_loadu_ps(filter + i + 4)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(a0, a1));
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < len; i++)
        sum += src[i] * filter[i];
    return sum;
}

// Lanes 0..n-1 of a mask for the partial last block (n in 1..7).
AVX2 inline __m256i tail_mask8(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The partial last block is read with a masked load, which never touches the
// lanes past the end.
AVX2 float dot_flt_avx2(const float *src, const float *filter, int len)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(src + i), _mm256_loadu_ps(filter + i)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(src + i + 8), _mm256_loadu_ps(filter + i + 8)));
    }
    if (i + 8 <= len) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(src + i), _mm256_loadu_ps(filter + i)));
        i += 8;
    }
    if (i < len) {
        const __m256i m = tail_mask8(len - i);
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_maskload_ps(src + i, m), _mm256_maskload_ps(filter + i, m)));
    }
    const __m256 a = _mm256_add_ps(a0, a1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

double dot_dbl_sse2(const double *src, const double *filter, int len)
{
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(src + i), _mm_loadu_pd(filter + i)));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(src + i + 2), _mm_loadu_pd(filter + i + 2)));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_add_pd(a0, a1));
    double sum = lanes[0] + lanes[1];
    for (; i < len; i++)
        sum += src[i] * filter[i];
    return sum;
}

AVX2 double dot_dbl_avx2(const double *src, const double *filter, int len)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(src + i), _mm256_loadu_pd(filter + i)));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(src + i + 4), _mm256_loadu_pd(filter + i + 4)));
    }
    if (i + 4 <= len) {
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(src + i), _mm256_loadu_pd(filter + i)));
        i += 4;
    }
    if (i < len) {
        const __m256i m = _mm256_cmpgt_epi64(_mm256_set1_epi64x(len - i), _mm256_setr_epi64x(0, 1, 2, 3));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_maskload_pd(src + i, m), _mm256_maskload_pd(filter + i, m)));
    }
    const __m256d a = _mm256_add_pd(a0, a1);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

/* ---- conversions (n is a multiple of 16, contiguous samples) ----------- */

#define IN16(p) reinterpret_cast<const int16_t *>(p)
#define IN32(p) reinterpret_cast<const int32_t *>(p)
#define INF(p) reinterpret_cast<const float *>(p)
#define IND(p) reinterpret_cast<const double *>(p)
#define LDI(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define STI(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v)
#define LDI256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define STI256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v)

void s16_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    const __m128 k = _mm_set1_ps(1.0f / (1 << 15));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m128i x = LDI(IN16(in) + i);
        _mm_storeu_ps(o + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)), k));
        _mm_storeu_ps(o + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)), k));
    }
}

void s16_to_s32_sse2(uint8_t *out, const uint8_t *in, int n)
{
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m128i x = LDI(IN16(in) + i);
        STI(o + i, _mm_unpacklo_epi16(_mm_setzero_si128(), x));
        STI(o + i + 4, _mm_unpackhi_epi16(_mm_setzero_si128(), x));
    }
}

void s32_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    const __m128 k = _mm_set1_ps(float(1.0 / 2147483648.0));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(o + i, _mm_mul_ps(_mm_cvtepi32_ps(LDI(IN32(in) + i)), k));
}

void s32_to_s16_sse2(uint8_t *out, const uint8_t *in, int n)
{
    int16_t *o = reinterpret_cast<int16_t *>(out);
    for (int i = 0; i < n; i += 8)
        STI(o + i, _mm_packs_epi32(_mm_srai_epi32(LDI(IN32(in) + i), 16), _mm_srai_epi32(LDI(IN32(in) + i + 4), 16)));
}

inline __m128i flt_to_s32x4(__m128 x, __m128 scale, __m128 lo, __m128 hi)
{
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(x, scale), lo), hi));
}

void flt_to_s16_sse2(uint8_t *out, const uint8_t *in, int n)
{
    const __m128 scale = _mm_set1_ps(32768.0f), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    int16_t *o = reinterpret_cast<int16_t *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m128i a = flt_to_s32x4(_mm_loadu_ps(INF(in) + i), scale, lo, hi);
        const __m128i b = flt_to_s32x4(_mm_loadu_ps(INF(in) + i + 4), scale, lo, hi);
        STI(o + i, _mm_packs_epi32(a, b));
    }
}

void flt_to_s32_sse2(uint8_t *out, const uint8_t *in, int n)
{
    const __m128 scale = _mm_set1_ps(2147483648.0f), top = _mm_set1_ps(2147483648.0f);
    const __m128i max = _mm_set1_epi32(INT32_MAX);
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(INF(in) + i), scale);
        const __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, top));
        const __m128i r = _mm_cvtps_epi32(v); // out of range and NaN give INT32_MIN
        STI(o + i, _mm_or_si128(_mm_andnot_si128(over, r), _mm_and_si128(over, max)));
    }
}

void flt_to_dbl_sse2(uint8_t *out, const uint8_t *in, int n)
{
    double *o = reinterpret_cast<double *>(out);
    for (int i = 0; i < n; i += 4) {
        const __m128 x = _mm_loadu_ps(INF(in) + i);
        _mm_storeu_pd(o + i, _mm_cvtps_pd(x));
        _mm_storeu_pd(o + i + 2, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
    }
}

void dbl_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(o + i, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(IND(in) + i)),
                                           _mm_cvtpd_ps(_mm_loadu_pd(IND(in) + i + 2))));
}

AVX2 void s16_to_flt_avx2(uint8_t *out, const uint8_t *in, int n)
{
    const __m256 k = _mm256_set1_ps(1.0f / (1 << 15));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(o + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(LDI(IN16(in) + i))), k));
}

AVX2 void s16_to_s32_avx2(uint8_t *out, const uint8_t *in, int n)
{
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 8)
        STI256(o + i, _mm256_slli_epi32(_mm256_cvtepi16_epi32(LDI(IN16(in) + i)), 16));
}

AVX2 void s32_to_flt_avx2(uint8_t *out, const uint8_t *in, int n)
{
    const __m256 k = _mm256_set1_ps(float(1.0 / 2147483648.0));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(o + i, _mm256_mul_ps(_mm256_cvtepi32_ps(LDI256(IN32(in) + i)), k));
}

AVX2 inline __m256i flt_to_s32x8(__m256 x, __m256 scale, __m256 lo, __m256 hi)
{
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(x, scale), lo), hi));
}

AVX2 void flt_to_s16_avx2(uint8_t *out, const uint8_t *in, int n)
{
    const __m256 scale = _mm256_set1_ps(32768.0f), lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    int16_t *o = reinterpret_cast<int16_t *>(out);
    for (int i = 0; i < n; i += 16) {
        const __m256i a = flt_to_s32x8(_mm256_loadu_ps(INF(in) + i), scale, lo, hi);
        const __m256i b = flt_to_s32x8(_mm256_loadu_ps(INF(in) + i + 8), scale, lo, hi);
        // packs works inside each 128-bit lane: put the quarters back in order.
        STI256(o + i, _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
}

AVX2 void flt_to_s32_avx2(uint8_t *out, const uint8_t *in, int n)
{
    const __m256 scale = _mm256_set1_ps(2147483648.0f);
    const __m256i max = _mm256_set1_epi32(INT32_MAX);
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(INF(in) + i), scale);
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(v, scale, _CMP_GE_OQ));
        STI256(o + i, _mm256_blendv_epi8(_mm256_cvtps_epi32(v), max, over));
    }
}

/* ---- float mixers (n is a multiple of 16) ------------------------------ */

void mix_1_1_flt_sse2(float *out, const float *in, float c, int n)
{
    const __m128 k = _mm_set1_ps(c);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), k));
}

void mix_2_1_flt_sse2(float *out, const float *in1, const float *in2, float c1, float c2, int n)
{
    const __m128 k1 = _mm_set1_ps(c1), k2 = _mm_set1_ps(c2);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i,
                      _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in1 + i), k1), _mm_mul_ps(_mm_loadu_ps(in2 + i), k2)));
}

void mix6to2_flt_sse2(uint8_t *const *out, const uint8_t *const *in, const float *c, int n)
{
    const float *c1 = c + PXR_CH_MAX;
    const __m128 k2 = _mm_set1_ps(c[2]), k3 = _mm_set1_ps(c[3]), k00 = _mm_set1_ps(c[0]), k04 = _mm_set1_ps(c[4]);
    const __m128 k11 = _mm_set1_ps(c1[1]), k15 = _mm_set1_ps(c1[5]);
    float *o0 = reinterpret_cast<float *>(out[0]), *o1 = reinterpret_cast<float *>(out[1]);
    for (int i = 0; i < n; i += 4) {
        const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(INF(in[2]) + i), k2),
                                    _mm_mul_ps(_mm_loadu_ps(INF(in[3]) + i), k3));
        _mm_storeu_ps(o0 + i, _mm_add_ps(_mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(INF(in[0]) + i), k00)),
                                         _mm_mul_ps(_mm_loadu_ps(INF(in[4]) + i), k04)));
        _mm_storeu_ps(o1 + i, _mm_add_ps(_mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(INF(in[1]) + i), k11)),
                                         _mm_mul_ps(_mm_loadu_ps(INF(in[5]) + i), k15)));
    }
}

void mix8to2_flt_sse2(uint8_t *const *out, const uint8_t *const *in, const float *c, int n)
{
    const float *c1 = c + PXR_CH_MAX;
    const __m128 k2 = _mm_set1_ps(c[2]), k3 = _mm_set1_ps(c[3]);
    const __m128 k00 = _mm_set1_ps(c[0]), k04 = _mm_set1_ps(c[4]), k06 = _mm_set1_ps(c[6]);
    const __m128 k11 = _mm_set1_ps(c1[1]), k15 = _mm_set1_ps(c1[5]), k17 = _mm_set1_ps(c1[7]);
    float *o0 = reinterpret_cast<float *>(out[0]), *o1 = reinterpret_cast<float *>(out[1]);
    for (int i = 0; i < n; i += 4) {
        const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(INF(in[2]) + i), k2),
                                    _mm_mul_ps(_mm_loadu_ps(INF(in[3]) + i), k3));
        __m128 l = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(INF(in[0]) + i), k00));
        l = _mm_add_ps(l, _mm_mul_ps(_mm_loadu_ps(INF(in[4]) + i), k04));
        _mm_storeu_ps(o0 + i, _mm_add_ps(l, _mm_mul_ps(_mm_loadu_ps(INF(in[6]) + i), k06)));
        __m128 r = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(INF(in[1]) + i), k11));
        r = _mm_add_ps(r, _mm_mul_ps(_mm_loadu_ps(INF(in[5]) + i), k15));
        _mm_storeu_ps(o1 + i, _mm_add_ps(r, _mm_mul_ps(_mm_loadu_ps(INF(in[7]) + i), k17)));
    }
}

AVX2 void mix_1_1_flt_avx2(float *out, const float *in, float c, int n)
{
    const __m256 k = _mm256_set1_ps(c);
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(in + i), k));
}

AVX2 void mix_2_1_flt_avx2(float *out, const float *in1, const float *in2, float c1, float c2, int n)
{
    const __m256 k1 = _mm256_set1_ps(c1), k2 = _mm256_set1_ps(c2);
    for (int i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(in1 + i), k1),
                                                _mm256_mul_ps(_mm256_loadu_ps(in2 + i), k2)));
}

AVX2 void mix6to2_flt_avx2(uint8_t *const *out, const uint8_t *const *in, const float *c, int n)
{
    const float *c1 = c + PXR_CH_MAX;
    const __m256 k2 = _mm256_set1_ps(c[2]), k3 = _mm256_set1_ps(c[3]);
    const __m256 k00 = _mm256_set1_ps(c[0]), k04 = _mm256_set1_ps(c[4]);
    const __m256 k11 = _mm256_set1_ps(c1[1]), k15 = _mm256_set1_ps(c1[5]);
    float *o0 = reinterpret_cast<float *>(out[0]), *o1 = reinterpret_cast<float *>(out[1]);
    for (int i = 0; i < n; i += 8) {
        const __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(INF(in[2]) + i), k2),
                                       _mm256_mul_ps(_mm256_loadu_ps(INF(in[3]) + i), k3));
        _mm256_storeu_ps(o0 + i, _mm256_add_ps(_mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[0]) + i), k00)),
                                               _mm256_mul_ps(_mm256_loadu_ps(INF(in[4]) + i), k04)));
        _mm256_storeu_ps(o1 + i, _mm256_add_ps(_mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[1]) + i), k11)),
                                               _mm256_mul_ps(_mm256_loadu_ps(INF(in[5]) + i), k15)));
    }
}

AVX2 void mix8to2_flt_avx2(uint8_t *const *out, const uint8_t *const *in, const float *c, int n)
{
    const float *c1 = c + PXR_CH_MAX;
    const __m256 k2 = _mm256_set1_ps(c[2]), k3 = _mm256_set1_ps(c[3]);
    const __m256 k00 = _mm256_set1_ps(c[0]), k04 = _mm256_set1_ps(c[4]), k06 = _mm256_set1_ps(c[6]);
    const __m256 k11 = _mm256_set1_ps(c1[1]), k15 = _mm256_set1_ps(c1[5]), k17 = _mm256_set1_ps(c1[7]);
    float *o0 = reinterpret_cast<float *>(out[0]), *o1 = reinterpret_cast<float *>(out[1]);
    for (int i = 0; i < n; i += 8) {
        const __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(INF(in[2]) + i), k2),
                                       _mm256_mul_ps(_mm256_loadu_ps(INF(in[3]) + i), k3));
        __m256 l = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[0]) + i), k00));
        l = _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(INF(in[4]) + i), k04));
        _mm256_storeu_ps(o0 + i, _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(INF(in[6]) + i), k06)));
        __m256 r = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[1]) + i), k11));
        r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_loadu_ps(INF(in[5]) + i), k15));
        _mm256_storeu_ps(o1 + i, _mm256_add_ps(r, _mm256_mul_ps(_mm256_loadu_ps(INF(in[7]) + i), k17)));
    }
}

template <auto Simd, typename Out, typename In> constexpr PxrConvFn conv()
{
    return pxr_conv_with_tail<Simd, pxr_conv_c<Out, In>, Out, In>;
}

enum { U8 = 0, S16, S32, FLT, DBL };

} // namespace

void pxr_kernels_init_x86(PxrKernels *k, int cpu_flags)
{
    if (cpu_flags & MX_CPU_FLAG_SSE2) {
        k->dot_s16 = dot_s16_sse2;
        k->dot_flt = dot_flt_sse2;
        k->dot_dbl = dot_dbl_sse2;
        k->conv[FLT][S16] = conv<s16_to_flt_sse2, float, int16_t>();
        k->conv[S32][S16] = conv<s16_to_s32_sse2, int32_t, int16_t>();
        k->conv[FLT][S32] = conv<s32_to_flt_sse2, float, int32_t>();
        k->conv[S16][S32] = conv<s32_to_s16_sse2, int16_t, int32_t>();
        k->conv[S16][FLT] = conv<flt_to_s16_sse2, int16_t, float>();
        k->conv[S32][FLT] = conv<flt_to_s32_sse2, int32_t, float>();
        k->conv[DBL][FLT] = conv<flt_to_dbl_sse2, double, float>();
        k->conv[FLT][DBL] = conv<dbl_to_flt_sse2, float, double>();
        k->mix_1_1[PXR_KT_FLT] = pxr_mix1_with_tail<mix_1_1_flt_sse2, pxr_mix_1_1_c<float>, float>;
        k->mix_2_1[PXR_KT_FLT] = pxr_mix2_with_tail<mix_2_1_flt_sse2, pxr_mix_2_1_c<float>, float>;
        k->mix_6to2[PXR_KT_FLT] = pxr_mixany_with_tail<mix6to2_flt_sse2, pxr_mix6to2_c<float>, float, 6>;
        k->mix_8to2[PXR_KT_FLT] = pxr_mixany_with_tail<mix8to2_flt_sse2, pxr_mix8to2_c<float>, float, 8>;
    }
    if (cpu_flags & MX_CPU_FLAG_AVX2) {
        k->dot_s16 = dot_s16_avx2;
        k->dot_flt = dot_flt_avx2;
        k->dot_dbl = dot_dbl_avx2;
        k->conv[FLT][S16] = conv<s16_to_flt_avx2, float, int16_t>();
        k->conv[S32][S16] = conv<s16_to_s32_avx2, int32_t, int16_t>();
        k->conv[FLT][S32] = conv<s32_to_flt_avx2, float, int32_t>();
        k->conv[S16][FLT] = conv<flt_to_s16_avx2, int16_t, float>();
        k->conv[S32][FLT] = conv<flt_to_s32_avx2, int32_t, float>();
        k->mix_1_1[PXR_KT_FLT] = pxr_mix1_with_tail<mix_1_1_flt_avx2, pxr_mix_1_1_c<float>, float>;
        k->mix_2_1[PXR_KT_FLT] = pxr_mix2_with_tail<mix_2_1_flt_avx2, pxr_mix_2_1_c<float>, float>;
        k->mix_6to2[PXR_KT_FLT] = pxr_mixany_with_tail<mix6to2_flt_avx2, pxr_mix6to2_c<float>, float, 6>;
        k->mix_8to2[PXR_KT_FLT] = pxr_mixany_with_tail<mix8to2_flt_avx2, pxr_mix8to2_c<float>, float, 8>;
    }
}

} // namespace kv
