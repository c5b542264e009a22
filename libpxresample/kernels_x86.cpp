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

#include <climits>
#include <cstdint>
#include <initializer_list>

#include "libmxutil/cpu.h"
#include "libpxresample/kernels.h"
#include "libpxresample/kernels_internal.h"

// Fills a table of kernels with vector functions picked from the CPU flags at run time: SSE2
// entries go in first, and AVX2 ones then replace those they have a counterpart for. The target
// attribute on each AVX2 function lets it use those instructions while the functions around it
// stay at the baseline. A table entry leads either to a wrapper or to a function that splits len
// itself; both give the vector loop a multiple of the block size and the plain kernel the
// remainder, with the pointers moved on. The 16-bit mixers also inspect their coefficients before
// choosing an arithmetic width. The kernels share no state beyond their arguments.
#define AVX2 __attribute__((target("avx2")))

namespace kv {
namespace {

/* ---- filter dot products ---------------------------------------------- */

int64_t dot_s16_sse2(const int16_t *src, const int16_t *filter, int len)
{
    // Two 64-bit running sums. A pair of products can come close to 2^31, so a 32-bit total could
    // overflow after two steps; each pair sum is therefore widened before it is added.
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(filter + i)));
        // SSE2 has no instruction that widens signed 32-bit values. The shift makes a dword of 0
        // or -1 from each sign, and interleaving it above the value gives the 64-bit form: -3 is
        // 0xFFFFFFFD, its sign dword 0xFFFFFFFF, together -3 in 64 bits.
        const __m128i sign = _mm_srai_epi32(p, 31);
        acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(p, sign));
        acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(p, sign));
    }
    alignas(16) int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), acc);
    int64_t sum = lanes[0] + lanes[1];
    // At most 7 products remain. A product of two 16-bit values has a magnitude of at most 2^30,
    // so it fits in 32 bits and is widened when added to sum.
    for (; i < len; i++)
        sum += int32_t(src[i]) * filter[i];
    return sum;
}

// Same sum as the SSE2 version, taken 16 taps at a time, then 8, then one by one. With len = 29
// the loop covers 16 taps, the single 8-tap step the next 8, and the scalar loop the last 5.
AVX2 int64_t dot_s16_avx2(const int16_t *src, const int16_t *filter, int len)
{
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m256i p = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(filter + i)));
        // The widening instruction takes four dwords and fills four 64-bit lanes, so the eight
        // pair sums in p go in as two halves. Which lane a pair lands in does not matter, since
        // all lanes are added up at the end.
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(p)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(p, 1)));
    }
    // Fewer than 16 taps are left here, so one step of 8 is enough and no loop is needed.
    if (i + 8 <= len) {
        const __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(filter + i)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(p));
        i += 8;
    }
    // Folds the four lanes to two, then to one. Integer addition is exact, so the order of folding
    // has no effect on the result, unlike in the float versions below.
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    int64_t sum = _mm_cvtsi128_si64(h) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h));
    for (; i < len; i++)
        sum += int32_t(src[i]) * filter[i];
    return sum;
}

float dot_flt_sse2(const float *src, const float *filter, int len)
{
    // Two accumulators keep two separate chains of additions, so one multiply-add step need not
    // wait for the other's result. They also fix the order of the additions, and with it the
    // rounding: changing their number can change the last bits of the result.
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(src + i), _mm_loadu_ps(filter + i)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(src + i + 4), _mm_loadu_ps(filter + i + 4)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(a0, a1));
    // After a0 and a1 are joined, lane k holds the products of the taps whose index is k modulo 4.
    // The remaining products, at most 7, are then added to this total one at a time.
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < len; i++)
        sum += src[i] * filter[i];
    return sum;
}

// Lanes 0..n-1 of a mask for the partial last block (n in 1..7).
AVX2 inline __m256i tail_mask8(int n)
{
    // Each lane compares n with its own index. For n = 3 the indices 0, 1 and 2 are smaller and
    // give all ones, while lanes 3 to 7 give zero; a masked load looks at the top bit of each
    // lane.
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
    // One block of 8 at most, since the loop above stops with fewer than 16 taps left. It goes
    // into a0, and the partial block after it into a1.
    if (i + 8 <= len) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(src + i), _mm256_loadu_ps(filter + i)));
        i += 8;
    }
    // len - i is 1 to 7 here, the range tail_mask8 expects. Masked-out lanes load as zero in both
    // operands, so they add a zero product. With len = 29 the mask covers lanes 0 to 4.
    if (i < len) {
        const __m256i m = tail_mask8(len - i);
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_maskload_ps(src + i, m), _mm256_maskload_ps(filter + i, m)));
    }
    const __m256 a = _mm256_add_ps(a0, a1);
    // Folds eight lanes to four, two and one. With h0 to h3 as the four lanes after the first
    // fold, the result is (h0 + h2) + (h1 + h3), while the SSE2 version adds (0 + 1) + (2 + 3).
    // The two can thus differ in the last bits for the same input.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

double dot_dbl_sse2(const double *src, const double *filter, int len)
{
    // The same scheme as the float version with two lanes per register: a0 takes taps 0 and 1 of
    // each group of four, a1 takes taps 2 and 3, and up to three taps are left to the scalar loop.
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
        // The mask for the last 1 to 3 taps, made with 64-bit compares because a double fills a
        // 64-bit lane. For two remaining taps, lanes 0 and 1 are all ones and lanes 2 and 3 load
        // as zero.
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
// The load and store macros here use the unaligned forms, so sample buffers need no 16- or 32-byte
// alignment. They discard the pointer type; an offset has to be added while the pointer is still
// typed, as in LDI(IN16(in) + i), which advances by i samples rather than by i vectors.
#define LDI(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define STI(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v)
#define LDI256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define STI256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v)

void s16_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    // 2^-15 is a power of two and a 16-bit integer fits in a float's 24 significant bits, so
    // neither the conversion nor the scaling rounds. -32768 becomes exactly -1.0 and 32767 becomes
    // 0.999969482421875.
    const __m128 k = _mm_set1_ps(1.0f / (1 << 15));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m128i x = LDI(IN16(in) + i);
        // Sign extension without SSE4.1: interleaving x with itself puts each sample in both
        // halves of a dword, and the arithmetic shift by 16 drops the lower copy. 0x8000 becomes
        // 0x80008000, then 0xFFFF8000, which is -32768.
        _mm_storeu_ps(o + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)), k));
        _mm_storeu_ps(o + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)), k));
    }
}

void s16_to_s32_sse2(uint8_t *out, const uint8_t *in, int n)
{
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 8) {
        const __m128i x = LDI(IN16(in) + i);
        // With zeros as the low words and the samples as the high words, each dword equals the
        // sample times 65536. The sign needs no extra step, because the sample's top bit lands in
        // the dword's top bit: -1 becomes 0xFFFF0000.
        STI(o + i, _mm_unpacklo_epi16(_mm_setzero_si128(), x));
        STI(o + i + 4, _mm_unpackhi_epi16(_mm_setzero_si128(), x));
    }
}

void s32_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    // Scaling by 2^-31 is exact; the rounding happens in the integer-to-float conversion, which
    // keeps 24 significant bits. INT32_MAX therefore rounds up to 2^31 and comes out as exactly
    // 1.0.
    const __m128 k = _mm_set1_ps(float(1.0 / 2147483648.0));
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i += 4)
        _mm_storeu_ps(o + i, _mm_mul_ps(_mm_cvtepi32_ps(LDI(IN32(in) + i)), k));
}

void s32_to_s16_sse2(uint8_t *out, const uint8_t *in, int n)
{
    int16_t *o = reinterpret_cast<int16_t *>(out);
    // The shift keeps the upper 16 bits and rounds down, with no rounding term: 0x0001FFFF gives 1
    // and -1 stays -1. The shifted values already fit in 16 bits, so the saturating pack just
    // narrows them.
    for (int i = 0; i < n; i += 8)
        STI(o + i, _mm_packs_epi32(_mm_srai_epi32(LDI(IN32(in) + i), 16), _mm_srai_epi32(LDI(IN32(in) + i + 4), 16)));
}

inline __m128i flt_to_s32x4(__m128 x, __m128 scale, __m128 lo, __m128 hi)
{
    // The operand order matters. When an operand is NaN, _mm_max_ps returns its second one, so a
    // NaN becomes lo here; with the operands swapped it would pass through. The conversion uses
    // the current rounding mode, by default nearest with ties to even, so 2.5 becomes 2.
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(x, scale), lo), hi));
}

