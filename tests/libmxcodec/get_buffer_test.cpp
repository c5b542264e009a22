// The default frame buffers: dimension alignment, the video pool (edges,
// alignment, recycling, geometry changes, limits), the audio buffer, reget,
// and the audio frame layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libmxcodec/codec_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;

// Claims the whole packet as consumed and reports no output. That is enough to make the codec
// valid, because these tests call get_buffer themselves and do not decode.
int noop_decode(MxCodecContext *, void *, int *got, MxPacket *pkt)
{
    *got = 0;
    return pkt->size;
}

// The struct starts zeroed, so the callbacks other than decode stay null and opening such a codec
// runs no init. A test that needs one assigns it to its own copy, as
// FailedOpenFreesBuffersTakenByInit does.
MxCodec make_decoder(MxMediaType type, MxCodecID id)
{
    MxCodec c{};
    c.name = "kvt_pool";
    c.type = type;
    c.id = id;
    c.capabilities = MX_CODEC_CAP_DR1;
    c.decode = noop_decode;
    return c;
}

// Both codecs have static storage because an open context keeps a pointer to its codec, so the
// codec must outlive each context the helpers return.
MxCodec g_video = make_decoder(MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4);
MxCodec g_audio = make_decoder(MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE);

// Geometry and flags are set before the open, and the returned context is ready for get_buffer.
// The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which
// a function returning ContextPtr cannot do.
ContextPtr open_video(int w, int h, int pix_fmt, int flags = 0)
{
    ContextPtr ctx(mxcodec_alloc_context3(&g_video));
    EXPECT_TRUE(ctx);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = pix_fmt;
    ctx->flags |= flags;
    EXPECT_EQ(mxcodec_open2(ctx.get(), &g_video, nullptr), 0);
    return ctx;
}

// Leaves channel_layout alone; a test that wants one sets it after the open. The sample rate is
// fixed at 48000, which ReusedWhileLargeEnough expects to find in its frame.
ContextPtr open_audio(int channels, int sample_fmt)
{
    ContextPtr ctx(mxcodec_alloc_context3(&g_audio));
    EXPECT_TRUE(ctx);
    ctx->channels = channels;
    ctx->sample_fmt = sample_fmt;
    ctx->sample_rate = 48000;
    EXPECT_EQ(mxcodec_open2(ctx.get(), &g_audio, nullptr), 0);
    return ctx;
}

// A frame with defaults applied, so data[0] is null as get_buffer demands. There is no destructor
// that releases: planes belong to the context, and a test must hand them back through
// release_buffer or leave them to the close.
struct Frame {
    MxFrame f;
    Frame() { mxcodec_get_frame_defaults(&f); }
};

// Turns a pointer into an integer so that its remainder modulo 16 can be checked.
uintptr_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// One row of the alignment table: format, codec and lowres select the rule, w and h go in, and
// want_w and want_h are the rounded results.
struct AlignCase {
    int pix_fmt;
    MxCodecID id;
    int lowres;
    int w, h;
    int want_w, want_h;
};

// The table's cases run as the suite Table/AlignDimensions, so the plain TEST below that uses the
// same name forms a suite of its own.
class AlignDimensions : public ::testing::TestWithParam<AlignCase> {};

TEST_P(AlignDimensions, RoundsToTheDecodersBlocks)
{
    const AlignCase &c = GetParam();
    MxCodecContext *ctx = mxcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->pix_fmt = c.pix_fmt;
    ctx->codec_id = c.id;
    ctx->lowres = c.lowres;
    // The call rewrites w and h in place, so they are copied out of the constant parameter. align
    // starts at zero, which means a 16 in each entry was written by the call.
    int w = c.w, h = c.h, align[4] = {};
    mxcodec_align_dimensions2(ctx, &w, &h, align);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
    for (int a : align)
        EXPECT_EQ(a, 16);
    // The context was never opened, so there is nothing to close before its memory is freed.
    mx_free(ctx);
}

