// Input readers: one source line to what the horizontal filters read,
// 8-bit samples for 8-bit YUV and gray sources, 16-bit samples otherwise.
// RGB sources become Y, U and V with the 15-bit BT.601 coefficients below,
// paletted ones go through the YUV palette; 16-bit results are the 8-bit
// value times 256.
#include <cstring>

#include "libmxutil/common.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// RGB to YUV, 15-bit fixed point (limited range).
constexpr int RY = 8414, GY = 16519, BY = 3208;
// Each chroma row sums to -1, so a grey pixel cancels to almost nothing and lands at most two
// below the mid value: white (65280 in R, G and B) gives 32766, where 128 * 256 is 32768.
constexpr int RU = -4865, GU = -9528, BU = 14392;
constexpr int RV = 14392, GV = -12061, BV = -2332;

// What select_input decides about a source. The direct modes go with a null readLum, for luma that
// needs no conversion; IN_READER goes with reader functions. NV12 and NV21 mix the two: direct
// luma, but a readChr for the interleaved chroma.
enum InMode { IN_DIRECT8 = 0, IN_DIRECT16, IN_READER };

// Reads component comp of one line into 16-bit values at the format's depth.
void read_comp(const PXScaler *c, uint16_t *dst, const uint8_t *const src[4], int comp, int w)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(c->srcFormat);
    const uint8_t *data[4] = {src[0], src[1], src[2], src[3]};
    // The src pointers already stand at the wanted line, so row 0 is requested and the strides can
    // be zero.
    const int ls[4] = {0, 0, 0, 0};
    mx_read_image_line(dst, data, ls, d, 0, 0, comp, w, 0);
}

// Scales a value of depth bits to 8 bits by bit replication.
inline int to8(int v, int depth)
{
    if (depth >= 8)
        return v >> (depth - 8);
    // Repeats the bits until at least 8 are filled, then drops the surplus, so full scale maps to
    // full scale: 5-bit 31 becomes 1023 after two rounds, and 1023 >> 2 is 255. A depth of 0 would
    // never leave the loop.
    int r = 0, filled = 0;
    while (filled < 8) {
        r = (r << depth) | v;
        filled += depth;
    }
    return r >> (filled - 8);
}

// ---- YUV-family sources -------------------------------------------------

void lum_generic(const PXScaler *c, void *dst, const uint8_t *const src[4], int w, int)
{
    if (c->srcBpc == 8) {
        // read_comp writes 16-bit samples, twice what an 8-bit dst needs, so they go to the space
        // after the first formatConvSize bytes of formatConvBuffer. The allocation must leave 2 *
        // w bytes there.
        auto *tmp = reinterpret_cast<uint16_t *>(c->formatConvBuffer + c->formatConvSize);
        read_comp(c, tmp, src, 0, w);
        auto *o = static_cast<uint8_t *>(dst);
        for (int i = 0; i < w; i++)
            o[i] = uint8_t(tmp[i]);
    } else {
        read_comp(c, static_cast<uint16_t *>(dst), src, 0, w);
    }
}

void chr_generic(const PXScaler *c, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    // Both destinations must have room for 2 * w bytes even though an 8-bit result fills w,
    // because the wide samples land there first. lum_generic avoids this demand with its scratch
    // area.
    if (c->srcBpc == 8) {
        // Read as 16-bit samples, then narrowed in place.
        auto *tu = static_cast<uint16_t *>(dstU), *tv = static_cast<uint16_t *>(dstV);
        read_comp(c, tu, src, 1, w);
        read_comp(c, tv, src, 2, w);
        auto *ou = static_cast<uint8_t *>(dstU), *ov = static_cast<uint8_t *>(dstV);
        for (int i = 0; i < w; i++) { // in place, forward: byte i never passes sample i
            ou[i] = uint8_t(tu[i]);
            ov[i] = uint8_t(tv[i]);
        }
    } else {
        read_comp(c, static_cast<uint16_t *>(dstU), src, 1, w);
        read_comp(c, static_cast<uint16_t *>(dstV), src, 2, w);
    }
}

