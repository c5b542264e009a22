// Palettes of paletted and pseudo-paletted sources: the YUV entry of each
// index for the readers, the RGB entry in the destination's byte order for
// the direct converters.
#include "libmxutil/common.h"
#include "libmxutil/pixdesc.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

inline uint32_t clip8(int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace

// Refills all 256 entries of the three tables. pal_plane is read for PAL8 alone, and a null one
// gives entries with every component 0, alpha included. The other formats derive their colour from
// the index itself and stay opaque.
void build_palette(PXScaler *c, const uint8_t *pal_plane)
{
    const int f = c->srcFormat, d = c->dstFormat;
    for (int i = 0; i < 256; i++) {
        int r, g, b, a = 255;
        switch (f) {
        case MX_PIX_FMT_PAL8: {
            // Assembling the entry byte by byte gives the same value on any host byte order: B, G,
            // R, A in memory.
            const uint32_t p = pal_plane ? (uint32_t(pal_plane[4 * i]) | uint32_t(pal_plane[4 * i + 1]) << 8 |
                                            uint32_t(pal_plane[4 * i + 2]) << 16 | uint32_t(pal_plane[4 * i + 3]) << 24)
                                         : 0;
            a = int(p >> 24);
            r = int((p >> 16) & 0xFF);
            g = int((p >> 8) & 0xFF);
            b = int(p & 0xFF);
            break;
        }
        // A 3-bit field times 36 tops out at 252, a 2-bit field times 85 at 255, so index 255
        // becomes 252, 252, 255.
        case MX_PIX_FMT_RGB8: r = (i >> 5) * 36; g = ((i >> 2) & 7) * 36; b = (i & 3) * 85; break;
        case MX_PIX_FMT_BGR8: b = (i >> 6) * 85; g = ((i >> 3) & 7) * 36; r = (i & 7) * 36; break;
        case MX_PIX_FMT_RGB4_BYTE: r = (i >> 3) * 255; g = ((i >> 1) & 3) * 85; b = (i & 1) * 255; break;
        case MX_PIX_FMT_BGR4_BYTE: b = (i >> 3) * 255; g = ((i >> 1) & 3) * 85; r = (i & 1) * 255; break;
        default: r = g = b = i; break; // gray, gray8a
        }
        // Weights are scaled by 2^15, and 33 << 14 is 16.5 on that scale: the offset 16 plus a
        // half for rounding. White gives 235, black 16.
        const uint32_t y = clip8((8414 * r + 16519 * g + 3208 * b + (33 << 14)) >> 15);
        const uint32_t u = clip8((-4865 * r - 9528 * g + 14392 * b + (257 << 14)) >> 15);
        const uint32_t v = clip8((14392 * r - 12061 * g - 2332 * b + (257 << 14)) >> 15);
        const uint32_t A = uint32_t(a), R = uint32_t(r), G = uint32_t(g), B = uint32_t(b);
        c->pal_yuv[i] = y + (u << 8) + (v << 16) + (A << 24);
        c->pal_rgb_src[i] = R | G << 8 | B << 16 | A << 24;
        // The byte stored first in memory sits in the low bits.
        switch (d) {
        case MX_PIX_FMT_RGB24:
        case MX_PIX_FMT_RGBA: c->pal_rgb[i] = R + (G << 8) + (B << 16) + (A << 24); break;
        case MX_PIX_FMT_ARGB: c->pal_rgb[i] = A + (R << 8) + (G << 16) + (B << 24); break;
        case MX_PIX_FMT_ABGR: c->pal_rgb[i] = A + (B << 8) + (G << 16) + (R << 24); break;
        default: c->pal_rgb[i] = B + (G << 8) + (R << 16) + (A << 24); break;
        }
    }
}

} // namespace kv::pxs
