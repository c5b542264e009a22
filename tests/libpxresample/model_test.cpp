// The filter bank and the resampled signal against a numpy model written
// from the description of the algorithm (resample_model.py): 16-bit output
// bit for bit, float and double within 1e-6, with and without linear
// interpolation, and the same whatever the sizes of the input blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "libpxresample/pxresample_internal.h"
#include "pxr_test_util.h"

#ifndef PXR_MODEL_SCRIPT
#error "PXR_MODEL_SCRIPT must name resample_model.py"
#endif

namespace {

using pxrtest::Ctx;

struct Case {
    int in_rate, out_rate, linear;
};

// The pairs go up and down in rate, and the second row repeats the first with linear interpolation
// on, so both filter paths face the same ratios.
const Case kCases[] = {{44100, 48000, 0}, {48000, 44100, 0}, {8000, 44100, 0}, {96000, 44100, 0},
                       {44100, 48000, 1}, {48000, 44100, 1}, {8000, 44100, 1}, {96000, 44100, 1}};

// The process id keeps test processes running side by side apart. Within one process the names
// repeat from case to case, so a case reads its files and removes them before the next one starts.
std::string temp_name(const std::string &what)
{
    return testing::TempDir() + "pxr_model_" + std::to_string(getpid()) + "_" + what;
}

// The planes go out one after another without a header, in the machine's byte order, so the reader
// has to be told the type and the channel count.
template <typename T> void write_file(const std::string &name, const std::vector<std::vector<T>> &planes)
{
    std::ofstream f(name, std::ios::binary);
    for (auto &p : planes)
        f.write(reinterpret_cast<const char *>(p.data()), std::streamsize(p.size() * sizeof(T)));
}

// Opening at the end makes tellg give the size in bytes; the seek back to 0 is then needed before
// reading. The file must exist, which is why callers first assert that the command producing it
// succeeded.
template <typename T> std::vector<T> read_file(const std::string &name)
{
    std::ifstream f(name, std::ios::binary | std::ios::ate);
    std::vector<T> v(size_t(f.tellg()) / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char *>(v.data()), std::streamsize(v.size() * sizeof(T)));
    return v;
}

// Ties a sample type to its planar format, to the name passed to the script, and to Model, the
// element type of the script's output file. Model is double for float too: reading that file as
// float would give twice the count and meaningless values.
template <typename T> struct Fmt;
template <> struct Fmt<int16_t> {
    static constexpr MxSampleFormat fmt = MX_SAMPLE_FMT_S16P;
    static constexpr const char *name = "s16p";
    using Model = int16_t;
};
template <> struct Fmt<float> {
    static constexpr MxSampleFormat fmt = MX_SAMPLE_FMT_FLTP;
    static constexpr const char *name = "fltp";
    using Model = double;
};
template <> struct Fmt<double> {
    static constexpr MxSampleFormat fmt = MX_SAMPLE_FMT_DBLP;
    static constexpr const char *name = "dblp";
    using Model = double;
};

// Runs the script on seeded noise, then compares first the filter bank and then the converted
// signal. A failing ASSERT returns from this helper alone, so the calling loop still tries the
// remaining cases.
template <typename T> void check_against_model(const Case &c)
{
    SCOPED_TRACE(testing::Message() << Fmt<T>::name << " " << c.in_rate << " -> " << c.out_rate
                                    << " linear " << c.linear);
    constexpr int channels = 2;
    // At 44100 Hz this is 2205 + 37 = 2242 samples, at 8000 Hz 400 + 37 = 437.
    const size_t n = size_t(c.in_rate) / 20 + 37; // 50 ms and a ragged end
    std::mt19937 rng(2024 + c.in_rate + c.linear);
    std::vector<std::vector<T>> in(channels, std::vector<T>(n));
    for (auto &p : in)
        for (auto &v : p) {
            // Peaks of 20000 out of 32767, or 0.6 of full scale, leave the filter room to
            // overshoot. Floats are rounded to T here, so the script and the library get identical
            // samples.
            if constexpr (std::is_same_v<T, int16_t>)
                v = T(std::uniform_int_distribution<int>(-20000, 20000)(rng));
            else
                v = T(std::uniform_real_distribution<double>(-0.6, 0.6)(rng));
        }

    const std::string in_name = temp_name("in"), out_name = temp_name("out"), taps_name = temp_name("taps");
    write_file(in_name, in);
    const std::string cmd = std::string("/usr/bin/python3 ") + PXR_MODEL_SCRIPT + " " + Fmt<T>::name + " " +
                            std::to_string(channels) + " " + std::to_string(c.in_rate) + " " +
                            std::to_string(c.out_rate) + " " + std::to_string(c.linear) + " " + in_name + " " +
                            out_name + " " + taps_name;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the model failed (is python3-numpy installed?): " << cmd;
    const auto model = read_file<typename Fmt<T>::Model>(out_name);
    const auto taps = read_file<double>(taps_name);
    std::remove(in_name.c_str());
    std::remove(out_name.c_str());
    std::remove(taps_name.c_str());

    // The bank itself.
    Ctx s = pxrtest::make(MX_CH_LAYOUT_STEREO, Fmt<T>::fmt, c.out_rate, MX_CH_LAYOUT_STEREO, Fmt<T>::fmt, c.in_rate,
                          c.linear ? "linear_interp=1" : nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(pxr_init(s.get()), 0);
    const PxrResampler *r = s->resample;
    ASSERT_NE(r, nullptr);
    // There is one row more than there are phases: 1025 rows at a phase shift of 10.
    const int L = r->filter_length, rows = (1 << r->phase_shift) + 1;
    // This check also keeps the indexing of taps below within bounds.
    ASSERT_EQ(taps.size(), size_t(rows) * L);
    for (int p = 0; p < rows; p++)
        for (int i = 0; i < L; i++) {
            const double want = taps[size_t(p) * L + i];
            // The library pads its rows to filter_alloc while the file packs them at L. With 22
            // taps in rows of 24, tap 0 of phase 1 is element 24 here but element 22 in the file.
            const T got = reinterpret_cast<const T *>(r->filter_bank)[size_t(p) * r->filter_alloc + i];
            // Equality is demanded for float as well, so the file's doubles must already be
            // rounded to T.
            ASSERT_EQ(double(got), want) << "phase " << p << " tap " << i;
        }

    // The signal, cut three ways.
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "block seed " << seed);
        // A new context for each cut, because run_blocks flushes the one it is given.
        Ctx t = pxrtest::make(MX_CH_LAYOUT_STEREO, Fmt<T>::fmt, c.out_rate, MX_CH_LAYOUT_STEREO, Fmt<T>::fmt,
                              c.in_rate, c.linear ? "linear_interp=1" : nullptr);
        ASSERT_EQ(pxr_init(t.get()), 0);
        // Blocks of at most 7 samples are shorter than the filter, so several calls pass before
        // anything can come out. With up to 4000, the shorter inputs may go in whole.
        const int max_block = seed == 1 ? 7 : seed == 2 ? 300 : 4000;
        const auto out = pxrtest::run_blocks<T>(t.get(), in, channels, seed, max_block);
        const size_t per_channel = model.size() / channels;
        for (int ch = 0; ch < channels; ch++) {
            // The count must match exactly, so the tail that comes out of the flush is checked
            // too.
            ASSERT_EQ(out[ch].size(), per_channel) << "channel " << ch;
            for (size_t i = 0; i < per_channel; i++) {
                const double want = double(model[ch * per_channel + i]);
                if constexpr (std::is_same_v<T, int16_t>)
                    ASSERT_EQ(double(out[ch][i]), want) << "channel " << ch << " sample " << i;
                else
                    ASSERT_NEAR(double(out[ch][i]), want, 1e-6) << "channel " << ch << " sample " << i;
            }
        }
    }
}

