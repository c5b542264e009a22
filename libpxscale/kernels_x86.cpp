// SSE2 and AVX2 versions of the hot kernels: the 8-bit horizontal filter,
// the 8-bit vertical writers and planar YUV to 24- and 32-bit RGB. Each
// gives the bytes of the reference in kernels_c.cpp; the pixels past the last
// full vector go through the reference (tail wrappers below).
#include <immintrin.h>

#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/cpu.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// The reference, for tails and unsupported filter sizes (built once,
// thread-safely).
const PxsKernels &ref()
{
    static const PxsKernels k = [] {
        PxsKernels r{};
        kernels_init_c(&r);
        return r;
    }();
    return k;
}

inline int load4(const uint8_t *p)
{
    int v;
    memcpy(&v, p, 4);
    return v;
}

// ---- Horizontal 8-bit to 15-bit ------------------------------------------

// Sums of four outputs from accumulators holding two outputs each
// ([o0 lo, o0 hi, o1 lo, o1 hi] and the same for o2, o3).
inline __m128i reduce_pairs(__m128i a, __m128i b)
{
    const __m128i ta = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i tb = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_add_epi32(_mm_unpacklo_epi64(ta, tb), _mm_unpackhi_epi64(ta, tb));
}

// Sums of four outputs from one accumulator of four partial sums each.
inline __m128i reduce_quads(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b)); // a02 b02 a13 b13
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Filters of a multiple of 8 taps: one output's 8 taps per multiply-add.
void hscale8to15_sse2_x8(int16_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                         int filterSize)
{
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= dstW; i += 4) {
        __m128i acc[4] = {zero, zero, zero, zero};
        const int16_t *f = filter + int64_t(i) * filterSize;
        for (int j = 0; j < filterSize; j += 8)
            for (int k = 0; k < 4; k++) {
                const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + pos[i + k] + j));
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + k * filterSize + j));
                acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(_mm_unpacklo_epi8(s8, zero), c));
            }
        const __m128i sum = _mm_srai_epi32(reduce_quads(acc[0], acc[1], acc[2], acc[3]), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(sum, sum));
    }
    if (i < dstW)
        ref().hscale8to15(dst + i, dstW - i, src, filter + int64_t(i) * filterSize, pos + i, filterSize);
}

void hscale8to15_sse2(int16_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                      int filterSize)
{
    if (filterSize & 3)
        return ref().hscale8to15(dst, dstW, src, filter, pos, filterSize);
    if (!(filterSize & 7))
        return hscale8to15_sse2_x8(dst, dstW, src, filter, pos, filterSize);
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= dstW; i += 4) {
        __m128i a = zero, b = zero;
        const int16_t *f = filter + int64_t(i) * filterSize;
        for (int j = 0; j < filterSize; j += 4) {
            const __m128i s01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load4(src + pos[i] + j)),
                                                   _mm_cvtsi32_si128(load4(src + pos[i + 1] + j)));
            const __m128i s23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load4(src + pos[i + 2] + j)),
                                                   _mm_cvtsi32_si128(load4(src + pos[i + 3] + j)));
            const __m128i f01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + j)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + filterSize + j)));
            const __m128i f23 =
                _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + 2 * filterSize + j)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + 3 * filterSize + j)));
            a = _mm_add_epi32(a, _mm_madd_epi16(_mm_unpacklo_epi8(s01, zero), f01));
            b = _mm_add_epi32(b, _mm_madd_epi16(_mm_unpacklo_epi8(s23, zero), f23));
        }
        const __m128i sum = _mm_srai_epi32(reduce_pairs(a, b), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(sum, sum));
    }
    if (i < dstW)
        ref().hscale8to15(dst + i, dstW - i, src, filter + int64_t(i) * filterSize, pos + i, filterSize);
}

// Filters of a multiple of 8 taps: two outputs per register, one per lane.
__attribute__((target("avx2"))) void hscale8to15_avx2_x8(int16_t *dst, int dstW, const uint8_t *src,
                                                         const int16_t *filter, const int32_t *pos, int filterSize)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 8 <= dstW; i += 8) {
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        const int16_t *f = filter + int64_t(i) * filterSize;
        const int32_t *p = pos + i;
        for (int j = 0; j < filterSize; j += 8) {
            for (int k = 0; k < 4; k++) {
                // outputs 2k (lane 0) and 2k + 1 (lane 1)
                const __m128i s = _mm_unpacklo_epi64(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + p[2 * k] + j)),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + p[2 * k + 1] + j)));
                __m256i c;
                if (filterSize == 8)
                    c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f + 16 * k));
                else
                    c = _mm256_set_m128i(
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + (2 * k + 1) * filterSize + j)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + 2 * k * filterSize + j)));
                acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(_mm256_cvtepu8_epi16(s), c));
            }
        }
        // lane 0: [o0 o2 o4 o6], lane 1: [o1 o3 o5 o7] after two horizontal adds
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
        const __m256i sum = _mm256_srai_epi32(_mm256_permutevar8x32_epi32(h, order), 7);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(sum, sum), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm256_castsi256_si128(packed));
    }
    if (i < dstW)
        ref().hscale8to15(dst + i, dstW - i, src, filter + int64_t(i) * filterSize, pos + i, filterSize);
}

__attribute__((target("avx2"))) void hscale8to15_avx2(int16_t *dst, int dstW, const uint8_t *src,
                                                      const int16_t *filter, const int32_t *pos, int filterSize)
{
    if (filterSize & 3)
        return ref().hscale8to15(dst, dstW, src, filter, pos, filterSize);
    if (!(filterSize & 7))
        return hscale8to15_avx2_x8(dst, dstW, src, filter, pos, filterSize);
    int i = 0;
    for (; i + 8 <= dstW; i += 8) {
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        const int16_t *f = filter + int64_t(i) * filterSize;
        const int32_t *p = pos + i;
        for (int j = 0; j < filterSize; j += 4) {
            const __m128i s0 = _mm_set_epi32(load4(src + p[3] + j), load4(src + p[2] + j), load4(src + p[1] + j),
                                             load4(src + p[0] + j));
            const __m128i s1 = _mm_set_epi32(load4(src + p[7] + j), load4(src + p[6] + j), load4(src + p[5] + j),
                                             load4(src + p[4] + j));
            __m256i f0, f1;
            if (filterSize == 4) {
                f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f));
                f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f + 16));
            } else {
                auto q = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + k * filterSize + j)); };
                f0 = _mm256_set_m128i(_mm_unpacklo_epi64(q(2), q(3)), _mm_unpacklo_epi64(q(0), q(1)));
                f1 = _mm256_set_m128i(_mm_unpacklo_epi64(q(6), q(7)), _mm_unpacklo_epi64(q(4), q(5)));
            }
            a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_cvtepu8_epi16(s0), f0));
            b = _mm256_add_epi32(b, _mm256_madd_epi16(_mm256_cvtepu8_epi16(s1), f1));
        }
        // hadd: lane 0 [o0 o1 o4 o5], lane 1 [o2 o3 o6 o7]
        __m256i sum = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        sum = _mm256_srai_epi32(sum, 7);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(sum, sum), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm256_castsi256_si128(packed));
    }
    if (i < dstW)
        ref().hscale8to15(dst + i, dstW - i, src, filter + int64_t(i) * filterSize, pos + i, filterSize);
}

