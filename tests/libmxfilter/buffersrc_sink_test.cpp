// The buffer source and sinks: creation texts, property checks, empty and
// ended sources, the sink flags and fixed-size sound blocks, and frames
// travelling source -> null -> sink as independent copies.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "tests/libmxcodec/test_support.h"

#include "libmxfilter/mxfilter.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

using kvtest::LogCapture;

namespace {

// Gives each test its own graph and a short way to add filters to it by name. Contexts made
// through create() belong to the graph, so tests never free them; references read from a sink or
// built by a test are released by the test.
class BufferDoors : public ::testing::Test {
protected:
    void SetUp() override { mxfilter_register_all(); }
    void TearDown() override { mxfilter_graph_free(&graph); }

    int create(MxFilterContext **ctx, const char *filter, const char *name, const char *args, void *opaque = nullptr)
    {
        return mxfilter_graph_create_filter(ctx, mxfilter_get_by_name(filter), name, args, opaque, graph);
    }

    // A picture of w x h yuv420p whose bytes follow a seed, owned by the test.
    struct Picture {
        uint8_t *data[4] = {};
        int linesize[4] = {};
        MxBufferRef *ref = nullptr;
        Picture(int w, int h, int seed)
        {
            mx_image_alloc(data, linesize, w, h, MX_PIX_FMT_YUV420P, 32);
            ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, w, h, MX_PIX_FMT_YUV420P);
            // The two chroma planes have half the width and height. The 50 * p term keeps planes
            // apart: with seed 1 they start with 1, 51 and 101. Sums above 255 wrap, so expected
            // values need the same cast.
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? h / 2 : h); y++)
                    for (int x = 0; x < (p ? w / 2 : w); x++)
                        data[p][y * linesize[p] + x] = static_cast<uint8_t>(seed + x + 3 * y + 50 * p);
        }
        ~Picture() { mxfilter_unref_buffer(ref); } // frees the planes too
    };

    // The initializer runs when the fixture object is built, before SetUp registers the filters,
    // and gtest builds a new object for each test.
    MxFilterGraph *graph = mxfilter_graph_alloc();
};

