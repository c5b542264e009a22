// Direct converters for equal sizes: plane copies, depth and byte-order
// changes, NV12/NV21 and packed 4:2:2 (de)interleaving, planar YUV to RGB
// through the YUV-to-RGB coefficients, RGB repacking, palettes and gray.
#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/cpu.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/output_internal.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// Converts a slice of h source rows straight into the destination picture when both have the same
// size, with no filter stage. find_direct_converter compares formats, colour ranges and alpha-fill
// marks during pxs_init_context and returns one of the converters, or nullptr when the scaling
// path has to do the work. The converters share one convention: src[] points at the first row of
// the slice, dst[] at row 0 of the whole picture, and y is the slice's place in it. They return h.
// Some also need context state set up beforehand, such as the packer, the palette or the rgbOut
// line.
const MxPixFmtDescriptor *desc(int f) { return mx_pix_fmt_desc_get(f); }

// The product is formed in 64 bits because stride * y can exceed an int on large pictures. A
// negative stride walks upwards in memory.
inline const uint8_t *row(const uint8_t *p, int stride, int y) { return p + int64_t(stride) * y; }
inline uint8_t *row(uint8_t *p, int stride, int y) { return p + int64_t(stride) * y; }

// Rows of plane p (0..3) covering source rows [y, y + h) of a picture.
void plane_rows(const MxPixFmtDescriptor *d, int p, int y, int h, int *y0, int *n)
{
    // The end row is rounded up before y0 is subtracted, so an odd last line keeps its chroma: y =
    // 4, h = 1 with a shift of 1 gives y0 = 2 and n = 3 - 2 = 1.
    const int sh = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
    *y0 = y >> sh;
    *n = MX_CEIL_RSHIFT(y + h, sh) - *y0;
}

// Requires equal source and destination formats, since the source's plane count and row bytes are
// used for both sides.
int copy_planes(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                const int ds[])
{
    const MxPixFmtDescriptor *d = desc(c->srcFormat);
    int planes = 0;
    // Components can share a plane, so the count is the highest plane index plus one: three
    // components in plane 0 make one plane.
    for (int i = 0; i < d->nb_components; i++)
        planes = MXMAX(planes, d->comp[i].plane + 1);
    for (int p = 0; p < planes; p++) {
        const int bytes = mx_image_get_linesize(c->srcFormat, c->srcW, p);
        int y0, n;
        plane_rows(d, p, y, h, &y0, &n);
        // The source row index reduces to j because src[p] already starts at the slice, while the
        // destination row carries y0. Rows are copied singly as the two strides may differ.
        for (int j = 0; j < n; j++)
            memcpy(row(dst[p], ds[p], y0 + j), row(src[p], ss[p], y0 - (y >> ((p == 1 || p == 2) ? d->log2_chroma_h : 0)) + j), size_t(bytes));
    }
    return h;
}

