// The generated sources: defaults, option limits, exact ends, timestamps and
// what they paint or compute, read through a sink without constraints.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/samplefmt.h"

namespace {

// Each test hands a filter description to run, which builds a graph around it, closes the open
// output with a sink, copies the negotiated link properties and the frames read into plain values,
// and frees the graph before it returns. The tests then compare those copies with a table or a
// formula, so nothing they look at depends on the graph's lifetime. A setup that fails comes back
// as a negative ret with no frames.
struct Frame {
    int64_t pts;
    // For video samples stays 0; for audio w and h stay 0 and sar stays 0/0.
    int w, h, samples;
    MxRational sar;
    std::vector<uint8_t> luma;  // video: the whole Y plane
    std::vector<double> values; // aevalsrc: interleaved samples
};

// The fields after ret keep these defaults when setup fails, so a test has to check ret before it
// reads them.
struct SourceRun {
    int ret = 0; // the graph's setup result
    MxRational time_base{0, 0}, frame_rate{0, 0};
    uint64_t layout = 0;
    int64_t rate = 0;
    int format = -1;
    std::vector<Frame> frames;
};

// desc must leave an output pad open, because the head of the output list is read right after
// parsing. max_frames is what stops a source that has no end of its own.
SourceRun run(const std::string &desc, size_t max_frames = 1000)
{
    SourceRun r;
    mxfilter_register_all();
    MxFilterGraph *graph = mxfilter_graph_alloc();
    MxFilterInOut *in = nullptr, *out = nullptr;
    MxFilterContext *sink = nullptr;
    if ((r.ret = mxfilter_graph_parse2(graph, desc.c_str(), &in, &out)) < 0) {
        mxfilter_graph_free(&graph);
        return r;
    }
    // The media type of the open pad decides which sink can be linked to it, so one helper serves
    // both video and audio sources.
    const bool video = out->filter_ctx->output_pads[out->pad_idx].type == MXMEDIA_TYPE_VIDEO;
    r.ret = mxfilter_graph_create_filter(&sink, mxfilter_get_by_name(video ? "buffersink_old" : "abuffersink_old"),
                                         "sink", nullptr, nullptr, graph);
    // Each step runs only if the one before succeeded, so ret keeps the first error while control
    // still reaches the cleanup below.
    if (r.ret >= 0)
        r.ret = mxfilter_link(out->filter_ctx, static_cast<unsigned>(out->pad_idx), sink, 0);
    if (r.ret >= 0)
        r.ret = mxfilter_graph_config(graph, nullptr);
    // The lists can go only now: the link above still read the filter and pad index from out.
    mxfilter_inout_free(&in);
    mxfilter_inout_free(&out);
    if (r.ret >= 0) {
        const MxFilterLink *link = sink->inputs[0];
        r.time_base = link->time_base;
        r.frame_rate = link->frame_rate;
        r.layout = link->channel_layout;
        r.rate = link->sample_rate;
        r.format = link->format;
        MxBufferRef *ref = nullptr;
        // The size test stands first, so no further frame is requested once the cap is reached. A
        // negative result, such as the end of the stream, or a null reference also ends the loop.
        while (r.frames.size() < max_frames && mx_buffersink_read(sink, &ref) >= 0 && ref) {
            Frame f{ref->pts, 0, 0, 0, {0, 0}, {}, {}};
            if (video) {
                f.w = ref->video->w;
                f.h = ref->video->h;
                f.sar = ref->video->sample_aspect_ratio;
                // Rows are copied one at a time, w bytes each, because linesize may be larger than
                // w. Without the padding, two runs can be compared with a plain ==.
                for (int y = 0; y < f.h; y++)
                    f.luma.insert(f.luma.end(), ref->data[0] + y * ref->linesize[0],
                                  ref->data[0] + y * ref->linesize[0] + f.w);
            } else {
                f.samples = ref->audio->nb_samples;
                if (ref->format == MX_SAMPLE_FMT_DBL) {
                    const auto *d = reinterpret_cast<const double *>(ref->data[0]);
                    // The sample count is per channel, so a block of 7 samples in 3 channels gives
                    // 21 doubles.
                    f.values.assign(d, d + f.samples * mx_get_channel_layout_nb_channels(r.layout));
                }
            }
            r.frames.push_back(std::move(f));
            // The reference is released only after its bytes are copied. Clearing the pointer
            // keeps a read that delivers nothing from looking like another frame.
            mxfilter_unref_buffer(ref);
            ref = nullptr;
        }
    }
    mxfilter_graph_free(&graph);
    return r;
}

struct VideoCase {
    const char *desc;
    int w, h;
    size_t frames;
    MxRational time_base, sar;
};

TEST(VideoSources, SizesRatesAndExactEnds)
{
    // The expected count is the number of pictures that start before the duration ends, so a
    // fraction rounds up: 0.25 s at 10 per second is 2.5, giving 3, and 0.05 s at 30000/1001 is
    // about 1.5, giving 2.
    const VideoCase cases[] = {
        {"nullsrc=d=0.2", 320, 240, 5, {1, 25}, {1, 1}},           // the defaults
        {"nullsrc=r=4:d=1", 320, 240, 4, {1, 4}, {1, 1}},          // picture 4 would start at the end
        {"testsrc=size=64x32:rate=30000/1001:duration=1", 64, 32, 30, {1001, 30000}, {1, 1}},
        {"testsrc=s=qcif:r=ntsc:d=0.05", 176, 144, 2, {1001, 30000}, {1, 1}},
        {"color=s=16x16:r=10:d=0.25:sar=2/3", 16, 16, 3, {1, 10}, {2, 3}},
        {"color=c=blue:d=0", 320, 240, 0, {1, 25}, {1, 1}},
    };
    for (const VideoCase &c : cases) {
        SCOPED_TRACE(c.desc);
        const SourceRun r = run(c.desc);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.time_base.num, c.time_base.num);
        EXPECT_EQ(r.time_base.den, c.time_base.den);
        // The frame rate is the time base turned over, 1/25 against 25/1, so the table holds just
        // one of them.
        EXPECT_EQ(r.frame_rate.num, c.time_base.den);
        EXPECT_EQ(r.frame_rate.den, c.time_base.num);
        ASSERT_EQ(r.frames.size(), c.frames);
        for (size_t i = 0; i < r.frames.size(); i++) {
            // One tick of the time base is one picture, so the timestamp equals the index.
            EXPECT_EQ(r.frames[i].pts, static_cast<int64_t>(i));
            EXPECT_EQ(r.frames[i].w, c.w);
            EXPECT_EQ(r.frames[i].h, c.h);
            EXPECT_EQ(r.frames[i].sar.num, c.sar.num);
            EXPECT_EQ(r.frames[i].sar.den, c.sar.den);
        }
    }
}