// ---- Horizontal 8-bit to 15-bit, eight lines at once ------------------------
//
// Eight lines share their positions and taps, so the lines are turned on
// their side: for every source column x of a block, one register holds the
// pair (x, x + 1) of all eight lines as 16-bit values. An output is then a
// multiply-add of filterSize / 2 such registers with one broadcast tap pair,
// giving the eight lines' sums in eight lanes with no horizontal reduction;
// eight outputs are turned back into eight line stores at the end.

constexpr int kColumnBlock = 512; // source columns per block: 16 KiB of stack

// Blocks of a multiple of eight outputs sized from the mean step of the
// positions, halved while their taps spread over more than a block of
// columns; eight outputs that never fit go through the reference.
int block_outputs(const int32_t *pos, int dstW, int fs)
{
    const int64_t spread = MXMAX(int64_t(pos[dstW - 1]) - pos[0], int64_t(0)) + fs;
    const int want = int(MXMIN(int64_t(kColumnBlock - fs - 16) * dstW / spread, int64_t(dstW)));
    return MXMAX(8, want & ~7);
}

struct Block {
    int n, lo, hi; // outputs, and the source columns [lo, hi) their taps read
    bool fits() const { return hi - lo <= kColumnBlock; }
};

Block next_block(const int32_t *pos, int i0, int dstW, int fs, int want)
{
    Block b{MXMIN(want, dstW - i0), 0, 0};
    for (;;) {
        b.lo = b.hi = pos[i0];
        for (int j = 1; j < b.n; j++) {
            b.lo = MXMIN(b.lo, pos[i0 + j]);
            b.hi = MXMAX(b.hi, pos[i0 + j]);
        }
        b.hi += fs;
        if (b.fits() || b.n <= 8)
            return b;
        b.n = MXMAX(8, (b.n / 2) & ~7);
    }
}

void block_through_reference(int16_t *const *dst, int i0, const Block &b, const uint8_t *const *src,
                             const int16_t *filter, const int32_t *pos, int fs)
{
    for (int r = 0; r < 8; r++)
        ref().hscale8to15(dst[r] + i0, b.n, src[r], filter + int64_t(i0) * fs, pos + i0, fs);
}

// The eight lines' column transpose of 16 columns at lo + x: o[m] holds
// columns 2m and 2m + 1, lines 0-7 each.
inline void transpose8x16(__m128i o[8], const uint8_t *const *src, int at)
{
    __m128i r[8], a[8], b[8];
    for (int k = 0; k < 8; k++)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[k] + at));
    for (int k = 0; k < 4; k++) {
        a[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);     // columns 0-7, lines 2k, 2k+1
        a[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]); // columns 8-15
    }
    for (int h = 0; h < 2; h++) { // h: columns 0-7 or 8-15
        b[4 * h] = _mm_unpacklo_epi16(a[h], a[2 + h]);         // 4 columns, lines 0-3
        b[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]);     // next 4 columns
        b[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]); // lines 4-7
        b[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
    }
    for (int h = 0; h < 2; h++)
        for (int q = 0; q < 2; q++) {
            o[4 * h + 2 * q] = _mm_unpacklo_epi32(b[4 * h + q], b[4 * h + 2 + q]);
            o[4 * h + 2 * q + 1] = _mm_unpackhi_epi32(b[4 * h + q], b[4 * h + 2 + q]);
        }
}

// The SSE2 table: eight calls of the one-line kernel. (Turned on its side
// the work is the same number of 128-bit multiply-adds, which the one-line
// kernel already spends; only the 256-bit form gains.)
void hscale8to15_x8_sse2(int16_t *const *dst, int dstW, const uint8_t *const *src, const int16_t *filter,
                         const int32_t *pos, int filterSize)
{
    for (int r = 0; r < 8; r++)
        hscale8to15_sse2(dst[r], dstW, src[r], filter, pos, filterSize);
}

// The column pairs of the eight lines for columns [lo, lo + n): pairs[x]
// holds (column x, column x + 1) of line r in 32-bit lane r, for x < n - 1.
// [column a, lines 0-7 | column b, lines 0-7] -> (a, b) of each line
__attribute__((target("avx2"), always_inline)) inline __m256i pair(__m128i ab)
{
    const __m128i interleave = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(ab, interleave));
}

// (b, c) of each line from (a, b) and (c, d).
__attribute__((target("avx2"), always_inline)) inline __m256i odd_pair(__m256i ab, __m256i cd)
{
    return _mm256_blend_epi16(_mm256_srli_epi32(ab, 16), _mm256_slli_epi32(cd, 16), 0xAA);
}

__attribute__((target("avx2"))) void column_pairs8(__m256i *pairs, const uint8_t *const *src, int lo, int n)
{
    __m256i prev = _mm256_setzero_si256(); // pairs of column x - 2 of the previous block
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i o[8];
        transpose8x16(o, src, lo + x);
        // Even columns from the transpose; each odd column from the second
        // half of its left neighbour's pairs and the first half of its right one's.
        __m256i e[8];
        for (int m = 0; m < 8; m++) {
            e[m] = pair(o[m]);
            _mm256_store_si256(pairs + x + 2 * m, e[m]);
        }
        if (x)
            _mm256_store_si256(pairs + x - 1, odd_pair(prev, e[0]));
        for (int m = 0; m < 7; m++)
            _mm256_store_si256(pairs + x + 2 * m + 1, odd_pair(e[m], e[m + 1]));
        prev = e[7];
    }
    // The rest column by column, from the last column of the full blocks on.
    const int start = x ? x - 1 : 0;
    alignas(16) uint8_t cm[8 * 18 + 8];
    for (int c = start; c < n; c++)
        for (int k = 0; k < 8; k++)
            cm[8 * (c - start) + k] = src[k][lo + c];
    for (int c = start; c + 1 < n; c++)
        _mm256_store_si256(pairs + c, pair(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cm + 8 * (c - start)))));
}

