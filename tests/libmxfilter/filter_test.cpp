// The graph core: linking, link configuration, the permission-driven copy,
// commands, configuration failures and the registry.

#include <gtest/gtest.h>

#include <cstring>

#include "filter_fixture.h"
#include "tests/libmxcodec/test_support.h"

#include "libmxutil/error.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

using kvtest::create;
using kvtest::LogCapture;
using kvtest::SinkLog;
using kvtest::SourceScript;

namespace {

// The tests build small graphs from the fixture's scripted sources and recording sinks, drive them
// by linking, configuring and requesting pictures, then compare the links and the sink logs with
// what the script pushed. GraphPtr owns one graph and frees it at the end of the scope, also when
// an ASSERT leaves the test early. Tests that use it declare it before their scripts and logs, so
// those are destroyed first. A test filter must therefore not follow its opaque pointer while the
// graph is being freed.
struct GraphPtr {
    MxFilterGraph *g = mxfilter_graph_alloc();
    ~GraphPtr() { mxfilter_graph_free(&g); }
};

TEST(FilterLink, TypeMismatchAndTakenPads)
{
    GraphPtr graph;
    SourceScript vs, as;
    as.type = MXMEDIA_TYPE_AUDIO;
    SinkLog vlog, alog;
    MxFilterContext *vsrc = create(graph.g, kvtest::vsrc_filter(), "vsrc", &vs);
    MxFilterContext *asink = create(graph.g, kvtest::asink_filter(), "asink", &alog);
    MxFilterContext *vsink = create(graph.g, kvtest::vsink_filter(), "vsink", &vlog);
    MxFilterContext *vsink2 = create(graph.g, kvtest::vsink_filter(), "vsink2", &vlog);

    {
        // The capture lives in its own block, so the links made further down log as usual.
        LogCapture log;
        EXPECT_EQ(mxfilter_link(vsrc, 0, asink, 0), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Media type mismatch between the 'vsrc' filter output pad 0 (video) "
                                               "and the 'asink' filter input pad 0 (audio)\n"));
    }
    // A refused link must leave both ends free; the successful link below reuses this same output
    // pad.
    EXPECT_EQ(vsrc->outputs[0], nullptr);
    EXPECT_EQ(asink->inputs[0], nullptr);

    ASSERT_EQ(mxfilter_link(vsrc, 0, vsink, 0), 0);
    // vsink2 is still unconnected, so the taken output pad is the only reason left for this
    // refusal.
    EXPECT_EQ(mxfilter_link(vsrc, 0, vsink2, 0), -1); // source pad taken
    EXPECT_EQ(mxfilter_link(vsrc, 1, vsink2, 0), -1); // out of range
    EXPECT_EQ(mxfilter_link(vsrc, 0, vsink, 1), -1);
    // Both ends hold the same link object, so either filter can be used to reach it.
    MxFilterLink *l = vsink->inputs[0];
    EXPECT_EQ(l, vsrc->outputs[0]);
    EXPECT_EQ(l->src, vsrc);
    EXPECT_EQ(l->dstpad, &vsink->input_pads[0]);
    EXPECT_EQ(l->type, MXMEDIA_TYPE_VIDEO);
    // Linking settles the media type only; -1 stands until negotiation picks a format.
    EXPECT_EQ(l->format, -1);
}