TEST_F(BufferDoors, SourceCreationTexts)
{
    MxFilterContext *ctx = nullptr;
    {
        LogCapture capture;
        ASSERT_EQ(create(&ctx, "buffer", "flat", "320:240:yuv420p:1:25:1:1"), 0);
        EXPECT_TRUE(capture.contains(MX_LOG_WARNING, "Flat options syntax is deprecated, use key=value pairs\n"));
        // The flat text supplies the time base as 1:25 and the aspect ratio as 1:1 but has no
        // place for a frame rate, which therefore shows as 0/1.
        EXPECT_TRUE(capture.contains(MX_LOG_INFO, "w:320 h:240 pixfmt:yuv420p tb:1/25 fr:0/1 sar:1/1 pxs_param:\n"));
    }
    {
        LogCapture capture;
        EXPECT_EQ(create(&ctx, "buffer", "short", "320:240:yuv420p:1:25"), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR,
                                     "Expected at least 7 arguments, but only 5 found in '320:240:yuv420p:1:25'\n"));
        // ctx still held the "flat" filter from the block above, so this shows that a failed
        // creation resets the caller's pointer.
        EXPECT_EQ(ctx, nullptr);
    }
    {
        LogCapture capture;
        ASSERT_EQ(create(&ctx, "buffer", "kv", "video_size=320x240:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1"),
                  0);
        // Less severe messages have higher levels, so the key=value form may log information but
        // no warning or error.
        for (const kvtest::LogLine &l : capture.lines())
            EXPECT_GT(l.level, MX_LOG_WARNING) << l.text;
    }
    {
        LogCapture capture;
        EXPECT_EQ(create(&ctx, "buffer", "none", nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Arguments required\n"));
        EXPECT_LT(create(&ctx, "buffer", "bad", "video_size=320x240:bogus=1"), 0);
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Error parsing options string: video_size=320x240:bogus=1\n"));
    }
    ASSERT_EQ(create(&ctx, "abuffer", "a", "time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=stereo"),
              0);
    {
        LogCapture capture;
        EXPECT_EQ(create(&ctx, "abuffer", "b", "time_base=1/44100:sample_rate=44100:sample_fmt=s17:channel_layout=stereo"),
                  MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid sample format 's17'\n"));
        EXPECT_EQ(create(&ctx, "abuffer", "c", "sample_rate=44100:sample_fmt=s16:channel_layout=nolayout"),
                  MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Invalid channel layout 'nolayout'\n"));
    }
}

// The steps share one graph and depend on its queue state: two pictures are read back, then a
// third of another size, then the empty and ended states are checked. Moving a step changes the
// counts and return codes expected after it.
TEST_F(BufferDoors, PicturesTravelAsCopies)
{
    MxFilterContext *src = nullptr, *null = nullptr, *sink = nullptr;
    ASSERT_EQ(create(&src, "buffer", "in", "video_size=64x32:pix_fmt=yuv420p:time_base=1/25:frame_rate=25/1"), 0);
    ASSERT_EQ(create(&null, "null", "n", nullptr), 0);
    // The list of accepted formats ends with -1; here the sink takes yuv420p only.
    const int fmts[] = {MX_PIX_FMT_YUV420P, -1};
    MxBufferSinkParams params = {fmts};
    ASSERT_EQ(create(&sink, "buffersink", "out", nullptr, &params), 0);
    ASSERT_EQ(mxfilter_link(src, 0, null, 0), 0);
    ASSERT_EQ(mxfilter_link(null, 0, sink, 0), 0);

    {
        // Added before configuration, and changed by its owner afterwards.
        Picture pic(64, 32, 1);
        pic.ref->pts = 10;
        ASSERT_EQ(mx_buffersrc_add_ref(src, pic.ref, 0), 0);
        // Turns the first byte from 1 into 254. The loop below still expects 1, which holds only
        // if the source copied the picture when it was added.
        pic.data[0][0] ^= 0xFF;
    }
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);
    // mx_cmp_q gives 0 for equal rationals: the source's frame rate has passed through "null" to
    // the sink.
    EXPECT_EQ(mx_cmp_q(mx_buffersink_get_frame_rate(sink), MxRational{25, 1}), 0);
    Picture second(64, 32, 2);
    second.ref->pts = 11;
    ASSERT_EQ(mx_buffersrc_add_ref(src, second.ref, 0), 0);
    // Counts the picture queued before configuration as well as the one queued after it.
    EXPECT_EQ(mx_buffersink_poll_frame(sink), 2);

    for (int i = 0; i < 2; i++) {
        MxBufferRef *got = nullptr;
        ASSERT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->pts, 10 + i);
        EXPECT_NE(got->buf, second.ref->buf);
        EXPECT_EQ(got->data[0][0], static_cast<uint8_t>(1 + i)); // the first one's change did not reach it
        // The last byte of the third plane, at x = 31 and y = 15 of 32 x 16: seed + 31 + 3 * 15 +
        // 50 * 2, so 177 for the first picture and 178 for the second. It shows that the copy
        // reached the far corner of the last plane.
        EXPECT_EQ(got->data[2][15 * got->linesize[2] + 31], static_cast<uint8_t>(1 + i + 31 + 45 + 100));
        mxfilter_unref_buffer(got);
    }

    // Other properties are refused unless the check is off.
    Picture big(640, 480, 0);
    {
        LogCapture capture;
        EXPECT_EQ(mx_buffersrc_add_ref(src, big.ref, 0), MXERROR(EINVAL));
        EXPECT_TRUE(capture.contains(MX_LOG_ERROR, "Changing frame properties on the fly is not supported.\n"));
    }
    // The same picture passes once the check is off, and the width read back shows that it kept
    // its own size instead of that of the link.
    EXPECT_EQ(mx_buffersrc_add_ref(src, big.ref, MX_BUFFERSRC_FLAG_NO_CHECK_FORMAT), 0);
    MxBufferRef *got = nullptr;
    ASSERT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), 0);
    EXPECT_EQ(got->video->w, 640);
    mxfilter_unref_buffer(got);

    // Empty: EAGAIN and a failed request counted; ended: EOF.
    EXPECT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), MXERROR(EAGAIN));
    EXPECT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), MXERROR(EAGAIN));
    EXPECT_EQ(mx_buffersrc_get_nb_failed_requests(src), 2u);
    EXPECT_EQ(mx_buffersink_get_buffer_ref(sink, &got, MX_BUFFERSINK_FLAG_NO_REQUEST), MXERROR(EAGAIN));
    EXPECT_EQ(mx_buffersrc_get_nb_failed_requests(src), 2u); // the graph was not asked
    ASSERT_EQ(mx_buffersrc_add_ref(src, second.ref, 0), 0);
    // A successful add sets the count of failed requests back to zero.
    EXPECT_EQ(mx_buffersrc_get_nb_failed_requests(src), 0u);
    // A null reference marks the end of the stream. The picture queued just before it must still
    // come out before EOF is reported.
    ASSERT_EQ(mx_buffersrc_add_ref(src, nullptr, 0), 0);
    EXPECT_EQ(mx_buffersrc_add_ref(src, second.ref, 0), MXERROR(EINVAL)); // after the end

    // Peeking twice gives the same reference, which stays queued.
    MxBufferRef *peek1 = nullptr, *peek2 = nullptr;
    // The first peek may ask the graph and so brings the picture into the sink; the second forbids
    // a request and succeeds only because the picture is still queued. Neither peeked pointer is
    // released here, as the later plain read hands over that same reference.
    ASSERT_EQ(mx_buffersink_get_buffer_ref(sink, &peek1, MX_BUFFERSINK_FLAG_PEEK), 0);
    ASSERT_EQ(mx_buffersink_get_buffer_ref(sink, &peek2, MX_BUFFERSINK_FLAG_PEEK | MX_BUFFERSINK_FLAG_NO_REQUEST), 0);
    EXPECT_EQ(peek1, peek2);
    ASSERT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), 0);
    EXPECT_EQ(got, peek1);
    mxfilter_unref_buffer(got);
    // With the last picture taken, both ways of asking, through the sink and through the graph,
    // report the end.
    EXPECT_EQ(mx_buffersink_get_buffer_ref(sink, &got, 0), MXERROR_EOF);
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), MXERROR_EOF);
}

