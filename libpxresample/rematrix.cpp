// Channel remixing: the automatic down- and up-mix matrix between two
// layouts, its forms in the internal sample type, and the mixing run.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample_internal.h"

namespace kv {
namespace {

// Builds the coefficients that turn one channel layout into another and applies them to planar
// blocks of samples. pxr_rematrix_init fills the float matrix, unless the caller supplied one, and
// derives from it the 15-bit fixed-point copy, the per-output lists of contributing inputs and the
// table handed to the mixing kernels. pxr_rematrix then picks a path per output channel by the
// length of its list, so the lists, the table and the matrix must describe the same coefficients.
// A whole-block kernel can replace that choice for surround to stereo, and a separate path mixes
// interleaved stereo straight to mono.
constexpr double kSqrt1_2 = 0.7071067811865476;

// Maps a format, packed or planar, to the column of the kernel tables. Anything other than S16,
// S32 or FLT counts as double, so an unexpected format is not reported here.
int kernel_type(int fmt)
{
    switch (mx_get_packed_sample_fmt(fmt)) {
    case MX_SAMPLE_FMT_S16: return PXR_KT_S16;
    case MX_SAMPLE_FMT_S32: return PXR_KT_S32;
    case MX_SAMPLE_FMT_FLT: return PXR_KT_FLT;
    default: return PXR_KT_DBL;
    }
}

// True when both channels of the pair are present or both are absent; one alone gives a v that is
// neither 0 nor pair.
bool even(uint64_t layout, uint64_t pair)
{
    const uint64_t v = layout & pair;
    return !v || v == pair;
}

// auto_matrix relies on these checks: because pairs are complete, it tests the left channel alone
// and then writes the right one too, and a front channel guarantees a fallback target for the mix.
bool sane_layout(uint64_t layout)
{
    if (!(layout & (MX_CH_FRONT_LEFT | MX_CH_FRONT_RIGHT | MX_CH_FRONT_CENTER)))
        return false; // no front channel at all
    if (!even(layout, MX_CH_FRONT_LEFT | MX_CH_FRONT_RIGHT) || !even(layout, MX_CH_SIDE_LEFT | MX_CH_SIDE_RIGHT) ||
        !even(layout, MX_CH_BACK_LEFT | MX_CH_BACK_RIGHT) ||
        !even(layout, MX_CH_FRONT_LEFT_OF_CENTER | MX_CH_FRONT_RIGHT_OF_CENTER))
        return false;
    // At most 31 channels pass, so dense channel indices stay inside the PXR_CH_MAX sized arrays.
    return mx_get_channel_layout_nb_channels(layout) < PXR_CH_MAX;
}

// Bit positions within a layout mask, which also index the 64 x 64 matrix in auto_matrix. They are
// not the channel indices of s->matrix, which count just the channels present.
constexpr int FL = 0, FR = 1, FC = 2, LFE = 3, BL = 4, BR = 5, FLC = 6, FRC = 7, BC = 8, SL = 9, SR = 10;

// Works in two steps: it first fills a matrix indexed by layout bit, then compacts it into
// s->matrix and scales it. Returns a negative error for a layout that sane_layout refuses, before
// s->matrix is touched.
int auto_matrix(PXResampler *s)
{
    const uint64_t in_layout = uint64_t(s->in_ch_layout), out_layout = uint64_t(s->out_ch_layout);
    char buf[128];
    if (!sane_layout(in_layout)) {
        mx_get_channel_layout_string(buf, sizeof(buf), -1, in_layout);
        mx_log(s, MX_LOG_ERROR, "Input channel layout '%s' is not supported\n", buf);
        return MXERROR(EINVAL);
    }
    if (!sane_layout(out_layout)) {
        mx_get_channel_layout_string(buf, sizeof(buf), -1, out_layout);
        mx_log(s, MX_LOG_ERROR, "Output channel layout '%s' is not supported\n", buf);
        return MXERROR(EINVAL);
    }

    // Channels present on both sides pass straight through at gain 1; the blocks below add the
    // inputs that have no output of their own.
    double m[64][64] = {};
    for (int i = 0; i < 64; i++)
        if (in_layout & out_layout & (uint64_t(1) << i))
            m[i][i] = 1.0;

    const uint64_t unaccounted = in_layout & ~out_layout;
    const auto has_out = [&](int b) { return (out_layout >> b) & 1; };
    const auto has_in = [&](int b) { return (in_layout >> b) & 1; };
    const double slev = s->slev, clev = s->clev, lfe = s->lfe_mix_level;
    bool lost = false;

    if (unaccounted & MX_CH_FRONT_CENTER) {
        if (has_out(FL) && has_out(FR)) {
            m[FL][FC] += kSqrt1_2;
            m[FR][FC] += kSqrt1_2;
        } else {
            lost = true;
        }
    }
    // One missing front channel means both are missing, since sane_layout accepts complete pairs
    // only.
    if (unaccounted & MX_CH_FRONT_LEFT) {
        if (has_out(FC)) {
            m[FC][FL] += kSqrt1_2;
            m[FC][FR] += kSqrt1_2;
            // This replaces the pass-through gain of 1 set above instead of adding to it. The
            // fronts come in at 0.7071, so a clev of 0.7071 gives the centre 0.7071 * 1.4142 = 1.
            if (has_in(FC))
                m[FC][FC] = clev * M_SQRT2;
        } else {
            lost = true;
        }
    }
    // The targets are tried from the nearest position outwards: back pair, side pair, front pair,
    // centre. The surround level slev applies only once the channel has to move to the front.
    if (unaccounted & MX_CH_BACK_CENTER) {
        if (has_out(BL)) {
            m[BL][BC] += kSqrt1_2;
            m[BR][BC] += kSqrt1_2;
        } else if (has_out(SL)) {
            m[SL][BC] += kSqrt1_2;
            m[SR][BC] += kSqrt1_2;
        } else if (has_out(FL)) {
            m[FL][BC] += slev * kSqrt1_2;
            m[FR][BC] += slev * kSqrt1_2;
        } else if (has_out(FC)) {
            m[FC][BC] += slev * kSqrt1_2;
        } else {
            lost = true;
        }
    }
    if (unaccounted & MX_CH_BACK_LEFT) {
        if (has_out(BC)) {
            m[BC][BL] += kSqrt1_2;
            m[BC][BR] += kSqrt1_2;
        } else if (has_out(SL)) {
            // If the input has side channels too, they already occupy these outputs at gain 1, so
            // the back pair joins at 0.7071; otherwise it simply moves over at full level.
            const double v = has_in(SL) ? kSqrt1_2 : 1.0;
            m[SL][BL] += v;
            m[SR][BR] += v;
        } else if (has_out(FL)) {
            m[FL][BL] += slev;
            m[FR][BR] += slev;
        } else if (has_out(FC)) {
            m[FC][BL] += slev * kSqrt1_2;
            m[FC][BR] += slev * kSqrt1_2;
        } else {
            lost = true;
        }
    }
    if (unaccounted & MX_CH_SIDE_LEFT) {
        if (has_out(BL)) {
            // The same rule as for the back pair, the other way round: full level when the input
            // has no back channels to share the outputs with.
            const double v = has_in(BL) ? kSqrt1_2 : 1.0;
            m[BL][SL] += v;
            m[BR][SR] += v;
        } else if (has_out(BC)) {
            m[BC][SL] += kSqrt1_2;
            m[BC][SR] += kSqrt1_2;
        } else if (has_out(FL)) {
            m[FL][SL] += slev;
            m[FR][SR] += slev;
        } else if (has_out(FC)) {
            m[FC][SL] += slev * kSqrt1_2;
            m[FC][SR] += slev * kSqrt1_2;
        } else {
            lost = true;
        }
    }
    if (unaccounted & MX_CH_FRONT_LEFT_OF_CENTER) {
        if (has_out(FL)) {
            m[FL][FLC] += 1.0;
            m[FR][FRC] += 1.0;
        } else if (has_out(FC)) {
            m[FC][FLC] += kSqrt1_2;
            m[FC][FRC] += kSqrt1_2;
        } else {
            lost = true;
        }
    }
    if (unaccounted & MX_CH_LOW_FREQUENCY) {
        if (has_out(FC)) {
            m[FC][LFE] += lfe;
        } else if (has_out(FL)) {
            m[FL][LFE] += lfe * kSqrt1_2;
            m[FR][LFE] += lfe * kSqrt1_2;
        } else {
            lost = true;
        }
    }
    if (lost) {
        // Sane layouts always have a target; keep this an error, not a crash.
        mx_log(s, MX_LOG_ERROR, "Channel layout conversion without a target channel\n");
        return MXERROR(EINVAL);
    }

    // Copies the used rows and columns into dense channel order, ascending by layout bit, and
    // finds the largest row sum of absolute gains, which is the worst-case peak for full-scale
    // input. A left row of 1 + 0.7071 + 0.7071 gives 2.4142.
    double maxcoef = 0;
    for (int out_i = 0, o = 0; o < 64; o++) {
        if (!(out_layout & (uint64_t(1) << o)))
            continue;
        double sum = 0;
        for (int in_i = 0, i = 0; i < 64; i++) {
            if (!(in_layout & (uint64_t(1) << i)))
                continue;
            s->matrix[out_i][in_i] = float(m[o][i]);
            sum += std::fabs(m[o][i]);
            in_i++;
        }
        maxcoef = std::max(maxcoef, sum);
        out_i++;
    }
    // A negative volume replaces the measured peak as the divisor: -2 halves the matrix for
    // integer formats, while -1 turns the normalisation off because the test below needs more than
    // 1.
    if (s->rematrix_volume < 0)
        maxcoef = -s->rematrix_volume;

    const int out_packed = mx_get_packed_sample_fmt(s->out_sample_fmt);
    const int int_packed = mx_get_packed_sample_fmt(s->int_sample_fmt);
    // Normalisation is needed if either the internal or the output format is an integer one, as
    // both clip; pure floating-point paths keep sums above 1. The test relies on the packed
    // integer formats being numbered below FLT.
    const bool integer = out_packed < MX_SAMPLE_FMT_FLT || int_packed < MX_SAMPLE_FMT_FLT;
    const int nout = mx_get_channel_layout_nb_channels(out_layout), nin = mx_get_channel_layout_nb_channels(in_layout);
    // One divisor serves the whole matrix, so the balance between outputs is kept. With a peak of
    // 2.4142 a gain of 1 becomes 0.4142 and 0.7071 becomes 0.2929.
    if (integer && maxcoef > 1.0)
        for (int o = 0; o < nout; o++)
            for (int i = 0; i < nin; i++)
                s->matrix[o][i] = float(s->matrix[o][i] / maxcoef);
    if (s->rematrix_volume > 0)
        for (int o = 0; o < nout; o++)
            for (int i = 0; i < nin; i++)
                s->matrix[o][i] *= s->rematrix_volume;

    for (int o = 0; o < nout; o++) {
        char line[PXR_CH_MAX * 16];
        int n = 0;
        for (int i = 0; i < nin; i++)
            n += snprintf(line + n, sizeof(line) - n, "%f ", s->matrix[o][i]);
        mx_log(s, MX_LOG_DEBUG, "%s\n", line);
    }
    return 0;
}

// Writes the kernels' coefficient table with a fixed row stride of PXR_CH_MAX, whatever the
// channel count. C is the coefficient type: S16 samples also use 32-bit coefficients, where 32768
// stands for a gain of 1.
template <typename T, typename C> void native_fill(PXResampler *s, int nout, int nin, C one)
{
    auto *nm = reinterpret_cast<C *>(s->native_matrix);
    for (int o = 0; o < nout; o++)
        for (int i = 0; i < nin; i++) {
            if constexpr (std::is_integral_v<C>)
                nm[o * PXR_CH_MAX + i] = s->matrix32[o][i];
            else
                nm[o * PXR_CH_MAX + i] = C(s->matrix[o][i]);
        }
    *reinterpret_cast<C *>(s->native_one) = one;
}

// The two output rows are mirror images (left takes the left inputs with
// the coefficients right takes the right ones) and nothing crosses sides.
bool mirrored(const PXResampler *s, std::initializer_list<std::pair<int, int>> pairs, std::initializer_list<int> mid)
{
    // Exact comparison is enough: a matrix whose sides differ slightly just fails the test and is
    // mixed by the per-channel path.
    for (auto [l, r] : pairs)
        if (s->matrix[0][l] != s->matrix[1][r] || s->matrix[0][r] != 0 || s->matrix[1][l] != 0)
            return false;
    for (int c : mid)
        if (s->matrix[0][c] != s->matrix[1][c])
            return false;
    return true;
}

} // namespace

// Must run after the layouts and the internal format are settled. It overwrites the two table
// pointers without freeing them, so pxr_rematrix_free has to come before a repeated call.
int pxr_rematrix_init(PXResampler *s)
{
    const int nout = mx_get_channel_layout_nb_channels(uint64_t(s->out_ch_layout));
    const int nin = mx_get_channel_layout_nb_channels(uint64_t(s->in_ch_layout));
    if (!s->rematrix_custom) {
        std::memset(s->matrix, 0, sizeof(s->matrix));
        if (int ret = auto_matrix(s); ret < 0)
            return ret;
    }
    for (int o = 0; o < nout; o++) {
        int n = 0;
        for (int i = 0; i < nin; i++) {
            // Integer sums take up to 64 products of a 32-bit sample and a
            // coefficient in 64 bits: a coefficient below 2^26 (a gain of
            // 2048) keeps every such sum in range; larger gains would clip all
            // but the quietest samples anyway.
            constexpr double kMaxCoeff = (1 << 26) - 1;
            // Gains become 17.15 fixed point: 0.7071 * 32768 rounds to 23170.
            const double v = std::nearbyint(double(s->matrix[o][i]) * 32768);
            s->matrix32[o][i] = int32_t(v < -kMaxCoeff ? -kMaxCoeff : v > kMaxCoeff ? kMaxCoeff : v);
            // The list follows the float value, so a gain too small for fixed point, such as
            // 0.00001, is still listed although its integer coefficient is 0.
            if (s->matrix[o][i] != 0)
                s->matrix_ch[o][1 + n++] = uint8_t(i);
        }
        s->matrix_ch[o][0] = uint8_t(n);
    }

    const int kt = kernel_type(s->int_sample_fmt);
    const size_t elem = kt == PXR_KT_DBL ? sizeof(double) : sizeof(int32_t);
    s->native_matrix = static_cast<uint8_t *>(mx_mallocz(elem * PXR_CH_MAX * PXR_CH_MAX));
    s->native_one = static_cast<uint8_t *>(mx_mallocz(sizeof(double)));
    // A table that was allocated stays in the context on failure, and pxr_rematrix_free releases
    // it.
    if (!s->native_matrix || !s->native_one)
        return MXERROR(ENOMEM);
    switch (kt) {
    case PXR_KT_S16: native_fill<int16_t, int32_t>(s, nout, nin, 32768); break;
    case PXR_KT_S32: native_fill<int32_t, int32_t>(s, nout, nin, 32768); break;
    case PXR_KT_FLT: native_fill<float, float>(s, nout, nin, 1.0f); break;
    default: native_fill<double, double>(s, nout, nin, 1.0); break;
    }

    s->mix_any = nullptr;
    const uint64_t il = uint64_t(s->in_ch_layout), ol = uint64_t(s->out_ch_layout);
    // The numbers are dense channel indices: both 5.1 layouts keep their surround pair at 4 and 5,
    // and centre and LFE at 2 and 3. A custom or asymmetric matrix fails mirrored and leaves
    // mix_any NULL.
    if (ol == MX_CH_LAYOUT_STEREO && (il == MX_CH_LAYOUT_5POINT1 || il == MX_CH_LAYOUT_5POINT1_BACK) &&
        mirrored(s, {{0, 1}, {4, 5}}, {2, 3}))
        s->mix_any = s->kernels.mix_6to2[kt];
    else if (ol == MX_CH_LAYOUT_STEREO && il == MX_CH_LAYOUT_7POINT1 && mirrored(s, {{0, 1}, {4, 5}, {6, 7}}, {2, 3}))
        s->mix_any = s->kernels.mix_8to2[kt];
    return 0;
}

// The kernel pointers are cleared together with the table they read, so no later call can pick a
// fast path without its coefficients.
void pxr_rematrix_free(PXResampler *s)
{
    mx_freep(&s->native_matrix);
    mx_freep(&s->native_one);
    s->mix_any = nullptr;
    s->mix_pair = nullptr;
}

// Reads results of the other setup steps, so it has to run after pxr_rematrix_init and after the
// resampler, dither and channel map have been decided.
void pxr_rematrix_pair_init(PXResampler *s)
{
    s->mix_pair = nullptr;
    const int packed_int = mx_get_packed_sample_fmt(s->int_sample_fmt);
    // The output is compared by its packed form because packed and planar are the same for one
    // channel. Both inputs must have a nonzero gain, as pxr_rematrix would otherwise take its
    // one-input or silent path.
    if (s->resample || !s->rematrix || s->dithering || s->has_ch_map || s->mix_any || !s->native_matrix ||
        s->in_ch_count != 2 || s->used_ch_count != 2 || s->out_ch_count != 1 || s->in.planar ||
        s->in_sample_fmt != packed_int || mx_get_packed_sample_fmt(s->out_sample_fmt) != packed_int ||
        s->matrix_ch[0][0] != 2)
        return;
    s->mix_pair = s->kernels.mix_pair[kernel_type(s->int_sample_fmt)];
}

// Call only while mix_pair is set. The second coefficient lies one element further on: 8 bytes for
// double, 4 for the other types.
void pxr_rematrix_pair(PXResampler *s, uint8_t *out, const uint8_t *in, int len)
{
    const size_t cs = kernel_type(s->int_sample_fmt) == PXR_KT_DBL ? sizeof(double) : sizeof(int32_t);
    s->mix_pair(out, in, s->native_matrix, s->native_matrix + cs, len); // row 0: input channels 0 and 1
}

namespace {

// Mixes three or more inputs into output o, visiting just the inputs listed in matrix_ch.
template <typename T> void mix_general(PXResampler *s, uint8_t *out, const PxrAudioData *in, int o, int len)
{
    const int n = s->matrix_ch[o][0];
    T *dst = reinterpret_cast<T *>(out);
    if constexpr (std::is_integral_v<T>) {
        for (int k = 0; k < len; k++) {
            int64_t sum = 0;
            for (int j = 0; j < n; j++) {
                const int i = s->matrix_ch[o][1 + j];
                sum += int64_t(reinterpret_cast<const T *>(in->ch[i])[k]) * s->matrix32[o][i];
            }
            // Rounds to nearest with halves going up, without adding to sum first. A sum of 49152
            // (1.5) gives 1 + 1 = 2, and -49152 gives -2 + 1 = -1.
            const int64_t r = (sum >> 15) + ((sum & 0x7FFF) >= 0x4000);
            constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
            dst[k] = T(r < lo ? lo : r > hi ? hi : r);
        }
    } else {
        const T *nm = reinterpret_cast<const T *>(s->native_matrix) + o * PXR_CH_MAX;
        for (int k = 0; k < len; k++) {
            T sum = 0;
            for (int j = 0; j < n; j++) {
                const int i = s->matrix_ch[o][1 + j];
                sum += reinterpret_cast<const T *>(in->ch[i])[k] * nm[i];
            }
            // Floating-point results are not clipped here and may pass full scale.
            dst[k] = sum;
        }
    }
}

} // namespace

int pxr_rematrix(PXResampler *s, PxrAudioData *out, const PxrAudioData *in, int len)
{
    if (out->ch_count != mx_get_channel_layout_nb_channels(uint64_t(s->out_ch_layout)) ||
        in->ch_count != mx_get_channel_layout_nb_channels(uint64_t(s->in_ch_layout)))
        return MXERROR(EINVAL); // the stage buffers are sized from the layouts
    if (len <= 0)
        return 0;
    const int kt = kernel_type(s->int_sample_fmt);
    const int elem = mx_get_bytes_per_sample(s->int_sample_fmt);
    // Coefficients and samples differ in size for S16, 4 bytes against 2, so rows are stepped by
    // coeff_size and the sample data by elem.
    const size_t coeff_size = kt == PXR_KT_DBL ? sizeof(double) : sizeof(int32_t);
    if (s->mix_any) {
        s->mix_any(out->ch, in->ch, s->native_matrix, len);
        return 0;
    }
    for (int o = 0; o < out->ch_count; o++) {
        const int n = s->matrix_ch[o][0];
        const uint8_t *row = s->native_matrix + size_t(o) * PXR_CH_MAX * coeff_size;
        if (n == 0) {
            std::memset(out->ch[o], 0, size_t(len) * elem);
        } else if (n == 1) {
            const int i = s->matrix_ch[o][1];
            // Unity gain copies the bytes, which keeps the samples exact; memcpy requires that
            // input and output do not overlap.
            if (s->matrix[o][i] == 1.0f)
                std::memcpy(out->ch[o], in->ch[i], size_t(len) * elem);
            else
                s->kernels.mix_1_1[kt](out->ch[o], in->ch[i], row + i * coeff_size, len);
        } else if (n == 2) {
            const int i1 = s->matrix_ch[o][1], i2 = s->matrix_ch[o][2];
            s->kernels.mix_2_1[kt](out->ch[o], in->ch[i1], in->ch[i2], row + i1 * coeff_size, row + i2 * coeff_size,
                                   len);
        } else {
            switch (kt) {
            case PXR_KT_S16: mix_general<int16_t>(s, out->ch[o], in, o, len); break;
            case PXR_KT_S32: mix_general<int32_t>(s, out->ch[o], in, o, len); break;
            case PXR_KT_FLT: mix_general<float>(s, out->ch[o], in, o, len); break;
            default: mix_general<double>(s, out->ch[o], in, o, len); break;
            }
        }
    }
    return 0;
}

// Reuses the two-input kernel with both gains at unity, given in the coefficient type of the
// format. It needs no matrix, so it also works when pxr_rematrix_init was not run.
void pxr_mix_add(PXResampler *s, uint8_t *out, const uint8_t *a, const uint8_t *b, int len)
{
    const int kt = kernel_type(s->int_sample_fmt);
    const int32_t one32 = 32768;
    const float onef = 1.0f;
    const double oned = 1.0;
    const void *one = kt == PXR_KT_FLT ? static_cast<const void *>(&onef)
                      : kt == PXR_KT_DBL ? static_cast<const void *>(&oned)
                                         : static_cast<const void *>(&one32);
    s->kernels.mix_2_1[kt](out, a, b, one, one, len);
}

} // namespace kv