// Planar YUV (or gray) to planar YUV of the same layout with another depth or
// byte order.
int convert_depth(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                  const int ds[])
{
    const MxPixFmtDescriptor *sd = desc(c->srcFormat), *dd = desc(c->dstFormat);
    const int sdepth = sd->comp[0].depth_minus1 + 1, ddepth = dd->comp[0].depth_minus1 + 1;
    const bool sbe = sd->flags & MX_PIX_FMT_FLAG_BE, dbe = dd->flags & MX_PIX_FMT_FLAG_BE;
    // Alpha is converted when both sides carry it; a source alpha plane without a counterpart is
    // skipped.
    const int planes = sd->nb_components == 1 ? 1 : (sd->nb_components == 4 && dd->nb_components == 4 ? 4 : 3);
    for (int p = 0; p < planes; p++) {
        const int w = (p == 1 || p == 2) ? MX_CEIL_RSHIFT(c->srcW, sd->log2_chroma_w) : c->srcW;
        int y0, n;
        plane_rows(sd, p, y, h, &y0, &n);
        const int srow0 = y >> ((p == 1 || p == 2) ? sd->log2_chroma_h : 0);
        for (int j = 0; j < n; j++) {
            const uint8_t *s = row(src[p], ss[p], y0 - srow0 + j);
            uint8_t *o = row(dst[p], ds[p], y0 + j);
            for (int i = 0; i < w; i++) {
                // Samples deeper than 8 bits take two bytes and are assembled byte by byte, so the
                // host's byte order and alignment do not matter.
                int v = sdepth == 8 ? s[i] : sbe ? (s[2 * i] << 8 | s[2 * i + 1]) : (s[2 * i] | s[2 * i + 1] << 8);
                // Widening repeats the top bits in the new low bits so that full scale stays full
                // scale: 255 from 8 to 10 bits is 255 << 2 | 255 >> 6 = 1023. Narrowing rounds to
                // nearest and needs the clamp, as 1023 from 10 to 8 bits gives 1025 >> 2 = 256.
                // Equal depths pass unchanged, leaving just the byte order to convert.
                if (ddepth > sdepth)
                    v = (v << (ddepth - sdepth)) | (v >> (2 * sdepth - ddepth > 0 ? 2 * sdepth - ddepth : 0));
                else if (ddepth < sdepth)
                    v = MXMIN((v + (1 << (sdepth - ddepth - 1))) >> (sdepth - ddepth), (1 << ddepth) - 1);
                if (ddepth == 8) {
                    o[i] = uint8_t(v);
                } else if (dbe) {
                    o[2 * i] = uint8_t(v >> 8);
                    o[2 * i + 1] = uint8_t(v);
                } else {
                    o[2 * i] = uint8_t(v);
                    o[2 * i + 1] = uint8_t(v >> 8);
                }
            }
        }
    }
    // A source without alpha counts as opaque. Filling with bytes of 255 gives 65535 in 16-bit
    // samples in either byte order.
    if (dd->nb_components == 4 && sd->nb_components != 4) {
        for (int j = 0; j < h; j++)
            memset(row(dst[3], ds[3], y + j), 255, size_t(c->srcW) * (ddepth > 8 ? 2 : 1));
    }
    return h;
}

// nv12/nv21 <-> yuv420p
int nv_to_planar(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                 const int ds[])
{
    // NV21 stores V first. Swapping the destination planes rather than the byte offsets lets one
    // loop serve both formats: the first byte of a pair goes to plane 2 for NV21 and to plane 1
    // for NV12.
    const bool swap = c->srcFormat == MX_PIX_FMT_NV21;
    for (int j = 0; j < h; j++)
        memcpy(row(dst[0], ds[0], y + j), row(src[0], ss[0], j), size_t(c->srcW));
    // Chroma sizes round up, so a row of 5 pixels has 3 pairs.
    const int cw = MX_CEIL_RSHIFT(c->srcW, 1);
    int y0 = y >> 1, n = MX_CEIL_RSHIFT(y + h, 1) - y0;
    for (int j = 0; j < n; j++) {
        const uint8_t *s = row(src[1], ss[1], j);
        uint8_t *u = row(dst[swap ? 2 : 1], ds[swap ? 2 : 1], y0 + j), *v = row(dst[swap ? 1 : 2], ds[swap ? 1 : 2], y0 + j);
        for (int i = 0; i < cw; i++) {
            u[i] = s[2 * i];
            v[i] = s[2 * i + 1];
        }
    }
    return h;
}

int planar_to_nv(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                 const int ds[])
{
    // Mirrors nv_to_planar, with the planes swapped on the reading side.
    const bool swap = c->dstFormat == MX_PIX_FMT_NV21;
    for (int j = 0; j < h; j++)
        memcpy(row(dst[0], ds[0], y + j), row(src[0], ss[0], j), size_t(c->srcW));
    const int cw = MX_CEIL_RSHIFT(c->srcW, 1);
    int y0 = y >> 1, n = MX_CEIL_RSHIFT(y + h, 1) - y0;
    for (int j = 0; j < n; j++) {
        const uint8_t *u = row(src[swap ? 2 : 1], ss[swap ? 2 : 1], j), *v = row(src[swap ? 1 : 2], ss[swap ? 1 : 2], j);
        uint8_t *o = row(dst[1], ds[1], y0 + j);
        for (int i = 0; i < cw; i++) {
            o[2 * i] = u[i];
            o[2 * i + 1] = v[i];
        }
    }
    return h;
}

