// The resampler context: the conversion chain it builds, the remix matrix,
// the filter's shape, flushing, timestamp compensation, dither, and the
// errors of bad options and calls.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "libmxutil/cpu.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libpxresample/pxresample_internal.h"
#include "pxr_test_util.h"

namespace {

using pxrtest::Ctx;
using pxrtest::make;
using pxrtest::Messages;

TEST(Resampler, ClassAndVersion)
{
    // The checks up to the cutoff read a context straight from pxr_alloc, so they pin the defaults
    // that other tests in this file calculate with: 16 taps before scaling, 2^10 phases and a
    // cutoff of 0.8.
    EXPECT_STREQ(pxr_get_class()->class_name, "PXResampler");
    EXPECT_EQ(pxresample_version(), 0x000F64u);
    Ctx s(pxr_alloc());
    ASSERT_TRUE(s);
    int64_t v = 0;
    double d = 0;
    EXPECT_EQ(mx_opt_get_int(s.get(), "filter_size", 0, &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(mx_opt_get_int(s.get(), "phase_shift", 0, &v), 0);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(mx_opt_get_double(s.get(), "cutoff", 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, 0.8);
    EXPECT_EQ(mx_opt_get_double(s.get(), "min_comp", 0, &d), 0);
    EXPECT_EQ(float(d), FLT_MAX);
    // Long and short names share their field; layouts take names.
    EXPECT_EQ(mx_opt_set(s.get(), "in_channel_layout", "5.1", 0), 0);
    // Written under the long name and read under the short one, which works only if both reach the
    // same field.
    EXPECT_EQ(mx_opt_get_int(s.get(), "icl", 0, &v), 0);
    EXPECT_EQ(v, int64_t(MX_CH_LAYOUT_5POINT1_BACK));
    EXPECT_EQ(mx_opt_set(s.get(), "dither_method", "triangular_hp", 0), 0);
    EXPECT_EQ(mx_opt_get_int(s.get(), "dither_method", 0, &v), 0);
    EXPECT_EQ(v, PXR_DITHER_TRIANGULAR_HIGHPASS);
    EXPECT_EQ(mx_opt_set(s.get(), "flags", "res", 0), 0);
    EXPECT_EQ(mx_opt_get_int(s.get(), "pxr_flags", 0, &v), 0);
    EXPECT_EQ(v, PXR_FLAG_RESAMPLE);
}

TEST(Resampler, IdentityIsOneConverterAndACopy)
{
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100);
    ASSERT_EQ(pxr_init(s.get()), 0);
    // With equal rates, layouts and formats, a single converter takes input to output, and no
    // input stage, remix or filter is set up.
    EXPECT_NE(s->full_convert, nullptr);
    EXPECT_EQ(s->in_convert, nullptr);
    EXPECT_EQ(s->resample, nullptr);
    EXPECT_EQ(s->rematrix, 0);
    // Packed stereo holds two values per sample, while pxr_convert counts samples per channel:
    // 2000 values are passed as 1000.
    std::vector<int16_t> in(2 * 1000), out(2 * 1000);
    std::iota(in.begin(), in.end(), -1000);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    ASSERT_EQ(pxr_convert(s.get(), op, 1000, ip, 1000), 1000);
    EXPECT_EQ(in, out);
}

TEST(Resampler, FiveOneToStereoCoefficients)
{
    // The weights of one output row add up to 1 + 0.7071 + 0.7071 = 2.4142. Dividing by that for
    // integer output gives 0.4142 for the front channel and 0.2929 for centre and back, so full
    // scale on every input still fits.
    const double s2 = 0.7071067811865476, sum = 1 + 2 * s2;
    for (MxSampleFormat osf : {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_FLT}) {
        Ctx s = make(MX_CH_LAYOUT_STEREO, osf, 48000, MX_CH_LAYOUT_5POINT1_BACK, MX_SAMPLE_FMT_FLTP, 48000);
        ASSERT_EQ(pxr_init(s.get()), 0);
        const double k = osf == MX_SAMPLE_FMT_S16 ? 1 / sum : 1; // only integer output is normalised
        // Inputs in layout order: FL FR FC LFE BL BR.
        const double fl[6] = {1, 0, s2, 0, s2, 0}, fr[6] = {0, 1, s2, 0, 0, s2};
        // The matrix is indexed by output first, then input. The zero at index 3 means that the
        // LFE channel is dropped from both outputs.
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(s->matrix[0][i], fl[i] * k, 1e-6) << i;
            EXPECT_NEAR(s->matrix[1][i], fr[i] * k, 1e-6) << i;
        }
        EXPECT_NE(s->mix_any, nullptr) << "the six-to-two mixer serves mirrored rows";

        std::vector<std::vector<float>> in(6, std::vector<float>(50));
        // Channel c peaks at 0.1 * (c + 1) and starts at its own phase, so a swapped or missing
        // channel changes the sums. The larger sum, on the right, stays below 0.2 + 0.7071 * (0.3
        // + 0.6) = 0.84 and does not clip.
        for (int c = 0; c < 6; c++)
            for (int i = 0; i < 50; i++)
                in[c][i] = 0.1f * float(c + 1) * std::sin(0.3f * float(i + c));
        std::vector<float> out(100);
        std::vector<int16_t> out16(100);
        std::vector<const uint8_t *> ip;
        for (auto &p : in)
            ip.push_back(reinterpret_cast<const uint8_t *>(p.data()));
        uint8_t *op[] = {osf == MX_SAMPLE_FMT_S16 ? reinterpret_cast<uint8_t *>(out16.data())
                                                  : reinterpret_cast<uint8_t *>(out.data())};
        ASSERT_EQ(pxr_convert(s.get(), op, 50, ip.data(), 50), 50);
        for (int i = 0; i < 50; i++) {
            const double l = (in[0][i] + s2 * in[2][i] + s2 * in[4][i]) * k;
            const double r = (in[1][i] + s2 * in[2][i] + s2 * in[5][i]) * k;
            if (osf == MX_SAMPLE_FMT_S16) {
                // The tolerance of 1.5 steps covers the rounding to 16 bits and the precision of
                // the coefficients.
                EXPECT_NEAR(out16[2 * i], l * 32768, 1.5) << i;
                EXPECT_NEAR(out16[2 * i + 1], r * 32768, 1.5) << i;
            } else {
                EXPECT_NEAR(out[2 * i], l, 1e-6) << i;
                EXPECT_NEAR(out[2 * i + 1], r, 1e-6) << i;
            }
        }
    }
}

TEST(Resampler, MonoToStereoIsNotNormalised)
{
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 8000, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16, 8000);
    ASSERT_EQ(pxr_init(s.get()), 0);
    // A row with the single weight 0.7071 adds up to less than 1, so it stays as it is even though
    // the output is integer.
    EXPECT_FLOAT_EQ(s->matrix[0][0], 0.70710678f);
    EXPECT_FLOAT_EQ(s->matrix[1][0], 0.70710678f);
    // Traced with the formula below: 10000 gives 7071, -10000 gives -7071, 32767 gives 23169 and
    // -32768 gives -23170. The shift rounds towards minus infinity, which the negative values
    // exercise.
    const int16_t in[4] = {10000, -10000, 32767, -32768};
    int16_t out[8];
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
    ASSERT_EQ(pxr_convert(s.get(), op, 4, ip, 4), 4);
    for (int i = 0; i < 4; i++) {
        // 16-bit mixing: (x * round(c * 32768) + 2^14) >> 15.
        const int16_t want = int16_t((int64_t(in[i]) * 23170 + 16384) >> 15);
        EXPECT_EQ(out[2 * i], want);
        EXPECT_EQ(out[2 * i + 1], want);
    }
}

// Packed stereo to mono goes through the one-pass pair mixer; it gives the
// bytes of the planar path (input planes, remix, output), with the vector
// kernels and with the reference, for every internal type and with odd
// block lengths.
template <typename T> void stereo_to_mono_case(MxSampleFormat packed, MxSampleFormat planar, const char *opts)
{
    // The fixed seed makes both layouts carry the same values. Floats run to 1.1, past full scale,
    // and 16-bit samples take the low bits of the generator, so the whole range up to both
    // extremes can occur.
    std::mt19937 rng(4711);
    constexpr int n = 1000;
    std::vector<T> inter(2 * n);
    std::vector<std::vector<T>> planes(2, std::vector<T>(n));
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 2; c++) {
            T v;
            if constexpr (std::is_floating_point_v<T>)
                v = T(std::uniform_real_distribution<double>(-1.1, 1.1)(rng));
            else
                v = T(rng());
            inter[2 * i + c] = planes[c][i] = v;
        }
    // The CPU flags are global to the process, so they are saved here and put back at the end.
    // Zero selects the plain reference code. The contexts are made inside the loop so that their
    // setup happens under the flags being tested.
    const int saved = mx_get_cpu_flags();
    for (const int flags : {saved, 0}) {
        mx_force_cpu_flags(flags);
        Ctx a = make(MX_CH_LAYOUT_MONO, packed, 48000, MX_CH_LAYOUT_STEREO, packed, 48000, opts);
        Ctx b = make(MX_CH_LAYOUT_MONO, planar, 48000, MX_CH_LAYOUT_STEREO, planar, 48000, opts);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(pxr_init(a.get()), 0);
        ASSERT_EQ(pxr_init(b.get()), 0);
        // Without these two checks the comparison could pass with both contexts on the same path.
        EXPECT_NE(a->mix_pair, nullptr);
        EXPECT_EQ(b->mix_pair, nullptr);
        std::vector<T> oa(n), ob(n);
        // The lengths run 1, 4, 13, 40, 60, 59, 56 and so on, between 1 and 61, so blocks end at
        // odd places relative to a vector's width. The position must advance by the old length
        // before the next one is worked out.
        for (int pos = 0, len = 1; pos < n; pos += len, len = len * 3 % 61 + 1) {
            len = std::min(len, n - pos);
            const uint8_t *ia[] = {reinterpret_cast<const uint8_t *>(inter.data() + 2 * pos)};
            const uint8_t *ib[] = {reinterpret_cast<const uint8_t *>(planes[0].data() + pos),
                                   reinterpret_cast<const uint8_t *>(planes[1].data() + pos)};
            uint8_t *pa[] = {reinterpret_cast<uint8_t *>(oa.data() + pos)};
            uint8_t *pb[] = {reinterpret_cast<uint8_t *>(ob.data() + pos)};
            ASSERT_EQ(pxr_convert(a.get(), pa, len, ia, len), len);
            ASSERT_EQ(pxr_convert(b.get(), pb, len, ib, len), len);
        }
        // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(oa.data(), ob.data(), sizeof(T) * n), 0) << mx_get_sample_fmt_name(packed) << " flags " << flags;
    }
    mx_force_cpu_flags(saved);
}

