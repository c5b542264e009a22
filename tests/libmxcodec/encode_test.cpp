// The encode calls driven by small test encoders: frame-size rules and the
// padded last frame, delay and flushing with the audio frame queue, output
// through the byte buffer or a caller's buffer, and the older forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libmxcodec/audio_frame_queue.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;

// The encoder callbacks are plain function pointers with no link to the test object, so
// copy_encode reports what it saw through these two globals. SetUp clears both.
std::vector<int> g_nb_samples;     // nb_samples of every frame an encoder got
std::vector<int16_t> g_last_input; // samples of the last frame (channel 0)

// Audio, s16 mono or planar: a packet of the frame's channel-0 samples.
int copy_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got)
{
    // Recorded before anything can fail, so the list shows which calls got as far as the encoder.
    // A frame refused by the encode call leaves no entry. The frame is used without a null check,
    // so a flush call must not reach this encoder.
    g_nb_samples.push_back(frame->nb_samples);
    const auto *in = reinterpret_cast<const int16_t *>(frame->extended_data[0]);
    g_last_input.assign(in, in + frame->nb_samples);
    // Two bytes for each sample of a single channel: 1024 samples ask for 2048 bytes, whatever the
    // channel count.
    const int ret = kv_alloc_packet2(ctx, pkt, frame->nb_samples * 2);
    if (ret < 0)
        return ret;
    // The length is the packet's size after the allocation, not a caller's buffer capacity. With a
    // 4096-byte buffer and 1024 samples only 2048 bytes are written.
    std::memcpy(pkt->data, in, static_cast<size_t>(pkt->size));
    *got = 1;
    return 0;
}

// Audio with one frame of delay; timestamps from the audio frame queue.
struct QueuePriv {
    // Set up by queue_init and released by queue_close. It holds the times of frames whose packets
    // have not come out yet.
    MxAudioFrameQueue afq;
    // 1 while one frame is held back. queue_init does not set it, so it relies on the private data
    // starting out zeroed.
    int pending;
};

int queue_init(MxCodecContext *ctx)
{
    // One full frame of 1024 samples. This is why a first frame at 0 is expected to give a first
    // packet at -1024.
    ctx->delay = 1024;
    kv_af_queue_init(ctx, &static_cast<QueuePriv *>(ctx->priv_data)->afq);
    return 0;
}

// The first frame only sets pending, and each later frame releases one packet. The first flush
// call releases the last packet and clears pending, and the next one finds nothing. Three frames
// therefore give nothing, packet, packet, and then one packet from flushing.
int queue_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got)
{
    auto *priv = static_cast<QueuePriv *>(ctx->priv_data);
    // A null frame is a flush call and has no times to add to the queue.
    if (frame) {
        const int ret = kv_af_queue_add(&priv->afq, frame);
        if (ret < 0)
            return ret;
    }
    // Output lags input by one frame.
    if (!priv->pending && frame) {
        // Success without output: *got is left untouched, so it has to be zero on entry.
        priv->pending = 1;
        return 0;
    }
    if (!frame && !priv->pending)
        return 0;
    // Clearing pending is what ends a flush loop; otherwise every further null frame would yield
    // another packet.
    if (!frame)
        priv->pending = 0;
    const int ret = kv_alloc_packet2(ctx, pkt, 8);
    if (ret < 0)
        return ret;
    std::memset(pkt->data, 0x42, 8);
    // Takes one frame's worth of samples off the queue, which fills in the packet's pts and
    // duration. dts is not set here, although the test expects it to equal pts.
    kv_af_queue_remove(&priv->afq, ctx->frame_size, &pkt->pts, &pkt->duration);
    *got = 1;
    return 0;
}

int queue_close(MxCodecContext *ctx)
{
    kv_af_queue_close(&static_cast<QueuePriv *>(ctx->priv_data)->afq);
    return 0;
}