TEST(FilterLink, PassThroughInheritsProperties)
{
    GraphPtr graph;
    SourceScript s;
    s.pts = {0, 1};
    SinkLog log;
    MxFilterContext *src = create(graph.g, kvtest::vsrc_filter(), "src", &s);
    MxFilterContext *pass = create(graph.g, kvtest::pass_filter(), "pass", nullptr);
    MxFilterContext *sink = create(graph.g, kvtest::vsink_filter(), "sink", &log);
    ASSERT_EQ(mxfilter_link(src, 0, pass, 0), 0);
    ASSERT_EQ(mxfilter_link(pass, 0, sink, 0), 0);
    // The pass-through has no config_props, so its output link has to take over what its input
    // link carries. Checking at the sink proves that the values crossed both links.
    ASSERT_EQ(mxfilter_graph_config(graph.g, nullptr), 0);

    const MxFilterLink *out = sink->inputs[0];
    EXPECT_EQ(out->w, 33);
    EXPECT_EQ(out->h, 17);
    EXPECT_EQ(mx_cmp_q(out->time_base, MxRational{1, 25}), 0);
    // A ratio other than 1:1, so a link left unset or at square pixels fails here.
    EXPECT_EQ(mx_cmp_q(out->sample_aspect_ratio, MxRational{4, 3}), 0);
    EXPECT_EQ(mx_cmp_q(out->frame_rate, MxRational{25, 1}), 0);
    EXPECT_EQ(out->format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(out->init_state, 2);
    EXPECT_EQ(out->graph, graph.g);

    // By reference: the sink sees the very buffer the source pushed.
    ASSERT_EQ(mxfilter_graph_request_oldest(graph.g), 0);
    // One request brings one picture; the entry with pts 1 stays in the script.
    ASSERT_EQ(log.frames.size(), 1u);
    // Comparing addresses is sound because the source still holds the buffer in kept: it cannot
    // have been freed and its address given to another.
    EXPECT_EQ(log.frames[0].buf, s.kept[0]->buf);
    // A pts of 0 is 0 in every time base, so this holds whatever unit current_pts uses.
    EXPECT_EQ(out->current_pts, 0);
}

TEST(FilterLink, SourceDefaults)
{
    struct Case {
        MxMediaType type;
        bool set_props;
        const char *message;
    };
    // With set_props false the source leaves its output link alone, which brings out the check
    // belonging to each media type.
    const Case cases[] = {
        {MXMEDIA_TYPE_VIDEO, false, "Video source filters must set their output link's width and height\n"},
        {MXMEDIA_TYPE_AUDIO, false, "Audio source filters must set their output link's sample_rate\n"},
    };
    for (const Case &c : cases) {
        GraphPtr graph;
        SourceScript s;
        s.type = c.type;
        s.set_props = c.set_props;
        SinkLog log;
        MxFilterContext *src = create(graph.g, c.type == MXMEDIA_TYPE_VIDEO ? kvtest::vsrc_filter()
                                                                              : kvtest::asrc_filter(), "src", &s);
        MxFilterContext *sink = create(graph.g, c.type == MXMEDIA_TYPE_VIDEO ? kvtest::vsink_filter()
                                                                               : kvtest::asink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(src, 0, sink, 0), 0);
        // Negotiation would give the sound link its rate: configure the link alone.
        LogCapture capture;
        // Configuration starts at the sink and works back to the source's output link, where the
        // missing value is noticed.
        EXPECT_EQ(mxfilter_config_links(sink), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, c.message)) << c.message;
    }

    // Sound without a time base gets 1/sample_rate.
    GraphPtr graph;
    SourceScript s;
    s.type = MXMEDIA_TYPE_AUDIO;
    s.format = MX_SAMPLE_FMT_S16;
    // 0/0 stands for an unset time base; with the script's default rate of 8000 the link must end
    // up at 1/8000.
    s.time_base = MxRational{0, 0};
    SinkLog log;
    MxFilterContext *sink = kvtest::source_to_sink(graph.g, s, log).sink;
    EXPECT_EQ(mx_cmp_q(sink->inputs[0]->time_base, MxRational{1, 8000}), 0);
    EXPECT_EQ(sink->inputs[0]->channel_layout, 0x4u);
    EXPECT_EQ(sink->inputs[0]->sample_rate, 8000);
}

