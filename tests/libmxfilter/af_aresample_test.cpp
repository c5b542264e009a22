// "aresample" in a graph: between a source and a sink that carry real
// samples, its output equals the resampler's own on the same blocks, with
// timestamps in the output rate, the tail drained at end of stream, silence
// for a timestamp gap, and its option text parsed or refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libmxfilter/filter_internal.h"
#include "libmxfilter/mxfiltergraph.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/samplefmt.h"
#include "libpxresample/pxresample.h"

#include "filter_fixture.h"

// Declared here so that the tests can hand the filter to the graph directly, without looking it up
// in the registry.
extern const MxFilter kv_af_aresample;

namespace {

// Packed s16 blocks pushed one per request, then the end of the stream.
struct PcmSource {
    int rate = 44100;
    uint64_t layout = MX_CH_LAYOUT_STEREO;
    std::vector<std::vector<int16_t>> blocks; // interleaved
    // May stay empty, in which case the blocks go out without timestamps. Otherwise it needs an
    // entry for each block.
    std::vector<int64_t> pts;                 // in 1/rate, one per block
    size_t next = 0;
};

// What reaches the sink; what it accepts is in accept (empty: anything).
struct PcmSink {
    kvtest::SinkLog accept;
    struct Block {
        int64_t pts;
        int nb_samples, rate, format;
        uint64_t layout;
        std::vector<uint8_t> bytes;
    };
    std::vector<Block> blocks;
    MxRational time_base{0, 0};
};

using kvtest::keep_opaque;
using kvtest::opaque_of;

// Offers exactly one format, rate and layout, so any conversion the sink needs has to happen
// between the two. Each list ends with -1.
int src_query(MxFilterContext *ctx)
{
    const PcmSource *s = opaque_of<PcmSource>(ctx);
    const int fmts[] = {MX_SAMPLE_FMT_S16, -1}, rates[] = {s->rate, -1};
    const int64_t layouts[] = {int64_t(s->layout), -1};
    kv_set_common_formats(ctx, kv_make_format_list(fmts));
    kv_set_common_samplerates(ctx, kv_make_format_list(rates));
    kv_set_common_channel_layouts(ctx, mxfilter_make_format64_list(layouts));
    return 0;
}

int src_config(MxFilterLink *link)
{
    const PcmSource *s = opaque_of<PcmSource>(link->src);
    link->sample_rate = s->rate;
    // One tick is one sample, which lets the tests write timestamps as sample counts.
    link->time_base = MxRational{1, s->rate};
    return 0;
}

int src_request(MxFilterLink *link)
{
    PcmSource *s = opaque_of<PcmSource>(link->src);
    // Once the script is used up, each further request gets the end of stream, which is the
    // resampler's cue to give out its tail.
    if (s->next >= s->blocks.size())
        return MXERROR_EOF;
    const auto &b = s->blocks[s->next];
    const int channels = mx_get_channel_layout_nb_channels(s->layout);
    // Counts samples per channel: a stereo block of 2000 values gives 2000 / 2 = 1000.
    const int n = int(b.size()) / channels;
    MxBufferRef *ref = kv_get_audio_buffer_link(link, MX_PERM_WRITE, n);
    if (!ref)
        return MXERROR(ENOMEM);
    std::memcpy(ref->data[0], b.data(), b.size() * sizeof(int16_t));
    ref->pts = s->pts.empty() ? MX_NOPTS_VALUE : s->pts[s->next];
    ref->audio->sample_rate = s->rate;
    ref->audio->nb_samples = n;
    // The index moves on before the push, so a request made while the block is being handled would
    // get the next block, not this one again.
    s->next++;
    kv_filter_samples(link, ref);
    return 0;
}

int sink_query(MxFilterContext *ctx)
{
    return kvtest::sink_formats(ctx, opaque_of<PcmSink>(ctx)->accept);
}

// Copies everything a test may check into a Block, because the reference is released at the end.
// Planar channels are stored one whole plane after another, packed samples as they come.
void sink_samples(MxFilterLink *link, MxBufferRef *ref)
{
    PcmSink *k = opaque_of<PcmSink>(link->dst);
    k->time_base = link->time_base;
    const int channels = mx_get_channel_layout_nb_channels(ref->audio->channel_layout);
    const int planes = mx_sample_fmt_is_planar(ref->format) ? channels : 1;
    // A packed buffer has one plane with all channels in it: 1000 stereo s16 samples take 1000 * 2
    // * 2 = 4000 bytes. A planar one has 2000 bytes in each of two planes.
    const size_t plane_bytes = size_t(ref->audio->nb_samples) * mx_get_bytes_per_sample(ref->format) *
                               (planes == 1 ? channels : 1);
    PcmSink::Block b{ref->pts, ref->audio->nb_samples, ref->audio->sample_rate, ref->format,
                     ref->audio->channel_layout, {}};
    for (int p = 0; p < planes; p++)
        b.bytes.insert(b.bytes.end(), ref->extended_data[p], ref->extended_data[p] + plane_bytes);
    k->blocks.push_back(std::move(b));
    // The sink releases the reference itself, so the link must not keep a pointer to it.
    link->cur_buf = nullptr;
    mxfilter_unref_buffer(ref);
}

// The empty pad ends the list.
constexpr MxFilterPad kSrcOut[] = {
    {.name = "default", .type = MXMEDIA_TYPE_AUDIO, .request_frame = src_request, .config_props = src_config}, {}};
constexpr MxFilterPad kSinkIn[] = {{.name = "default", .type = MXMEDIA_TYPE_AUDIO, .filter_samples = sink_samples},
                                   {}};
// The private data holds only the opaque pointer given at creation, through which the callbacks
// reach the test's PcmSource or PcmSink.
constexpr MxFilter kSrc = {.name = "kvt_pcm_src",
                           .priv_size = sizeof(kvtest::Priv),
                           .init = keep_opaque,
                           .query_formats = src_query,
                           .outputs = kSrcOut,
                           .description = "Pushes scripted s16 blocks."};
constexpr MxFilter kSink = {.name = "kvt_pcm_sink",
                            .priv_size = sizeof(kvtest::Priv),
                            .init = keep_opaque,
                            .query_formats = sink_query,
                            .inputs = kSinkIn,
                            .description = "Keeps the samples it gets."};

// A test fills source and log.accept, calls build() and then drain(), and reads what arrived in
// log. The filters hold pointers to source and log, so both must be filled in before build(),
// where the formats are negotiated.
class Aresample : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the graph goes while source and log still exist.
    void TearDown() override { mxfilter_graph_free(&graph); }

