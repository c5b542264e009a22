// The libxvid encoder: packets read by xvidcore's own decoder (with the VOL
// in extradata for global headers), the frame-rate estimate, the aspect
// refusal, and two passes through the first-pass plugin and the temporary
// statistics file, which is gone after closing.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <xvid.h>
}

#include "libmxcodec/codec.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"

namespace {

using kvtest::ContextPtr;
using kvtest::LogCapture;
using Options = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// A made-up picture that depends only on size and index, so xvid_decode can build the same source
// again instead of having it handed over. The frame points into this object (planes and its own
// data array), so a copied or moved Picture would refer to the old one; build it in place.
struct Picture {
    int w, h;
    Bytes planes[3];
    MxFrame frame{};

    Picture(int width, int height, int index) : w(width), h(height)
    {
        mxcodec_get_frame_defaults(&frame);
        for (int p = 0; p < 3; p++) {
            // Chroma halves round up, as an odd size still needs its last column and row: width 45
            // gives 23.
            const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
            // Sixteen zero bytes follow each row, so an encoder that took the width for the stride
            // would shear the picture and fail the PSNR check.
            const int stride = pw + 16;
            planes[p].assign(static_cast<size_t>(stride) * ph, 0);
            // The pattern moves two samples left with each index, which gives motion to search.
            // The remainder is at most 169, so values stay within 40 to 209 for luma and 60 to 229
            // for the last plane, without wrapping. At x 6, y 4, index 0: 58 ^ 34 = 24, plus 40 is
            // 64.
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    planes[p][static_cast<size_t>(y) * stride + x] =
                        static_cast<uint8_t>((((x + 2 * index) / 3 * 29) ^ (y / 2 * 17)) % 170 + 40 + 10 * p);
            frame.data[p] = planes[p].data();
            frame.linesize[p] = stride;
        }
        frame.extended_data = frame.data;
        frame.pts = index;
    }
};

struct Encoding {
    // Also takes the result of a failing encode call, so zero or more means that the whole run
    // went well.
    int open_ret = 0;
    ContextPtr ctx;
    std::vector<Bytes> packets;
    // One entry for each packet, at the same position.
    std::vector<bool> keys;
    std::string stats; // every stats_out, in turn
    // Held through a pointer so that the characters keep their address when the Encoding is moved:
    // a short std::string may store its text inside itself, and ctx->stats_in would then point
    // into the old object.
    std::unique_ptr<std::string> stats_in;
};

// Opens the encoder, gives it the pictures and drains it. The context stays open in the result, so
// that tests can read its extradata and tag and decide when it closes. Zero frames tests the
// opening alone; after a failure the context and the packets so far are still returned.
Encoding run_encoder(int w, int h, const Options &opts, int frames, MxRational tb = {1, 25},
                     const char *stats_in = nullptr, MxRational sar = {0, 1})
{
    Encoding run;
    const MxCodec *codec = mxcodec_find_encoder_by_name("libxvid");
    EXPECT_NE(codec, nullptr);
    run.ctx.reset(mxcodec_alloc_context3(codec));
    MxCodecContext *ctx = run.ctx.get();
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    ctx->time_base = tb;
    ctx->sample_aspect_ratio = sar;
    if (stats_in) {
        run.stats_in = std::make_unique<std::string>(stats_in);
        ctx->stats_in = run.stats_in->data();
    }
    MxDictionary *dict = nullptr;
    for (const auto &[k, v] : opts)
        mx_dict_set(&dict, k.c_str(), v.c_str(), 0);
    run.open_ret = mxcodec_open2(ctx, codec, &dict);
    // Freed before the result is looked at, so a failed open does not leak the dictionary.
    mx_dict_free(&dict);
    if (run.open_ret < 0)
        return run;
    for (int i = 0; i < frames; i++) {
        // Lives for one turn of the loop: by the time of the drain its planes are gone.
        Picture pic(w, h, i);
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        const int ret = mxcodec_encode_video2(ctx, &pkt, &pic.frame, &got);
        if (ret < 0) {
            run.open_ret = ret;
            return run;
        }
        // Read after each call whether or not a packet came out, and skipped when null.
        if (ctx->stats_out)
            run.stats += ctx->stats_out;
        // With B-frames a call may take a picture and give no packet. The bytes are copied before
        // the packet is freed.
        if (got) {
            run.packets.emplace_back(pkt.data, pkt.data + pkt.size);
            run.keys.push_back((pkt.flags & MX_PKT_FLAG_KEY) != 0);
            mx_free_packet(&pkt);
        }
    }
    // The drain of the tool: calls without a picture until none comes out.
    for (int i = 0; i < frames + 4 && (codec->capabilities & MX_CODEC_CAP_DELAY); i++) {
        MxPacket pkt{};
        mx_init_packet(&pkt);
        int got = 0;
        const int ret = mxcodec_encode_video2(ctx, &pkt, nullptr, &got);
        if (ret < 0) {
            run.open_ret = ret;
            return run;
        }
        // The normal end of the drain. The loop's limit of frames + 4 calls, 14 for ten pictures,
        // keeps an encoder that never runs dry from hanging the test.
        if (!got)
            break;
        run.packets.emplace_back(pkt.data, pkt.data + pkt.size);
        run.keys.push_back((pkt.flags & MX_PKT_FLAG_KEY) != 0);
        mx_free_packet(&pkt);
    }
    return run;
}

// Decodes extradata and the packets with xvidcore's decoder: the luma PSNR
// of each picture against the source.
// The pixel aspect ratio of the first VOL the decoder met, or {0, 0}.
struct Par {
    int w = 0, h = 0;
};

// Packet i is measured against picture i, which holds only while coding order is display order;
// the B-frame test therefore counts packets and does not decode them. A picture that fails to
// decode leaves the result short, so callers check its size.
std::vector<double> xvid_decode(const Encoding &run, Par *par = nullptr)
{
    const int w = run.ctx->width, h = run.ctx->height;
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    // The library has to be initialised before a decoder is created.
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
        ADD_FAILURE() << "xvidcore's decoder cannot be made";
        return {};
    }
    Bytes y(static_cast<size_t>(w) * h), u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)), v(u.size());
    std::vector<double> psnr;
    // Takes the data by value because it pads its own copy: 64 zero bytes let the decoder's bit
    // reader look past the end without leaving the buffer. They are not counted in the length it
    // is given.
    auto feed = [&](Bytes data, int index) {
        data.resize(data.size() + 64, 0);
        size_t pos = 0;
        const size_t end = data.size() - 64;
        while (pos < end) {
            xvid_dec_frame_t f{};
            f.version = XVID_VERSION;
            f.bitstream = data.data() + pos;
            f.length = static_cast<int>(end - pos);
            f.output.csp = XVID_CSP_PLANAR;
            f.output.plane[0] = y.data();
            f.output.plane[1] = u.data();
            f.output.plane[2] = v.data();
            f.output.stride[0] = w;
            f.output.stride[1] = f.output.stride[2] = (w + 1) / 2;
            xvid_dec_stats_t stats{};
            stats.version = XVID_VERSION;
            // One call may use up only part of the data, for instance a VOL that stands before its
            // picture, so the loop goes on from the bytes used.
            const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &f, &stats);
            // Without progress the loop would never end.
            if (used <= 0)
                break;
            pos += static_cast<size_t>(used);
            // A width still at zero means no VOL was noted yet; later ones do not overwrite the
            // first.
            if (stats.type == XVID_TYPE_VOL && par && !par->w) {
                // Only the extended form carries its terms; 1 is square.
                par->w = stats.data.vol.par == XVID_PAR_EXT ? stats.data.vol.par_width : stats.data.vol.par;
                par->h = stats.data.vol.par == XVID_PAR_EXT ? stats.data.vol.par_height : 1;
            }
            // Coded pictures have positive types, while a VOL is negative and "nothing" is zero.
            // Index -1 marks extradata, which has no source picture.
            if (stats.type > 0 && index >= 0) {
                const Picture src(w, h, index);
                double se = 0;
                for (int yy = 0; yy < h; yy++)
                    for (int x = 0; x < w; x++) {
                        // The decoded plane is packed at stride w, the source has its wider
                        // linesize.
                        const double d = y[static_cast<size_t>(yy) * w + x] -
                                         src.planes[0][static_cast<size_t>(yy) * src.frame.linesize[0] + x];
                        se += d * d;
                    }
                const double mse = se / (w * h);
                // Equal pictures get 99 in place of a division by zero. An error of 100 gives 10 *
                // log10(650.25), about 28.1 dB.
                psnr.push_back(mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse));
            }
        }
    };
    // Goes in first: with global headers the packets hold no VOL, and the decoder needs one before
    // any picture.
    if (run.ctx->extradata_size > 0)
        feed(Bytes(run.ctx->extradata, run.ctx->extradata + run.ctx->extradata_size), -1);
    for (size_t i = 0; i < run.packets.size(); i++)
        feed(run.packets[i], static_cast<int>(i));
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return psnr;
}

