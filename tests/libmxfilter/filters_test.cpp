// The pass-through, format, fan-out, aspect, time-base, timestamp and gain
// filters, driven through descriptions between a buffer source and sinks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

using kvtest::LogCapture;

namespace {

// Runs filters inside small graphs and checks the pictures, samples, link properties and log
// messages that result. Most tests hand a text description to build(), which parses and configures
// it, then find instances by their parser-made names, push data into the source and read it back
// from the sink. Those names end in the position of the instance within the whole description, so
// adding a filter in front shifts the later lookups. A fixture test that needs a second graph must
// free the first and allocate another, while TearDown() frees the last. The closing test stands
// outside the fixture and manages its own graph.
class Filters : public ::testing::Test {
protected:
    void SetUp() override
    {
        mxfilter_register_all();
        kvtest::register_test_filters(); // the scale and aresample stand-ins
        // The record of converter arguments outlives a single test, and the format test asserts
        // that it is empty, so entries of earlier tests must go.
        kvtest::converter_inits().clear();
    }
    void TearDown() override { mxfilter_graph_free(&graph); }

    // Parses the description and, if that worked, configures the graph. The result is the first
    // negative code met, so a caller cannot tell from it which of the two stages refused. A
    // description has to run from a source to a sink: an end left open fails the two expectations
    // below, though the lists are still freed and the configuration still runs.
    int build(const char *desc)
    {
        MxFilterInOut *in = nullptr, *out = nullptr;
        int ret = mxfilter_graph_parse2(graph, desc, &in, &out);
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(out, nullptr);
        mxfilter_inout_free(&in);
        mxfilter_inout_free(&out);
        return ret < 0 ? ret : mxfilter_graph_config(graph, nullptr);
    }
    MxFilterContext *get(const char *name) { return mxfilter_graph_get_filter(graph, name); }

    // A w x h gray picture filled with value, queued on the source.
    void push_picture(MxFilterContext *src, int w, int h, int64_t pts, uint8_t value = 16)
    {
        // The alignment of 32 can make a line longer than the picture is wide, so the fill covers
        // linesize[0] * h bytes, padding included, and readers must step by linesize rather than
        // by w. A failed ASSERT in this helper leaves only the helper; the calling test goes on.
        uint8_t *data[4];
        int linesize[4];
        ASSERT_GE(mx_image_alloc(data, linesize, w, h, MX_PIX_FMT_GRAY8, 32), 0);
        std::memset(data[0], value, static_cast<size_t>(linesize[0]) * h);
        // The planes are not freed by hand anywhere here, because they belong to the buffer behind
        // this reference from now on.
        MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, w, h,
                                                                     MX_PIX_FMT_GRAY8);
        ref->pts = pts;
        // With flags of 0 the caller keeps its own reference, hence the release on the next line.
        ASSERT_EQ(mx_buffersrc_add_ref(src, ref, 0), 0);
        mxfilter_unref_buffer(ref);
    }

    // gtest constructs a new fixture object for each test, so a test starts with an empty graph,
    // allocated before SetUp() runs.
    MxFilterGraph *graph = mxfilter_graph_alloc();
};