void flt_to_s16_sse2(uint8_t *out, const uint8_t *in, int n)
{
    // Full scale is lopsided: -1.0 maps to -32768, but 1.0 maps to 32768, which is clipped to
    // 32767. Clipping first also keeps very large inputs out of the conversion, which would turn a
    // large positive value into INT32_MIN.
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
    // INT32_MAX has no exact float form; the nearest float is 2^31 itself. A float upper limit as
    // in the 16-bit version would thus still overflow the conversion, so values at or above 2^31
    // are found by a compare and replaced afterwards.
    const __m128 scale = _mm_set1_ps(2147483648.0f), top = _mm_set1_ps(2147483648.0f);
    const __m128i max = _mm_set1_epi32(INT32_MAX);
    int32_t *o = reinterpret_cast<int32_t *>(out);
    for (int i = 0; i < n; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(INF(in) + i), scale);
        // A compare with NaN is false, so a NaN keeps the converter's INT32_MIN. An input of 1.0
        // scales to 2^31, sets the mask and yields INT32_MAX; -2.0 leaves the mask clear, and the
        // converter's INT32_MIN is already the right limit.
        const __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, top));
        const __m128i r = _mm_cvtps_epi32(v); // out of range and NaN give INT32_MIN
        STI(o + i, _mm_or_si128(_mm_andnot_si128(over, r), _mm_and_si128(over, max)));
    }
}

void flt_to_dbl_sse2(uint8_t *out, const uint8_t *in, int n)
{
    double *o = reinterpret_cast<double *>(out);
    for (int i = 0; i < n; i += 4) {
        // The conversion reads the two low floats of its operand, so the upper pair has to be
        // moved down before the second call. Widening to double is exact.
        const __m128 x = _mm_loadu_ps(INF(in) + i);
        _mm_storeu_pd(o + i, _mm_cvtps_pd(x));
        _mm_storeu_pd(o + i + 2, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
    }
}

void dbl_to_flt_sse2(uint8_t *out, const uint8_t *in, int n)
{
    float *o = reinterpret_cast<float *>(out);
    // Each conversion leaves two floats in the low half of its result, and the two halves are
    // joined in order. Narrowing rounds by the current mode, and nothing is clipped: samples
    // beyond 1.0 keep their size.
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
    // Widening and then shifting left by 16 gives the same bits as the SSE2 version's interleaving
    // with zeros, while keeping the samples in order across the two 128-bit lanes.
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

// The eight-lane form of flt_to_s32x4. The operand order of the maximum matters here too: a NaN in
// x has to meet lo as the second operand to come out as lo.
AVX2 inline __m256i flt_to_s32x8(__m256 x, __m256 scale, __m256 lo, __m256 hi)
{
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(x, scale), lo), hi));
}

AVX2 void flt_to_s16_avx2(uint8_t *out, const uint8_t *in, int n)
{
    const __m256 scale = _mm256_set1_ps(32768.0f), lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    int16_t *o = reinterpret_cast<int16_t *>(out);
    // After the pack the quarters hold samples 0-3, 8-11, 4-7 and 12-15. The selector 0xD8 reads
    // as quarters 0, 2, 1, 3, which brings them to 0-15 in sequence.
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
        // scale serves as the limit as well, both being 2^31. The ordered compare is false for
        // NaN, so the blend leaves such lanes at the converter's INT32_MIN and puts INT32_MAX in
        // the lanes that are too high.
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(v, scale, _CMP_GE_OQ));
        STI256(o + i, _mm256_blendv_epi8(_mm256_cvtps_epi32(v), max, over));
    }
}

/* ---- float mixers (n is a multiple of 16) ------------------------------ */

void mix_1_1_flt_sse2(float *out, const float *in, float c, int n)
{
    // Nothing is clipped in the float mixers, so results may go beyond full scale. The loop steps
    // by 4 and has no tail of its own; n has to be a multiple of 4, which the wrapper's block
    // provides.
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
    // The coefficients form a matrix whose rows are PXR_CH_MAX apart: c is the row of output 0, c1
    // that of output 1. Inputs 2 and 3 take their coefficients from the first row for both
    // outputs, so the function fits matrices whose second row repeats these two. Inputs 1 and 5
    // add nothing to output 0, nor inputs 0 and 4 to output 1.
    const float *c1 = c + PXR_CH_MAX;
    const __m128 k2 = _mm_set1_ps(c[2]), k3 = _mm_set1_ps(c[3]), k00 = _mm_set1_ps(c[0]), k04 = _mm_set1_ps(c[4]);
    const __m128 k11 = _mm_set1_ps(c1[1]), k15 = _mm_set1_ps(c1[5]);
    float *o0 = reinterpret_cast<float *>(out[0]), *o1 = reinterpret_cast<float *>(out[1]);
    for (int i = 0; i < n; i += 4) {
        // The part common to both outputs is computed once and starts each sum. Float addition is
        // not associative, so moving this term to the end could change the last bits.
        const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(INF(in[2]) + i), k2),
                                    _mm_mul_ps(_mm_loadu_ps(INF(in[3]) + i), k3));
        // Output 0 is written before inputs 1 and 5 are read for the same samples, so out[0] must
        // not share memory with those inputs.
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
        // The 5.1 sums with one more term each: input 6 goes to output 0 and input 7 to output 1,
        // both added last. As in the six-channel version, output 0 is stored before the inputs of
        // output 1 are loaded.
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
    // Product and sum are separate operations on purpose of equal results: a fused multiply-add
    // rounds once instead of twice, so it could give different last bits from the SSE2 version.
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
        // Eight samples per step, with the terms added in the SSE2 version's order: inputs 2 and
        // 3, then the front input of the side, then its second one. Lanes do not interact, so the
        // wider register changes no result.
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
        // Each side's sum grows from t in the order front, 4 or 5, then 6 or 7. This order has to
        // match mix8to2_flt_sse2 for both versions to round alike.
        __m256 l = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[0]) + i), k00));
        l = _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(INF(in[4]) + i), k04));
        _mm256_storeu_ps(o0 + i, _mm256_add_ps(l, _mm256_mul_ps(_mm256_loadu_ps(INF(in[6]) + i), k06)));
        __m256 r = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(INF(in[1]) + i), k11));
        r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_loadu_ps(INF(in[5]) + i), k15));
        _mm256_storeu_ps(o1 + i, _mm256_add_ps(r, _mm256_mul_ps(_mm256_loadu_ps(INF(in[7]) + i), k17)));
    }
}

/* ---- 16-bit and double mixers, interleaved pairs ------------------------ */

// The 16-bit mixers sum in 32 bits where that is exact: when no choice of
// samples can take the sum of the products (and the rounding term) outside
// 32 bits. Multiply-adds need every coefficient in 16 bits as well; the
// others go through the plain 64-bit code.
bool sums_fit32(std::initializer_list<int32_t> coeffs)
{
    // Sums the positive coefficients and the magnitudes of the negative ones in 64 bits. The
    // largest sum pairs positive coefficients with 32767 and negative ones with -32768; the
    // smallest does the reverse.
    int64_t pos = 0, neg = 0;
    for (const int32_t c : coeffs)
        (c >= 0 ? pos : neg) += c >= 0 ? int64_t(c) : -int64_t(c);
    // The first test bounds the largest sum plus the rounding term 2^14, the second the smallest
    // sum. Two coefficients of 32768 pass: 32767 * 65536 + 16384 is 2147434496, and 32768 * 65536
    // is exactly 2^31, the size of INT32_MIN. Raising one of them to 32769 makes the second
    // product 2147516416 and fails. The sign counts: a single 65536 passes, -65536 does not.
    return 32767 * pos + 32768 * neg + 16384 <= INT32_MAX && 32768 * pos + 32767 * neg <= -int64_t(INT32_MIN);
}

bool fit16(std::initializer_list<int32_t> coeffs)
{
    // The multiply-add reads coefficients as signed words, in which 32768 would turn into -32768.
    // That is why a gain of exactly 1.0 fails this test although its sums fit in 32 bits.
    for (const int32_t c : coeffs)
        if (c < INT16_MIN || c > INT16_MAX)
            return false;
    return true;
}

// Packs two coefficients into one dword, a in the low word and b in the high word, the order in
// which the interleaving puts the samples. Going through uint16_t stops the sign bits of a from
// spilling into b's half: pair16(1, -1) is 0xFFFF0001.
inline int32_t pair16(int32_t a, int32_t b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16); }