// Without lowres, planar 4:2:0 rounds to 16 by 32: 1080 becomes 34 * 32 = 1088. H.264 adds two
// rows (1090), and so does a nonzero lowres: height 1 becomes 32 + 2 = 34. Other formats round
// only for particular codecs, so YUV410P gives 64 by 64 for SVQ1, 4 by 4 for RPZA and no change
// for none. The BYTERUN1 row with YUV420P shows the format's rule at work, and the 16-bit row
// shows a format that is not rounded.
INSTANTIATE_TEST_SUITE_P(
    Table, AlignDimensions,
    ::testing::Values(AlignCase{MX_PIX_FMT_YUV420P, MX_CODEC_ID_MPEG4, 0, 1920, 1080, 1920, 1088},
                      AlignCase{MX_PIX_FMT_YUV420P, MX_CODEC_ID_H264, 0, 1920, 1080, 1920, 1090},
                      AlignCase{MX_PIX_FMT_YUV420P, MX_CODEC_ID_MPEG4, 1, 17, 1, 32, 34},
                      AlignCase{MX_PIX_FMT_YUV420P10LE, MX_CODEC_ID_NONE, 0, 1, 33, 16, 64},
                      AlignCase{MX_PIX_FMT_GBRP9BE, MX_CODEC_ID_NONE, 0, 1, 1, 16, 32},
                      AlignCase{MX_PIX_FMT_YUV411P, MX_CODEC_ID_NONE, 0, 33, 9, 64, 16},
                      AlignCase{MX_PIX_FMT_YUV410P, MX_CODEC_ID_SVQ1, 0, 65, 1, 128, 64},
                      AlignCase{MX_PIX_FMT_YUV410P, MX_CODEC_ID_RPZA, 0, 5, 5, 8, 8},
                      AlignCase{MX_PIX_FMT_YUV410P, MX_CODEC_ID_NONE, 0, 5, 5, 5, 5},
                      AlignCase{MX_PIX_FMT_RGB555LE, MX_CODEC_ID_SMC, 0, 5, 5, 8, 8},
                      AlignCase{MX_PIX_FMT_PAL8, MX_CODEC_ID_SMC, 0, 5, 5, 8, 8},
                      AlignCase{MX_PIX_FMT_PAL8, MX_CODEC_ID_RPZA, 0, 5, 5, 5, 5},
                      AlignCase{MX_PIX_FMT_BGR24, MX_CODEC_ID_ZLIB, 0, 5, 5, 8, 8},
                      AlignCase{MX_PIX_FMT_RGB24, MX_CODEC_ID_IFF_ILBM, 0, 5, 5, 8, 5},
                      AlignCase{MX_PIX_FMT_YUV420P, MX_CODEC_ID_IFF_BYTERUN1, 0, 5, 5, 16, 32},
                      AlignCase{MX_PIX_FMT_RGB24, MX_CODEC_ID_NONE, 0, 5, 5, 5, 5},
                      AlignCase{MX_PIX_FMT_YUV420P16LE, MX_CODEC_ID_NONE, 0, 5, 5, 5, 5}));

// The simpler call has no align output and folds the line alignment into the width instead.
// Rounding 1930 to 16 would give 1936, whose chroma half, 968, is not a multiple of 16; 1952
// halves to 976, which is 61 * 16.
TEST(AlignDimensions, WidthKeepsChromaLinesAligned)
{
    MxCodecContext *ctx = mxcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    int w = 1930, h = 1080;
    mxcodec_align_dimensions(ctx, &w, &h);
    EXPECT_EQ(w, 1952); // a multiple of 16 << 1
    EXPECT_EQ(h, 1088);
    ctx->pix_fmt = MX_PIX_FMT_YUV410P;
    w = 5;
    // YUV410P without a codec keeps width 5 in the table above. Here it grows to 64, so that the
    // quarter-width chroma line is still 16.
    mxcodec_align_dimensions(ctx, &w, &h);
    EXPECT_EQ(w, 64); // 16 << 2
    mx_free(ctx);
}

