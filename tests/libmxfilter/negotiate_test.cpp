// Format negotiation: merges, converter insertion with its names and
// arguments, and the preferences that pick one value per link.

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

using kvtest::create;
using kvtest::LogCapture;
using kvtest::SinkLog;
using kvtest::SourceScript;

namespace {

class Negotiate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stand-ins, which record their arguments, and not the build's
        // converters that other tests of the process may have registered.
        mxfilter_uninit();
        kvtest::register_test_filters();
        kvtest::converter_inits().clear();
    }
    void TearDown() override { mxfilter_graph_free(&graph); }

    MxFilterGraph *graph = mxfilter_graph_alloc();
};

TEST_F(Negotiate, ScalerInsertedWithItsOptions)
{
    // The graph owns this string and frees it, so it has to come from the library's allocator.
    graph->scale_pxs_opts = mx_strdup("flags=bicubic");
    SourceScript s1, s2;
    SinkLog l1, l2;
    // Both sinks accept only rgb24 while the sources send yuv420p, so each of the two links needs
    // a scaler of its own. Two are used to see the number in the name advance.
    l1.formats = l2.formats = {MX_PIX_FMT_RGB24};
    MxFilterContext *src1 = create(graph, kvtest::vsrc_filter(), "src1", &s1);
    MxFilterContext *src2 = create(graph, kvtest::vsrc_filter(), "src2", &s2);
    MxFilterContext *sink1 = create(graph, kvtest::vsink_filter(), "sink1", &l1);
    MxFilterContext *sink2 = create(graph, kvtest::vsink_filter(), "sink2", &l2);
    ASSERT_EQ(mxfilter_link(src1, 0, sink1, 0), 0);
    ASSERT_EQ(mxfilter_link(src2, 0, sink2, 0), 0);
    LogCapture capture;
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    // The graph's options are appended to the size arguments "0:0", and for both scalers, not just
    // the first.
    EXPECT_EQ(kvtest::converter_inits(), (std::vector<std::string>{"auto-inserted scaler 0|0:0:flags=bicubic",
                                                                   "auto-inserted scaler 1|0:0:flags=bicubic"}));
    EXPECT_TRUE(capture.contains(MX_LOG_INFO, "auto-inserting filter 'auto-inserted scaler 0' between the filter "
                                              "'src1' and the filter 'sink1'\n"));
    // Two sources, two sinks and two inserted scalers.
    ASSERT_EQ(graph->filter_count, 6u);
    MxFilterContext *scaler = mxfilter_graph_get_filter(graph, "auto-inserted scaler 0");
    ASSERT_NE(scaler, nullptr);
    // The scaler must sit between the two original ends, with the old format before it and the
    // requested one after it.
    EXPECT_EQ(scaler->inputs[0]->src, src1);
    EXPECT_EQ(scaler->outputs[0]->dst, sink1);
    EXPECT_EQ(scaler->inputs[0]->format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(sink1->inputs[0]->format, MX_PIX_FMT_RGB24);
    EXPECT_EQ(sink1->inputs[0]->w, 33);
    // Every list is released once the values are picked.
    for (unsigned i = 0; i < graph->filter_count; i++)
        for (unsigned j = 0; j < graph->filters[i]->nb_inputs; j++) {
            // A link is the input of exactly one filter, so going through the inputs visits each
            // link once, those of the inserted scalers included.
            const MxFilterLink *l = graph->filters[i]->inputs[j];
            EXPECT_TRUE(!l->in_formats && !l->out_formats && !l->in_samplerates && !l->out_samplerates &&
                        !l->in_channel_layouts && !l->out_channel_layouts);
        }
}

TEST_F(Negotiate, LongScalerOptionsArePassedWhole)
{
    // With 406 characters of options, a short fixed-size argument buffer would cut the text and
    // break the exact comparison below.
    const std::string opts = "flags=" + std::string(400, 'x');
    graph->scale_pxs_opts = mx_strdup(opts.c_str());
    SourceScript s;
    SinkLog log;
    log.formats = {MX_PIX_FMT_GRAY8};
    // Called this way the helper also configures the graph, so the scaler has been created when it
    // returns. Other tests pass false to run the configuration themselves.
    kvtest::source_to_sink(graph, s, log);
    ASSERT_EQ(kvtest::converter_inits().size(), 1u);
    EXPECT_EQ(kvtest::converter_inits()[0], "auto-inserted scaler 0|0:0:" + opts);
}

TEST_F(Negotiate, MissingConverters)
{
    struct Case {
        MxMediaType type;
        const char *message;
    };
    // Video and audio need different converters and report their absence with different messages.
    for (const Case &c : {Case{MXMEDIA_TYPE_VIDEO, "'scale' filter not present, cannot convert pixel formats.\n"},
                          Case{MXMEDIA_TYPE_AUDIO, "'resample' filter not present, cannot convert audio formats.\n"}}) {
        // Repeated in each round because the registry is shared. The source and the sink can still
        // be created, as their filters are passed directly and not looked up by name.
        mxfilter_uninit(); // nothing registered
        MxFilterGraph *g = mxfilter_graph_alloc();
        SourceScript s;
        s.type = c.type;
        SinkLog log;
        // The two constants belong to different enums, so both are turned into int to give the
        // conditional one type. Neither is what the source sends, which makes a converter
        // necessary.
        log.formats = {c.type == MXMEDIA_TYPE_VIDEO ? int{MX_PIX_FMT_RGB24} : int{MX_SAMPLE_FMT_DBL}};
        // Configuration is held back so that the test can capture the log and look at the return
        // value.
        kvtest::Chain chain = kvtest::source_to_sink(g, s, log, nullptr, false);
        LogCapture capture;
        EXPECT_EQ(mxfilter_graph_config(g, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, c.message)) << c.message;
        // The failed attempt must leave the direct link between source and sink in place.
        EXPECT_EQ(chain.sink->inputs[0]->src, chain.src); // nothing inserted
        mxfilter_graph_free(&g);
    }
}

TEST_F(Negotiate, ImpossibleConversion)
{
    SourceScript s;
    SinkLog log;
    // Here the scaler exists and can be inserted, but it cannot produce the format either. That is
    // reported as ENOSYS, unlike the EINVAL for a converter that is not registered.
    log.formats = {MX_PIX_FMT_VDPAU_H264}; // a surface no converter offers
    kvtest::source_to_sink(graph, s, log, nullptr, false);
    LogCapture capture;
    EXPECT_EQ(mxfilter_graph_config(graph, nullptr), MXERROR(ENOSYS));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Impossible to convert between the formats supported by the filter "
                                               "'src' and the filter 'sink'\n"));
}