// (sum + 2^14) >> 15 of two sums of four products, clipped: 8 samples.
inline __m128i round_pack(__m128i lo, __m128i hi)
{
    // Adding half a unit and shifting down sends halves upward: 49152 is 1.5 * 2^15 and gives 2,
    // while -49152 gives -1. The addition cannot overflow because sums_fit32 allowed for the
    // 16384. The pack then clips to 16 bits.
    const __m128i r = _mm_set1_epi32(1 << 14);
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r), 15), _mm_srai_epi32(_mm_add_epi32(hi, r), 15));
}

AVX2 inline __m256i round_pack(__m256i lo, __m256i hi)
{
    // The pack works within each 128-bit lane, so the output order depends on how lo and hi were
    // made. Sums from in-lane interleaving come out in sequence; sums of samples 0-7 and 8-15 need
    // a permutation by the caller.
    const __m256i r = _mm256_set1_epi32(1 << 14);
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, r), 15),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, r), 15));
}

#define S16(p) reinterpret_cast<const int16_t *>(p)
#define C32(p) (*static_cast<const int32_t *>(p))

// SSE2: multiply-adds of (a, b) pairs; the caller checked the coefficients.
void madd2_s16_sse2(int16_t *out, const int16_t *a, const int16_t *b, int32_t k, int n)
{
    const __m128i kk = _mm_set1_epi32(k);
    for (int i = 0; i < n; i += 8) {
        // Interleaving puts a sample of a and one of b in each dword, matching the two
        // coefficients in k. One multiply-add then gives a[j] * c1 + b[j] * c2 per dword, for
        // samples 0-3 from the low half and 4-7 from the high half.
        const __m128i x = LDI(a + i), y = LDI(b + i);
        STI(out + i, round_pack(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), kk), _mm_madd_epi16(_mm_unpackhi_epi16(x, y), kk)));
    }
}

AVX2 void madd2_s16_avx2(int16_t *out, const int16_t *a, const int16_t *b, int32_t k, int n)
{
    const __m256i kk = _mm256_set1_epi32(k);
    for (int i = 0; i < n; i += 16) {
        // No permutation is needed. The in-lane interleaving yields samples 0-3 and 8-11 in the
        // first sum and 4-7 and 12-15 in the second, and the in-lane pack joins them as 0-7 and
        // 8-15.
        const __m256i x = LDI256(a + i), y = LDI256(b + i);
        STI256(out + i, round_pack(_mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), kk),
                                   _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), kk)));
    }
}

// AVX2 with 32-bit products, for coefficients of 17 bits (1.0 = 32768 among them).
AVX2 inline __m256i mullo_sum8(const int16_t *a, const int16_t *b, __m256i k1, __m256i k2)
{
    // The multiply keeps the low 32 bits of each product. Those are exact because the caller has
    // checked with sums_fit32 that the whole sum fits: 32768 * -32768 is -2^30, for example.
    return _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(LDI(a)), k1),
                            _mm256_mullo_epi32(_mm256_cvtepi16_epi32(LDI(b)), k2));
}

AVX2 void mullo2_s16_avx2(int16_t *out, const int16_t *a, const int16_t *b, int32_t c1, int32_t c2, int n)
{
    const __m256i k1 = _mm256_set1_epi32(c1), k2 = _mm256_set1_epi32(c2);
    // Here the two sums hold samples 0-7 and 8-15, so the pack leaves the quarters as 0-3, 8-11,
    // 4-7, 12-15, and the permutation swaps the middle two.
    for (int i = 0; i < n; i += 16)
        STI256(out + i, _mm256_permute4x64_epi64(round_pack(mullo_sum8(a + i, b + i, k1, k2),
                                                            mullo_sum8(a + i + 8, b + i + 8, k1, k2)),
                                                 _MM_SHUFFLE(3, 1, 2, 0)));
}

template <bool Avx2>
void mix_2_1_s16(void *out, const void *in1, const void *in2, const void *coeff1, const void *coeff2, int len)
{
    const int32_t c1 = C32(coeff1), c2 = C32(coeff2);
    // Rounds len down to whole blocks, which works because the block size is a power of two: with
    // blocks of 16, len = 37 gives 32. If the sums might not fit in 32 bits, done is 0, no vector
    // branch is taken and the tail call at the end covers all of len.
    const int done = sums_fit32({c1, c2}) ? len & ~(kPxrSimdBlock - 1) : 0;
    auto *o = static_cast<int16_t *>(out);
    // Picks the cheapest exact method. Coefficients of 16384 and 16384 go to the multiply-adds.
    // With 32768 and 16384 the sums still fit but one coefficient is not a 16-bit value, so AVX2
    // uses 32-bit products and SSE2 falls back to the plain kernel.
    if (done && fit16({c1, c2})) {
        if constexpr (Avx2)
            madd2_s16_avx2(o, S16(in1), S16(in2), pair16(c1, c2), done);
        else
            madd2_s16_sse2(o, S16(in1), S16(in2), pair16(c1, c2), done);
    } else if (done && Avx2) {
        mullo2_s16_avx2(o, S16(in1), S16(in2), c1, c2, done);
    } else if (done) {
        // The plain kernel takes the whole length here, so the function has to return: going on to
        // the tail call would do the last samples a second time.
        return pxr_mix_2_1_c<int16_t>(out, in1, in2, coeff1, coeff2, len);
    }
    // Also reached with done = 0, when len is shorter than a block or the sums need more than 32
    // bits. The coefficients are passed on as pointers because the plain kernel reads them itself.
    if (done < len)
        pxr_mix_2_1_c<int16_t>(o + done, S16(in1) + done, S16(in2) + done, coeff1, coeff2, len - done);
}

// One input: pairs (x, 1) times (c, 0) through the same code.
template <bool Avx2> void mix_1_1_s16(void *out, const void *in, const void *coeff, int len)
{
    const int32_t c = C32(coeff);
    // The same choice as in mix_2_1_s16 with one coefficient. The second input adds no product, so
    // checking c alone bounds the sum.
    const int done = sums_fit32({c}) ? len & ~(kPxrSimdBlock - 1) : 0;
    auto *o = static_cast<int16_t *>(out);
    if (done && fit16({c})) {
        // b = a with coefficient 0
        if constexpr (Avx2)
            madd2_s16_avx2(o, S16(in), S16(in), pair16(c, 0), done);
        else
            madd2_s16_sse2(o, S16(in), S16(in), pair16(c, 0), done);
    } else if (done && Avx2) {
        // A gain of 32768 takes this path with AVX2: the sum fits, but the coefficient is too
        // large for a signed word. The input is read twice, and its second copy is multiplied by
        // zero.
        mullo2_s16_avx2(o, S16(in), S16(in), c, 0, done);
    } else if (done) {
        return pxr_mix_1_1_c<int16_t>(out, in, coeff, len);
    }
    if (done < len)
        pxr_mix_1_1_c<int16_t>(o + done, S16(in) + done, coeff, len - done);
}

// Pairs (FC, LFE), (L, BL) or (R, BR), and (SL, 0) or (SR, 0) for 7.1.
AVX2 inline void side_s16_avx2(int16_t *o, const int16_t *x, const int16_t *y, const int16_t *z, __m256i tl,
                               __m256i th, __m256i k, __m256i ks)
{
    // Completes one output side from the sums tl and th of inputs 2 and 3, which the caller
    // computes once for both sides. x and y are interleaved exactly as those inputs were, so equal
    // lanes belong to equal samples and can be added directly.
    const __m256i a = LDI256(x), b = LDI256(y);
    __m256i lo = _mm256_add_epi32(tl, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k));
    __m256i hi = _mm256_add_epi32(th, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k));
    // z is null for six channels. Otherwise its samples are interleaved with zeros, so each
    // multiply-add yields the single product of z with the low word of ks.
    if (z) {
        const __m256i c = LDI256(z), zero = _mm256_setzero_si256();
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, zero), ks));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, zero), ks));
    }
    STI256(o, round_pack(lo, hi));
}

