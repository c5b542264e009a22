// The resampler next to libsoxr, and its kernels and conversions next to
// memcpy.
//
// Whole-signal runs: 10 minutes of stereo float at 44.1 kHz, interleaved and
// in memory, converted to 48 kHz in blocks of 4096 frames; the figure of
// merit is the "realtime" counter (seconds of sound per second of work).
// Each run also reports the quality of the same converter: "image_dB", the
// energy of the output above 22.05 kHz for a sweep up to 20 kHz relative to
// the whole, and "snr_dB" of a 1 kHz sine (what is left after a least-squares
// fit of the sine, against the sine).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "libmxutil/channel_layout.h"
#include "libmxutil/cpu.h"
#include "libmxutil/opt.h"
#include "libpxresample/kernels.h"
#include "libpxresample/pxresample.h"

namespace {

// kBlock counts frames, so one stereo block is 8192 floats.
constexpr int kInRate = 44100, kOutRate = 48000, kBlock = 4096;

/* ---- converters under test ---------------------------------------------- */

// Converts interleaved stereo float in blocks; returns the output.
using Convert = void (*)(const std::vector<float> &in, int quality, std::vector<float> &out);

// Feeds the signal block by block, then drains what the resampler still holds. On return out has
// exactly the frames produced, or is empty if the setup failed, so callers read the result only
// through out.size().
void run_pxr(const std::vector<float> &in, int filter_size, std::vector<float> &out)
{
    // The output layout, format and rate come before those of the input.
    PXResampler *s = pxr_alloc_set_opts(nullptr, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLT, kOutRate, MX_CH_LAYOUT_STEREO,
                                        MX_SAMPLE_FMT_FLT, kInRate, 0, nullptr);
    // The option has to be set between allocation and pxr_init, which sets the resampler up from
    // its options.
    mx_opt_set_int(s, "filter_size", filter_size, 0);
    if (pxr_init(s) < 0) {
        out.clear();
        return;
    }
    // Room for the converted length plus 16384 floats, or 8192 frames, of slack. Ten minutes are
    // 52920000 floats in, so 57600000 plus the slack.
    out.resize(size_t(double(in.size()) * kOutRate / kInRate) + 4 * kBlock);
    const size_t frames = in.size() / 2;
    size_t done = 0;
    for (size_t pos = 0; pos < frames; pos += kBlock) {
        // The last block may be short: ten minutes are 26460000 frames, which is 6459 full blocks
        // and one of 3936.
        const int n = int(std::min<size_t>(kBlock, frames - pos));
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data() + 2 * pos)};
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data() + 2 * done)};
        // The capacity is passed in frames and shrinks as done grows, so a call cannot be told of
        // more room than is left behind the write position.
        done += pxr_convert(s, op, int(out.size() / 2 - done), ip, n);
    }
    // With null input and a count of 0 each call returns buffered sound only. The loop ends at 0
    // or at an error code, and neither is added to done.
    for (int n;;) {
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data() + 2 * done)};
        if ((n = pxr_convert(s, op, int(out.size() / 2 - done), nullptr, 0)) <= 0)
            break;
        done += n;
    }
    // Cuts off the unused slack, because the measurements take out.size() as the real length.
    out.resize(2 * done);
    pxr_free(&s);
}

// Has the same signature as run_pxr, so both fit Convert, but here quality is a libsoxr recipe
// such as SOXR_HQ and not a filter length.
void run_soxr(const std::vector<float> &in, int quality, std::vector<float> &out)
{
    // Interleaved float on both sides, as in run_pxr, so neither converter has extra format work
    // to do.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(unsigned(quality), 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(kInRate, kOutRate, 2, &err, &io, &q, nullptr);
    if (err) {
        out.clear();
        return;
    }
    out.resize(size_t(double(in.size()) * kOutRate / kInRate) + 4 * kBlock);
    const size_t frames = in.size() / 2;
    size_t done = 0;
    for (size_t pos = 0; pos <= frames; pos += kBlock) {
        const size_t n = std::min<size_t>(kBlock, frames - pos);
        size_t odone = 0;
        // The last call (n == 0, no input) drains.
        soxr_process(s, n ? in.data() + 2 * pos : nullptr, n, nullptr, out.data() + 2 * done, out.size() / 2 - done,
                     &odone);
        done += odone;
        if (!n)
            break;
    }
    out.resize(2 * done);
    soxr_delete(s);
}

/* ---- signals and measurements ------------------------------------------- */