TEST_F(Negotiate, AnyRateTakesTheSourceRate)
{
    SourceScript s;
    s.type = MXMEDIA_TYPE_AUDIO;
    s.format = MX_SAMPLE_FMT_S16;
    s.sample_rate = 44100;
    s.channel_layout = MX_CH_LAYOUT_STEREO;
    // The sink names no formats, rates or layouts, which means it accepts any. The link then has
    // to take the single values of the source, and the filter count of 2 shows that nothing was
    // inserted.
    SinkLog log;
    kvtest::Chain c = kvtest::source_to_sink(graph, s, log);
    EXPECT_EQ(graph->filter_count, 2u);
    const MxFilterLink *l = c.sink->inputs[0];
    EXPECT_EQ(l->sample_rate, 44100);
    EXPECT_EQ(l->format, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(l->channel_layout, MX_CH_LAYOUT_STEREO);
    EXPECT_TRUE(kvtest::converter_inits().empty());
}

// source -> aresample stand-in -> sink: the stand-in's output picks among
// the sink's values by the preferences for the single input value.
TEST_F(Negotiate, AudioPreferences)
{
    // Describes one input and the sink's choices. An empty vector leaves that property open, in
    // which case the value of the input is expected to come through unchanged.
    struct Case {
        int in_fmt, in_rate;
        uint64_t in_layout;
        std::vector<int> fmts, rates;
        std::vector<int64_t> layouts;
        int want_fmt, want_rate;
        uint64_t want_layout;
    };
    using L = int64_t;
    // For the rates, 44000 is only 100 away from 44100, while 48000 is 3900 away and 22050 is
    // 22050 away. The listed order must not decide: in several rows the expected value is not the
    // first one.
    const Case cases[] = {
        // fltp among u8, s16, s32, flt, dbl: the packed counterpart.
        {MX_SAMPLE_FMT_FLTP, 44100, MX_CH_LAYOUT_STEREO,
         {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_FLT, MX_SAMPLE_FMT_DBL}, {}, {},
         MX_SAMPLE_FMT_FLT, 44100, MX_CH_LAYOUT_STEREO},
        // s32 among s16, dbl: 4-byte input keeps its bits in 8 bytes.
        {MX_SAMPLE_FMT_S32, 44100, MX_CH_LAYOUT_STEREO, {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_DBL}, {}, {},
         MX_SAMPLE_FMT_DBL, 44100, MX_CH_LAYOUT_STEREO},
        // u8 among s32, s16, flt: the closest wider one.
        {MX_SAMPLE_FMT_U8, 44100, MX_CH_LAYOUT_STEREO, {MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_FLT}, {}, {},
         MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO},
        // 44100 among 48000, 44000, 22050.
        {MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO, {}, {48000, 44000, 22050}, {}, MX_SAMPLE_FMT_S16, 44000,
         MX_CH_LAYOUT_STEREO},
        // stereo among mono and 5.1: 0 - 1 beats 2 - 4.
        {MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_STEREO, {}, {}, {L(MX_CH_LAYOUT_5POINT1), L(MX_CH_LAYOUT_MONO)},
         MX_SAMPLE_FMT_S16, 44100, MX_CH_LAYOUT_MONO},
        // an exact value among others is kept by the reduce step
        {MX_SAMPLE_FMT_S16, 8000, MX_CH_LAYOUT_MONO, {MX_SAMPLE_FMT_DBL, MX_SAMPLE_FMT_S16}, {16000, 8000},
         {L(MX_CH_LAYOUT_STEREO), L(MX_CH_LAYOUT_MONO)}, MX_SAMPLE_FMT_S16, 8000, MX_CH_LAYOUT_MONO},
    };
    for (const Case &c : cases) {
        MxFilterGraph *g = mxfilter_graph_alloc();
        SourceScript s;
        s.type = MXMEDIA_TYPE_AUDIO;
        s.format = c.in_fmt;
        s.sample_rate = c.in_rate;
        s.channel_layout = c.in_layout;
        SinkLog log;
        log.formats = c.fmts;
        log.rates = c.rates;
        log.layouts = c.layouts;
        MxFilterContext *src = create(g, kvtest::asrc_filter(), "src", &s);
        // The converter is placed by hand, so its input is tied to the source and its output is
        // free to choose. Without it a mismatch would lead to an insertion instead of a choice.
        MxFilterContext *conv = create(g, kvtest::aresample_stand_in(), "conv", nullptr);
        MxFilterContext *sink = create(g, kvtest::asink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(src, 0, conv, 0), 0);
        ASSERT_EQ(mxfilter_link(conv, 0, sink, 0), 0);
        ASSERT_EQ(mxfilter_graph_config(g, nullptr), 0);
        const MxFilterLink *out = sink->inputs[0];
        // The input format is printed with a mismatch to tell the rows apart.
        EXPECT_EQ(out->format, c.want_fmt) << mx_get_sample_fmt_name(c.in_fmt);
        EXPECT_EQ(out->sample_rate, c.want_rate);
        EXPECT_EQ(out->channel_layout, c.want_layout);
        // The choice on the output side must not reach back to the input link.
        EXPECT_EQ(conv->inputs[0]->format, c.in_fmt);
        // Still three filters: the converter in the middle has to be enough.
        EXPECT_EQ(g->filter_count, 3u);
        mxfilter_graph_free(&g);
    }
}

TEST_F(Negotiate, PixelFormatClosestToTheInput)
{
    struct Case {
        std::vector<int> fmts;
        int want;
    };
    // The input is yuv420p in each row. The first offers the same format, placed last so that
    // position cannot explain the choice. In the second, yuv444p avoids a change of colour model,
    // and in the last, gray would lose the colour altogether.
    const Case cases[] = {
        {{MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV422P, MX_PIX_FMT_YUV420P}, MX_PIX_FMT_YUV420P},
        {{MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV444P}, MX_PIX_FMT_YUV444P},
        {{MX_PIX_FMT_YUVA420P, MX_PIX_FMT_YUV422P}, MX_PIX_FMT_YUV422P}, // no resolution loss beats fewer bits
        {{MX_PIX_FMT_GRAY8, MX_PIX_FMT_RGB24}, MX_PIX_FMT_RGB24},
    };
    for (const Case &c : cases) {
        MxFilterGraph *g = mxfilter_graph_alloc();
        SourceScript s; // yuv420p
        SinkLog log;
        log.formats = c.fmts;
        MxFilterContext *src = create(g, kvtest::vsrc_filter(), "src", &s);
        // As in the audio test, a converter in the middle turns negotiation into a choice among
        // the sink's formats.
        MxFilterContext *conv = create(g, kvtest::scale_stand_in(), "conv", nullptr);
        MxFilterContext *sink = create(g, kvtest::vsink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(src, 0, conv, 0), 0);
        ASSERT_EQ(mxfilter_link(conv, 0, sink, 0), 0);
        ASSERT_EQ(mxfilter_graph_config(g, nullptr), 0);
        EXPECT_EQ(sink->inputs[0]->format, c.want) << mx_get_pix_fmt_name(c.want);
        mxfilter_graph_free(&g);
    }
}

TEST(FormatLists, MergesAndReferences)
{
    // Two link ends on each list; a merge leaves all four on the result.
    MxFilterFormats *a_ref[2] = {}, *b_ref[2] = {};
    // The lists end with -1, which is not counted as a value.
    const int a_vals[] = {1, 2, 3, 4, -1}, b_vals[] = {4, 9, 2, -1};
    MxFilterFormats *a = kv_make_format_list(a_vals), *b = kv_make_format_list(b_vals);
    // Taking a reference stores the list in the pointer and also remembers the pointer's address.
    // That is how a merge can later redirect holders it was not given.
    for (auto **r : {&a_ref[0], &a_ref[1]})
        ASSERT_EQ(kv_formats_ref(a, r), 0);
    for (auto **r : {&b_ref[0], &b_ref[1]})
        ASSERT_EQ(kv_formats_ref(b, r), 0);
    // From 1, 2, 3, 4 and 4, 9, 2 the common values are 2 and 4, in the order of the first list.
    // The result takes over the two references of each input, hence the count of 4. The old
    // pointers a and b must not be used after this.
    MxFilterFormats *m = mxfilter_merge_formats(a, b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::vector<int>(m->formats, m->formats + m->format_count), (std::vector<int>{2, 4}));
    EXPECT_EQ(m->refcount, 4u);
    for (auto *r : {a_ref[0], a_ref[1], b_ref[0], b_ref[1]})
        EXPECT_EQ(r, m);

    // No common value: both untouched.
    const int c_vals[] = {7, -1};
    MxFilterFormats *c_ref = nullptr;
    MxFilterFormats *c = kv_make_format_list(c_vals);
    ASSERT_EQ(kv_formats_ref(c, &c_ref), 0);
    // A failed merge returns null and leaves both lists with their holders, so the caller can
    // still use them, for example to insert a converter.
    EXPECT_EQ(mxfilter_merge_formats(m, c), nullptr);
    EXPECT_EQ(c_ref, c);
    EXPECT_EQ(m->refcount, 4u);

    // Duplicates that match more often than the shorter list is long.
    const int d_vals[] = {5, 5, -1}, e_vals[] = {5, 5, -1};
    MxFilterFormats *d = kv_make_format_list(d_vals), *e = kv_make_format_list(e_vals);
    {
        LogCapture capture;
        EXPECT_EQ(mxfilter_merge_formats(d, e), nullptr);
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Duplicate formats in mxfilter_merge_formats() detected\n"));
    }
    MxFilterFormats *d_ref = nullptr, *e_ref = nullptr;
    // The two lists had no holder until now. Since a list is freed with its last reference, taking
    // one here gives the cleanup loop something to release.
    ASSERT_EQ(kv_formats_ref(d, &d_ref), 0);
    ASSERT_EQ(kv_formats_ref(e, &e_ref), 0);

    // A reference moves; the last one frees the list (sanitizers watch).
    MxFilterFormats *moved = nullptr;
    // Moving a reference leaves the count alone: the old pointer becomes null and the new one
    // takes its place among the holders.
    kv_formats_changeref(&a_ref[0], &moved);
    EXPECT_EQ(a_ref[0], nullptr);
    EXPECT_EQ(moved, m);
    // Four of these pointers share the merged list, so it goes with the fourth release; the lists
    // c, d and e have one holder each.
    for (auto **r : {&moved, &a_ref[1], &b_ref[0], &b_ref[1], &c_ref, &d_ref, &e_ref}) {
        kv_formats_unref(r);
        EXPECT_EQ(*r, nullptr);
    }
    // A null address has to be accepted and do nothing.
    kv_formats_unref(nullptr);
}

TEST(FormatLists, AnyRateAndLayout)
{
    const int rates[] = {44100, 48000, -1};
    MxFilterFormats *r1 = nullptr, *r2 = nullptr;
    ASSERT_EQ(kv_formats_ref(kv_make_format_list(rates), &r1), 0);
    // This list stands for any rate, so merging it with a concrete one must give the concrete one.
    ASSERT_EQ(kv_formats_ref(kv_all_samplerates(), &r2), 0);
    // The "any" list comes first on purpose, so the result cannot simply be the first argument.
    // Afterwards both pointers hold the list with 44100 and 48000, and each is released
    // separately.
    MxFilterFormats *m = kv_merge_samplerates(r2, r1);
    ASSERT_EQ(m, r1);
    EXPECT_EQ(r2, r1);
    EXPECT_EQ(std::vector<int>(m->formats, m->formats + m->format_count), (std::vector<int>{44100, 48000}));
    kv_formats_unref(&r1);
    kv_formats_unref(&r2);

    MxFilterChannelLayouts *l1 = nullptr, *l2 = nullptr;
    ASSERT_EQ(kv_channel_layouts_ref(kv_all_channel_layouts(), &l1), 0);
    ASSERT_EQ(kv_channel_layouts_ref(kv_all_channel_layouts(), &l2), 0);
    EXPECT_EQ(kv_merge_channel_layouts(l1, l2), l1); // two "any": the first
    EXPECT_EQ(l2, l1);
    // Adding one layout turns the "any" list into a list of one entry. Both pointers share it, so
    // the change is visible through l2 as well.
    EXPECT_EQ(kv_add_channel_layout(&l1, MX_CH_LAYOUT_MONO), 0);
    EXPECT_EQ(l2->nb_channel_layouts, 1);
    kv_channel_layouts_unref(&l1);
    kv_channel_layouts_unref(&l2);

    MxFilterFormats *video = kv_all_formats(MXMEDIA_TYPE_VIDEO);
    MxFilterFormats *audio = kv_all_formats(MXMEDIA_TYPE_AUDIO);
    MxFilterFormats *planar = kv_planar_sample_fmts();
    EXPECT_EQ(audio->format_count, 10u);
    EXPECT_EQ(planar->format_count, 5u);
    // Only video and audio have formats to list; for another media type the result is null.
    EXPECT_EQ(kv_all_formats(MXMEDIA_TYPE_DATA), nullptr);
    // Hardware surfaces are left out of the list, in line with the test above where no converter
    // offers one.
    for (unsigned i = 0; i < video->format_count; i++)
        EXPECT_FALSE(mx_pix_fmt_descriptors[video->formats[i]].flags & MX_PIX_FMT_FLAG_HWACCEL);
    EXPECT_GT(video->format_count, 250u); // the numbers without a descriptor too
    // A new list has no holder and would leak, so each one is referenced once and released again.
    for (MxFilterFormats *l : {video, audio, planar}) {
        MxFilterFormats *ref = nullptr;
        ASSERT_EQ(kv_formats_ref(l, &ref), 0);
        kv_formats_unref(&ref);
    }
}

TEST(FormatParsers, AcceptAndRefuse)
{
    LogCapture capture;
    int v = 0;
    EXPECT_EQ(kv_parse_pixel_format(&v, "rgb24", nullptr), 0);
    EXPECT_EQ(v, MX_PIX_FMT_RGB24);
    // Numbers are accepted beside names, also in hexadecimal.
    EXPECT_EQ(kv_parse_pixel_format(&v, "0x3", nullptr), 0);
    EXPECT_EQ(v, 3);
    // Covers trailing characters, a number just above the range, a negative one, empty text and an
    // unknown name. The check after the message shows that 300 is still accepted, so the limit
    // lies between 300 and 301.
    for (const char *bad : {"300x", "301", "-1", "", "nosuch"})
        EXPECT_EQ(kv_parse_pixel_format(&v, bad, nullptr), MXERROR(EINVAL)) << bad;
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid pixel format '301'\n"));
    EXPECT_EQ(kv_parse_pixel_format(&v, "300", nullptr), 0);

    EXPECT_EQ(kv_parse_sample_format(&v, "fltp", nullptr), 0);
    EXPECT_EQ(v, MX_SAMPLE_FMT_FLTP);
    // The ten sample formats are numbered 0 to 9, so 9 is the last valid number and 10 the first
    // refused.
    EXPECT_EQ(kv_parse_sample_format(&v, "9", nullptr), 0);
    EXPECT_EQ(kv_parse_sample_format(&v, "10", nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid sample format '10'\n"));

    MxRational tb{};
    // The colon separates numerator and denominator, so this is 1/25. A negative value is refused
    // even though it is a valid fraction.
    EXPECT_EQ(kv_parse_time_base(&tb, "1:25", nullptr), 0);
    EXPECT_EQ(mx_cmp_q(tb, MxRational{1, 25}), 0);
    EXPECT_EQ(kv_parse_time_base(&tb, "-1:25", nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid time base '-1:25'\n"));

    // The suffix k multiplies by 1000, so a decimal fraction is fine as long as the result is
    // whole: 44.1k is 44100.
    EXPECT_EQ(kv_parse_sample_rate(&v, "44.1k", nullptr), 0);
    EXPECT_EQ(v, 44100);
    // 22050.5 is not a whole number, and 3G is 3000000000, above the 2147483647 that an int can
    // hold. Zero, trailing text, empty text and nan are refused as well.
    for (const char *bad : {"0", "22050.5", "3G", "44100x", "", "nan"})
        EXPECT_EQ(kv_parse_sample_rate(&v, bad, nullptr), MXERROR(EINVAL)) << bad;
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid sample rate '22050.5'\n"));

    int64_t layout = 0;
    // The layout is a 64-bit channel mask stored as a signed integer, hence the cast in the
    // comparison.
    EXPECT_EQ(kv_parse_channel_layout(&layout, "stereo", nullptr), 0);
    EXPECT_EQ(layout, static_cast<int64_t>(MX_CH_LAYOUT_STEREO));
    EXPECT_EQ(kv_parse_channel_layout(&layout, "no_such_layout", nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid channel layout 'no_such_layout'\n"));
}

} // namespace