template <int N>
AVX2 void mixn_s16_avx2(int16_t *o0, int16_t *o1, const int16_t *const *p, int32_t kt, int32_t kl, int32_t kr,
                        int32_t kls, int32_t krs, int n)
{
    // Each dword holds two coefficients made by pair16: kt for inputs 2 and 3, kl for 0 and 4, kr
    // for 1 and 5, and kls and krs for input 6 or 7 with a zero above it.
    const __m256i t32 = _mm256_set1_epi32(kt), l32 = _mm256_set1_epi32(kl), r32 = _mm256_set1_epi32(kr);
    const __m256i ls32 = _mm256_set1_epi32(kls), rs32 = _mm256_set1_epi32(krs);
    for (int i = 0; i < n; i += 16) {
        const __m256i fc = LDI256(p[2] + i), lfe = LDI256(p[3] + i);
        const __m256i tl = _mm256_madd_epi16(_mm256_unpacklo_epi16(fc, lfe), t32);
        const __m256i th = _mm256_madd_epi16(_mm256_unpackhi_epi16(fc, lfe), t32);
        // For N = 6 the array p has no entries set beyond index 5; the condition on N keeps p[6]
        // and p[7] from being read and passes null instead. Output 0 is stored before the inputs
        // of output 1 are loaded, so o0 must not overlap those.
        side_s16_avx2(o0 + i, p[0] + i, p[4] + i, N == 8 ? p[6] + i : nullptr, tl, th, l32, ls32);
        side_s16_avx2(o1 + i, p[1] + i, p[5] + i, N == 8 ? p[7] + i : nullptr, tl, th, r32, rs32);
    }
}

inline void side_s16_sse2(int16_t *o, const int16_t *x, const int16_t *y, const int16_t *z, __m128i tl, __m128i th,
                          __m128i k, __m128i ks)
{
    // The same steps as side_s16_avx2 on eight samples. With a single 128-bit lane, lo holds
    // samples 0-3 and hi 4-7, and the pack leaves them in sequence.
    const __m128i a = LDI(x), b = LDI(y);
    __m128i lo = _mm_add_epi32(tl, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), k));
    __m128i hi = _mm_add_epi32(th, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k));
    if (z) {
        const __m128i c = LDI(z), zero = _mm_setzero_si128();
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(c, zero), ks));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(c, zero), ks));
    }
    STI(o, round_pack(lo, hi));
}

template <int N>
void mixn_s16_sse2(int16_t *o0, int16_t *o1, const int16_t *const *p, int32_t kt, int32_t kl, int32_t kr, int32_t kls,
                   int32_t krs, int n)
{
    const __m128i t32 = _mm_set1_epi32(kt), l32 = _mm_set1_epi32(kl), r32 = _mm_set1_epi32(kr);
    const __m128i ls32 = _mm_set1_epi32(kls), rs32 = _mm_set1_epi32(krs);
    for (int i = 0; i < n; i += 8) {
        // tl and th are reused unchanged for both outputs, which saves one multiply-add per half.
        // They carry no rounding term; round_pack adds it once per output.
        const __m128i fc = LDI(p[2] + i), lfe = LDI(p[3] + i);
        const __m128i tl = _mm_madd_epi16(_mm_unpacklo_epi16(fc, lfe), t32);
        const __m128i th = _mm_madd_epi16(_mm_unpackhi_epi16(fc, lfe), t32);
        side_s16_sse2(o0 + i, p[0] + i, p[4] + i, N == 8 ? p[6] + i : nullptr, tl, th, l32, ls32);
        side_s16_sse2(o1 + i, p[1] + i, p[5] + i, N == 8 ? p[7] + i : nullptr, tl, th, r32, rs32);
    }
}

// Interleaved pairs straight into the pairs of the multiply-add.
AVX2 void pair_s16_avx2(int16_t *o, const int16_t *s, int32_t k32, int n)
{
    const __m256i k = _mm256_set1_epi32(k32);
    for (int i = 0; i < n; i += 16) {
        // The input already alternates between the two channels, so it can be multiplied without
        // interleaving. One register holds eight pairs and gives eight outputs, so lo covers
        // outputs 0-7 and hi 8-15. After the in-lane pack they need the permutation that
        // madd2_s16_avx2 does without.
        const __m256i lo = _mm256_madd_epi16(LDI256(s + 2 * i), k), hi = _mm256_madd_epi16(LDI256(s + 2 * i + 16), k);
        STI256(o + i, _mm256_permute4x64_epi64(round_pack(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

void pair_s16_sse2(int16_t *o, const int16_t *s, int32_t k32, int n)
{
    const __m128i k = _mm_set1_epi32(k32);
    // Two registers of four pairs give outputs i to i + 3 and i + 4 to i + 7. The input advances
    // by two samples for each output, hence 2 * i.
    for (int i = 0; i < n; i += 8)
        STI(o + i, round_pack(_mm_madd_epi16(LDI(s + 2 * i), k), _mm_madd_epi16(LDI(s + 2 * i + 8), k)));
}

// Stereo from 5.1 and 7.1 with mirrored rows: pairs (FC, LFE), (L, BL),
// (SL, 0) as in the plain code, all in 32 bits.
template <bool Avx2, int N> void mixn_s16(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len)
{
    const auto *c = static_cast<const int32_t *>(coeff);
    const int32_t *c1 = c + PXR_CH_MAX;
    // With six channels the rows' entries 6 and 7 are not used; zero stands in for them, which
    // leaves the bounds below unchanged and passes fit16.
    const int32_t l6 = N == 8 ? c[6] : 0, r7 = N == 8 ? c1[7] : 0;
    // Each side is bounded by itself, with the shared inputs 2 and 3 counted in both. Every
    // coefficient must also fit a signed word, since there is no path with 32-bit products here: a
    // single 32768 sends the whole call to the plain kernel.
    const bool ok = sums_fit32({c[2], c[3], c[0], c[4], l6}) && sums_fit32({c[2], c[3], c1[1], c1[5], r7}) &&
                    fit16({c[2], c[3], c[0], c[4], c1[1], c1[5], l6, r7});
    // When the checks fail, done is 0: the vector loop below runs zero times and the tail code
    // handles the full length. The coefficients that pair16 may have cut to 16 bits are then not
    // used for any sample.
    const int done = ok ? len & ~(kPxrSimdBlock - 1) : 0;
    auto *o0 = reinterpret_cast<int16_t *>(out[0]), *o1 = reinterpret_cast<int16_t *>(out[1]);
    const int16_t *p[8];
    for (int k = 0; k < N; k++)
        p[k] = S16(in[k]);
    const int32_t kt = pair16(c[2], c[3]), kl = pair16(c[0], c[4]), kr = pair16(c1[1], c1[5]);
    const int32_t kls = pair16(l6, 0), krs = pair16(r7, 0);
    if constexpr (Avx2)
        mixn_s16_avx2<N>(o0, o1, p, kt, kl, kr, kls, krs, done);
    else
        mixn_s16_sse2<N>(o0, o1, p, kt, kl, kr, kls, krs, done);
    if (done < len) {
        // The plane pointers are byte pointers, so the offset is done times the two bytes of a
        // sample: 32 samples move each pointer by 64 bytes. New arrays are built because the
        // caller's pointer arrays are const.
        uint8_t *o[2] = {out[0] + done * 2, out[1] + done * 2};
        const uint8_t *i[8];
        for (int k = 0; k < N; k++)
            i[k] = in[k] + done * 2;
        if constexpr (N == 6)
            pxr_mix6to2_c<int16_t>(o, i, coeff, len - done);
        else
            pxr_mix8to2_c<int16_t>(o, i, coeff, len - done);
    }
}

template <bool Avx2> void mix_pair_s16(void *out, const void *in, const void *coeff1, const void *coeff2, int len)
{
    const int32_t c1 = C32(coeff1), c2 = C32(coeff2);
    // Unlike mix_2_1_s16 this has one vector path, so both checks must pass. Otherwise done is 0,
    // the vector loop does nothing and the plain kernel mixes everything.
    const int done = sums_fit32({c1, c2}) && fit16({c1, c2}) ? len & ~(kPxrSimdBlock - 1) : 0;
    auto *o = static_cast<int16_t *>(out);
    const int16_t *s = S16(in);
    if constexpr (Avx2)
        pair_s16_avx2(o, s, pair16(c1, c2), done);
    else
        pair_s16_sse2(o, s, pair16(c1, c2), done);
    // Output resumes after done samples, input after twice as many, because every output consumed
    // one interleaved pair.
    if (done < len)
        pxr_mix_pair_c<int16_t>(o + done, s + 2 * done, coeff1, coeff2, len - done);
}

void mix_pair_flt_sse2(float *out, const float *in, float c1, float c2, int n)
{
    const __m128 k1 = _mm_set1_ps(c1), k2 = _mm_set1_ps(c2);
    for (int i = 0; i < n; i += 4) {
        const __m128 a = _mm_loadu_ps(in + 2 * i), b = _mm_loadu_ps(in + 2 * i + 4);
        // Separates the channels: 0x88 picks lanes 0 and 2 of both registers, the first sample of
        // each pair, and 0xDD picks lanes 1 and 3, the second. Four pairs become four samples of l
        // and four of r, in order.
        const __m128 l = _mm_shuffle_ps(a, b, 0x88), r = _mm_shuffle_ps(a, b, 0xDD);
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(l, k1), _mm_mul_ps(r, k2)));
    }
}

AVX2 void mix_pair_flt_avx2(float *out, const float *in, float c1, float c2, int n)
{
    const __m256 k1 = _mm256_set1_ps(c1), k2 = _mm256_set1_ps(c2);
    for (int i = 0; i < n; i += 8) {
        const __m256 a = _mm256_loadu_ps(in + 2 * i), b = _mm256_loadu_ps(in + 2 * i + 8);
        // per lane: [a0 a2 b0 b2 | a4 a6 b4 b6] = samples 0 1 4 5 | 2 3 6 7
        const __m256 l = _mm256_shuffle_ps(a, b, 0x88), r = _mm256_shuffle_ps(a, b, 0xDD);
        // Mixing happens while the samples are still out of order, so one permutation of the
        // result suffices instead of one for each channel. The casts around that permutation only
        // relabel the bits; it moves two floats at a time.
        const __m256 m = _mm256_add_ps(_mm256_mul_ps(l, k1), _mm256_mul_ps(r, k2));
        _mm256_storeu_ps(out + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m), _MM_SHUFFLE(3, 1, 2, 0))));
    }
}