// Alpha comes from one of three places: the palette for PAL8, a constant opaque value when
// srcAlphaFill is set, or the format's last component. As in chr_generic, the last case reads
// 16-bit samples into dst before any narrowing, so dst needs 2 * w bytes even for 8-bit output.
void alpha_generic(const PXScaler *c, void *dst, const uint8_t *const src[4], int w, int)
{
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(c->srcFormat);
    const int ac = d->nb_components - 1;
    if (c->srcAlphaFill || c->srcFormat == MX_PIX_FMT_PAL8) {
        // PAL8 is tested inside the fill branch and first, so the palette's own alpha, the top
        // byte of the entry, is used even when srcAlphaFill is set.
        if (c->srcFormat == MX_PIX_FMT_PAL8) {
            auto *o = static_cast<uint16_t *>(dst);
            for (int i = 0; i < w; i++)
                o[i] = uint16_t((c->pal_yuv[src[0][i]] >> 24) << 8);
            return;
        }
        if (c->srcBpc == 8)
            memset(dst, 255, size_t(w));
        else
            for (int i = 0; i < w; i++)
                static_cast<uint16_t *>(dst)[i] = 255 << 8;
        return;
    }
    const int depth = d->comp[ac].depth_minus1 + 1;
    uint16_t *o = static_cast<uint16_t *>(dst);
    read_comp(c, o, src, ac, w);
    if (c->srcBpc == 8) {
        auto *b = static_cast<uint8_t *>(dst);
        for (int i = 0; i < w; i++)
            b[i] = uint8_t(o[i]);
    } else if (is_rgb_any(c->srcFormat)) {
        // 8-bit scale x 256, as the colour readers give.
        for (int i = 0; i < w; i++)
            o[i] = uint16_t(depth > 8 ? (uint32_t(o[i]) * 255 + 128) / 257 : uint32_t(to8(o[i], depth)) << 8);
    }
}

// Luma sits in every second byte, so w samples span 2 * w source bytes.
void yuyv_lum(const PXScaler *, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *o = static_cast<uint8_t *>(dst);
    for (int i = 0; i < w; i++)
        o[i] = src[0][2 * i];
}

// Here w counts chroma samples, each pair taking a four-byte group Y0 U Y1 V. The bytes are read
// through src[1], so the caller must point that at the packed line too, not just src[0].
void yuyv_chr(const PXScaler *, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *u = static_cast<uint8_t *>(dstU), *v = static_cast<uint8_t *>(dstV);
    for (int i = 0; i < w; i++) {
        u[i] = src[1][4 * i + 1];
        v[i] = src[1][4 * i + 3];
    }
}

// Same layout as yuyv_lum moved by one byte: the group is U Y0 V Y1.
void uyvy_lum(const PXScaler *, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *o = static_cast<uint8_t *>(dst);
    for (int i = 0; i < w; i++)
        o[i] = src[0][2 * i + 1];
}

// Reads the packed line through src[1], as yuyv_chr does, with U and V at offsets 0 and 2 of each
// group.
void uyvy_chr(const PXScaler *, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *u = static_cast<uint8_t *>(dstU), *v = static_cast<uint8_t *>(dstV);
    for (int i = 0; i < w; i++) {
        u[i] = src[1][4 * i];
        v[i] = src[1][4 * i + 2];
    }
}

// One interleaved chroma plane split into two lines. Swap exchanges the destinations rather than
// the source offsets, so with it the first byte of each pair goes to dstV.
template <bool Swap>
void nv_chr(const PXScaler *, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *u = static_cast<uint8_t *>(Swap ? dstV : dstU), *v = static_cast<uint8_t *>(Swap ? dstU : dstV);
    for (int i = 0; i < w; i++) {
        u[i] = src[1][2 * i];
        v[i] = src[1][2 * i + 1];
    }
}

