// Output writers: the vertical filter of one destination line and the
// packing of it into the destination format.
#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/output_internal.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// Saturates before the cast, which alone would wrap: 260 gives 255 rather than 4, and -1 gives 0
// rather than 255.
inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Stores byte by byte, so p needs no alignment and the result doesn't depend on the host's byte
// order. 0x1234 becomes 12 34 when be is set, else 34 12.
inline void store16(uint8_t *p, int v, bool be)
{
    if (be) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}

// 16-bit samples from the 19-bit intermediate.
void vert_deep19(const int16_t *filter, int size, const void *const *src, uint8_t *dst, int w, bool be)
{
    for (int i = 0; i < w; i++) {
        // Half of the final divisor 1 << 15, so the shift rounds to nearest. With coefficients
        // adding up to 4096, a sample of 1 << 18 gives 2^30, which shifts down to 32768. The sum
        // is 64-bit because a 19-bit sample times a 16-bit coefficient can exceed an int.
        int64_t val = 1 << 14;
        for (int j = 0; j < size; j++)
            val += int64_t(static_cast<const int32_t *>(src[j])[i]) * filter[j];
        val >>= 15;
        // Negative coefficients can push the sum outside the 16-bit range, so it is clamped before
        // the two bytes are split off.
        store16(dst + 2 * i, int(val < 0 ? 0 : val > 65535 ? 65535 : val), be);
    }
}

// ---- Packers --------------------------------------------------------------

struct Rgb8 {
    int r, g, b;
};
inline Rgb8 yuv_rgb8(const PXScaler *c, int y, int u, int v)
{
    // The coefficients are 16.16 fixed point. The rounding half is added once here and so reaches
    // all three components, which share yy before their own >> 16.
    const int yy = c->yuv2rgb_y_coeff * y + c->yuv2rgb_y_offset + (1 << 15);
    const int uu = u - 128, vv = v - 128;
    return {clip_u8((yy + c->yuv2rgb_v2r * vv) >> 16), clip_u8((yy - c->yuv2rgb_u2g * uu - c->yuv2rgb_v2g * vv) >> 16),
            clip_u8((yy + c->yuv2rgb_u2b * uu) >> 16)};
}

void pack_yuyv(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int)
{
    c->k.yuv2packed422(dst, l.y, l.u, l.v, w, 0);
}

void pack_uyvy(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int)
{
    c->k.yuv2packed422(dst, l.y, l.u, l.v, w, 1);
}

// The arguments give the byte offsets of R, G and B within a pixel, so (2, 1, 0) puts R in the
// last byte and B in the first.
int rgb24_order(int fmt)
{
    return fmt == MX_PIX_FMT_RGB24 ? rgb_order(0, 1, 2) : rgb_order(2, 1, 0);
}

// Same scheme as rgb24_order, with the alpha offset last: ARGB is (1, 2, 3, 0), alpha in byte 0
// and R in byte 1.
int rgb32_order(int fmt)
{
    switch (fmt) {
    case MX_PIX_FMT_RGBA: return rgb_order(0, 1, 2, 3);
    case MX_PIX_FMT_BGRA: return rgb_order(2, 1, 0, 3);
    case MX_PIX_FMT_ARGB: return rgb_order(1, 2, 3, 0);
    default: return rgb_order(3, 2, 1, 0); // abgr
    }
}

void pack_rgb24(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int)
{
    c->k.yuv2rgb24(c, dst, l.y, l.u, l.v, w, l.chrShift, rgb24_order(c->dstFormat));
}

void pack_rgb32(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int)
{
    c->k.yuv2rgb32(c, dst, l.y, l.u, l.v, l.a, w, l.chrShift, rgb32_order(c->dstFormat));
}

