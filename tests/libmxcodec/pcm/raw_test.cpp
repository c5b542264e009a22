// The raw video codecs and the raw pixel-format tag table: format choice from
// tags and bit depths, pictures laid over the packet, palettes, flipping, the
// per-tag corrections, and encoder round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/raw.h"
#include "libmxcodec/pcm/raw_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/mem.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts as a 4x4 picture with no tag, format or depth. Left like that it cannot be opened, so
// each test sets at least one of tag, pix_fmt or bits_per_coded_sample.
struct RawSetup {
    int width = 4;
    int height = 4;
    unsigned tag = 0;
    int pix_fmt = MX_PIX_FMT_NONE;
    int bits_per_coded_sample = 0;
    Bytes extradata;
};

// Opens a raw decoder or encoder from the setup. Without ret_out a failed open is reported as a
// test failure; with it the caller judges the code. Either way a negative result returns null, so
// callers check the pointer before using it.
kvtest::ContextPtr open_raw(const RawSetup &s, bool encoder = false, int *ret_out = nullptr)
{
    mxcodec_register_all();
    const MxCodec *codec = encoder ? mxcodec_find_encoder(MX_CODEC_ID_RAWVIDEO) : mxcodec_find_decoder(MX_CODEC_ID_RAWVIDEO);
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->codec_tag = s.tag;
    ctx->pix_fmt = s.pix_fmt;
    ctx->bits_per_coded_sample = s.bits_per_coded_sample;
    ctx->time_base = mx_make_q(1, 25);
    // The buffer is larger than extradata_size says, and the extra bytes are zero. Codecs must go
    // by the size: the FlippedPictures case without a terminating zero relies on that difference.
    if (!s.extradata.empty()) {
        ctx->extradata = static_cast<uint8_t *>(mx_mallocz(s.extradata.size() + MX_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, s.extradata.data(), s.extradata.size());
        ctx->extradata_size = static_cast<int>(s.extradata.size());
    }
    const int ret = mxcodec_open2(ctx.get(), codec, nullptr);
    if (ret_out)
        *ret_out = ret;
    else
        EXPECT_EQ(ret, 0);
    if (ret < 0) {
        // Extradata is released by hand on this path, as close_raw does after a successful open.
        mx_freep(&ctx->extradata);
        return nullptr;
    }
    return ctx;
}

// Owns the bytes that pkt points to. Decoded planes can point straight into buf, so a RawPacket
// must outlive any Picture decoded from it.
struct RawPacket {
    Bytes buf;
    MxPacket pkt;
    explicit RawPacket(const Bytes &data) : buf(data)
    {
        // The padding goes on before buf.data() is taken, because growing the vector can move its
        // storage. pkt.size leaves the padding out, so size checks see only the real bytes.
        buf.resize(data.size() + MX_INPUT_BUFFER_PADDING_SIZE, 0);
        mx_init_packet(&pkt);
        pkt.data = buf.data();
        pkt.size = static_cast<int>(data.size());
    }
    // Only the side data was allocated separately. The payload belongs to the vector and must not
    // go to mx_free.
    ~RawPacket()
    {
        for (int i = 0; i < pkt.side_data_elems; i++)
            mx_free(pkt.side_data[i].data);
        mx_free(pkt.side_data);
    }
    // A copy would still point at the first object's buffer, and its side data would be freed
    // twice.
    RawPacket(const RawPacket &) = delete;
    RawPacket &operator=(const RawPacket &) = delete;
};

// The outcome of one decode call: ret is the byte count or a negative error, and got tells whether
// a picture came out. The frame's planes are borrowed, not owned.
struct Picture {
    int ret = 0;
    int got = 0;
    MxFrame frame{};
};

// Takes the packet by reference and hands back a frame that may point into it, so passing a
// temporary packet would leave dangling planes.
Picture decode(MxCodecContext *ctx, RawPacket &p)
{
    Picture out;
    mxcodec_get_frame_defaults(&out.frame);
    out.ret = mxcodec_decode_video2(ctx, &out.frame, &out.got, &p.pkt);
    return out;
}

// Test bytes 3, 10, 17 and so on, wrapping at 256. Since 7 is odd, any 256 bytes in a row are all
// different, which makes a misplaced read show up.
Bytes ramp(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// For contexts that were given extradata. The codec is closed first, while the extradata is still
// there; the context itself stays with its ContextPtr.
void close_raw(kvtest::ContextPtr &ctx)
{
    mxcodec_close(ctx.get());
    mx_freep(&ctx->extradata);
}

// ---- the tag table ----

TEST(RawTags, LookupsInBothDirections)
{
    struct Case {
        unsigned tag;
        int pix_fmt;
    };
    // Tags that differ only in chroma order share a format: YV12 gives the same as I420, and YVYU
    // the same as YUY2. The format alone therefore does not describe the layout, and the decoder
    // has to look at the tag again. An unknown tag yields YUV420P, not an error.
    const Case by_tag[] = {
        {MKTAG('I', '4', '2', '0'), MX_PIX_FMT_YUV420P}, // first of several entries
        {MKTAG('Y', 'V', '1', '2'), MX_PIX_FMT_YUV420P},
        {MKTAG('Y', 'U', 'Y', '2'), MX_PIX_FMT_YUYV422},
        {MKTAG('B', 'G', 'R', 24), MX_PIX_FMT_BGR24},
        {MKTAG(16, 0, '1', 'Y'), MX_PIX_FMT_GRAY16BE},
        {MKTAG('Y', '3', 11, 10), MX_PIX_FMT_YUV420P10LE},
        {MKTAG('4', '4', '4', 'P'), MX_PIX_FMT_YUV444P},
        {MKTAG('B', 'G', 'R', 'A'), MX_PIX_FMT_BGRA},
        {MKTAG(3, 0, 0, 0), MX_PIX_FMT_RGB565LE},
        {MKTAG('Y', 'V', 'Y', 'U'), MX_PIX_FMT_YUYV422},
        {MKTAG('A', 'B', 'C', 'D'), MX_PIX_FMT_YUV420P}, // unknown
    };
    for (const Case &c : by_tag)
        EXPECT_EQ(kv_find_pix_fmt(kv_raw_pix_fmt_tags, c.tag), c.pix_fmt) << std::hex << c.tag;

    // The reverse direction has to pick one tag when several share a format, so these rows pin
    // down the order of the table's entries. A format without an entry gives 0.
    const Case by_format[] = {
        {MKTAG('I', '4', '2', '0'), MX_PIX_FMT_YUV420P},
        {MKTAG('Y', '8', '0', '0'), MX_PIX_FMT_GRAY8},
        {MKTAG('U', 'Y', 'V', 'Y'), MX_PIX_FMT_UYVY422},
        {MKTAG('Y', '4', '2', 'B'), MX_PIX_FMT_YUV422P},
        {MKTAG('R', 'G', 'B', 'A'), MX_PIX_FMT_RGBA},
        {MKTAG('R', 'G', 'B', 48), MX_PIX_FMT_RGB48LE},
        {MKTAG('Y', '2', 0, 8), MX_PIX_FMT_GRAY8A},
        {MKTAG('R', 'G', 'B', 15), MX_PIX_FMT_RGB555LE}, // not its later "L555"
        {0, MX_PIX_FMT_GBRP},                            // no tag
    };
    for (const Case &c : by_format)
        EXPECT_EQ(mxcodec_pix_fmt_to_codec_tag(c.pix_fmt), c.tag) << c.pix_fmt;
}

TEST(RawTags, EveryTaggedFormatIsUsable)
{
    // The walk stops at the first entry with a negative pix_fmt, so the table must end with one.
    for (const MxPixelFormatTag *t = kv_raw_pix_fmt_tags; t->pix_fmt >= 0; t++) {
        SCOPED_TRACE(t->pix_fmt);
        EXPECT_GT(kv_picture_get_size(t->pix_fmt, 16, 16), 0);
    }
}

// ---- format choice at open ----

TEST(RawDecoderOpen, FormatFromTagOrDepth)
{
    // preset is the format set before opening and expected the one found afterwards.
    struct Case {
        unsigned tag;
        int bits;
        int preset;
        int expected;
    };
    // The same depth means different formats under different tags: 24 bits is RGB24 with "raw "
    // but BGR24 with WRAW, and 16 bits is big-endian with "raw " but little-endian with no tag.
    const Case cases[] = {
        {MKTAG('r', 'a', 'w', ' '), 24, MX_PIX_FMT_NONE, MX_PIX_FMT_RGB24},
        {MKTAG('r', 'a', 'w', ' '), 16, MX_PIX_FMT_NONE, MX_PIX_FMT_RGB555BE},
        {MKTAG('r', 'a', 'w', ' '), 32, MX_PIX_FMT_NONE, MX_PIX_FMT_ARGB},
        {MKTAG('W', 'R', 'A', 'W'), 24, MX_PIX_FMT_NONE, MX_PIX_FMT_BGR24},
        {0, 32, MX_PIX_FMT_NONE, MX_PIX_FMT_BGRA},
        {0, 16, MX_PIX_FMT_NONE, MX_PIX_FMT_RGB555LE},
        {0, 24, MX_PIX_FMT_GRAY8, MX_PIX_FMT_GRAY8}, // a set format stands
        {0, 0, MX_PIX_FMT_RGB24, MX_PIX_FMT_RGB24},
        {0, 13, MX_PIX_FMT_NONE, MX_PIX_FMT_YUV420P}, // no entry
        {MKTAG('A', 'B', 'C', 'D'), 0, MX_PIX_FMT_NONE, MX_PIX_FMT_YUV420P},
    };
    for (const Case &c : cases) {
        RawSetup s;
        s.tag = c.tag;
        s.bits_per_coded_sample = c.bits;
        s.pix_fmt = c.preset;
        auto ctx = open_raw(s);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->pix_fmt, c.expected) << std::hex << c.tag << " " << std::dec << c.bits;
    }

    // The capture has to exist before the open that logs. With no tag, depth or format there is
    // nothing to choose from, so this open fails, whereas an unmatched depth such as 13 falls back
    // to YUV420P.
    kvtest::LogCapture log;
    int ret = 0;
    EXPECT_FALSE(open_raw(RawSetup{}, false, &ret));
    EXPECT_EQ(ret, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Pixel format was not specified and cannot be detected\n"));
}

// ---- decoding ----

TEST(RawDecoder, PlanesPointIntoThePacket)
{
    for (unsigned tag : {MKTAG('I', '4', '2', '0'), MKTAG('Y', 'V', '1', '2')}) {
        RawSetup s;
        s.tag = tag;
        auto ctx = open_raw(s);
        ASSERT_TRUE(ctx);
        // A 4x4 YUV420P picture takes 16 luma bytes and two chroma planes of 4, 24 in all.
        RawPacket p(ramp(24));
        const Picture pic = decode(ctx.get(), p);
        ASSERT_EQ(pic.ret, 24);
        ASSERT_EQ(pic.got, 1);
        EXPECT_EQ(pic.frame.format, MX_PIX_FMT_YUV420P);
        // Comparing addresses, not contents, proves that the picture is laid over the packet
        // without a copy.
        EXPECT_EQ(pic.frame.data[0], p.pkt.data);
        EXPECT_EQ(pic.frame.linesize[0], 4);
        EXPECT_EQ(pic.frame.linesize[1], 2);
        EXPECT_EQ(pic.frame.key_frame, 1);
        EXPECT_EQ(pic.frame.pict_type, MX_PICTURE_TYPE_I);
        // YV12 stores V before U.
        const bool yv12 = tag == MKTAG('Y', 'V', '1', '2');
        // data[1] is U whatever the storage order. I420 has U at 16 and V at 20; YV12 has them the
        // other way round, so the pointers are exchanged and no bytes move.
        EXPECT_EQ(pic.frame.data[1], p.pkt.data + (yv12 ? 20 : 16));
        EXPECT_EQ(pic.frame.data[2], p.pkt.data + (yv12 ? 16 : 20));
    }
}

// The blocks share ctx, and the later ones change its width, so the 23-byte check must run while
// the picture is still 4x4.
TEST(RawDecoder, ShortPacketsAndBadSizesAreRefused)
{
    RawSetup s;
    s.tag = MKTAG('I', '4', '2', '0');
    auto ctx = open_raw(s);
    ASSERT_TRUE(ctx);
    {
        kvtest::LogCapture log;
        RawPacket p(ramp(23));
        const Picture pic = decode(ctx.get(), p);
        EXPECT_EQ(pic.ret, MXERROR(EINVAL));
        EXPECT_EQ(pic.got, 0);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid buffer size, packet size 23 < expected length 24\n"));
    }
    {
        // The Avid tags need room for their header in front of the picture.
        RawSetup a;
        a.tag = MKTAG('A', 'V', '1', 'x');
        a.width = 2;
        a.height = 1;
        auto avid = open_raw(a);
        ASSERT_TRUE(avid);
        // The picture starts three bytes in, leaving four bytes for its 2x1 pixels, yet the return
        // value counts all seven bytes. The three-byte packet further down is too small even for
        // the pixels.
        RawPacket p({9, 9, 9, 1, 2, 3, 4});
        const Picture pic = decode(avid.get(), p);
        ASSERT_EQ(pic.ret, 7);
        EXPECT_EQ(pic.frame.data[0], p.pkt.data + 3);
        kvtest::LogCapture log;
        RawPacket small({1, 2, 3});
        EXPECT_EQ(decode(avid.get(), small).ret, MXERROR(EINVAL));
    }
    {
        // A picture made larger after open needs a larger packet too.
        kvtest::LogCapture log;
        // The expected length follows the context's current size, not the one at open: 8x4 needs
        // 32 + 8 + 8 = 48 bytes.
        ctx->width = 8;
        RawPacket p(ramp(24));
        EXPECT_EQ(decode(ctx.get(), p).ret, MXERROR(EINVAL));
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid buffer size, packet size 24 < expected length 48\n"));
    }
    {
        kvtest::LogCapture log;
        // With no valid size the length cannot be worked out at all, so the decode fails with a
        // different message.
        ctx->width = 0;
        RawPacket p(ramp(24));
        EXPECT_LT(decode(ctx.get(), p).ret, 0);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "w/h is invalid\n"));
    }
}