// Eight finished outputs (lane r of acc[j] = line r of output i + j) into the
// eight lines.
__attribute__((target("avx2"), always_inline)) inline void store8x8(int16_t *const *dst, int i, __m256i a0, __m256i a1,
                                                                    __m256i a2, __m256i a3, __m256i a4, __m256i a5,
                                                                    __m256i a6, __m256i a7)
{
    __m256i q[4];
    q[0] = _mm256_packs_epi32(_mm256_srai_epi32(a0, 7), _mm256_srai_epi32(a1, 7));
    q[1] = _mm256_packs_epi32(_mm256_srai_epi32(a2, 7), _mm256_srai_epi32(a3, 7));
    q[2] = _mm256_packs_epi32(_mm256_srai_epi32(a4, 7), _mm256_srai_epi32(a5, 7));
    q[3] = _mm256_packs_epi32(_mm256_srai_epi32(a6, 7), _mm256_srai_epi32(a7, 7));
    // per lane: q[j] = [o2j lines 0-3, o2j+1 lines 0-3] (lines 4-7 in lane 1)
    const __m256i t0 = _mm256_unpacklo_epi16(q[0], q[1]), t1 = _mm256_unpackhi_epi16(q[0], q[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(q[2], q[3]), t3 = _mm256_unpackhi_epi16(q[2], q[3]);
    const __m256i u0 = _mm256_unpacklo_epi16(t0, t1), u1 = _mm256_unpackhi_epi16(t0, t1);
    const __m256i u2 = _mm256_unpacklo_epi16(t2, t3), u3 = _mm256_unpackhi_epi16(t2, t3);
    const __m256i rows[4] = {_mm256_unpacklo_epi64(u0, u2), _mm256_unpackhi_epi64(u0, u2),
                             _mm256_unpacklo_epi64(u1, u3), _mm256_unpackhi_epi64(u1, u3)};
    for (int r = 0; r < 4; r++) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst[r] + i), _mm256_castsi256_si128(rows[r]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst[r + 4] + i), _mm256_extracti128_si256(rows[r], 1));
    }
}

template <int FS>
__attribute__((target("avx2"), always_inline)) inline __m256i output8(const __m256i *pairs, const int16_t *f, int fs)
{
    if constexpr (FS == 8 || FS == 4) {
        // One load of the taps, spread by shuffles: the loads are the
        // bottleneck here, the shuffle ports are idle.
        const __m256i t = FS == 8 ? _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f)))
                                  : _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f)));
        __m256i a = _mm256_madd_epi16(_mm256_load_si256(pairs), _mm256_shuffle_epi32(t, 0x00));
        __m256i b = _mm256_madd_epi16(_mm256_load_si256(pairs + 2), _mm256_shuffle_epi32(t, 0x55));
        if constexpr (FS == 8) {
            a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_load_si256(pairs + 4), _mm256_shuffle_epi32(t, 0xAA)));
            b = _mm256_add_epi32(b, _mm256_madd_epi16(_mm256_load_si256(pairs + 6), _mm256_shuffle_epi32(t, 0xFF)));
        }
        return _mm256_add_epi32(a, b);
    }
    const int n = FS ? FS : fs;
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < n; k += 2) {
        int32_t c;
        memcpy(&c, f + k, 4);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_load_si256(pairs + k), _mm256_set1_epi32(c)));
    }
    return acc;
}

template <int FS>
__attribute__((target("avx2"))) void hscale8to15_x8_avx2_fs(int16_t *const *dst, int dstW, const uint8_t *const *src,
                                                            const int16_t *filter, const int32_t *pos, int fs)
{
    alignas(32) __m256i pairs[kColumnBlock];
    const int want = block_outputs(pos, dstW, fs);
    int i0 = 0;
    while (i0 < dstW) {
        const Block blk = next_block(pos, i0, dstW, fs, want);
        if (!blk.fits()) {
            block_through_reference(dst, i0, blk, src, filter, pos, fs);
            i0 += blk.n;
            continue;
        }
        const int lo = blk.lo, hi = blk.hi, n = blk.n;
        const int i1 = i0 + n;
        column_pairs8(pairs, src, lo, hi - lo);
        int i = i0;
        for (; i + 8 <= i1; i += 8) {
            const int16_t *f = filter + int64_t(i) * fs;
            const int32_t *q = pos + i;
            store8x8(dst, i, output8<FS>(pairs + (q[0] - lo), f, fs), output8<FS>(pairs + (q[1] - lo), f + fs, fs),
                     output8<FS>(pairs + (q[2] - lo), f + 2 * fs, fs), output8<FS>(pairs + (q[3] - lo), f + 3 * fs, fs),
                     output8<FS>(pairs + (q[4] - lo), f + 4 * fs, fs), output8<FS>(pairs + (q[5] - lo), f + 5 * fs, fs),
                     output8<FS>(pairs + (q[6] - lo), f + 6 * fs, fs), output8<FS>(pairs + (q[7] - lo), f + 7 * fs, fs));
        }
        for (; i < i1; i++) {
            alignas(32) int32_t v[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(v),
                               _mm256_srai_epi32(output8<FS>(pairs + (pos[i] - lo), filter + int64_t(i) * fs, fs), 7));
            for (int r = 0; r < 8; r++)
                dst[r][i] = int16_t(MXMIN(MXMAX(v[r], -(1 << 15)), (1 << 15) - 1));
        }
        i0 = i1;
    }
}

__attribute__((target("avx2"))) void hscale8to15_x8_avx2(int16_t *const *dst, int dstW, const uint8_t *const *src,
                                                         const int16_t *filter, const int32_t *pos, int filterSize)
{
    if (filterSize & 1)
        return hscale8to15_x8_sse2(dst, dstW, src, filter, pos, filterSize);
    switch (filterSize) {
    case 4: return hscale8to15_x8_avx2_fs<4>(dst, dstW, src, filter, pos, filterSize);
    case 8: return hscale8to15_x8_avx2_fs<8>(dst, dstW, src, filter, pos, filterSize);
    default: return hscale8to15_x8_avx2_fs<0>(dst, dstW, src, filter, pos, filterSize);
    }
}

// ---- Vertical 15-bit to 8-bit --------------------------------------------

// The tail through the reference: dither index (x + offset) & 7 continues.
void vscale_x_tail(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int start, int dstW,
                   const uint8_t *dither, int offset)
{
    if (start >= dstW)
        return;
    const int16_t *shifted[256];
    for (int j = 0; j < filterSize; j++)
        shifted[j] = src[j] + start;
    ref().vscale_x_8(filter, filterSize, shifted, dst + start, dstW - start, dither, offset + start);
}

void vscale_x_8_sse2(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int dstW,
                     const uint8_t *dither, int offset)
{
    if (filterSize > 256)
        return ref().vscale_x_8(filter, filterSize, src, dst, dstW, dither, offset);
    __m128i d[2];
    {
        alignas(16) int32_t dv[8];
        for (int k = 0; k < 8; k++)
            dv[k] = dither[(k + offset) & 7] << 12;
        d[0] = _mm_load_si128(reinterpret_cast<const __m128i *>(dv));
        d[1] = _mm_load_si128(reinterpret_cast<const __m128i *>(dv + 4));
    }
    int i = 0;
    for (; i + 8 <= dstW; i += 8) {
        __m128i lo = d[0], hi = d[1];
        int j = 0;
        for (; j + 2 <= filterSize; j += 2) {
            const __m128i c = _mm_set1_epi32(int((uint16_t)filter[j]) | int(uint32_t(uint16_t(filter[j + 1])) << 16));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j + 1] + i));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c));
        }
        if (j < filterSize) {
            const __m128i c = _mm_set1_epi32(int(uint16_t(filter[j])));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + i));
            const __m128i z = _mm_setzero_si128();
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, z), c));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, z), c));
        }
        const __m128i w = _mm_packs_epi32(_mm_srai_epi32(lo, 19), _mm_srai_epi32(hi, 19));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(w, w));
    }
    vscale_x_tail(filter, filterSize, src, dst, i, dstW, dither, offset);
}