// rgb48 / bgr48 from 16-bit Y, U, V (8-bit scale x 256).
void pack_rgb48(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int)
{
    const int f = c->dstFormat;
    const bool be = is_be(f);
    const bool bgr = f == MX_PIX_FMT_BGR48LE || f == MX_PIX_FMT_BGR48BE;
    for (int i = 0; i < w; i++) {
        // The coefficients are those of the 8-bit path, but the samples are 256 times larger,
        // hence the separate offset16 and a chroma centre of 32768 (128 * 256). The products no
        // longer fit 32 bits, so the sums are 64-bit.
        const int64_t yy = int64_t(c->yuv2rgb_y_coeff) * l.y16[i] + c->yuv2rgb_y_offset16 + (1 << 15);
        const int64_t uu = int64_t(l.u16[i >> l.chrShift]) - 32768, vv = int64_t(l.v16[i >> l.chrShift]) - 32768;
        auto c16 = [](int64_t v) { v >>= 16; return int(v < 0 ? 0 : v > 65535 ? 65535 : v); };
        const int r = c16(yy + c->yuv2rgb_v2r * vv), g = c16(yy - c->yuv2rgb_u2g * uu - c->yuv2rgb_v2g * vv),
                  b = c16(yy + c->yuv2rgb_u2b * uu);
        // R and B swap places at byte offsets 0 and 4 for bgr; G stays at offset 2 in both
        // layouts.
        store16(dst + 6 * i + (bgr ? 4 : 0), r, be);
        store16(dst + 6 * i + 2, g, be);
        store16(dst + 6 * i + (bgr ? 0 : 4), b, be);
    }
}

// Low-depth RGB (16-, 15-, 12-, 8- and 4-bit) with the 8x8 ordered dither
// scaled to each component's step, packed through the format descriptor.
void pack_rgb_low(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int dstY)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(c->dstFormat);
    // rgbOut holds three consecutive runs of rgbOutW entries, one per component, so w must not
    // exceed rgbOutW.
    uint16_t *comp[3] = {c->rgbOut, c->rgbOut + c->rgbOutW, c->rgbOut + 2 * c->rgbOutW};
    const uint8_t *drow = kDither8x8_128[dstY & 7];
    int depth[3];
    for (int k = 0; k < 3; k++)
        depth[k] = d->comp[k].depth_minus1 + 1;
    for (int i = 0; i < w; i++) {
        const Rgb8 p = yuv_rgb8(c, l.y[i], l.u[i >> l.chrShift], l.v[i >> l.chrShift]);
        const int v[3] = {p.r, p.g, p.b};
        const int dv = drow[(i + 3 * (dstY >> 3)) & 7];
        for (int k = 0; k < 3; k++) {
            const int sh = 8 - depth[k];
            // The dither is scaled to one step of the reduced component. For 5 bits, sh is 3: a
            // value of 100 with dither 64 adds 4, and 104 >> 3 is 13.
            const int q = (v[k] + ((dv << sh) >> 7)) >> sh;
            // The dither can carry past the top level: 255 + 4 shifts down to 32 at 5 bits, which
            // is cut to 31.
            comp[k][i] = uint16_t(MXMIN(q, (1 << depth[k]) - 1));
        }
    }
    const int bytes = mx_image_get_linesize(c->dstFormat, w, 0);
    // Clearing comes before the component loop because components can share a byte; clearing
    // between them would wipe those already written. The test keeps a negative size from turning
    // into a huge size_t.
    if (bytes > 0)
        memset(dst, 0, size_t(bytes));
    uint8_t *data[4] = {dst, nullptr, nullptr, nullptr};
    const int ls[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; k++)
        mx_write_image_line(comp[k], data, ls, d, 0, 0, k, w);
}

// monow / monob: the luminance against the dither threshold.
void pack_mono(const PXScaler *c, const LineSet &l, uint8_t *dst, int w, int dstY)
{
    const bool white_is_one = c->dstFormat == MX_PIX_FMT_MONOB;
    const uint8_t *drow = kDither8x8_128[dstY & 7];
    const int bytes = (w + 7) >> 3;
    // The loop below only sets bits, so the line must start at zero. Unused bits in the last byte
    // stay zero too.
    memset(dst, 0, size_t(bytes));
    for (int i = 0; i < w; i++) {
        const int g = clip_u8((c->yuv2rgb_y_coeff * l.y[i] + c->yuv2rgb_y_offset + (1 << 15)) >> 16);
        // The threshold 2 * d + 1 spreads the dither over the 8-bit range: an entry of 64 gives
        // 129, so luminance 130 is white and 129 is black.
        const bool white = g > 2 * drow[i & 7] + 1;
        // A bit is set for white in monob and for black otherwise. The leftmost pixel goes into
        // the top bit of each byte.
        if (white == white_is_one)
            dst[i >> 3] |= uint8_t(0x80 >> (i & 7));
    }
}

} // namespace