TEST(Resampler, PackedStereoToMonoInOnePass)
{
    stereo_to_mono_case<int16_t>(MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S16P, nullptr);
    stereo_to_mono_case<float>(MX_SAMPLE_FMT_FLT, MX_SAMPLE_FMT_FLTP, nullptr);
    stereo_to_mono_case<double>(MX_SAMPLE_FMT_DBL, MX_SAMPLE_FMT_DBLP, nullptr);
    stereo_to_mono_case<int16_t>(MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S16P, "rmvol=3"); // 1.5 = 49152: past 16 bits
}

TEST(Resampler, FilterShapeFor48kTo44k)
{
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 48000);
    ASSERT_EQ(pxr_init(s.get()), 0);
    ASSERT_NE(s->resample, nullptr);
    // This is 0.735. The 22 taps below match 16 / 0.735 = 21.8 rounded up: a lower cutoff relative
    // to the input needs a longer filter.
    EXPECT_DOUBLE_EQ(s->resample->factor, 0.8 * 44100 / 48000);
    EXPECT_EQ(s->resample->filter_length, 22);
    // The row is padded from 22 taps to the next multiple of 8. Code that steps from phase to
    // phase must use this stride and not the length.
    EXPECT_EQ(s->resample->filter_alloc, 24);
    EXPECT_EQ(s->resample->phase_mask, 1023);
    // The start lies (22 - 1) / 2 = 10 whole samples before the first input, counted in phases:
    // -10 * 1024. This centres the filter on the first sample.
    EXPECT_EQ(s->resample->index, -10240);
    EXPECT_EQ(s->int_sample_fmt, MX_SAMPLE_FMT_S16P);

    // Re-initialising for another ratio of the same factor keeps the bank
    // but takes the new ratio.
    Ctx u = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLT, 96000, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLT, 8000);
    ASSERT_EQ(pxr_init(u.get()), 0);
    // The pointer is kept to show after the second pxr_init that the bank was not rebuilt.
    const uint8_t *bank = u->resample->filter_bank;
    ASSERT_EQ(mx_opt_set_int(u.get(), "osr", 48000, 0), 0);
    ASSERT_EQ(pxr_init(u.get()), 0);
    EXPECT_EQ(u->resample->filter_bank, bank);
    // The quotient is the advance per output sample in phases, here 170.67. The old ratio would
    // give 85.33, so a kept bank with a stale step is caught.
    EXPECT_EQ(double(u->resample->dst_incr) / u->resample->src_incr, 8000.0 * 1024 / 48000);

    // The internal format follows a new input format; one the caller set stays.
    ASSERT_EQ(mx_opt_set_int(s.get(), "isf", MX_SAMPLE_FMT_DBL, 0), 0);
    ASSERT_EQ(pxr_init(s.get()), 0);
    // Double input moves the automatic choice from S16P to DBLP. After tsf is set explicitly,
    // going back to 16-bit input no longer changes it.
    EXPECT_EQ(s->int_sample_fmt, MX_SAMPLE_FMT_DBLP);
    ASSERT_EQ(mx_opt_set_int(s.get(), "tsf", MX_SAMPLE_FMT_FLTP, 0), 0);
    ASSERT_EQ(mx_opt_set_int(s.get(), "isf", MX_SAMPLE_FMT_S16, 0), 0);
    ASSERT_EQ(pxr_init(s.get()), 0);
    EXPECT_EQ(s->int_sample_fmt, MX_SAMPLE_FMT_FLTP);
}