// Video: a packet of 4 bytes per frame, with side data when asked, from the
// byte buffer; the frame's first byte decides.
int video_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got)
{
    if (!frame)
        return 0;
    // Tests steer the encoder through this byte. 1, 2 and 3 pick the special cases below; any
    // other value, or a frame without picture data, gives a plain packet.
    const int mode = frame->data[0] ? frame->data[0][0] : 0;
    if (mode == 1) { // nothing to output this time
        return 0;
    }
    int ret = kv_alloc_packet2(ctx, pkt, 4);
    if (ret < 0)
        return ret;
    // Four bytes exactly, so the string's terminating zero is left out.
    std::memcpy(pkt->data, "VID0", 4);
    if (mode == 2) { // side data, then a failure: the packet must be released
        // 24 bytes here against 12 in the successful case, so the two cases can be told apart by
        // size.
        mx_packet_new_side_data(pkt, MX_PKT_DATA_H263_MB_INFO, 24);
        return MXERROR(EIO);
    }
    if (mode == 3) { // side data kept on success
        mx_packet_new_side_data(pkt, MX_PKT_DATA_H263_MB_INFO, 12);
    }
    // This encoder marks its key packets itself. The audio encoders above never set the flag, yet
    // their packets are expected to carry it.
    pkt->flags |= MX_PKT_FLAG_KEY;
    *got = 1;
    return 0;
}

// Video that allocates its own, oversized payload.
int self_alloc_encode(MxCodecContext *, MxPacket *pkt, const MxFrame *frame, int *got)
{
    if (!frame)
        return 0;
    // Allocates through the packet itself instead of kv_alloc_packet2, so the payload never passes
    // through the context's byte buffer.
    const int ret = mx_new_packet(pkt, 4096);
    if (ret < 0)
        return ret;
    std::memset(pkt->data, 0x77, 4096);
    // Only the size shrinks. The bytes after the third still hold 0x77, so zero padding found
    // there later must have been written by the encode call.
    pkt->size = 3;
    *got = 1;
    return 0;
}

// Video with two frames of delay.
struct DelayPriv {
    // Timestamps of the held frames, oldest first. Nothing else of a frame is kept, so the caller
    // may drop it after the call.
    int64_t queue[2];
    // Number of valid entries, 0 to 2. The codec has no init callback, so this too relies on
    // zeroed private data.
    int count;
};

// The first two frames are only stored. From the third on, each call emits the oldest timestamp
// and stores the new one; flush calls emit without storing. For pts 0 to 4, frames 2, 3 and 4
// release 0, 1 and 2, and two flush calls release 3 and 4.
int delay_video_encode(MxCodecContext *ctx, MxPacket *pkt, const MxFrame *frame, int *got)
{
    auto *priv = static_cast<DelayPriv *>(ctx->priv_data);
    if (frame) {
        if (priv->count < 2) {
            priv->queue[priv->count++] = frame->pts;
            return 0;
        }
    } else if (!priv->count) {
        return 0;
    }
    const int ret = kv_alloc_packet2(ctx, pkt, 2);
    if (ret < 0)
        return ret;
    pkt->data[0] = pkt->data[1] = 0;
    // Packets leave in input order, so decode and presentation times are the same.
    pkt->pts = pkt->dts = priv->queue[0];
    // The oldest entry has just been used. Shift before the new pts goes into slot 1, or the
    // waiting timestamp would be overwritten.
    priv->queue[0] = priv->queue[1];
    // With a frame, one entry leaves and one arrives, so count stays at 2. Only flushing lowers
    // it, and at zero the early return above ends the flush.
    if (frame)
        priv->queue[1] = frame->pts;
    else
        priv->count--;
    *got = 1;
    return 0;
}

// Uses the older callback form: it writes straight into the caller's buffer and returns the byte
// count, or -1 if two bytes do not fit. The subtitle argument is ignored.
int subtitle_encode(MxCodecContext *, uint8_t *buf, int buf_size, void *)
{
    if (buf_size < 2)
        return -1;
    buf[0] = 'S';
    buf[1] = 'T';
    return 2;
}