TEST(VideoPool, PlanesAreAlignedInsideTheirEdges)
{
    ContextPtr ctx = open_video(100, 50, MX_PIX_FMT_YUV420P);
    Frame pic;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &pic.f), 0);
    EXPECT_EQ(pic.f.type, MX_BUFFER_TYPE_INTERNAL);
    EXPECT_EQ(pic.f.width, 100);
    EXPECT_EQ(pic.f.height, 50);
    EXPECT_EQ(pic.f.format, MX_PIX_FMT_YUV420P);
    // Three planes fit in data, so extended_data points at that array and needs no allocation.
    EXPECT_EQ(pic.f.extended_data, pic.f.data);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(pic.f.data[i], nullptr);
        EXPECT_EQ(pic.f.linesize[i] % 16, 0) << i;
        EXPECT_EQ(addr(pic.f.data[i]) % 16, 0u) << i;
    }
    EXPECT_EQ(pic.f.data[3], nullptr);
    EXPECT_EQ(pic.f.linesize[3], 0);
    // 100 aligns to 112, plus 32 edge pixels; the chroma line is half of it.
    EXPECT_GE(pic.f.linesize[0], 144);
    // Together with the multiple-of-16 check on the chroma line, this makes the luma line a
    // multiple of 32. The smallest value from 144 upwards that qualifies is 160, with chroma lines
    // of 80.
    EXPECT_EQ(pic.f.linesize[0], 2 * pic.f.linesize[1]);
    // The picture starts 16 rows down and 16 pixels in. With a line of 160 that is 160 * 16 + 16 =
    // 2576 bytes after the base.
    EXPECT_EQ(pic.f.data[0] - pic.f.base[0], pic.f.linesize[0] * 16 + 16);
    // Chroma edges are half as large, and the offset is then rounded up to keep the plane aligned.
    // With a line of 80, 80 * 8 + 8 = 648 becomes 656.
    EXPECT_EQ(pic.f.data[1] - pic.f.base[1], (pic.f.linesize[1] * 8 + 8 + 15) / 16 * 16);
    // The whole area, edges included, is mid-grey.
    const int rows = 64 + 32;
    // The height of 50 rounds up to 64 rows and the edges add 32, so 96 full lines are read from
    // base, not from data.
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < pic.f.linesize[0]; x++)
            ASSERT_EQ(pic.f.base[0][y * pic.f.linesize[0] + x], 128);
    // buffer_count is the number of pictures currently handed out. Release lowers it and clears
    // data[0], which lets the same frame be passed to get_buffer again.
    EXPECT_EQ(ctx->internal->buffer_count, 1);
    ctx->release_buffer(ctx.get(), &pic.f);
    EXPECT_EQ(pic.f.data[0], nullptr);
    EXPECT_EQ(ctx->internal->buffer_count, 0);
}

TEST(VideoPool, EmuEdgePutsPlanesAtTheirBase)
{
    ContextPtr ctx = open_video(64, 64, MX_PIX_FMT_YUV420P, MX_CODEC_FLAG_EMU_EDGE);
    Frame pic;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &pic.f), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pic.f.data[i], pic.f.base[i]);
    // 64 is already aligned and no edge pixels are added, so the line is exactly the width; with
    // edges it would have to hold at least 96.
    EXPECT_EQ(pic.f.linesize[0], 64);
    ctx->release_buffer(ctx.get(), &pic.f);
}

TEST(VideoPool, PacketTimestampsReachTheFrame)
{
    ContextPtr ctx = open_video(16, 16, MX_PIX_FMT_GRAY8);
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.pts = 4242;
    pkt.pos = 77;
    pkt.duration = 3;
    // The context borrows the packet, and get_buffer copies its fields into the frame at the
    // moment of the call.
    ctx->pkt = &pkt;
    ctx->reordered_opaque = 9;
    ctx->sample_aspect_ratio = mx_make_q(4, 3);
    Frame pic;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &pic.f), 0);
    // With no current packet, the second frame must get the "unknown" values, a missing timestamp
    // and position -1, and not leftovers from the first.
    ctx->pkt = nullptr;
    EXPECT_EQ(pic.f.pkt_pts, 4242);
    EXPECT_EQ(pic.f.pkt_pos, 77);
    EXPECT_EQ(pic.f.pkt_duration, 3);
    EXPECT_EQ(pic.f.reordered_opaque, 9);
    EXPECT_EQ(pic.f.sample_aspect_ratio.num, 4);
    Frame other;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &other.f), 0);
    EXPECT_EQ(other.f.pkt_pts, MX_NOPTS_VALUE);
    EXPECT_EQ(other.f.pkt_pos, -1);
    ctx->release_buffer(ctx.get(), &pic.f);
    ctx->release_buffer(ctx.get(), &other.f);
}

