// GSM and Theora parsers on streams made by tools we did not write: sox's
// GSM 06.10 encoder (raw and in WAV49) and GStreamer's theoraenc in Ogg.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/common.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "parser_media.h"

using kvtest::Bytes;
using kvtest::feed_parser;

namespace {

class ToolStreamParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

// The payload of a RIFF chunk of the WAVE form, empty when there is none.
Bytes riff_chunk(const Bytes &file, const char *id)
{
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const size_t size = MX_RL32(file.data() + pos + 4);
        if (std::equal(id, id + 4, file.begin() + static_cast<long>(pos)))
            return Bytes(file.begin() + static_cast<long>(pos + 8),
                         file.begin() + static_cast<long>(std::min(file.size(), pos + 8 + size)));
        pos += 8 + size + (size & 1);
    }
    return {};
}

// sox writes raw GSM as 33-byte frames that begin with the signature nibble
// 0xD, and GSM in WAV as 65-byte WAV49 blocks of two frames, 320 samples
// each in the count soxi reads back.
TEST_F(ToolStreamParserTest, GsmFramesOfSox)
{
    ASSERT_TRUE(kvtest::have_tool("sox")) << "sox is missing";
    ASSERT_TRUE(kvtest::have_tool("soxi")) << "soxi is missing";
    const std::string dir = kvtest::work_dir("gsm");
    for (int samples : {160, 1234, 8000, 8001}) {
        const std::string raw = dir + "/a.gsm", wav = dir + "/a.wav";
        const std::string synth = " synth " + std::to_string(samples) + "s sine 440 vol 0.5";
        ASSERT_EQ(std::system(("sox -V1 -R -r 8000 -c 1 -n -e gsm-full-rate '" + raw + "'" + synth).c_str()), 0)
            << "sox failed";
        ASSERT_EQ(std::system(("sox -V1 -R -r 8000 -c 1 -n -e gsm-full-rate '" + wav + "'" + synth).c_str()), 0)
            << "sox failed";

        const Bytes gsm = kvtest::read_file(raw);
        const size_t frames = static_cast<size_t>((samples + 159) / 160);
        ASSERT_EQ(gsm.size(), frames * 33);
        for (size_t chunk : {size_t{1}, size_t{32}, size_t{100}, gsm.size()}) {
            MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
            avctx->codec_id = MX_CODEC_ID_GSM;
            const auto r = feed_parser(MX_CODEC_ID_GSM, gsm, chunk, {}, avctx);
            mx_free(avctx);
            ASSERT_EQ(r.error, 0);
            ASSERT_EQ(r.frames.size(), frames) << samples << " samples, chunk " << chunk;
            for (size_t i = 0; i < frames; i++) {
                ASSERT_EQ(r.frames[i].data.size(), 33u);
                EXPECT_EQ(r.frames[i].data[0] >> 4, 0xD) << "frame " << i;
                EXPECT_TRUE(std::equal(r.frames[i].data.begin(), r.frames[i].data.end(),
                                       gsm.begin() + static_cast<long>(33 * i)));
                EXPECT_EQ(r.frames[i].duration, 160);
            }
        }

        const Bytes data = riff_chunk(kvtest::read_file(wav), "data");
        const std::string count = kvtest::capture("soxi -s '" + wav + "'");
        ASSERT_FALSE(count.empty()) << "soxi gave no sample count";
        // sox counts the pad byte after the odd-sized chunk as data.
        const size_t blocks = data.size() / 65;
        ASSERT_EQ(blocks, (std::stoul(count) + 319) / 320);
        for (size_t chunk : {size_t{1}, size_t{64}, data.size()}) {
            MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
            avctx->codec_id = MX_CODEC_ID_GSM_MS;
            const auto r = feed_parser(MX_CODEC_ID_GSM_MS, data, chunk, {}, avctx);
            mx_free(avctx);
            ASSERT_EQ(r.error, 0);
            ASSERT_EQ(r.frames.size(), blocks) << samples << " samples, chunk " << chunk;
            for (size_t i = 0; i < blocks; i++) {
                EXPECT_TRUE(r.frames[i].data ==
                            Bytes(data.begin() + static_cast<long>(65 * i), data.begin() + static_cast<long>(65 * i + 65)));
                EXPECT_EQ(r.frames[i].duration, 320);
            }
        }
    }
    // A block cut short at the end does not come out.
    const Bytes gsm = kvtest::read_file(dir + "/a.gsm");
    const auto r = feed_parser(MX_CODEC_ID_GSM, Bytes(gsm.begin(), gsm.end() - 5), 7);
    EXPECT_EQ(r.frames.size(), gsm.size() / 33 - 1);
    std::filesystem::remove_all(dir);
}