// Looks for the MPEG-4 start code of a coded picture, 00 00 01 B6. A packet that opens with a VOL
// or other header gives false.
bool starts_with_vop(const Bytes &p)
{
    return p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB6;
}

class XvidTest : public ::testing::Test {
protected:
    // Runs before the first test of each suite, as the encoder is looked up by name.
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

struct DecodeCase {
    // Becomes the end of the test's name, so it may hold only characters that googletest accepts
    // there.
    const char *name;
    int w, h;
    Options opts;
    bool global_header;
};

class XvidDecodeTest : public XvidTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(XvidDecodeTest, XvidcoreDecodesEveryPicture)
{
    const DecodeCase &c = GetParam();
    constexpr int kFrames = 10;
    Encoding run = run_encoder(c.w, c.h, c.opts, kFrames);
    ASSERT_EQ(run.open_ret, 0);
    ASSERT_EQ(run.packets.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(run.keys[0]);
    if (c.global_header) {
        ASSERT_GT(run.ctx->extradata_size, 4) << "the VOL is in extradata before the first packet";
        // The third byte of a start code prefix, 00 00 01; the size check above makes the index
        // valid.
        EXPECT_EQ(run.ctx->extradata[2], 1);
        for (const Bytes &p : run.packets)
            EXPECT_TRUE(starts_with_vop(p)) << "packets carry no VOL";
        EXPECT_EQ(run.ctx->codec_tag, 0u);
    } else {
        EXPECT_EQ(run.ctx->extradata_size, 0);
        EXPECT_FALSE(starts_with_vop(run.packets[0])) << "key frames carry their VOL";
        EXPECT_EQ(run.ctx->codec_tag, MKTAG('x', 'v', 'i', 'd'));
    }
    const auto psnr = xvid_decode(run);
    ASSERT_EQ(psnr.size(), static_cast<size_t>(kFrames));
    // 28 dB allows a mean squared error of about 103, a luma difference of roughly ten levels.
    for (size_t i = 0; i < psnr.size(); i++)
        EXPECT_GE(psnr[i], 28) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XvidDecodeTest,
    ::testing::Values(DecodeCase{"Defaults", 64, 48, {}, false}, DecodeCase{"NotMacroblockSized", 46, 34, {}, false},
                      DecodeCase{"GlobalHeader", 64, 48, {{"flags", "+global_header"}}, true},
                      DecodeCase{"Tools", 64, 48, {{"flags", "+qpel+gmc+mv4+aic"}, {"mbd", "rd"}, {"trellis", "1"}}, false},
                      DecodeCase{"MpegQuant", 64, 48, {{"mpeg_quant", "1"}, {"me_method", "epzs"}}, false},
                      DecodeCase{"Qscale", 64, 48, {{"flags", "+qscale"}, {"global_quality", "354"}}, false},
                      DecodeCase{"Threads", 64, 64, {{"threads", "4"}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// B-frames stay inside the library until a later picture comes: the drain
// hands them out, so no picture of the input is lost.
TEST_F(XvidTest, DrainGivesTheHeldBackPictures)
{
    constexpr int kFrames = 10;
    Encoding run = run_encoder(64, 48, {{"bf", "2"}, {"flags", "+global_header"}}, kFrames);
    ASSERT_EQ(run.open_ret, 0);
    ASSERT_EQ(run.packets.size(), static_cast<size_t>(kFrames));
    // The size test rules out a bare start code with hardly anything behind it, which would
    // otherwise make up the count.
    for (const Bytes &p : run.packets)
        EXPECT_TRUE(starts_with_vop(p) && p.size() > 8) << "every packet is a coded picture";
    // Without B-frames nothing is held back and the drain gives nothing.
    EXPECT_EQ(run_encoder(64, 48, {}, kFrames).packets.size(), static_cast<size_t>(kFrames));
}

TEST_F(XvidTest, FrameRateEstimate)
{
    struct Case {
        MxRational tb;
        bool estimated;
    };
    // The last case runs at 89999/3000, about 29.99967 pictures a second. Taking it as 30 is a
    // change of about 0.0011%, logged as 0.001%. The other two must open without that message.
    for (const Case &c : {Case{{1001, 30000}, false}, Case{{1, 90000}, false}, Case{{3000, 89999}, true}}) {
        LogCapture log;
        Encoding run = run_encoder(32, 32, {}, 0, c.tb);
        EXPECT_EQ(run.open_ret, 0);
        bool found = false;
        for (const auto &line : log.lines())
            found |= line.level == MX_LOG_DEBUG &&
                     line.text.rfind("Xvid: framerate re-estimated: 30.00, 0.001% correction", 0) == 0;
        EXPECT_EQ(found, c.estimated) << c.tb.num << "/" << c.tb.den;
    }
}

// The aspect ratio asked is the one the VOL declares; unset is square.
TEST_F(XvidTest, AspectReachesTheVol)
{
    struct Case {
        MxRational sar;
        Par want;
    };
    // A ratio of 16:11 must come back in the extended form, since xvid_decode would report a
    // predefined code as that code over 1. The last case has the largest term that fits the eight
    // bits of the VOL's field.
    for (const Case &c : {Case{{0, 1}, {1, 1}}, Case{{1, 1}, {1, 1}}, Case{{16, 11}, {16, 11}},
                          Case{{255, 254}, {255, 254}}}) {
        Encoding run = run_encoder(32, 32, {}, 2, {1, 25}, nullptr, c.sar);
        ASSERT_EQ(run.open_ret, 0);
        Par par;
        EXPECT_EQ(xvid_decode(run, &par).size(), 2u);
        EXPECT_EQ(par.w, c.want.w) << c.sar.num << "/" << c.sar.den;
        EXPECT_EQ(par.h, c.want.h) << c.sar.num << "/" << c.sar.den;
    }
}

// 300 does not fit the eight bits that the VOL has for each term.
TEST_F(XvidTest, RefusesWideAspect)
{
    LogCapture log;
    Encoding run = run_encoder(32, 32, {}, 1, {1, 25}, nullptr, {300, 1});
    EXPECT_LT(run.open_ret, 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid pixel aspect ratio 300/1\n"));
}

// A private temporary directory while alive, so that the statistics files
// of this test are told from those of other processes.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
        std::string templ = (std::filesystem::temp_directory_path() / "kvxvid.XXXXXX").string();
        m_path = mkdtemp(templ.data());
        const char *old = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an
        // unset variable from an empty one, so the destructor restores the right state.
        m_old = old ? old : "";
        m_had = old != nullptr;
        setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~TempDir()
    {
        if (m_had)
            setenv("TMPDIR", m_old.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::filesystem::remove_all(m_path);
    }
    size_t count() const
    {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(m_path), {}));
    }

private:
    std::filesystem::path m_path;
    std::string m_old;
    bool m_had = false;
};

TEST_F(XvidTest, TwoPasses)
{
    constexpr int kFrames = 12;
    Encoding first = run_encoder(64, 48, {{"flags", "+pass1"}}, kFrames);
    ASSERT_EQ(first.open_ret, 0);
    EXPECT_EQ(first.stats.rfind("# korvid 2-pass log file, using xvid codec\n"
                                "# Do not modify. libxvidcore version: 1.3.3\n\n",
                                0),
              0u);
    // Two header lines, the empty line and one line for each picture: 15 for 12 pictures.
    EXPECT_EQ(std::count(first.stats.begin(), first.stats.end(), '\n'), kFrames + 3);
    // The first record after the header must be that of an intra picture.
    EXPECT_EQ(first.stats.substr(first.stats.find("\n\n") + 2, 2), "i ");

    // Made before the second pass opens, so that its statistics file is created in here and can be
    // counted.
    TempDir dir;
    {
        // The inner block ends the life of this encoding, and so closes its context, before the
        // directory is counted again.
        Encoding second = run_encoder(64, 48, {{"flags", "+pass2"}, {"b", "100000"}}, kFrames, {1, 25},
                                      first.stats.c_str());
        ASSERT_EQ(second.open_ret, 0);
        EXPECT_EQ(second.packets.size(), static_cast<size_t>(kFrames));
        EXPECT_EQ(dir.count(), 1u) << "the statistics file is in place while encoding";
        EXPECT_EQ(xvid_decode(second).size(), static_cast<size_t>(kFrames));
    }
    EXPECT_EQ(dir.count(), 0u) << "closing removes the statistics file";

    LogCapture log;
    Encoding missing = run_encoder(64, 48, {{"flags", "+pass2"}}, 0);
    EXPECT_LT(missing.open_ret, 0);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Xvid: No 2-pass information loaded for second pass\n"));
    // Closes the context of the failed open first, so the count shows what is left after all
    // cleanup.
    missing.ctx.reset();
    EXPECT_EQ(dir.count(), 0u) << "a failed open leaves no file";
}

} // namespace