// Value-initialises the codec, so callbacks and private size not given here stay null or zero.
// Codecs that need more add it in the lambdas below.
MxCodec make(const char *name, MxMediaType type, MxCodecID id, int caps,
             int (*encode2)(MxCodecContext *, MxPacket *, const MxFrame *, int *))
{
    MxCodec c{};
    c.name = name;
    c.type = type;
    c.id = id;
    c.capabilities = caps;
    c.encode2 = encode2;
    return c;
}

// No capabilities: each frame must have frame_size samples, apart from one short last frame, which
// is padded.
MxCodec g_fixed = make("kvt_fixed", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, 0, copy_encode);
MxCodec g_small_last =
    make("kvt_smalllast", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, MX_CODEC_CAP_SMALL_LAST_FRAME, copy_encode);
MxCodec g_variable =
    make("kvt_variable", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, MX_CODEC_CAP_VARIABLE_FRAME_SIZE, copy_encode);
// The private size gives each context its own QueuePriv, and the close callback releases the queue
// that init set up.
MxCodec g_queue = [] {
    MxCodec c = make("kvt_queue", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC, MX_CODEC_CAP_DELAY, queue_encode);
    c.priv_data_size = sizeof(QueuePriv);
    c.init = queue_init;
    c.close = queue_close;
    return c;
}();
// Without the delay capability there is nothing to flush, so a null frame gives an empty result.
MxCodec g_video = make("kvt_venc", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4, 0, video_encode);
MxCodec g_self_alloc = make("kvt_selfalloc", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4, 0, self_alloc_encode);
MxCodec g_delay_video = [] {
    MxCodec c = make("kvt_vdelay", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4, MX_CODEC_CAP_DELAY, delay_video_encode);
    c.priv_data_size = sizeof(DelayPriv);
    return c;
}();
// Passes no encode2 callback; the older encode callback is set instead.
MxCodec g_subtitle = [] {
    MxCodec c = make("kvt_subenc", MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_SRT, 0, nullptr);
    c.encode = subtitle_encode;
    return c;
}();

class EncodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The globals outlive a single test, so stale entries would upset the counts checked in
        // the next one.
        g_nb_samples.clear();
        g_last_input.clear();
    }

    // Fills in the stream parameters before mxcodec_open2 and hands back an owning pointer. It
    // uses EXPECT rather than ASSERT because gtest's fatal checks need a function returning void.
    // Subtitle contexts get no parameters.
    static ContextPtr open(MxCodec &codec, int channels = 1, int sample_fmt = MX_SAMPLE_FMT_S16)
    {
        ContextPtr ctx(mxcodec_alloc_context3(&codec));
        EXPECT_TRUE(ctx);
        if (codec.type == MXMEDIA_TYPE_AUDIO) {
            ctx->sample_rate = 44100;
            ctx->channels = channels;
            ctx->sample_fmt = sample_fmt;
            // The size against which the tests below judge frames as short or too long: 1000 is
            // short and 1025 is too long.
            ctx->frame_size = 1024;
            // One tick per sample, so audio timestamps and durations can be read as sample counts.
            ctx->time_base = mx_make_q(1, 44100);
        } else if (codec.type == MXMEDIA_TYPE_VIDEO) {
            ctx->width = 16;
            ctx->height = 16;
            ctx->pix_fmt = MX_PIX_FMT_YUV420P;
            ctx->time_base = mx_make_q(1, 25);
        }
        EXPECT_EQ(mxcodec_open2(ctx.get(), &codec, nullptr), 0);
        return ctx;
    }
};

// A frame of mono s16 samples 1, 2, 3, ... over its own storage.
struct AudioFrame {
    // The frame points into this vector and extended_data points at the frame's own data array.
    // Use the object in place and keep it alive through the call; a copy would still point into
    // the original.
    std::vector<int16_t> samples;
    MxFrame f;
    AudioFrame(int nb_samples, int64_t pts = MX_NOPTS_VALUE, int channels = 1)
        : samples(static_cast<size_t>(nb_samples) * channels)
    {
        // Sample i holds i + 1, so no sample in the sizes used here is zero and padding can be
        // told from input.
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<int16_t>(i + 1);
        // Has to come before the assignments below, since it resets the frame's fields.
        mxcodec_get_frame_defaults(&f);
        f.nb_samples = nb_samples;
        f.pts = pts;
        f.format = MX_SAMPLE_FMT_S16;
        f.data[0] = reinterpret_cast<uint8_t *>(samples.data());
        f.linesize[0] = static_cast<int>(samples.size() * 2);
        f.extended_data = f.data;
    }
};