// NP tap pairs (0: any filterSize, coefficients rebuilt per block), 32
// pixels per block. unpacklo/hi work per 128-bit lane: lo holds pixels 0-3
// and 8-11, hi 4-7 and 12-15 of each 16.
template <int NP>
__attribute__((target("avx2"))) void vscale_x_8_avx2_np(const int16_t *filter, int filterSize,
                                                        const int16_t *const *src, uint8_t *dst, int dstW,
                                                        const uint8_t *dither, int offset)
{
    alignas(32) int32_t dv[8];
    for (int k = 0; k < 8; k++)
        dv[k] = dither[(k + offset) & 7] << 12;
    const __m256i dLo = _mm256_setr_epi32(dv[0], dv[1], dv[2], dv[3], dv[0], dv[1], dv[2], dv[3]);
    const __m256i dHi = _mm256_setr_epi32(dv[4], dv[5], dv[6], dv[7], dv[4], dv[5], dv[6], dv[7]);
    const int pairs = NP ? NP : filterSize / 2;
    const bool odd = NP ? false : (filterSize & 1);
    auto coef = [&](int j) {
        return int(uint16_t(filter[j])) | int(uint32_t(uint16_t(j + 1 < filterSize ? filter[j + 1] : 0)) << 16);
    };
    __m256i c[NP ? NP : 1];
    if constexpr (NP > 0)
        for (int k = 0; k < NP; k++)
            c[k] = _mm256_set1_epi32(coef(2 * k));
    int i = 0;
    for (; i + 32 <= dstW; i += 32) {
        __m256i lo0 = dLo, hi0 = dHi, lo1 = dLo, hi1 = dHi;
        for (int k = 0; k < pairs + odd; k++) {
            const __m256i ck = NP ? c[NP ? k : 0] : _mm256_set1_epi32(coef(2 * k));
            const int16_t *sa = src[2 * k] + i;
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sa));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sa + 16));
            __m256i b0 = _mm256_setzero_si256(), b1 = b0;
            if (k < pairs) {
                const int16_t *sb = src[2 * k + 1] + i;
                b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sb));
                b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sb + 16));
            }
            lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), ck));
            hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), ck));
            lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), ck));
            hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), ck));
        }
        // packs per lane restores the order within each 16; packus pairs
        // the two halves lane by lane, the permute puts the lanes in order.
        const __m256i w0 = _mm256_packs_epi32(_mm256_srai_epi32(lo0, 19), _mm256_srai_epi32(hi0, 19));
        const __m256i w1 = _mm256_packs_epi32(_mm256_srai_epi32(lo1, 19), _mm256_srai_epi32(hi1, 19));
        const __m256i b8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), b8);
    }
    vscale_x_tail(filter, filterSize, src, dst, i, dstW, dither, offset);
}

__attribute__((target("avx2"))) void vscale_x_8_avx2(const int16_t *filter, int filterSize,
                                                     const int16_t *const *src, uint8_t *dst, int dstW,
                                                     const uint8_t *dither, int offset)
{
    if (filterSize > 256)
        return ref().vscale_x_8(filter, filterSize, src, dst, dstW, dither, offset);
    switch (filterSize) {
    case 2: return vscale_x_8_avx2_np<1>(filter, filterSize, src, dst, dstW, dither, offset);
    case 4: return vscale_x_8_avx2_np<2>(filter, filterSize, src, dst, dstW, dither, offset);
    case 6: return vscale_x_8_avx2_np<3>(filter, filterSize, src, dst, dstW, dither, offset);
    case 8: return vscale_x_8_avx2_np<4>(filter, filterSize, src, dst, dstW, dither, offset);
    default: return vscale_x_8_avx2_np<0>(filter, filterSize, src, dst, dstW, dither, offset);
    }
}

// 16 pixels a step; the sums stay in 32 bits as in the reference.
__attribute__((target("avx2"))) void vscale_x_deep15_avx2(const int16_t *filter, int filterSize,
                                                          const int16_t *const *src, uint8_t *dst, int dstW, int depth,
                                                          int be)
{
    const int shift = 27 - depth;
    if (filterSize > 256 || depth < 9 || depth > 15)
        return ref().vscale_x_deep15(filter, filterSize, src, dst, dstW, depth, be);
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1)), maxv = _mm256_set1_epi16(int16_t((1 << depth) - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6,
                                          9, 8, 11, 10, 13, 12, 15, 14);
    int i = 0;
    for (; i + 16 <= dstW; i += 16) {
        __m256i lo = round, hi = round;
        for (int j = 0; j < filterSize; j += 2) {
            const bool two = j + 1 < filterSize;
            const __m256i c = _mm256_set1_epi32(int(uint16_t(filter[j])) |
                                                int(uint32_t(uint16_t(two ? filter[j + 1] : 0)) << 16));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + i));
            const __m256i b = two ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j + 1] + i))
                                  : _mm256_setzero_si256();
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c));
        }
        // packs per lane restores the order; the values are within 16 bits
        __m256i v = _mm256_packs_epi32(_mm256_sra_epi32(lo, count), _mm256_sra_epi32(hi, count));
        v = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), maxv);
        if (be)
            v = _mm256_shuffle_epi8(v, swap);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i), v);
    }
    if (i < dstW) {
        const int16_t *shifted[256];
        for (int j = 0; j < filterSize; j++)
            shifted[j] = src[j] + i;
        ref().vscale_x_deep15(filter, filterSize, shifted, dst + 2 * i, dstW - i, depth, be);
    }
}

void vscale_1_8_sse2(const int16_t *src, uint8_t *dst, int dstW, const uint8_t *dither, int offset)
{
    alignas(16) int16_t dv[8];
    for (int k = 0; k < 8; k++)
        dv[k] = dither[(k + offset) & 7];
    const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i *>(dv));
    int i = 0;
    for (; i + 16 <= dstW; i += 16) {
        // Saturation only moves sums above 32767, which clip to 255 anyway.
        const __m128i a = _mm_srai_epi16(_mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)), d), 7);
        const __m128i b =
            _mm_srai_epi16(_mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8)), d), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
    if (i < dstW)
        ref().vscale_1_8(src + i, dst + i, dstW - i, dither, offset + i);
}

