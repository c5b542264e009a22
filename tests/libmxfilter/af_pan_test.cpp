// "pan": argument texts and their messages, pure mappings and matrices,
// renormalisation, the channel limits, and the output against a numpy model
// of the resampler's mixing on random samples of every sample format.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/samplefmt.h"

using kvtest::LogCapture;

namespace {

// create() is for tests that only parse arguments; the tests that need samples go through
// kvtest::run_audio_chain, which takes the filter as text. The filter is found by name, so SetUp
// has to register the filters first.
class Pan : public ::testing::Test {
protected:
    void SetUp() override { mxfilter_register_all(); }
    void TearDown() override { mxfilter_graph_free(&graph); }
    // The context is dropped here because the graph keeps it, and TearDown frees it with the
    // graph.
    int create(const char *args)
    {
        MxFilterContext *ctx = nullptr;
        return mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("pan"), "pan", args, nullptr, graph);
    }
    MxFilterGraph *graph = mxfilter_graph_alloc();
};

// Samples travel as raw bytes in the machine's own order, and as_s16() is the way back.
std::vector<uint8_t> s16_bytes(std::initializer_list<int16_t> v)
{
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

std::vector<int16_t> as_s16(const std::vector<uint8_t> &b)
{
    std::vector<int16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
}

TEST_F(Pan, BadArgumentsAreRefusedWithTheirMessages)
{
    const struct {
        const char *args, *message;
    } cases[] = {
        {"", "pan filter needs a channel layout and a set of channels definitions as parameter\n"},
        {"stereo:x=c0", "Expected out channel name, got \"x=c0\"\n"},
        {"stereo:FC=FL", "Channel \"FC=FL\" does not exist in the chosen layout\n"},
        {"stereo:c2=c0", "Invalid out channel name \"c2=c0\"\n"},
        {"stereo:c0~c0", "Syntax error after channel name in \"c0~c0\"\n"},
        {"stereo:c0=0.5*", "Expected in channel name, got \"\"\n"},
        {"stereo:c0=FL+c1", "Can not mix named and numbered channels\n"},
        {"stereo:c0=c0 c1", "Syntax error near \"c1\"\n"},
        {"stereo:c0=c63", "Expected in channel name, got \"c63\"\n"},
        {"nolayout:c0=c0", "Invalid channel layout 'nolayout'\n"},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a message from an earlier one cannot satisfy the check.
        LogCapture capture;
        EXPECT_EQ(create(c.args), MXERROR(EINVAL)) << c.args;
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, c.message)) << c.args;
    }
    LogCapture capture;
    EXPECT_EQ(create(nullptr), MXERROR(EINVAL));
    // None of the refused filters may stay behind in the graph.
    EXPECT_EQ(graph->filter_count, 0u);
}

TEST_F(Pan, SwapIsAPureMappingAndDownmixMixes)
{
    std::vector<uint8_t> out;
    {
        LogCapture capture;
        // Output 0 takes input 1 and output 1 takes input 0, so the pairs 1 2 and 3 4 come out as
        // 2 1 and 4 3.
        ASSERT_EQ(kvtest::run_audio_chain("pan=stereo:c0=c1:c1=c0", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                          s16_bytes({1, 2, 3, 4}), 2, &out),
                  0);
        EXPECT_EQ(as_s16(out), (std::vector<int16_t>{2, 1, 4, 3}));
        // For each output in turn, the message gives the input it copies.
        EXPECT_TRUE(capture.contains(MX_LOG_INFO, "Pure channel mapping detected: 1 0\n"));
        EXPECT_TRUE(capture.contains(MX_LOG_INFO, "o0 = 1 i1\n"));
    }
    {
        LogCapture capture;
        ASSERT_EQ(kvtest::run_audio_chain("pan=mono:c0=0.5*c0+0.5*c1", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                          s16_bytes({1000, 3000, -20, 20}), 2, &out),
                  0);
        // 0.5 * 1000 + 0.5 * 3000 = 2000, and 0.5 * -20 + 0.5 * 20 = 0.
        EXPECT_EQ(as_s16(out), (std::vector<int16_t>{2000, 0}));
        EXPECT_TRUE(capture.contains(MX_LOG_INFO, "o0 = 0.5 i0 + 0.5 i1\n"));
        EXPECT_FALSE(capture.contains("Pure channel mapping"));
    }
    // An output without a source is silent; named inputs the input lacks
    // contribute nothing.
    ASSERT_EQ(kvtest::run_audio_chain("pan=stereo:FR=FC+FR", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                      s16_bytes({5, 6}), 1, &out),
              0);
    // FL is never defined and stays 0. FR asks for FC, which stereo lacks, so only the input's own
    // FR is left, 6.
    EXPECT_EQ(as_s16(out), (std::vector<int16_t>{0, 6}));
}