void mix_pair_dbl_sse2(double *out, const double *in, double c1, double c2, int n)
{
    const __m128d k1 = _mm_set1_pd(c1), k2 = _mm_set1_pd(c2);
    for (int i = 0; i < n; i += 2) {
        const __m128d a = _mm_loadu_pd(in + 2 * i), b = _mm_loadu_pd(in + 2 * i + 2);
        // a and b each hold one pair, so taking the low halves gives the first channel of two
        // successive pairs, and the high halves the second channel.
        _mm_storeu_pd(out + i, _mm_add_pd(_mm_mul_pd(_mm_unpacklo_pd(a, b), k1), _mm_mul_pd(_mm_unpackhi_pd(a, b), k2)));
    }
}

AVX2 void mix_pair_dbl_avx2(double *out, const double *in, double c1, double c2, int n)
{
    const __m256d k1 = _mm256_set1_pd(c1), k2 = _mm256_set1_pd(c2);
    for (int i = 0; i < n; i += 4) {
        const __m256d a = _mm256_loadu_pd(in + 2 * i), b = _mm256_loadu_pd(in + 2 * i + 4);
        // per lane: [a0 b0 | a2 b2] = samples 0 2 | 1 3
        const __m256d m = _mm256_add_pd(_mm256_mul_pd(_mm256_unpacklo_pd(a, b), k1),
                                        _mm256_mul_pd(_mm256_unpackhi_pd(a, b), k2));
        _mm256_storeu_pd(out + i, _mm256_permute4x64_pd(m, _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

template <auto Simd, auto Plain, typename T>
void pxr_pair_with_tail(void *out, const void *in, const void *coeff1, const void *coeff2, int len)
{
    // Splits a call at the last whole block. With blocks of 16 and len = 37, Simd mixes 32 outputs
    // and Plain the last 5, starting at in + 64.
    const int done = len & ~(kPxrSimdBlock - 1);
    // Simd is skipped for lengths below one block, and the coefficients are read as values of T
    // just for this call; Plain gets the untouched pointers.
    if (done)
        Simd(static_cast<T *>(out), static_cast<const T *>(in), *static_cast<const T *>(coeff1),
             *static_cast<const T *>(coeff2), done);
    if (done < len)
        Plain(static_cast<T *>(out) + done, static_cast<const T *>(in) + 2 * done, coeff1, coeff2, len - done);
}

// Doubles: the float mixers' operations in the same order.
void mix_1_1_dbl_sse2(double *out, const double *in, double c, int n)
{
    const __m128d k = _mm_set1_pd(c);
    for (int i = 0; i < n; i += 2)
        _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(in + i), k));
}

void mix_2_1_dbl_sse2(double *out, const double *in1, const double *in2, double c1, double c2, int n)
{
    // Two doubles fill an SSE2 register, so each step handles two samples. As in the float version
    // the products are rounded before they are added.
    const __m128d k1 = _mm_set1_pd(c1), k2 = _mm_set1_pd(c2);
    for (int i = 0; i < n; i += 2)
        _mm_storeu_pd(out + i, _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(in1 + i), k1), _mm_mul_pd(_mm_loadu_pd(in2 + i), k2)));
}

AVX2 void mix_1_1_dbl_avx2(double *out, const double *in, double c, int n)
{
    const __m256d k = _mm256_set1_pd(c);
    for (int i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_loadu_pd(in + i), k));
}

AVX2 void mix_2_1_dbl_avx2(double *out, const double *in1, const double *in2, double c1, double c2, int n)
{
    const __m256d k1 = _mm256_set1_pd(c1), k2 = _mm256_set1_pd(c2);
    for (int i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(in1 + i), k1),
                                                _mm256_mul_pd(_mm256_loadu_pd(in2 + i), k2)));
}

// 5.1 / 7.1 to stereo in doubles, the plain code's order of additions.
template <int N> void mixn_dbl_sse2(uint8_t *const *out, const uint8_t *const *in, const double *c, int n)
{
    const double *c1 = c + PXR_CH_MAX;
    const __m128d k2 = _mm_set1_pd(c[2]), k3 = _mm_set1_pd(c[3]), k00 = _mm_set1_pd(c[0]), k04 = _mm_set1_pd(c[4]);
    // For six channels k06 and k17 are set to zero without reading the coefficient rows, and the
    // block that would use them is left out, so inputs 6 and 7 are not touched either.
    const __m128d k11 = _mm_set1_pd(c1[1]), k15 = _mm_set1_pd(c1[5]), k06 = _mm_set1_pd(N == 8 ? c[6] : 0), k17 = _mm_set1_pd(N == 8 ? c1[7] : 0);
    double *o0 = reinterpret_cast<double *>(out[0]), *o1 = reinterpret_cast<double *>(out[1]);
    for (int i = 0; i < n; i += 2) {
        const __m128d t = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(IND(in[2]) + i), k2), _mm_mul_pd(_mm_loadu_pd(IND(in[3]) + i), k3));
        __m128d l = _mm_add_pd(_mm_add_pd(t, _mm_mul_pd(_mm_loadu_pd(IND(in[0]) + i), k00)), _mm_mul_pd(_mm_loadu_pd(IND(in[4]) + i), k04));
        __m128d r = _mm_add_pd(_mm_add_pd(t, _mm_mul_pd(_mm_loadu_pd(IND(in[1]) + i), k11)), _mm_mul_pd(_mm_loadu_pd(IND(in[5]) + i), k15));
        if constexpr (N == 8) {
            l = _mm_add_pd(l, _mm_mul_pd(_mm_loadu_pd(IND(in[6]) + i), k06));
            r = _mm_add_pd(r, _mm_mul_pd(_mm_loadu_pd(IND(in[7]) + i), k17));
        }
        // Both results are complete before either is stored, so within a step no input is read
        // after an output has been written.
        _mm_storeu_pd(o0 + i, l);
        _mm_storeu_pd(o1 + i, r);
    }
}