// Null data with size 0 asks the encode call to provide the payload. Setting data and size instead
// offers a caller's buffer.
MxPacket new_packet()
{
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = nullptr;
    pkt.size = 0;
    return pkt;
}

TEST_F(EncodeTest, FullFramesGiveKeyPacketsWithFrameTimes)
{
    ContextPtr ctx = open(g_fixed);
    // The pts of 2048 only happens to equal the packet size, which comes from 1024 samples of two
    // bytes.
    AudioFrame frame(1024, 2048);
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame.f, &got), 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(pkt.size, 2048);
    EXPECT_EQ(pkt.pts, 2048);
    EXPECT_EQ(pkt.dts, 2048);
    EXPECT_EQ(pkt.duration, 1024);
    EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
    // The packet owns a padded copy, not the context's byte buffer.
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    EXPECT_NE(pkt.data, ctx->internal->byte_buffer);
    for (int i = 0; i < MX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(pkt.data[pkt.size + i], 0);
    EXPECT_EQ(ctx->frame_number, 1);
    mx_free_packet(&pkt);
}

TEST_F(EncodeTest, ShortLastFrameIsPaddedOnceWithSilence)
{
    ContextPtr ctx = open(g_fixed);
    AudioFrame shorter(1000);
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &shorter.f, &got), 0);
    // The encoder is handed a full frame: 1000 samples plus 24 of silence.
    EXPECT_EQ(g_nb_samples, std::vector<int>{1024});
    ASSERT_EQ(g_last_input.size(), 1024u);
    EXPECT_EQ(g_last_input[999], 1000);
    for (int i = 1000; i < 1024; i++)
        EXPECT_EQ(g_last_input[i], 0) << i;
    // This mark records that the short frame has been used, after which another one is refused.
    EXPECT_EQ(ctx->internal->last_audio_frame, 1);
    mx_free_packet(&pkt);

    // A second short frame is refused.
    got = -1;
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &shorter.f, &got), MXERROR(EINVAL));
    EXPECT_EQ(got, 0);
    // One sample over frame_size is refused as well. The count below stays at 1, so neither
    // refused frame reached the encoder.
    AudioFrame longer(1025);
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &longer.f, &got), MXERROR(EINVAL));
    EXPECT_EQ(g_nb_samples.size(), 1u);
}

TEST_F(EncodeTest, PlanarShortFrameIsPaddedOnEveryChannel)
{
    // Six planes are more than the four allowed without extended_data, so the frame lists them all
    // there and repeats the first four in data.
    ContextPtr ctx = open(g_fixed, 6, MX_SAMPLE_FMT_S16P);
    std::vector<std::vector<int16_t>> planes(6, std::vector<int16_t>(10, 5));
    std::vector<uint8_t *> ptrs;
    for (auto &p : planes)
        ptrs.push_back(reinterpret_cast<uint8_t *>(p.data()));
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.nb_samples = 10;
    frame.extended_data = ptrs.data();
    for (int i = 0; i < 4; i++)
        frame.data[i] = ptrs[static_cast<size_t>(i)];
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame, &got), 0);
    ASSERT_EQ(g_last_input.size(), 1024u);
    EXPECT_EQ(g_last_input[9], 5);
    EXPECT_EQ(g_last_input[10], 0);
    mx_free_packet(&pkt);
}

// Short frames go through at their own length, 1000 samples giving 2000 bytes, and may be
// repeated. frame_size still holds as the upper limit, so 1025 is refused.
TEST_F(EncodeTest, SmallLastFrameCapabilityPassesShortFramesUnpadded)
{
    ContextPtr ctx = open(g_small_last);
    AudioFrame shorter(1000);
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &shorter.f, &got), 0);
    EXPECT_EQ(pkt.size, 2000);
    EXPECT_EQ(pkt.duration, 1000);
    mx_free_packet(&pkt);
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &shorter.f, &got), 0);
    mx_free_packet(&pkt);
    AudioFrame longer(1025);
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &longer.f, &got), MXERROR(EINVAL));
    EXPECT_EQ(g_nb_samples, (std::vector<int>{1000, 1000}));
}