TEST_F(Pan, RenormalisesRowsMarkedWithLessThan)
{
    std::vector<uint8_t> out;
    // The coefficients of FL add up to 4 and are divided by it, which gives 0.5 * 100 + 0.5 * 300
    // = 200. FR is written with "=", so it keeps its factor: 2 * 300 = 600.
    ASSERT_EQ(kvtest::run_audio_chain("pan=stereo:FL<2*FL+2*FR:FR=2*FR", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                      s16_bytes({100, 300}), 1, &out),
              0);
    EXPECT_EQ(as_s16(out), (std::vector<int16_t>{200, 600}));
    LogCapture capture;
    // 1 and -1 add up to 0, which cannot be divided by. The row is used as written, with a
    // warning: 100 - 30 = 70.
    ASSERT_EQ(kvtest::run_audio_chain("pan=mono:c0<c0+-1*c1", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                      s16_bytes({100, 30}), 1, &out),
              0);
    EXPECT_TRUE(capture.contains(MX_LOG_WARNING, "Degenerate coefficients while renormalizing\n"));
    EXPECT_EQ(as_s16(out), (std::vector<int16_t>{70}));
}

TEST_F(Pan, ChannelsTheInputLacksOrTheResamplerCannotMix)
{
    std::vector<uint8_t> out;
    {
        // A numbered input beyond the input's channels is refused, not read.
        LogCapture capture;
        // c5 is a well-formed name, so it takes the input's channel count to tell that it does not
        // exist.
        EXPECT_EQ(kvtest::run_audio_chain("pan=stereo:c0=c0:c1=c5", MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO,
                                          s16_bytes({1, 2}), 1, &out),
                  MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Input channel c5 does not exist in the input (2 channels)\n"));
    }
    for (const char *args : {"pan=0x1FFFFFFFF:c0=c0", "pan=stereo:c0=c0"}) {
        // 33 output channels, or 33 input channels.
        const uint64_t in_layout = std::strcmp(args, "pan=stereo:c0=c0") ? MX_CH_LAYOUT_STEREO : 0x1FFFFFFFFull;
        const int nb_in = mx_get_channel_layout_nb_channels(in_layout);
        LogCapture capture;
        // Two bytes per channel make one s16 sample of silence.
        EXPECT_EQ(kvtest::run_audio_chain(args, MX_SAMPLE_FMT_S16, in_layout, std::vector<uint8_t>(2 * nb_in), 1, &out),
                  MXERROR_PATCHWELCOME)
            << args;
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "libpxresample support a maximum of 32 channels. Feel free to ask "
                                                   "for a higher limit.\n"));
    }
}

// Integers mixed as s16 and every pure mapping are exact; float sums may
// add in another order (vector code), within their rounding.
void expect_near_samples(int fmt, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, bool exact)
{
    // Sizes come first, because the loop below indexes both buffers by the length of got. A
    // failure here only leaves this helper, and the caller goes on with its next run.
    ASSERT_EQ(got.size(), want.size());
    const int packed = mx_get_packed_sample_fmt(fmt);
    if (exact || packed == MX_SAMPLE_FMT_U8 || packed == MX_SAMPLE_FMT_S16) {
        EXPECT_EQ(got, want);
        return;
    }
    const size_t bps = mx_get_bytes_per_sample(fmt);
    int bad = 0;
    // Stops after five differences, so a wholly wrong output does not flood the log.
    for (size_t i = 0; i < got.size() && bad < 5; i += bps) {
        double a, b, tol;
        if (packed == MX_SAMPLE_FMT_S32) {
            int32_t x, y;
            std::memcpy(&x, &got[i], 4);
            std::memcpy(&y, &want[i], 4);
            // Just below 2^31, floats lie 128 apart, so 1024 allows eight steps. The conversion to
            // double is exact.
            a = x, b = y, tol = 1024; // a few float steps at full scale
        } else if (packed == MX_SAMPLE_FMT_FLT) {
            float x, y;
            std::memcpy(&x, &got[i], 4);
            std::memcpy(&y, &want[i], 4);
            // The tolerance grows with the wanted value but not below that of 1.0: 0.5 still
            // allows 1e-6, and 20 allows 2e-5.
            a = x, b = y, tol = 1e-6 * std::max(1.0, std::fabs(b));
        } else {
            std::memcpy(&a, &got[i], 8);
            std::memcpy(&b, &want[i], 8);
            tol = 1e-6 * std::max(1.0, std::fabs(b));
        }
        // Written as a negated "<=" so that a NaN, which fails every comparison, counts as a
        // difference.
        if (!(std::fabs(a - b) <= tol)) {
            ADD_FAILURE() << "sample " << i / bps << ": " << a << " != " << b;
            bad++;
        }
    }
}