TEST_F(BufferDoors, FramesInNoCopyAndLeftInQueues)
{
    MxFilterContext *src = nullptr, *sink = nullptr;
    ASSERT_EQ(create(&src, "buffer", "in", "16:16:gray:1:25:1:1"), 0);
    ASSERT_EQ(create(&sink, "buffersink_old", "out", nullptr), 0);
    ASSERT_EQ(mxfilter_link(src, 0, sink, 0), 0);
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);

    uint8_t plane[16 * 16];
    // 256 bytes take the values 0 to 255 once each, so the first byte is 0 until the test
    // overwrites it.
    std::iota(std::begin(plane), std::end(plane), 0);
    MxFrame *frame = mxcodec_alloc_frame();
    frame->data[0] = plane;
    frame->linesize[0] = 16;
    frame->width = frame->height = 16;
    frame->format = MX_PIX_FMT_GRAY8;
    frame->pts = 3;
    ASSERT_EQ(mx_buffersrc_write_frame(src, frame), 0);
    ASSERT_EQ(mx_buffersrc_add_frame(src, frame, MX_BUFFERSRC_FLAG_NO_COPY), 0);
    plane[0] = 99; // both were copied: the frame is the caller's again
    // Without a place to store a reference, the read returns the number of pictures ready and
    // takes none.
    EXPECT_EQ(mx_buffersink_read(sink, nullptr), 2);
    MxBufferRef *a = nullptr, *b = nullptr;
    ASSERT_EQ(mx_buffersink_read(sink, &a), 0);
    ASSERT_EQ(mx_buffersink_read(sink, &b), 0);
    EXPECT_EQ(a->data[0][0], 0);
    EXPECT_EQ(b->data[0][0], 0);
    EXPECT_NE(b->buf, a->buf);
    EXPECT_EQ(a->pts, 3);
    mxfilter_unref_buffer(a);
    mxfilter_unref_buffer(b); // the frame's plane is not freed
    // Left queued at the end: freed with the graph.
    ASSERT_EQ(mx_buffersrc_write_frame(src, frame), 0);
    ASSERT_EQ(mx_buffersrc_write_frame(src, frame), 0);
    // One request after two writes, and nothing is read from the sink: TearDown has to release
    // pictures that the test never took.
    EXPECT_EQ(mxfilter_graph_request_oldest(graph), 0);
    // Frees the frame structure alone; its plane is an array on the stack.
    mx_free(frame);
}

