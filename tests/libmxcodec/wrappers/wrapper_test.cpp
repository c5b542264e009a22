// The shape every outside-library wrapper shares, with a stand-in library:
// a failed or throwing open leaves nothing behind, output units become one
// packet, refused pictures, library log levels, the audio frame queue.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/wrappers/wrapper_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"

namespace {

namespace wr = kv::wrapper;

// What the stand-in library does when opened.
enum class OpenMode { Succeed, Fail, Throw };
// Read by StandIn::open(), so a test sets it before it opens the codec.
OpenMode g_open_mode = OpenMode::Succeed;
// Raised by the constructor and lowered by the destructor: above 0 after a close means a leak,
// below 0 a double destruction.
int g_live = 0; // stand-in instances alive

struct StandIn;

struct StandInPriv {
    const MxClass *mx_class;
    StandIn *impl;
};

struct StandIn {
    std::vector<uint8_t> state = std::vector<uint8_t>(1000); // something to leak if mishandled
    StandIn() { g_live++; }
    ~StandIn() { g_live--; }

    int open(MxCodecContext *ctx, StandInPriv &)
    {
        // The two failures take different ways out: this one returns its code, the other throws,
        // and the test expects the exception to reach the caller as MXERROR(ENOMEM).
        if (g_open_mode == OpenMode::Fail)
            return MXERROR(EIO);
        if (g_open_mode == OpenMode::Throw)
            throw std::bad_alloc();
        // Reached only when the open succeeds, so a failed open never attaches the frame, and the
        // test can expect coded_frame to be null.
        wr::attach_coded_frame(ctx, &coded);
        return 0;
    }

    // Three units per picture: a header, the picture's first byte, a trailer.
    int encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got_packet)
    {
        if (!frame) {
            *got_packet = 0;
            return 0;
        }
        // This check has to precede the read of data[0] below, because a refused picture may have
        // no plane there.
        if (int ret = wr::check_video_frame(ctx, frame, 1); ret < 0)
            return ret;
        const uint8_t header[] = {0, 0, 1};
        const uint8_t trailer[] = {0x80};
        // The empty third unit adds no bytes, so the packet holds 3 + 1 + 0 + 1 = 5.
        const wr::Unit units[] = {header, {frame->data[0], 1}, {}, trailer};
        if (int ret = wr::output_units(ctx, pkt, units); ret < 0)
            return ret;
        pkt->pts = pkt->dts = frame->pts;
        *got_packet = 1;
        return 0;
    }

    MxFrame coded{};
};

using Thunks = wr::Thunks<StandInPriv, StandIn>;

constinit MxCodec g_standin = {
    .name = "kvt_standin",
    .long_name = "stand-in library",
    .type = MXMEDIA_TYPE_VIDEO,
    .id = MX_CODEC_ID_H264,
    .capabilities = MX_CODEC_CAP_DELAY,
    .priv_data_size = sizeof(StandInPriv),
    .init = Thunks::init,
    .encode2 = Thunks::encode,
    .close = Thunks::close,
};

// The context comes back even when the open fails, with the code in *ret, so that a test can look
// at what the failure left in it.
kvtest::ContextPtr open_standin(int *ret)
{
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(&g_standin));
    ctx->width = 16;
    ctx->height = 16;
    ctx->pix_fmt = MX_PIX_FMT_GRAY;
    *ret = mxcodec_open2(ctx.get(), &g_standin, nullptr);
    return ctx;
}