TEST(Resampler, FlushMirrorsTheBufferedTail)
{
    Ctx s = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16P, 48000, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16P, 44100);
    ASSERT_EQ(pxr_init(s.get()), 0);
    int16_t in[10];
    for (int i = 0; i < 10; i++)
        in[i] = int16_t(1000 * (i + 1));
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
    // Null output with no room only stores the samples. They stay in the input buffer, where the
    // flush finds them.
    ASSERT_EQ(pxr_convert(s.get(), nullptr, 0, ip, 10), 0);
    EXPECT_EQ(s->in_buffer_count, 10);
    int16_t out[64];
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
    // 19 taps from position -9 in steps of 44100/48000: with 15 samples
    // (10 and 5 mirrored) the positions up to -4 fit, 7 outputs (without the
    // mirrored ones only the first would).
    const int16_t *buf = reinterpret_cast<const int16_t *>(s->in_buffer.ch[0]);
    // The seven positions are -9, -8.08, -7.16, -6.24, -5.33, -4.41 and -3.49. The last starts at
    // whole sample -4 and ends at -4 + 18 = 14, the last one buffered. The next would start at -3
    // and need sample 15.
    ASSERT_EQ(pxr_convert(s.get(), op, 64, nullptr, 0), 7);
    // The tail is mirrored in place behind the 10 real samples, with the last one repeated: 10000,
    // 9000, 8000, 7000, 6000.
    for (int j = 0; j < 5; j++)
        EXPECT_EQ(buf[10 + j], in[9 - j]) << j;
    // The mark stays set after the tail has been mirrored, and a second flush yields nothing.
    EXPECT_EQ(s->flushed, 1);
    EXPECT_EQ(pxr_convert(s.get(), op, 64, nullptr, 0), 0);
}

TEST(Resampler, CuttingTheInputDoesNotChangeTheOutput)
{
    // A pipeline with buffering but no filter: 5.1 float to stereo s16, fed
    // in random blocks with random output room.
    auto run = [](uint32_t seed, int max_block) {
        Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16P, 32000, MX_CH_LAYOUT_5POINT1_BACK, MX_SAMPLE_FMT_FLTP,
                     32000);
        EXPECT_EQ(pxr_init(s.get()), 0);
        // The noise has its own fixed seed, so two runs differ only in how run_blocks cuts it.
        std::vector<std::vector<float>> in(6, std::vector<float>(3000));
        std::mt19937 rng(77);
        for (auto &p : in)
            for (auto &v : p)
                v = std::uniform_real_distribution<float>(-0.4f, 0.4f)(rng);
        return pxrtest::run_blocks<float, int16_t>(s.get(), in, 2, seed, max_block);
    };
    // run_blocks gives room for everything; cut the output room too.
    const auto a = run(5, 1), b = run(6, 500);
    // The first run went in one sample at a time, the second in blocks of up to 500. Rates are
    // equal, so 3000 samples in must give 3000 out.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].size(), 3000u);
    EXPECT_EQ(a, b);

    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100);
    ASSERT_EQ(pxr_init(s.get()), 0);
    std::vector<int16_t> in(2 * 100), out(2 * 100);
    std::iota(in.begin(), in.end(), 0);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    ASSERT_EQ(pxr_convert(s.get(), op, 30, ip, 100), 30); // 70 kept inside
    // With the sample rate as the time base, the delay reads directly as a sample count.
    EXPECT_EQ(pxr_get_delay(s.get(), 44100), 70);
    // The offset counts single values: 30 stereo samples already written are 60 of them. The flush
    // then fills the remaining 70 samples, and the whole signal must match.
    uint8_t *op2[] = {reinterpret_cast<uint8_t *>(out.data() + 60)};
    ASSERT_EQ(pxr_convert(s.get(), op2, 70, nullptr, 0), 70);
    EXPECT_EQ(in, out);
}