std::vector<float> stereo(size_t frames, double (*f)(double t))
{
    std::vector<float> v(2 * frames);
    // Both channels carry the same value, which lets the measurements look at the left one alone.
    // The time passed to f is in seconds at the input rate.
    for (size_t i = 0; i < frames; i++)
        v[2 * i] = v[2 * i + 1] = float(f(double(i) / kInRate));
    return v;
}

// The signal is built on the first call and then shared by all whole-signal runs, so every
// converter gets identical input.
const std::vector<float> &ten_minutes()
{
    static const std::vector<float> v = [] {
        // A fixed seed keeps the noise the same from one run of the program to the next.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0, 0.05f);
        std::vector<float> s(size_t(2) * kInRate * 600);
        for (size_t i = 0; i < s.size() / 2; i++) {
            const double t = double(i) / kInRate;
            // Each channel has its own tone and its own noise samples, unlike the signals that
            // stereo() makes.
            s[2 * i] = float(0.3 * std::sin(2 * M_PI * 440 * t)) + noise(rng);
            s[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 1234.5 * t)) + noise(rng);
        }
        return s;
    }();
    return v;
}

// In-place radix-2 transform. The size must be a power of two, and the result is not scaled, which
// does not matter to image_db because it uses only a ratio of energies.
void fft(std::vector<std::complex<double>> &a)
{
    const size_t n = a.size();
    // Puts the input into bit-reversed order. j counts like i but carries from the top bit down:
    // for n = 8, i = 1, 2, 3 gives j = 4, 2, 6.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // Each pair comes up twice, once from either side. Swapping only when i < j keeps the
        // second visit from undoing the first.
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass merges neighbouring transforms of len / 2 points into one of len points, until a
    // single one of n points is left.
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            // The twiddle factor starts again at 1 for every group and is turned by w at each
            // step, which saves a sine and cosine per butterfly.
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; k++, wk *= w) {
                // Both operands are copied first, since the next two lines overwrite the places
                // they came from.
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Energy above 22.05 kHz in the 48 kHz output of a 10 s sweep 20 Hz..20 kHz.
double image_db(Convert convert, int quality)
{
    // Must agree with T inside the lambda, which captures nothing so that it can convert to the
    // plain function pointer stereo() takes.
    constexpr double seconds = 10;
    const auto in = stereo(size_t(seconds * kInRate), [](double t) {
        // Exponential sweep: phase of f0 * (k^(t/T) - 1) * T / ln k.
        const double f0 = 20, k = 1000, T = 10;
        // The momentary frequency is f0 * k^(t/T): 20 Hz at the start and 20 * 1000 = 20 kHz after
        // 10 s.
        return 0.5 * std::sin(2 * M_PI * f0 * T / std::log(k) * (std::pow(k, t / T) - 1));
    });
    std::vector<float> out;
    convert(in, quality, out);
    // 524288 points, the first power of two above the roughly 480000 output frames of 10 s. The
    // entries past the end of the output stay zero.
    const size_t n = size_t(1) << 19;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n && 2 * i < out.size(); i++) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)); // Hann
        a[i] = out[2 * i] * w;
    }
    fft(a);
    double total = 0, high = 0;
    // Bin 0 is left out so that a constant offset does not count. The input is real, so the upper
    // half would only mirror the lower.
    for (size_t k = 1; k < n / 2; k++) {
        const double e = std::norm(a[k]);
        total += e;
        // A bin is 48000 / 524288, about 0.092 Hz, wide, so bins from 240845 up count as high. The
        // sweep stops at 20 kHz, below half the input rate, so energy up there was added by the
        // conversion.
        if (double(k) * kOutRate / double(n) > 22050)
            high += e;
    }
    // The ratio is at most 1, so the result is 0 dB or below, and a lower figure means better
    // image rejection.
    return 10 * std::log10(high / total);
}