    // source -> [aresample args] -> sink, configured; false on failure.
    int build(const char *args, bool with_resampler = true)
    {
        MxFilterContext *src = nullptr, *res = nullptr, *sink = nullptr;
        int ret = mxfilter_graph_create_filter(&src, &kSrc, "src", nullptr, &source, graph);
        if (ret >= 0)
            ret = mxfilter_graph_create_filter(&sink, &kSink, "sink", nullptr, &log, graph);
        if (ret >= 0 && with_resampler)
            ret = mxfilter_graph_create_filter(&res, &kv_af_aresample, "res", args, nullptr, graph);
        // Failures come back as the library's negative codes and success as 0, which is what the
        // tests compare with.
        if (ret < 0)
            return ret;
        if (with_resampler) {
            if ((ret = mxfilter_link(src, 0, res, 0)) < 0 || (ret = mxfilter_link(res, 0, sink, 0)) < 0)
                return ret;
        } else if ((ret = mxfilter_link(src, 0, sink, 0)) < 0) {
            return ret;
        }
        // Set only once the links are made, and drain() needs it, so a test calls drain() only
        // after build() has returned 0.
        sink_ctx = sink;
        return mxfilter_graph_config(graph, nullptr);
    }

    // Pulls from the sink's end until a request fails, and returns the code that ended it.
    // MXERROR_EOF means that the whole script went through; any other code is a real failure.
    int drain()
    {
        int ret;
        while ((ret = kv_request_frame(sink_ctx->inputs[0])) >= 0) {
        }
        return ret;
    }

