// The decode calls driven by small test decoders: delay and draining, partial
// consumption, several frames per packet, merged side data, parameter
// changes, the best-effort timestamp, the older audio form and subtitles.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libmxcodec/codec_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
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

// What the test decoders saw.
struct Seen {
    int calls = 0;
    int flushes = 0;
    // Grows together with side_data_sizes, one entry for each call of picture_decode, so equal
    // indexes belong to the same packet.
    std::vector<int> sizes;
    std::vector<int> side_data_sizes; // of MX_PKT_DATA_NEW_EXTRADATA, -1 when absent
};
// The decoders are plain functions called through MxCodec and have no access to the fixture, so
// they report here. SetUp clears it before each test.
Seen g_seen;

// Video: one picture per non-empty packet, from get_buffer.
int picture_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    g_seen.calls++;
    g_seen.sizes.push_back(pkt->size);
    // Stays -1 when the packet has no such element, which tells a missing element from an empty
    // one.
    int sd_size = -1;
    mx_packet_get_side_data(pkt, MX_PKT_DATA_NEW_EXTRADATA, &sd_size);
    g_seen.side_data_sizes.push_back(sd_size);
    auto *frame = static_cast<MxFrame *>(out);
    // Must come before the read of data[0], since an empty packet may have null data.
    if (!pkt->size)
        return 0;
    if (pkt->data[0] == 0xEE)
        return MXERROR(EIO); // a corrupt picture
    if (ctx->get_buffer(ctx, frame) < 0)
        return -1;
    *got = 1;
    return pkt->size;
}

// Video with one picture of delay: each packet brings the previous picture
// out; empty packets drain the one held.
struct DelayPriv {
    // Belongs to the decoder only while have is set. Its buffer then either goes out with the next
    // picture or is given back in delay_close.
    MxFrame held;
    // The codec has no init function, so this relies on private data that starts zeroed; the first
    // packet then finds nothing to hand out.
    int have;
};

int delay_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    g_seen.calls++;
    auto *priv = static_cast<DelayPriv *>(ctx->priv_data);
    auto *frame = static_cast<MxFrame *>(out);
    MxFrame next;
    mxcodec_get_frame_defaults(&next);
    const bool input = pkt->size > 0;
    // The new buffer is taken before the held picture goes out, so a failure here returns with the
    // held picture still in place for later.
    if (input && ctx->get_buffer(ctx, &next) < 0)
        return -1;
    if (priv->have) {
        *frame = priv->held;
        *got = 1;
    }
    // After an empty packet nothing is held any more, so the next empty packet gives no picture
    // and the caller's draining loop ends.
    priv->have = input;
    if (input)
        priv->held = next;
    return pkt->size;
}

int delay_close(MxCodecContext *ctx)
{
    auto *priv = static_cast<DelayPriv *>(ctx->priv_data);
    // Closing before the decoder is drained leaves one picture inside, and nobody else has a
    // reference with which to release it.
    if (priv->have)
        ctx->release_buffer(ctx, &priv->held);
    return 0;
}

void count_flush(MxCodecContext *)
{
    g_seen.flushes++;
}

// Audio: takes 4 bytes per call and gives 2 stereo s16 samples, so one
// packet yields several frames.
int partial_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    g_seen.calls++;
    auto *frame = static_cast<MxFrame *>(out);
    // An empty packet is a normal end and gives 0, while 1 to 3 bytes cannot fill a sample for
    // both channels and are an error.
    if (pkt->size < 4)
        return pkt->size ? MXERROR(EINVAL) : 0;
    // Counted per channel: 4 bytes are one 16-bit value for each of two channels. It has to be set
    // before get_buffer, which needs it to size the buffer.
    frame->nb_samples = 1;
    const int ret = ctx->get_buffer(ctx, frame);
    if (ret < 0)
        return ret;
    std::memcpy(frame->data[0], pkt->data, 4);
    *got = 1;
    // Reports only the bytes taken, so the caller has to call again with the rest of the packet.
    return 4;
}