TEST(Resampler, LongBlocksAreFilteredInRunsOfAddressableLength)
{
    // 1.5 million samples in one call pass what one filter run can address
    // in phases (1 << 20 at phase shift 10); the general path (linear
    // interpolation) is cut into runs and gives what smaller blocks give.
    std::vector<std::vector<int16_t>> in(1, std::vector<int16_t>(1500000));
    std::mt19937 rng(11);
    for (auto &v : in[0])
        v = int16_t(std::uniform_int_distribution<int>(-9000, 9000)(rng));
    // Converts the signal in blocks of the given size without a flush, so both runs end with the
    // same input consumed and the same tail still inside.
    auto run = [&](int block) {
        Ctx s = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16P, 48000, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16P, 44100,
                     "linear_interp=1");
        EXPECT_EQ(pxr_init(s.get()), 0);
        // The expected output is 1500000 * 48000 / 44100 = 1632653 samples, so this leaves room to
        // spare and no call is held back by its output.
        std::vector<int16_t> out(1700000);
        size_t done = 0;
        for (size_t pos = 0; pos < in[0].size(); pos += block) {
            const int n = int(std::min<size_t>(block, in[0].size() - pos));
            const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in[0].data() + pos)};
            uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data() + done)};
            const int got = pxr_convert(s.get(), op, int(out.size() - done), ip, n);
            // ASSERT cannot be used in a lambda that returns a value, so a failure is only
            // recorded. The clamp on the next line then keeps an error code from moving the write
            // position backwards.
            EXPECT_GE(got, 0);
            done += size_t(std::max(got, 0));
        }
        out.resize(done);
        return out;
    };
    // The second run takes four calls, three of 400000 samples and one of 300000. Equality with
    // the single call shows that no state is lost where the filter runs meet.
    const auto whole = run(1500000), cut = run(400000);
    EXPECT_NEAR(double(whole.size()), 1500000.0 * 48000 / 44100, 20);
    EXPECT_EQ(whole, cut);
}

TEST(Resampler, TimestampGapInsertsSilence)
{
    Ctx s = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16, 44100,
                 "min_comp=0.001:min_hard_comp=0.1");
    ASSERT_EQ(pxr_init(s.get()), 0);
    // Timestamps count in 1 / (input rate * output rate) seconds, so n samples last n * 44100
    // units here.
    const int64_t unit = 44100; // one input sample in 1/(44100 * 44100) s
    std::vector<int16_t> in(1024, 1234), out(40000);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    EXPECT_EQ(pxr_next_pts(s.get(), 0), 0);
    ASSERT_EQ(pxr_convert(s.get(), op, 1024, ip, 1024), 1024);
    // The next block comes 0.5 s late: 22050 samples of silence go first.
    EXPECT_EQ(pxr_next_pts(s.get(), (1024 + 22050) * unit), 1024 * unit);
    // Filling with -1 shows that the silence is really written and not left over in the buffer.
    std::fill(out.begin(), out.end(), int16_t(-1));
    ASSERT_EQ(pxr_convert(s.get(), op, 40000, ip, 1024), 22050 + 1024);
    for (int i = 0; i < 22050; i++)
        ASSERT_EQ(out[i], 0) << i;
    for (int i = 22050; i < 22050 + 1024; i++)
        ASSERT_EQ(out[i], 1234) << i;
    // 0.2 s early: 8820 output samples are discarded, eight whole blocks
    // and 628 samples of the ninth.
    EXPECT_EQ(pxr_next_pts(s.get(), (2 * 1024 + 22050 - 8820) * unit), (2 * 1024 + 22050) * unit);
    // Eight blocks take 8192 of the 8820 samples to be dropped, which leaves 628. The ninth block
    // therefore gives 1024 - 628 = 396.
    for (int k = 0; k < 8; k++)
        ASSERT_EQ(pxr_convert(s.get(), op, 40000, ip, 1024), 0) << k;
    ASSERT_EQ(pxr_convert(s.get(), op, 40000, ip, 1024), 1024 - (8820 - 8 * 1024));
    // MX_NOPTS_VALUE asks for the next output time without correcting anything. The time went back
    // by 8820 samples and nine blocks added 9216, which puts it 396 samples after the last mark.
    EXPECT_EQ(pxr_next_pts(s.get(), MX_NOPTS_VALUE), (2 * 1024 + 22050 + 1024 - 628) * unit);

    // A discard longer than any buffer may be (ten hours) only eats input.
    ASSERT_EQ(pxr_drop_output(s.get(), 10 * 3600 * 44100), 0);
    // Three blocks are 3072 of 1587600000 samples to be discarded, so each still gives nothing.
    // The count of ten hours fits an int.
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(pxr_convert(s.get(), op, 40000, ip, 1024), 0) << k;
}

