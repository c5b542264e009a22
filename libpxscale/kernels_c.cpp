// Reference kernels: plain C++ for every entry of PxsKernels. The processor
// versions in kernels_x86.cpp must give the same bytes.
#include <algorithm>
#include <cstring>
#include <limits>

#include "libmxutil/cpu.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {

// Ordered dither for the planar 8-bit writers (rows 0..7).
alignas(8) const uint8_t kDither8x8_128[8][8] = {
    {36, 68, 60, 92, 34, 66, 58, 90},     {100, 4, 124, 28, 98, 2, 122, 26},
    {52, 84, 44, 76, 50, 82, 42, 74},     {116, 20, 108, 12, 114, 18, 106, 10},
    {32, 64, 56, 88, 38, 70, 62, 94},     {96, 0, 120, 24, 102, 6, 126, 30},
    {48, 80, 40, 72, 54, 86, 46, 78},     {112, 16, 104, 8, 118, 22, 110, 14},
};
// A flat row of 64 is half of 1 << 7, so using it as dither amounts to plain rounding in
// vscale_1_8_c, and in vscale_x_8_c, where 64 << 12 is half of 1 << 19.
alignas(8) const uint8_t kDither64[8] = {64, 64, 64, 64, 64, 64, 64, 64};

namespace {

inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Output i is the dot product of filterSize samples starting at src[pos[i]] with row i of the
// filter, shifted down by sh. MaxOut caps just the top; the lower bound is that of Dst. pos[i] +
// filterSize must stay inside the source line, as nothing is checked here.
template <typename Src, typename Dst, int MaxOut>
void hscale_ref(Dst *dst, int dstW, const Src *src, const int16_t *filter, const int32_t *pos, int filterSize, int sh)
{
    for (int i = 0; i < dstW; i++) {
        const Src *s = src + pos[i];
        const int16_t *f = filter + int64_t(i) * filterSize;
        int64_t val = 0;
        for (int j = 0; j < filterSize; j++)
            val += int64_t(s[j]) * f[j];
        val >>= sh;
        dst[i] = Dst(std::clamp<int64_t>(val, std::numeric_limits<Dst>::min(), MaxOut)); // undershoot stays negative
    }
}

void hscale8to15_c(int16_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                   int filterSize)
{
    // Written out in int so that the compiler sees the plain dot product.
    for (int i = 0; i < dstW; i++) {
        const uint8_t *s = src + pos[i];
        const int16_t *f = filter + int64_t(i) * filterSize;
        // A product is at most 255 * 32768 in magnitude, so an int holds the sum of up to 257
        // taps.
        int val = 0;
        for (int j = 0; j < filterSize; j++)
            val += int(s[j]) * f[j];
        // With coefficients summing to 1 << 14, the shift by 7 leaves the sample times 128: 255
        // becomes 32640. Filter overshoot is capped at 32767.
        dst[i] = int16_t(std::clamp(val >> 7, -(1 << 15), (1 << 15) - 1)); // undershoot stays negative
    }
}

// Eight lines share one filter and one position table. A faster version must match eight separate
// hscale8to15 calls.
void hscale8to15_x8_c(int16_t *const *dst, int dstW, const uint8_t *const *src, const int16_t *filter,
                      const int32_t *pos, int filterSize)
{
    for (int r = 0; r < 8; r++)
        hscale8to15_c(dst[r], dstW, src[r], filter, pos, filterSize);
}

// The shift follows the input depth so that the result has 15 bits: for 10 bits, 1023 * 16384 >> 9
// is 32736.
void hscale16to15_c(int16_t *dst, int dstW, const uint16_t *src, const int16_t *filter, const int32_t *pos,
                    int filterSize, int bits)
{
    hscale_ref<uint16_t, int16_t, (1 << 15) - 1>(dst, dstW, src, filter, pos, filterSize, bits - 1);
}

// Same filter scale with four more bits kept: 255 * 16384 >> 3 is 522240, below the 19-bit limit
// of 524287.
void hscale8to19_c(int32_t *dst, int dstW, const uint8_t *src, const int16_t *filter, const int32_t *pos,
                   int filterSize)
{
    hscale_ref<uint8_t, int32_t, (1 << 19) - 1>(dst, dstW, src, filter, pos, filterSize, 3);
}

// 16-bit input shifts by 11, taking 65535 to 524280. bits must be at least 5, or the shift count
// turns negative.
void hscale16to19_c(int32_t *dst, int dstW, const uint16_t *src, const int16_t *filter, const int32_t *pos,
                    int filterSize, int bits)
{
    hscale_ref<uint16_t, int32_t, (1 << 19) - 1>(dst, dstW, src, filter, pos, filterSize, bits - 5);
}

void hfast_bilinear_c(int16_t *dst, int dstW, const uint8_t *src, int srcW, int xInc)
{
    // Outputs whose left sample is the last one repeat it; the others
    // interpolate between src[xx] and src[xx + 1] with 7 fraction bits.
    int end = dstW;
    // Finds how many outputs have a right-hand neighbour, so src[xx + 1] stays inside the line.
    // With srcW 4, dstW 8 and xInc 32768, end drops to 6 and the last two outputs repeat src[3].
    // The 64-bit product avoids overflow on wide lines.
    while (end > 0 && ((int64_t(end - 1) * xInc) >> 16) >= srcW - 1)
        end--;
    uint32_t xpos = 0;
    for (int i = 0; i < end; i++) {
        const uint32_t xx = xpos >> 16;
        // Keeps the top 7 of the 16 fraction bits. Halfway between 10 and 20, alpha is 64 and the
        // result is 1280 + 640 = 1920, or 15 * 128, the same scale hscale8to15_c gives.
        const int alpha = int((xpos & 0xFFFF) >> 9);
        dst[i] = int16_t((src[xx] << 7) + (src[xx + 1] - src[xx]) * alpha);
        xpos += uint32_t(xInc);
    }
    for (int i = end; i < dstW; i++)
        dst[i] = int16_t(src[srcW - 1] * 128);
}

void vscale_x_8_c(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int dstW,
                  const uint8_t *dither, int offset)
{
    for (int i = 0; i < dstW; i++) {
        // The dither is raised by 12 bits to match 15-bit samples times coefficients summing to
        // 4096; the shift by 19 removes both scales. offset rotates the eight-entry row.
        int val = dither[(i + offset) & 7] << 12;
        for (int j = 0; j < filterSize; j++)
            val += src[j][i] * filter[j];
        dst[i] = clip_u8(val >> 19);
    }
}

void vscale_x_deep15_c(const int16_t *filter, int filterSize, const int16_t *const *src, uint8_t *dst, int dstW,
                       int depth, int be)
{
    // The shift drops the 12 coefficient bits and the 15 - depth surplus sample bits: 17 for
    // 10-bit output, where 32736 * 4096 >> 17 is 1023.
    const int shift = 27 - depth, maxv = (1 << depth) - 1;
    for (int i = 0; i < dstW; i++) {
        int val = 1 << (shift - 1);
        for (int j = 0; j < filterSize; j++)
            val += src[j][i] * filter[j];
        val >>= shift;
        val = val < 0 ? 0 : val > maxv ? maxv : val;
        // Bytes are stored one by one, so dst needs no alignment and the order does not depend on
        // the host.
        dst[2 * i + (be ? 1 : 0)] = uint8_t(val);
        dst[2 * i + (be ? 0 : 1)] = uint8_t(val >> 8);
    }
}

// Gives the same bytes as vscale_x_8_c with a single coefficient of 4096, because the common
// factor of 1 << 12 cancels.
void vscale_1_8_c(const int16_t *src, uint8_t *dst, int dstW, const uint8_t *dither, int offset)
{
    for (int i = 0; i < dstW; i++)
        dst[i] = clip_u8((src[i] + dither[(i + offset) & 7]) >> 7);
}

// w counts luma samples. Even pixels carry U and odd ones V from the same chroma index, so an odd
// w ends on a U without its V.
void yuv2packed422_c(uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w, int uyvy)
{
    const int yo = uyvy ? 1 : 0, co = 1 - yo;
    for (int i = 0; i < w; i++) {
        dst[2 * i + yo] = y[i];
        dst[2 * i + co] = (i & 1) ? v[i >> 1] : u[i >> 1];
    }
}

// R, G, B of one pixel from the 16.16 coefficients of the context.
struct Rgb {
    uint8_t r, g, b;
};
inline Rgb yuv_pixel(const PXScaler *c, int y, int u, int v)
{
    // Half of 1 << 16 is added here once, which rounds all three channels.
    const int yy = c->yuv2rgb_y_coeff * y + c->yuv2rgb_y_offset + (1 << 15);
    const int uu = u - 128, vv = v - 128;
    return {clip_u8((yy + c->yuv2rgb_v2r * vv) >> 16),
            clip_u8((yy - c->yuv2rgb_u2g * uu - c->yuv2rgb_v2g * vv) >> 16),
            clip_u8((yy + c->yuv2rgb_u2b * uu) >> 16)};
}

// order packs the byte offsets of R, G and B in two bits each, lowest first: 36 means R, G, B and
// 6 means B, G, R. chrShift 1 makes two neighbouring pixels share a chroma sample.
void yuv2rgb24_c(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w,
                 int chrShift, int order)
{
    const int ro = order & 3, go = (order >> 2) & 3, bo = (order >> 4) & 3;
    for (int i = 0; i < w; i++) {
        const Rgb p = yuv_pixel(c, y[i], u[i >> chrShift], v[i >> chrShift]);
        dst[3 * i + ro] = p.r;
        dst[3 * i + go] = p.g;
        dst[3 * i + bo] = p.b;
    }
}

// Two luma rows use the same chroma row, as vertically subsampled sources need.
void yuv2rgb24x2_c(const PXScaler *c, uint8_t *dst0, uint8_t *dst1, const uint8_t *y0, const uint8_t *y1,
                   const uint8_t *u, const uint8_t *v, int w, int chrShift, int order)
{
    yuv2rgb24_c(c, dst0, y0, u, v, w, chrShift, order);
    yuv2rgb24_c(c, dst1, y1, u, v, w, chrShift, order);
}

// order has a fourth two-bit field for alpha, so R, G, B, A is 228. A null a writes opaque pixels.
void yuv2rgb32_c(const PXScaler *c, uint8_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                 const uint8_t *a, int w, int chrShift, int order)
{
    const int ro = order & 3, go = (order >> 2) & 3, bo = (order >> 4) & 3, ao = (order >> 6) & 3;
    for (int i = 0; i < w; i++) {
        const Rgb p = yuv_pixel(c, y[i], u[i >> chrShift], v[i >> chrShift]);
        dst[4 * i + ro] = p.r;
        dst[4 * i + go] = p.g;
        dst[4 * i + bo] = p.b;
        dst[4 * i + ao] = a ? a[i] : 255;
    }
}

} // namespace

void kernels_init_c(PxsKernels *k)
{
    k->hscale8to15 = hscale8to15_c;
    k->hscale8to15_x8 = hscale8to15_x8_c;
    k->hscale16to15 = hscale16to15_c;
    k->hscale8to19 = hscale8to19_c;
    k->hscale16to19 = hscale16to19_c;
    k->hfast_bilinear = hfast_bilinear_c;
    k->vscale_x_8 = vscale_x_8_c;
    k->vscale_1_8 = vscale_1_8_c;
    k->vscale_x_deep15 = vscale_x_deep15_c;
    k->yuv2packed422 = yuv2packed422_c;
    k->yuv2rgb24 = yuv2rgb24_c;
    k->yuv2rgb24x2 = yuv2rgb24x2_c;
    k->yuv2rgb32 = yuv2rgb32_c;
}

void kernels_init(PxsKernels *k)
{
    kernels_init_c(k);
    // Runs after the C table is filled, so an entry it leaves alone keeps its reference version.
    kernels_init_x86(k, mx_get_cpu_flags());
}

} // namespace kv::pxs
