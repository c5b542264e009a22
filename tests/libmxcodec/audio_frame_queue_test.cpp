// The audio encoders' frame queue: delay charged to the first frame, pts
// and durations of removed sample runs, and removal past the queued samples.
#include <gtest/gtest.h>

#include "libmxcodec/audio_frame_queue.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "test_support.h"

namespace {

using kvtest::LogCapture;

// Holds one context and one queue per test. A test sets delay and time base on the context first,
// then calls kv_af_queue_init, and closes the queue itself at the end.
class AudioFrameQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = mxcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        ctx->sample_rate = 44100;
        ctx->time_base = mx_make_q(1, 44100);
        ctx->delay = 1024;
    }
    void TearDown() override { mx_free(ctx); }

    void add(int nb_samples, int64_t pts)
    {
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        frame.nb_samples = nb_samples;
        frame.pts = pts;
        ASSERT_EQ(kv_af_queue_add(&afq, &frame), 0);
    }

    std::pair<int64_t, int> remove(int nb_samples)
    {
        // Values the queue would not give in these tests, so an output left unwritten shows up in
        // the comparison.
        int64_t pts = 12345;
        int duration = -1;
        kv_af_queue_remove(&afq, nb_samples, &pts, &duration);
        return {pts, duration};
    }

    MxCodecContext *ctx = nullptr;
    MxAudioFrameQueue afq{};
};

// Two frames give three packets: 2048 samples plus the delay of 1024 make 3072. The first frame's
// start moves back by the delay, and the last packet drains what the delay added.
TEST_F(AudioFrameQueueTest, FirstPacketStartsOneDelayEarly)
{
    kv_af_queue_init(ctx, &afq);
    EXPECT_EQ(afq.remaining_delay, 1024);
    add(1024, 0);
    EXPECT_EQ(remove(1024), (std::pair<int64_t, int>{-1024, 1024}));
    add(1024, 1024);
    EXPECT_EQ(remove(1024), (std::pair<int64_t, int>{0, 1024}));
    EXPECT_EQ(remove(1024), (std::pair<int64_t, int>{1024, 1024}));
    EXPECT_EQ(afq.frame_count, 0u);
    kv_af_queue_close(&afq);
    EXPECT_EQ(afq.frames, nullptr);
}

TEST_F(AudioFrameQueueTest, RunsSpanFramesAndRescaleToTheTimeBase)
{
    ctx->delay = 0;
    ctx->time_base = mx_make_q(1, 1000); // milliseconds
    kv_af_queue_init(ctx, &afq);
    add(441, 0);   // 10 ms
    add(441, 10);  // 10 ms
    add(441, MX_NOPTS_VALUE);
    // 600 samples at 44100 Hz are 13.6 ms, rounded to 14. They use up the first frame and 159
    // samples of the second.
    EXPECT_EQ(remove(600), (std::pair<int64_t, int>{0, 14}));
    EXPECT_EQ(afq.frame_count, 2u); // the second frame is partly left
    // The remaining 282 samples are 6.4 ms, rounded to 6, and start where the previous run ended.
    EXPECT_EQ(remove(282), (std::pair<int64_t, int>{14, 6}));
    // The third frame had no time: unknown.
    EXPECT_EQ(remove(441).first, MX_NOPTS_VALUE);
    kv_af_queue_close(&afq);
}

TEST_F(AudioFrameQueueTest, RemovingTooMuchOrFromEmptyIsHarmless)
{
    LogCapture log;
    kv_af_queue_init(ctx, &afq);
    EXPECT_EQ(remove(10), (std::pair<int64_t, int>{MX_NOPTS_VALUE, 0}));
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Trying to remove 10 samples, but que empty\n"));

    add(100, 5000);
    // The queue holds 100 samples plus the delay of 1024. Asking for 2000 gives a duration of 1124
    // and reports the missing 876.
    EXPECT_EQ(remove(2000), (std::pair<int64_t, int>{5000 - 1024, 1124}));
    EXPECT_TRUE(log.contains(MX_LOG_DEBUG, "Trying to remove 876 more samples than are in the que\n"));
    // The stale first slot still tells where the stream would continue.
    EXPECT_EQ(remove(10).first, 5000 - 1024 + 2000);

    add(10, 100);
    add(10, 50);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Que input is backward in time\n"));
    kv_af_queue_close(&afq);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "2 frames left in que on closing\n"));
}

} // namespace