// Sets outMode and, for packed formats only, the packer. It has to run before output_line, which
// branches on outMode and calls pack without a null check.
void select_output(PXScaler *c)
{
    const int f = c->dstFormat;
    c->pack = nullptr;
    if (is_planar_yuv(f) || f == MX_PIX_FMT_GRAY || f == MX_PIX_FMT_GRAY16LE || f == MX_PIX_FMT_GRAY16BE) {
        c->outMode = c->dstBpc == 8 ? OUT_PLANAR8 : OUT_PLANAR_DEEP;
        return;
    }
    if (f == MX_PIX_FMT_NV12 || f == MX_PIX_FMT_NV21) {
        c->outMode = OUT_NV;
        return;
    }
    c->outMode = OUT_PACKED;
    switch (f) {
    case MX_PIX_FMT_YUYV422: c->pack = pack_yuyv; return;
    case MX_PIX_FMT_UYVY422: c->pack = pack_uyvy; return;
    case MX_PIX_FMT_RGB24:
    case MX_PIX_FMT_BGR24: c->pack = pack_rgb24; return;
    case MX_PIX_FMT_RGBA:
    case MX_PIX_FMT_BGRA:
    case MX_PIX_FMT_ARGB:
    case MX_PIX_FMT_ABGR: c->pack = pack_rgb32; return;
    case MX_PIX_FMT_RGB48LE:
    case MX_PIX_FMT_RGB48BE:
    case MX_PIX_FMT_BGR48LE:
    case MX_PIX_FMT_BGR48BE: c->pack = pack_rgb48; return;
    case MX_PIX_FMT_MONOW:
    case MX_PIX_FMT_MONOB: c->pack = pack_mono; return;
    // Any format not listed above ends up here, so a new packed format that isn't low-depth RGB
    // needs its own case.
    default: c->pack = pack_rgb_low; return;
    }
}

// Not a plain query: it rewrites outMode and pack in the context. Null means the format is written
// without a packer.
PackFn packer_for(PXScaler *c)
{
    select_output(c);
    return c->outMode == OUT_PACKED ? c->pack : nullptr;
}

void vertical_plane(const PXScaler *c, const int16_t *filter, int size, const void *const *src, uint8_t *dst, int w,
                    const uint8_t *dither, int offset, int depth, bool be)
{
    if (depth == 8) {
        // With a single tap the filter coefficients are not used at all; the line is only dithered
        // and reduced to 8 bits.
        if (size == 1)
            c->k.vscale_1_8(static_cast<const int16_t *>(src[0]), dst, w, dither, offset);
        else
            c->k.vscale_x_8(filter, size, reinterpret_cast<const int16_t *const *>(src), dst, w, dither, offset);
    } else if (c->dstBpc > 10) {
        // The source element type follows the context's dstBpc, not depth: above 10 bits the lines
        // hold int32_t samples, otherwise int16_t. The untyped src pointers must match that
        // choice.
        vert_deep19(filter, size, src, dst, w, be);
    } else {
        c->k.vscale_x_deep15(filter, size, reinterpret_cast<const int16_t *const *>(src), dst, w, depth, be);
    }
}