// A read-only picture reaching a pad that needs write permission arrives
// as a copy, slice by slice, and the received reference goes at its end.
TEST(FilterPush, CopyForWritePermission)
{
    for (int format : {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, MX_PIX_FMT_PAL8, MX_PIX_FMT_YUV410P}) {
        GraphPtr graph;
        SourceScript s;
        s.format = format;
        // Read permission alone does not meet the sink pad's need, which is what forces the copy.
        s.perms = MX_PERM_READ;
        s.pts = {7, 8};
        SinkLog log;
        MxFilterContext *sink = kvtest::source_to_sink(graph.g, s, log, &kvtest::wsink_filter()).sink;
        {
            LogCapture capture;
            ASSERT_EQ(mxfilter_graph_request_oldest(graph.g), 0);
            // The numbers are permission masks: 1 is the MX_PERM_READ set above, and 3 contains a
            // bit that the reference lacks.
            EXPECT_TRUE(capture.contains(MX_LOG_DEBUG, "frame copy needed (have perms 1, need 3, reject 0)\n"));
        }
        ASSERT_EQ(log.frames.size(), 1u);
        const kvtest::Received &r = log.frames[0];
        // The sink must get another buffer, while the received one is still reachable during
        // delivery and shows up as src_buf.
        EXPECT_NE(r.buf, s.kept[0]->buf) << format;
        EXPECT_EQ(r.src_buf, s.kept[0]->buf);
        EXPECT_EQ(r.pts, 7);
        EXPECT_EQ(r.lines, kvtest::picture_bytes(s.kept[0], format)) << format;
        if (format == MX_PIX_FMT_PAL8) {
            // One index byte per pixel, 561 in all; the palette is not counted among the visible
            // bytes.
            EXPECT_EQ(r.lines.size(), 33u * 17u);
        }
        // Only the source's own reference is left.
        EXPECT_EQ(s.kept[0]->buf->refcount, 1u);
        // The link must let go of the received picture at its end, or a later picture would meet a
        // stale reference.
        EXPECT_EQ(sink->inputs[0]->src_buf, nullptr);
    }
}

// A received picture smaller than the link: the copy, allocated at the
// link's size, keeps the received picture's size and lines, and nothing
// beyond the received picture is read.
TEST(FilterPush, CopyOfAPictureOfAnotherSize)
{
    GraphPtr graph;
    SourceScript s;
    s.perms = MX_PERM_READ;
    s.pic_w = 20;
    s.pic_h = 9;
    s.pts = {1};
    SinkLog log;
    kvtest::source_to_sink(graph.g, s, log, &kvtest::wsink_filter());
    ASSERT_EQ(mxfilter_graph_request_oldest(graph.g), 0);
    ASSERT_EQ(log.frames.size(), 1u);
    const MxBufferRef *src = s.kept[0];
    EXPECT_NE(log.frames[0].buf, src->buf);
    // This is the size the buffer was allocated with, taken from the link. The 20x9 of the picture
    // itself shows in the number of bytes recorded below.
    EXPECT_EQ(log.frames[0].buf->w, 33);
    EXPECT_EQ(log.frames[0].lines, kvtest::picture_bytes(src, MX_PIX_FMT_YUV420P));
    // Luma gives 20 * 9 = 180 bytes. Each chroma plane is 10 wide and 5 high, 9 lines halved and
    // rounded up, so the total is 280.
    EXPECT_EQ(log.frames[0].lines.size(), 20u * 9 + 2 * 10 * 5);

    // Larger than the link: cut to the link's size.
    GraphPtr graph2;
    SourceScript big;
    big.perms = MX_PERM_READ;
    big.pic_w = 40;
    big.pic_h = 20;
    big.pts = {1};
    SinkLog log2;
    kvtest::source_to_sink(graph2.g, big, log2, &kvtest::wsink_filter());
    ASSERT_EQ(mxfilter_graph_request_oldest(graph2.g), 0);
    ASSERT_EQ(log2.frames.size(), 1u);
    const std::vector<uint8_t> &got = log2.frames[0].lines; // 33x17 yuv420p
    // Luma gives 33 * 17 = 561 bytes and the two chroma planes 17 * 9 = 153 each, 867 in all. The
    // ASSERT also guards the indexing in the loop below.
    ASSERT_EQ(got.size(), 33u * 17 + 2 * 17 * 9);
    // The recorded lines are packed at 33 bytes each, while the source lines are linesize apart
    // and 40 pixels wide, so the two sides need different steps. Only luma is compared.
    for (int y = 0; y < 17; y++)
        for (int x = 0; x < 33; x++)
            ASSERT_EQ(got[static_cast<size_t>(y) * 33 + x], big.kept[0]->data[0][y * big.kept[0]->linesize[0] + x]);
}