TEST(Resampler, SoftCompensationStaysWithinMaxSoftComp)
{
    Ctx s = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLTP, 44100, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLTP, 44100,
                 "min_comp=0.001:min_hard_comp=0.1:max_soft_comp=0.01");
    ASSERT_EQ(pxr_init(s.get()), 0);
    const int64_t unit = 44100;
    std::vector<float> in(44100, 0.25f), out(50000);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    pxr_next_pts(s.get(), 0);
    // Input and output rates are equal and the timestamps agree so far, so the sample count passes
    // unchanged. The drift set up next is under the hard limit of 0.1 s, so it is corrected by
    // changing speed and not by adding silence.
    ASSERT_EQ(pxr_convert(s.get(), op, 1000, ip, 1000), 1000);
    // 50 ms of drift asks for 2205 samples; 1% of one second is the limit.
    pxr_next_pts(s.get(), (1000 + 2205) * unit);
    ASSERT_NE(s->resample, nullptr) << "compensation switches resampling on";
    // The correction is spread over one second of output, the 44100 samples that the 1% limit
    // refers to. At most 441 of the 2205 samples asked for can be made up in that time.
    EXPECT_EQ(s->resample->compensation_distance, 44100);
    int total = 0;
    // 43 blocks stay within the compensation distance, so the changed speed holds throughout. A
    // step of 1014/1024 gives about 43000 * 1024 / 1014 = 43424 samples before the filter's delay
    // is taken off.
    for (int k = 0; k < 43; k++)
        total += pxr_convert(s.get(), op, 50000, ip, 1000);
    // 43000 input samples give at most 1% more (the step is an integer
    // fraction of a phase, 1014/1024 here, less the filter's delay).
    EXPECT_GE(total, 43000 + 380);
    EXPECT_LE(total, 43000 + 441);
}

TEST(Resampler, DitherFollowsTheGenerator)
{
    for (int method : {PXR_DITHER_RECTANGULAR, PXR_DITHER_TRIANGULAR, PXR_DITHER_TRIANGULAR_HIGHPASS}) {
        SCOPED_TRACE(method);
        // The options string is a temporary that lives until make returns, which is long enough
        // because make applies the options itself.
        Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16P, 8000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLTP, 8000,
                     ("dither_method=" + std::to_string(method) + ":dither_scale=4").c_str());
        ASSERT_EQ(pxr_init(s.get()), 0);
        // With silent input the output consists of the dither alone and can be compared value by
        // value.
        std::vector<std::vector<float>> in(2, std::vector<float>(300, 0.0f));
        std::vector<std::vector<int16_t>> out(2, std::vector<int16_t>(300));
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in[0].data()),
                               reinterpret_cast<const uint8_t *>(in[1].data())};
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(out[0].data()), reinterpret_cast<uint8_t *>(out[1].data())};
        ASSERT_EQ(pxr_convert(s.get(), op, 300, ip, 300), 300);
        for (int ch = 0; ch < 2; ch++) {
            // The generator written out: r = r * 1664525 + 1013904223.
            uint32_t r = 1942904875u << ch;
            // Two values beyond the block are needed because the highpass form reads v[j + 1] and
            // v[j + 2].
            std::vector<double> v(300 + 2);
            for (double &x : v) {
                // The unsigned product wraps modulo 2^32, which is part of the generator. The
                // division maps the state to 0..1.
                r = r * 1664525u + 1013904223u;
                x = r / 4294967295.0;
                if (method == PXR_DITHER_RECTANGULAR) {
                    x -= 0.5;
                } else {
                    // The triangular forms draw twice for each value. The difference of two
                    // uniform numbers lies in -1..1 with its peak at 0, where the rectangular form
                    // stays within -0.5..0.5.
                    r = r * 1664525u + 1013904223u;
                    x -= r / 4294967295.0;
                }
            }
            int nonzero = 0;
            for (int j = 0; j < 300; j++) {
                double n = v[j];
                // The weights -1, 2, -1 add up to zero, which removes the constant part of the
                // noise. Their squares add up to 6, so dividing by the root of 6 keeps the noise
                // power.
                if (method == PXR_DITHER_TRIANGULAR_HIGHPASS)
                    n = (2 * v[j + 1] - v[j] - v[j + 2]) / std::sqrt(6.0);
                // Narrowing to float before the final scaling matters: the rounding on the next
                // line has to see the same value as the library.
                const float noise = float(n * 4 / 32768); // scale 2^-15 times dither_scale, stored as float
                const int16_t want = int16_t(std::lrintf(noise * 32768.0f));
                ASSERT_EQ(out[ch][j], want) << "channel " << ch << " sample " << j;
                nonzero += want != 0;
            }
            // Guards against an empty success, since a generator that gave zeros everywhere would
            // otherwise only have to match zeros.
            EXPECT_GT(nonzero, 100);
        }
    }
}

TEST(Resampler, S32InternalRemixesAndDithers)
{
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 48000, MX_CH_LAYOUT_5POINT1_BACK, MX_SAMPLE_FMT_S32, 48000,
                 "tsf=7:dither_method=triangular");
    ASSERT_EQ(pxr_init(s.get()), 0);
    EXPECT_EQ(s->int_sample_fmt, MX_SAMPLE_FMT_S32P);
    std::vector<int32_t> in(6 * 64);
    // Front left is the one channel with a signal, at 2^30, half of full scale. In 16 bits that is
    // 16384, and the normalised weight 0.4142 brings it to about 6786.
    for (int i = 0; i < 64; i++)
        for (int c = 0; c < 6; c++)
            in[i * 6 + c] = (c == 0 ? 1 : 0) * (1 << 30);
    std::vector<int16_t> out(2 * 64);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    ASSERT_EQ(pxr_convert(s.get(), op, 64, ip, 64), 64);
    const double want = 16384 / (1 + 2 * 0.7071067811865476);
    for (int i = 0; i < 64; i++) {
        // Undithered output would be exact to rounding. The wider tolerance leaves room for
        // triangular noise of up to one step either way, which is also what the silent right
        // channel may contain.
        EXPECT_NEAR(out[2 * i], want, 2.5) << i;
        EXPECT_NEAR(out[2 * i + 1], 0, 2.5) << i;
    }
}