// yuyv422 / uyvy422 <-> yuv420p / yuv422p (4:2:0 takes the chroma of the even lines)
int packed422_to_planar(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                        const int ds[])
{
    const bool uyvy = c->srcFormat == MX_PIX_FMT_UYVY422;
    const int vs = desc(c->dstFormat)->log2_chroma_h;
    // In yuyv the luma is byte 0 of each two-byte pixel and chroma byte 1; uyvy has them the other
    // way round. Four bytes hold two pixels with one U and one V, U first.
    const int yo = uyvy ? 1 : 0, co = uyvy ? 0 : 1;
    for (int j = 0; j < h; j++) {
        const uint8_t *s = row(src[0], ss[0], j);
        uint8_t *o = row(dst[0], ds[0], y + j);
        for (int i = 0; i < c->srcW; i++)
            o[i] = s[2 * i + yo];
        // Tested on the picture row, not the slice row, so a slice that starts on an odd line
        // still skips the right chroma. With vs = 0 the mask is 0 and no line is skipped; with vs
        // = 1 rows 0, 2, 4 become chroma rows 0, 1, 2.
        if ((y + j) & ((1 << vs) - 1))
            continue;
        uint8_t *u = row(dst[1], ds[1], (y + j) >> vs), *v = row(dst[2], ds[2], (y + j) >> vs);
        for (int i = 0; i < c->srcW / 2; i++) {
            u[i] = s[4 * i + co];
            v[i] = s[4 * i + co + 2];
        }
        // An odd width ends in half a group. With 5 yuyv pixels the last one is bytes 8 and 9:
        // byte 9 is U, but V would be byte 11, past the row, so V is set to neutral.
        if (c->srcW & 1) {
            u[c->srcW / 2] = s[4 * (c->srcW / 2) + co];
            v[c->srcW / 2] = 128;
        }
    }
    return h;
}

int planar_to_packed422(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                        const int ds[])
{
    const int vs = desc(c->srcFormat)->log2_chroma_h;
    LineSet l{};
    l.chrShift = 1;
    // Fetched through packer_for because find_direct_converter does not run select_output on this
    // route, so c->pack cannot be relied on.
    const PackFn pack = packer_for(c);
    for (int j = 0; j < h; j++) {
        l.y = row(src[0], ss[0], j);
        // Rows are shifted in picture terms, then the slice's first chroma row is taken off. For
        // 4:2:0 with y = 4, j = 3 gives (7 >> 1) - (4 >> 1) = 1, the same chroma row as j = 2.
        l.u = row(src[1], ss[1], ((y + j) >> vs) - (y >> vs));
        l.v = row(src[2], ss[2], ((y + j) >> vs) - (y >> vs));
        pack(c, l, row(dst[0], ds[0], y + j), c->srcW, y + j);
    }
    return h;
}