TEST_F(EncodeTest, VariableFrameSizeTakesAnySizeButNotNegative)
{
    ContextPtr ctx = open(g_variable);
    for (int n : {1, 5000, 1024}) {
        AudioFrame frame(n);
        MxPacket pkt = new_packet();
        int got = 0;
        ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame.f, &got), 0);
        EXPECT_EQ(pkt.size, 2 * n);
        mx_free_packet(&pkt);
    }
    AudioFrame bad(1);
    // Changed only after construction, because the constructor sizes its storage from the sample
    // count.
    bad.f.nb_samples = -5;
    MxPacket pkt = new_packet();
    int got = 0;
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &bad.f, &got), MXERROR(EINVAL));
    EXPECT_EQ(g_nb_samples, (std::vector<int>{1, 5000, 1024}));
}

TEST_F(EncodeTest, NoFrameWithoutDelayReturnsNothing)
{
    ContextPtr ctx = open(g_fixed);
    MxPacket pkt;
    // The packet starts with a payload and a pts so that the reset can be seen. The test does not
    // free it, so the call has to release the payload it clears.
    ASSERT_EQ(mx_new_packet(&pkt, 10), 0);
    pkt.pts = 5;
    int got = -1;
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, nullptr, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(pkt.data, nullptr);
    EXPECT_EQ(pkt.pts, MX_NOPTS_VALUE);
    EXPECT_TRUE(g_nb_samples.empty());

    ContextPtr vctx = open(g_video);
    EXPECT_EQ(mxcodec_encode_video2(vctx.get(), &pkt, nullptr, &got), 0);
    EXPECT_EQ(pkt.size, 0);
}

TEST_F(EncodeTest, MissingExtendedDataIsAcceptedUpToFourPlanes)
{
    LogCapture log;
    ContextPtr ctx = open(g_fixed, 4, MX_SAMPLE_FMT_S16P);
    std::vector<int16_t> plane(1024, 3);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.nb_samples = 1024;
    // Every plane may share one buffer because the encoder only reads.
    for (auto &d : frame.data)
        d = reinterpret_cast<uint8_t *>(plane.data());
    MxPacket pkt = new_packet();
    int got = 0;
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame, &got), 0);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "extended_data is not set.\n"));
    mx_free_packet(&pkt);

    ContextPtr six = open(g_fixed, 6, MX_SAMPLE_FMT_S16P);
    // The same frame now fails: with six channels, extended_data is required rather than just
    // missed. The final count of 1 shows the encoder was not run again.
    EXPECT_EQ(mxcodec_encode_audio2(six.get(), &pkt, &frame, &got), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Encoding to a planar sample format, with more than 4 channels, but "
                                           "extended_data is not set.\n"));
    EXPECT_EQ(g_nb_samples.size(), 1u);
}

TEST_F(EncodeTest, DelayEncoderIsFlushedAndQueueGivesTimes)
{
    ContextPtr ctx = open(g_queue);
    std::vector<std::pair<int64_t, int>> out;
    // Returns got, so the flush loop below runs until a call gives no packet.
    auto encode = [&](const MxFrame *frame) {
        MxPacket pkt = new_packet();
        int got = 0;
        EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, frame, &got), 0);
        if (got) {
            out.emplace_back(pkt.pts, pkt.duration);
            EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
            EXPECT_EQ(pkt.dts, pkt.pts);
        }
        mx_free_packet(&pkt);
        return got;
    };
    for (int i = 0; i < 3; i++) {
        AudioFrame frame(1024, 1024 * i);
        encode(&frame.f);
    }
    int flushed = 0;
    while (encode(nullptr))
        flushed++;
    EXPECT_EQ(flushed, 1);
    // The first packet starts one delay before the first frame.
    EXPECT_EQ(out, (std::vector<std::pair<int64_t, int>>{{-1024, 1024}, {0, 1024}, {1024, 1024}}));
}