    // Joins the blocks into one run of samples. It reads the bytes as s16, so it only makes sense
    // when the sink received that format, packed or mono.
    std::vector<int16_t> received_s16() const
    {
        std::vector<int16_t> all;
        for (const auto &b : log.blocks) {
            const auto *p = reinterpret_cast<const int16_t *>(b.bytes.data());
            all.insert(all.end(), p, p + b.bytes.size() / 2);
        }
        return all;
    }

    MxFilterGraph *graph = mxfilter_graph_alloc();
    MxFilterContext *sink_ctx = nullptr;
    PcmSource source;
    PcmSink log;
};

// The time t runs on across blocks, so the wave has no jump at a block's edge. Each channel is
// shifted by one radian from the one before, so swapped or mixed channels would not go unnoticed.
std::vector<std::vector<int16_t>> sine_blocks(int count, int frames, int channels)
{
    std::vector<std::vector<int16_t>> blocks;
    int t = 0;
    for (int b = 0; b < count; b++) {
        std::vector<int16_t> v;
        for (int i = 0; i < frames; i++, t++)
            for (int c = 0; c < channels; c++)
                v.push_back(int16_t(12000 * std::sin(0.05 * t + c)));
        blocks.push_back(v);
    }
    return blocks;
}

TEST_F(Aresample, MatchesTheResamplerAndDrainsAtTheEnd)
{
    source.blocks = sine_blocks(10, 1000, 2);
    // Block b starts at sample b * 1000, so the timestamps follow on without a gap.
    for (int b = 0; b < 10; b++)
        source.pts.push_back(b * 1000);
    log.accept.formats = {MX_SAMPLE_FMT_S16};
    ASSERT_EQ(build("48000"), 0);
    EXPECT_EQ(drain(), MXERROR_EOF);

    // The same blocks through a context of its own.
    PXResampler *r = pxr_alloc_set_opts(nullptr, MX_CH_LAYOUT_STEREO, MX_SAMPLE_FMT_S16, 48000, MX_CH_LAYOUT_STEREO,
                                        MX_SAMPLE_FMT_S16, 44100, 0, nullptr);
    ASSERT_EQ(pxr_init(r), 0);
    std::vector<int16_t> want, out(2 * 4096);
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    for (const auto &b : source.blocks) {
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(b.data())};
        const int n = pxr_convert(r, op, 2177, ip, 1000); // (int)(1000 * 48000 / 44100 * 2)
        want.insert(want.end(), out.begin(), out.begin() + 2 * n);
    }
    int n;
    // A null input asks the resampler for the samples it still holds, which the filter must also
    // deliver at the end of the stream.
    while ((n = pxr_convert(r, op, 4096, nullptr, 0)) > 0)
        want.insert(want.end(), out.begin(), out.begin() + 2 * n);
    pxr_free(&r);

    EXPECT_EQ(received_s16(), want);
    // This checks the length on its own, since two equal outputs could both be short: 10000 *
    // 48000 / 44100 is about 10884 samples per channel.
    EXPECT_NEAR(double(want.size()) / 2, 10000.0 * 48000 / 44100, 2);
    ASSERT_GE(log.blocks.size(), 11u) << "ten blocks and the drained tail";
    EXPECT_EQ(log.time_base.num, 1);
    EXPECT_EQ(log.time_base.den, 48000);
    // Timestamps: the input's in the output rate, less what the filter holds.
    for (size_t i = 1; i < 10; i++) {
        EXPECT_GT(log.blocks[i].pts, log.blocks[i - 1].pts);
        // Block 1 would start at 1000 * 48000 / 44100, about 1088. Less 10 for the filter's delay
        // that is 1078, and anything within 12 of it passes. The drained tail is left out of the
        // loop.
        EXPECT_NEAR(double(log.blocks[i].pts), i * 1000.0 * 48000 / 44100 - 10, 12) << i;
    }
    for (const auto &b : log.blocks) {
        EXPECT_EQ(b.rate, 48000);
        EXPECT_EQ(b.layout, MX_CH_LAYOUT_STEREO);
    }
}