template <int N> AVX2 void mixn_dbl_avx2(uint8_t *const *out, const uint8_t *const *in, const double *c, int n)
{
    const double *c1 = c + PXR_CH_MAX;
    const __m256d k2 = _mm256_set1_pd(c[2]), k3 = _mm256_set1_pd(c[3]), k00 = _mm256_set1_pd(c[0]), k04 = _mm256_set1_pd(c[4]);
    const __m256d k11 = _mm256_set1_pd(c1[1]), k15 = _mm256_set1_pd(c1[5]), k06 = _mm256_set1_pd(N == 8 ? c[6] : 0), k17 = _mm256_set1_pd(N == 8 ? c1[7] : 0);
    double *o0 = reinterpret_cast<double *>(out[0]), *o1 = reinterpret_cast<double *>(out[1]);
    for (int i = 0; i < n; i += 4) {
        // Four samples per step with the same sequence of additions as mixn_dbl_sse2: inputs 2 and
        // 3 first, then 0 and 4 or 1 and 5, then 6 or 7. Keeping the sequences alike keeps the two
        // versions' rounding alike.
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(IND(in[2]) + i), k2), _mm256_mul_pd(_mm256_loadu_pd(IND(in[3]) + i), k3));
        __m256d l = _mm256_add_pd(_mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(IND(in[0]) + i), k00)), _mm256_mul_pd(_mm256_loadu_pd(IND(in[4]) + i), k04));
        __m256d r = _mm256_add_pd(_mm256_add_pd(t, _mm256_mul_pd(_mm256_loadu_pd(IND(in[1]) + i), k11)), _mm256_mul_pd(_mm256_loadu_pd(IND(in[5]) + i), k15));
        if constexpr (N == 8) {
            l = _mm256_add_pd(l, _mm256_mul_pd(_mm256_loadu_pd(IND(in[6]) + i), k06));
            r = _mm256_add_pd(r, _mm256_mul_pd(_mm256_loadu_pd(IND(in[7]) + i), k17));
        }
        _mm256_storeu_pd(o0 + i, l);
        _mm256_storeu_pd(o1 + i, r);
    }
}

/* ---- 32-bit mixers (SSE2): 64-bit products and sums -------------------- */

// SSE2 multiplies only unsigned dwords (the signed form is SSE4.1): the signed
// product a * c is the unsigned one of their bit patterns minus
// 2^32 * ((a < 0 ? c : 0) + (c < 0 ? a : 0)). The corrections of all the
// products of a sum are added in 32 bits (only the high dword takes them, mod
// 2^32) and applied once, at the end. The sums wrap mod 2^64, which is the
// plain result whenever that one is defined (its sum fits 64 bits).
struct S32Coeff {
    __m128i c;   // the coefficient in every dword
    __m128i neg; // all ones when it is negative
};

// Done once per call, outside the loops: the sign of the coefficient becomes a mask, so the
// correction can select with a bitwise AND instead of a branch.
inline S32Coeff s32_coeff(int32_t c) { return {_mm_set1_epi32(c), _mm_set1_epi32(c < 0 ? -1 : 0)}; }

// The correction for four samples times k, in sample order.
inline __m128i s32_corr(__m128i x, __m128i c, __m128i neg)
{
    // The shift turns a negative sample into all ones, which selects c; neg selects x when the
    // coefficient is negative. For x = -1 and c = 2 the unsigned product is 2^33 - 2 and the
    // correction 2; taking off 2 * 2^32 leaves -2.
    return _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(x, 31), c), _mm_and_si128(x, neg));
}

// Adds four samples times k to the sums: e holds samples 0 and 2, o samples
// 1 and 3 (as the unsigned products), corr their corrections.
inline void s32_mac(__m128i x, const S32Coeff &k, __m128i &e, __m128i &o, __m128i &corr)
{
    // The multiply reads the low dword of each 64-bit lane, so samples 0 and 2 are used directly
    // and 1 and 3 after a shift by 32. The coefficient sits in every dword and serves both without
    // moving.
    e = _mm_add_epi64(e, _mm_mul_epu32(x, k.c));
    o = _mm_add_epi64(o, _mm_mul_epu32(_mm_srli_epi64(x, 32), k.c));
    corr = _mm_add_epi32(corr, s32_corr(x, k.c, k.neg));
}

// The rounding term 2^14 in each 64-bit lane. Sums start from it instead of from zero, so it
// counts once per output however many products follow.
inline __m128i s32_bias() { return _mm_set1_epi64x(1 << 14); }

// The rounded sums clipped to 32 bits, from lo = bits 15..46 and hi = bits
// 32..63 of each sum (the rounding bias included, the correction not yet
// taken). (sum - corr * 2^32) >> 15 has the low dword lo - corr * 2^17: the
// correction borrows nothing from the bits below 32. The result fits when
// bits 46..63 of the sum are all equal; otherwise its sign picks the limit.
inline __m128i s32_clip(__m128i lo, __m128i hi, __m128i corr)
{
    // The correction is worth 2^32 per unit in the sum, which after the shift by 15 is 2^17 in lo
    // and a plain subtraction in hi.
    lo = _mm_sub_epi32(lo, _mm_slli_epi32(corr, 17));
    hi = _mm_sub_epi32(hi, corr);
    // hi >> 14 holds bits 46 to 63 with their sign, and lo >> 31 repeats bit 46, so they are equal
    // just when all those bits agree. A sum of 2^46, one step above the largest result, gives 1
    // against -1 and counts as too large.
    const __m128i fits = _mm_cmpeq_epi32(_mm_srai_epi32(hi, 14), _mm_srai_epi32(lo, 31));
    // The sign of hi gives 0 or -1; XOR with INT32_MAX turns that into INT32_MAX for a positive
    // sum and INT32_MIN for a negative one.
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(hi, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_and_si128(fits, lo), _mm_andnot_si128(fits, limit));
}

// Dwords Imm of a in the low half and of b in the high half.
template <int Imm> inline __m128i pick_dwords(__m128i a, __m128i b)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), Imm));
}

// Four rounded, clipped results from the sums of s32_mac. Worked on in the
// order 0 2 1 3 (two dword picks gather the halves), put back at the end.
inline __m128i s32_finish(__m128i e, __m128i o, __m128i corr)
{
    // A logical shift is enough, as only the low dword of each lane, bits 15 to 46, is kept. The
    // unshifted high dwords are collected in the next statement for the range test.
    const __m128i lo = pick_dwords<_MM_SHUFFLE(2, 0, 2, 0)>(_mm_srli_epi64(e, 15), _mm_srli_epi64(o, 15));
    const __m128i hi = pick_dwords<_MM_SHUFFLE(3, 1, 3, 1)>(e, o);
    // corr was gathered in sample order 0 1 2 3, so it is brought to 0 2 1 3 to line up with lo
    // and hi. Exchanging the middle two elements undoes itself, which is why the same selector
    // restores the order of the result.
    const __m128i r = s32_clip(lo, hi, _mm_shuffle_epi32(corr, _MM_SHUFFLE(3, 1, 2, 0)));
    return _mm_shuffle_epi32(r, _MM_SHUFFLE(3, 1, 2, 0));
}

void mix_1_1_s32_sse2(int32_t *out, const int32_t *in, int32_t c, int n)
{
    const S32Coeff k = s32_coeff(c);
    for (int i = 0; i < n; i += 4) {
        // A fresh set of sums for every four outputs, with the rounding term already in e and o.
        // An input of 5 with c = 16384 gives 81920, plus 16384 is 98304, and the shift by 15
        // yields 3; an input of -5 yields -2.
        __m128i e = s32_bias(), o = s32_bias(), corr = _mm_setzero_si128();
        s32_mac(LDI(in + i), k, e, o, corr);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), s32_finish(e, o, corr));
    }
}

void mix_2_1_s32_sse2(int32_t *out, const int32_t *in1, const int32_t *in2, int32_t c1, int32_t c2, int n)
{
    const S32Coeff k1 = s32_coeff(c1), k2 = s32_coeff(c2);
    for (int i = 0; i < n; i += 4) {
        // Both inputs feed the same sums and the same correction, so the sum is rounded and
        // clipped once. Clipping each product first would give other results for inputs that
        // cancel.
        __m128i e = s32_bias(), o = s32_bias(), corr = _mm_setzero_si128();
        s32_mac(LDI(in1 + i), k1, e, o, corr);
        s32_mac(LDI(in2 + i), k2, e, o, corr);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), s32_finish(e, o, corr));
    }
}