TEST(RawDecoder, PaletteFromContextPacketOrSideData)
{
    RawSetup s;
    s.pix_fmt = MX_PIX_FMT_PAL8;
    auto ctx = open_raw(s);
    ASSERT_TRUE(ctx);

    // Indices only: the decoder's own palette.
    RawPacket bare(ramp(16));
    Picture pic = decode(ctx.get(), bare);
    ASSERT_EQ(pic.got, 1);
    // The packet holds just 16 indices, so the palette must come from somewhere outside its
    // buffer, padding included.
    EXPECT_TRUE(pic.frame.data[1] < bare.buf.data() || pic.frame.data[1] >= bare.buf.data() + bare.buf.size());

    // Indices then 1024 bytes of palette: the packet's palette.
    RawPacket with(ramp(16 + 1024));
    pic = decode(ctx.get(), with);
    ASSERT_EQ(pic.got, 1);
    EXPECT_EQ(pic.frame.data[1], with.pkt.data + 16);
    // A palette inside the packet is used but not flagged as a change; the flag is expected only
    // for side data, below.
    EXPECT_EQ(pic.frame.palette_has_changed, 0);

    // Palette side data replaces it and is flagged.
    RawPacket side(ramp(16));
    // The side data becomes part of the packet and is freed by RawPacket's destructor.
    uint8_t *pal = mx_packet_new_side_data(&side.pkt, MX_PKT_DATA_PALETTE, 1024);
    ASSERT_NE(pal, nullptr);
    for (int i = 0; i < 1024; i++)
        pal[i] = static_cast<uint8_t>(255 - i);
    pic = decode(ctx.get(), side);
    ASSERT_EQ(pic.got, 1);
    EXPECT_EQ(pic.frame.palette_has_changed, 1);
    EXPECT_EQ(std::memcmp(pic.frame.data[1], pal, 1024), 0);
}

