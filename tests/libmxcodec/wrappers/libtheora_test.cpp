// The libtheora encoder: headers in extradata, frame and picture sizes,
// packets decoded by libtheora's own decoder (close to the source, key flags
// as the decoder sees them for every key-frame interval), two passes with
// the final summary at the head of the statistics, and refusals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <theora/theoradec.h>
}

#include "libmxcodec/codec.h"
#include "libmxutil/base64.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;
using Options = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// A picture of a planar YUV format; content that moves by `motion` per
// index (0: a still scene), with seeded noise in the first picture only.
struct Picture {
    int w, h, sx, sy;
    // The planes own the samples, and frame only points into them and into itself, so a Picture
    // must outlive every use of its frame, and a copied Picture would still point at the
    // original's memory.
    Bytes planes[3];
    MxFrame frame{};

    // The generator restarts from the same seed for each Picture, so the same arguments give the
    // same samples. decode() relies on this to rebuild the source instead of storing it, and with
    // motion 0 the pictures differ only in pts.
    Picture(int fmt, int width, int height, int index, int motion) : w(width), h(height)
    {
        const MxPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt);
        sx = d->log2_chroma_w;
        sy = d->log2_chroma_h;
        mxcodec_get_frame_defaults(&frame);
        uint32_t state = 12345;
        for (int p = 0; p < 3; p++) {
            // Chroma sizes round up, so an odd edge keeps its last sample: 45x35 in 4:2:0 gives
            // chroma planes of 23x18.
            const int pw = p ? (w + (1 << sx) - 1) >> sx : w, ph = p ? (h + (1 << sy) - 1) >> sy : h;
            // Rows are 20 bytes longer than the picture, so code that takes the width for the
            // stride reads sheared rows and loses PSNR.
            const int stride = pw + 20;
            planes[p].assign(static_cast<size_t>(stride) * ph, 0);
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    state = state * 1664525u + 1013904223u;
                    // The pattern gives 0 to 179, then come 40, up to 10 for the plane and 0 to 7
                    // of noise, so values stay within 40 to 236. With motion 2, picture 2 shows at
                    // x = 4 the pattern that picture 0 has at x = 8.
                    const int v = (((x + motion * index) / 4 * 37) ^ (y / 3 * 23)) % 180 + 40 + p * 5 +
                                  static_cast<int>(state >> 29);
                    planes[p][static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            frame.data[p] = planes[p].data();
            frame.linesize[p] = stride;
        }
        frame.extended_data = frame.data;
        frame.pts = index;
    }
};

struct Packet {
    Bytes data;
    int64_t pts;
    bool key;
};

struct Encoding {
    int open_ret = 0;
    ContextPtr ctx;
    std::vector<Packet> packets;
    std::string stats;
    // The string sits on the heap because ctx->stats_in points at its characters: moving an
    // Encoding must not change their address, as it could with a short string held by value.
    std::unique_ptr<std::string> stats_in;
};

// Opens the encoder, feeds it generated pictures and drains it. A failed open is returned in
// open_ret with no packets, so callers check that first. With frames 0 only the open and the drain
// happen.
Encoding run_encoder(int fmt, int w, int h, const Options &opts, int frames, int motion,
                     const char *stats_in = nullptr)
{
    Encoding run;
    const MxCodec *codec = mxcodec_find_encoder_by_name("libtheora");
    EXPECT_NE(codec, nullptr);
    run.ctx.reset(mxcodec_alloc_context3(codec));
    MxCodecContext *ctx = run.ctx.get();
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = fmt;
    // One tick is one picture at 25 per second, which matches pts = index; the header test and
    // kbps() both count on this rate.
    ctx->time_base = mx_make_q(1, 25);
    if (stats_in) {
        run.stats_in = std::make_unique<std::string>(stats_in);
        ctx->stats_in = run.stats_in->data();
    }
    MxDictionary *dict = nullptr;
    for (const auto &[k, v] : opts)
        mx_dict_set(&dict, k.c_str(), v.c_str(), 0);
    run.open_ret = mxcodec_open2(ctx, codec, &dict);
    mx_dict_free(&dict);
    if (run.open_ret < 0)
        return run;
    // The extra round passes a null frame, which tells the encoder that the input has ended. The
    // first pass needs it, as its summary is final only then.
    for (int i = 0; i <= frames; i++) {
        std::unique_ptr<Picture> pic;
        if (i < frames)
            pic = std::make_unique<Picture>(fmt, w, h, i, motion);
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        EXPECT_EQ(mxcodec_encode_video2(ctx, &pkt, pic ? &pic->frame : nullptr, &got), 0);
        if (got) {
            // The payload is copied because the packet is freed right after.
            run.packets.push_back({Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, (pkt.flags & MX_PKT_FLAG_KEY) != 0});
            mx_free_packet(&pkt);
        }
    }
    // Read after the drain, since text taken earlier would miss the final summary. Without
    // statistics the string stays empty.
    if (ctx->stats_out)
        run.stats = ctx->stats_out;
    return run;
}