TEST(ResampleModel, S16pIsBitExact)
{
    for (const Case &c : kCases)
        check_against_model<int16_t>(c);
}

TEST(ResampleModel, FltpWithinOneMillionth)
{
    for (const Case &c : kCases)
        check_against_model<float>(c);
}

TEST(ResampleModel, DblpWithinOneMillionth)
{
    for (const Case &c : kCases)
        check_against_model<double>(c);
}

} // namespace

namespace {

// The resampled signal next to sox's own very-high-quality resampler: two
// sines well inside the passband must come out the same to within the
// filters' ripple, with no delay and no gain between them.
TEST(ResampleAgainstSox, SinesAgreeWithSoxRate)
{
    ASSERT_EQ(std::system("sox --version > /dev/null 2>&1"), 0) << "sox is missing (apt-install sox)";
    for (const auto &[in_rate, out_rate] : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{8000, 44100}}) {
        SCOPED_TRACE(testing::Message() << in_rate << " -> " << out_rate);
        const int n = in_rate; // one second
        std::vector<int16_t> in(n);
        // The periods are 44.1 and 11 input samples at any rate, so the three inputs begin with
        // the same samples. At 8000 Hz the tones lie at 181 and 727 Hz.
        const double f1 = in_rate / 44.1, f2 = in_rate / 11.0; // 1 kHz and 4 kHz at 44.1 kHz, scaled
        for (int i = 0; i < n; i++)
            in[i] = int16_t(std::lrint(8000 * std::sin(2 * M_PI * f1 * i / in_rate) +
                                       6000 * std::sin(2 * M_PI * f2 * i / in_rate + 0.3)));
        const std::string in_name = temp_name("sox_in"), out_name = temp_name("sox_out");
        std::ofstream(in_name, std::ios::binary)
            .write(reinterpret_cast<const char *>(in.data()), std::streamsize(in.size() * 2));
        // -D turns dither off and -R makes the run repeatable. Float output keeps 16-bit rounding
        // out of the reference.
        const std::string cmd = "sox -D -R -t raw -e signed-integer -b 16 -c 1 -r " + std::to_string(in_rate) + " " +
                                in_name + " -t raw -e floating-point -b 32 " + out_name + " rate -v " +
                                std::to_string(out_rate) + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto theirs = read_file<float>(out_name);
        std::remove(in_name.c_str());
        std::remove(out_name.c_str());

        Ctx s = pxrtest::make(MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_FLT, out_rate, MX_CH_LAYOUT_MONO, MX_SAMPLE_FMT_S16,
                              in_rate);
        ASSERT_EQ(pxr_init(s.get()), 0);
        // With one channel, packed and planar layouts are the same, so the planar helper can drive
        // these packed formats.
        const auto ours = pxrtest::run_blocks<int16_t, float>(s.get(), {in}, 1, 4, 1000)[0];
        ASSERT_NEAR(double(ours.size()), double(theirs.size()), 2);

        // Away from the ends, where each side pads differently.
        const size_t from = size_t(out_rate) / 20, to = std::min(ours.size(), theirs.size()) - out_rate / 20;
        double sig = 0, err = 0;
        for (size_t i = from; i < to; i++) {
            sig += double(theirs[i]) * theirs[i];
            err += (double(ours[i]) - theirs[i]) * (double(ours[i]) - theirs[i]);
        }
        // 70 dB means an error energy below one ten-millionth of the signal's. A shift of one
        // output sample between the two would already bring the figure below 25 dB.
        const double snr = 10 * std::log10(sig / err);
        EXPECT_GT(snr, 70) << "difference to sox, dB below the signal";
    }
}

} // namespace