TEST(Resampler, ChannelMapPicksAndSilences)
{
    // The input layout is 0, so the number of channels comes from ich. uch then says how many
    // channels remain after the mapping.
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16P, 8000, 0, MX_SAMPLE_FMT_S16, 8000);
    ASSERT_EQ(mx_opt_set_int(s.get(), "ich", 3, 0), 0);
    ASSERT_EQ(mx_opt_set_int(s.get(), "uch", 2, 0), 0);
    // Each entry names the input channel to use at that position, and -1 gives silence. Of the
    // packed samples 1 2 3 and 4 5 6, the left output takes 3 and 6.
    static const int map[2] = {2, -1};
    ASSERT_EQ(pxr_set_channel_mapping(s.get(), map), 0);
    ASSERT_EQ(pxr_init(s.get()), 0);
    const int16_t in[6] = {1, 2, 3, 4, 5, 6};
    int16_t l[2], r[2];
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(l), reinterpret_cast<uint8_t *>(r)};
    ASSERT_EQ(pxr_convert(s.get(), op, 2, ip, 2), 2);
    EXPECT_EQ(l[0], 3);
    EXPECT_EQ(l[1], 6);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(pxr_set_channel_mapping(s.get(), map), MXERROR(EINVAL)) << "only before initialisation";
}

TEST(Resampler, CustomMatrix)
{
    Ctx s = make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLT, 8000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_FLT, 8000);
    // One row for the mono output, with a stride of 2. The weights are used as given: 0.25 * 1 -
    // 0.5 * 1 = -0.25, then 0.25 * 0.5 + 0.5 * 1 = 0.625.
    const double m[2] = {0.25, -0.5};
    ASSERT_EQ(pxr_set_matrix(s.get(), m, 2), 0);
    ASSERT_EQ(pxr_init(s.get()), 0);
    const float in[4] = {1, 1, 0.5f, -1};
    float out[2];
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
    ASSERT_EQ(pxr_convert(s.get(), op, 2, ip, 2), 2);
    EXPECT_FLOAT_EQ(out[0], -0.25f);
    EXPECT_FLOAT_EQ(out[1], 0.625f);
    EXPECT_EQ(pxr_set_matrix(s.get(), m, 2), MXERROR(EINVAL)) << "only before initialisation";
    EXPECT_EQ(pxr_set_matrix(nullptr, m, 2), MXERROR(EINVAL));
}

// Gains far beyond any use on full-scale 32-bit samples clip in the 32-bit
// internal format; the integer sums must not overflow on the way (the
// sanitizers stop on that in the reference, the vectors would wrap).
TEST(Resampler, HugeCustomGainsClipWithoutOverflow)
{
    // Six inputs at full scale with these gains add up to about 6 * 1e9 * 2^31 = 1.3e19, beyond
    // the 9.2e18 a signed 64-bit sum can hold.
    double m[2 * 6];
    for (double &v : m)
        v = 1e9;
    // The first sample is the largest value in all six planes and the second the smallest, so one
    // call drives the sum to both ends.
    int32_t planes[6][2];
    for (auto &p : planes) {
        p[0] = INT32_MAX;
        p[1] = INT32_MIN;
    }
    const uint8_t *ip[6];
    for (int c = 0; c < 6; c++)
        ip[c] = reinterpret_cast<const uint8_t *>(planes[c]);
    const int saved = mx_get_cpu_flags();
    for (const int flags : {saved, 0}) {
        mx_force_cpu_flags(flags);
        Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S32, 8000, MX_CH_LAYOUT_5POINT1, MX_SAMPLE_FMT_S32P, 8000);
        // The 32-bit internal format is set explicitly so that the integer mixer is the one under
        // test.
        ASSERT_EQ(mx_opt_set_int(s.get(), "tsf", MX_SAMPLE_FMT_S32P, 0), 0);
        ASSERT_EQ(pxr_set_matrix(s.get(), m, 6), 0);
        ASSERT_EQ(pxr_init(s.get()), 0);
        int32_t out[4];
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
        ASSERT_EQ(pxr_convert(s.get(), op, 2, ip, 2), 2);
        // The output is packed, so the first two values are left and right of the first sample and
        // must both clip high. The second sample clips low.
        EXPECT_EQ(out[0], INT32_MAX) << "flags " << flags;
        EXPECT_EQ(out[1], INT32_MAX) << "flags " << flags;
        EXPECT_EQ(out[2], INT32_MIN) << "flags " << flags;
        EXPECT_EQ(out[3], INT32_MIN) << "flags " << flags;
    }
    mx_force_cpu_flags(saved);
}

// One configuration that pxr_init must refuse. The formats are plain ints so that a row can hold
// numbers outside the enumeration, and the output side precedes the input side in each pair of
// fields.
struct BadInit {
    const char *name;
    int64_t ocl, icl;
    int osf, isf, osr, isr;
    const char *opts;
    int code;
    const char *message; // at error level, or nullptr for any
};