// Planar 8-bit YUV to any RGB destination through its packer.
int yuv_to_rgb(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
               const int ds[])
{
    const MxPixFmtDescriptor *sd = desc(c->srcFormat);
    const int vs = sd->log2_chroma_h;
    LineSet l{};
    l.chrShift = sd->log2_chroma_w;
    // Set by select_output in find_direct_converter, which gives up this route when no packer
    // exists.
    const PackFn pack = c->pack;
    const bool alpha = sd->nb_components == 4 && has_alpha(c->dstFormat);
    const bool rgb24 = c->dstFormat == MX_PIX_FMT_RGB24 || c->dstFormat == MX_PIX_FMT_BGR24;
    const int order = c->dstFormat == MX_PIX_FMT_RGB24 ? rgb_order(0, 1, 2) : rgb_order(2, 1, 0);
    for (int j = 0; j < h; j++) {
        const int cr = ((y + j) >> vs) - (y >> vs);
        // Both lines of a pair must use the same chroma row, hence the even picture row and the
        // need for a following row in the slice. A slice that starts on an odd row or ends on an
        // unpaired even one sends that line through the packer.
        if (rgb24 && vs == 1 && !((y + j) & 1) && j + 1 < h) {
            // two lines of one chroma line at once
            c->k.yuv2rgb24x2(c, row(dst[0], ds[0], y + j), row(dst[0], ds[0], y + j + 1), row(src[0], ss[0], j),
                             row(src[0], ss[0], j + 1), row(src[1], ss[1], cr), row(src[2], ss[2], cr), c->srcW,
                             l.chrShift, order);
            j++;
            continue;
        }
        l.y = row(src[0], ss[0], j);
        l.u = row(src[1], ss[1], cr);
        l.v = row(src[2], ss[2], cr);
        l.a = alpha ? row(src[3], ss[3], j) : nullptr;
        pack(c, l, row(dst[0], ds[0], y + j), c->srcW, y + j);
    }
    return h;
}

// Paletted and pseudo-paletted sources (and gray) to 24- and 32-bit RGB.
int pal_to_rgb(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
               const int ds[])
{
    const int bpp = desc(c->dstFormat)->comp[0].step_minus1 + 1;
    const bool gray8a = c->srcFormat == MX_PIX_FMT_GRAY8A;
    for (int j = 0; j < h; j++) {
        const uint8_t *s = row(src[0], ss[0], j);
        uint8_t *o = row(dst[0], ds[0], y + j);
        for (int i = 0; i < c->srcW; i++) {
            uint32_t p = c->pal_rgb[gray8a ? s[2 * i] : s[i]];
            if (gray8a) { // the alpha byte of the pixel replaces the palette's
                // pal_rgb entries hold the destination pixel with its first byte in the low bits,
                // so ARGB and ABGR have alpha in bits 0 to 7. For RGBA, 0xFF404040 with an alpha
                // of 0x80 becomes 0x80404040, written as 40 40 40 80. Three-byte outputs do not
                // write bits 24 to 31, so alpha drops out there.
                const int apos = (c->dstFormat == MX_PIX_FMT_ARGB || c->dstFormat == MX_PIX_FMT_ABGR) ? 0 : 24;
                p = (p & ~(0xFFu << apos)) | uint32_t(s[2 * i + 1]) << apos;
            }
            for (int b = 0; b < bpp; b++)
                o[bpp * i + b] = uint8_t(p >> (8 * b));
        }
    }
    return h;
}

// RGB to RGB of another packing: components through the descriptors.
int rgb_to_rgb(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
               const int ds[])
{
    const MxPixFmtDescriptor *sd = desc(c->srcFormat), *dd = desc(c->dstFormat);
    const int w = c->srcW;
    // Holds one component of one line at a time. pxs_init_context allocates it after this
    // converter has been chosen.
    uint16_t *buf = c->rgbOut;
    const int ncomp = dd->nb_components;
    const bool srcAlpha = sd->nb_components == 4 && !c->srcAlphaFill;
    // Zero strides go with row 0 in the calls below, as sp and dp already point at the current
    // row.
    const int ls0[4] = {0, 0, 0, 0};
    for (int j = 0; j < h; j++) {
        const uint8_t *sp[4] = {row(src[0], ss[0], j), src[1] ? row(src[1], ss[1], j) : nullptr,
                                src[2] ? row(src[2], ss[2], j) : nullptr, src[3] ? row(src[3], ss[3], j) : nullptr};
        uint8_t *dp[4] = {row(dst[0], ds[0], y + j), nullptr, nullptr, nullptr};
        const int bytes = mx_image_get_linesize(c->dstFormat, w, 0);
        // Clearing must come before the component writes, so that bits no component covers do not
        // keep old contents.
        memset(dp[0], 0, size_t(bytes));
        for (int k = 0; k < ncomp; k++) {
            const int dd_depth = dd->comp[k].depth_minus1 + 1;
            // srcAlphaFill marks a source whose fourth component is mere padding. Like a missing
            // alpha it is replaced by the largest value of the destination depth, 255 for 8 bits.
            if (k == 3 && !srcAlpha) {
                for (int i = 0; i < w; i++)
                    buf[i] = uint16_t((1 << dd_depth) - 1);
            } else {
                const int sdepth = sd->comp[k].depth_minus1 + 1;
                mx_read_image_line(buf, sp, ls0, sd, 0, 0, k, w, 0);
                for (int i = 0; i < w; i++) {
                    int v = buf[i];
                    // Widening repeats the bit pattern until the depth is filled: a 5-bit 16 going
                    // to 8 bits gives 16 << 5 | 16 = 528 with 10 bits filled, then 528 >> 2 = 132,
                    // and 31 ends at 255. Narrowing drops the low bits without rounding.
                    if (dd_depth > sdepth) {
                        int r = 0, filled = 0;
                        while (filled < dd_depth) {
                            r = (r << sdepth) | v;
                            filled += sdepth;
                        }
                        v = r >> (filled - dd_depth);
                    } else {
                        v >>= sdepth - dd_depth;
                    }
                    buf[i] = uint16_t(v);
                }
            }
            mx_write_image_line(buf, dp, ls0, dd, 0, 0, k, w);
        }
    }
    return h;
}