// Builds each sample from its two bytes, high byte first, so src needs no 16-bit alignment: 0x03
// 0xFF gives 1023. Values stay at the source's own depth, unlike those of the RGB and palette
// readers.
void bswap16_lum(const PXScaler *, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *o = static_cast<uint16_t *>(dst);
    for (int i = 0; i < w; i++)
        o[i] = uint16_t(src[0][2 * i] << 8 | src[0][2 * i + 1]);
}

// Chroma comes from two separate planes here, w samples from each, unlike the interleaved nv_chr.
void bswap16_chr(const PXScaler *, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *u = static_cast<uint16_t *>(dstU), *v = static_cast<uint16_t *>(dstV);
    for (int i = 0; i < w; i++) {
        u[i] = uint16_t(src[1][2 * i] << 8 | src[1][2 * i + 1]);
        v[i] = uint16_t(src[2][2 * i] << 8 | src[2][2 * i + 1]);
    }
}

void bswap16_alpha(const PXScaler *, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *o = static_cast<uint16_t *>(dst);
    for (int i = 0; i < w; i++)
        o[i] = uint16_t(src[3][2 * i] << 8 | src[3][2 * i + 1]);
}

// ---- RGB sources -------------------------------------------------------

// Unpacks R, G, B of a line as 8-bit-times-256 values (16 bits).
void unpack_rgb16(const PXScaler *c, uint16_t *r, uint16_t *g, uint16_t *b, const uint8_t *const src[4], int w)
{
    const int f = c->srcFormat;
    const uint8_t *s = src[0];
    // step is the number of bytes per pixel and ro, go, bo are the byte offsets of the colours in
    // it, so BGRA is 4, 2, 1, 0. Any alpha byte is skipped; alpha_generic fetches it separately.
    auto fast = [&](int step, int ro, int go, int bo) {
        for (int i = 0; i < w; i++) {
            r[i] = uint16_t(s[step * i + ro] << 8);
            g[i] = uint16_t(s[step * i + go] << 8);
            b[i] = uint16_t(s[step * i + bo] << 8);
        }
    };
    switch (f) {
    case MX_PIX_FMT_RGB24: return fast(3, 0, 1, 2);
    case MX_PIX_FMT_BGR24: return fast(3, 2, 1, 0);
    case MX_PIX_FMT_RGBA: return fast(4, 0, 1, 2);
    case MX_PIX_FMT_BGRA: return fast(4, 2, 1, 0);
    case MX_PIX_FMT_ARGB: return fast(4, 1, 2, 3);
    case MX_PIX_FMT_ABGR: return fast(4, 3, 2, 1);
    default: break;
    }
    if (is_pal_like(f) && f != MX_PIX_FMT_GRAY && f != MX_PIX_FMT_GRAY8A) {
        // pal8 and the pseudo-paletted formats: the RGB of the palette entry,
        // kept by build_palette in pal_rgb as R | G << 8 | B << 16.
        for (int i = 0; i < w; i++) {
            const uint32_t p = c->pal_rgb_src[s[i]];
            r[i] = uint16_t((p & 0xFF) << 8);
            g[i] = uint16_t(((p >> 8) & 0xFF) << 8);
            b[i] = uint16_t(((p >> 16) & 0xFF) << 8);
        }
        return;
    }
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(f);
    // A set bit means black in MONOW and white in MONOB. r doubles as the read buffer, so white is
    // worked out before r[i] is overwritten. White becomes 255 << 8, matching the other paths.
    if (f == MX_PIX_FMT_MONOW || f == MX_PIX_FMT_MONOB) {
        read_comp(c, r, src, 0, w);
        for (int i = 0; i < w; i++) {
            const int white = f == MX_PIX_FMT_MONOW ? !r[i] : r[i];
            r[i] = g[i] = b[i] = uint16_t(white ? 255 << 8 : 0);
        }
        return;
    }
    read_comp(c, r, src, 0, w);
    read_comp(c, g, src, 1, w);
    read_comp(c, b, src, 2, w);
    uint16_t *cs[3] = {r, g, b};
    for (int k = 0; k < 3; k++) {
        // Depth is looked up for each component because packed formats can mix them, as 5-6-5
        // does. A 6-bit 63 goes through to8 as 4095 >> 4 = 255, the same full scale as a 5-bit 31.
        const int depth = d->comp[k].depth_minus1 + 1;
        uint16_t *p = cs[k];
        if (depth > 8)
            for (int i = 0; i < w; i++) {
                // v16 widens the sample to 16 bits by repeating its top bits below it: 10-bit 1023
                // gives 65472 | 63 = 65535. The right shift count needs a depth of at least 8,
                // which the branch ensures.
                const uint32_t v16 = depth == 16 ? p[i] : (uint32_t(p[i]) << (16 - depth)) | (p[i] >> (2 * depth - 16));
                p[i] = uint16_t((v16 * 255 + 128) / 257); // 8-bit scale x 256
            }
        else
            for (int i = 0; i < w; i++)
                p[i] = uint16_t(to8(p[i], depth) << 8);
    }
}