// Two sizes worked out: 2^22 rows of 224 doubles take about 7.5 GB, more than the allocator
// grants, and 2^27 phases times 22 taps is about 2.95e9, above the largest int.
const BadInit kBadInits[] = {
    {"input format above 9", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 1, 10, 44100, 44100, nullptr, MXERROR(EINVAL),
     "Requested input sample format 10 is invalid\n"},
    {"output format above 9", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 12, 1, 44100, 44100, nullptr,
     MXERROR(EINVAL), "Requested output sample format 12 is invalid\n"},
    {"packed internal format", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 1, 1, 44100, 48000, "tsf=3",
     MXERROR(EINVAL),
     "Requested sample format flt is not supported internally, S16/S32/FLT/DBL is supported\n"},
    {"no input layout or count", MX_CH_LAYOUT_STEREO, 0, 1, 1, 44100, 44100, "ich=0", -1,
     "Input channel count and layout are unset\n"},
    {"no layouts to remix with", 0, 0, 1, 1, 44100, 44100, "ich=23:och=2", -1,
     "Rematrix is needed but there is not enough information to do it\n"},
    {"asymmetric input layout", MX_CH_LAYOUT_STEREO, MX_CH_FRONT_LEFT, 1, 1, 44100, 44100, nullptr, MXERROR(EINVAL),
     "Input channel layout '1 channels (FL)' is not supported\n"},
    {"cutoff 0", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 1, 1, 44100, 48000, "cutoff=0", MXERROR(EINVAL), nullptr},
    {"bank beyond the allocator", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 4, 4, 44100, 48000,
     "phase_shift=22:filter_size=160", MXERROR(ENOMEM), nullptr}, // 2^22 rows of 224 doubles
    {"phase positions beyond an int", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 1, 1, 44100, 48000, "phase_shift=27",
     MXERROR(EINVAL), "Resampling phase shift 27 is too large for a filter of 22 taps\n"},
    {"no sample rate", MX_CH_LAYOUT_STEREO, MX_CH_LAYOUT_STEREO, 1, 1, 44100, 0, nullptr, MXERROR(EINVAL), nullptr},
};

TEST(Resampler, BadInitialisation)
{
    for (const BadInit &b : kBadInits) {
        SCOPED_TRACE(b.name);
        // The collector must exist before pxr_init so that the refusal is recorded. It clears the
        // shared list when constructed, so messages of an earlier row cannot satisfy this one.
        Messages log;
        // The context is built without make, which would hide a rejected options string behind a
        // null pointer. Here the string itself must be accepted, so the refusal comes from
        // pxr_init.
        Ctx s(pxr_alloc_set_opts(nullptr, b.ocl, MxSampleFormat(b.osf), b.osr, b.icl, MxSampleFormat(b.isf), b.isr, 0,
                                 nullptr));
        ASSERT_TRUE(s);
        if (b.opts) {
            ASSERT_GT(mx_set_options_string(s.get(), b.opts, "=", ":"), 0);
        }
        EXPECT_EQ(pxr_init(s.get()), b.code);
        if (b.message) {
            EXPECT_TRUE(log.has(MX_LOG_ERROR, b.message)) << log.dump();
        }
        // An uninitialised context converts nothing.
        int16_t buf[4] = {};
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(buf)};
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(buf)};
        EXPECT_EQ(pxr_convert(s.get(), op, 1, ip, 1), MXERROR(EINVAL));
    }
}

TEST(Resampler, BadCalls)
{
    Ctx s = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 48000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100);
    ASSERT_EQ(pxr_init(s.get()), 0);
    int16_t buf[8] = {};
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(buf)};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(buf)};
    EXPECT_EQ(pxr_convert(s.get(), op, -1, ip, 1), MXERROR(EINVAL));
    EXPECT_EQ(pxr_convert(s.get(), op, 1, ip, -1), MXERROR(EINVAL));
    // At 4 bytes per stereo sample this count is exactly 2^30 bytes. The call has to refuse it
    // before touching the input, which holds only four samples.
    EXPECT_EQ(pxr_convert(s.get(), op, 1, ip, (1 << 30) / 4), MXERROR(EINVAL)) << "more than 2^30 bytes a plane";
    // Three refusals surround one valid request: a negative distance, a correction over no
    // distance, and a correction as long as its distance. Ten samples over a hundred is accepted.
    EXPECT_EQ(pxr_set_compensation(s.get(), 1, -1), MXERROR(EINVAL));
    EXPECT_EQ(pxr_set_compensation(s.get(), 1, 0), MXERROR(EINVAL));
    EXPECT_EQ(pxr_set_compensation(s.get(), 100, 100), MXERROR(EINVAL)) << "the filter would stop advancing";
    EXPECT_EQ(pxr_set_compensation(s.get(), 10, 100), 0);
    EXPECT_EQ(pxr_set_compensation(nullptr, 0, 0), MXERROR(EINVAL));

    // A channel map entry outside the input.
    Ctx m = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 8000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 8000);
    static const int map[2] = {0, 2};
    ASSERT_EQ(pxr_set_channel_mapping(m.get(), map), 0);
    Messages log;
    // The mapping call accepts the array, and the range check comes at initialisation, when the
    // number of input channels is known. With two channels, index 2 is one too high.
    EXPECT_EQ(pxr_init(m.get()), MXERROR(EINVAL));
    EXPECT_TRUE(log.has(MX_LOG_ERROR, "Channel map entry 1 names input channel 2 of 2\n")) << log.dump();

    // The allocator's ceiling makes the input buffer fail cleanly.
    Ctx b = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 8000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 8000);
    ASSERT_EQ(pxr_init(b.get()), 0);
    std::vector<int16_t> big(2 * 100000);
    const uint8_t *bp[] = {reinterpret_cast<const uint8_t *>(big.data())};
    // With room for one output sample, nearly all of the 100000 input samples must be buffered.
    // They need about 400000 bytes against a ceiling of 65536.
    mx_max_alloc(1 << 16);
    const int ret = pxr_convert(b.get(), op, 1, bp, 100000);
    // The ceiling applies to the whole process, so it is lifted before the result is checked.
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(ret, MXERROR(ENOMEM));

    // Room for a million output samples does not make the resampler keep
    // stage buffers of that size: a few input samples need a few outputs.
    Ctx r = make(MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 48000, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 44100);
    ASSERT_EQ(pxr_init(r.get()), 0);
    // This room is 4000000 bytes, well above the ceiling of 1048576 set below. A stage buffer
    // sized by the room would therefore fail to allocate.
    std::vector<int16_t> room(2 * 1000000);
    uint8_t *rp[] = {reinterpret_cast<uint8_t *>(room.data())};
    mx_max_alloc(1 << 20);
    const int got = pxr_convert(r.get(), rp, 1000000, ip, 4);
    mx_max_alloc(INT_MAX);
    // Four samples are fewer than the filter needs, so 0 is a valid result. What counts is that no
    // error comes back.
    EXPECT_GE(got, 0);
}

} // namespace