// Produces destination line dstY. lum, chrU, chrV and alp each hold one line pointer per filter
// tap, already positioned for this line. Planar and NV output go straight to dest; packed output
// passes through tmpLines, so calls sharing a context must not overlap there.
void output_line(PXScaler *c, uint8_t *const dest[4], int dstY, const void *const *lum, const void *const *chrU,
                 const void *const *chrV, const void *const *alp, bool withChroma, const uint8_t *lumDither,
                 const uint8_t *chrDither)
{
    const int16_t *vLum = c->vLumFilter + int64_t(dstY) * c->vLumFilterSize;
    const int chrDstY = dstY >> c->chrDstVShift;
    const int16_t *vChr = c->vChrFilter + int64_t(chrDstY) * c->vChrFilterSize;
    const int f = c->dstFormat;
    const int dstW = c->dstW, chrDstW = c->chrDstW;
    const int depth = c->dstBpc;
    const bool be = is_be(f);

    if (c->outMode == OUT_PLANAR8 || c->outMode == OUT_PLANAR_DEEP) {
        vertical_plane(c, vLum, c->vLumFilterSize, lum, dest[0], dstW, lumDither, 0, depth, be);
        if (withChroma && !is_gray(f)) {
            vertical_plane(c, vChr, c->vChrFilterSize, chrU, dest[1], chrDstW, chrDither, 0, depth, be);
            // The offset of 3 reads the dither at another phase for V than for U, so their
            // rounding patterns don't coincide.
            vertical_plane(c, vChr, c->vChrFilterSize, chrV, dest[2], chrDstW, chrDither, 3, depth, be);
        }
        if (alp && dest[3])
            vertical_plane(c, vLum, c->vLumFilterSize, alp, dest[3], dstW, lumDither, 0, depth, be);
        return;
    }
    if (c->outMode == OUT_NV) {
        vertical_plane(c, vLum, c->vLumFilterSize, lum, dest[0], dstW, lumDither, 0, 8, false);
        if (withChroma) {
            // U and V are filtered into separate scratch lines first, because the filters write
            // contiguous samples while NV output interleaves them.
            uint8_t *u = c->tmpLines, *v = c->tmpLines + c->tmpStride;
            vertical_plane(c, vChr, c->vChrFilterSize, chrU, u, chrDstW, chrDither, 0, 8, false);
            vertical_plane(c, vChr, c->vChrFilterSize, chrV, v, chrDstW, chrDither, 3, 8, false);
            const bool swap = f == MX_PIX_FMT_NV21;
            for (int i = 0; i < chrDstW; i++) {
                dest[1][2 * i] = swap ? v[i] : u[i];
                dest[1][2 * i + 1] = swap ? u[i] : v[i];
            }
        }
        return;
    }

    // Packed: the vertical results into scratch lines, then the packer.
    uint8_t *t[4];
    for (int i = 0; i < 4; i++)
        t[i] = c->tmpLines + int64_t(i) * c->tmpStride;
    // Zeroed so that the pointers the chosen branch doesn't fill stay null, including l.a when
    // there is no alpha source.
    LineSet l{};
    l.chrShift = c->chrDstHShift;
    if (depth == 16) {
        // Big-endian is off whatever the destination, since these are intermediate lines;
        // pack_rgb48 applies the destination byte order. Each scratch line needs room for two
        // bytes per sample.
        vert_deep19(vLum, c->vLumFilterSize, lum, t[0], dstW, false);
        vert_deep19(vChr, c->vChrFilterSize, chrU, t[1], chrDstW, false);
        vert_deep19(vChr, c->vChrFilterSize, chrV, t[2], chrDstW, false);
        l.y16 = reinterpret_cast<const uint16_t *>(t[0]);
        l.u16 = reinterpret_cast<const uint16_t *>(t[1]);
        l.v16 = reinterpret_cast<const uint16_t *>(t[2]);
    } else {
        // Depth is fixed at 8 even for low-depth RGB and mono, whose packers take 8-bit samples
        // and do their own ordered dithering. The caller's dither rows are not used for packed
        // output, and neither is withChroma: chroma is filtered on every line.
        vertical_plane(c, vLum, c->vLumFilterSize, lum, t[0], dstW, kDither64, 0, 8, false);
        vertical_plane(c, vChr, c->vChrFilterSize, chrU, t[1], chrDstW, kDither64, 0, 8, false);
        vertical_plane(c, vChr, c->vChrFilterSize, chrV, t[2], chrDstW, kDither64, 0, 8, false);
        l.y = t[0];
        l.u = t[1];
        l.v = t[2];
        if (alp) {
            vertical_plane(c, vLum, c->vLumFilterSize, alp, t[3], dstW, kDither64, 0, 8, false);
            l.a = t[3];
        }
    }
    c->pack(c, l, dest[0], dstW, dstY);
}

} // namespace kv::pxs