// Puts one filter at a time between a scripted source and a logging sink and compares what arrives
// with what the source kept. The arguments are chosen so that the filter has nothing to change:
// "format" names the format of the source, "noformat" names only others, and "setpts" returns PTS
// itself.
TEST_F(Filters, PassThroughFiltersReturnTheirInputByteForByte)
{
    // Pictures in slices: none of these may hand on a blank picture of its
    // own instead of the one it received.
    const struct {
        const char *name, *args;
        // Whether the sink must see the very buffer the source sent. Only "copy" is expected to
        // deliver equal bytes from a different buffer.
        bool same_buffer;
    } video[] = {{"null", nullptr, true},         {"copy", nullptr, false},        {"format", "yuv420p", true},
                 {"noformat", "rgb24:gray", true}, {"setsar", "1", true},          {"setpts", "PTS", true},
                 {"settb", "intb", true},         {"split", "1", true},             {"scale", "iw:ih", true}};
    // A new graph for each filter keeps the instances and any failure of one round out of the
    // next.
    for (const auto &f : video) {
        mxfilter_graph_free(&graph);
        graph = mxfilter_graph_alloc();
        kvtest::SourceScript s;
        // Two timestamps make the source send two pictures, which is the frame count checked
        // below.
        s.pts = {3, 4};
        kvtest::SinkLog log;
        MxFilterContext *src = kvtest::create(graph, kvtest::vsrc_filter(), "src", &s);
        MxFilterContext *mid = kvtest::create(graph, *mxfilter_get_by_name(f.name), "mid", nullptr, f.args);
        MxFilterContext *sink = kvtest::create(graph, kvtest::vsink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(src, 0, mid, 0), 0);
        ASSERT_EQ(mxfilter_link(mid, 0, sink, 0), 0);
        {
            // Holds back the log output of the configuration; the scope ends before the frames
            // flow.
            LogCapture quiet;
            ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0) << f.name;
        }
        // Pulls until the graph returns something other than 0. An error ends the loop just as the
        // end of the stream does, so the frame count after it is what exposes an early stop.
        while (mxfilter_graph_request_oldest(graph) == 0) {
        }
        ASSERT_EQ(log.frames.size(), 2u) << f.name;
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(log.frames[i].lines, kvtest::picture_bytes(s.kept[i], MX_PIX_FMT_YUV420P)) << f.name;
            // Compares buffer identity with the expectation, so the test fails both when a
            // pass-through filter copies and when "copy" does not.
            EXPECT_EQ(log.frames[i].buf == s.kept[i]->buf, f.same_buffer) << f.name;
            EXPECT_EQ(log.frames[i].pts, s.pts[i]) << f.name;
        }
    }
    // Sound, through the buffer source: the samples come out unchanged.
    std::vector<uint8_t> in(2 * 2 * 100), out;
    // The buffer holds 2 channels * 2 bytes * 100 samples = 400 bytes. The step of 37 is odd, so
    // the values repeat only after 256 bytes: 11, 48, 85 and so on, with byte 7 wrapping from 270
    // to 14. Shifted or swapped samples therefore show up in the comparison.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<uint8_t>(i * 37 + 11);
    // Each description is an identity: a gain of 1, a single output, the format already in use, or
    // channels mapped to themselves.
    for (const char *f : {"anull", "asplit=1", "volume=1", "aformat=sample_fmts=s16", "pan=stereo:c0=c0:c1=c1"}) {
        LogCapture quiet;
        ASSERT_EQ(kvtest::run_audio_chain(f, MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO, in, 100, &out), 0) << f;
        EXPECT_EQ(out, in) << f;
    }
}

TEST_F(Filters, FormatForcesAScalerAndNoformatCanLeaveNothing)
{
    // The source offers gray and the filter accepts only rgb24 or bgr24, so no common format
    // exists and the configuration has to insert a converter on that link.
    ASSERT_EQ(build("buffer=video_size=64x32:pix_fmt=gray:time_base=1/25,format=rgb24:bgr24,buffersink_old"), 0);
    // The real scaler is registered ahead of the stand-in of the fixture.
    const MxFilterContext *scaler = get("auto-inserted scaler 0");
    ASSERT_TRUE(scaler);
    EXPECT_EQ(scaler->filter, mxfilter_get_by_name("scale"));
    EXPECT_STRNE(scaler->filter->description, kvtest::scale_stand_in().description);
    EXPECT_TRUE(kvtest::converter_inits().empty());
    // This is the link behind the inserted scaler, and it carries the first of the two formats
    // listed.
    EXPECT_EQ(get("Parsed_format_1")->inputs[0]->format, MX_PIX_FMT_RGB24);

    // Builds "0:1:2:..." up to MX_PIX_FMT_NB - 1. Numbers are used instead of names so that the
    // list can cover the values without going through a name for each.
    std::string all = "buffer=video_size=64x32:pix_fmt=gray:time_base=1/25,noformat=";
    for (int f = 0; f < MX_PIX_FMT_NB; f++)
        all += (f ? ":" : "") + std::to_string(f);
    all += ",buffersink_old";
    mxfilter_graph_free(&graph);
    graph = mxfilter_graph_alloc();
    LogCapture capture;
    // With every number excluded there is no format left for the link, and build() has to report
    // that instead of settling on one anyway.
    EXPECT_EQ(build(all.c_str()), MXERROR(ENOSYS));
    // The parser is called directly, without lists for the open ends, since the bad argument has
    // to stop it before a graph worth configuring exists.
    EXPECT_EQ(mxfilter_graph_parse2(graph, "format=gray:nosuchformat", nullptr, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid pixel format 'nosuchformat'\n"));
    // Forty characters are rejected for their length, with a message of its own, and not as an
    // unknown name.
    EXPECT_EQ(mxfilter_graph_parse2(graph, ("format=" + std::string(40, 'y')).c_str(), nullptr, nullptr),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Format name too long\n"));
}

TEST_F(Filters, AformatRestrictsOnlyWhatItNames)
{
    // Only the rate is named. 48000 against 44100 forces a resampler, while format and layout stay
    // unrestricted and must come through from the source, as the checks on the link show.
    ASSERT_EQ(build("abuffer=sample_rate=48000:sample_fmt=s16:channel_layout=stereo,aformat=sample_rates=44100,"
                    "abuffersink_old"),
              0);
    // The real resampler is registered ahead of the stand-in of the fixture.
    const MxFilterContext *resampler = get("auto-inserted resampler 0");
    ASSERT_TRUE(resampler);
    EXPECT_STREQ(resampler->filter->name, "aresample");
    // The input link of aformat lies after the resampler, so it already shows the converted rate.
    const MxFilterLink *l = get("Parsed_aformat_1")->inputs[0];
    EXPECT_EQ(l->sample_rate, 44100);
    EXPECT_EQ(l->format, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(l->channel_layout, MX_CH_LAYOUT_STEREO);
    LogCapture capture;
    MxFilterContext *ctx = nullptr;
    // One bad value for each of the three options, then an unknown option alone and after a valid
    // one. The last case shows that a good first option does not hide a bad second one.
    for (const char *bad : {"sample_fmts=s16,s17", "sample_rates=0", "channel_layouts=nolayout", "bogus=1",
                            "sample_fmts=s16:bogus=1"})
        EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("aformat"), "x", bad, nullptr, graph),
                  MXERROR(EINVAL))
            << bad;
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error parsing sample format: s17.\n"));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error parsing sample rate: 0.\n"));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error parsing channel layout: nolayout.\n"));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error parsing options string 'bogus=1'.\n"));
    // Leaving the arguments out is an error too, not a request for "no restriction".
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("aformat"), "x", nullptr, nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "No parameters supplied.\n"));
}