// Inputs from unpack_rgb16 are at most 65280, which keeps luma within 4096..60158 and chroma
// within 4094..61439. The clamp therefore matters if the coefficients or the input scale change.
inline uint16_t clip16(int64_t v) { return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v); }

// Unpacks into three consecutive lines of rgbScratch, rgbScratchW samples apart, so w must not
// exceed rgbScratchW. rgb_chr overwrites the same scratch, so the two cannot run at once on one
// context. Black gives (32 << 22) >> 15 = 4096, which is 16 * 256, and white gives 60158, just
// under 235 * 256.
void rgb_lum(const PXScaler *c, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *base = c->rgbScratch;
    uint16_t *r = base, *g = base + c->rgbScratchW, *b = base + 2 * c->rgbScratchW;
    unpack_rgb16(c, r, g, b, src, w);
    auto *o = static_cast<uint16_t *>(dst);
    // 8-bit formula with seven fewer bits of shift: Y x 256. The offsets are
    // 16 and 128 exactly; the writers round.
    for (int i = 0; i < w; i++)
        o[i] = clip16((int64_t(RY) * r[i] + int64_t(GY) * g[i] + int64_t(BY) * b[i] + (int64_t(32) << 22)) >> 15);
}

// w counts chroma samples. With a horizontal shift of 1, each is the rounded mean of two
// neighbouring pixels; for any other shift, one pixel gives one sample. The unpacked count n, not
// w, has to fit in rgbScratchW.
void rgb_chr(const PXScaler *c, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *base = c->rgbScratch;
    uint16_t *r = base, *g = base + c->rgbScratchW, *b = base + 2 * c->rgbScratchW;
    const bool half = c->chrSrcHShift == 1;
    // For an odd width, 2 * w is one more than the line holds, so the count is capped at srcW:
    // srcW 5 and w 3 unpack 5 pixels.
    const int n = half ? MXMIN(2 * w, c->srcW) : w;
    unpack_rgb16(c, r, g, b, src, n);
    auto *u = static_cast<uint16_t *>(dstU), *v = static_cast<uint16_t *>(dstV);
    for (int i = 0; i < w; i++) {
        int64_t R, G, B;
        if (half) {
            // The last pair of an odd line has no right-hand pixel, so k falls back to j. With n =
            // 5 and i = 2 both are 4, and the pixel is averaged with itself.
            const int j = 2 * i, k = MXMIN(2 * i + 1, n - 1);
            R = (int64_t(r[j]) + r[k] + 1) >> 1;
            G = (int64_t(g[j]) + g[k] + 1) >> 1;
            B = (int64_t(b[j]) + b[k] + 1) >> 1;
        } else {
            R = r[i];
            G = g[i];
            B = b[i];
        }
        u[i] = clip16((RU * R + GU * G + BU * B + (int64_t(256) << 22)) >> 15);
        v[i] = clip16((RV * R + GV * G + BV * B + (int64_t(256) << 22)) >> 15);
    }
}