// SNR of a 1 kHz sine after conversion: fit a, b, c in a sin + b cos + c
// over the steady middle and compare the rest with the sine.
double snr_db(Convert convert, int quality)
{
    // Two seconds, long enough to leave a steady middle once both ends are cut away.
    const auto in = stereo(size_t(kInRate) * 2, [](double t) { return 0.5 * std::sin(2 * M_PI * 1000 * t); });
    std::vector<float> out;
    convert(in, quality, out);
    // Frames 12000 to 84000, from 0.25 s to 1.75 s, unless the output is shorter. This keeps the
    // start and end of the signal, where the filter runs over its edges, out of the fit.
    const size_t first = kOutRate / 4, last = std::min(out.size() / 2, size_t(kOutRate) * 7 / 4);
    // Sums of products for the fit: s, c and y stand for sine, cosine and output, 1 for the
    // constant term, and m counts the samples.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, s1 = 0, c1 = 0, y1 = 0, m = 0;
    for (size_t i = first; i < last; i++) {
        // The phase advances at the output rate, 48 samples per cycle of 1 kHz. Only the left
        // channel is read.
        const double t = 2 * M_PI * 1000 * double(i) / kOutRate, s = std::sin(t), c = std::cos(t), y = out[2 * i];
        ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c, s1 += s, c1 += c, y1 += y, m += 1;
    }
    // Normal equations of [s c 1]; solved by Cramer's rule.
    const double A[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, m}}, B[3] = {ys, yc, y1};
    // Expansion along the first row.
    auto det = [](const double M[3][3]) {
        return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
               M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    };
    double x[3];
    // For unknown k, column k of A is replaced by B. The full range of 72000 samples is 1500 whole
    // cycles, so A is close to diagonal, with ss and cc near 36000 and m = 72000, and det(A) is
    // far from zero.
    for (int k = 0; k < 3; k++) {
        double M[3][3];
        // A fresh copy each time, as the column replaced for the previous unknown must not remain.
        std::memcpy(M, A, sizeof(M));
        for (int r = 0; r < 3; r++)
            M[r][k] = B[r];
        x[k] = det(M) / det(A);
    }
    double sig = 0, err = 0;
    for (size_t i = first; i < last; i++) {
        const double t = 2 * M_PI * 1000 * double(i) / kOutRate;
        // Sine and cosine together absorb any delay or gain of the converter, and x[2] absorbs an
        // offset. None of these is therefore counted as noise.
        const double fit = x[0] * std::sin(t) + x[1] * std::cos(t) + x[2];
        sig += fit * fit;
        err += (out[2 * i] - fit) * (out[2 * i] - fit);
    }
    return 10 * std::log10(sig / err);
}

// Times the conversion of the ten minutes, then measures the quality of the same converter with
// the same setting. The quality runs come after the timed loop and do not affect the speed
// figures.
void whole_signal(benchmark::State &state, Convert convert, int quality)
{
    const auto &in = ten_minutes();
    // The output's pages are touched once before the timing starts.
    std::vector<float> out(size_t(double(in.size()) * kOutRate / kInRate) + 4 * kBlock, 1.0f);
    // Taken from out after each pass, because the converter decides the final length.
    size_t produced = 0;
    for (auto _ : state) {
        // The converter resizes out to the same size it was created with, and later to less, so
        // the vector's storage is reused and no allocation is timed.
        convert(in, quality, out);
        produced = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(float)));
    // A rate counter is divided by the measured time: one pass of 600 s of sound that takes 2 s
    // shows as 300.
    state.counters["realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["out_frames"] = double(produced / 2);
    state.counters["image_dB"] = image_db(convert, quality);
    state.counters["snr_dB"] = snr_db(convert, quality);
}

// The last argument is the filter length for run_pxr and the recipe for run_soxr. One iteration is
// enough, as a pass already covers ten minutes.
BENCHMARK_CAPTURE(whole_signal, korvid_filter16, run_pxr, 16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(whole_signal, korvid_filter32, run_pxr, 32)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(whole_signal, soxr_hq, run_soxr, SOXR_HQ)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(whole_signal, soxr_vhq, run_soxr, SOXR_VHQ)->Unit(benchmark::kMillisecond)->Iterations(1);

/* ---- one-step conversions next to memcpy --------------------------------- */

constexpr int kFrames = 4096;

// Both rates are 48000, so only the sample format and the channel layout change and no rate
// conversion is timed.
void convert_call(benchmark::State &state, MxSampleFormat in_fmt, uint64_t in_layout, MxSampleFormat out_fmt,
                  uint64_t out_layout)
{
    PXResampler *s = pxr_alloc_set_opts(nullptr, int64_t(out_layout), out_fmt, 48000, int64_t(in_layout), in_fmt,
                                        48000, 0, nullptr);
    pxr_init(s);
    const int ic = mx_get_channel_layout_nb_channels(in_layout), oc = mx_get_channel_layout_nb_channels(out_layout);
    // Frames times channels times bytes per sample: stereo s16 to float takes 16384 bytes in and
    // gives 32768 out.
    std::vector<uint8_t> in(size_t(kFrames) * ic * mx_get_bytes_per_sample(in_fmt));
    std::vector<uint8_t> out(size_t(kFrames) * oc * mx_get_bytes_per_sample(out_fmt));
    std::mt19937 rng(3);
    // With every byte at most 0x3F, a float is positive and no larger than 0x3F3F3F3F, about 0.75,
    // so there are no infinities or NaNs to slow or distort the run.
    for (auto &b : in)
        b = uint8_t(rng() & 0x3F); // small floats and integers alike
    const uint8_t *ip[] = {in.data()};
    uint8_t *op[] = {out.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pxr_convert(s, op, kFrames, ip, kFrames));
        benchmark::ClobberMemory();
    }
    // Counts output bytes, which makes the rate comparable with memcpy_output at the same size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
    pxr_free(&s);
}