TEST_F(Filters, SplitSharesAReadOnlyPicture)
{
    // Instances are numbered across the chains in the order written: buffer 0, split 1, the first
    // sink 2, copy 3, its sink 4 and the last sink 5. The lookups below depend on this.
    ASSERT_EQ(build("buffer=video_size=16x8:pix_fmt=gray:time_base=1/25,split=3[a][b][c];"
                    "[a]buffersink_old;[b]copy,buffersink_old;[c]buffersink_old"),
              0);
    MxFilterContext *split = get("Parsed_split_1");
    ASSERT_EQ(split->nb_outputs, 3u);
    // The output pads are made to match the count in the argument and numbered from 0, so the
    // third one is "output2".
    EXPECT_STREQ(split->output_pads[2].name, "output2");
    push_picture(get("Parsed_buffer_0"), 16, 8, 5, 77);
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
    MxBufferRef *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(mx_buffersink_read(get("Parsed_buffersink_old_2"), &a), 0);
    ASSERT_EQ(mx_buffersink_read(get("Parsed_buffersink_old_4"), &b), 0);
    ASSERT_EQ(mx_buffersink_read(get("Parsed_buffersink_old_5"), &c), 0);
    EXPECT_EQ(a->buf, c->buf);
    // The picture was pushed with write permission, but two outputs now look at the same buffer.
    // Without dropping the permission, one branch could change the picture under the other.
    EXPECT_FALSE(a->perms & MX_PERM_WRITE);
    EXPECT_NE(b->buf, a->buf); // "copy" made its own
    // One linesize in, plus 5, is column 5 of the second row, so the copy is checked beyond its
    // first line.
    EXPECT_EQ(b->data[0][b->linesize[0] + 5], 77);
    EXPECT_EQ(b->pts, 5);
    // A read hands its reference to the test, which has to release all three.
    for (MxBufferRef *r : {a, b, c})
        mxfilter_unref_buffer(r);
    LogCapture capture;
    MxFilterContext *ctx = nullptr;
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("asplit"), "x", "0", nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid number of outputs specified: 0.\n"));
}