TEST_F(EncodeTest, VideoPacketsTakeFrameTimesAndOwnTheirPayload)
{
    ContextPtr ctx = open(g_video);
    // The frame's first byte is this variable, so changing y switches the encoder's mode without
    // touching the frame.
    uint8_t y = 0;
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.data[0] = &y;
    frame.pts = 12;
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), 0);
    ASSERT_EQ(got, 1);
    // video_encode sets no times, so both values must have been taken from the frame by the encode
    // call.
    EXPECT_EQ(pkt.pts, 12);
    EXPECT_EQ(pkt.dts, 12);
    EXPECT_EQ(std::memcmp(pkt.data, "VID0", 4), 0);
    EXPECT_EQ(pkt.destruct, mx_destruct_packet);
    EXPECT_NE(pkt.data, ctx->internal->byte_buffer);
    mx_free_packet(&pkt);

    // Side data rides along with a packet that comes out ...
    y = 3;
    ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), 0);
    int size = 0;
    EXPECT_NE(mx_packet_get_side_data(&pkt, MX_PKT_DATA_H263_MB_INFO, &size), nullptr);
    EXPECT_EQ(size, 12);
    mx_free_packet(&pkt);
    // ... and is freed with one that does not (LeakSanitizer checks).
    y = 2;
    // Preset to a wrong value to show that a failing call resets it.
    got = -1;
    EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), MXERROR(EIO));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(pkt.data, nullptr);
    EXPECT_EQ(pkt.side_data, nullptr);
    y = 1;
    EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(pkt.size, 0);
    // Counts successful calls, not packets: of the four calls, the failed one is left out and the
    // one without output is included.
    EXPECT_EQ(ctx->frame_number, 3);
}

TEST_F(EncodeTest, EncoderAllocatedPayloadIsTrimmedAndPadded)
{
    ContextPtr ctx = open(g_self_alloc);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    MxPacket pkt = new_packet();
    int got = 0;
    ASSERT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, &frame, &got), 0);
    ASSERT_EQ(pkt.size, 3);
    EXPECT_EQ(pkt.data[2], 0x77);
    for (int i = 0; i < MX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(pkt.data[3 + i], 0); // and within the allocation, for ASan
    mx_free_packet(&pkt);
}