TEST(RawDecoder, PseudoPalettedFormatsGetTheSystematicPalette)
{
    RawSetup s;
    s.pix_fmt = MX_PIX_FMT_RGB8;
    auto ctx = open_raw(s);
    ASSERT_TRUE(ctx);
    RawPacket p(ramp(16));
    const Picture pic = decode(ctx.get(), p);
    ASSERT_EQ(pic.got, 1);
    // A palette is 256 entries of 32 bits, 1024 bytes. RGB8 pixels already hold their colour, but
    // the frame still has to carry a matching palette in data[1].
    uint32_t expected[256];
    ASSERT_EQ(kv_set_systematic_pal(expected, MX_PIX_FMT_RGB8), 0);
    EXPECT_EQ(std::memcmp(pic.frame.data[1], expected, sizeof expected), 0);
}

// A flipped picture is not rearranged. data[0] points at the last stored line and the line size is
// negative, so reading downwards walks back through the packet.
TEST(RawDecoder, FlippedPictures)
{
    struct Case {
        unsigned tag;
        Bytes extradata;
        bool flipped;
    };
    // The leading x shows that the marker need not be at the start of the extradata. The final
    // zero is part of the marker.
    const Bytes bottom_up = {'x', 'B', 'o', 't', 't', 'o', 'm', 'U', 'p', 0};
    const Case cases[] = {
        {0, bottom_up, true},
        {0, Bytes(bottom_up.begin(), bottom_up.end() - 1), false}, // no terminating zero
        {MKTAG('W', 'R', 'A', 'W'), {}, true},
        {MKTAG('c', 'y', 'u', 'v'), {}, true},
        {MKTAG(3, 0, 0, 0), {}, true},
        {0, {}, false},
    };
    for (const Case &c : cases) {
        RawSetup s;
        s.tag = c.tag;
        s.extradata = c.extradata;
        s.bits_per_coded_sample = 24;
        // Tagged cases leave the format for the open to choose; untagged ones fix it, so that only
        // the extradata decides about flipping.
        s.pix_fmt = c.tag ? MX_PIX_FMT_NONE : MX_PIX_FMT_BGR24;
        auto ctx = open_raw(s);
        ASSERT_TRUE(ctx);
        const int size = kv_picture_get_size(ctx->pix_fmt, 4, 4);
        RawPacket p(ramp(static_cast<size_t>(size)));
        const Picture pic = decode(ctx.get(), p);
        ASSERT_EQ(pic.got, 1) << std::hex << c.tag;
        const int line = size / 4;
        if (c.flipped) {
            EXPECT_EQ(pic.frame.data[0], p.pkt.data + 3 * line) << std::hex << c.tag;
            EXPECT_EQ(pic.frame.linesize[0], -line);
        } else {
            EXPECT_EQ(pic.frame.data[0], p.pkt.data) << std::hex << c.tag;
            EXPECT_EQ(pic.frame.linesize[0], line);
        }
        close_raw(ctx);
    }
}