// Blocks of 1152 samples go in and blocks of 1024 come out, so the sink has to join and split
// them. The 3456 samples give three full blocks and a rest of 384, and the index stored in each
// sample reveals any loss, repeat or reordering.
TEST_F(BufferDoors, FixedSizeSoundBlocks)
{
    MxFilterContext *src = nullptr, *sink = nullptr;
    ASSERT_EQ(create(&src, "abuffer", "in", "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=mono"),
              0);
    ASSERT_EQ(create(&sink, "abuffersink_old", "out", nullptr), 0);
    ASSERT_EQ(mxfilter_link(src, 0, sink, 0), 0);
    ASSERT_EQ(mxfilter_graph_config(graph, nullptr), 0);

    // Three blocks of 1152 samples, each sample its running index.
    int16_t samples[1152];
    for (int blk = 0; blk < 3; blk++) {
        for (int i = 0; i < 1152; i++)
            samples[i] = static_cast<int16_t>(blk * 1152 + i);
        uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(samples)};
        MxBufferRef *ref = mxfilter_get_audio_buffer_ref_from_arrays(planes, sizeof(samples), MX_PERM_WRITE, 1152,
                                                                     MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_MONO);
        ASSERT_NE(ref, nullptr);
        ref->buf->data[0] = nullptr; // the samples stay the test's
        ref->pts = 1000 + blk * 1152;
        ref->audio->sample_rate = 48000;
        // The samples array is refilled on the next pass, so the checks below hold only if the
        // source has taken a copy by now.
        ASSERT_EQ(mx_buffersrc_add_ref(src, ref, 0), 0);
        mxfilter_unref_buffer(ref);
    }
    // Ending the stream is what lets the sink give out the last 384 samples as a short block.
    ASSERT_EQ(mx_buffersrc_add_ref(src, nullptr, 0), 0);

    int total = 0;
    // EOF is the normal way out; any other nonzero code fails the assertion and leaves the test,
    // so an error cannot loop forever.
    for (int k = 0;; k++) {
        MxBufferRef *blk = nullptr;
        const int ret = mx_buffersink_read_samples(sink, &blk, 1024);
        if (ret == MXERROR_EOF)
            break;
        ASSERT_EQ(ret, 0);
        const int n = blk->audio->nb_samples;
        EXPECT_EQ(n, k < 3 ? 1024 : 3 * 1152 - 3 * 1024);
        // In a time base of 1/48000 one tick is one sample, so the second block starts at 1000 +
        // 1024 = 2024 although its samples come from the first two input blocks.
        EXPECT_EQ(blk->pts, 1000 + k * 1024);
        const auto *s = reinterpret_cast<const int16_t *>(blk->data[0]);
        EXPECT_EQ(s[0], k * 1024);
        // For the short block, k = 3 and n = 384 give 3072 + 383 = 3455, the last index written.
        EXPECT_EQ(s[n - 1], k * 1024 + n - 1);
        total += n;
        mxfilter_unref_buffer(blk);
    }
    EXPECT_EQ(total, 3 * 1152);
}

// A sound sink without parameters is an error, while a picture sink only warns and is created.
TEST_F(BufferDoors, SinkCreation)
{
    MxFilterContext *ctx = nullptr;
    LogCapture capture;
    EXPECT_EQ(create(&ctx, "abuffersink", "a", nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(capture.contains(MX_LOG_ERROR,
                                 "No opaque field provided, an MxABufferSinkParams struct is required\n"));
    ASSERT_EQ(create(&ctx, "buffersink", "v", nullptr), 0);
    EXPECT_TRUE(capture.contains(MX_LOG_WARNING, "No opaque field provided\n"));
    MxABufferSinkParams *ap = mx_abuffersink_params_alloc();
    MxBufferSinkParams *vp = mx_buffersink_params_alloc();
    ASSERT_TRUE(ap && vp);
    // New parameter structs start with lists holding just the -1 terminator.
    EXPECT_EQ(ap->sample_fmts[0], -1);
    EXPECT_EQ(ap->channel_layouts[0], -1);
    EXPECT_EQ(vp->pixel_fmts[0], -1);
    EXPECT_EQ(create(&ctx, "abuffersink", "a2", nullptr, ap), 0);
    // The structs remain the caller's: they are freed here while the sink made from one of them
    // lives on until TearDown.
    mx_free(ap);
    mx_free(vp);
}

} // namespace