// Works in two passes. The first runs each case in each format through the filter and queues the
// same input for the model; the second compares. Outputs are matched by index alone, so runs and
// the model's jobs must be added together and in the same order.
TEST_F(Pan, EqualsTheNumpyModelOfTheResampler)
{
    kvtest::GainModel model;
    const struct {
        const char *args;
        uint64_t in_layout;
        int nb_out;
        bool pure;
        // Rows are outputs, split by ";", and columns are inputs. An output without a definition
        // is a row of zeros. In "FR<FR+FC" the stereo input has no FC, so it drops out before the
        // division and FR keeps 1, not 0.5.
        const char *matrix; // after renormalisation and compaction
    } cases[] = {
        {"stereo:c0=c1:c1=c0", MX_CH_LAYOUT_STEREO, 2, true, "0,1;1,0"},
        {"stereo:c1=c2", MX_CH_LAYOUT_5POINT1, 2, true, "0,0,0,0,0,0;0,0,1,0,0,0"},
        {"mono:c0=0.5*c0+0.5*c1", MX_CH_LAYOUT_STEREO, 1, false, "0.5,0.5"},
        {"stereo:FL=0.5*FL+0.35*FC+0.5*BL:FR=0.5*FR+0.35*FC+0.5*BR", MX_CH_LAYOUT_5POINT1_BACK, 2, false,
         "0.5,0,0.35,0,0.5,0;0,0.5,0.35,0,0,0.5"},
        {"stereo:c0=3*c0+2*c1:c1=-1.5*c0", MX_CH_LAYOUT_STEREO, 2, false, "3,2;-1.5,0"},
        {"stereo:FL<2*FL+2*FR:FR<FR+FC", MX_CH_LAYOUT_STEREO, 2, false, "0.5,0.5;0,1"},
        {"3.0:c2=0.25*c0+0.25*c1+0.25*c2+0.25*c3:c0=c0", MX_CH_LAYOUT_QUAD, 3, false,
         "1,0,0,0;0,0,0,0;0.25,0.25,0.25,0.25"},
        // Ten channels: more planes than a reference holds directly.
        {"stereo:c0=c9:c1=c8", 0x3FF, 2, true, "0,0,0,0,0,0,0,0,0,1;0,0,0,0,0,0,0,0,1,0"},
        {"mono:c0=0.1*c0+0.1*c1+0.1*c2+0.1*c3+0.1*c4+0.1*c5+0.1*c6+0.1*c7+0.1*c8+0.1*c9", 0x3FF, 1, false,
         "0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1"},
    };
    // Five sample types, each packed and planar.
    const int fmts[] = {MX_SAMPLE_FMT_U8,  MX_SAMPLE_FMT_S16,  MX_SAMPLE_FMT_S32,  MX_SAMPLE_FMT_FLT,
                        MX_SAMPLE_FMT_DBL, MX_SAMPLE_FMT_U8P,  MX_SAMPLE_FMT_S16P, MX_SAMPLE_FMT_S32P,
                        MX_SAMPLE_FMT_FLTP, MX_SAMPLE_FMT_DBLP};
    uint32_t seed = 11;
    struct Run {
        int fmt;
        bool pure;
        std::vector<uint8_t> out;
    };
    std::vector<Run> runs;
    for (const auto &c : cases) {
        for (int fmt : fmts) {
            const int nb_in = mx_get_channel_layout_nb_channels(c.in_layout);
            // An odd count, so code that works on several samples at once also has a remainder to
            // handle.
            const int n = 301;
            // The seed grows with each run, so the inputs differ from run to run but are the same
            // each time the test is run.
            const std::vector<uint8_t> in = kvtest::random_samples(fmt, size_t(n) * nb_in, seed++);
            std::vector<uint8_t> out;
            LogCapture quiet;
            ASSERT_EQ(kvtest::run_audio_chain(std::string("pan=") + c.args, fmt, c.in_layout, in, n, &out), 0)
                << mx_get_sample_fmt_name(fmt) << " pan=" << c.args;
            // The job's text gives the format, the input and output channel counts, 1 for a pure
            // mapping or 0, and the matrix. The halved mono mix ends in "2 1 0 0.5,0.5".
            model.add(std::string("pan ") + mx_get_sample_fmt_name(fmt) + " " + std::to_string(nb_in) + " " +
                          std::to_string(c.nb_out) + " " + (c.pure ? "1 " : "0 ") + c.matrix,
                      in);
            runs.push_back({fmt, c.pure, out});
        }
    }
    // A fatal failure inside run() only returns from run(), so this macro is needed to stop the
    // test before it reads outputs that were never made.
    ASSERT_NO_FATAL_FAILURE(model.run());
    for (size_t k = 0; k < runs.size(); k++) {
        // Names the job in each failure below, as the helper itself reports only sample numbers.
        SCOPED_TRACE(model.args(k));
        expect_near_samples(runs[k].fmt, runs[k].out, model.out(k), runs[k].pure);
    }
}

} // namespace
