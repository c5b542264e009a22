// Dither noise added before the precision of the output format is reduced.
// The generator is the 32-bit linear congruential one of Numerical Recipes
// (r = r * 1664525 + 1013904223), so the noise is the same on every run.

#include <cmath>
#include <memory>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample_internal.h"

namespace kv {

float pxr_dither_scale(int int_fmt, int out_fmt, float dither_scale)
{
    const int i = mx_get_packed_sample_fmt(int_fmt), o = mx_get_packed_sample_fmt(out_fmt);
    double scale = 0;
    if (i == MX_SAMPLE_FMT_FLT || i == MX_SAMPLE_FMT_DBL) {
        if (o == MX_SAMPLE_FMT_S32)
            scale = 1.0 / (1LL << 31);
        else if (o == MX_SAMPLE_FMT_S16)
            scale = 1.0 / (1 << 15);
        else if (o == MX_SAMPLE_FMT_U8)
            scale = 1.0 / (1 << 7);
    } else if (i == MX_SAMPLE_FMT_S32) {
        if (o == MX_SAMPLE_FMT_S16)
            scale = 1 << 16;
        else if (o == MX_SAMPLE_FMT_U8)
            scale = 1 << 24;
    } else if (i == MX_SAMPLE_FMT_S16 && o == MX_SAMPLE_FMT_U8) {
        scale = 1 << 8;
    }
    return float(scale * dither_scale);
}

namespace {

template <typename T> void store(uint8_t *dst, int j, double v)
{
    reinterpret_cast<T *>(dst)[j] = T(v); // integers truncate
}

} // namespace

int pxr_dither_fill(uint8_t *dst, int len, uint32_t seed, int method, int int_fmt, double scale)
{
    std::unique_ptr<double[], decltype(&mx_free)> tmp(static_cast<double *>(mx_malloc((size_t(len) + 2) * sizeof(double))),
                                                      mx_free);
    if (!tmp)
        return MXERROR(ENOMEM);
    for (int k = 0; k < len + 2; k++) {
        double &v = tmp[k];
        seed = seed * 1664525u + 1013904223u;
        if (method == PXR_DITHER_RECTANGULAR) {
            v = double(seed) / 4294967295.0 - 0.5;
        } else {
            v = double(seed) / 4294967295.0;
            seed = seed * 1664525u + 1013904223u;
            v -= double(seed) / 4294967295.0;
        }
    }
    const int fmt = mx_get_packed_sample_fmt(int_fmt);
    for (int j = 0; j < len; j++) {
        double v = tmp[j];
        if (method == PXR_DITHER_TRIANGULAR_HIGHPASS)
            v = (2 * tmp[j + 1] - tmp[j] - tmp[j + 2]) / 2.449489742783178;
        v *= scale;
        switch (fmt) {
        case MX_SAMPLE_FMT_S16: store<int16_t>(dst, j, v); break;
        case MX_SAMPLE_FMT_S32: store<int32_t>(dst, j, v); break;
        case MX_SAMPLE_FMT_FLT: store<float>(dst, j, v); break;
        case MX_SAMPLE_FMT_DBL: store<double>(dst, j, v); break;
        default: return MXERROR(EINVAL);
        }
    }
    return 0;
}

} // namespace kv