TEST(VideoPool, RecyclesWhileGeometryStaysAndReallocatesWhenItChanges)
{
    ContextPtr ctx = open_video(64, 32, MX_PIX_FMT_YUV422P);
    Frame pic;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &pic.f), 0);
    uint8_t *base = pic.f.base[0];
    pic.f.data[0][0] = 7; // a fresh allocation would be grey again
    ctx->release_buffer(ctx.get(), &pic.f);

    Frame again;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &again.f), 0);
    // The same base address and the surviving 7 show that a recycled entry is handed out as it
    // was, without being filled with grey again. Callers cannot rely on cleared memory.
    EXPECT_EQ(again.f.base[0], base);
    EXPECT_EQ(again.f.data[0][0], 7);
    const int old_linesize = again.f.linesize[0];
    ctx->release_buffer(ctx.get(), &again.f);

    // Larger picture: the entry is rebuilt; writing every byte of the new
    // planes (edges included) shows under ASan if it were not.
    ctx->width = 640;
    ctx->height = 480;
    Frame big;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &big.f), 0);
    EXPECT_GT(big.f.linesize[0], old_linesize);
    EXPECT_EQ(big.f.width, 640);
    EXPECT_EQ(big.f.data[0][0], 128);
    // 480 is a multiple of 32 already, so 32 edge rows give 512. In 4:2:2 the chroma planes have
    // full height, so the same row count holds for base[1].
    const int rows = 480 + 32;
    std::memset(big.f.base[0], 1, static_cast<size_t>(big.f.linesize[0]) * rows);
    std::memset(big.f.base[1], 1, static_cast<size_t>(big.f.linesize[1]) * rows);
    ctx->release_buffer(ctx.get(), &big.f);

    // A pixel-format change rebuilds it too.
    ctx->pix_fmt = MX_PIX_FMT_RGB24;
    Frame rgb;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &rgb.f), 0);
    EXPECT_EQ(rgb.f.data[1], nullptr);
    EXPECT_EQ(rgb.f.data[0], rgb.f.base[0]); // one plane: no edge offset
    // Packed RGB takes three bytes per pixel, so a line with its edges needs at least 672 * 3 =
    // 2016 bytes.
    EXPECT_GE(rgb.f.linesize[0], (640 + 32) * 3);
    EXPECT_EQ(rgb.f.format, MX_PIX_FMT_RGB24);
    ctx->release_buffer(ctx.get(), &rgb.f);
}

// Pictures come back in a different order from the one they were taken in, as happens with
// reordered frames. Releasing the oldest must leave the other two valid and make its own memory
// the next to be handed out.
TEST(VideoPool, ReleaseOutOfOrderKeepsHandedOutEntriesInFront)
{
    ContextPtr ctx = open_video(32, 32, MX_PIX_FMT_YUV420P);
    Frame a, b, c;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &a.f), 0);
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &b.f), 0);
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &c.f), 0);
    uint8_t *a_plane = a.f.data[0];
    EXPECT_TRUE(a_plane != b.f.data[0] && b.f.data[0] != c.f.data[0]);
    ctx->release_buffer(ctx.get(), &a.f);
    EXPECT_EQ(ctx->internal->buffer_count, 2);
    // b and c still work; the next picture reuses a's memory.
    Frame d;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &d.f), 0);
    EXPECT_EQ(d.f.data[0], a_plane);
    // These go back in yet another order, and the count must still come down to zero.
    ctx->release_buffer(ctx.get(), &c.f);
    ctx->release_buffer(ctx.get(), &b.f);
    ctx->release_buffer(ctx.get(), &d.f);
    EXPECT_EQ(ctx->internal->buffer_count, 0);
}