// gray <-> planar YUV: luma copy, neutral chroma.
int gray_to_yuv(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                const int ds[])
{
    const MxPixFmtDescriptor *dd = desc(c->dstFormat);
    for (int j = 0; j < h; j++)
        memcpy(row(dst[0], ds[0], y + j), row(src[0], ss[0], j), size_t(c->srcW));
    // The chroma size follows the destination's subsampling, as the gray source has none.
    const int cw = MX_CEIL_RSHIFT(c->srcW, dd->log2_chroma_w);
    int y0, n;
    plane_rows(dd, 1, y, h, &y0, &n);
    for (int j = 0; j < n; j++) {
        memset(row(dst[1], ds[1], y0 + j), 128, size_t(cw));
        memset(row(dst[2], ds[2], y0 + j), 128, size_t(cw));
    }
    if (dd->nb_components == 4)
        for (int j = 0; j < h; j++)
            memset(row(dst[3], ds[3], y + j), 255, size_t(c->srcW));
    return h;
}

// Plane 0 is the whole result. This route is reached with equal colour ranges, so luma needs no
// rescaling.
int yuv_to_gray(PXScaler *c, const uint8_t *const src[], const int ss[], int y, int h, uint8_t *const dst[],
                const int ds[])
{
    for (int j = 0; j < h; j++)
        memcpy(row(dst[0], ds[0], y + j), row(src[0], ss[0], j), size_t(c->srcW));
    return h;
}

bool packed_rgb(int f)
{
    const MxPixFmtDescriptor *d = desc(f);
    return d && (d->flags & MX_PIX_FMT_FLAG_RGB) && !(d->flags & (MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_PSEUDOPAL)) &&
           !(d->flags & MX_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3;
}

bool planar_rgb(int f)
{
    const MxPixFmtDescriptor *d = desc(f);
    return d && (d->flags & MX_PIX_FMT_FLAG_RGB) && (d->flags & MX_PIX_FMT_FLAG_PLANAR);
}

// Depth, byte order and alpha may still differ; convert_depth deals with those.
bool same_layout(const MxPixFmtDescriptor *a, const MxPixFmtDescriptor *b)
{
    return a->log2_chroma_w == b->log2_chroma_w && a->log2_chroma_h == b->log2_chroma_h;
}

bool is_8bit_32or24(int f)
{
    return f == MX_PIX_FMT_RGB24 || f == MX_PIX_FMT_BGR24 || f == MX_PIX_FMT_RGBA || f == MX_PIX_FMT_BGRA ||
           f == MX_PIX_FMT_ARGB || f == MX_PIX_FMT_ABGR;
}

} // namespace

