// "volume" against a numpy model of its formulas on random samples of
// every format it accepts, gains from silence to the largest, clipping
// included.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "filter_fixture.h"

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/samplefmt.h"

namespace {

// Each format and gain pair goes through the filter at once, while the model only queues its
// input; the model then runs a single time for the whole batch. outs[k] belongs to job k because
// both lists grow in the same pass.
TEST(Volume, EqualsTheNumpyModel)
{
    mxfilter_register_all();
    kvtest::GainModel model;
    const struct {
        const char *arg;
        double gain;
    } gains[] = {{"0", 0}, {"0.3", 0.3}, {"1", 1}, {"2", 2}, {"6dB", std::pow(10.0, 6 / 20.0)},
                 {"65536", 65536}, {"255/256", 255 / 256.0}};
    const int fmts[] = {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_FLT, MX_SAMPLE_FMT_DBL};
    // A new seed for each of the 35 pairs varies the samples, yet a rerun meets the same ones.
    uint32_t seed = 1;
    std::vector<std::vector<uint8_t>> outs;
    for (int fmt : fmts) {
        for (const auto &g : gains) {
            const int n = 500; // stereo: 250 samples per channel
            const std::vector<uint8_t> in = kvtest::random_samples(fmt, n, seed++);
            std::vector<uint8_t> out;
            ASSERT_EQ(kvtest::run_audio_chain(std::string("volume=") + g.arg, fmt, MX_CH_LAYOUT_STEREO, in, n / 2, &out),
                      0)
                << mx_get_sample_fmt_name(fmt) << " volume=" << g.arg;
            char gain[32];
            // Seventeen significant digits carry a double through text unchanged, so the model
            // computes with the very gain in the table.
            std::snprintf(gain, sizeof(gain), "%.17g", g.gain);
            model.add(std::string("volume ") + mx_get_sample_fmt_name(fmt) + " " + gain, in);
            outs.push_back(out);
        }
    }
    // run() asserts inside a void helper, which only leaves the helper; this wrapper ends the test
    // before missing results are read.
    ASSERT_NO_FATAL_FAILURE(model.run());
    for (size_t k = 0; k < outs.size(); k++)
        EXPECT_EQ(outs[k], model.out(k)) << model.args(k);
}

TEST(Volume, ExtremeGainsClipInsteadOfOverflowing)
{
    // 65536 is 2^24 in 1/256 units: the 16-bit product needs 40 bits.
    mxfilter_register_all();
    const int16_t in[4] = {32767, -32768, 1, -1};
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(in), reinterpret_cast<const uint8_t *>(in + 4));
    std::vector<uint8_t> out;
    ASSERT_EQ(kvtest::run_audio_chain("volume=65536", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_MONO, bytes, 4, &out), 0);
    int16_t got[4];
    ASSERT_EQ(out.size(), sizeof(got));
    std::memcpy(got, out.data(), sizeof(got));
    EXPECT_EQ(got[0], 32767);
    EXPECT_EQ(got[1], -32768);
    EXPECT_EQ(got[2], 32767); // (2^24 + 128) >> 8 = 65536, clipped
    EXPECT_EQ(got[3], -32768);
    const uint8_t u8in[3] = {255, 0, 129};
    ASSERT_EQ(kvtest::run_audio_chain("volume=65536", MX_SAMPLE_FMT_U8, MX_CH_LAYOUT_MONO, {u8in, u8in + 3}, 3, &out),
              0);
    // Unsigned samples are centred on 128: 255, 0 and 129 stand for +127, -128 and +1, which the
    // gain drives to the top, bottom and top.
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 0, 255}));
}

} // namespace