TEST(VideoPool, RefusesMisuseAndBadGeometry)
{
    LogCapture log;
    ContextPtr ctx = open_video(16, 16, MX_PIX_FMT_YUV420P);
    // One frame more than the pool holds, so that the last request meets a full pool.
    std::vector<Frame> frames(INTERNAL_BUFFER_SIZE + 1);
    for (int i = 0; i < INTERNAL_BUFFER_SIZE; i++)
        ASSERT_EQ(ctx->get_buffer(ctx.get(), &frames[i].f), 0) << i;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &frames[INTERNAL_BUFFER_SIZE].f), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "buffer_count overflow (missing release_buffer?)\n"));
    // Empties the pool again, so that the refusals below come from their own causes and not from
    // the full pool.
    for (int i = 0; i < INTERNAL_BUFFER_SIZE; i++)
        ctx->release_buffer(ctx.get(), &frames[i].f);

    uint8_t byte;
    Frame used;
    // A non-null data[0] marks a frame that still holds a picture. Overwriting it would lose that
    // picture, so the request is refused.
    used.f.data[0] = &byte;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &used.f), -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "pic->data[0]!=NULL in mxcodec_default_get_buffer\n"));

    Frame bad;
    ctx->width = 0;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &bad.f), -1);
    // The product of the two sides would be 2 to the power of 60, far beyond an int, so the size
    // has to be rejected before any such arithmetic is used.
    ctx->width = 1 << 30;
    ctx->height = 1 << 30;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &bad.f), -1);
    ctx->width = ctx->height = 16;
    ctx->pix_fmt = -1;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &bad.f), -1);
    // None of the refused requests may take a pool entry.
    EXPECT_EQ(ctx->internal->buffer_count, 0);
}

TEST(VideoPool, PalettedFormatsGetAPalettePlane)
{
    ContextPtr ctx = open_video(20, 10, MX_PIX_FMT_RGB8);
    Frame pic;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &pic.f), 0);
    // RGB8 has one plane of pixels, and the second pointer carries a palette of 256 32-bit
    // entries. The pool fills it with the systematic palette, whose first entry is opaque black.
    ASSERT_NE(pic.f.data[1], nullptr);
    EXPECT_EQ(pic.f.data[2], nullptr);
    uint32_t want[256];
    ASSERT_EQ(kv_set_systematic_pal(want, MX_PIX_FMT_RGB8), 0);
    EXPECT_EQ(std::memcmp(pic.f.data[1], want, sizeof(want)), 0);
    EXPECT_EQ(want[0], 0xFF000000u);
    ctx->release_buffer(ctx.get(), &pic.f);
}

TEST(VideoPool, CloseFreesUnreleasedBuffersWithAWarning)
{
    LogCapture log;
    ContextPtr ctx = open_video(48, 48, MX_PIX_FMT_YUV444P);
    Frame a, b;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &a.f), 0);
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &b.f), 0);
    // One of the two pictures goes back before the close, so the warning must count pictures still
    // handed out, 1, and not entries that own memory, 2.
    ctx->release_buffer(ctx.get(), &b.f);
    EXPECT_EQ(mxcodec_close(ctx.get()), 0); // leaks would show under LeakSanitizer
    EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Found 1 unreleased buffers!\n"));
}

TEST(VideoPool, FailedOpenFreesBuffersTakenByInit)
{
    // Declared before the context so that it is destroyed after it.
    MxCodec codec = make_decoder(MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4);
    // The frame is a local of init and is gone when init fails, so the context's pool holds the
    // last reference to the memory. The failed open has to free the pool before it drops internal.
    codec.init = [](MxCodecContext *c) {
        MxFrame f;
        mxcodec_get_frame_defaults(&f);
        EXPECT_EQ(c->get_buffer(c, &f), 0);
        return MXERROR(EIO);
    };
    ContextPtr ctx(mxcodec_alloc_context3(&codec));
    ctx->width = ctx->height = 16;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    EXPECT_EQ(mxcodec_open2(ctx.get(), &codec, nullptr), MXERROR(EIO)); // LeakSanitizer checks the rest
    EXPECT_EQ(ctx->internal, nullptr);
}