// A pal_yuv entry holds Y in its lowest byte, then U, V and alpha going up. The lookup gives 8-bit
// values, shifted to the times-256 scale.
void pal_lum(const PXScaler *c, void *dst, const uint8_t *const src[4], int w, int)
{
    auto *o = static_cast<uint16_t *>(dst);
    for (int i = 0; i < w; i++)
        o[i] = uint16_t((c->pal_yuv[src[0][i]] & 0xFF) << 8);
}

// Takes one palette index per chroma sample with no averaging of neighbours, and reads the indices
// through src[1], which must therefore point at the index line.
void pal_chr(const PXScaler *c, void *dstU, void *dstV, const uint8_t *const src[4], int w, int)
{
    auto *u = static_cast<uint16_t *>(dstU), *v = static_cast<uint16_t *>(dstV);
    for (int i = 0; i < w; i++) {
        const uint32_t p = c->pal_yuv[src[1][i]];
        u[i] = uint16_t(((p >> 8) & 0xFF) << 8);
        v[i] = uint16_t(((p >> 16) & 0xFF) << 8);
    }
}

} // namespace

// Sorts the source format into palette, RGB, planar YUV or gray, and packed or semi-planar, in
// that order. The first match returns, so a format named in the palette test is not seen by the
// RGB test even if it counts as RGB.
void select_input(PXScaler *c)
{
    const int f = c->srcFormat;
    const int depth = component_depth(f);
    // Cleared first because several branches set just some of the pointers; a context set up again
    // for another format would otherwise keep old readers.
    c->readLum = nullptr;
    c->readChr = nullptr;
    c->readAlp = nullptr;
    c->inMode = IN_READER;
    const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(f);
    const bool planar = (d->flags & MX_PIX_FMT_FLAG_PLANAR) || d->nb_components == 1;
    if (f == MX_PIX_FMT_PAL8 || f == MX_PIX_FMT_RGB8 || f == MX_PIX_FMT_BGR8 || f == MX_PIX_FMT_RGB4_BYTE ||
        f == MX_PIX_FMT_BGR4_BYTE) {
        c->readLum = pal_lum;
        c->readChr = pal_chr;
        // The other formats in this branch use the same palette lookups but get no alpha reader.
        if (f == MX_PIX_FMT_PAL8)
            c->readAlp = alpha_generic;
        return;
    }
    if (is_rgb_any(f)) {
        c->readLum = rgb_lum;
        c->readChr = rgb_chr;
        if (has_alpha(f))
            c->readAlp = alpha_generic;
        return;
    }
    // NV12 and NV21 are kept out because their chroma is interleaved and needs nv_chr, which this
    // branch would not install.
    if (planar && f != MX_PIX_FMT_NV12 && f != MX_PIX_FMT_NV21) {
        if (depth == 8) {
            c->inMode = IN_DIRECT8;
        } else if (!is_be(f)) {
            c->inMode = IN_DIRECT16;
        } else {
            c->readLum = bswap16_lum;
            c->readChr = bswap16_chr;
            c->readAlp = bswap16_alpha;
        }
        return;
    }
    switch (f) {
    case MX_PIX_FMT_YUYV422: c->readLum = yuyv_lum; c->readChr = yuyv_chr; return;
    case MX_PIX_FMT_UYVY422: c->readLum = uyvy_lum; c->readChr = uyvy_chr; return;
    // The luma plane is plain 8-bit and stays direct, so just the chroma gets a reader.
    case MX_PIX_FMT_NV12: c->inMode = IN_DIRECT8; c->readChr = nv_chr<false>; return;
    case MX_PIX_FMT_NV21: c->inMode = IN_DIRECT8; c->readChr = nv_chr<true>; return;
    default: break;
    }
    // Whatever is left goes through the descriptor-driven readers, which are slower but cope with
    // any layout mx_read_image_line can read.
    c->readLum = lum_generic;
    c->readChr = chr_generic;
    if (has_alpha(f))
        c->readAlp = alpha_generic;
}

} // namespace kv::pxs