TEST_F(EncodeTest, DelayVideoEncoderIsFlushedWithNoFrame)
{
    ContextPtr ctx = open(g_delay_video);
    std::vector<int64_t> out;
    auto encode = [&](const MxFrame *frame) {
        MxPacket pkt = new_packet();
        int got = 0;
        EXPECT_EQ(mxcodec_encode_video2(ctx.get(), &pkt, frame, &got), 0);
        if (got)
            out.push_back(pkt.pts);
        mx_free_packet(&pkt);
        return got;
    };
    for (int64_t pts = 0; pts < 5; pts++) {
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        // Only the pts is filled in, since delay_video_encode looks at nothing else.
        frame.pts = pts;
        encode(&frame);
    }
    while (encode(nullptr)) {
    }
    EXPECT_EQ(out, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(EncodeTest, CallersBufferIsFilledOrReportedTooSmall)
{
    LogCapture log;
    ContextPtr ctx = open(g_fixed);
    AudioFrame frame(1024);
    std::vector<uint8_t> big(4096, 0xCC);
    MxPacket pkt = new_packet();
    // On entry size is the buffer's capacity; on return it is the number of bytes used, here 4096
    // and then 2048.
    pkt.data = big.data();
    pkt.size = static_cast<int>(big.size());
    int got = 0;
    ASSERT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame.f, &got), 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(pkt.data, big.data());
    EXPECT_EQ(pkt.destruct, nullptr);
    EXPECT_EQ(pkt.size, 2048);
    // The first sample is 1, whose low byte comes first on a little-endian host.
    EXPECT_EQ(big[0], 1);
    // The byte just past the payload is unchanged, so no padding was written into the caller's
    // buffer.
    EXPECT_EQ(big[2048], 0xCC);

    std::vector<uint8_t> small(100, 0xCC);
    pkt.data = small.data();
    pkt.size = 100;
    // The encoder does run this time, but its allocation fails before the copy. The -1 is passed
    // on, and the packet keeps the caller's pointer and size.
    EXPECT_EQ(mxcodec_encode_audio2(ctx.get(), &pkt, &frame.f, &got), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Provided packet is too small, needs to be 2048\n"));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(pkt.data, small.data());
    EXPECT_EQ(pkt.size, 100);
    EXPECT_EQ(small[0], 0xCC);
}

TEST_F(EncodeTest, AllocPacketRefusesBadSizes)
{
    LogCapture log;
    ContextPtr ctx = open(g_fixed);
    MxPacket pkt = new_packet();
    // INT_MAX - 15 is the smallest large size refused as invalid. One less passes this check and
    // fails below only for lack of memory.
    for (int size : {-1, INT_MAX - 15, INT_MAX}) {
        EXPECT_EQ(kv_alloc_packet2(ctx.get(), &pkt, size), MXERROR(EINVAL)) << size;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Size " + std::to_string(size) + " invalid\n"));
    }
    // A negative size already in the packet is refused too, even when the requested size is fine.
    pkt.size = -3;
    EXPECT_EQ(kv_alloc_packet2(ctx.get(), &pkt, 10), MXERROR(EINVAL));

    // Near INT_MAX the byte buffer cannot be had: a clear ENOMEM, no packet.
    pkt = new_packet();
    // A 1 MiB limit makes the huge request fail at once instead of depending on the machine's
    // memory.
    mx_max_alloc(1 << 20);
    EXPECT_EQ(kv_alloc_packet2(ctx.get(), &pkt, INT_MAX - 16), MXERROR(ENOMEM));
    // Put back straight away, because the limit is not tied to this context and would affect later
    // allocations.
    mx_max_alloc(INT_MAX);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Failed to allocate packet of size 2147483631\n"));
    EXPECT_EQ(pkt.data, nullptr);
    mx_free_packet(&pkt);

    // The byte buffer only grows, and a caller's large enough buffer is kept.
    ASSERT_EQ(kv_alloc_packet2(ctx.get(), &pkt, 100), 0);
    // At this level the packet only borrows the context's buffer, which is why it can be
    // overwritten below without being freed.
    EXPECT_EQ(pkt.data, ctx->internal->byte_buffer);
    EXPECT_EQ(pkt.size, 100);
    std::vector<uint8_t> mine(50);
    pkt = new_packet();
    pkt.data = mine.data();
    // An exact fit: 50 bytes offered for 50 requested is enough.
    pkt.size = 50;
    ASSERT_EQ(kv_alloc_packet2(ctx.get(), &pkt, 50), 0);
    EXPECT_EQ(pkt.data, mine.data());
}

TEST_F(EncodeTest, WrongContextsAreRefused)
{
    ContextPtr actx = open(g_fixed);
    ContextPtr vctx = open(g_video);
    // Has neither a codec nor an open call behind it, so the encode call must refuse it without
    // using a codec.
    ContextPtr unopened(mxcodec_alloc_context3(nullptr));
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    MxPacket pkt = new_packet();
    int got = 0;
    EXPECT_EQ(mxcodec_encode_video2(actx.get(), &pkt, &frame, &got), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_encode_audio2(vctx.get(), &pkt, &frame, &got), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_encode_video2(unopened.get(), &pkt, &frame, &got), MXERROR(EINVAL));
    // Changed after a successful open, so the dimensions have to be checked on each encode call
    // and not just when opening.
    vctx->width = 0;
    EXPECT_EQ(mxcodec_encode_video2(vctx.get(), &pkt, &frame, &got), MXERROR(EINVAL));
}

TEST_F(EncodeTest, OlderVideoFormWritesIntoTheBuffer)
{
    LogCapture log;
    ContextPtr ctx = open(g_video);
    MxFrame coded;
    mxcodec_get_frame_defaults(&coded);
    // The older form hands back no packet, so the frame's time and key flag are reported through
    // coded_frame.
    ctx->coded_frame = &coded;
    // Exactly the minimum size, which is accepted; one byte less is refused further down.
    std::vector<uint8_t> buf(MX_MIN_BUFFER_SIZE);
    uint8_t y = 3; // with side data, which the older form drops
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.data[0] = &y;
    frame.pts = 33;
    EXPECT_EQ(mxcodec_encode_video(ctx.get(), buf.data(), static_cast<int>(buf.size()), &frame), 4);
    EXPECT_EQ(std::memcmp(buf.data(), "VID0", 4), 0);
    EXPECT_EQ(coded.pts, 33);
    EXPECT_EQ(coded.key_frame, 1);
    EXPECT_EQ(mxcodec_encode_video(ctx.get(), buf.data(), MX_MIN_BUFFER_SIZE - 1, &frame), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "buffer smaller than minimum size\n"));
    // coded is a local declared after ctx, so it is destroyed first. The context must not still
    // point at it when it is closed.
    ctx->coded_frame = nullptr;
}

TEST_F(EncodeTest, OlderAudioFormCountsSamples)
{
    ContextPtr ctx = open(g_fixed);
    std::vector<short> samples(1024, 9);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(mxcodec_encode_audio(ctx.get(), buf.data(), static_cast<int>(buf.size()), samples.data()), 2048);
    EXPECT_EQ(mxcodec_encode_audio(ctx.get(), buf.data(), static_cast<int>(buf.size()), samples.data()), 2048);
    // Two calls of 1024 samples each. The equal return values above are byte counts, 1024 samples
    // of two bytes.
    EXPECT_EQ(ctx->internal->sample_count, 2048);
    EXPECT_EQ(buf[0], 9);
}

TEST_F(EncodeTest, OlderAudioFormWithoutFrameSizeUsesTheBufferSize)
{
    LogCapture log;
    ContextPtr ctx = open(g_variable, 2);
    // open() has set 1024. With zero, the call must work out the sample count from the buffer: 400
    // / (2 bytes * 2 channels) = 100. The 200 returned is copy_encode's two bytes per sample.
    ctx->frame_size = 0;
    std::vector<short> samples(2 * 100, 1);
    std::vector<uint8_t> buf(400);
    // 400 bytes of 16-bit stereo: 100 samples.
    EXPECT_EQ(mxcodec_encode_audio(ctx.get(), buf.data(), 400, samples.data()), 200);
    EXPECT_EQ(g_nb_samples, std::vector<int>{100});

    // With no channels a buffer size cannot be turned into a sample count, so the call must refuse
    // before dividing.
    ctx->channels = 0;
    EXPECT_EQ(mxcodec_encode_audio(ctx.get(), buf.data(), 400, samples.data()), MXERROR(EINVAL));
    ctx->channels = 2;
    // Only the id changes, which is enough to reach the unsupported-codec error; it is put back
    // before the context is closed.
    ctx->codec_id = MX_CODEC_ID_AAC;
    EXPECT_EQ(mxcodec_encode_audio(ctx.get(), buf.data(), 400, samples.data()), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "mxcodec_encode_audio() does not support this codec\n"));
    ctx->codec_id = MX_CODEC_ID_PCM_S16LE;
}

TEST_F(EncodeTest, SubtitleEncodingNeedsZeroStart)
{
    LogCapture log;
    ContextPtr ctx = open(g_subtitle);
    MxSubtitle sub{};
    uint8_t buf[16];
    EXPECT_EQ(mxcodec_encode_subtitle(ctx.get(), buf, sizeof(buf), &sub), 2);
    EXPECT_EQ(ctx->frame_number, 1);
    // The callback ignores the subtitle and has 16 bytes to write to, so the -1 below can only
    // come from the encode call's own check.
    sub.start_display_time = 10;
    EXPECT_EQ(mxcodec_encode_subtitle(ctx.get(), buf, sizeof(buf), &sub), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "start_display_time must be 0.\n"));
}

} // namespace