__attribute__((target("avx2"))) void vscale_1_8_avx2(const int16_t *src, uint8_t *dst, int dstW,
                                                     const uint8_t *dither, int offset)
{
    alignas(32) int16_t dv[16];
    for (int k = 0; k < 16; k++)
        dv[k] = dither[(k + offset) & 7];
    const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i *>(dv));
    int i = 0;
    for (; i + 32 <= dstW; i += 32) {
        const __m256i a =
            _mm256_srai_epi16(_mm256_adds_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)), d), 7);
        const __m256i b = _mm256_srai_epi16(
            _mm256_adds_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 16)), d), 7);
        const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), p);
    }
    if (i < dstW)
        vscale_1_8_sse2(src + i, dst + i, dstW - i, dither, offset + i);
}

// ---- Planar YUV to RGB ------------------------------------------------------

// A 16.16 coefficient split into c = hi * 2^15 + lo with 0 <= lo < 2^15, so
// that products with 8-bit values come out of 16-bit multiply-adds exactly.
struct Split {
    int16_t hi, lo;
};
inline Split split(int c) { return {int16_t(c >> 15), int16_t(c & 0x7FFF)}; }

struct YuvCoeffs {
    // pairs for madd: (Y, V') -> R, (Y, U') -> B, (Y, U') and (V', 0) -> G
    int32_t rHi, rLo, bHi, bLo, g1Hi, g1Lo, g2Hi, g2Lo;
    int32_t offset; // y offset + rounding
};

inline int32_t pair(int a, int b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16); }

YuvCoeffs make_coeffs(const PXScaler *c)
{
    const Split y = split(c->yuv2rgb_y_coeff), r = split(c->yuv2rgb_v2r), b = split(c->yuv2rgb_u2b),
                gu = split(-c->yuv2rgb_u2g), gv = split(-c->yuv2rgb_v2g);
    return {pair(y.hi, r.hi), pair(y.lo, r.lo), pair(y.hi, b.hi), pair(y.lo, b.lo), pair(y.hi, gu.hi),
            pair(y.lo, gu.lo), pair(gv.hi, 0), pair(gv.lo, 0), c->yuv2rgb_y_offset + (1 << 15)};
}

// 8 pixels: Y as 8 int16, U' and V' (already minus 128) as 8 int16 each.
struct Rgb8x8 {
    __m128i r, g, b; // 8 bytes each in the low halves
};

inline __m128i madd_split(__m128i x, __m128i hi, __m128i lo)
{
    return _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(x, hi), 15), _mm_madd_epi16(x, lo));
}

inline __m128i channel(__m128i xLo, __m128i xHi, __m128i hi, __m128i lo, __m128i off)
{
    const __m128i a = _mm_srai_epi32(_mm_add_epi32(madd_split(xLo, hi, lo), off), 16);
    const __m128i b = _mm_srai_epi32(_mm_add_epi32(madd_split(xHi, hi, lo), off), 16);
    const __m128i w = _mm_packs_epi32(a, b);
    return _mm_packus_epi16(w, w);
}

inline Rgb8x8 yuv_to_rgb8(const YuvCoeffs &k, __m128i y, __m128i u, __m128i v)
{
    const __m128i off = _mm_set1_epi32(k.offset);
    const __m128i yvLo = _mm_unpacklo_epi16(y, v), yvHi = _mm_unpackhi_epi16(y, v);
    const __m128i yuLo = _mm_unpacklo_epi16(y, u), yuHi = _mm_unpackhi_epi16(y, u);
    const __m128i z = _mm_setzero_si128();
    const __m128i vLo = _mm_unpacklo_epi16(v, z), vHi = _mm_unpackhi_epi16(v, z);
    Rgb8x8 o;
    o.r = channel(yvLo, yvHi, _mm_set1_epi32(k.rHi), _mm_set1_epi32(k.rLo), off);
    o.b = channel(yuLo, yuHi, _mm_set1_epi32(k.bHi), _mm_set1_epi32(k.bLo), off);
    const __m128i g1Lo = madd_split(yuLo, _mm_set1_epi32(k.g1Hi), _mm_set1_epi32(k.g1Lo));
    const __m128i g1Hi = madd_split(yuHi, _mm_set1_epi32(k.g1Hi), _mm_set1_epi32(k.g1Lo));
    const __m128i g2Lo = madd_split(vLo, _mm_set1_epi32(k.g2Hi), _mm_set1_epi32(k.g2Lo));
    const __m128i g2Hi = madd_split(vHi, _mm_set1_epi32(k.g2Hi), _mm_set1_epi32(k.g2Lo));
    const __m128i a = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(g1Lo, g2Lo), off), 16);
    const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(g1Hi, g2Hi), off), 16);
    const __m128i w = _mm_packs_epi32(a, b);
    o.g = _mm_packus_epi16(w, w);
    return o;
}

// Loads 8 pixels of Y, U, V starting at pixel i (chroma at i >> chrShift).
inline void load_yuv(const uint8_t *y, const uint8_t *u, const uint8_t *v, int i, int chrShift, __m128i *Y,
                     __m128i *U, __m128i *V)
{
    const __m128i z = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
    *Y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + i)), z);
    __m128i uu, vv;
    if (chrShift) {
        uu = _mm_cvtsi32_si128(load4(u + (i >> 1)));
        vv = _mm_cvtsi32_si128(load4(v + (i >> 1)));
        uu = _mm_unpacklo_epi8(uu, uu);
        vv = _mm_unpacklo_epi8(vv, vv);
    } else {
        uu = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + i));
        vv = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + i));
    }
    *U = _mm_sub_epi16(_mm_unpacklo_epi8(uu, z), c128);
    *V = _mm_sub_epi16(_mm_unpacklo_epi8(vv, z), c128);
}

// Byte k of each pixel, from the channel order r | g << 2 | b << 4 | a << 6.
inline void by_position(const Rgb8x8 &p, __m128i a, int order, __m128i out[4])
{
    out[order & 3] = p.r;
    out[(order >> 2) & 3] = p.g;
    out[(order >> 4) & 3] = p.b;
    out[(order >> 6) & 3] = a;
}

void yuv2rgb32_sse2(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                    const uint8_t *a, int w, int chrShift, int order)
{
    if (chrShift > 1)
        return ref().yuv2rgb32(c, dst, y, u, v, a, w, chrShift, order);
    const YuvCoeffs k = make_coeffs(c);
    int i = 0;
    for (; i + 8 <= w; i += 8) {
        __m128i Y, U, V;
        load_yuv(y, u, v, i, chrShift, &Y, &U, &V);
        const Rgb8x8 p = yuv_to_rgb8(k, Y, U, V);
        const __m128i A = a ? _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + i)) : _mm_set1_epi8(-1);
        __m128i b[4];
        by_position(p, A, order, b);
        const __m128i b01 = _mm_unpacklo_epi8(b[0], b[1]), b23 = _mm_unpacklo_epi8(b[2], b[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * i), _mm_unpacklo_epi16(b01, b23));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * i + 16), _mm_unpackhi_epi16(b01, b23));
    }
    if (i < w)
        ref().yuv2rgb32(c, dst + 4 * i, y + i, u + (i >> chrShift), v + (i >> chrShift), a ? a + i : nullptr, w - i,
                        chrShift, order);
}