// The header packets of extradata: each after its 16-bit big-endian length.
std::vector<Bytes> headers(const MxCodecContext *ctx)
{
    std::vector<Bytes> out;
    size_t pos = 0;
    const auto size = static_cast<size_t>(ctx->extradata_size);
    while (pos + 2 <= size) {
        // The high byte comes first: 0x01 0x2C is a packet of 300 bytes.
        const size_t len = (ctx->extradata[pos] << 8) | ctx->extradata[pos + 1];
        pos += 2;
        // A length that runs past the end stops the walk before anything outside extradata is
        // read.
        if (pos + len > size)
            break;
        out.emplace_back(ctx->extradata + pos, ctx->extradata + pos + len);
        pos += len;
    }
    // A single byte left over, too short for a length, also ends the loop and fails here. The
    // check is not fatal, so the packets found so far are still returned.
    EXPECT_EQ(pos, size) << "extradata holds whole packets";
    return out;
}

// The ogg_packet borrows the bytes, so data must stay alive and unchanged while it is used. A
// granulepos of -1 means that no position is given.
ogg_packet as_ogg(Bytes &data, int64_t packetno, bool bos)
{
    ogg_packet op{};
    op.packet = data.data();
    op.bytes = static_cast<long>(data.size());
    op.b_o_s = bos;
    op.granulepos = -1;
    op.packetno = packetno;
    return op;
}

struct Decoded {
    th_info info{};
    std::vector<bool> keys;    // th_packet_iskeyframe per packet
    std::vector<double> psnr;  // of the luma picture region, per packet
    bool ok = false;
};

