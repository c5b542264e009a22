// The polyphase resampling filter: a bank of 2^phase_shift Kaiser-windowed
// sinc phases (beta 9), run per channel from a fixed-point position, with an
// optional linear interpolation between neighbouring phases and a stretch or
// squeeze of the step for drift compensation.

#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/rational.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample_internal.h"

namespace kv {
namespace {

// Converts the sample rate of planar audio by sliding a bank of windowed-sinc filters over the
// input. pxr_resampler_init sizes the filter, builds or keeps the bank and resets the position;
// pxr_multiple_resample then selects the sample type and runs the channels one after another. The
// position is index, counted in phases, plus the fraction frac / src_incr, and it carries over
// between runs. Every channel of a run must start from the same position, so the last channel
// alone stores the new one. The caller has to drop the reported consumed samples before the next
// run.
constexpr double kKaiserBeta = 9;

// Modified Bessel function of the first kind, order 0, by its power series
// summed until the sum stops changing.
double bessel_i0(double z)
{
    double v = 1, last = 0, t = 1;
    const double x = z * z / 4;
    // Each term follows from the one before by x / k^2, so no factorials are needed. For the
    // largest argument used here, 9, x is 20.25: the terms shrink from k = 5 on until they no
    // longer change v.
    for (int k = 1; v != last; k++) {
        last = v;
        t *= x / (double(k) * k);
        v += t;
    }
    return v;
}

// Divides by the sum of the phase's taps, so each phase has the same gain at zero frequency, then
// scales to the tap format.
template <typename T> void store_taps(uint8_t *row, const double *tab, int n, double norm, double scale)
{
    T *f = reinterpret_cast<T *>(row);
    for (int i = 0; i < n; i++) {
        const double v = tab[i] / norm * scale;
        if constexpr (std::is_same_v<T, int16_t>) {
            const long long r = std::llrint(v);
            // Clipping is needed because 1.0 is not representable at this scale: a lone tap of 1.0
            // becomes 32768 and is stored as 32767.
            f[i] = int16_t(r < INT16_MIN ? INT16_MIN : r > INT16_MAX ? INT16_MAX : r);
        } else if constexpr (std::is_same_v<T, int32_t>) {
            // Clipped while still a double, so the rounded value is sure to fit the 32-bit tap.
            const double c = v < -2147483648.0 ? -2147483648.0 : v > 2147483647.0 ? 2147483647.0 : v;
            f[i] = int32_t(std::llrint(c));
        } else {
            f[i] = T(v);
        }
    }
}

// Fills the bank row by row; tab is scratch space for filter_length values.
int build_filter(PxrResampler *c, double *tab)
{
    const int L = c->filter_length, center = (L - 1) / 2, phase_count = 1 << c->phase_shift;
    const double factor = c->factor;
    for (int p = 0; p < phase_count; p++) {
        double norm = 0;
        for (int i = 0; i < L; i++) {
            // The distance from tap i to the wanted point, which lies p / phase_count of a sample
            // after the centre tap. A factor below 1 widens the sinc and so lowers its cutoff when
            // the rate goes down.
            const double x = M_PI * factor * (double(i - center) - double(p) / phase_count);
            double y = x == 0 ? 1.0 : std::sin(x) / x;
            // u is the distance relative to half the filter length. The window is not divided by
            // its peak, since norm cancels any common factor. At or beyond the edge y stays as it
            // is, which matches the window's edge value of I0(0) = 1.
            const double u = 2.0 * x / (M_PI * factor * L);
            if (1 - u * u > 0)
                y *= bessel_i0(kKaiserBeta * std::sqrt(1 - u * u));
            tab[i] = y;
            norm += y;
        }
        uint8_t *row = c->filter_bank + size_t(p) * c->filter_alloc * c->felem_size;
        switch (c->format) {
        case MX_SAMPLE_FMT_S16P: store_taps<int16_t>(row, tab, L, norm, 1 << 15); break;
        case MX_SAMPLE_FMT_S32P: store_taps<int32_t>(row, tab, L, norm, 1 << 30); break;
        case MX_SAMPLE_FMT_FLTP: store_taps<float>(row, tab, L, norm, 1); break;
        case MX_SAMPLE_FMT_DBLP: store_taps<double>(row, tab, L, norm, 1); break;
        default: return MXERROR(EINVAL);
        }
    }
    // The extra row: row 0 one tap later, read by the interpolation past the
    // last phase.
    const size_t es = c->felem_size;
    // For taps a b c d in row 0 this row becomes d a b c. The last tap wraps to the front, so the
    // row keeps the same sum.
    uint8_t *extra = c->filter_bank + size_t(phase_count) * c->filter_alloc * es;
    std::memcpy(extra + es, c->filter_bank, (L - 1) * es);
    std::memcpy(extra, c->filter_bank + (L - 1) * es, es);
    return 0;
}

/* ---- the filter run, one template per tap type ------------------------- */

template <typename T> struct Taps;
// The taps are scaled by 2^15. The sum is rounded to nearest and clipped, because the filter can
// overshoot full scale.
template <> struct Taps<int16_t> {
    using Sum = int64_t;
    static Sum dot(const PxrKernels &k, const int16_t *s, const int16_t *f, int n) { return k.dot_s16(s, f, n); }
    static int16_t out(Sum v)
    {
        const Sum r = (v + (1 << 14)) >> 15;
        return int16_t(r < INT16_MIN ? INT16_MIN : r > INT16_MAX ? INT16_MAX : r);
    }
    // A plain 64-bit product is enough: the difference of two sums is around 2^31 and frac stays
    // below 2^30.
    static Sum lerp(Sum a, Sum b, int frac, int src_incr) { return a + (b - a) * frac / src_incr; }
};
template <> struct Taps<int32_t> {
    using Sum = int64_t;
    static Sum dot(const PxrKernels &, const int32_t *s, const int32_t *f, int n)
    {
        // Each product is below 2^61 and the taps sum to 2^30, so the sum
        // only overflows for signals no filter could produce; add without
        // trapping all the same.
        uint64_t sum = 0;
        for (int i = 0; i < n; i++)
            sum += uint64_t(int64_t(s[i]) * f[i]);
        return int64_t(sum);
    }
    static int32_t out(Sum v)
    {
        // Rounds from the discarded bits instead of adding one half first, which could overflow
        // for a sum near the 64-bit limit.
        const Sum r = (v >> 30) + ((v & ((1 << 30) - 1)) >= (1 << 29));
        return int32_t(r < INT32_MIN ? INT32_MIN : r > INT32_MAX ? INT32_MAX : r);
    }
    static Sum lerp(Sum a, Sum b, int frac, int src_incr)
    {
        // The sums reach about 2^61, so multiplying their difference by a frac of up to 30 bits
        // needs the 128-bit type.
        return a + int64_t((__int128(b) - a) * frac / src_incr);
    }
};
// Floating-point taps sum to 1 and the output is not clipped, so overshoot beyond full scale is
// passed on.
template <> struct Taps<float> {
    using Sum = float;
    static Sum dot(const PxrKernels &k, const float *s, const float *f, int n) { return k.dot_flt(s, f, n); }
    static float out(Sum v) { return v; }
    static Sum lerp(Sum a, Sum b, int frac, int src_incr) { return a + (b - a) * float(frac) / float(src_incr); }
};
template <> struct Taps<double> {
    using Sum = double;
    static Sum dot(const PxrKernels &k, const double *s, const double *f, int n) { return k.dot_dbl(s, f, n); }
    static double out(Sum v) { return v; }
    static Sum lerp(Sum a, Sum b, int frac, int src_incr) { return a + (b - a) * double(frac) / double(src_incr); }
};

// Filters one channel and returns the samples written, with the whole input samples passed in
// *consumed. It works on local copies of the position, so the context stays unchanged unless
// update_ctx is set. One of three loops runs: sample picking, the plain filter, or the general
// loop for interpolation, compensation and the stretch before the first sample.
template <typename T>
int resample_one(PxrResampler *c, const PxrKernels &k, T *dst, const T *src, int *consumed, int src_size, int dst_size,
                 bool update_ctx)
{
    using Tp = Taps<T>;
    using Sum = typename Tp::Sum;
    int index = c->index, frac = c->frac;
    // The step is split into whole phases and a remainder. For 44100 to 48000 Hz with 1024 phases
    // it is 4704 / 5, that is 940 phases and 4/5 per output sample.
    int dst_incr_frac = c->dst_incr % c->src_incr, dst_incr = c->dst_incr / c->src_incr;
    int compensation_distance = c->compensation_distance;
    const int L = c->filter_length;
    const T *bank = reinterpret_cast<const T *>(c->filter_bank);
    int dst_index = 0;

    if (compensation_distance == 0 && L == 1 && c->phase_shift == 0) {
        // One tap and no phases: pick the sample at the running position.
        int64_t index2 = int64_t(uint64_t(int64_t(index)) << 32);
        // The step in 32.32 fixed point. Doubling the rate gives src_incr 2 and dst_incr 1, so the
        // step is 2^31 and each input sample is taken twice.
        const int64_t incr = int64_t((uint64_t(1) << 32) * uint64_t(c->dst_incr) / uint64_t(c->src_incr));
        int64_t n = (int64_t(src_size) - 1 - index) * c->src_incr / c->dst_incr;
        n = n < 0 ? 0 : n > dst_size ? dst_size : n;
        for (; dst_index < n; dst_index++) {
            dst[dst_index] = src[index2 >> 32];
            index2 += incr;
        }
        // The end position is worked out afresh from the exact integer step, because incr is cut
        // to 32 fractional bits and its error would build up from run to run.
        const int64_t f = frac + int64_t(dst_index) * dst_incr_frac;
        const int64_t pos = index + int64_t(dst_index) * dst_incr + f / c->src_incr;
        frac = int(f % c->src_incr);
        *consumed = int(pos < 0 ? 0 : pos);
        index = pos < 0 ? int(pos) : 0;
    } else if (compensation_distance == 0 && !c->linear && index >= 0) {
        int sample_index = 0;
        for (; dst_index < dst_size; dst_index++) {
            const T *filter = bank + size_t(c->filter_alloc) * (index & c->phase_mask);
            // Stops when the window would reach past the input; the position then waits at this
            // output sample for more data.
            if (sample_index + L > src_size)
                break;
            dst[dst_index] = Tp::out(Tp::dot(k, src + sample_index, filter, L));
            frac += dst_incr_frac;
            index += dst_incr;
            // Both parts are below src_incr, so one subtraction always suffices. With the
            // remainder 4 of 5, frac runs 0, 4, 3, 2, 1, 0 and adds the extra phase in four of
            // five steps.
            if (frac >= c->src_incr) {
                frac -= c->src_incr;
                index++;
            }
            sample_index += index >> c->phase_shift;
            index &= c->phase_mask;
        }
        *consumed = sample_index;
    } else {
        for (; dst_index < dst_size; dst_index++) {
            const T *filter = bank + size_t(c->filter_alloc) * (index & c->phase_mask);
            // The arithmetic shift rounds down, so it agrees with the masked phase for negative
            // positions too: with 1024 phases, index -15361 is sample -16, phase 1023.
            const int sample_index = index >> c->phase_shift;
            // The second test covers the mirrored start: at sample -15 the window reads as far as
            // src[15], so at least 16 input samples must be there.
            if (int64_t(sample_index) + L > src_size || -int64_t(sample_index) >= src_size)
                break;
            Sum val, v2 = 0;
            if (sample_index < 0) {
                // Before the first sample the input is mirrored at sample 0.
                val = 0;
                for (int i = 0; i < L; i++) {
                    // The reflected samples are not contiguous in memory, so this part cannot use
                    // the dot product kernels.
                    const int si = sample_index + i < 0 ? -(sample_index + i) : sample_index + i;
                    val += Sum(src[si]) * filter[i];
                    if (c->linear)
                        v2 += Sum(src[si]) * filter[i + c->filter_alloc];
                }
            } else {
                val = Tp::dot(k, src + sample_index, filter, L);
                // The next row holds the following phase; for the last phase this is the extra row
                // made by build_filter.
                if (c->linear)
                    v2 = Tp::dot(k, src + sample_index, filter + c->filter_alloc, L);
            }
            if (c->linear)
                val = Tp::lerp(val, v2, frac, c->src_incr);
            dst[dst_index] = Tp::out(val);

            frac += dst_incr_frac;
            index += dst_incr;
            if (frac >= c->src_incr) {
                frac -= c->src_incr;
                index++;
            }
            // The compensated stretch ends after exactly this output sample, and the following
            // ones use the normal step again. A distance of 0 never matches, as the left side is
            // at least 1.
            if (dst_index + 1 == compensation_distance) {
                compensation_distance = 0;
                dst_incr_frac = c->ideal_dst_incr % c->src_incr;
                dst_incr = c->ideal_dst_incr / c->src_incr;
            }
        }
        *consumed = (index > 0 ? index : 0) >> c->phase_shift;
        // A negative index is kept whole, since no input has been used up yet. Otherwise the whole
        // samples were reported as consumed and just the phase remains.
        if (index >= 0)
            index &= c->phase_mask;
        // What is left of the distance carries over to the next run; it is already 0 if the
        // stretch ended in the loop.
        if (compensation_distance)
            compensation_distance -= dst_index;
    }
    if (update_ctx) {
        c->frac = frac;
        c->index = index;
        // Puts the step back together, which also stores the return to ideal_dst_incr when
        // compensation ended during this run.
        c->dst_incr = dst_incr * c->src_incr + dst_incr_frac;
        c->compensation_distance = compensation_distance;
    }
    return dst_index;
}

// The channels share src_size and dst_size and start from the same position, so they report the
// same counts and the last one's result stands for all.
template <typename T>
int resample_all(PXResampler *s, PxrAudioData *dst, int dst_size, const PxrAudioData *src, int src_size, int *consumed)
{
    int ret = 0;
    for (int i = 0; i < dst->ch_count; i++)
        ret = resample_one<T>(s->resample, s->kernels, reinterpret_cast<T *>(dst->ch[i]),
                              reinterpret_cast<const T *>(src->ch[i]), consumed, src_size, dst_size,
                              i + 1 == dst->ch_count);
    return ret;
}

} // namespace

namespace {

// Makes a new bank for the given shape; nullptr with *err set on failure.
PxrResampler *new_bank(void *log_ctx, int phase_shift, int linear, double factor, int filter_length, int format,
                       int *err)
{
    const int phase_count = 1 << phase_shift;
    int felem_size, filter_shift;
    switch (format) {
    case MX_SAMPLE_FMT_S16P: felem_size = 2, filter_shift = 15; break;
    case MX_SAMPLE_FMT_S32P: felem_size = 4, filter_shift = 30; break;
    case MX_SAMPLE_FMT_FLTP: felem_size = 4, filter_shift = 0; break;
    case MX_SAMPLE_FMT_DBLP: felem_size = 8, filter_shift = 0; break;
    default:
        mx_log(log_ctx, MX_LOG_ERROR, "Unsupported sample format\n");
        *err = MXERROR(EINVAL);
        return nullptr;
    }
    // Rows are padded to a multiple of 8 taps, so 33 taps take 40. The padding stays zero because
    // the bank is allocated zeroed and build_filter writes only filter_length taps.
    const int filter_alloc = (filter_length + 7) & ~7;
    // (phase_count + 1) rows; absurd settings could pass what size_t holds,
    // and the allocator's ceiling refuses anything merely large.
    const unsigned __int128 bank_size = (unsigned __int128)(phase_count + 1u) * unsigned(filter_alloc) * felem_size;
    PxrResampler *c = static_cast<PxrResampler *>(mx_mallocz(sizeof(PxrResampler)));
    double *tab = static_cast<double *>(mx_malloc(size_t(filter_length) * sizeof(double)));
    if (c && bank_size <= std::numeric_limits<size_t>::max() / 2)
        c->filter_bank = static_cast<uint8_t *>(mx_mallocz(size_t(bank_size)));
    // The two allocations are checked together; pxr_resampler_free copes with a NULL context, so
    // one exit serves each case.
    if (!c || !tab || !c->filter_bank) {
        mx_log(log_ctx, MX_LOG_ERROR, "Resampling filter bank of %d phases and %d taps is too large\n", phase_count,
               filter_length);
        mx_free(tab);
        pxr_resampler_free(&c);
        *err = MXERROR(ENOMEM);
        return nullptr;
    }
    c->phase_shift = phase_shift;
    c->phase_mask = phase_count - 1;
    c->linear = linear;
    c->factor = factor;
    c->filter_length = filter_length;
    c->filter_alloc = filter_alloc;
    c->format = format;
    c->felem_size = felem_size;
    c->filter_shift = filter_shift;
    const int ret = build_filter(c, tab);
    mx_free(tab);
    if (ret < 0) {
        // Freeing also sets c to NULL, so the return below reports the failure.
        pxr_resampler_free(&c);
        *err = ret;
    }
    return c;
}

} // namespace

int pxr_resampler_init(void *log_ctx, PxrResampler **pc, int out_rate, int in_rate, int filter_size,
                       int phase_shift, int linear, double cutoff, int format)
{
    // The cutoff relative to the input's Nyquist frequency, capped at 1 so that raising the rate
    // keeps the full band.
    const double factor = std::min(out_rate * cutoff / in_rate, 1.0);
    // The filter grows as the cutoff falls: halving the rate with cutoff 1 gives factor 0.5, and a
    // filter size of 16 becomes 32 taps.
    const double length = factor > 0 ? std::ceil(filter_size / factor) : HUGE_VAL;
    // Written as a negation so that a NaN cutoff is refused as well. The margin of 8 leaves room
    // for rounding the length up in new_bank.
    if (!(factor > 0) || length > INT_MAX - 8) {
        mx_log(log_ctx, MX_LOG_ERROR, "Cutoff %f and filter size %d give no usable filter for %d Hz -> %d Hz\n",
               cutoff, filter_size, in_rate, out_rate);
        pxr_resampler_free(pc);
        return MXERROR(EINVAL);
    }
    const int filter_length = std::max(int(length), 1);
    const int phase_count = 1 << phase_shift;
    // Positions count phases in an int: a filter run must hold at least a
    // couple of windows (see pxr_multiple_resample).
    if ((int64_t(2) * filter_length + 16) << phase_shift > INT_MAX) {
        mx_log(log_ctx, MX_LOG_ERROR, "Resampling phase shift %d is too large for a filter of %d taps\n", phase_shift,
               filter_length);
        pxr_resampler_free(pc);
        return MXERROR(EINVAL);
    }

    // A bank of the same shape is kept. The rate ratio and the position are
    // set again all the same: one factor serves many ratios (all those whose
    // cutoff lies above the input's Nyquist frequency have factor 1).
    PxrResampler *c = *pc;
    // The factor is compared exactly because the taps depend on it; any difference means a new
    // bank.
    if (!c || c->phase_shift != phase_shift || c->linear != linear || c->factor != factor ||
        c->filter_length != filter_length || c->format != format) {
        pxr_resampler_free(pc);
        int err = 0;
        if (!(c = new_bank(log_ctx, phase_shift, linear, factor, filter_length, format, &err)))
            return err;
        *pc = c;
    }
    // The limit of half the int range lets resample_one add two remainders below src_incr without
    // overflow. A ratio that would need rounding is refused, as the error would grow into drift.
    if (!mx_reduce(&c->src_incr, &c->dst_incr, out_rate, int64_t(in_rate) * phase_count, INT32_MAX / 2) ||
        c->src_incr <= 0 || c->dst_incr <= 0) {
        mx_log(log_ctx, MX_LOG_ERROR, "Sample rate ratio %d:%d cannot be represented exactly\n", out_rate, in_rate);
        pxr_resampler_free(pc);
        return MXERROR(EINVAL);
    }
    c->ideal_dst_incr = c->dst_incr;
    // Starts half a window early so that the centre tap falls on input sample 0: 32 taps and 1024
    // phases give -15 * 1024 = -15360. resample_one mirrors the input for the part before the
    // start.
    c->index = -phase_count * ((filter_length - 1) / 2);
    c->frac = 0;
    c->compensation_distance = 0;
    return 0;
}

// Accepts a pointer to NULL, so error paths can call it without a check, and leaves *c NULL.
void pxr_resampler_free(PxrResampler **c)
{
    if (!*c)
        return;
    mx_freep(&(*c)->filter_bank);
    mx_freep(c);
}

int pxr_multiple_resample(PXResampler *s, PxrAudioData *dst, int dst_size, const PxrAudioData *src, int src_size,
                          int *consumed, bool *capped)
{
    *consumed = 0;
    // One run covers at most as many samples as a position in phases can
    // address; the caller runs again over the rest.
    const int most = (INT_MAX >> s->resample->phase_shift) / 2;
    *capped = src_size > most;
    // With 1024 phases the cap is 1048575 samples. Input beyond it is not counted as consumed, so
    // the caller must look at *capped to know that another run is due.
    if (*capped)
        src_size = most;
    switch (s->resample->format) {
    case MX_SAMPLE_FMT_S16P: return resample_all<int16_t>(s, dst, dst_size, src, src_size, consumed);
    case MX_SAMPLE_FMT_S32P: return resample_all<int32_t>(s, dst, dst_size, src, src_size, consumed);
    case MX_SAMPLE_FMT_FLTP: return resample_all<float>(s, dst, dst_size, src, src_size, consumed);
    case MX_SAMPLE_FMT_DBLP: return resample_all<double>(s, dst, dst_size, src, src_size, consumed);
    default: return MXERROR(EINVAL);
    }
}

// Needs an existing resampler. The buffered count less half a window, less the position, is worked
// out in units of 1 / (phase_count * src_incr) samples, so no fraction is lost before the final
// rescale.
int64_t pxr_resampler_delay(const PXResampler *s, int64_t base)
{
    const PxrResampler *c = s->resample;
    int64_t num = s->in_buffer_count - (c->filter_length - 1) / 2;
    num *= int64_t(1) << c->phase_shift;
    // Right after initialisation index is minus half a window, which cancels the term above, so an
    // empty buffer gives a delay of 0.
    num -= c->index;
    num *= c->src_incr;
    num -= c->frac;
    return mx_rescale(num, base, (int64_t(s->in_sample_rate) * c->src_incr) << c->phase_shift);
}

} // namespace kv