// A copy that cannot be allocated drops the picture: its slices and end are
// not passed on, and the received reference is released.
TEST(FilterPush, CopyThatCannotBeAllocatedDropsThePicture)
{
    GraphPtr graph;
    SourceScript s;
    s.perms = MX_PERM_READ;
    s.pts = {1, 2};
    SinkLog log;
    kvtest::Chain c = kvtest::source_to_sink(graph.g, s, log, &kvtest::wsink_filter());
    MxFilterLink *link = c.sink->inputs[0];
    // A picture for the link is kept back by the source; the copy's size is impossible.
    MxBufferRef *pic = kv_get_video_buffer(link, MX_PERM_READ, 33, 17);
    ASSERT_NE(pic, nullptr);
    link->w = -1;
    LogCapture capture;
    // The calls follow the order a filter uses for each picture: start, slices, end. The test does
    // not unreference pic afterwards, because the reference goes over to the link with the start
    // call.
    kv_start_frame(link, pic);
    kv_draw_slice(link, 0, 17, 1);
    kv_end_frame(link);
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Cannot allocate a picture to copy the frame into; frame dropped\n"));
    // An empty log shows that the sink was not told of the end of a picture it never saw start.
    EXPECT_TRUE(log.frames.empty());
    // The drop mark must be cleared by the end of the picture, or the next one would be lost too.
    EXPECT_EQ(link->frame_dropped, 0);
    // The next picture goes through again.
    link->w = 33;
    ASSERT_EQ(mxfilter_graph_request_oldest(graph.g), 0);
    EXPECT_EQ(log.frames.size(), 1u);
}

TEST(FilterPush, WritablePictureIsNotCopied)
{
    GraphPtr graph;
    SourceScript s;
    // perms keeps its default MX_PERM_WRITE, which satisfies the sink pad, so the same reference
    // passes through and no copy is recorded.
    s.pts = {1};
    SinkLog log;
    kvtest::source_to_sink(graph.g, s, log, &kvtest::wsink_filter());
    ASSERT_EQ(mxfilter_graph_request_oldest(graph.g), 0);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].buf, s.kept[0]->buf);
    EXPECT_EQ(log.frames[0].src_buf, nullptr);
}

TEST(FilterCommand, QueuedCommandsRunAtTheirPicture)
{
    GraphPtr graph;
    SourceScript s;
    // 61 pictures at a time base of 1/25 cover 0 to 2.4 s, enough to pass both command times
    // below.
    for (int64_t pts = 0; pts <= 60; pts++)
        s.pts.push_back(pts);
    SinkLog log;
    MxFilterContext *sink = kvtest::source_to_sink(graph.g, s, log).sink;
    // The three targets that match use an instance name, a filter name and "all". The command for
    // 1.0 s is queued last but must run first, so the queue has to be ordered by time and not by
    // arrival.
    ASSERT_EQ(mxfilter_graph_queue_command(graph.g, "sink", "a", "1", 0, 2.0), 0);
    ASSERT_EQ(mxfilter_graph_queue_command(graph.g, "kvt_vsink", "b", "2", 0, 2.0), 0);
    ASSERT_EQ(mxfilter_graph_queue_command(graph.g, "all", "c", "3", 0, 1.0), 0);
    // Queuing for a target that matches nothing still returns 0, unlike sending a command
    // directly.
    ASSERT_EQ(mxfilter_graph_queue_command(graph.g, "nobody", "d", "4", 0, 0.0), 0);
    // The loop ends at the first nonzero result, here the end of the script.
    while (mxfilter_graph_request_oldest(graph.g) == 0) {
        if (log.frames.size() == 49) {
            EXPECT_EQ(log.commands.size(), 1u); // pts 48 = 1.92 s: not yet
        }
    }
    // 1.0 s is pts 25 and 2.0 s is pts 50. Commands with equal times keep the order in which they
    // were queued, so a runs before b.
    EXPECT_EQ(log.commands, (std::vector<std::string>{"c 3@25", "a 1@50", "b 2@50"}));
    EXPECT_EQ(sink->command_queue, nullptr);
}