void yuv2rgb24_sse2(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w,
                    int chrShift, int order)
{
    if (chrShift > 1)
        return ref().yuv2rgb24(c, dst, y, u, v, w, chrShift, order);
    const YuvCoeffs k = make_coeffs(c);
    int i = 0;
    alignas(16) uint8_t tmp[32];
    for (; i + 8 <= w; i += 8) {
        __m128i Y, U, V;
        load_yuv(y, u, v, i, chrShift, &Y, &U, &V);
        const Rgb8x8 p = yuv_to_rgb8(k, Y, U, V);
        __m128i b[4];
        by_position(p, _mm_setzero_si128(), order | 3 << 6, b);
        const __m128i b01 = _mm_unpacklo_epi8(b[0], b[1]), b23 = _mm_unpacklo_epi8(b[2], b[3]);
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp), _mm_unpacklo_epi16(b01, b23));
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp + 16), _mm_unpackhi_epi16(b01, b23));
        uint8_t *o = dst + 3 * i;
        for (int n = 0; n < 8; n++)
            memcpy(o + 3 * n, tmp + 4 * n, 3);
    }
    if (i < w)
        ref().yuv2rgb24(c, dst + 3 * i, y + i, u + (i >> chrShift), v + (i >> chrShift), w - i, chrShift, order);
}

void yuv2rgb24x2_sse2(const PXScaler *c, uint8_t *dst0, uint8_t *dst1, const uint8_t *y0, const uint8_t *y1,
                      const uint8_t *u, const uint8_t *v, int w, int chrShift, int order)
{
    yuv2rgb24_sse2(c, dst0, y0, u, v, w, chrShift, order);
    yuv2rgb24_sse2(c, dst1, y1, u, v, w, chrShift, order);
}

// AVX2: 16 pixels a step in 16-bit lanes. Each 16.16 coefficient is split
// into c = h * 2^16 + l with l in 16 bits, so that a channel's sum
// S = H * 2^16 + L with H = sum of h * x (small, exact in 16 bits) and
// L = sum of l * x + offset (one multiply-add pair in 32 bits); then
// S >> 16 = H + (L >> 16) exactly, and the channel never leaves 16 bits.
struct Split16 {
    int h, l;
};
inline Split16 split16(int c)
{
    const int h = (c + 32768) >> 16;
    return {h, c - h * 65536};
}

struct YuvCoeffs16 {
    int32_t rPair, bPair, guPair, gvPair; // (l of Y, l of chroma) for the pairs (Y, V'), (Y, U'), (Y, U'), (Y, V')
    int16_t hy, hrv, hbu, hgu, hgv;
    int32_t offset;
};

YuvCoeffs16 make_coeffs16(const PXScaler *c)
{
    const Split16 y = split16(c->yuv2rgb_y_coeff), r = split16(c->yuv2rgb_v2r), b = split16(c->yuv2rgb_u2b),
                  gu = split16(-c->yuv2rgb_u2g), gv = split16(-c->yuv2rgb_v2g);
    return {pair(y.l, r.l), pair(y.l, b.l), pair(y.l, gu.l), pair(0, gv.l), int16_t(y.h), int16_t(r.h),
            int16_t(b.h), int16_t(gu.h), int16_t(gv.h), c->yuv2rgb_y_offset + (1 << 15)};
}

struct Rgb16x16 {
    __m256i r, g, b; // 16 signed words each (packus clips them), pixels in order
};

// The pixel pairs are split by parity without shuffles: the 32-bit lane k
// of an even pair holds (Y, C') of pixel 2k, of an odd pair those of pixel
// 2k + 1. The high words of the even and odd sums are then L >> 16 of the
// pixels in order, after one shift and one blend.
__attribute__((target("avx2"), always_inline)) inline __m256i finish(__m256i even, __m256i odd, __m256i h)
{
    return _mm256_adds_epi16(_mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA), h);
}

// Chroma of 16 pixels: c' (C - 128, per pixel, in pixel order) and the high
// words of the even and odd pairs.
struct Chroma16 {
    __m256i c, hiEven, hiOdd;
};

template <int ChrShift>
__attribute__((target("avx2"), always_inline)) inline Chroma16 chroma16(const uint8_t *p, int i)
{
    Chroma16 o;
    if constexpr (ChrShift) {
        // lane k: sample k, shared by pixels 2k and 2k + 1
        const __m256i c32 = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + (i >> 1)))),
            _mm256_set1_epi32(128));
        o.hiEven = o.hiOdd = _mm256_slli_epi32(c32, 16);
        o.c = _mm256_blend_epi16(c32, o.hiEven, 0xAA);
    } else {
        o.c = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i))),
                               _mm256_set1_epi16(128));
        o.hiEven = _mm256_slli_epi32(o.c, 16);
        o.hiOdd = _mm256_and_si256(o.c, _mm256_set1_epi32(int32_t(0xFFFF0000u)));
    }
    return o;
}

// What the chroma of 16 pixels gives: its parts of L (with the offset) for
// the even and the odd pixels, and its parts of H. L = l_y * Y + (chroma
// part) is summed in another grouping than a pair multiply-add would, which
// integer addition does not notice; 4:2:0 and 4:2:2 chroma is the same for
// both parities, and two lines of 4:2:0 share it.
struct ChromaTerms {
    __m256i rE, rO, gE, gO, bE, bO; // 32-bit
    __m256i hr, hg, hb;             // 16-bit, pixel order
};

// The chroma parts of L from C' in the high words (the low words are 0, so
// only the chroma coefficient of each pair counts).
__attribute__((target("avx2"), always_inline)) inline void l_terms(const YuvCoeffs16 &k, __m256i uh, __m256i vh,
                                                                  __m256i *r, __m256i *g, __m256i *b)
{
    const __m256i off = _mm256_set1_epi32(k.offset);
    *r = _mm256_add_epi32(_mm256_madd_epi16(vh, _mm256_set1_epi32(k.rPair)), off);
    *b = _mm256_add_epi32(_mm256_madd_epi16(uh, _mm256_set1_epi32(k.bPair)), off);
    *g = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(uh, _mm256_set1_epi32(k.guPair)),
                                           _mm256_madd_epi16(vh, _mm256_set1_epi32(k.gvPair))),
                          off);
}