// Audio, planar: one frame of 3 samples on every packet.
int planar_decode(MxCodecContext *ctx, void *out, int *got, MxPacket *pkt)
{
    auto *frame = static_cast<MxFrame *>(out);
    // Set before get_buffer for the same reason as in partial_decode.
    frame->nb_samples = 3;
    const int ret = ctx->get_buffer(ctx, frame);
    if (ret < 0)
        return ret;
    // The values name their place: channel 1 gets 100, 101, 102, so swapped or interleaved planes
    // are visible in the output.
    for (int ch = 0; ch < ctx->channels; ch++)
        for (int i = 0; i < 3; i++)
            reinterpret_cast<int16_t *>(frame->extended_data[ch])[i] = static_cast<int16_t>(ch * 100 + i);
    *got = 1;
    return pkt->size;
}

int subtitle_decode(MxCodecContext *, void *out, int *got, MxPacket *pkt)
{
    auto *sub = static_cast<MxSubtitle *>(out);
    // The decode call must have reset the record before it gets here; the caller in the subtitle
    // test fills it with 0x5A.
    EXPECT_EQ(sub->pts, MX_NOPTS_VALUE);
    sub->end_display_time = 500;
    *got = pkt->size > 0;
    return pkt->size;
}

// The braces zero the members not set here, so a codec has no init, close or private data unless
// it is added afterwards, as for g_delay. MX_CODEC_CAP_DR1 is set for all of them, in line with
// the audio and video decoders above taking their frames from get_buffer.
MxCodec make(const char *name, MxMediaType type, int caps, int (*decode)(MxCodecContext *, void *, int *, MxPacket *))
{
    MxCodec c{};
    c.name = name;
    c.type = type;
    c.id = type == MXMEDIA_TYPE_VIDEO ? MX_CODEC_ID_MPEG4
         : type == MXMEDIA_TYPE_AUDIO ? MX_CODEC_ID_PCM_S16LE
                                      : MX_CODEC_ID_TEXT;
    c.capabilities = caps | MX_CODEC_CAP_DR1;
    c.decode = decode;
    c.flush = count_flush;
    return c;
}

// The capability for parameter changes is what the ParamChange tests rely on when they attach new
// parameters to a packet.
MxCodec g_picture = make("kvt_picture", MXMEDIA_TYPE_VIDEO, MX_CODEC_CAP_PARAM_CHANGE, picture_decode);
// Built in a lambda because make does not cover the size of the private data or the close
// function.
MxCodec g_delay = [] {
    MxCodec c = make("kvt_delay", MXMEDIA_TYPE_VIDEO, MX_CODEC_CAP_DELAY, delay_decode);
    c.priv_data_size = sizeof(DelayPriv);
    c.close = delay_close;
    return c;
}();
// MX_CODEC_CAP_SUBFRAMES announces that one packet may take several decode calls.
MxCodec g_partial =
    make("kvt_partial", MXMEDIA_TYPE_AUDIO, MX_CODEC_CAP_SUBFRAMES | MX_CODEC_CAP_PARAM_CHANGE, partial_decode);
MxCodec g_planar = make("kvt_planar", MXMEDIA_TYPE_AUDIO, 0, planar_decode);
MxCodec g_subtitle = make("kvt_subdec", MXMEDIA_TYPE_SUBTITLE, 0, subtitle_decode);