// The packet size alone tells the two layouts apart. Three BGR24 pixels take 9 bytes, so two lines
// are 18 bytes when dense and 24 when each line is padded to 12.
TEST(RawDecoder, LinesPaddedToFourBytes)
{
    RawSetup s;
    s.pix_fmt = MX_PIX_FMT_BGR24;
    s.width = 3;
    s.height = 2;
    auto ctx = open_raw(s);
    ASSERT_TRUE(ctx);
    RawPacket dense(ramp(18));
    EXPECT_EQ(decode(ctx.get(), dense).frame.linesize[0], 9);
    RawPacket padded(ramp(24));
    EXPECT_EQ(decode(ctx.get(), padded).frame.linesize[0], 12);
}

TEST(RawDecoder, FourAndTwoBitIndicesAreUnpacked)
{
    for (int bits : {4, 2}) {
        SCOPED_TRACE(bits);
        RawSetup s;
        s.tag = MKTAG('r', 'a', 'w', ' ');
        s.bits_per_coded_sample = bits;
        s.width = 16;
        s.height = 2;
        auto ctx = open_raw(s);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(ctx->pix_fmt, MX_PIX_FMT_PAL8);
        // Two lines of 16 pixels take 16 bytes at 4 bits and 8 bytes at 2 bits, while the decoded
        // picture has one byte per pixel.
        const Bytes in = ramp(static_cast<size_t>(16 * 2 * bits / 8));
        RawPacket p(in);
        const Picture pic = decode(ctx.get(), p);
        ASSERT_EQ(pic.got, 1);
        EXPECT_EQ(pic.ret, static_cast<int>(in.size()));
        EXPECT_EQ(pic.frame.linesize[0], 16);
        for (int i = 0; i < 32; i++) {
            const int per_byte = 8 / bits;
            // The first pixel sits in the highest bits. At 2 bits, pixel 6 is the third in byte 1:
            // the shift is 8 - 2 * 3 = 2, and 0x0A >> 2 masked with 3 gives 2.
            const int shift = 8 - bits * (i % per_byte + 1);
            const int row = i / 16, col = i % 16;
            ASSERT_EQ(pic.frame.data[0][row * pic.frame.linesize[0] + col], (in[i / per_byte] >> shift) & ((1 << bits) - 1))
                << i;
        }
        // A truncated packet fills only the start of the picture.
        RawPacket shortp({0xFF});
        // Unlike the short I420 packet, this one is accepted. The first index has all its bits
        // set: 15 at 4 bits, 3 at 2 bits.
        const Picture s2 = decode(ctx.get(), shortp);
        ASSERT_EQ(s2.got, 1);
        EXPECT_EQ(s2.frame.data[0][0], (1 << bits) - 1);
    }
}