// Decodes with libtheora's decoder; PSNR against the pictures encoded.
Decoded decode(const Encoding &run, int fmt, int motion)
{
    // Packet i is compared with picture i, so the run must hold one packet per picture in input
    // order, and fmt and motion must be those given to run_encoder(). On an early return ok stays
    // false.
    Decoded out;
    th_info_init(&out.info);
    th_comment comment;
    th_comment_init(&comment);
    th_setup_info *setup = nullptr;
    int64_t n = 0;
    for (Bytes h : headers(run.ctx.get())) {
        // Only the first header carries the beginning-of-stream mark, without which libtheora
        // refuses it. Numbering goes on from the headers into the video packets.
        ogg_packet op = as_ogg(h, n, n == 0);
        n++;
        if (th_decode_headerin(&out.info, &comment, &setup, &op) < 0) {
            ADD_FAILURE() << "libtheora refuses header " << n;
            return out;
        }
    }
    th_dec_ctx *dec = th_decode_alloc(&out.info, setup);
    // The setup data is needed only to create the decoder, so it is released before the null check
    // and cannot leak on that path.
    th_setup_free(setup);
    th_comment_clear(&comment);
    if (!dec) {
        ADD_FAILURE() << "th_decode_alloc failed";
        return out;
    }
    for (size_t i = 0; i < run.packets.size(); i++) {
        Bytes data = run.packets[i].data;
        ogg_packet op = as_ogg(data, n++, false);
        // libtheora answers 1 for a key frame, 0 for an inter frame and -1 for a packet that is
        // not video; the last counts as not key.
        out.keys.push_back(th_packet_iskeyframe(&op) == 1);
        ogg_int64_t granule = 0;
        const int ret = th_decode_packetin(dec, &op, &granule);
        // TH_DUPFRAME is a success too: the packet repeats the previous picture, which can still
        // be fetched and compared.
        EXPECT_TRUE(ret == 0 || ret == TH_DUPFRAME) << "packet " << i << ": " << ret;
        th_ycbcr_buffer ycbcr;
        th_decode_ycbcr_out(dec, ycbcr);
        const Picture src(fmt, run.ctx->width, run.ctx->height, static_cast<int>(i), motion);
        double se = 0;
        for (int y = 0; y < src.h; y++)
            for (int x = 0; x < src.w; x++) {
                // The decoder returns the whole coded frame, whose sides are multiples of 16: a
                // 45x35 picture lies in a 48x48 frame. The offsets select the picture, so the
                // padding does not count in the error.
                const double d = ycbcr[0].data[static_cast<ptrdiff_t>(y + out.info.pic_y) * ycbcr[0].stride + x +
                                               out.info.pic_x] -
                                 src.planes[0][static_cast<size_t>(y) * src.frame.linesize[0] + x];
                se += d * d;
            }
        const double mse = se / (src.w * src.h);
        // Equal pictures would divide by zero, so they score a fixed 99. A mean squared error of
        // 10 gives about 38.1 dB, just above the strictest limit in the cases below.
        out.psnr.push_back(mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse));
    }
    th_decode_free(dec);
    out.ok = true;
    return out;
}