TEST(FilterCommand, SoundDoesNotRunQueuedCommands)
{
    GraphPtr graph;
    SourceScript s;
    s.type = MXMEDIA_TYPE_AUDIO;
    s.format = MX_SAMPLE_FMT_S16;
    // The script's time base stays 1/25, so pts 8000 is 320 s, far past the command's 0.5 s. The
    // command is therefore overdue and still must not run.
    s.pts = {0, 8000, 16000};
    SinkLog log;
    MxFilterContext *sink = kvtest::source_to_sink(graph.g, s, log).sink;
    ASSERT_EQ(mxfilter_graph_queue_command(graph.g, "sink", "a", "1", 0, 0.5), 0);
    while (mxfilter_graph_request_oldest(graph.g) == 0) {
    }
    EXPECT_EQ(log.frames.size(), 3u);
    EXPECT_TRUE(log.commands.empty());
    EXPECT_NE(sink->command_queue, nullptr); // freed with the graph
}

TEST(FilterCommand, PingAndSend)
{
    GraphPtr graph;
    SourceScript s;
    SinkLog log1, log2;
    // The filters are neither linked nor configured: commands sent directly need only instances in
    // the graph. They are visited in order of creation, which the expected strings rely on.
    create(graph.g, kvtest::vsrc_filter(), "src", &s);
    create(graph.g, kvtest::vsink_filter(), "one", &log1);
    create(graph.g, kvtest::vsink_filter(), "two", &log2);

    // The old content shows that a call starts its result afresh instead of appending to what the
    // caller left there.
    char res[256] = "stale";
    // MXFILTER_CMD_FLAG_ONE stops at the first filter that handles the command, here the source,
    // since it was created first.
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "all", "ping", "", res, sizeof(res), MXFILTER_CMD_FLAG_ONE), 0);
    EXPECT_STREQ(res, "pong from:kvt_vsrc src\n");
    // Without the flag every matching filter answers, and the answers are joined in one result.
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "kvt_vsink", "ping", "", res, sizeof(res), 0), 0);
    EXPECT_STREQ(res, "pong from:kvt_vsink one\npong from:kvt_vsink two\n");
    // Cut to the result size.
    char small[12];
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "two", "ping", "", small, sizeof(small), 0), 0);
    // 12 bytes hold 11 characters and the terminating zero, so the text breaks off after the first
    // letter of the filter name.
    EXPECT_STREQ(small, "pong from:k");

    // The sinks accept any command; the source has no handler.
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "src", "zoom", "2", res, sizeof(res), 0), MXERROR(ENOSYS));
    // The source's ENOSYS does not count as handling, so the search goes on to "one" and stops
    // there before reaching "two". A null result of size 0 is accepted.
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "all", "zoom", "2", nullptr, 0, MXFILTER_CMD_FLAG_ONE), 0);
    // The command was sent before any picture arrived, so the sink records -1 as its pts.
    EXPECT_EQ(log1.commands, (std::vector<std::string>{"zoom 2@-1"}));
    EXPECT_TRUE(log2.commands.empty());
    EXPECT_EQ(mxfilter_graph_send_command(graph.g, "nobody", "zoom", "2", nullptr, 0, 0), MXERROR(ENOSYS));
}