TEST(RawDecoder, SignedAndSwappedChroma)
{
    RawSetup s;
    s.width = 2;
    s.height = 2;
    s.tag = MKTAG('y', 'u', 'v', '2');
    auto yuv2 = open_raw(s);
    ASSERT_TRUE(yuv2);
    // Every second byte is chroma, and converting it from signed to unsigned flips the top bit:
    // 0x00 becomes 0x80 and 0xFF becomes 0x7F. Luma bytes stay as they are.
    RawPacket p({0x10, 0x00, 0x20, 0x7F, 0x30, 0x80, 0x40, 0xFF});
    Picture pic = decode(yuv2.get(), p);
    ASSERT_EQ(pic.got, 1);
    EXPECT_EQ(Bytes(pic.frame.data[0], pic.frame.data[0] + 8), (Bytes{0x10, 0x80, 0x20, 0xFF, 0x30, 0x00, 0x40, 0x7F}));

    s.tag = MKTAG('Y', 'V', 'Y', 'U');
    auto yvyu = open_raw(s);
    ASSERT_TRUE(yvyu);
    // In each group of four bytes the second and fourth change places, which turns YVYU into the
    // YUYV order that the chosen format promises.
    RawPacket q({1, 2, 3, 4, 5, 6, 7, 8});
    pic = decode(yvyu.get(), q);
    ASSERT_EQ(pic.got, 1);
    EXPECT_EQ(Bytes(pic.frame.data[0], pic.frame.data[0] + 8), (Bytes{1, 4, 3, 2, 5, 8, 7, 6}));
}