TEST_F(Aresample, OptionsChooseTheOutput)
{
    source.blocks = sine_blocks(3, 500, 2);
    // The bare first value is the output rate; the options after it are named.
    ASSERT_EQ(build("22050:ocl=mono:dither_method=triangular"), 0);
    EXPECT_EQ(drain(), MXERROR_EOF);
    ASSERT_FALSE(log.blocks.empty());
    int total = 0;
    for (const auto &b : log.blocks) {
        EXPECT_EQ(b.rate, 22050);
        EXPECT_EQ(b.layout, MX_CH_LAYOUT_MONO);
        if (&b != &log.blocks.back()) { // the drained tail is stamped from the output count
            EXPECT_EQ(b.pts, MX_NOPTS_VALUE) << "no input timestamps";
        }
        total += b.nb_samples;
    }
    // The tail's time is the number of samples sent before it, that is the total less its own.
    EXPECT_EQ(log.blocks.back().pts, total - log.blocks.back().nb_samples);
    // 3 * 500 samples at 44100 become half as many at 22050.
    EXPECT_NEAR(total, 750, 1);
}

TEST_F(Aresample, NegotiationInsertsItForTheSinksFormat)
{
    // The build's registry, not the stand-ins other tests register.
    mxfilter_uninit();
    mxfilter_register_all();
    source.blocks = sine_blocks(4, 441, 2);
    log.accept.formats = {MX_SAMPLE_FMT_FLTP};
    log.accept.rates = {48000};
    log.accept.layouts = {int64_t(MX_CH_LAYOUT_MONO)};
    // No resampler is put in by hand. The source offers only s16 stereo at 44100 and the sink
    // takes only planar float mono at 48000, so configuring the graph has to insert one or fail.
    ASSERT_EQ(build(nullptr, false), 0);
    EXPECT_EQ(drain(), MXERROR_EOF);
    int total = 0;
    for (const auto &b : log.blocks) {
        EXPECT_EQ(b.format, MX_SAMPLE_FMT_FLTP);
        EXPECT_EQ(b.rate, 48000);
        total += b.nb_samples;
    }
    // 441 samples at 44100 last 10 ms, which is 480 at 48000.
    EXPECT_NEAR(total, 4 * 480, 1);
    // Leaves the registry empty, so later tests do not depend on what was registered here.
    mxfilter_uninit();
}

TEST_F(Aresample, TimestampGapBecomesSilence)
{
    source.rate = 8000;
    source.layout = MX_CH_LAYOUT_MONO;
    source.blocks = {std::vector<int16_t>(800, 1000), std::vector<int16_t>(800, 1000)};
    // The first block ends at 800 and the second starts at 4800, so 4000 samples are missing, half
    // a second at 8000.
    source.pts = {0, 800 + 4000}; // the second block half a second late
    // The gap of 0.5 s is above both thresholds, so it is filled with silence and not stretched
    // away. No rate is given, so the output keeps the input's rate and the samples can be compared
    // exactly.
    ASSERT_EQ(build("min_comp=0.001:min_hard_comp=0.100000"), 0);
    EXPECT_EQ(drain(), MXERROR_EOF);
    const std::vector<int16_t> got = received_s16();
    // 800 samples, 4000 of silence and 800 more make 5600.
    ASSERT_EQ(got.size(), 800u + 4000 + 800);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], (i >= 800 && i < 4800) ? 0 : 1000) << i;
}

TEST_F(Aresample, BadArgumentsAreRefused)
{
    const struct {
        const char *args;
        int code;
    } cases[] = {{"fast", MXERROR(EINVAL)},
                 {"48000:no_such_option=1", MXERROR_OPTION_NOT_FOUND},
                 {"phase_shift=99", MXERROR(ERANGE)},
                 {"osr=-5", MXERROR(ERANGE)}};
    for (const auto &c : cases) {
        // Starts as a pointer that is not null and is never followed, so the check below shows
        // that the failing call cleared it.
        MxFilterContext *res = reinterpret_cast<MxFilterContext *>(1);
        EXPECT_EQ(mxfilter_graph_create_filter(&res, &kv_af_aresample, "res", c.args, nullptr, graph), c.code)
            << c.args;
        EXPECT_EQ(res, nullptr);
    }
    // A resampler the negotiated link cannot feed: the rate ratio fails.
    source.blocks = sine_blocks(1, 10, 2);
    EXPECT_LT(build("cutoff=0:48000"), 0);
}

} // namespace