// Interleaved pairs: in each 64-bit lane the left sample is the low dword
// and the right one the high dword, so one lane is one output's two products.
void mix_pair_s32_sse2(int32_t *out, const int32_t *in, int32_t c1, int32_t c2, int n)
{
    const __m128i k1 = _mm_set1_epi32(c1), k2 = _mm_set1_epi32(c2);
    // The correction works on whole dwords of mixed channels, so its coefficients and sign masks
    // alternate in the same way as the samples: c1 at even positions, c2 at odd ones.
    const __m128i kk = _mm_setr_epi32(c1, c2, c1, c2);
    const __m128i neg = _mm_setr_epi32(c1 < 0 ? -1 : 0, c2 < 0 ? -1 : 0, c1 < 0 ? -1 : 0, c2 < 0 ? -1 : 0);
    for (int i = 0; i < n; i += 4) {
        const __m128i p = LDI(in + 2 * i), q = LDI(in + 2 * i + 4);
        // Both products of an output are added inside one 64-bit lane, so s01 holds outputs 0 and
        // 1, and s23 outputs 2 and 3. The rounding term goes in once per lane.
        const __m128i s01 = _mm_add_epi64(_mm_add_epi64(s32_bias(), _mm_mul_epu32(p, k1)),
                                          _mm_mul_epu32(_mm_srli_epi64(p, 32), k2));
        const __m128i s23 = _mm_add_epi64(_mm_add_epi64(s32_bias(), _mm_mul_epu32(q, k1)),
                                          _mm_mul_epu32(_mm_srli_epi64(q, 32), k2));
        const __m128i cp = s32_corr(p, kk, neg), cq = s32_corr(q, kk, neg);
        // Each lane of cp and cq holds two corrections for one output. One pick collects those of
        // the first channel, the other those of the second, and their sum is in output order 0 to
        // 3.
        const __m128i corr = _mm_add_epi32(pick_dwords<_MM_SHUFFLE(2, 0, 2, 0)>(cp, cq),
                                           pick_dwords<_MM_SHUFFLE(3, 1, 3, 1)>(cp, cq));
        // The sums are already in output order, so s32_clip is called directly; s32_finish would
        // reorder them as if they held samples 0 2 and 1 3.
        const __m128i lo = pick_dwords<_MM_SHUFFLE(2, 0, 2, 0)>(_mm_srli_epi64(s01, 15), _mm_srli_epi64(s23, 15));
        const __m128i hi = pick_dwords<_MM_SHUFFLE(3, 1, 3, 1)>(s01, s23);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), s32_clip(lo, hi, corr));
    }
}

// 5.1 / 7.1 to stereo: the centre and LFE products are shared by both sides.
template <int N> void mixn_s32_sse2(uint8_t *const *out, const uint8_t *const *in, const int32_t *c, int n)
{
    const int32_t *c1 = c + PXR_CH_MAX;
    const S32Coeff k2 = s32_coeff(c[2]), k3 = s32_coeff(c[3]), k00 = s32_coeff(c[0]), k04 = s32_coeff(c[4]);
    const S32Coeff k11 = s32_coeff(c1[1]), k15 = s32_coeff(c1[5]);
    // With six channels these are zero and stay unused, since the loop leaves out inputs 6 and 7.
    // Their coefficients are then not read from the rows.
    const S32Coeff k06 = s32_coeff(N == 8 ? c[6] : 0), k17 = s32_coeff(N == 8 ? c1[7] : 0);
    const int32_t *p[8];
    for (int k = 0; k < N; k++)
        p[k] = reinterpret_cast<const int32_t *>(in[k]);
    auto *o0 = reinterpret_cast<int32_t *>(out[0]), *o1 = reinterpret_cast<int32_t *>(out[1]);
    for (int i = 0; i < n; i += 4) {
        // The sums of inputs 2 and 3 include the rounding term and their corrections. Both sides
        // start as copies of them, so the term must not be added again further down.
        __m128i te = s32_bias(), to = s32_bias(), tc = _mm_setzero_si128();
        s32_mac(LDI(p[2] + i), k2, te, to, tc);
        s32_mac(LDI(p[3] + i), k3, te, to, tc);
        __m128i le = te, lo = to, lc = tc, re = te, ro = to, rc = tc;
        s32_mac(LDI(p[0] + i), k00, le, lo, lc);
        s32_mac(LDI(p[4] + i), k04, le, lo, lc);
        s32_mac(LDI(p[1] + i), k11, re, ro, rc);
        s32_mac(LDI(p[5] + i), k15, re, ro, rc);
        if constexpr (N == 8) {
            s32_mac(LDI(p[6] + i), k06, le, lo, lc);
            s32_mac(LDI(p[7] + i), k17, re, ro, rc);
        }
        // Each side is finished from its own three accumulators. The correction must stay with the
        // sums it was gathered for, because those hold unsigned products until s32_clip takes it
        // off.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o0 + i), s32_finish(le, lo, lc));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o1 + i), s32_finish(re, ro, rc));
    }
}

/* ---- 32-bit mixers (AVX2): 64-bit products and sums -------------------- */

// Four samples times a coefficient in 64-bit lanes.
AVX2 inline __m256i mul64(const int32_t *p, __m256i c) { return _mm256_mul_epi32(_mm256_cvtepi32_epi64(LDI(p)), c); }

// floor((v + 2^14) / 2^15) clipped to 32 bits, as the plain rounding: the sum
// is clipped first, so that the low 32 bits of a logical shift are the result.
AVX2 inline __m128i round_clip_s32(__m256i v)
{
    // The limits are the smallest and largest values that still shift to a 32-bit result: -2^46
    // gives INT32_MIN, and 2^46 - 1 gives INT32_MAX. They apply to the sum with its rounding term,
    // so the term has to be added before the compares.
    const __m256i lo = _mm256_set1_epi64x(int64_t(INT32_MIN) * 32768);
    const __m256i hi = _mm256_set1_epi64x(int64_t(INT32_MAX) * 32768 + 32767);
    v = _mm256_add_epi64(v, _mm256_set1_epi64x(1 << 14));
    v = _mm256_blendv_epi8(v, lo, _mm256_cmpgt_epi64(lo, v));
    v = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(v, hi));
    // AVX2 lacks an arithmetic right shift for 64-bit lanes. The logical one fills the top with
    // zeros, but that affects just the high dwords, which the permutation drops when it gathers
    // the four low ones across both lanes.
    const __m256i s = _mm256_srli_epi64(v, 15); // low dwords: 0, 2, 4, 6
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

#define P32(p) reinterpret_cast<const int32_t *>(p)

AVX2 void mix_1_1_s32_avx2(void *out, const void *in, const void *coeff, int len)
{
    const __m256i c = _mm256_set1_epi64x(C32(coeff));
    auto *o = static_cast<int32_t *>(out);
    // The loop takes four samples per step, so the block size also has to be a multiple of 4 for
    // the loop to end exactly at done.
    const int done = len & ~(kPxrSimdBlock - 1);
    for (int i = 0; i < done; i += 4)
        STI(o + i, round_clip_s32(mul64(P32(in) + i, c)));
    if (done < len)
        pxr_mix_1_1_c<int32_t>(o + done, P32(in) + done, coeff, len - done);
}

AVX2 void mix_2_1_s32_avx2(void *out, const void *in1, const void *in2, const void *coeff1, const void *coeff2, int len)
{
    const __m256i c1 = _mm256_set1_epi64x(C32(coeff1)), c2 = _mm256_set1_epi64x(C32(coeff2));
    auto *o = static_cast<int32_t *>(out);
    const int done = len & ~(kPxrSimdBlock - 1);
    // The two products are added in 64 bits and rounded once. No check of the coefficients comes
    // first, in contrast to the 16-bit mixers, since the products themselves cannot overflow their
    // lanes.
    for (int i = 0; i < done; i += 4)
        STI(o + i, round_clip_s32(_mm256_add_epi64(mul64(P32(in1) + i, c1), mul64(P32(in2) + i, c2))));
    if (done < len)
        pxr_mix_2_1_c<int32_t>(o + done, P32(in1) + done, P32(in2) + done, coeff1, coeff2, len - done);
}

AVX2 void mix_pair_s32_avx2(void *out, const void *in, const void *coeff1, const void *coeff2, int len)
{
    // (l, r) pairs sign-extended: l in the low, r in the high dword of each
    // 64-bit lane; mul_epi32 takes the low dwords, the shift brings r down.
    const __m256i c1 = _mm256_set1_epi64x(C32(coeff1)), c2 = _mm256_set1_epi64x(C32(coeff2));
    auto *o = static_cast<int32_t *>(out);
    const int32_t *s = P32(in);
    const int done = len & ~(kPxrSimdBlock - 1);
    for (int i = 0; i < done; i += 4) {
        // Four pairs fill the register, and each 64-bit lane yields one output, so the results are
        // already in order for round_clip_s32.
        const __m256i p = LDI256(s + 2 * i);
        const __m256i l = _mm256_mul_epi32(p, c1), r = _mm256_mul_epi32(_mm256_srli_epi64(p, 32), c2);
        STI(o + i, round_clip_s32(_mm256_add_epi64(l, r)));
    }
    if (done < len)
        pxr_mix_pair_c<int32_t>(o + done, s + 2 * done, coeff1, coeff2, len - done);
}