TEST(VideoPool, RegetKeepsPoolPicturesAndCopiesUserOnes)
{
    LogCapture log;
    ContextPtr ctx = open_video(32, 16, MX_PIX_FMT_YUV420P);
    Frame pic;
    // Without planes: a normal get, marked readable.
    ASSERT_EQ(ctx->reget_buffer(ctx.get(), &pic.f), 0);
    EXPECT_TRUE(pic.f.buffer_hints & MX_BUFFER_HINTS_READABLE);
    // The mark has to survive the next call: with unchanged geometry, reget returns the same plane
    // with its contents, which a decoder needs when it updates only part of a picture.
    pic.f.data[0][5] = 99;
    uint8_t *plane = pic.f.data[0];
    ASSERT_EQ(ctx->reget_buffer(ctx.get(), &pic.f), 0);
    EXPECT_EQ(pic.f.data[0], plane);
    EXPECT_EQ(pic.f.data[0][5], 99);

    // The size changed: announced, released and obtained again.
    ctx->width = 64;
    ASSERT_EQ(ctx->reget_buffer(ctx.get(), &pic.f), 0);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING,
                             "Picture changed from size:32x16 fmt:yuv420p to size:64x16 fmt:yuv420p in reget buffer()\n"));
    EXPECT_EQ(pic.f.width, 64);
    ctx->release_buffer(ctx.get(), &pic.f);

    // A user's picture is copied into a pool picture.
    ctx->width = 8;
    ctx->height = 8;
    std::vector<uint8_t> y(8 * 8, 11), u(4 * 4, 22), v(4 * 4, 33);
    Frame user;
    user.f.data[0] = y.data();
    user.f.data[1] = u.data();
    user.f.data[2] = v.data();
    user.f.linesize[0] = 8;
    user.f.linesize[1] = user.f.linesize[2] = 4;
    user.f.width = user.f.height = 8;
    user.f.format = MX_PIX_FMT_YUV420P;
    user.f.type = MX_BUFFER_TYPE_USER;
    // Static so that the lambda can use it without a capture; only a captureless lambda converts
    // to the plain function pointer stored in the context.
    static int released;
    // Reset on each run, because a static keeps its value when the test is repeated in one
    // process.
    released = 0;
    // Clearing data[0] matters here, because get_buffer refuses a frame whose data[0] is set. Pool
    // pictures are passed on to the default release so that their entries return to the pool.
    ctx->release_buffer = [](MxCodecContext *c, MxFrame *f) {
        if (f->type == MX_BUFFER_TYPE_USER) {
            released++;
            f->data[0] = nullptr;
        } else {
            mxcodec_default_release_buffer(c, f);
        }
    };
    ASSERT_EQ(ctx->reget_buffer(ctx.get(), &user.f), 0);
    EXPECT_EQ(user.f.type, MX_BUFFER_TYPE_INTERNAL);
    EXPECT_EQ(released, 1);
    // The last pixel of the last row is read through the new linesize, which belongs to the pool
    // and may differ from 8. A copy that stopped early or used the old stride would miss it.
    EXPECT_EQ(user.f.data[0][7 * user.f.linesize[0] + 7], 11);
    EXPECT_EQ(user.f.data[2][3 * user.f.linesize[2] + 3], 33);
    ctx->release_buffer(ctx.get(), &user.f);
}