class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override { g_seen = Seen(); }

    // Fills in what the media type needs and opens the codec; the caller owns the context. Video
    // gets 32x16, which later tests count on as the starting size. Failures are only recorded, so
    // a context comes back even when opening fails.
    ContextPtr open(MxCodec &codec)
    {
        ContextPtr ctx(mxcodec_alloc_context3(&codec));
        EXPECT_TRUE(ctx);
        if (codec.type == MXMEDIA_TYPE_VIDEO) {
            ctx->width = 32;
            ctx->height = 16;
            ctx->pix_fmt = MX_PIX_FMT_YUV420P;
        } else if (codec.type == MXMEDIA_TYPE_AUDIO) {
            ctx->channels = 2;
            ctx->sample_rate = 8000;
            // planar_decode writes one plane per channel and needs the planar format; the other
            // audio decoder writes interleaved samples.
            ctx->sample_fmt = codec.decode == planar_decode ? MX_SAMPLE_FMT_S16P : MX_SAMPLE_FMT_S16;
        }
        EXPECT_EQ(mxcodec_open2(ctx.get(), &codec, nullptr), 0);
        return ctx;
    }

    // The packet points into the caller's vector, which must outlive it and must not be resized
    // meanwhile. The vector grows by the padding a decoder may read past the end, but the size
    // leaves it out: 3 bytes still give size 3. Call it once per vector, or the old padding would
    // count as payload.
    static MxPacket packet(std::vector<uint8_t> &bytes, int64_t pts = MX_NOPTS_VALUE, int64_t dts = MX_NOPTS_VALUE)
    {
        bytes.resize(bytes.size() + MX_INPUT_BUFFER_PADDING_SIZE);
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = bytes.data();
        pkt.size = static_cast<int>(bytes.size()) - MX_INPUT_BUFFER_PADDING_SIZE;
        pkt.pts = pts;
        pkt.dts = dts;
        return pkt;
    }

    // Null data together with size 0 is the form that asks a decoder for pictures it still holds.
    static MxPacket empty()
    {
        MxPacket pkt;
        mx_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        return pkt;
    }
};

TEST_F(DecodeTest, VideoPictureCarriesPacketTimesAndContextDefaults)
{
    ContextPtr ctx = open(g_picture);
    // Set only on the context. picture_decode never touches the ratio, so finding it in the frame
    // shows that it was filled in around the decoder.
    ctx->sample_aspect_ratio = mx_make_q(1, 2);
    std::vector<uint8_t> bytes = {1, 2, 3};
    MxPacket pkt = packet(bytes, 40, 30);
    pkt.pos = 1234;
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    // Starts at a value no decoder sets, so the checks on got show that the call wrote it.
    int got = -1;
    ASSERT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 3);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(frame.pkt_pts, 40);
    EXPECT_EQ(frame.pkt_dts, 30);
    EXPECT_EQ(frame.pkt_pos, 1234);
    EXPECT_EQ(frame.best_effort_timestamp, 40);
    EXPECT_EQ(frame.sample_aspect_ratio.den, 2);
    EXPECT_EQ(ctx->frame_number, 1);
    // The context refers to the packet only during the call; afterwards the pointer could outlive
    // the caller's packet.
    EXPECT_EQ(ctx->pkt, nullptr);
    ctx->release_buffer(ctx.get(), &frame);

    // A failing picture: the error comes back, no picture, no count.
    std::vector<uint8_t> bad = {0xEE};
    MxPacket bad_pkt = packet(bad);
    mxcodec_get_frame_defaults(&frame);
    EXPECT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &bad_pkt), MXERROR(EIO));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ctx->frame_number, 1);
}

TEST_F(DecodeTest, EmptyPacketWithoutDelayDoesNotCallTheDecoder)
{
    ContextPtr ctx = open(g_picture);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    MxPacket pkt = empty();
    int got = -1;
    // Without MX_CODEC_CAP_DELAY a decoder holds nothing back, so the call answers an empty packet
    // itself: it returns 0 and sets got to 0.
    EXPECT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(g_seen.calls, 0);

    ContextPtr actx = open(g_partial);
    got = -1;
    EXPECT_EQ(mxcodec_decode_audio4(actx.get(), &frame, &got, &pkt), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(DecodeTest, DelayDecoderIsDrainedWithEmptyPackets)
{
    ContextPtr ctx = open(g_delay);
    std::vector<int64_t> out_pts;
    // Decodes one packet, notes its time and releases the picture at once. It returns got, which
    // lets the draining loop below run until no picture comes.
    auto decode = [&](MxPacket pkt) {
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        const int ret = mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
        EXPECT_EQ(ret, pkt.size);
        if (got) {
            out_pts.push_back(frame.pkt_pts);
            ctx->release_buffer(ctx.get(), &frame);
        }
        return got;
    };
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(i)};
        // The first packet only fills the delay, so a picture is expected from the second one on.
        // The bytes may go away after each round, because the decoder holds a picture and not the
        // packet.
        EXPECT_EQ(decode(packet(bytes, 100 + i, 100 + i)), i > 0);
    }
    int drained = 0;
    while (decode(empty()))
        drained++;
    // Four packets bring out three pictures, and the first empty packet brings the fourth. Each
    // picture keeps the time of its own packet, hence 100 to 103 in order and not shifted by one.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(out_pts, (std::vector<int64_t>{100, 101, 102, 103}));
    EXPECT_EQ(ctx->frame_number, 4);
    // Every buffer taken by the decoder must have come back once the last picture is released.
    EXPECT_EQ(ctx->internal->buffer_count, 0);
}