TEST(WrapperShape, FailedOrThrowingOpenLeavesNothingBehind)
{
    for (auto [mode, expected] : {std::pair{OpenMode::Fail, MXERROR(EIO)}, std::pair{OpenMode::Throw, MXERROR(ENOMEM)}}) {
        g_open_mode = mode;
        int ret = 0;
        kvtest::ContextPtr ctx = open_standin(&ret);
        EXPECT_EQ(ret, expected);
        EXPECT_FALSE(mxcodec_is_open(ctx.get()));
        EXPECT_EQ(g_live, 0);
        EXPECT_EQ(ctx->coded_frame, nullptr);
    }
    g_open_mode = OpenMode::Succeed;
    int ret = 0;
    kvtest::ContextPtr ctx = open_standin(&ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(g_live, 1);
    EXPECT_NE(ctx->coded_frame, nullptr);
    ctx.reset();
    EXPECT_EQ(g_live, 0);
}

TEST(WrapperShape, UnitsBecomeOnePacketAndMismatchedPicturesAreRefused)
{
    g_open_mode = OpenMode::Succeed;
    int ret = 0;
    kvtest::ContextPtr ctx = open_standin(&ret);
    ASSERT_EQ(ret, 0);
    std::vector<uint8_t> plane(16 * 16, 0x42);
    MxFrame frame;
    // Width, height and format are left at their defaults, and the encode below must accept them.
    // Only the plane, its line size and the time are filled in.
    mxcodec_get_frame_defaults(&frame);
    frame.data[0] = plane.data();
    frame.linesize[0] = 16;
    frame.pts = 7;

    MxPacket pkt{};
    mx_init_packet(&pkt);
    int got = 0;
    ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), 0);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(pkt.size, 5);
    EXPECT_EQ(std::memcmp(pkt.data, "\x00\x00\x01\x42\x80", 5), 0);
    EXPECT_EQ(pkt.pts, 7);
    mx_free_packet(&pkt);

    struct Case {
        int width, height, format;
        bool missing_plane;
        const char *message;
    };
    // A size counts as unstated only when both sides are 0: the 0x0 case gets as far as the format
    // check, while 16x0 is refused for its size. The last case matches in size and format, so only
    // the missing plane is left to refuse.
    for (const Case c : {Case{32, 16, -1, false, "Picture size 32x16 differs from the encoder's 16x16.\n"},
                         Case{16, 0, -1, false, "Picture size 16x0 differs from the encoder's 16x16.\n"},
                         Case{0, 0, MX_PIX_FMT_YUV420P, false, "Picture format yuv420p differs from the encoder's gray.\n"},
                         Case{16, 16, MX_PIX_FMT_GRAY, true, "Picture plane 0 is missing.\n"}}) {
        kvtest::LogCapture log;
        MxFrame bad = frame;
        bad.width = c.width;
        bad.height = c.height;
        bad.format = c.format;
        if (c.missing_plane)
            bad.data[0] = nullptr;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        // Starts at 1 so that the 0 expected below shows that the failing call cleared it.
        got = 1;
        EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &bad, &got), MXERROR(EINVAL)) << c.message;
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
}

TEST(WrapperShape, LibraryLevelsMapThroughTheTable)
{
    // The table is indexed by the library's level less the first level: 11 with a first level of
    // 10 gives entry 1, the warning. Levels before or after the table, such as -1 and 4 here, give
    // MX_LOG_QUIET.
    static constexpr int kLevels[] = {MX_LOG_ERROR, MX_LOG_WARNING, MX_LOG_INFO, MX_LOG_DEBUG};
    EXPECT_EQ(wr::map_log_level(0, 0, kLevels), MX_LOG_ERROR);
    EXPECT_EQ(wr::map_log_level(3, 0, kLevels), MX_LOG_DEBUG);
    EXPECT_EQ(wr::map_log_level(-1, 0, kLevels), MX_LOG_QUIET);
    EXPECT_EQ(wr::map_log_level(4, 0, kLevels), MX_LOG_QUIET);
    EXPECT_EQ(wr::map_log_level(11, 10, kLevels), MX_LOG_WARNING);
}

TEST(WrapperShape, AudioQueueGivesPacketsTheirTimeAndDuration)
{
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(nullptr));
    ctx->sample_rate = 8000;
    // With a time base of one sample, times and durations below are plain sample counts.
    ctx->time_base = mx_make_q(1, 8000);
    // The delay is taken off each packet's time: 0 - 100 = -100 for the first and 160 - 100 = 60
    // for the second.
    ctx->delay = 100;
    wr::AudioQueue queue;
    queue.init(ctx.get());
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.nb_samples = 160;
    for (int64_t pts : {0, 160}) {
        frame.pts = pts;
        ASSERT_EQ(queue.add(&frame), 0);
    }
    MxPacket pkt{};
    mx_init_packet(&pkt);
    queue.remove(160, &pkt);
    EXPECT_EQ(pkt.pts, -100); // the encoder's delay comes first
    EXPECT_EQ(pkt.duration, 160);
    queue.remove(160, &pkt);
    EXPECT_EQ(pkt.pts, 60);
    // All 320 samples added have been removed again, yet the queue is not empty, because the 100
    // samples of delay are still to come.
    EXPECT_FALSE(queue.empty());
}

} // namespace