namespace {

// Seeded random configurations and calls: whatever the options, the block
// sizes, the flushes and the timestamp corrections, every call returns a
// count or an error code, and nothing is read or written out of bounds
// (the test build runs under AddressSanitizer).
TEST(Resampler, RandomConfigurationsNeverMisbehave)
{
    const int64_t layouts[] = {int64_t(MX_CH_LAYOUT_MONO), int64_t(MX_CH_LAYOUT_STEREO), int64_t(MX_CH_LAYOUT_5POINT1_BACK),
                               int64_t(MX_CH_LAYOUT_7POINT1), int64_t(MX_CH_LAYOUT_QUAD), int64_t(MX_CH_LAYOUT_2_1), 0};
    const int rates[] = {8000, 11025, 22050, 44100, 48000, 96000};
    std::mt19937 rng(31337);
    // Gives 0 to n - 1. The unsigned remainder cannot be negative, and the fixed seed makes a
    // failing round repeatable.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int initialised = 0;
    for (int round = 0; round < 150; round++) {
        SCOPED_TRACE(round);
        const int isf = pick(MX_SAMPLE_FMT_NB), osf = pick(MX_SAMPLE_FMT_NB);
        const int64_t icl = layouts[pick(7)], ocl = layouts[pick(7)];
        Ctx s(pxr_alloc_set_opts(nullptr, ocl, MxSampleFormat(osf), rates[pick(6)], icl, MxSampleFormat(isf),
                                 rates[pick(6)], 0, nullptr));
        ASSERT_TRUE(s);
        // A layout of 0 carries no channel count, so one from 1 to 8 is set by hand. Some of these
        // combinations cannot be remixed and are refused later.
        if (!icl)
            mx_opt_set_int(s.get(), "ich", 1 + pick(8), 0);
        if (!ocl)
            mx_opt_set_int(s.get(), "och", 1 + pick(8), 0);
        // The value falls in -1..3 or 5..9, so packed formats that are refused as internal
        // formats, such as 3, are tried beside the planar ones.
        mx_opt_set_int(s.get(), "tsf", pick(5) - 1 + (pick(2) ? 0 : 6), 0);
        mx_opt_set_int(s.get(), "dither_method", pick(4), 0);
        mx_opt_set_int(s.get(), "linear_interp", pick(2), 0);
        mx_opt_set_int(s.get(), "filter_size", 1 + pick(24), 0);
        mx_opt_set_int(s.get(), "phase_shift", pick(11), 0);
        // About a third of the rounds get timestamp compensation, with limits low enough for the
        // jumps below to trigger it.
        if (pick(3) == 0)
            mx_set_options_string(s.get(), "min_comp=0.001:min_hard_comp=0.05:max_soft_comp=0.02", "=", ":");
        {
            Messages quiet; // refusals are expected and logged
            if (pxr_init(s.get()) < 0)
                continue;
        }
        initialised++;
        // The counts are taken from the initialised context, since they may have come from a
        // layout or from an option. The buffers below are sized by them.
        const int ich = s->in_ch_count, och = s->out_ch_count;
        const int ib = mx_get_bytes_per_sample(isf), ob = mx_get_bytes_per_sample(osf);
        const bool ip_planar = mx_sample_fmt_is_planar(isf), op_planar = mx_sample_fmt_is_planar(osf);
        int64_t pts = 0;
        for (int call = 0; call < 12; call++) {
            const int in_n = pick(5) == 0 ? 0 : 1 + pick(3000), out_n = pick(6) == 0 ? 0 : 1 + pick(4000);
            // Planar data has one buffer per channel, packed data a single one holding every
            // channel. The extra byte keeps data() from being null for an empty block, because a
            // null input would mean a flush.
            std::vector<std::vector<uint8_t>> in(ip_planar ? ich : 1,
                                                 std::vector<uint8_t>(size_t(in_n) * ib * (ip_planar ? 1 : ich) + 1));
            std::vector<std::vector<uint8_t>> out(op_planar ? och : 1,
                                                  std::vector<uint8_t>(size_t(out_n) * ob * (op_planar ? 1 : och) + 1));
            // Clearing the top bit of each byte leaves one exponent bit at zero in a float or
            // double, so neither infinity nor NaN can arise.
            for (auto &p : in)
                for (auto &b : p)
                    b = uint8_t(rng() & 0x7F); // finite floats
            std::vector<const uint8_t *> ip;
            std::vector<uint8_t *> op;
            for (auto &p : in)
                ip.push_back(p.data());
            for (auto &p : out)
                op.push_back(p.data());
            // A quarter of the calls move the clock by -5000 to 14999 steps of 1000 units, so both
            // dropping output and inserting silence can occur.
            if (pick(4) == 0)
                pxr_next_pts(s.get(), pts + int64_t(pick(20000) - 5000) * 1000);
            pts += int64_t(in_n) * 1000;
            const bool flush = pick(6) == 0;
            // Without output room the pointer is null as well, so input has to be stored. A flush
            // passes a null input with count 0 and leaves this round's block unused, and later
            // calls may still feed the same context.
            const int got = pxr_convert(s.get(), out_n ? op.data() : nullptr, out_n, flush ? nullptr : ip.data(),
                                        flush ? 0 : in_n);
            ASSERT_GE(got, 0);
            // More than out_n would mean writing past the caller's buffers, which are sized for
            // that count.
            ASSERT_LE(got, out_n);
        }
    }
    // Refused rounds are skipped silently, so this makes sure that enough of the 150 really
    // reached the conversion calls.
    EXPECT_GT(initialised, 40) << "most configurations are valid";
}

} // namespace