template <int N> AVX2 void mixn_s32_avx2(uint8_t *const *out, const uint8_t *const *in, const void *coeff, int len)
{
    const auto *c = static_cast<const int32_t *>(coeff);
    const int32_t *c1 = c + PXR_CH_MAX;
    // Widened to 64-bit lanes for mul64. As in the other stereo mixers, inputs 2 and 3 take the
    // first row's coefficients for both outputs.
    const __m256i k2 = _mm256_set1_epi64x(c[2]), k3 = _mm256_set1_epi64x(c[3]);
    const __m256i k00 = _mm256_set1_epi64x(c[0]), k04 = _mm256_set1_epi64x(c[4]);
    const __m256i k11 = _mm256_set1_epi64x(c1[1]), k15 = _mm256_set1_epi64x(c1[5]);
    const __m256i k06 = _mm256_set1_epi64x(N == 8 ? c[6] : 0), k17 = _mm256_set1_epi64x(N == 8 ? c1[7] : 0);
    auto *o0 = reinterpret_cast<int32_t *>(out[0]), *o1 = reinterpret_cast<int32_t *>(out[1]);
    const int done = len & ~(kPxrSimdBlock - 1);
    for (int i = 0; i < done; i += 4) {
        // Computed once and used by both sides. It has no rounding term yet; round_clip_s32 adds
        // that for each side separately.
        const __m256i t = _mm256_add_epi64(mul64(P32(in[2]) + i, k2), mul64(P32(in[3]) + i, k3));
        __m256i l = _mm256_add_epi64(_mm256_add_epi64(t, mul64(P32(in[0]) + i, k00)), mul64(P32(in[4]) + i, k04));
        __m256i r = _mm256_add_epi64(_mm256_add_epi64(t, mul64(P32(in[1]) + i, k11)), mul64(P32(in[5]) + i, k15));
        if constexpr (N == 8) {
            l = _mm256_add_epi64(l, mul64(P32(in[6]) + i, k06));
            r = _mm256_add_epi64(r, mul64(P32(in[7]) + i, k17));
        }
        STI(o0 + i, round_clip_s32(l));
        STI(o1 + i, round_clip_s32(r));
    }
    if (done < len) {
        // Byte pointers again, now moved by four bytes per sample: after 32 samples each plane
        // starts 128 bytes further on.
        uint8_t *o[2] = {out[0] + done * 4, out[1] + done * 4};
        const uint8_t *p[8];
        for (int k = 0; k < N; k++)
            p[k] = in[k] + done * 4;
        if constexpr (N == 6)
            pxr_mix6to2_c<int32_t>(o, p, coeff, len - done);
        else
            pxr_mix8to2_c<int32_t>(o, p, coeff, len - done);
    }
}

// Builds a table entry from a vector loop and the plain conversion between the same two types. Out
// comes before In, as in the table's indices, and a mismatch with the loop's real sample types
// would not be caught, because the loops take byte pointers.
template <auto Simd, typename Out, typename In> constexpr PxrConvFn conv()
{
    return pxr_conv_with_tail<Simd, pxr_conv_c<Out, In>, Out, In>;
}

// Indices for the conversion table, output format first. S16 can be both an enumerator and a macro
// in this file: the macro takes an argument, so it expands only where an opening parenthesis
// follows the name.
enum { U8 = 0, S16, S32, FLT, DBL };

} // namespace

// Overwrites entries of a table the caller owns. Entries that no enabled block assigns keep their
// earlier contents, so with neither flag set the table is unchanged.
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
        k->mix_pair[PXR_KT_FLT] = pxr_pair_with_tail<mix_pair_flt_sse2, pxr_mix_pair_c<float>, float>;
        // The 16-bit mixers go in without a shared wrapper because how much they can do by vector
        // depends on the coefficients, not just on len; they call the plain kernel themselves.
        k->mix_1_1[PXR_KT_S16] = mix_1_1_s16<false>;
        k->mix_2_1[PXR_KT_S16] = mix_2_1_s16<false>;
        k->mix_pair[PXR_KT_S16] = mix_pair_s16<false>;
        k->mix_6to2[PXR_KT_S16] = mixn_s16<false, 6>;
        k->mix_8to2[PXR_KT_S16] = mixn_s16<false, 8>;
        k->mix_1_1[PXR_KT_DBL] = pxr_mix1_with_tail<mix_1_1_dbl_sse2, pxr_mix_1_1_c<double>, double>;
        k->mix_2_1[PXR_KT_DBL] = pxr_mix2_with_tail<mix_2_1_dbl_sse2, pxr_mix_2_1_c<double>, double>;
        k->mix_pair[PXR_KT_DBL] = pxr_pair_with_tail<mix_pair_dbl_sse2, pxr_mix_pair_c<double>, double>;
        k->mix_6to2[PXR_KT_DBL] = pxr_mixany_with_tail<mixn_dbl_sse2<6>, pxr_mix6to2_c<double>, double, 6>;
        k->mix_8to2[PXR_KT_DBL] = pxr_mixany_with_tail<mixn_dbl_sse2<8>, pxr_mix8to2_c<double>, double, 8>;
        k->mix_1_1[PXR_KT_S32] = pxr_mix1_with_tail<mix_1_1_s32_sse2, pxr_mix_1_1_c<int32_t>, int32_t>;
        k->mix_2_1[PXR_KT_S32] = pxr_mix2_with_tail<mix_2_1_s32_sse2, pxr_mix_2_1_c<int32_t>, int32_t>;
        k->mix_pair[PXR_KT_S32] = pxr_pair_with_tail<mix_pair_s32_sse2, pxr_mix_pair_c<int32_t>, int32_t>;
        k->mix_6to2[PXR_KT_S32] = pxr_mixany_with_tail<mixn_s32_sse2<6>, pxr_mix6to2_c<int32_t>, int32_t, 6>;
        k->mix_8to2[PXR_KT_S32] = pxr_mixany_with_tail<mixn_s32_sse2<8>, pxr_mix8to2_c<int32_t>, int32_t, 8>;
    }
    // This block has to follow the SSE2 one to take precedence. It assigns five of the eight
    // conversions: S32 to S16, FLT to DBL and DBL to FLT have no AVX2 version here and keep the
    // SSE2 entries when both flags are set.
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
        k->mix_pair[PXR_KT_FLT] = pxr_pair_with_tail<mix_pair_flt_avx2, pxr_mix_pair_c<float>, float>;
        k->mix_1_1[PXR_KT_S16] = mix_1_1_s16<true>;
        k->mix_2_1[PXR_KT_S16] = mix_2_1_s16<true>;
        k->mix_pair[PXR_KT_S16] = mix_pair_s16<true>;
        k->mix_6to2[PXR_KT_S16] = mixn_s16<true, 6>;
        k->mix_8to2[PXR_KT_S16] = mixn_s16<true, 8>;
        k->mix_1_1[PXR_KT_DBL] = pxr_mix1_with_tail<mix_1_1_dbl_avx2, pxr_mix_1_1_c<double>, double>;
        k->mix_2_1[PXR_KT_DBL] = pxr_mix2_with_tail<mix_2_1_dbl_avx2, pxr_mix_2_1_c<double>, double>;
        k->mix_pair[PXR_KT_DBL] = pxr_pair_with_tail<mix_pair_dbl_avx2, pxr_mix_pair_c<double>, double>;
        k->mix_6to2[PXR_KT_DBL] = pxr_mixany_with_tail<mixn_dbl_avx2<6>, pxr_mix6to2_c<double>, double, 6>;
        k->mix_8to2[PXR_KT_DBL] = pxr_mixany_with_tail<mixn_dbl_avx2<8>, pxr_mix8to2_c<double>, double, 8>;
        // The AVX2 32-bit mixers take the table's signature and finish their own tails, so they
        // are stored directly, while their SSE2 counterparts above need the wrappers.
        k->mix_1_1[PXR_KT_S32] = mix_1_1_s32_avx2;
        k->mix_2_1[PXR_KT_S32] = mix_2_1_s32_avx2;
        k->mix_pair[PXR_KT_S32] = mix_pair_s32_avx2;
        k->mix_6to2[PXR_KT_S32] = mixn_s32_avx2<6>;
        k->mix_8to2[PXR_KT_S32] = mixn_s32_avx2<8>;
    }
}

} // namespace kv