TEST(RawDecoder, FieldOrderOption)
{
    mxcodec_register_all();
    const MxCodec *codec = mxcodec_find_decoder_by_name("rawvideo");
    kvtest::ContextPtr ctx(mxcodec_alloc_context3(codec));
    ctx->width = 2;
    ctx->height = 2;
    ctx->pix_fmt = MX_PIX_FMT_GRAY8;
    MxDictionary *opts = nullptr;
    // Opened without open_raw because the option must be passed to the open call. The value 0
    // marks frames as interlaced with the bottom field first.
    mx_dict_set(&opts, "top", "0", 0);
    ASSERT_EQ(mxcodec_open2(ctx.get(), codec, &opts), 0);
    // Opening removes the options it recognises, so an empty dictionary shows that "top" was
    // taken.
    EXPECT_EQ(mx_dict_count(opts), 0);
    mx_dict_free(&opts);
    RawPacket p(ramp(4));
    const Picture pic = decode(ctx.get(), p);
    EXPECT_EQ(pic.frame.interlaced_frame, 1);
    EXPECT_EQ(pic.frame.top_field_first, 0);
}

// ---- encoding ----

// A picture of pix_fmt with padded lines, filled with a pattern.
struct PaddedPicture {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    PaddedPicture(int pix_fmt, int w, int h)
    {
        // Aligning to 64 makes lines longer than their pixels, so the encoder has to drop the
        // padding to produce a dense packet.
        EXPECT_GT(mx_image_alloc(data, linesize, w, h, pix_fmt, 64), 0);
        for (int i = 0; i < 4 && data[i]; i++) {
            const size_t n = data[i + 1] && i < 3 ? static_cast<size_t>(data[i + 1] - data[i]) : 0;
            for (size_t k = 0; k < n; k++)
                data[i][k] = static_cast<uint8_t>(k * 13 + i);
        }
    }
    // The planes share one allocation that starts at data[0], so this frees them all.
    ~PaddedPicture() { mx_freep(&data[0]); }
};