TEST_F(Filters, AspectRatios)
{
    // The sample aspect follows from the display aspect and the size: 16/9 * 576/720 = 9216/6480 =
    // 64/45.
    ASSERT_EQ(build("buffer=video_size=720x576:pix_fmt=gray:time_base=1/25,setdar=16/9,buffersink_old"), 0);
    EXPECT_EQ(mx_cmp_q(get("Parsed_buffersink_old_2")->inputs[0]->sample_aspect_ratio, MxRational{64, 45}), 0);
    push_picture(get("Parsed_buffer_0"), 720, 576, 0);
    MxBufferRef *r = nullptr;
    ASSERT_EQ(mx_buffersink_read(get("Parsed_buffersink_old_2"), &r), 0);
    // The ratio is held both by the link and by each picture, so a picture that went through the
    // filter is checked as well.
    EXPECT_EQ(mx_cmp_q(r->video->sample_aspect_ratio, MxRational{64, 45}), 0);
    mxfilter_unref_buffer(r);

    mxfilter_graph_free(&graph);
    graph = mxfilter_graph_alloc();
    // Here the argument is the sample aspect itself, so the picture size plays no part in the
    // result.
    ASSERT_EQ(build("buffer=video_size=720x576:pix_fmt=gray:time_base=1/25,setsar=10/11,buffersink_old"), 0);
    EXPECT_EQ(mx_cmp_q(get("Parsed_buffersink_old_2")->inputs[0]->sample_aspect_ratio, MxRational{10, 11}), 0);
    LogCapture capture;
    MxFilterContext *ctx = nullptr;
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("setsar"), "x", "-4/3", nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid string '-4/3' for aspect ratio.\n"));
}

TEST_F(Filters, TimeBaseAndTimestamps)
{
    // "copy" in front: its copy is still being written while the two make
    // their own references of it.
    ASSERT_EQ(build("buffer=video_size=8x8:pix_fmt=gray:time_base=1/25,copy,settb=1/1000,"
                    "setpts=PTS-STARTPTS,buffersink_old"),
              0);
    MxFilterContext *src = get("Parsed_buffer_0"), *sink = get("Parsed_buffersink_old_4");
    EXPECT_EQ(mx_cmp_q(sink->inputs[0]->time_base, MxRational{1, 1000}), 0);
    push_picture(src, 8, 8, 50);
    push_picture(src, 8, 8, 51);
    push_picture(src, 8, 8, MX_NOPTS_VALUE);
    // Going from 1/25 to 1/1000 multiplies by 40, so 50 and 51 become 2000 and 2040. Subtracting
    // the first timestamp gives 0 and 40. A picture without a timestamp must stay without one
    // instead of entering the arithmetic.
    const int64_t want[] = {0, 40, MX_NOPTS_VALUE};
    for (int64_t w : want) {
        MxBufferRef *r = nullptr;
        ASSERT_EQ(mx_buffersink_read(sink, &r), 0);
        EXPECT_EQ(r->pts, w);
        // Row 7, column 7 is the last pixel of the 8x8 picture, and 16 is the default fill of
        // push_picture().
        EXPECT_EQ(r->data[0][7 * r->linesize[0] + 7], 16);
        mxfilter_unref_buffer(r);
    }

    mxfilter_graph_free(&graph);
    graph = mxfilter_graph_alloc();
    LogCapture capture;
    // The expression is well formed but evaluates to 0, reported as 0/1, which cannot serve as a
    // time base.
    EXPECT_EQ(build("buffer=video_size=8x8:pix_fmt=gray:time_base=1/25,settb=intb*0,buffersink_old"),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid non-positive values for the timebase num:0 or den:1.\n"));
    MxFilterContext *ctx = nullptr;
    // A syntax error is found when the instance is created, before any link exists.
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("setpts"), "x", "PTS+", nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error while parsing expression 'PTS+'\n"));
}

TEST_F(Filters, VolumeGains)
{
    struct Case {
        const char *arg;
        int16_t in, out;
        int gain_i;
    };
    // The worked product in the first row rounds by adding 128, half of 256, before the shift. The
    // last row shows it again: (128 * 1001 + 128) >> 8 = 128256 >> 8 = 501, where plain truncation
    // would give 500. Doubling 20000 gives 40000, beyond 16 bits, so it must stop at the limit
    // instead of wrapping.
    const Case cases[] = {
        {"6dB", 1000, 1996, 511},   // (511 * 1000 + 128) >> 8
        {"0", 20000, 0, 0},
        {"2", 20000, 32767, 512},   // clipped
        {"2", -20000, -32768, 512},
        {"1", 1234, 1234, 256},     // untouched
        {"1/2", 1001, 501, 128},    // an expression
    };
    for (const Case &c : cases) {
        mxfilter_graph_free(&graph);
        graph = mxfilter_graph_alloc();
        const std::string desc = std::string("abuffer=sample_rate=8000:sample_fmt=s16:channel_layout=mono,volume=") +
                                 c.arg + ",abuffersink_old";
        ASSERT_EQ(build(desc.c_str()), 0) << c.arg;
        int16_t samples[4] = {c.in, c.in, c.in, c.in};
        uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(samples)};
        MxBufferRef *ref = mxfilter_get_audio_buffer_ref_from_arrays(planes, sizeof(samples), MX_PERM_WRITE, 4,
                                                                     MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_MONO);
        // Releasing the buffer would otherwise free an array on the stack. The reference keeps its
        // own plane pointer, through which the source still reads the samples.
        ref->buf->data[0] = nullptr; // the samples stay the test's
        // The rate is not among the parameters of the call above, so it is set by hand to match
        // the source's description.
        ref->audio->sample_rate = 8000;
        ASSERT_EQ(mx_buffersrc_add_ref(get("Parsed_abuffer_0"), ref, 0), 0);
        mxfilter_unref_buffer(ref);
        MxBufferRef *r = nullptr;
        ASSERT_EQ(mx_buffersink_read(get("Parsed_abuffersink_old_2"), &r), 0);
        // Looks at the last of the four samples, so a gain applied only to the start of the buffer
        // is noticed.
        EXPECT_EQ(reinterpret_cast<const int16_t *>(r->data[0])[3], c.out) << c.arg;
        mxfilter_unref_buffer(r);
        EXPECT_EQ(samples[0], c.in); // the source copied them
    }
    LogCapture capture;
    MxFilterContext *ctx = nullptr;
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("volume"), "x", "-1", nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Negative or too big volume value -1.000000\n"));
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name("volume"), "x", "loud", nullptr, graph),
              MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid volume argument 'loud'\n"));
}

} // namespace