struct OggPacket {
    Bytes data;
    int64_t granule; // -1 when unknown
};

// The packets of the one logical stream of an Ogg file (RFC 3533). A page's
// granule position is that of its last complete packet; Theora packets
// before it on the page are the frames before it, as long as they follow
// the same key frame (offset above 0).
std::vector<OggPacket> ogg_packets(const Bytes &ogg, int shift)
{
    std::vector<OggPacket> packets;
    Bytes partial;
    for (size_t pos = 0; pos + 27 <= ogg.size();) {
        if (ogg[pos] != 'O' || ogg[pos + 1] != 'g' || ogg[pos + 2] != 'g' || ogg[pos + 3] != 'S')
            break;
        const auto granule = static_cast<int64_t>(MX_RL64(ogg.data() + pos + 6));
        const int segments = ogg[pos + 26];
        size_t body = pos + 27 + static_cast<size_t>(segments);
        const size_t first = packets.size();
        for (int i = 0; i < segments && body <= ogg.size(); i++) {
            const size_t lace = ogg[pos + 27 + static_cast<size_t>(i)];
            partial.insert(partial.end(), ogg.begin() + static_cast<long>(body),
                           ogg.begin() + static_cast<long>(std::min(ogg.size(), body + lace)));
            body += lace;
            if (lace < 255) {
                packets.push_back({partial, -1});
                partial.clear();
            }
        }
        if (shift > 0 && granule > 0) {
            const int64_t key = granule >> shift;
            int64_t offset = granule & ((int64_t{1} << shift) - 1);
            for (size_t i = packets.size(); i-- > first && offset >= 0; offset--)
                packets[i].granule = key << shift | offset;
        }
        pos = body;
    }
    return packets;
}

// theoraenc's packets: the three headers, then frames whose key-frame flag
// agrees with the granule positions oggmux wrote (a key frame has a zero
// offset below the shift the identification header states).
TEST_F(ToolStreamParserTest, TheoraKeyFramesOfGstreamer)
{
    ASSERT_TRUE(kvtest::have_tool("gst-launch-1.0")) << "gst-launch-1.0 is missing";
    const std::string dir = kvtest::work_dir("theora");
    const std::string path = dir + "/t.ogg";
    const std::string cmd = "gst-launch-1.0 -q videotestsrc num-buffers=20 pattern=ball ! "
                            "video/x-raw,width=64,height=48,framerate=25/1 ! theoraenc keyframe-force=6 keyframe-freq=6 ! "
                            "oggmux max-delay=0 max-page-delay=0 ! "
                            "filesink location='" + path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "gst-launch-1.0 with theoraenc and oggmux failed";
    const Bytes ogg = kvtest::read_file(path);
    std::filesystem::remove_all(dir);
    // The identification header: KFGSHIFT follows QUAL in bytes 40 and 41.
    const std::vector<OggPacket> headers = ogg_packets(ogg, 0);
    ASSERT_GE(headers.size(), 23u);
    ASSERT_GE(headers[0].data.size(), 42u);
    ASSERT_EQ(headers[0].data[0], 0x80);
    const int shift = (MX_RB16(headers[0].data.data() + 40) >> 5) & 31;
    const std::vector<OggPacket> packets = ogg_packets(ogg, shift);

    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    avctx->codec_id = MX_CODEC_ID_THEORA;
    MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_THEORA);
    ASSERT_NE(s, nullptr);
    int keys = 0, checked = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        uint8_t *out;
        int out_size;
        const Bytes &p = packets[i].data;
        ASSERT_EQ(mx_parser_parse2(s, avctx, &out, &out_size, p.data(), static_cast<int>(p.size()), MX_NOPTS_VALUE,
                                   MX_NOPTS_VALUE, -1),
                  static_cast<int>(p.size()));
        ASSERT_EQ(out_size, static_cast<int>(p.size()));
        if (i < 3 || packets[i].granule < 0)
            continue;
        const bool key = (packets[i].granule & ((int64_t{1} << shift) - 1)) == 0;
        EXPECT_EQ(s->key_frame, key ? 1 : 0) << "packet " << i;
        EXPECT_EQ(s->pict_type, key ? MX_PICTURE_TYPE_I : MX_PICTURE_TYPE_P) << "packet " << i;
        keys += key;
        checked++;
    }
    EXPECT_GE(keys, 2);
    EXPECT_GT(checked - keys, 5);
    mx_parser_close(s);
    mx_free(avctx);
}

} // namespace