TEST(RawEncoder, DenseLayoutDecodesToTheSamePicture)
{
    // Covers subsampled planes, packed pixels, samples of two bytes and a separate palette.
    for (int pix_fmt : {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV422P10LE, MX_PIX_FMT_PAL8}) {
        SCOPED_TRACE(pix_fmt);
        // The odd height makes the rounding of chroma lines matter: YUV420P needs 3 chroma lines
        // for 5 luma lines, giving 30 + 9 + 9 = 48 bytes.
        const int w = 6, h = 5;
        RawSetup s;
        s.width = w;
        s.height = h;
        s.pix_fmt = pix_fmt;
        auto enc = open_raw(s, true);
        ASSERT_TRUE(enc);
        if (pix_fmt != MX_PIX_FMT_PAL8) {
            EXPECT_EQ(enc->codec_tag, mxcodec_pix_fmt_to_codec_tag(pix_fmt));
        }
        EXPECT_EQ(enc->bits_per_coded_sample, mx_get_bits_per_pixel(mx_pix_fmt_desc_get(pix_fmt)));

        PaddedPicture src(pix_fmt, w, h);
        MxFrame frame;
        mxcodec_get_frame_defaults(&frame);
        for (int i = 0; i < 4; i++) {
            frame.data[i] = src.data[i];
            frame.linesize[i] = src.linesize[i];
        }
        frame.width = w;
        frame.height = h;
        frame.format = pix_fmt;
        frame.pts = 7;
        MxPacket pkt;
        mx_init_packet(&pkt);
        // A null pointer and zero size ask the encoder to allocate the payload, which is why the
        // packet is freed at the end.
        pkt.data = nullptr;
        pkt.size = 0;
        int got = 0;
        ASSERT_EQ(mxcodec_encode_video2(enc.get(), &pkt, &frame, &got), 0);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(pkt.size, kv_picture_get_size(pix_fmt, w, h));
        EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);

        // The setup is reused for decoding with the tag the encoder chose. For PAL8 no tag is
        // passed on, and the format already in the setup decides.
        s.tag = pix_fmt == MX_PIX_FMT_PAL8 ? 0 : enc->codec_tag;
        auto dec = open_raw(s);
        ASSERT_TRUE(dec);
        MxFrame out;
        mxcodec_get_frame_defaults(&out);
        int got_pic = 0;
        ASSERT_EQ(mxcodec_decode_video2(dec.get(), &out, &got_pic, &pkt), pkt.size);
        ASSERT_EQ(got_pic, 1);
        // Compare plane by plane, line by line.
        const MxPixFmtDescriptor *desc = mx_pix_fmt_desc_get(pix_fmt);
        for (int i = 0; i < 4 && src.data[i]; i++) {
            const bool palette = pix_fmt == MX_PIX_FMT_PAL8 && i == 1;
            // Negating around the shift rounds up: for 5 lines and a shift of 1, -5 >> 1 is -3, so
            // 3 lines, where 5 >> 1 would miss the last one. The palette counts as a single line.
            const int lines = palette ? 1 : (i == 1 || i == 2) ? -((-h) >> desc->log2_chroma_h) : h;
            // Only the bytes that hold pixels are compared, since the source's line padding is not
            // in the packet.
            const int bytes = palette ? 1024 : mx_image_get_linesize(pix_fmt, w, i);
            for (int y = 0; y < lines; y++)
                ASSERT_EQ(std::memcmp(out.data[i] + y * out.linesize[i], src.data[i] + y * src.linesize[i], bytes), 0)
                    << "plane " << i << " line " << y;
        }
        // Freed only after the comparison, because the decoded planes can point into this packet.
        mx_free_packet(&pkt);
    }
}

TEST(RawEncoder, Yuv2ChromaIsStoredSigned)
{
    RawSetup s;
    s.width = 2;
    s.height = 1;
    s.pix_fmt = MX_PIX_FMT_YUYV422;
    s.tag = MKTAG('y', 'u', 'v', '2');
    auto enc = open_raw(s, true);
    ASSERT_TRUE(enc);
    // The reverse of the decoder's correction: chroma 0x80 is stored as 0x00 and 0x00 as 0x80,
    // while luma 0x10 and 0x20 pass unchanged.
    uint8_t pixels[4] = {0x10, 0x80, 0x20, 0x00};
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.data[0] = pixels;
    frame.linesize[0] = 4;
    MxPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = nullptr;
    pkt.size = 0;
    int got = 0;
    ASSERT_EQ(mxcodec_encode_video2(enc.get(), &pkt, &frame, &got), 0);
    ASSERT_EQ(pkt.size, 4);
    EXPECT_EQ(Bytes(pkt.data, pkt.data + 4), (Bytes{0x10, 0x00, 0x20, 0x80}));
    mx_free_packet(&pkt);
}

} // namespace