TEST_F(DecodeTest, PartialConsumptionGivesSeveralFramesPerPacket)
{
    ContextPtr ctx = open(g_partial);
    ctx->channel_layout = MX_CH_LAYOUT_STEREO;
    std::vector<uint8_t> bytes = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    MxPacket pkt = packet(bytes, 7, 7);
    std::vector<int> firsts;
    // The caller moves through the packet by the number of bytes used. 12 bytes in steps of 4 give
    // three frames, which start with the bytes 1, 3 and 5.
    while (pkt.size > 0) {
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        const int used = mxcodec_decode_audio4(ctx.get(), &frame, &got, &pkt);
        // Has to end the test on failure, since a result of 0 would leave the size unchanged and
        // the loop would never finish.
        ASSERT_GT(used, 0);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(frame.format, MX_SAMPLE_FMT_S16);
        EXPECT_EQ(frame.sample_rate, 8000);
        EXPECT_EQ(frame.channel_layout, MX_CH_LAYOUT_STEREO);
        EXPECT_EQ(frame.pkt_dts, 7);
        firsts.push_back(frame.data[0][0]);
        pkt.data += used;
        pkt.size -= used;
    }
    EXPECT_EQ(firsts, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(ctx->frame_number, 3);
}

TEST_F(DecodeTest, MergedSideDataIsSplitForTheDecoder)
{
    ContextPtr ctx = open(g_picture);
    MxPacket pkt;
    ASSERT_EQ(mx_new_packet(&pkt, 10), 0);
    std::memset(pkt.data, 1, 10);
    ASSERT_NE(mx_packet_new_side_data(&pkt, MX_PKT_DATA_NEW_EXTRADATA, 12), nullptr);
    ASSERT_EQ(mx_packet_merge_side_data(&pkt), 1);
    // 10 bytes of payload and 12 of side data; the other 13 are what merging adds.
    ASSERT_EQ(pkt.size, 35);

    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int got = 0;
    // The decoder sees 10 bytes and the element; the caller learns the whole
    // packet was used.
    EXPECT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 35);
    EXPECT_EQ(g_seen.sizes, std::vector<int>{10});
    EXPECT_EQ(g_seen.side_data_sizes, std::vector<int>{12});
    EXPECT_EQ(pkt.size, 35); // the caller's packet is untouched
    EXPECT_EQ(pkt.side_data_elems, 0);
    ctx->release_buffer(ctx.get(), &frame);
    mx_free_packet(&pkt);
}

TEST_F(DecodeTest, BrokenMergedTailReachesTheDecoderUnchanged)
{
    ContextPtr ctx = open(g_picture);
    std::vector<uint8_t> bytes = {5, 0xFF, 0xFF, 0xFF, 0xF0, 0x80, 0x8C, 0x4D, 0x9D, 0x10, 0x8E, 0x25, 0xE9, 0xFE};
    MxPacket pkt = packet(bytes);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int got = 0;
    // The tail cannot be split, so it stays part of the payload: the decoder gets all 14 bytes and
    // no side data, and the call does not fail.
    EXPECT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 14);
    EXPECT_EQ(g_seen.sizes, std::vector<int>{14});
    EXPECT_EQ(g_seen.side_data_sizes, std::vector<int>{-1});
    ctx->release_buffer(ctx.get(), &frame);
}