// The yardstick for convert_call: a plain copy of as many bytes as the conversion writes.
void memcpy_output(benchmark::State &state, size_t bytes)
{
    std::vector<uint8_t> in(bytes, 1), out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK_CAPTURE(convert_call, s16_to_flt_stereo, MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLT,
                  MX_CH_LAYOUT_STEREO);
// 4096 * 2 * 4 = 32768 bytes, the output size of the conversion registered just before.
BENCHMARK_CAPTURE(memcpy_output, flt_stereo, size_t(kFrames) * 2 * sizeof(float));
BENCHMARK_CAPTURE(convert_call, stereo_to_mono_flt, MX_SAMPLE_FMT_FLT, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLT,
                  MX_CH_LAYOUT_MONO);
BENCHMARK_CAPTURE(convert_call, stereo_to_mono_fltp, MX_SAMPLE_FMT_FLTP, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLTP,
                  MX_CH_LAYOUT_MONO);
BENCHMARK_CAPTURE(memcpy_output, flt_mono, size_t(kFrames) * sizeof(float));

/* ---- kernels, one benchmark per kernel and instruction set --------------- */

struct Isa {
    const char *name;
    // All of these must be present in the processor, and they are the only ones handed to the
    // kernel setup.
    int flags;
};
// Benchmarks pick a row by index through their first argument: 0 is c, 1 is sse2, 2 is avx2.
constexpr Isa kIsas[] = {{"c", 0}, {"sse2", MX_CPU_FLAG_SSE2}, {"avx2", MX_CPU_FLAG_SSE2 | MX_CPU_FLAG_AVX | MX_CPU_FLAG_AVX2}};

// Fills k for one row of kIsas. On false the run is already marked as skipped and k is untouched,
// so the caller must return at once.
bool table_for(benchmark::State &state, int isa, PxrKernels *k)
{
    // Compares against the full mask, so one missing flag is enough to skip. The c row has no
    // flags and passes on any processor.
    if ((mx_get_cpu_flags() & kIsas[isa].flags) != kIsas[isa].flags) {
        state.SkipWithError("the processor lacks this instruction set");
        return false;
    }
    // The C table goes in first and the x86 setup works on top of it, limited to the flags of the
    // row and not to all that the processor offers.
    kv::pxr_kernels_init_c(k);
    kv::pxr_kernels_init_x86(k, kIsas[isa].flags);
    return true;
}

// Dot products of one filter phase (22 taps: 48 kHz to 44.1 kHz).
template <typename T> void dot(benchmark::State &state)
{
    PxrKernels k;
    if (!table_for(state, int(state.range(0)), &k))
        return;
    constexpr int taps = 22;
    // The 22 spare samples cover the highest start, 4095, whose last tap reads index 4116 of 4118.
    std::vector<T> src(4096 + taps), filter(24);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = T(i % 97);
    for (size_t i = 0; i < filter.size(); i++)
        filter[i] = T(int(i) - 11);
    size_t pos = 0;
    for (auto _ : state) {
        // Decided at compile time, so each instance contains only the call whose pointer types
        // match T.
        if constexpr (std::is_same_v<T, int16_t>)
            benchmark::DoNotOptimize(k.dot_s16(src.data() + pos, filter.data(), taps));
        else if constexpr (std::is_same_v<T, float>)
            benchmark::DoNotOptimize(k.dot_flt(src.data() + pos, filter.data(), taps));
        else
            benchmark::DoNotOptimize(k.dot_dbl(src.data() + pos, filter.data(), taps));
        // Moving on by one sample per call makes the loads meet every alignment, as they do in
        // real filtering. The mask returns to 0 after 4095.
        pos = (pos + 1) & 4095;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * taps * int64_t(sizeof(T)));
    state.SetLabel(kIsas[state.range(0)].name);
}
BENCHMARK(dot<int16_t>)->DenseRange(0, 2);
BENCHMARK(dot<float>)->DenseRange(0, 2);
BENCHMARK(dot<double>)->DenseRange(0, 2);

// Conversion kernels over one contiguous plane: [out][in] by packed type.
void conv_kernel(benchmark::State &state)
{
    PxrKernels k;
    if (!table_for(state, int(state.range(0)), &k))
        return;
    // The output type comes first, as in the table's indices, so the arguments {3}, {1} mean s16
    // to flt.
    const int out = int(state.range(1)), in = int(state.range(2));
    // Bytes per sample for each packed type index: 1 is s16, 2 is s32 and 3 is flt.
    constexpr int sizes[5] = {1, 2, 4, 4, 8};
    std::vector<uint8_t> src(size_t(kFrames) * sizes[in], 0x11), dst(size_t(kFrames) * sizes[out]);
    for (auto _ : state) {
        k.conv[out][in](dst.data(), src.data(), sizes[out], sizes[in], kFrames);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
    state.SetLabel(kIsas[state.range(0)].name);
}
// s16 -> flt, flt -> s16, flt -> s32, s32 -> flt
BENCHMARK(conv_kernel)->ArgsProduct({{0, 1, 2}, {3}, {1}})->ArgsProduct({{0, 1, 2}, {1}, {3}})
    ->ArgsProduct({{0, 1, 2}, {2}, {3}})->ArgsProduct({{0, 1, 2}, {3}, {2}});

// Mixers of every internal type: two planes into one (stereo to mono, and
// dither), one plane of interleaved pairs into one, and 5.1 to stereo.
// Coefficients 0.5 (16384 for the integers) and, for 16 bits, 1.0 (32768,
// the dither sum, past the 16-bit multiply-adds). For 32 bits also one scaled
// plane and 7.1 to stereo.
template <typename T> void mixers(benchmark::State &state)
{
    PxrKernels k;
    if (!table_for(state, int(state.range(0)), &k))
        return;
    // The kernel tables are indexed by internal type, and T fixes that index at compile time.
    // Anything but the first three falls to double.
    constexpr int kt = std::is_same_v<T, int16_t> ? PXR_KT_S16 : std::is_same_v<T, int32_t> ? PXR_KT_S32
                       : std::is_same_v<T, float> ? PXR_KT_FLT : PXR_KT_DBL;
    using C = std::conditional_t<std::is_integral_v<T>, int32_t, T>;
    // Selects the mixer and also indexes names below, so the two must be kept in step.
    const int which = int(state.range(1));
    // Planes are twice kFrames long because the pair mixer takes 4096 interleaved pairs, 8192
    // samples, from a single plane.
    std::vector<std::vector<T>> in(8, std::vector<T>(2 * kFrames, T(3)));
    std::vector<T> o0(kFrames), o1(kFrames);
    // The integer mixers take 32-bit coefficients, so 32768 can be stored although it exceeds a
    // 16-bit sample.
    std::vector<C> coeff(2 * PXR_CH_MAX, std::is_integral_v<T> ? C(which == 3 ? 32768 : 16384) : C(0.5));
    const uint8_t *ip[8];
    for (int c = 0; c < 8; c++)
        ip[c] = reinterpret_cast<const uint8_t *>(in[c].data());
    uint8_t *op[2] = {reinterpret_cast<uint8_t *>(o0.data()), reinterpret_cast<uint8_t *>(o1.data())};
    for (auto _ : state) {
        // Case 3 runs the same kernel as case 0 and differs only in its coefficients.
        if (which == 0 || which == 3)
            k.mix_2_1[kt](o0.data(), ip[0], ip[1], &coeff[0], &coeff[1], kFrames);
        else if (which == 1)
            k.mix_pair[kt](o0.data(), ip[0], &coeff[0], &coeff[1], kFrames);
        else if (which == 2)
            k.mix_6to2[kt](op, ip, coeff.data(), kFrames);
        else if (which == 4)
            k.mix_1_1[kt](o0.data(), ip[0], &coeff[0], kFrames);
        else
            k.mix_8to2[kt](op, ip, coeff.data(), kFrames);
        benchmark::ClobberMemory();
    }
    // Counts the bytes written. For 16 bits that is 8192 per pass, or 16384 for the mixers with
    // two output planes.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * int64_t(sizeof(T)) *
                            (which == 2 || which == 5 ? 2 : 1));
    static const char *const names[] = {"two planes", "pairs", "6 to 2", "two planes, 1.0", "one plane", "8 to 2"};
    state.SetLabel(std::string(kIsas[state.range(0)].name) + " " + names[which]);
}
// Case 3 is registered for 16 bits alone, cases 4 and 5 for 32 bits alone.
BENCHMARK(mixers<int16_t>)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}});
BENCHMARK(mixers<int32_t>)->ArgsProduct({{0, 1, 2}, {4, 0, 1, 2, 5}});
BENCHMARK(mixers<float>)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});
BENCHMARK(mixers<double>)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

} // namespace