TEST(FilterGraph, ConfigurationFailures)
{
    {
        GraphPtr graph;
        SinkLog log;
        create(graph.g, kvtest::vsink_filter(), "lonely", &log);
        LogCapture capture;
        EXPECT_EQ(mxfilter_graph_config(graph.g, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(
            MX_LOG_ERROR, "Input pad \"default\" for the filter \"lonely\" of type \"kvt_vsink\" not connected to any source\n"));
    }
    {
        GraphPtr graph;
        SourceScript s;
        create(graph.g, kvtest::vsrc_filter(), "alone", &s);
        LogCapture capture;
        EXPECT_EQ(mxfilter_graph_config(graph.g, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Output pad \"default\" for the filter \"alone\" of type "
                                                   "\"kvt_vsrc\" not connected to any destination\n"));
    }
    {
        // Two pass-through filters feeding each other: a loop no request may walk.
        GraphPtr graph;
        MxFilterContext *a = create(graph.g, kvtest::pass_filter(), "a", nullptr);
        MxFilterContext *b = create(graph.g, kvtest::pass_filter(), "b", nullptr);
        ASSERT_EQ(mxfilter_link(a, 0, b, 0), 0);
        ASSERT_EQ(mxfilter_link(b, 0, a, 0), 0);
        LogCapture capture;
        // Each filter's input link comes from the other, so walking back from a returns to a link
        // whose configuration has begun but not finished. Without that check the recursion would
        // not end.
        EXPECT_EQ(mxfilter_config_links(a), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "circular filter chain detected\n"));
    }
    {
        // A loop hanging below a sink, reached through configuration of the graph.
        GraphPtr graph;
        SinkLog log;
        MxFilterContext *split = nullptr;
        // The descriptions are static because the graph, declared first in the block, is freed
        // after the block's other locals are gone. The empty last entry ends each pad list.
        static constexpr MxFilterPad kTwoIn[] = {{.name = "a", .type = MXMEDIA_TYPE_VIDEO},
                                                 {.name = "b", .type = MXMEDIA_TYPE_VIDEO},
                                                 {}};
        static constexpr MxFilterPad kTwoOut[] = {
            {.name = "x", .type = MXMEDIA_TYPE_VIDEO, .config_props = [](MxFilterLink *) { return 0; }},
            {.name = "y", .type = MXMEDIA_TYPE_VIDEO, .config_props = [](MxFilterLink *) { return 0; }},
            {}};
        static constexpr MxFilter kMix = {.name = "kvt_mix", .inputs = kTwoIn, .outputs = kTwoOut};
        SourceScript s;
        MxFilterContext *src = create(graph.g, kvtest::vsrc_filter(), "src", &s);
        split = create(graph.g, kMix, "mix", nullptr);
        MxFilterContext *sink = create(graph.g, kvtest::vsink_filter(), "sink", &log);
        ASSERT_EQ(mxfilter_link(src, 0, split, 0), 0);
        // The filter's second output feeds its own second input. All pads are thus connected, so
        // the graph passes the check for open pads and the failure comes from the loop itself.
        ASSERT_EQ(mxfilter_link(split, 1, split, 1), 0);
        ASSERT_EQ(mxfilter_link(split, 0, sink, 0), 0);
        LogCapture capture;
        EXPECT_EQ(mxfilter_graph_config(graph.g, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "circular filter chain detected\n"));
    }
}

TEST(FilterGraph, FreedAtAnyStage)
{
    // Stage 0: instances only; 1: linked; 2: configured; 3: a frame in the
    // pool; 4: a pad inserted and a command queued. Sanitizers see leaks.
    for (int stage = 0; stage <= 4; stage++) {
        // A bare pointer instead of GraphPtr, since freeing the graph at a chosen moment is what
        // is tested.
        MxFilterGraph *graph = mxfilter_graph_alloc();
        ASSERT_NE(graph, nullptr);
        SourceScript s;
        s.pts = {0, 1, 2};
        // A read-only picture meets a sink that needs to write, so stage 3 also leaves behind the
        // buffer of a copy.
        s.perms = MX_PERM_READ;
        SinkLog log;
        MxFilterContext *src = create(graph, kvtest::vsrc_filter(), "src", &s);
        MxFilterContext *pass = create(graph, kvtest::pass_filter(), "pass", nullptr);
        MxFilterContext *sink = create(graph, kvtest::wsink_filter(), "sink", &log);
        if (stage >= 1) {
            ASSERT_EQ(mxfilter_link(src, 0, pass, 0), 0);
            ASSERT_EQ(mxfilter_link(pass, 0, sink, 0), 0);
        }
        if (stage >= 2) {
            ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
        }
        if (stage >= 3) {
            ASSERT_EQ(mxfilter_graph_request_oldest(graph), 0);
        }
        if (stage >= 4) {
            const MxFilterPad extra = {.name = "extra", .type = MXMEDIA_TYPE_VIDEO};
            ASSERT_EQ(kv_insert_inpad(pass, 0, &extra), 0);
            EXPECT_EQ(pass->nb_inputs, 2u);
            // Inserting at index 0 moves the old pad and its link to index 1. The link's dstpad
            // must follow, or it would point at the wrong pad.
            EXPECT_EQ(pass->inputs[1]->dstpad, &pass->input_pads[1]);
            EXPECT_STREQ(pass->inputs[1]->dstpad->name, "default");
            // Only pts 0 has been delivered, so a command for 5 s is still waiting when the graph
            // is freed.
            ASSERT_EQ(mxfilter_graph_queue_command(graph, "all", "x", "y", 0, 5.0), 0);
        }
        // Here the graph goes before the script, the reverse of the tests using GraphPtr. From
        // stage 3 on, the script's destructor returns a buffer after its link is gone.
        mxfilter_graph_free(&graph);
        EXPECT_EQ(graph, nullptr);
    }
}