TEST_F(DecodeTest, HostilePacketsAreRefused)
{
    LogCapture log;
    ContextPtr vctx = open(g_picture);
    ContextPtr actx = open(g_partial);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int got = -1;
    MxPacket pkt = empty();
    // A size without data must be refused before a decoder can read through the null pointer.
    pkt.size = INT_MAX;
    EXPECT_EQ(mxcodec_decode_audio4(actx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "invalid packet: NULL data, size != 0\n"));
    EXPECT_EQ(mxcodec_decode_video2(vctx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    // Now the pointer is valid, so the negative size alone must cause the refusal.
    uint8_t byte = 0;
    pkt.data = &byte;
    pkt.size = -1;
    EXPECT_EQ(mxcodec_decode_audio4(actx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_decode_video2(vctx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    // It started at -1, so a refused call also has to report that there is no picture.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(g_seen.calls, 0);

    // A coded size that cannot be addressed.
    vctx->coded_width = INT_MAX;
    vctx->coded_height = INT_MAX;
    // The packet itself is acceptable now, which leaves the coded size as the only reason to
    // refuse it.
    pkt.size = 1;
    EXPECT_EQ(mxcodec_decode_video2(vctx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(DecodeTest, WrongMediaTypeIsRefused)
{
    LogCapture log;
    ContextPtr vctx = open(g_picture);
    ContextPtr actx = open(g_partial);
    ContextPtr unopened(mxcodec_alloc_context3(nullptr));
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    MxSubtitle sub;
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    MxPacket pkt = packet(bytes);
    int got = -1;
    EXPECT_EQ(mxcodec_decode_video2(actx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid media type for video\n"));
    EXPECT_EQ(mxcodec_decode_audio4(vctx.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid media type for audio\n"));
    EXPECT_EQ(mxcodec_decode_subtitle2(vctx.get(), &sub, &got, &pkt), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid media type for subtitles\n"));
    // A context made without a codec has no video type, so the same check turns it away before any
    // decoder is looked up.
    EXPECT_EQ(mxcodec_decode_video2(unopened.get(), &frame, &got, &pkt), MXERROR(EINVAL));
    EXPECT_EQ(g_seen.calls, 0);
}

// The raw side data and the context values expected after the decode call. Where the payload must
// not change a value, the starting one is expected: 2 channels, 8000 Hz, 32x16 and layout 3.
struct ParamCase {
    const char *name;
    std::vector<uint8_t> payload;
    int channels, sample_rate, width, height;
    uint64_t layout;
};

// Writes the lowest byte first whatever the machine's byte order: 22050 is 0x5622 and becomes 22
// 56 00 00 in hex.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> v;
    for (uint32_t x : values)
        for (int i = 0; i < 4; i++)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return v;
}

class ParamChange : public DecodeTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ParamChange, AppliesWhatThePayloadHolds)
{
    const ParamCase &c = GetParam();
    ContextPtr ctx = open(g_picture);
    // The codec is a video one, but a payload may carry audio parameters too, so these fields get
    // known values to compare with.
    ctx->channels = 2;
    ctx->sample_rate = 8000;
    ctx->channel_layout = 3;
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    MxPacket pkt = packet(bytes);
    MxPacket owner;
    ASSERT_EQ(mx_new_packet(&owner, 0), 0);
    uint8_t *sd = mx_packet_new_side_data(&owner, MX_PKT_DATA_PARAM_CHANGE, static_cast<int>(c.payload.size()));
    ASSERT_NE(sd, nullptr);
    if (!c.payload.empty())
        std::memcpy(sd, c.payload.data(), c.payload.size());
    // Borrowed from owner, which alone is freed at the end. Freeing pkt as well would release the
    // same side data twice.
    pkt.side_data = owner.side_data;
    pkt.side_data_elems = owner.side_data_elems;

    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int got = 0;
    // A short or unusable payload does not make the call fail; the packet is still decoded and all
    // 4 bytes are used.
    EXPECT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 4);
    EXPECT_EQ(ctx->channels, c.channels);
    EXPECT_EQ(ctx->channel_layout, c.layout);
    EXPECT_EQ(ctx->sample_rate, c.sample_rate);
    EXPECT_EQ(ctx->width, c.width);
    EXPECT_EQ(ctx->height, c.height);
    if (got)
        ctx->release_buffer(ctx.get(), &frame);
    mx_free_packet(&owner);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first word holds flags: 0x1 channel count, 0x2 layout in 8 bytes, 0x4 sample rate, 0x8 width
// and height. The flagged fields follow in this order, so 0xF in the first case brings all of
// them, the layout as two words with the low one first. Fields are applied as they are read:
// cut_in_layout changes the channels to 5 before the missing bytes end the reading, and the layout
// stays 3.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ParamChange,
    ::testing::Values(
        ParamCase{"all", concat(le32s({0xF, 6, 0x3F, 0, 44100, 64, 48}), {}), 6, 44100, 64, 48, 0x3F},
        ParamCase{"rate_only", le32s({0x4, 22050}), 2, 22050, 32, 16, 3},
        ParamCase{"dimensions_only", le32s({0x8, 48, 8}), 2, 8000, 48, 8, 3},
        ParamCase{"too_short", {0x1, 0, 0}, 2, 8000, 32, 16, 3},
        ParamCase{"flags_only", le32s({0xF}), 2, 8000, 32, 16, 3},
        // the layout needs 8 bytes; only 4 follow the channel count
        ParamCase{"cut_in_layout", le32s({0x3, 5, 0x7}), 5, 8000, 32, 16, 3},
        // dimensions need 8 bytes
        ParamCase{"cut_in_dimensions", le32s({0x8, 64}), 2, 8000, 32, 16, 3},
        // values that cannot be right are not applied
        ParamCase{"huge_dimensions", le32s({0x8, 0x7FFFFFFF, 0x7FFFFFFF}), 2, 8000, 32, 16, 3},
        ParamCase{"negative_channels", le32s({0x1, 0xFFFFFFFF}), 2, 8000, 32, 16, 3}),
    [](const ::testing::TestParamInfo<ParamCase> &info) { return std::string(info.param.name); });

// One pair of pts and dts for each packet, and the best-effort time expected for each picture in
// the same order.
struct TimestampCase {
    const char *name;
    std::vector<std::pair<int64_t, int64_t>> pts_dts;
    std::vector<int64_t> want;
};

class BestEffort : public DecodeTest, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(BestEffort, FollowsTheLessFaultySource)
{
    // One context serves the whole sequence, because the last times and fault counts that decide
    // the choice build up in it.
    ContextPtr ctx = open(g_picture);
    std::vector<int64_t> got_ts;
    for (auto [pts, dts] : GetParam().pts_dts) {
        std::vector<uint8_t> bytes = {1};
        MxPacket pkt = packet(bytes, pts, dts);
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        ASSERT_EQ(mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt), 1);
        ASSERT_EQ(got, 1);
        got_ts.push_back(frame.best_effort_timestamp);
        ctx->release_buffer(ctx.get(), &frame);
    }
    EXPECT_EQ(got_ts, GetParam().want);
}

constexpr int64_t N = MX_NOPTS_VALUE;

// A time not above the previous one from the same source is a fault. The pts is used while it has
// no more faults than the dts, or when the dts is unknown. In the first case the second pts
// repeats 100, so 1 fault against 0 selects the dts. In ties_favour_pts both fall back to 5, the
// counts stay equal and the pts is kept.
INSTANTIATE_TEST_SUITE_P(
    Sequences, BestEffort,
    ::testing::Values(TimestampCase{"repeated_pts_uses_dts", {{100, 90}, {100, 100}}, {100, 100}},
                      TimestampCase{"unknown_pts_uses_dts", {{N, 5}}, {5}},
                      TimestampCase{"both_unknown", {{N, N}}, {N}},
                      TimestampCase{"unknown_dts_uses_pts", {{3, N}, {1, N}}, {3, 1}},
                      TimestampCase{"ties_favour_pts", {{10, 10}, {5, 5}, {20, 20}}, {10, 5, 20}},
                      TimestampCase{"dts_worse_than_pts", {{1, 9}, {2, 8}, {3, 7}}, {1, 2, 3}}),
    [](const ::testing::TestParamInfo<TimestampCase> &info) { return std::string(info.param.name); });

TEST_F(DecodeTest, FlushResetsLastValuesAndKeepsFaultCounts)
{
    ContextPtr ctx = open(g_picture);
    // The second 50 is not above the first, which counts one fault for the pts and one for the
    // dts.
    for (int64_t ts : {50, 50}) {
        std::vector<uint8_t> bytes = {1};
        MxPacket pkt = packet(bytes, ts, ts);
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        int got = 0;
        mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
        ctx->release_buffer(ctx.get(), &frame);
    }
    EXPECT_EQ(ctx->pts_correction_num_faulty_pts, 1);
    EXPECT_EQ(ctx->pts_correction_num_faulty_dts, 1);
    mxcodec_flush_buffers(ctx.get());
    EXPECT_EQ(g_seen.flushes, 1);
    // No time lies below this value, so the first packet after a flush is accepted as long as its
    // time is greater.
    EXPECT_EQ(ctx->pts_correction_last_pts, INT64_MIN);
    EXPECT_EQ(ctx->pts_correction_last_dts, INT64_MIN);
    EXPECT_EQ(ctx->pts_correction_num_faulty_pts, 1);
    // After a seek backwards, earlier times are not faults.
    std::vector<uint8_t> bytes = {1};
    MxPacket pkt = packet(bytes, 0, 0);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    int got = 0;
    mxcodec_decode_video2(ctx.get(), &frame, &got, &pkt);
    EXPECT_EQ(frame.best_effort_timestamp, 0);
    EXPECT_EQ(ctx->pts_correction_num_faulty_pts, 1);
    ctx->release_buffer(ctx.get(), &frame);
}

TEST_F(DecodeTest, OlderAudioFormWritesPlanesInOrder)
{
    LogCapture log;
    ContextPtr ctx = open(g_planar);
    // The wrapper does the same work but has a different address. The older call takes it for the
    // application's own callback, logs the message and puts the default one back.
    ctx->get_buffer = [](MxCodecContext *c, MxFrame *f) { return mxcodec_default_get_buffer(c, f); };
    std::vector<uint8_t> bytes = {1};
    MxPacket pkt = packet(bytes);
    // The decoder never writes -1, so the seventh value shows where the output ended.
    std::vector<int16_t> out(64, -1);
    // In bytes both ways: the room available before the call and the amount written after it, here
    // 2 channels * 3 samples * 2 bytes = 12.
    int size = static_cast<int>(out.size() * sizeof(int16_t));
    EXPECT_EQ(mxcodec_decode_audio3(ctx.get(), out.data(), &size, &pkt), 1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Please port your application to mxcodec_decode_audio4()\n"));
    EXPECT_EQ(ctx->get_buffer, mxcodec_default_get_buffer);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 7), (std::vector<int16_t>{0, 1, 2, 100, 101, 102, -1}));

    // One byte less than the frame needs; it is refused and not cut short. The value must be set
    // anew, since the first call overwrote it.
    size = 11;
    EXPECT_EQ(mxcodec_decode_audio3(ctx.get(), out.data(), &size, &pkt), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "output buffer size is too small for the current frame (11 < 12)\n"));
}

TEST_F(DecodeTest, SubtitleDecodingInitialisesTheRecord)
{
    ContextPtr ctx = open(g_subtitle);
    MxSubtitle sub;
    // Fills the record with a pattern, so the zero count and null pointer checked below can only
    // come from the decode call.
    std::memset(&sub, 0x5A, sizeof(sub));
    std::vector<uint8_t> bytes = {'h', 'i'};
    MxPacket pkt = packet(bytes);
    int got = 0;
    EXPECT_EQ(mxcodec_decode_subtitle2(ctx.get(), &sub, &got, &pkt), 2);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(sub.num_rects, 0u);
    EXPECT_EQ(sub.rects, nullptr);
    EXPECT_EQ(sub.end_display_time, 500u);
    EXPECT_EQ(ctx->frame_number, 1);
    EXPECT_EQ(ctx->pkt, nullptr);
    mxsubtitle_free(&sub);
}

} // namespace