TEST(AudioBuffer, ReusedWhileLargeEnough)
{
    ContextPtr ctx = open_audio(2, MX_SAMPLE_FMT_S16);
    ctx->channel_layout = MX_CH_LAYOUT_STEREO;
    Frame a;
    a.f.nb_samples = 1024;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &a.f), 0);
    EXPECT_EQ(a.f.type, MX_BUFFER_TYPE_INTERNAL);
    EXPECT_EQ(a.f.format, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(a.f.sample_rate, 48000);
    EXPECT_EQ(a.f.channel_layout, MX_CH_LAYOUT_STEREO);
    EXPECT_EQ(a.f.extended_data, a.f.data);
    // Two channels of 16-bit samples take 4 bytes per sample, so 1024 samples need 4096 bytes.
    EXPECT_GE(a.f.linesize[0], 1024 * 4);
    std::memset(a.f.data[0], 0x11, 1024 * 4);
    uint8_t *first = a.f.data[0];

    Frame smaller;
    smaller.f.nb_samples = 100;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &smaller.f), 0);
    // Both frames now point at the same memory: the context owns one audio buffer, and a new
    // request takes over what the previous frame held.
    EXPECT_EQ(smaller.f.data[0], first);

    Frame larger;
    larger.f.nb_samples = 8192;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &larger.f), 0);
    std::memset(larger.f.data[0], 0x22, 8192 * 4);

    // More channels after a change of parameters: a larger buffer, not a
    // failure and not an overflow.
    ctx->channels = 6;
    Frame wide;
    wide.f.nb_samples = 8192;
    ASSERT_EQ(ctx->get_buffer(ctx.get(), &wide.f), 0);
    // Six channels of two bytes make 12 bytes per sample, 98304 in all. Writing all of it would
    // show an undersized buffer under ASan.
    std::memset(wide.f.data[0], 0x33, 8192 * 12);

    Frame bad;
    bad.f.nb_samples = -1;
    EXPECT_EQ(ctx->get_buffer(ctx.get(), &bad.f), MXERROR(EINVAL));
}

TEST(AudioBuffer, PlanarWithManyChannelsGetsAPlaneArray)
{
    ContextPtr ctx = open_audio(6, MX_SAMPLE_FMT_FLTP);
    // The second round meets a buffer that already exists, and the fresh frame must still end up
    // with a full plane array.
    for (int round = 0; round < 2; round++) {
        Frame f;
        f.f.nb_samples = 256;
        ASSERT_EQ(ctx->get_buffer(ctx.get(), &f.f), 0);
        ASSERT_NE(f.f.extended_data, f.f.data);
        for (int ch = 0; ch < 6; ch++) {
            ASSERT_NE(f.f.extended_data[ch], nullptr);
            std::memset(f.f.extended_data[ch], 0, 256 * sizeof(float));
        }
        // data has room for the first four planes only and mirrors them; channels beyond that can
        // be reached through extended_data alone.
        for (int ch = 0; ch < 4; ch++)
            EXPECT_EQ(f.f.data[ch], f.f.extended_data[ch]);
    }
}

TEST(FillAudioFrame, LaysOutPlanesOrRefusesSmallBuffers)
{
    // 100 float samples for each of three planar channels: 4 * 100 * 3 = 1200 bytes, with planes
    // 400 bytes apart because an alignment of 1 adds no padding.
    std::vector<uint8_t> buf(4 * 100 * 3);
    Frame f;
    f.f.nb_samples = 100;
    EXPECT_EQ(mxcodec_fill_audio_frame(&f.f, 3, MX_SAMPLE_FMT_FLTP, buf.data(), static_cast<int>(buf.size()), 1),
              1200);
    EXPECT_EQ(f.f.extended_data, f.f.data);
    EXPECT_EQ(f.f.data[1] - f.f.data[0], 400);
    EXPECT_EQ(f.f.data[3], nullptr);
    // One byte too few is enough to be refused.
    EXPECT_EQ(mxcodec_fill_audio_frame(&f.f, 3, MX_SAMPLE_FMT_FLTP, buf.data(), 1199, 1), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_fill_audio_frame(&f.f, 3, -1, buf.data(), 1200, 1), MXERROR(EINVAL));

    std::vector<uint8_t> big(2 * 100 * 8);
    ASSERT_EQ(mxcodec_fill_audio_frame(&f.f, 8, MX_SAMPLE_FMT_S16P, big.data(), static_cast<int>(big.size()), 1),
              1600);
    ASSERT_NE(f.f.extended_data, f.f.data);
    // Each plane holds 100 samples of two bytes, so the eighth starts at 7 * 200 = 1400.
    EXPECT_EQ(f.f.extended_data[7] - big.data(), 1400);
    EXPECT_EQ(f.f.data[3], f.f.extended_data[3]);
    // Eight planes do not fit in data, so the call allocated a pointer array, which the caller has
    // to free. The samples themselves stay in the vector.
    mx_freep(&f.f.extended_data);
}

} // namespace