template <int ChrShift>
__attribute__((target("avx2"), always_inline)) inline ChromaTerms chroma_terms(const YuvCoeffs16 &k, const uint8_t *u,
                                                                              const uint8_t *v, int i)
{
    const Chroma16 U = chroma16<ChrShift>(u, i), V = chroma16<ChrShift>(v, i);
    ChromaTerms t;
    l_terms(k, U.hiEven, V.hiEven, &t.rE, &t.gE, &t.bE);
    if constexpr (ChrShift) {
        t.rO = t.rE;
        t.gO = t.gE;
        t.bO = t.bE;
    } else {
        l_terms(k, U.hiOdd, V.hiOdd, &t.rO, &t.gO, &t.bO);
    }
    t.hr = _mm256_mullo_epi16(V.c, _mm256_set1_epi16(k.hrv));
    t.hb = _mm256_mullo_epi16(U.c, _mm256_set1_epi16(k.hbu));
    t.hg = _mm256_add_epi16(_mm256_mullo_epi16(U.c, _mm256_set1_epi16(k.hgu)),
                            _mm256_mullo_epi16(V.c, _mm256_set1_epi16(k.hgv)));
    return t;
}

__attribute__((target("avx2"), always_inline)) inline Rgb16x16 luma_rgb16x16(const YuvCoeffs16 &k, const ChromaTerms &t,
                                                                            const uint8_t *y, int i)
{
    const __m256i Y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i)));
    const __m256i ly = _mm256_set1_epi32(k.rPair); // l of Y in the low word; the high words of Y are 0
    const __m256i yE = _mm256_madd_epi16(_mm256_and_si256(Y, _mm256_set1_epi32(0xFFFF)), ly);
    const __m256i yO = _mm256_madd_epi16(_mm256_srli_epi32(Y, 16), ly);
    const __m256i hY = _mm256_mullo_epi16(Y, _mm256_set1_epi16(k.hy));
    Rgb16x16 o;
    o.r = finish(_mm256_add_epi32(yE, t.rE), _mm256_add_epi32(yO, t.rO), _mm256_add_epi16(hY, t.hr));
    o.g = finish(_mm256_add_epi32(yE, t.gE), _mm256_add_epi32(yO, t.gO), _mm256_add_epi16(hY, t.hg));
    o.b = finish(_mm256_add_epi32(yE, t.bE), _mm256_add_epi32(yO, t.bO), _mm256_add_epi16(hY, t.hb));
    return o;
}

template <int ChrShift>
__attribute__((target("avx2"), always_inline)) inline Rgb16x16 yuv_to_rgb16x16(const YuvCoeffs16 &k, const uint8_t *y,
                                                                              const uint8_t *u, const uint8_t *v,
                                                                              int i)
{
    return luma_rgb16x16(k, chroma_terms<ChrShift>(k, u, v, i), y, i);
}

// The order is a template argument so that the channels stay in registers.
template <int Order, int Pos>
__attribute__((target("avx2"), always_inline)) inline __m256i channel_at(const Rgb16x16 &p, __m256i a)
{
    if constexpr ((Order & 3) == Pos)
        return p.r;
    else if constexpr (((Order >> 2) & 3) == Pos)
        return p.g;
    else if constexpr (((Order >> 4) & 3) == Pos)
        return p.b;
    else
        return a;
}

template <int Order>
__attribute__((target("avx2"), always_inline)) inline void pixel_bytes(const Rgb16x16 &p, __m256i a, __m256i *p01,
                                                                      __m256i *p23)
{
    *p01 = _mm256_packus_epi16(channel_at<Order, 0>(p, a), channel_at<Order, 1>(p, a));
    *p23 = _mm256_packus_epi16(channel_at<Order, 2>(p, a), channel_at<Order, 3>(p, a));
}

template <int Order, int ChrShift>
__attribute__((target("avx2"))) void yuv2rgb32_avx2_o(const PXScaler *c, uint8_t *dst, const uint8_t *y,
                                                      const uint8_t *u, const uint8_t *v, const uint8_t *a, int w)
{
    const int chrShift = ChrShift;
    const int order = Order;
    const YuvCoeffs16 k = make_coeffs16(c);
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const Rgb16x16 p = yuv_to_rgb16x16<ChrShift>(k, y, u, v, i);
        const __m256i A = a ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)))
                            : _mm256_set1_epi16(255);
        __m256i p01, p23;
        pixel_bytes<Order>(p, A, &p01, &p23);
        // per lane: bytes (pos 0, pos 1) and (pos 2, pos 3) of each pixel
        const __m256i w01 = _mm256_unpacklo_epi8(p01, _mm256_srli_si256(p01, 8));
        const __m256i w23 = _mm256_unpacklo_epi8(p23, _mm256_srli_si256(p23, 8));
        const __m256i lo = _mm256_unpacklo_epi16(w01, w23); // pixels 0-3 | 8-11
        const __m256i hi = _mm256_unpackhi_epi16(w01, w23); // pixels 4-7 | 12-15
        __m256i *o = reinterpret_cast<__m256i *>(dst + 4 * i);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    if (i < w)
        yuv2rgb32_sse2(c, dst + 4 * i, y + i, u + (i >> chrShift), v + (i >> chrShift), a ? a + i : nullptr, w - i,
                       chrShift, order);
}

__attribute__((target("avx2"))) void yuv2rgb32_avx2(const PXScaler *c, uint8_t *dst, const uint8_t *y,
                                                    const uint8_t *u, const uint8_t *v, const uint8_t *a, int w,
                                                    int chrShift, int order)
{
#define KV_PXS_RGB32(o)                                                                                                \
    case o: return chrShift ? yuv2rgb32_avx2_o<o, 1>(c, dst, y, u, v, a, w) : yuv2rgb32_avx2_o<o, 0>(c, dst, y, u, v, a, w)
    if (chrShift <= 1) {
        switch (order) {
            KV_PXS_RGB32(rgb_order(0, 1, 2, 3));
            KV_PXS_RGB32(rgb_order(2, 1, 0, 3));
            KV_PXS_RGB32(rgb_order(1, 2, 3, 0));
            KV_PXS_RGB32(rgb_order(3, 2, 1, 0));
        default: break;
        }
    }
#undef KV_PXS_RGB32
    ref().yuv2rgb32(c, dst, y, u, v, a, w, chrShift, order);
}

// 16 pixels of packed 24-bit RGB from [pos 0 of 8 pixels, pos 1 of 8] and
// [pos 2 of 8, ...] per lane: the first 16 bytes of the 8 pixels, then the last 8.
template <int Order>
__attribute__((target("avx2"), always_inline)) inline void store_rgb24x16(uint8_t *o, const Rgb16x16 &p)
{
    const __m256i a01 = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5, 0, 8, -1, 1, 9, -1, 2,
                                         10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i a2 = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, -1, 0, -1, -1,
                                        1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i b01 = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13, -1, 6, 14,
                                         -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i b2 = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1, 6,
                                        -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    __m256i p01, p23;
    pixel_bytes<Order | 3 << 6>(p, p.b, &p01, &p23);
    const __m256i x = _mm256_or_si256(_mm256_shuffle_epi8(p01, a01), _mm256_shuffle_epi8(p23, a2));
    const __m256i z = _mm256_or_si256(_mm256_shuffle_epi8(p01, b01), _mm256_shuffle_epi8(p23, b2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(x));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16), _mm256_castsi256_si128(z));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 24), _mm256_extracti128_si256(x, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 40), _mm256_extracti128_si256(z, 1));
}