TEST(FilterGraph, CreateFilterFailureLeavesNothing)
{
    GraphPtr graph;
    // A junk value that is not null, so the check below proves that the failing call reset the
    // pointer.
    MxFilterContext *ctx = reinterpret_cast<MxFilterContext *>(1);
    // The recording sink refuses to start without its log.
    EXPECT_EQ(mxfilter_graph_create_filter(&ctx, &kvtest::vsink_filter(), "x", nullptr, nullptr, graph.g),
              MXERROR(EINVAL));
    EXPECT_EQ(ctx, nullptr);
    // The instance must also leave the graph's list, or freeing the graph would meet a filter that
    // failed to start.
    EXPECT_EQ(graph.g->filter_count, 0u);
    EXPECT_EQ(mxfilter_open(&ctx, nullptr, "x"), MXERROR(EINVAL));
    EXPECT_EQ(mxfilter_graph_get_filter(graph.g, "x"), nullptr);
}

TEST(FilterRegistry, RegistersInOrderAndRefusesThe129th)
{
    // Emptying the registry first makes the expected list independent of what earlier tests in the
    // same process registered.
    mxfilter_uninit();
    mxfilter_register_all();
    mxfilter_register_all(); // once only
    std::vector<std::string> names;
    // Passing null yields the first filter, and a null result ends the walk.
    for (const MxFilter *f = nullptr; (f = mxfilter_next(f));)
        names.push_back(f->name);
    EXPECT_EQ(names, (std::vector<std::string>{"aformat", "anull", "aresample", "asplit", "pan", "volume", "aevalsrc",
                                               "anullsrc", "abuffersink", "copy", "format", "noformat", "null", "scale",
                                               "setdar", "setpts", "setsar", "settb", "split", "color", "nullsrc",
                                               "testsrc", "buffersink", "buffer", "abuffer", "buffersink_old",
                                               "abuffersink_old"}));
    EXPECT_EQ(mxfilter_get_by_name("anull"), mxfilter_next(mxfilter_next(nullptr)));
    // "nul" begins the names of two registered filters, so a lookup that matched prefixes would
    // fail here.
    EXPECT_EQ(mxfilter_get_by_name("nul"), nullptr);

    // Static storage keeps the fillers and the strings behind their names in place for as long as
    // the registry refers to them.
    static MxFilter fillers[MXFILTER_MAX_REGISTERED];
    static std::string filler_names[MXFILTER_MAX_REGISTERED];
    // 128 places less the 27 filters listed above leave 101, so the loop fills the registry
    // exactly and the next registration is one too many.
    const int room = MXFILTER_MAX_REGISTERED - static_cast<int>(names.size());
    for (int i = 0; i < room; i++) {
        filler_names[i] = "kvt_filler" + std::to_string(i);
        fillers[i].name = filler_names[i].c_str();
        ASSERT_EQ(mxfilter_register(&fillers[i]), 0);
    }
    MxFilter last = {.name = "kvt_one_too_many"};
    {
        LogCapture capture;
        EXPECT_EQ(mxfilter_register(&last), MXERROR(ENOMEM));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Maximum number of registered filters 128 reached, impossible to "
                                                   "register filter with name 'kvt_one_too_many'\n"));
    }
    // The refused filter must not be found by name; it is a local object that is gone after the
    // test.
    EXPECT_EQ(mxfilter_get_by_name("kvt_one_too_many"), nullptr);
    // Clears out the fillers, so that nothing run later finds a full registry.
    mxfilter_uninit();
    EXPECT_EQ(mxfilter_next(nullptr), nullptr);
}

} // namespace
