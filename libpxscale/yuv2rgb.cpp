// YUV to RGB coefficients of a context from its colour details.
#include <climits>

#include "libmxutil/common.h"
#include "libpxscale/pxscale_internal.h"

namespace kv::pxs {
namespace {

// Keeps every product of an 8-bit sample inside 32 bits in the kernels.
constexpr int64_t kMaxCoeff = int64_t(1) << 21;
int clamp_coeff(int64_t v) { return int(MXMIN(MXMAX(v, -kMaxCoeff), kMaxCoeff)); }

} // namespace

int yuv2rgb_init_tables(PXScaler *c)
{
    const int *t = c->srcColorspaceTable;
    int64_t crv = t[0], cbu = t[1], cgu = t[2], cgv = t[3];
    int64_t cy, oy;
    if (c->src_range) {
        cy = 1 << 16;
        oy = 0;
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    } else {
        cy = (int64_t(1) << 16) * 255 / 219;
        oy = int64_t(16) << 16;
    }
    const int64_t contrast = c->contrast, saturation = c->saturation;
    cy = (cy * contrast) >> 16;
    crv = (crv * contrast * saturation) >> 32;
    cbu = (cbu * contrast * saturation) >> 32;
    cgu = (cgu * contrast * saturation) >> 32;
    cgv = (cgv * contrast * saturation) >> 32;
    oy -= 256 * int64_t(c->brightness);

    c->yuv2rgb_y_coeff = clamp_coeff(cy);
    c->yuv2rgb_v2r = clamp_coeff(crv);
    c->yuv2rgb_u2b = clamp_coeff(cbu);
    c->yuv2rgb_u2g = clamp_coeff(cgu);
    c->yuv2rgb_v2g = clamp_coeff(cgv);
    // cy * (Y - oy / 65536) = cy * Y + floor(-cy * oy / 65536), exactly.
    const int64_t off = (-int64_t(c->yuv2rgb_y_coeff) * oy) >> 16;
    c->yuv2rgb_y_offset = int(MXMIN(MXMAX(off, -(int64_t(1) << 28)), int64_t(1) << 28));
    c->yuv2rgb_y_offset16 = (-int64_t(c->yuv2rgb_y_coeff) * oy * 256) >> 16;
    return 0;
}

} // namespace kv::pxs