TEST(VideoSources, EndlessWithoutDuration)
{
    const SourceRun r = run("nullsrc=s=8x8", 300);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.frames.size(), 300u);
}

TEST(VideoSources, ColoursAndBlack)
{
    // BT.601 limited-range luma of the colour, in every pixel.
    const struct {
        const char *desc;
        // White is 16 + 219 = 235. For 0x336699 the components are 0.2, 0.4 and 0.6 of full scale:
        // 16 + 65.5 * 0.2 + 128.6 * 0.4 + 25.0 * 0.6 is about 95.5, expected as 95.
        int luma;
    } cases[] = {{"nullsrc=s=10x6:d=0.04", 16},     {"color=s=10x6:d=0.04", 16},
                 {"color=c=white:s=10x6:d=0.04", 235}, {"color=c=0x336699:s=10x6:d=0.04", 95},
                 {"color=color=#FF0000:s=10x6:d=0.04", 82}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        const SourceRun r = run(c.desc);
        ASSERT_EQ(r.ret, 0);
        // 0.04 s is exactly one period at the default 25 pictures per second.
        ASSERT_EQ(r.frames.size(), 1u);
        for (uint8_t v : r.frames[0].luma)
            ASSERT_EQ(v, c.luma);
    }
}

TEST(VideoSources, TestPatternChangesAndRepeats)
{
    // Two separate graphs must paint the same 50 pictures, so the pattern may depend on the
    // picture's position but not on chance or on an earlier run.
    const SourceRun a = run("testsrc=s=128x96:d=2"), b = run("testsrc=s=128x96:d=2");
    ASSERT_EQ(a.frames.size(), 50u);
    ASSERT_EQ(b.frames.size(), 50u);
    for (size_t i = 0; i < a.frames.size(); i++) {
        EXPECT_EQ(a.frames[i].luma, b.frames[i].luma) << i;
        if (i) {
            EXPECT_NE(a.frames[i].luma, a.frames[i - 1].luma) << i;
        }
    }
}