// The first matching rule wins, so the order counts: identical formats are copied before
// convert_depth can claim them, and pseudo-paletted RGB reaches the table lookup before the slower
// general repacking.
DirectFn find_direct_converter(PXScaler *c)
{
    const int s = c->srcFormat, d = c->dstFormat;
    const MxPixFmtDescriptor *sd = desc(s), *dd = desc(d);
    const bool syuv = is_planar_yuv(s), dyuv = is_planar_yuv(d);
    const bool sgrayp = s == MX_PIX_FMT_GRAY || s == MX_PIX_FMT_GRAY16LE || s == MX_PIX_FMT_GRAY16BE;
    const bool dgrayp = d == MX_PIX_FMT_GRAY || d == MX_PIX_FMT_GRAY16LE || d == MX_PIX_FMT_GRAY16BE;

    // An alpha-fill mark blocks the plain copy. A padded source read as RGBA with an RGBA
    // destination has to go through rgb_to_rgb, which writes opaque alpha.
    if (s == d && !c->srcAlphaFill && !c->dstAlphaFill && s != MX_PIX_FMT_PAL8 && c->src_range == c->dst_range)
        return copy_planes;
    // The YUV and gray converters below copy levels as they are, so a change of range between such
    // formats is left to the scaling path.
    if (c->src_range != c->dst_range && !is_rgb_any(d))
        return nullptr;
    if (((syuv && dyuv && same_layout(sd, dd)) || (sgrayp && dgrayp)) &&
        !(sd->nb_components == 4 && dd->nb_components != 4 && false))
        return convert_depth;
    if ((s == MX_PIX_FMT_NV12 || s == MX_PIX_FMT_NV21) && d == MX_PIX_FMT_YUV420P)
        return nv_to_planar;
    if (s == MX_PIX_FMT_YUV420P && (d == MX_PIX_FMT_NV12 || d == MX_PIX_FMT_NV21))
        return planar_to_nv;
    if ((s == MX_PIX_FMT_YUYV422 || s == MX_PIX_FMT_UYVY422) && (d == MX_PIX_FMT_YUV420P || d == MX_PIX_FMT_YUV422P))
        return packed422_to_planar;
    if ((s == MX_PIX_FMT_YUV420P || s == MX_PIX_FMT_YUV422P) && (d == MX_PIX_FMT_YUYV422 || d == MX_PIX_FMT_UYVY422))
        return planar_to_packed422;
    if (syuv && component_depth(s) == 8 && is_rgb_any(d) && component_depth(d) <= 8) {
        // Has to run before c->pack is tested here and later read by yuv_to_rgb.
        select_output(c);
        if (!c->pack)
            return nullptr;
        const bool accelerated = (s == MX_PIX_FMT_YUV420P || s == MX_PIX_FMT_YUV422P || s == MX_PIX_FMT_YUV444P ||
                                  s == MX_PIX_FMT_YUVA420P) &&
                                 is_8bit_32or24(d) && (mx_get_cpu_flags() & MX_CPU_FLAG_SSE2);
        // Concerns speed alone: yuv_to_rgb is returned either way.
        if (!accelerated)
            mx_log(c, MX_LOG_WARNING, "No accelerated colorspace conversion found from %s to %s.\n",
                   mx_get_pix_fmt_name(s), mx_get_pix_fmt_name(d));
        return yuv_to_rgb;
    }
    if (is_pal_like(s) && is_8bit_32or24(d))
        return pal_to_rgb;
    // Planar RGB is accepted as input but not as output, because rgb_to_rgb fills dst[0] alone.
    if ((packed_rgb(s) || planar_rgb(s)) && packed_rgb(d))
        return rgb_to_rgb;
    if (s == MX_PIX_FMT_GRAY && dyuv && component_depth(d) == 8)
        return gray_to_yuv;
    if (syuv && component_depth(s) == 8 && d == MX_PIX_FMT_GRAY)
        return yuv_to_gray;
    return nullptr;
}

} // namespace kv::pxs