class TheoraTest : public ::testing::Test {
protected:
    // run_encoder() looks the encoder up by name, which needs the codecs registered. TheoraKeyTest
    // inherits this set-up.
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

TEST_F(TheoraTest, HeadersDeclareFrameAndPicture)
{
    // No picture is sent, so the headers must be complete without any coded frame.
    Encoding run = run_encoder(MX_PIX_FMT_YUV420P, 1920, 1080, {}, 0, 0);
    ASSERT_EQ(run.open_ret, 0);
    const auto h = headers(run.ctx.get());
    ASSERT_EQ(h.size(), 3u);
    // Theora marks its headers by the first byte: identification, comment and setup, in this
    // order.
    EXPECT_EQ(h[0][0], 0x80);
    EXPECT_EQ(h[1][0], 0x81);
    EXPECT_EQ(h[2][0], 0x82);
    th_info info;
    th_info_init(&info);
    th_comment comment;
    th_comment_init(&comment);
    th_setup_info *setup = nullptr;
    for (size_t i = 0; i < h.size(); i++) {
        Bytes b = h[i];
        ogg_packet op = as_ogg(b, static_cast<int64_t>(i), i == 0);
        ASSERT_GE(th_decode_headerin(&info, &comment, &setup, &op), 0);
    }
    EXPECT_EQ(info.frame_width, 1920u);
    // 1080 is not a multiple of 16, so the coded height rises to 68 * 16 = 1088, while the picture
    // height below stays 1080.
    EXPECT_EQ(info.frame_height, 1088u);
    EXPECT_EQ(info.pic_width, 1920u);
    EXPECT_EQ(info.pic_height, 1080u);
    EXPECT_EQ(info.pic_x, 0u);
    EXPECT_EQ(info.pic_y, 0u);
    EXPECT_EQ(info.fps_numerator, 25u);
    EXPECT_EQ(info.fps_denominator, 1u);
    EXPECT_EQ(info.aspect_numerator, 1u);
    EXPECT_EQ(info.pixel_fmt, TH_PF_420);
    th_setup_free(setup);
    th_comment_clear(&comment);
    th_info_clear(&info);
}

struct KeyCase {
    const char *name;
    int fmt, w, h;
    Options opts;
    int frames, motion;
    double min_psnr;
};

class TheoraKeyTest : public TheoraTest, public ::testing::WithParamInterface<KeyCase> {};

// libtheora's decoder reads every packet, the pictures are close to the
// source, and the key flags are the decoder's for each key-frame interval
// (above 64 libtheora widens the granule shift).
TEST_P(TheoraKeyTest, DecoderAgrees)
{
    const KeyCase &c = GetParam();
    Encoding run = run_encoder(c.fmt, c.w, c.h, c.opts, c.frames, c.motion);
    ASSERT_EQ(run.open_ret, 0);
    // Checked before decoding, because the comparison pairs packets and pictures by index.
    ASSERT_EQ(run.packets.size(), static_cast<size_t>(c.frames));
    const Decoded d = decode(run, c.fmt, c.motion);
    ASSERT_TRUE(d.ok);
    int keys = 0;
    for (size_t i = 0; i < run.packets.size(); i++) {
        EXPECT_EQ(run.packets[i].key, d.keys[i]) << "packet " << i;
        EXPECT_EQ(run.packets[i].pts, static_cast<int64_t>(i));
        EXPECT_GE(d.psnr[i], c.min_psnr) << "packet " << i;
        keys += run.packets[i].key;
    }
    EXPECT_TRUE(run.packets[0].key);
    EXPECT_GE(keys, 1);
}

// The PSNR floor holds for each packet, not for the mean, so the cases with a bit rate or default
// settings get lower floors. The runs with "g" at 100 and 250 go past 64 pictures, so that
// distances from the key frame beyond 64 occur.
INSTANTIATE_TEST_SUITE_P(
    Cases, TheoraKeyTest,
    ::testing::Values(KeyCase{"Q10", MX_PIX_FMT_YUV420P, 64, 48, {{"flags", "+qscale"}, {"global_quality", "1180"}},
                              20, 2, 38},
                      KeyCase{"OddSize", MX_PIX_FMT_YUV420P, 45, 35, {{"flags", "+qscale"}, {"global_quality", "1180"}},
                              10, 1, 38},
                      KeyCase{"Yuv422", MX_PIX_FMT_YUV422P, 32, 32, {{"flags", "+qscale"}, {"global_quality", "944"}},
                              8, 1, 30},
                      KeyCase{"Yuv444", MX_PIX_FMT_YUV444P, 32, 32, {{"b", "300000"}}, 8, 1, 20},
                      KeyCase{"Gop5", MX_PIX_FMT_YUV420P, 32, 32, {{"g", "5"}}, 16, 1, 20},
                      KeyCase{"Gop250Still", MX_PIX_FMT_YUV420P, 32, 32, {{"g", "250"}}, 80, 0, 20},
                      KeyCase{"Gop100Moving", MX_PIX_FMT_YUV420P, 32, 32, {{"g", "100"}}, 80, 3, 15}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TheoraTest, StillSceneWithLongGopHasOneKeyFrame)
{
    // Eighty pictures stay below the interval of 250 and nothing moves, so neither the interval
    // nor a scene change calls for a second key frame.
    Encoding run = run_encoder(MX_PIX_FMT_YUV420P, 32, 32, {{"g", "250"}}, 80, 0);
    ASSERT_EQ(run.packets.size(), 80u);
    int keys = 0;
    for (const Packet &p : run.packets)
        keys += p.key;
    EXPECT_EQ(keys, 1) << "inter frames are flagged key";
}

TEST_F(TheoraTest, TwoPasses)
{
    constexpr int kFrames = 30;
    Encoding first = run_encoder(MX_PIX_FMT_YUV420P, 64, 48, {{"flags", "+pass1"}, {"b", "200000"}}, kFrames, 2);
    ASSERT_EQ(first.open_ret, 0);
    ASSERT_FALSE(first.stats.empty());
    // The statistics begin with libtheora's summary, which carries the
    // frame count only at the end of the first pass.
    Bytes raw(first.stats.size());
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough. Only the first n bytes are data.
    const int n = mx_base64_decode(raw.data(), first.stats.c_str(), static_cast<int>(raw.size()));
    ASSERT_GT(n, 8);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "OT2P");
    // A run without pictures holds the header alone; the summary of 30
    // pictures replaced the one written at open, so they differ.
    Encoding empty = run_encoder(MX_PIX_FMT_YUV420P, 64, 48, {{"flags", "+pass1"}, {"b", "200000"}}, 0, 2);
    Bytes header(empty.stats.size());
    const int hn = mx_base64_decode(header.data(), empty.stats.c_str(), static_cast<int>(header.size()));
    ASSERT_GT(hn, 4);
    // This also keeps the range compared below inside the decoded data.
    ASSERT_GT(n, hn);
    EXPECT_NE(Bytes(raw.begin(), raw.begin() + hn), Bytes(header.begin(), header.begin() + hn));

    LogCapture log;
    // Size, rate, motion and picture count repeat those of the first pass, since the statistics
    // describe exactly that input.
    Encoding second =
        run_encoder(MX_PIX_FMT_YUV420P, 64, 48, {{"flags", "+pass2"}, {"b", "200000"}}, kFrames, 2, first.stats.c_str());
    ASSERT_EQ(second.open_ret, 0);
    ASSERT_EQ(second.packets.size(), static_cast<size_t>(kFrames));
    EXPECT_FALSE(log.contains(MX_LOG_ERROR, "Error submitting stats\n"));
    const Decoded d = decode(second, MX_PIX_FMT_YUV420P, 2);
    ASSERT_TRUE(d.ok);
}

TEST_F(TheoraTest, Refusals)
{
    // The text is valid base64, so it is the decoded content that must be refused.
    const std::string kZeros(160, 'A'); // 120 zero bytes: no statistics header

    struct Case {
        Options opts;
        const char *stats;
        const char *message;
    };
    for (const Case &c : {Case{{{"flags", "+pass2"}}, nullptr, "No statsfile for second pass\n"},
                          Case{{{"flags", "+pass2"}}, kZeros.c_str(), "Error submitting stats\n"}}) {
        // A new capture for each case keeps one case's message from satisfying the other's check.
        LogCapture log;
        Encoding run = run_encoder(MX_PIX_FMT_YUV420P, 32, 32, c.opts, 0, 0, c.stats);
        EXPECT_LT(run.open_ret, 0) << c.message;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
}

} // namespace

namespace {

// Counts packet payloads only, not the headers in extradata. 112500 bytes over 150 pictures are
// 900000 bits in 6 seconds, or 150 kbit/s. The picture count must be above zero.
double kbps(const Encoding &run, int frames)
{
    size_t bytes = 0;
    for (const Packet &p : run.packets)
        bytes += p.data.size();
    return static_cast<double>(bytes) * 8 / (frames / 25.0) / 1000;
}

// The bit rate asked is the bit rate coded, in one and in two passes.
TEST_F(TheoraTest, RateNearTarget)
{
    constexpr int kFrames = 150;
    const Options one = {{"b", "150000"}};
    Encoding single = run_encoder(MX_PIX_FMT_YUV420P, 96, 64, one, kFrames, 3);
    Encoding first = run_encoder(MX_PIX_FMT_YUV420P, 96, 64, {{"b", "150000"}, {"flags", "+pass1"}}, kFrames, 3);
    Encoding second = run_encoder(MX_PIX_FMT_YUV420P, 96, 64, {{"b", "150000"}, {"flags", "+pass2"}}, kFrames, 3,
                                  first.stats.c_str());
    ASSERT_EQ(second.open_ret, 0);
    ASSERT_EQ(second.packets.size(), static_cast<size_t>(kFrames));
    // On six seconds of a 96x64 picture: one pass lands within 5 %; the
    // second pass, planning from the first's statistics, within 10 %.
    EXPECT_NEAR(kbps(single, kFrames), 150, 150 * 0.05);
    // The result may lie between 135 and 165 kbit/s, against 142.5 to 157.5 for the single pass.
    EXPECT_NEAR(kbps(second, kFrames), 150, 150 * 0.10);
}

} // namespace
