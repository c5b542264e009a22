// Plain versions of the resampler's inner loops, one template per family,
// instantiated for every sample type. The vector versions of kernels_x86.cpp
// must give the same results (the dot products of floats only within
// rounding, as they add in another order).

#include <cmath>
#include <cstring>
#include <limits>

#include "libmxutil/cpu.h"
#include "libpxresample/kernels.h"
#include "libpxresample/kernels_internal.h"

namespace kv {
namespace {

template <typename T, typename Acc> Acc dot_c(const T *src, const T *filter, int len)
{
    Acc sum = 0;
    for (int i = 0; i < len; i++)
        sum += Acc(src[i]) * filter[i];
    return sum;
}

} // namespace

// Mixing: integers use 32768-scaled coefficients with 64-bit sums.
template <typename T> struct MixTraits {
    using Coeff = T;
    using Sum = T;
    static T round(Sum v) { return v; }
};
template <> struct MixTraits<int16_t> {
    using Coeff = int32_t;
    using Sum = int64_t;
    static int16_t round(Sum v)
    {
        const Sum r = (v + 16384) >> 15;
        return int16_t(r < INT16_MIN ? INT16_MIN : r > INT16_MAX ? INT16_MAX : r);
    }
};
template <> struct MixTraits<int32_t> {
    using Coeff = int32_t;
    using Sum = int64_t;
    static int32_t round(Sum v)
    {
        // |sample * coeff| stays below 2^62 for the coefficients the matrix
        // allows (|c| <= 1000 * 32768), so only the rounding can overflow.
        const Sum r = (v >> 15) + ((v & 0x7FFF) >= 0x4000);
        return int32_t(r < INT32_MIN ? INT32_MIN : r > INT32_MAX ? INT32_MAX : r);
    }
};

template <typename T> void pxr_mix_1_1_c(void *out_, const void *in_, const void *coeff_, int len)
{
    using Tr = MixTraits<T>;
    T *out = static_cast<T *>(out_);
    const T *in = static_cast<const T *>(in_);
    const typename Tr::Sum c = *static_cast<const typename Tr::Coeff *>(coeff_);
    for (int i = 0; i < len; i++)
        out[i] = Tr::round(typename Tr::Sum(in[i]) * c);
}

template <typename T>
void pxr_mix_2_1_c(void *out_, const void *in1_, const void *in2_, const void *coeff1_, const void *coeff2_, int len)
{
    using Tr = MixTraits<T>;
    T *out = static_cast<T *>(out_);
    const T *in1 = static_cast<const T *>(in1_);
    const T *in2 = static_cast<const T *>(in2_);
    const typename Tr::Sum c1 = *static_cast<const typename Tr::Coeff *>(coeff1_);
    const typename Tr::Sum c2 = *static_cast<const typename Tr::Coeff *>(coeff2_);
    for (int i = 0; i < len; i++)
        out[i] = Tr::round(typename Tr::Sum(in1[i]) * c1 + typename Tr::Sum(in2[i]) * c2);
}

template <typename T>
void pxr_mix_pair_c(void *out_, const void *in_, const void *coeff1_, const void *coeff2_, int len)
{
    using Tr = MixTraits<T>;
    T *out = static_cast<T *>(out_);
    const T *in = static_cast<const T *>(in_);
    const typename Tr::Sum c1 = *static_cast<const typename Tr::Coeff *>(coeff1_);
    const typename Tr::Sum c2 = *static_cast<const typename Tr::Coeff *>(coeff2_);
    for (int i = 0; i < len; i++)
        out[i] = Tr::round(typename Tr::Sum(in[2 * i]) * c1 + typename Tr::Sum(in[2 * i + 1]) * c2);
}

// Stereo from 5.1 (FL FR FC LFE BL BR, or SL SR) with mirrored rows: the
// centre and LFE terms are shared by both outputs.
template <typename T> void pxr_mix6to2_c(uint8_t *const *out, const uint8_t *const *in, const void *coeff_, int len)
{
    using Tr = MixTraits<T>;
    using S = typename Tr::Sum;
    const auto *c = static_cast<const typename Tr::Coeff *>(coeff_);
    const auto *c1 = c + PXR_CH_MAX;
    const T *i0 = reinterpret_cast<const T *>(in[0]), *i1 = reinterpret_cast<const T *>(in[1]);
    const T *i2 = reinterpret_cast<const T *>(in[2]), *i3 = reinterpret_cast<const T *>(in[3]);
    const T *i4 = reinterpret_cast<const T *>(in[4]), *i5 = reinterpret_cast<const T *>(in[5]);
    T *o0 = reinterpret_cast<T *>(out[0]), *o1 = reinterpret_cast<T *>(out[1]);
    for (int i = 0; i < len; i++) {
        const S t = S(i2[i]) * c[2] + S(i3[i]) * c[3];
        o0[i] = Tr::round(t + S(i0[i]) * c[0] + S(i4[i]) * c[4]);
        o1[i] = Tr::round(t + S(i1[i]) * c1[1] + S(i5[i]) * c1[5]);
    }
}

// Stereo from 7.1 (FL FR FC LFE BL BR SL SR) with mirrored rows.
template <typename T> void pxr_mix8to2_c(uint8_t *const *out, const uint8_t *const *in, const void *coeff_, int len)
{
    using Tr = MixTraits<T>;
    using S = typename Tr::Sum;
    const auto *c = static_cast<const typename Tr::Coeff *>(coeff_);
    const auto *c1 = c + PXR_CH_MAX;
    const T *p[8];
    for (int k = 0; k < 8; k++)
        p[k] = reinterpret_cast<const T *>(in[k]);
    T *o0 = reinterpret_cast<T *>(out[0]), *o1 = reinterpret_cast<T *>(out[1]);
    for (int i = 0; i < len; i++) {
        const S t = S(p[2][i]) * c[2] + S(p[3][i]) * c[3];
        o0[i] = Tr::round(t + S(p[0][i]) * c[0] + S(p[4][i]) * c[4] + S(p[6][i]) * c[6]);
        o1[i] = Tr::round(t + S(p[1][i]) * c1[1] + S(p[5][i]) * c1[5] + S(p[7][i]) * c1[7]);
    }
}

// One sample from In to Out. Float to integer clips in the float domain
// first so that every value, NaN included, has one defined result that the
// vector versions reproduce (NaN becomes the most negative value).
template <typename Out, typename In> Out conv_one(In x)
{
    if constexpr (std::is_same_v<Out, In>) {
        return x;
    } else if constexpr (std::is_floating_point_v<Out> && std::is_floating_point_v<In>) {
        return Out(x);
    } else if constexpr (std::is_same_v<In, uint8_t>) {
        const int v = int(x) - 128;
        if constexpr (std::is_same_v<Out, int16_t>)
            return int16_t(v * 256);
        else if constexpr (std::is_same_v<Out, int32_t>)
            return int32_t(uint32_t(v) << 24);
        else
            return Out(v) * Out(1.0 / 128);
    } else if constexpr (std::is_same_v<In, int16_t>) {
        if constexpr (std::is_same_v<Out, uint8_t>)
            return uint8_t((x >> 8) + 128);
        else if constexpr (std::is_same_v<Out, int32_t>)
            return int32_t(uint32_t(int32_t(x)) << 16);
        else
            return Out(x) * Out(1.0 / (1 << 15));
    } else if constexpr (std::is_same_v<In, int32_t>) {
        if constexpr (std::is_same_v<Out, uint8_t>)
            return uint8_t((x >> 24) + 128);
        else if constexpr (std::is_same_v<Out, int16_t>)
            return int16_t(x >> 16);
        else
            return Out(x) * Out(1.0 / 2147483648.0);
    } else {
        // In is float or double.
        if constexpr (std::is_same_v<Out, uint8_t>) {
            In v = x * In(128);
            v = v > In(-128) ? v : In(-128);
            v = v < In(127) ? v : In(127);
            return uint8_t(std::llrint(v) + 128);
        } else if constexpr (std::is_same_v<Out, int16_t>) {
            In v = x * In(32768);
            v = v > In(-32768) ? v : In(-32768);
            v = v < In(32767) ? v : In(32767);
            return int16_t(std::llrint(v));
        } else {
            const In v = x * In(2147483648.0);
            if (v >= In(2147483648.0))
                return INT32_MAX;
            if (!(v > In(-2147483648.0)))
                return INT32_MIN; // also NaN
            const long long r = std::llrint(v);
            return int32_t(r > INT32_MAX ? INT32_MAX : r);
        }
    }
}

namespace {

template <typename Out, typename In, ptrdiff_t OS, ptrdiff_t IS>
void conv_run(uint8_t *out, const uint8_t *in, ptrdiff_t os, ptrdiff_t is, int len)
{
    // Strides known at compile time let the compiler vectorise the loop.
    if constexpr (OS)
        os = OS;
    if constexpr (IS)
        is = IS;
    for (int i = 0; i < len; i++) {
        In x;
        std::memcpy(&x, in + i * is, sizeof(In));
        const Out y = conv_one<Out, In>(x);
        std::memcpy(out + i * os, &y, sizeof(Out));
    }
}

} // namespace

template <typename Out, typename In> void pxr_conv_c(uint8_t *out, const uint8_t *in, ptrdiff_t os, ptrdiff_t is, int len)
{
    constexpr ptrdiff_t o = sizeof(Out), i = sizeof(In);
    if constexpr (std::is_same_v<Out, In>) {
        if (os == o && is == i) {
            std::memcpy(out, in, size_t(len) * o);
            return;
        }
    }
    // The common shapes: contiguous, and stereo to or from planes.
    if (os == o && is == i)
        conv_run<Out, In, o, i>(out, in, os, is, len);
    else if (os == o && is == 2 * i)
        conv_run<Out, In, o, 2 * i>(out, in, os, is, len);
    else if (os == 2 * o && is == i)
        conv_run<Out, In, 2 * o, i>(out, in, os, is, len);
    else
        conv_run<Out, In, 0, 0>(out, in, os, is, len);
}

// The instances the vector versions hand their tails to.
template void pxr_conv_c<float, int16_t>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<int32_t, int16_t>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<float, int32_t>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<int16_t, int32_t>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<int16_t, float>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<int32_t, float>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<double, float>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_conv_c<float, double>(uint8_t *, const uint8_t *, ptrdiff_t, ptrdiff_t, int);
template void pxr_mix_1_1_c<float>(void *, const void *, const void *, int);
template void pxr_mix_2_1_c<float>(void *, const void *, const void *, const void *, const void *, int);
template void pxr_mix6to2_c<float>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix8to2_c<float>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix_1_1_c<double>(void *, const void *, const void *, int);
template void pxr_mix_2_1_c<double>(void *, const void *, const void *, const void *, const void *, int);
template void pxr_mix6to2_c<double>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix8to2_c<double>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix_1_1_c<int16_t>(void *, const void *, const void *, int);
template void pxr_mix_2_1_c<int16_t>(void *, const void *, const void *, const void *, const void *, int);
template void pxr_mix6to2_c<int16_t>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix8to2_c<int16_t>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix_pair_c<int16_t>(void *, const void *, const void *, const void *, int);
template void pxr_mix_1_1_c<int32_t>(void *, const void *, const void *, int);
template void pxr_mix_2_1_c<int32_t>(void *, const void *, const void *, const void *, const void *, int);
template void pxr_mix6to2_c<int32_t>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix8to2_c<int32_t>(uint8_t *const *, const uint8_t *const *, const void *, int);
template void pxr_mix_pair_c<int32_t>(void *, const void *, const void *, const void *, int);
template void pxr_mix_pair_c<float>(void *, const void *, const void *, const void *, int);
template void pxr_mix_pair_c<double>(void *, const void *, const void *, const void *, int);

namespace {

template <typename Out> void fill_conv_row(PxrConvFn *row)
{
    row[0] = pxr_conv_c<Out, uint8_t>;
    row[1] = pxr_conv_c<Out, int16_t>;
    row[2] = pxr_conv_c<Out, int32_t>;
    row[3] = pxr_conv_c<Out, float>;
    row[4] = pxr_conv_c<Out, double>;
}

template <typename T> void fill_mix(PxrKernels *k, int t)
{
    k->mix_1_1[t] = pxr_mix_1_1_c<T>;
    k->mix_2_1[t] = pxr_mix_2_1_c<T>;
    k->mix_pair[t] = pxr_mix_pair_c<T>;
    k->mix_6to2[t] = pxr_mix6to2_c<T>;
    k->mix_8to2[t] = pxr_mix8to2_c<T>;
}

} // namespace

// Entry points the vector versions fall back on for their tails.
int64_t pxr_dot_s16_c(const int16_t *src, const int16_t *filter, int len) { return dot_c<int16_t, int64_t>(src, filter, len); }
float pxr_dot_flt_c(const float *src, const float *filter, int len) { return dot_c<float, float>(src, filter, len); }
double pxr_dot_dbl_c(const double *src, const double *filter, int len) { return dot_c<double, double>(src, filter, len); }

void pxr_kernels_init_c(PxrKernels *k)
{
    k->dot_s16 = pxr_dot_s16_c;
    k->dot_flt = pxr_dot_flt_c;
    k->dot_dbl = pxr_dot_dbl_c;
    fill_mix<int16_t>(k, PXR_KT_S16);
    fill_mix<int32_t>(k, PXR_KT_S32);
    fill_mix<float>(k, PXR_KT_FLT);
    fill_mix<double>(k, PXR_KT_DBL);
    fill_conv_row<uint8_t>(k->conv[0]);
    fill_conv_row<int16_t>(k->conv[1]);
    fill_conv_row<int32_t>(k->conv[2]);
    fill_conv_row<float>(k->conv[3]);
    fill_conv_row<double>(k->conv[4]);
}

void pxr_kernels_init(PxrKernels *k, int cpu_flags)
{
    pxr_kernels_init_c(k);
    pxr_kernels_init_x86(k, cpu_flags);
}

} // namespace kv