namespace {

// Feeds values at or beyond the limits to several filters. Out-of-range arguments must fail
// cleanly at creation, whereas a huge pan gain is accepted and the sound clips.
TEST(FiltersExtremes, CountsGainsAndSizesAreRefusedOrClipped)
{
    mxfilter_register_all();
    MxFilterGraph *graph = mxfilter_graph_alloc();
    // Among these, 2147483648 is one more than a 32-bit int can hold, 65536.01 and -0.0001 lie
    // just outside the range of the gain, and nan needs care because ordered comparisons with it
    // are false.
    const struct {
        const char *filter, *args;
    } refused[] = {{"split", "2147483648"}, {"asplit", "1025"},      {"split", "-1"},
                   {"volume", "1e308"},     {"volume", "65536.01"},  {"volume", "-0.0001"},
                   {"volume", "nan"},       {"setdar", "-1/0"},      {"scale", "1:1:flags=nosuch"}};
    for (const auto &c : refused) {
        LogCapture quiet;
        MxFilterContext *ctx = nullptr;
        const int ret = mxfilter_graph_create_filter(&ctx, mxfilter_get_by_name(c.filter), "x", c.args, nullptr, graph);
        EXPECT_LT(ret, 0) << c.filter << "=" << c.args;
        // A refused instance must leave neither a pointer with the caller nor an entry in the
        // graph, which the count after the loop confirms.
        EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(graph->filter_count, 0u);
    mxfilter_graph_free(&graph);

    // Huge gains clip at full scale.
    const int16_t in[2] = {1000, -1000};
    // One stereo sample frame: two 16-bit values, four bytes.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(in), reinterpret_cast<const uint8_t *>(in + 2));
    std::vector<uint8_t> out;
    LogCapture quiet;
    ASSERT_EQ(kvtest::run_audio_chain("pan=stereo:c0=1e300*c0:c1=1e300*c0+1e300*c1", MX_SAMPLE_FMT_S16,
                                      MX_CH_LAYOUT_STEREO, bytes, 1, &out),
              0);
    int16_t got[2];
    // Stops the test unless exactly four bytes came back, so the copy below stays within the
    // vector.
    ASSERT_EQ(out.size(), sizeof(got));
    std::memcpy(got, out.data(), sizeof(got));
    EXPECT_EQ(got[0], 32767);
    EXPECT_EQ(got[1], 0); // both gains clamp to one fixed-point value: the terms cancel
}

} // namespace