TEST(VideoSources, RefusedOptions)
{
    // The list mixes values out of range, text that does not parse and unknown names. Only the
    // sign of ret is checked, so a refusal while parsing and one while configuring both pass.
    for (const char *desc : {"testsrc=r=0", "testsrc=r=-25", "testsrc=s=0x10", "testsrc=s=10x", "nullsrc=s=99999x99999",
                             "color=c=nosuchcolor", "color=c=0x12345", "nullsrc=sar=-1", "nullsrc=d=-2",
                             "testsrc=nosuchoption=1", "color=size=10x10:rate=abc"}) {
        SCOPED_TRACE(desc);
        EXPECT_LT(run(desc).ret, 0);
    }
}

struct AudioCase {
    const char *desc;
    uint64_t layout;
    int rate;
    // Samples per channel of each buffer, in order: full blocks and then the remainder, as 5
    // samples in blocks of 2 give 2, 2, 1.
    std::vector<int> blocks;
};

TEST(AudioSources, LayoutsRatesAndExactSampleCounts)
{
    const AudioCase cases[] = {
        {"anullsrc=d=0.1", 0x3, 44100, {1024, 1024, 1024, 1024, 314}}, // the defaults; 4410 samples
        {"anullsrc=cl=mono:r=8000:n=160:d=0.01", 0x4, 8000, {80}},
        {"anullsrc=channel_layout=5.1:sample_rate=1000:nb_samples=2:duration=0.005", 0x3F, 1000, {2, 2, 1}},
        {"aevalsrc=0:s=1000:d=0.0025", 0x4, 1000, {3}},                   // 2.5 samples round up
        {"aevalsrc=0|0:c=stereo:n=700:d=0.02", 0x3, 44100, {700, 182}},   // 882 samples
        {"aevalsrc=0:d=0", 0x4, 44100, {}},
    };
    for (const AudioCase &c : cases) {
        SCOPED_TRACE(c.desc);
        const SourceRun r = run(c.desc);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.layout, c.layout);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.time_base.num, 1);
        EXPECT_EQ(r.time_base.den, c.rate);
        ASSERT_EQ(r.frames.size(), c.blocks.size());
        int64_t pts = 0;
        for (size_t i = 0; i < r.frames.size(); i++) {
            EXPECT_EQ(r.frames[i].samples, c.blocks[i]);
            // The time base is 1/rate, so each timestamp is the sum of the earlier blocks: 0,
            // 1024, 2048 and so on.
            EXPECT_EQ(r.frames[i].pts, pts);
            pts += c.blocks[i];
        }
    }
}

TEST(AudioSources, ExpressionsPerChannelWithNTAndS)
{
    // The bars separate one expression per channel. 0.2 s at 100 Hz is 20 samples, times 3
    // channels 60 values. Blocks of 7 split them as 7, 7, 6, so n and t must run on across blocks
    // instead of restarting.
    const SourceRun r = run("aevalsrc=n|t*s|s:s=100:n=7:d=0.2");
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.format, MX_SAMPLE_FMT_DBL);
    EXPECT_EQ(mx_get_channel_layout_nb_channels(r.layout), 3);
    std::vector<double> all;
    for (const Frame &f : r.frames)
        all.insert(all.end(), f.values.begin(), f.values.end());
    ASSERT_EQ(all.size(), 60u);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(all[i * 3], i);
        // t * s divides by the rate and multiplies again, which may round, hence the tolerance; n
        // and s are expected exactly.
        EXPECT_NEAR(all[i * 3 + 1], i, 1e-9);
        EXPECT_EQ(all[i * 3 + 2], 100);
    }
    const SourceRun sine = run("aevalsrc=sin(440*2*PI*t):d=0.01");
    ASSERT_EQ(sine.ret, 0);
    ASSERT_EQ(sine.frames.size(), 1u);
    ASSERT_EQ(sine.frames[0].values.size(), 441u);
    // The expected value multiplies in the same order as the expression, so that rounding differs
    // as little as possible.
    for (int i = 0; i < 441; i++)
        EXPECT_DOUBLE_EQ(sine.frames[0].values[i], std::sin(440 * 2 * M_PI * (i / 44100.0)));
}

TEST(AudioSources, RefusedOptions)
{
    for (const char *desc : {"aevalsrc", "aevalsrc=", "aevalsrc=sin(", "aevalsrc=1+", "aevalsrc=x", "aevalsrc=1|1:c=mono",
                             "aevalsrc=1:s=0", "aevalsrc=1:n=0", "aevalsrc=1:d=-1", "aevalsrc=1:c=nosuchlayout",
                             "anullsrc=r=0", "anullsrc=n=0", "anullsrc=cl=nosuchlayout", "anullsrc=bogus=1"}) {
        SCOPED_TRACE(desc);
        EXPECT_LT(run(desc).ret, 0);
    }
}

} // namespace