// One line (y1 = dst1 = nullptr) or two lines sharing their chroma.
template <int Order, int ChrShift, bool Two>
__attribute__((target("avx2"))) void yuv2rgb24_avx2_o(const PXScaler *c, uint8_t *dst0, uint8_t *dst1,
                                                      const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                                                      const uint8_t *v, int w)
{
    const YuvCoeffs16 k = make_coeffs16(c);
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const ChromaTerms t = chroma_terms<ChrShift>(k, u, v, i);
        store_rgb24x16<Order>(dst0 + 3 * i, luma_rgb16x16(k, t, y0, i));
        if constexpr (Two)
            store_rgb24x16<Order>(dst1 + 3 * i, luma_rgb16x16(k, t, y1, i));
    }
    if (i < w) {
        const int ci = i >> ChrShift;
        yuv2rgb24_sse2(c, dst0 + 3 * i, y0 + i, u + ci, v + ci, w - i, ChrShift, Order);
        if (Two)
            yuv2rgb24_sse2(c, dst1 + 3 * i, y1 + i, u + ci, v + ci, w - i, ChrShift, Order);
    }
}

template <bool Two>
__attribute__((target("avx2"))) void yuv2rgb24_avx2_any(const PXScaler *c, uint8_t *dst0, uint8_t *dst1,
                                                        const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                                                        const uint8_t *v, int w, int chrShift, int order)
{
#define KV_PXS_RGB24(o)                                                                                                \
    case o & 63:                                                                                                       \
        return chrShift ? yuv2rgb24_avx2_o<o & 63, 1, Two>(c, dst0, dst1, y0, y1, u, v, w)                            \
                        : yuv2rgb24_avx2_o<o & 63, 0, Two>(c, dst0, dst1, y0, y1, u, v, w)
    if (chrShift <= 1) {
        switch (order & 63) {
            KV_PXS_RGB24(rgb_order(0, 1, 2));
            KV_PXS_RGB24(rgb_order(2, 1, 0));
        default: break;
        }
    }
#undef KV_PXS_RGB24
    ref().yuv2rgb24(c, dst0, y0, u, v, w, chrShift, order);
    if (Two)
        ref().yuv2rgb24(c, dst1, y1, u, v, w, chrShift, order);
}

__attribute__((target("avx2"))) void yuv2rgb24_avx2(const PXScaler *c, uint8_t *dst, const uint8_t *y,
                                                    const uint8_t *u, const uint8_t *v, int w, int chrShift,
                                                    int order)
{
    yuv2rgb24_avx2_any<false>(c, dst, nullptr, y, nullptr, u, v, w, chrShift, order);
}

__attribute__((target("avx2"))) void yuv2rgb24x2_avx2(const PXScaler *c, uint8_t *dst0, uint8_t *dst1,
                                                      const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                                                      const uint8_t *v, int w, int chrShift, int order)
{
    yuv2rgb24_avx2_any<true>(c, dst0, dst1, y0, y1, u, v, w, chrShift, order);
}

// ---- Packed 4:2:2 --------------------------------------------------------------

// 16 pixels a step: the chroma pairs interleaved, then with the luma.
void yuv2packed422_sse2(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w, int uyvy)
{
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i));
        const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + i / 2)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + i / 2)));
        __m128i *o = reinterpret_cast<__m128i *>(dst + 2 * i);
        _mm_storeu_si128(o, uyvy ? _mm_unpacklo_epi8(uv, yy) : _mm_unpacklo_epi8(yy, uv));
        _mm_storeu_si128(o + 1, uyvy ? _mm_unpackhi_epi8(uv, yy) : _mm_unpackhi_epi8(yy, uv));
    }
    if (i < w)
        ref().yuv2packed422(dst + 2 * i, y + i, u + i / 2, v + i / 2, w - i, uyvy);
}

// ---- Fast bilinear -----------------------------------------------------------

// Positions and fractions come from the 16.16 increment exactly as in the
// reference; the samples are fetched per output and blended eight at a time.
void hfast_bilinear_sse2(int16_t *dst, int dstW, const uint8_t *src, int srcW, int xInc)
{
    int end = dstW;
    while (end > 0 && ((int64_t(end - 1) * xInc) >> 16) >= srcW - 1)
        end--;
    uint32_t xpos = 0;
    int i = 0;
    alignas(16) int16_t s0[8], s1[8], al[8];
    for (; i + 8 <= end; i += 8) {
        for (int n = 0; n < 8; n++) {
            const uint32_t xx = xpos >> 16;
            s0[n] = src[xx];
            s1[n] = src[xx + 1];
            al[n] = int16_t((xpos & 0xFFFF) >> 9);
            xpos += uint32_t(xInc);
        }
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(s0));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(s1));
        const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i *>(al));
        const __m128i r = _mm_add_epi16(_mm_slli_epi16(a, 7), _mm_mullo_epi16(_mm_sub_epi16(b, a), f));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), r);
    }
    for (; i < end; i++) {
        const uint32_t xx = xpos >> 16;
        const int alpha = int((xpos & 0xFFFF) >> 9);
        dst[i] = int16_t((src[xx] << 7) + (src[xx + 1] - src[xx]) * alpha);
        xpos += uint32_t(xInc);
    }
    for (; i < dstW; i++)
        dst[i] = int16_t(src[srcW - 1] * 128);
}

} // namespace

void kernels_init_x86(PxsKernels *k, int cpu_flags)
{
    if (cpu_flags & MX_CPU_FLAG_SSE2) {
        k->hscale8to15 = hscale8to15_sse2;
        k->hscale8to15_x8 = hscale8to15_x8_sse2;
        k->vscale_x_8 = vscale_x_8_sse2;
        k->vscale_1_8 = vscale_1_8_sse2;
        k->yuv2packed422 = yuv2packed422_sse2;
        k->yuv2rgb24 = yuv2rgb24_sse2;
        k->yuv2rgb24x2 = yuv2rgb24x2_sse2;
        k->yuv2rgb32 = yuv2rgb32_sse2;
        k->hfast_bilinear = hfast_bilinear_sse2;
    }
    if (cpu_flags & MX_CPU_FLAG_AVX2) {
        k->hscale8to15 = hscale8to15_avx2;
        k->hscale8to15_x8 = hscale8to15_x8_avx2;
        k->vscale_x_8 = vscale_x_8_avx2;
        k->vscale_x_deep15 = vscale_x_deep15_avx2;
        k->vscale_1_8 = vscale_1_8_avx2;
        k->yuv2rgb24 = yuv2rgb24_avx2;
        k->yuv2rgb24x2 = yuv2rgb24x2_avx2;
        k->yuv2rgb32 = yuv2rgb32_avx2;
    }
}

} // namespace kv::pxs
