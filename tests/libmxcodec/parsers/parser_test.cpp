// Parsers: the timestamp ring and frame assembler, and the frame search of
// each parser on streams made by the codec libraries, lame, or by hand.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "parser_media.h"

using kvtest::Bytes;
using kvtest::feed_parser;

namespace {

// Checks parsers by comparing their output with frames known beforehand, taken from an encoder,
// written by hand, or measured by reading headers independently. The usual path joins those frames
// into one stream, feeds it through feed_parser in several packet sizes, and requires the same
// frames each time, so that headers and start codes get split between calls. Tests that depend on
// single calls, such as flushing or a memory limit, use mx_parser_parse2 directly. Codecs have to
// be registered before a parser is opened, which the shared fixture does.
class ParserTest : public ::testing::Test {
protected:
    // Runs once per suite. The derived fixtures are suites of their own, so registration is
    // repeated within one process and has to tolerate that.
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

// Frame sizes stated by a sequence of MPEG audio headers, walked by hand.
std::vector<size_t> mpa_frame_sizes(const Bytes &mp3, size_t start)
{
    static const int kRates[3] = {44100, 48000, 32000};
    static const int kL3v1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kL3v2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    std::vector<size_t> sizes;
    for (size_t pos = start; pos + 4 <= mp3.size();) {
        const uint32_t h = static_cast<uint32_t>(mp3[pos]) << 24 | mp3[pos + 1] << 16 | mp3[pos + 2] << 8 | mp3[pos + 3];
        // The sync word is the top 11 bits. Anything else, such as a trailing tag, ends the walk
        // and leaves the sizes found so far.
        if ((h >> 21) != 0x7FF)
            break;
        const int version = (h >> 19) & 3; // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
        // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: index 2 gives 32000, 16000 or
        // 8000.
        const int rate = kRates[(h >> 10) & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int kbps = (version == 3 ? kL3v1 : kL3v2)[(h >> 12) & 15];
        // A Layer III frame holds 1152 samples in MPEG-1 and 576 otherwise, hence 144 or 72 times
        // the bit rate over the sample rate. 128 kbit/s at 44100 Hz gives 18432000 / 44100 = 417
        // bytes, or 418 with the padding bit. The division must truncate before the padding is
        // added.
        const size_t size = static_cast<size_t>((version == 3 ? 144000 : 72000) * kbps / rate + ((h >> 9) & 1));
        sizes.push_back(size);
        pos += size;
    }
    return sizes;
}

// One lame run. samples_per_frame is the duration expected of each frame in it.
struct Mp3Case {
    int sample_rate;
    int kbps;
    int samples_per_frame;
};

class Mp3ParserTest : public ParserTest, public ::testing::WithParamInterface<Mp3Case> {};

// The sizes come from a separate header walk, not from the parser, so the two check each other.
// With one byte per packet, even the 4-byte header arrives in pieces.
TEST_P(Mp3ParserTest, CutsLameOutputIntoItsFrames)
{
    const Mp3Case c = GetParam();
    const Bytes mp3 = kvtest::lame_mp3(c.sample_rate, c.kbps, 1.0);
    ASSERT_FALSE(mp3.empty()) << "lame failed or is missing";
    const std::vector<size_t> sizes = mpa_frame_sizes(mp3, 0);
    // Guards against a test that passes on almost no data. One second holds about 38 frames at
    // 44100 Hz and about 14 at 8000 Hz.
    ASSERT_GT(sizes.size(), 10u);

    for (size_t chunk : {size_t{1}, size_t{333}, mp3.size()}) {
        // A new context for each packet size, so that the rate and channels checked below cannot
        // be left over from the previous round.
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        ASSERT_NE(avctx, nullptr);
        const auto r = feed_parser(MX_CODEC_ID_MP3, mp3, chunk, {}, avctx);
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.frames.size(), sizes.size()) << "chunk " << chunk;
        // Running offset into the file. Comparing at this position shows that frames follow each
        // other without lost or repeated bytes.
        size_t pos = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            ASSERT_EQ(r.frames[i].data.size(), sizes[i]) << "frame " << i;
            EXPECT_TRUE(std::equal(r.frames[i].data.begin(), r.frames[i].data.end(), mp3.begin() + static_cast<long>(pos)));
            EXPECT_EQ(r.frames[i].duration, c.samples_per_frame);
            pos += sizes[i];
        }
        EXPECT_EQ(avctx->sample_rate, c.sample_rate);
        EXPECT_EQ(avctx->channels, 2);
        EXPECT_EQ(avctx->codec_id, MX_CODEC_ID_MP3);
        mxcodec_close(avctx);
        mx_free(avctx);
    }
}

// The three rates select MPEG-1, MPEG-2 and MPEG-2.5 headers, each with its own way to the sample
// rate and frame size.
INSTANTIATE_TEST_SUITE_P(Rates, Mp3ParserTest,
                         ::testing::Values(Mp3Case{44100, 128, 1152}, Mp3Case{22050, 64, 576},
                                           Mp3Case{8000, 16, 576}));

TEST_F(ParserTest, Mp3AfterTagAndJunkStartsAtTheFirstHeader)
{
    const Bytes mp3 = kvtest::lame_mp3(44100, 128, 0.3);
    ASSERT_FALSE(mp3.empty()) << "lame failed or is missing";
    // The last junk byte joins the first header to form FF FF Fx, which passes the 11-bit sync
    // test one byte early. Its bit rate index is 15, which is not valid, so the parser has to move
    // on to the real header.
    Bytes junk = {'T', 'A', 'G', 0xFF, 0x00, 0x12, 0xFF};
    Bytes data = junk;
    data.insert(data.end(), mp3.begin(), mp3.end());
    // The reference is the same parser on the stream without junk, so this test shows only that
    // the junk changes nothing.
    const auto whole = feed_parser(MX_CODEC_ID_MP3, mp3, mp3.size());
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, data.size()}) {
        const auto r = feed_parser(MX_CODEC_ID_MP3, data, chunk);
        ASSERT_EQ(r.frames.size(), whole.frames.size()) << chunk;
        for (size_t i = 0; i < r.frames.size(); i++)
            EXPECT_EQ(r.frames[i].data, whole.frames[i].data);
    }
}

// Every frame gets the timestamps of the packet its start lies in.
TEST_F(ParserTest, FramesTakeTheTimestampsOfTheirPackets)
{
    const Bytes mp3 = kvtest::lame_mp3(44100, 128, 0.5);
    ASSERT_FALSE(mp3.empty()) << "lame failed or is missing";
    const std::vector<size_t> sizes = mpa_frame_sizes(mp3, 0);
    std::vector<size_t> starts;
    size_t pos = 0;
    for (size_t s : sizes) {
        starts.push_back(pos);
        pos += s;
    }
    // Maps a byte offset to the frame holding it: upper_bound finds the first start beyond off,
    // and the frame before that is the one. With starts 0, 417 and 835, offset 416 gives 0 and
    // offset 417 gives 1.
    auto frame_at = [&](size_t off) {
        return static_cast<int64_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin() - 1);
    };
    // Packets that are frames, and single bytes that each carry their frame's pts.
    std::vector<Bytes> framed;
    for (size_t i = 0; i < sizes.size(); i++)
        framed.emplace_back(mp3.begin() + static_cast<long>(starts[i]), mp3.begin() + static_cast<long>(starts[i] + sizes[i]));

    MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_MP3);
    ASSERT_NE(s, nullptr);
    std::vector<int64_t> got;
    // One round more than there are packets: the last one flushes with a null pointer and size 0.
    // The do loop is needed so that the flush call happens even though nothing is left to consume.
    for (size_t i = 0; i <= framed.size(); i++) {
        const bool flush = i == framed.size();
        const uint8_t *p = flush ? nullptr : framed[i].data();
        int left = flush ? 0 : static_cast<int>(framed[i].size());
        do {
            uint8_t *out;
            int out_size;
            const int used = mx_parser_parse2(s, nullptr, &out, &out_size, p, left, 1000 * static_cast<int64_t>(i),
                                              MX_NOPTS_VALUE, -1);
            ASSERT_GE(used, 0);
            if (out_size)
                got.push_back(s->pts);
            p += used;
            left -= used;
        } while (left > 0);
    }
    mx_parser_close(s);
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], 1000 * static_cast<int64_t>(i)) << "frame " << i;

    // Here each byte is a packet with ten times its frame's index as pts. A parser that took the
    // timestamp of the packet in which it noticed the frame's end would be off by one frame.
    const auto r = feed_parser(MX_CODEC_ID_MP3, mp3, 1, [&](size_t off) { return 10 * frame_at(off); });
    ASSERT_EQ(r.frames.size(), sizes.size());
    for (size_t i = 0; i < r.frames.size(); i++)
        EXPECT_EQ(r.frames[i].pts, 10 * static_cast<int64_t>(i)) << "frame " << i;
}

// The end of an H.264 picture shows only when the next one begins, so the last picture stays in
// the parser until the flush.
TEST_F(ParserTest, FlushReturnsTheLastFrameOnceThenNothing)
{
    const kvtest::H264Stream h = kvtest::encode_h264(3, 25, true, false);
    ASSERT_EQ(h.frames.size(), 3u);
    const Bytes data = kvtest::concat({h.frames[0].data, h.frames[1].data, h.frames[2].data});
    MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_H264);
    ASSERT_NE(s, nullptr);
    std::vector<Bytes> frames;
    const uint8_t *p = data.data();
    int left = static_cast<int>(data.size());
    while (left > 0) {
        uint8_t *out;
        int out_size;
        const int used = mx_parser_parse2(s, nullptr, &out, &out_size, p, left, 0, 0, 0);
        ASSERT_GE(used, 0);
        if (out_size)
            frames.emplace_back(out, out + out_size);
        p += used;
        left -= used;
    }
    // Three pictures went in, and the third has no successor to end it.
    ASSERT_EQ(frames.size(), 2u);
    uint8_t *out;
    int out_size;
    EXPECT_EQ(mx_parser_parse2(s, nullptr, &out, &out_size, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(out_size, static_cast<int>(h.frames[2].data.size()));
    EXPECT_EQ(Bytes(out, out + out_size), h.frames[2].data);
    // A second flush must not hand out the same picture again.
    EXPECT_EQ(mx_parser_parse2(s, nullptr, &out, &out_size, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(out_size, 0);
    mx_parser_close(s);
}

// With this flag the packets are taken as frames without any search, so random bytes come back cut
// exactly as they went in, whichever the codec.
TEST_F(ParserTest, CompleteFramesFlagReturnsEveryPacketWithItsTimestamps)
{
    std::mt19937 rng(7);
    Bytes data(5000);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (int id : {MX_CODEC_ID_H264, MX_CODEC_ID_MP3, MX_CODEC_ID_AAC}) {
        const auto r = feed_parser(id, data, 700, [](size_t off) { return static_cast<int64_t>(off); }, nullptr,
                                   MX_PARSER_FLAG_COMPLETE_FRAMES);
        ASSERT_EQ(r.error, 0);
        // 5000 bytes in packets of 700 make seven full packets and one of 100 bytes.
        ASSERT_EQ(r.frames.size(), 8u) << id;
        for (size_t i = 0; i < r.frames.size(); i++) {
            EXPECT_EQ(r.frames[i].pts, static_cast<int64_t>(700 * i));
            EXPECT_TRUE(std::equal(r.frames[i].data.begin(), r.frames[i].data.end(), data.begin() + static_cast<long>(700 * i)));
        }
    }
}

// Codec id 0 also marks unused slots in a parser's id list, so a lookup must not match it. Closing
// a null context has to be harmless, and the walk over the registry has to end.
TEST_F(ParserTest, InitRefusesUnknownAndEmptyIds)
{
    EXPECT_EQ(mx_parser_init(0), nullptr);
    EXPECT_EQ(mx_parser_init(MX_CODEC_ID_FLAC + 100000), nullptr);
    mx_parser_close(nullptr);
    int count = 0;
    for (const MxCodecParser *p = nullptr; (p = mx_parser_next(p));)
        count++;
    EXPECT_GT(count, 0);
}

// The registry holds the build's 29 parsers in the order of the codec list,
// each with the codecs it serves.
TEST_F(ParserTest, RegistryHoldsTheParsersInTheirOrder)
{
    // The order of the entries matters, but the order of ids within an entry does not, as both
    // sides are sorted before they are compared.
    const std::vector<std::vector<int>> expected = {
        {MX_CODEC_ID_AAC},
        {MX_CODEC_ID_AAC_LATM},
        {MX_CODEC_ID_AC3, MX_CODEC_ID_EAC3},
        {MX_CODEC_ID_ADPCM_ADX},
        {MX_CODEC_ID_CAVS},
        {MX_CODEC_ID_COOK},
        {MX_CODEC_ID_DTS},
        {MX_CODEC_ID_DIRAC},
        {MX_CODEC_ID_DNXHD},
        {MX_CODEC_ID_DVB_SUBTITLE},
        {MX_CODEC_ID_DVD_SUBTITLE},
        {MX_CODEC_ID_FLAC},
        {MX_CODEC_ID_GSM, MX_CODEC_ID_GSM_MS},
        {MX_CODEC_ID_H261},
        {MX_CODEC_ID_H263},
        {MX_CODEC_ID_H264},
        {MX_CODEC_ID_MJPEG},
        {MX_CODEC_ID_MLP, MX_CODEC_ID_TRUEHD},
        {MX_CODEC_ID_MPEG4},
        {MX_CODEC_ID_MP1, MX_CODEC_ID_MP2, MX_CODEC_ID_MP3},
        {MX_CODEC_ID_MPEG1VIDEO, MX_CODEC_ID_MPEG2VIDEO},
        {MX_CODEC_ID_PNG},
        {MX_CODEC_ID_PGM, MX_CODEC_ID_PGMYUV, MX_CODEC_ID_PPM, MX_CODEC_ID_PBM, MX_CODEC_ID_PAM},
        {MX_CODEC_ID_RV30},
        {MX_CODEC_ID_RV40},
        {MX_CODEC_ID_VC1},
        {MX_CODEC_ID_VORBIS},
        {MX_CODEC_ID_THEORA, MX_CODEC_ID_VP3, MX_CODEC_ID_VP6, MX_CODEC_ID_VP6F, MX_CODEC_ID_VP6A},
        {MX_CODEC_ID_VP8},
    };
    std::vector<std::vector<int>> found;
    for (const MxCodecParser *p = nullptr; (p = mx_parser_next(p));) {
        // Slots of codec_ids that are not in use hold 0 and are left out.
        std::vector<int> ids;
        for (int id : p->codec_ids)
            if (id)
                ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        found.push_back(ids);
    }
    ASSERT_EQ(found.size(), 29u);
    for (size_t i = 0; i < expected.size(); i++) {
        std::vector<int> want = expected[i];
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found[i], want) << "entry " << i;
        // Every codec gets the parser of its entry.
        for (int id : want) {
            MxCodecParserContext *s = mx_parser_init(id);
            ASSERT_NE(s, nullptr) << "codec " << id;
            // Walks i + 1 steps from the start to reach entry i, then compares pointers. This
            // would catch an earlier entry that claims the same codec.
            EXPECT_EQ(s->parser, [&] {
                const MxCodecParser *p = nullptr;
                for (size_t k = 0; k <= i; k++)
                    p = mx_parser_next(p);
                return p;
            }()) << "codec " << id;
            mx_parser_close(s);
        }
    }
}

// x264's pictures come back one by one, however the stream is cut.
struct H264Case {
    // Asks x264 for an access unit delimiter in front of each picture, which changes the kind of
    // unit that marks a picture boundary.
    bool aud;
    // Packet size in bytes; 0 stands for the whole stream in one packet.
    size_t chunk;
};

class H264ParserTest : public ParserTest, public ::testing::WithParamInterface<H264Case> {};

// The encoder's own list of pictures is the reference for data and key flags. Parameter sets and
// delimiters have to stay with the picture they precede, because x264 returned them as part of it.
TEST_P(H264ParserTest, CutsIntoTheEncodedPictures)
{
    const H264Case c = GetParam();
    const kvtest::H264Stream h = kvtest::encode_h264(40, 12, true, c.aud);
    ASSERT_EQ(h.frames.size(), 40u);
    std::vector<Bytes> parts;
    for (const auto &f : h.frames)
        parts.push_back(f.data);
    const Bytes data = kvtest::concat(parts);
    // Every chunk carries the index of the picture its first byte belongs to.
    std::vector<size_t> starts;
    size_t at = 0;
    for (const auto &f : h.frames) {
        starts.push_back(at);
        at += f.data.size();
    }
    const size_t chunk = c.chunk == 0 ? data.size() : c.chunk;
    const auto r = feed_parser(MX_CODEC_ID_H264, data, chunk, [&](size_t off) {
        return static_cast<int64_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin() - 1);
    });
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.frames.size(), h.frames.size());
    int keys = 0;
    for (size_t i = 0; i < h.frames.size(); i++) {
        EXPECT_EQ(r.frames[i].data, h.frames[i].data) << "picture " << i;
        EXPECT_EQ(r.frames[i].key_frame, h.frames[i].key ? 1 : 0) << "picture " << i;
        // Timestamps are compared only for single-byte packets. A larger packet can begin in one
        // picture and contain the start of the next, so its index would not fit the picture that
        // starts inside it.
        if (chunk == 1) {
            EXPECT_EQ(r.frames[i].pts, static_cast<int64_t>(i)) << "picture " << i;
        }
        keys += h.frames[i].key;
        if (h.frames[i].key) {
            EXPECT_EQ(r.frames[i].pict_type, MX_PICTURE_TYPE_I);
        }
    }
    // 40 pictures with an IDR distance of at most 12 put key pictures at 0, 12, 24 and 36. The
    // lower bound keeps the checks on key pictures from passing without any.
    EXPECT_GE(keys, 3);
    // B-pictures were asked for and found.
    EXPECT_TRUE(std::any_of(r.frames.begin(), r.frames.end(),
                            [](const kvtest::ParsedFrame &f) { return f.pict_type == MX_PICTURE_TYPE_B; }));
}

// Packets of 1, 3 and 5 bytes cut through start codes and the headers after them, with and without
// delimiters.
INSTANTIATE_TEST_SUITE_P(Cuts, H264ParserTest,
                         ::testing::Values(H264Case{false, 0}, H264Case{false, 1}, H264Case{true, 1},
                                           H264Case{false, 3}, H264Case{true, 5}, H264Case{false, 1000}));

// ADTS headers written by hand: 7 bytes, no CRC.
Bytes adts_frame(int sampling_index, int channels, int payload, uint8_t fill)
{
    // The 13-bit length includes the header and is spread over three bytes: two bits, eight bits,
    // three bits. A payload of 100 gives 107, stored as 0, 13 and 3, so the sixth byte is 3 << 5 |
    // 0x1F = 0x7F.
    const int len = 7 + payload;
    Bytes f = {0xFF, 0xF1, static_cast<uint8_t>(1 << 6 | sampling_index << 2 | channels >> 2),
               static_cast<uint8_t>((channels & 3) << 6 | len >> 11), static_cast<uint8_t>(len >> 3),
               static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
    f.resize(static_cast<size_t>(len), fill);
    return f;
}

TEST_F(ParserTest, AdtsFramesOfVaryingSize)
{
    std::vector<Bytes> frames;
    // Frame lengths grow from 107 to 310 bytes, so the parser cannot get by with the previous
    // length. The fill bytes stay below 30 and cannot look like a sync word.
    for (int i = 0; i < 30; i++)
        frames.push_back(adts_frame(4, 2, 100 + i * 7, static_cast<uint8_t>(i)));
    const Bytes data = kvtest::concat(frames);
    // Packets of 1 and 6 bytes are shorter than the 7-byte header, so no header arrives whole.
    for (size_t chunk : {size_t{1}, size_t{6}, size_t{64}, data.size()}) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        const auto r = feed_parser(MX_CODEC_ID_AAC, data, chunk, {}, avctx);
        ASSERT_EQ(r.frames.size(), frames.size()) << chunk;
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(r.frames[i].data, frames[i]);
            EXPECT_EQ(r.frames[i].duration, 1024);
        }
        EXPECT_EQ(avctx->sample_rate, 44100);
        EXPECT_EQ(avctx->channels, 2);
        mx_free(avctx);
    }
}

// The same check on real encoder output, where the payload is arbitrary and only the length field
// tells reliably where the next frame starts.
TEST_F(ParserTest, VoAacEncAdtsFrames)
{
    const std::vector<Bytes> frames = kvtest::encode_aac(48000, 2, 40, true);
    ASSERT_GT(frames.size(), 30u);
    const auto r = feed_parser(MX_CODEC_ID_AAC, kvtest::concat(frames), 1);
    ASSERT_EQ(r.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(r.frames[i].data, frames[i]);
}

// AC-3 and E-AC-3 synchronisation headers written by hand (ATSC A/52).
Bytes ac3_frame(int fscod, int frmsizecod, uint8_t fill)
{
    static const int kKbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    static const int kRates[3] = {48000, 44100, 32000};
    // Size in 16-bit words of a frame of 1536 samples. At 44.1 kHz the result is not whole, and
    // the low bit of frmsizecod adds a word: 64 * 96000 / 44100 = 139 for code 8 and 140 for code
    // 9. The other rates divide evenly and ignore that bit.
    int words = kKbps[frmsizecod / 2] * 96000 / kRates[fscod] + (fscod == 1 ? (frmsizecod & 1) : 0);
    Bytes f = {0x0B, 0x77, 0, 0, static_cast<uint8_t>(fscod << 6 | frmsizecod), 8 << 3, 2 << 5 | 0x10, 0};
    f.resize(static_cast<size_t>(words * 2), fill);
    return f;
}

Bytes eac3_frame(int words, int numblkscod, uint8_t fill)
{
    // The field holds the size in words minus one, with its top three bits in the third byte. 300
    // words give 299 = 0x12B, stored as 0x01 and 0x2B.
    const int frmsiz = words - 1;
    Bytes f = {0x0B, 0x77, static_cast<uint8_t>(frmsiz >> 8 & 7), static_cast<uint8_t>(frmsiz),
               static_cast<uint8_t>(0 << 6 | numblkscod << 4 | 7 << 1 | 1), 16 << 3, 0, 0};
    f.resize(static_cast<size_t>(words * 2), fill);
    return f;
}

TEST_F(ParserTest, Ac3AndEac3Frames)
{
    // Codes 9 and 8 at 44.1 kHz differ by one word only, so a parser that ignored the low bit
    // would lose its place after one of them.
    std::vector<Bytes> frames = {ac3_frame(0, 8, 1), ac3_frame(1, 9, 2), ac3_frame(1, 8, 3), ac3_frame(2, 37, 4)};
    auto r = feed_parser(MX_CODEC_ID_AC3, kvtest::concat(frames), 3);
    ASSERT_EQ(r.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(r.frames[i].data, frames[i]);
        EXPECT_EQ(r.frames[i].duration, 1536);
    }

    frames = {eac3_frame(200, 3, 1), eac3_frame(100, 0, 2), eac3_frame(300, 1, 3)};
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    r = feed_parser(MX_CODEC_ID_EAC3, kvtest::concat(frames), 7, {}, avctx);
    ASSERT_EQ(r.frames.size(), frames.size());
    // A block holds 256 samples. The codes 3, 0 and 1 used above mean six, one and two blocks.
    const int durations[3] = {1536, 256, 512};
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(r.frames[i].data, frames[i]);
        EXPECT_EQ(r.frames[i].duration, durations[i]);
    }
    EXPECT_EQ(avctx->channels, 6); // 3/2 with LFE
    EXPECT_EQ(avctx->codec_id, MX_CODEC_ID_EAC3);
    mx_free(avctx);
}

TEST_F(ParserTest, DtsCoreFrames)
{
    auto frame = [](int fsize, uint8_t fill) {
        // Both header fields hold their value minus one: 15 means 16 blocks of 32 samples, the 512
        // checked below. The 14-bit size is split over three bytes, so 1006 gives 1005 = 0x3ED,
        // stored as 0 in the low bits of the sixth byte, then 0x3E and 0xD0.
        const int nblks = 15, f = fsize - 1;
        Bytes b = {0x7F, 0xFE, 0x80, 0x01, static_cast<uint8_t>(0xFC | nblks >> 6),
                   static_cast<uint8_t>((nblks & 0x3F) << 2 | f >> 12), static_cast<uint8_t>(f >> 4),
                   static_cast<uint8_t>((f & 15) << 4)};
        b.resize(static_cast<size_t>(fsize), fill);
        return b;
    };
    const std::vector<Bytes> frames = {frame(1006, 0), frame(2012, 1), frame(96, 2)};
    const auto r = feed_parser(MX_CODEC_ID_DTS, kvtest::concat(frames), 100);
    ASSERT_EQ(r.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(r.frames[i].data, frames[i]);
        EXPECT_EQ(r.frames[i].duration, 512);
    }
}

// Random bytes, and valid streams cut short or with bytes flipped: every
// parser returns, consumes its input and stays inside its buffers (checked
// by the sanitizers).
TEST_F(ParserTest, SurvivesRandomAndTruncatedInput)
{
    const kvtest::H264Stream h = kvtest::encode_h264(6, 3, true, true);
    std::vector<Bytes> parts;
    for (const auto &f : h.frames)
        parts.push_back(f.data);
    // If lame is missing, its entry is empty and that input exercises only the flush.
    std::vector<Bytes> inputs = {kvtest::concat(parts), kvtest::lame_mp3(44100, 128, 0.2), Bytes(3000, 0),
                                 Bytes(3000, 0xFF)};
    // The fixed seed makes a failure repeatable with the same bytes.
    std::mt19937 rng(1234);
    Bytes random(20000);
    for (auto &b : random)
        b = static_cast<uint8_t>(rng());
    inputs.push_back(random);
    // Sync words sprinkled into random data reach the header code paths.
    Bytes synced = random;
    // Steps of 1 to 200 bytes, so some patterns overwrite the tail of the one before. The bound
    // leaves room for the 4-byte copy.
    for (size_t i = 0; i + 8 < synced.size(); i += 1 + rng() % 200) {
        static const uint8_t kSyncs[][4] = {{0xFF, 0xFB, 0x90, 0x64}, {0xFF, 0xF1, 0x50, 0x80}, {0x0B, 0x77, 0x12, 0x34},
                                            {0x7F, 0xFE, 0x80, 0x01}, {0x00, 0x00, 0x01, 0x65}, {0x00, 0x00, 0x01, 0xB6},
                                            {0x00, 0x00, 0x01, 0x00}, {0xFF, 0xD8, 0xFF, 0xD9},
                                            {0x56, 0xE0, 0x20, 0x00}, {'B', 'B', 'C', 'D'}, {0x00, 0x00, 0x80, 0x02},
                                            {0x00, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x0D}, {0x20, 0x00, 0x0F, 0x10},
                                            {0xF8, 0x72, 0x6F, 0xBB}, {0x80, 0x00, 0x00, 0x20}};
        // The 16 must equal the number of rows in kSyncs.
        std::memcpy(&synced[i], kSyncs[rng() % 16], 4);
    }
    inputs.push_back(synced);

    // The codecs are taken from the registry, so a parser added there is tested here without a
    // change.
    std::vector<int> ids;
    for (const MxCodecParser *p = nullptr; (p = mx_parser_next(p));)
        for (int id : p->codec_ids)
            if (id)
                ids.push_back(id);
    for (int id : ids) {
        for (const Bytes &in : inputs) {
            // The whole input, just over half of it, and five bytes, which is too short for many
            // headers. The minimum below covers inputs shorter than the cut.
            for (size_t cut : {in.size(), in.size() / 2 + 1, size_t{5}}) {
                const Bytes part(in.begin(), in.begin() + static_cast<long>(std::min(cut, in.size())));
                for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}}) {
                    const auto r = feed_parser(id, part, chunk);
                    // This also covers a stalled parser, which feed_parser reports as -2.
                    EXPECT_EQ(r.error, 0) << "codec " << id << " chunk " << chunk;
                    size_t total = 0;
                    for (const auto &f : r.frames)
                        total += f.data.size();
                    // A parser may drop bytes it cannot use, but must not return more than it was
                    // given.
                    EXPECT_LE(total, part.size()) << "codec " << id;
                }
            }
        }
    }
}

TEST_F(ParserTest, ChangeCutsOrAddsHeaders)
{
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    ASSERT_NE(avctx, nullptr);
    const uint8_t extra[] = {1, 2, 3};
    // Allocated with mx_mallocz because it is released with mx_freep below. The padding is zeroed
    // and is not counted in extradata_size.
    avctx->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(extra) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(avctx->extradata, extra, sizeof(extra));
    avctx->extradata_size = sizeof(extra);
    const uint8_t pkt[] = {9, 8, 7, 6};
    uint8_t *out;
    int out_size;
    // Without a header flag the packet passes through: the result is 0 and out points at the input
    // itself, so there is nothing to free.
    EXPECT_EQ(mx_parser_change(nullptr, avctx, &out, &out_size, pkt, sizeof(pkt), 1), 0);
    EXPECT_EQ(out, pkt);
    avctx->flags2 |= MX_CODEC_FLAG2_LOCAL_HEADER;
    // With local headers the extradata is added only to key frames, and the last argument here
    // says that this is none.
    EXPECT_EQ(mx_parser_change(nullptr, avctx, &out, &out_size, pkt, sizeof(pkt), 0), 0);
    // A result of 1 means that out is a new buffer, here 3 bytes of extradata and 4 of packet,
    // which the caller has to free.
    ASSERT_EQ(mx_parser_change(nullptr, avctx, &out, &out_size, pkt, sizeof(pkt), 1), 1);
    EXPECT_EQ(Bytes(out, out + out_size), (Bytes{1, 2, 3, 9, 8, 7, 6}));
    mx_free(out);
    mx_freep(&avctx->extradata);
    mx_free(avctx);
}

// Hand-made streams of the start-code parsers: each case is a list of the
// frames the parser must give back, whatever the packet size.
struct FramedCase {
    const char *name;
    int codec_id;
    std::vector<Bytes> frames;
    std::vector<int> pict_types; // empty: not checked
};

// The picture type sits in the top two bits after the start code: 0 is I, 1 is P, 2 is B. Callers
// pass a nonzero fill so that the body cannot form another start code.
Bytes mpeg4_vop(int type, uint8_t fill)
{
    Bytes v = {0, 0, 1, 0xB6, static_cast<uint8_t>(type << 6 | 0x10), fill, fill, 0x80};
    v.resize(40, fill);
    return v;
}

// type is 1 for I, 2 for P and 3 for B. Slices get the start codes 1 to slices, and they must not
// be taken for new pictures. With sequence set, 12 bytes of sequence header, 8 of extension and 8
// of GOP header come first.
Bytes mpegvideo_picture(int type, int slices, bool sequence)
{
    Bytes p;
    if (sequence) // 176x144, then a sequence extension and a GOP header
        p = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB5, 0x14, 0x8A, 0, 1,
             0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};
    p.insert(p.end(), {0, 0, 1, 0x00, 0x00, static_cast<uint8_t>(type << 3), 0xFF, 0xF8});
    p.insert(p.end(), {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x41, 0x80}); // picture coding extension
    for (int s = 1; s <= slices; s++) {
        p.insert(p.end(), {0, 0, 1, static_cast<uint8_t>(s), 0x12, 0x34});
        p.resize(p.size() + 30, static_cast<uint8_t>(0x40 + s));
    }
    return p;
}

// Builds a JPEG full of false endings. The thumbnail brings its own start and end markers inside a
// segment, so a parser has to skip segments by their length: 2 + 9 = 11 here, as the length counts
// its own two bytes.
Bytes jpeg_frame(uint8_t fill, bool thumbnail)
{
    Bytes j = {0xFF, 0xD8};
    if (thumbnail) { // an APP1 segment holding a whole small JPEG
        const Bytes inner = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD9};
        j.insert(j.end(), {0xFF, 0xE1, 0x00, static_cast<uint8_t>(2 + inner.size())});
        j.insert(j.end(), inner.begin(), inner.end());
    }
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x04, 0xFF, 0xD9}); // table bytes that look like EOI
    // In the scan data, FF 00 is a stuffed byte and FF D0 a restart marker; neither ends the
    // picture, only the final FF D9 does.
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x03, 0x01, fill, 0xFF, 0x00, fill, 0xFF, 0xD0, fill, 0xFF, 0xD9});
    return j;
}

Bytes png_picture(uint8_t fill)
{
    Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A chunk is a big-endian length, a type, the data and four CRC bytes. The length covers the
    // data only: 300 is stored as 0, 0, 1, 0x2C. The CRC is plain fill, so the frame can be found
    // only by walking the lengths up to IEND.
    auto chunk = [&](const char *type, size_t size) {
        p.insert(p.end(), {0, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        p.insert(p.end(), type, type + 4);
        p.resize(p.size() + size + 4, fill); // data and CRC
    };
    chunk("IHDR", 13);
    chunk("IDAT", 300);
    chunk("IEND", 0);
    return p;
}

// raster must be the byte count that the header implies. P6 at 4x3 needs 36, P5 at 5x2 with maxval
// 65535 needs two bytes per sample and so 20, and P4 at 9x2 rounds each row up to two bytes and
// needs 4. The text format P2 has its samples in the header string and passes 0.
Bytes pnm(const std::string &header, size_t raster, uint8_t fill)
{
    Bytes p(header.begin(), header.end());
    p.resize(p.size() + raster, fill);
    return p;
}

// SplitFindsTheFirstPicture picks cases and frames by index, so the first two entries and the
// order of their frames have to stay as they are.
std::vector<FramedCase> framed_cases()
{
    // 20 bytes of stream headers. They belong to the frame of the picture that follows, so they
    // are put in front of the first one.
    const Bytes vol = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08, 0xC8};
    Bytes first = vol;
    const Bytes vop0 = mpeg4_vop(0, 1);
    first.insert(first.end(), vop0.begin(), vop0.end());
    // A group header opens a new frame in the same way, together with its picture.
    Bytes gov = {0, 0, 1, 0xB3, 0x00, 0x10, 0x00};
    const Bytes vop3 = mpeg4_vop(0, 4);
    gov.insert(gov.end(), vop3.begin(), vop3.end());
    Bytes last_picture = mpegvideo_picture(2, 3, false);
    // The sequence end code belongs to the picture before it and must not come out as a frame of
    // its own.
    last_picture.insert(last_picture.end(), {0, 0, 1, 0xB7});
    return {
        {"mpeg4", MX_CODEC_ID_MPEG4, {first, mpeg4_vop(1, 2), mpeg4_vop(2, 3), gov},
         {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I}},
        {"mpeg2video", MX_CODEC_ID_MPEG2VIDEO,
         {mpegvideo_picture(1, 2, true), mpegvideo_picture(3, 1, false), mpegvideo_picture(1, 2, true), last_picture},
         {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P}},
        {"mjpeg", MX_CODEC_ID_MJPEG, {jpeg_frame(1, true), jpeg_frame(2, false), jpeg_frame(3, true)}, {}},
        {"png", MX_CODEC_ID_PNG, {png_picture(1), png_picture(2)}, {}},
        // A raster byte 'P' and a comment do not confuse the header reader.
        {"pnm", MX_CODEC_ID_PPM,
         {pnm("P6\n# made by hand\n4 3\n255\n", 36, 'P'), pnm("P5 5 2 65535\n", 20, 7), pnm("P4\n9 2\n", 4, 0xFF),
          pnm("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 16, 1),
          pnm("P2\n2 2\n9\n1 2\n3 4\n", 0, 0), pnm("P6 1 1 255\n", 3, 9)},
         {}},
        // A last picture of 100 bytes: its cut, 100 bytes before the buffer's
        // end, is no "end not found".
        {"pnm_last_of_100_bytes", MX_CODEC_ID_PGM, {pnm("P5 5 2 255\n", 10, 3), pnm("P5\n8 11\n255\n", 88, 'P')}, {}},
    };
}

class FramedParserTest : public ParserTest, public ::testing::WithParamInterface<FramedCase> {};

// A packet of 1 or 2 bytes cannot hold a whole start code, so the parser has to carry its search
// state from call to call.
TEST_P(FramedParserTest, CutsIntoTheWrittenFrames)
{
    const FramedCase &c = GetParam();
    const Bytes data = kvtest::concat(c.frames);
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, data.size()}) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        const auto r = feed_parser(c.codec_id, data, chunk, {}, avctx);
        kvtest::expect_frames(r, c.frames, c.pict_types, "chunk " + std::to_string(chunk));
        // The size comes from the sequence header, where 0B 00 90 holds two 12-bit values, 0x0B0 =
        // 176 and 0x090 = 144.
        if (c.codec_id == MX_CODEC_ID_MPEG2VIDEO) {
            EXPECT_EQ(avctx->width, 176);
            EXPECT_EQ(avctx->height, 144);
        }
        mx_free(avctx);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramedParserTest, ::testing::ValuesIn(framed_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// split returns the number of header bytes in front of the first picture, or 0 when there are none
// to cut off.
TEST_F(ParserTest, SplitFindsTheFirstPicture)
{
    const auto cases = framed_cases();
    MxCodecParserContext *mpeg4 = mx_parser_init(MX_CODEC_ID_MPEG4);
    MxCodecParserContext *mpeg2 = mx_parser_init(MX_CODEC_ID_MPEG2VIDEO);
    ASSERT_TRUE(mpeg4 && mpeg2);
    const Bytes &f4 = cases[0].frames[0];
    EXPECT_EQ(mpeg4->parser->split(nullptr, f4.data(), static_cast<int>(f4.size())), 20);
    const Bytes &g4 = cases[0].frames[3];
    EXPECT_EQ(mpeg4->parser->split(nullptr, g4.data(), static_cast<int>(g4.size())), 0);
    const Bytes &f2 = cases[1].frames[0];
    // The sequence header and its extension take 12 + 8 bytes. The GOP header after them counts as
    // part of the picture data.
    EXPECT_EQ(mpeg2->parser->split(nullptr, f2.data(), static_cast<int>(f2.size())), 20);
    const Bytes &p2 = cases[1].frames[1];
    EXPECT_EQ(mpeg2->parser->split(nullptr, p2.data(), static_cast<int>(p2.size())), 0);

    // mx_parser_change cuts the headers when global headers are asked for.
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    avctx->flags |= MX_CODEC_FLAG_GLOBAL_HEADER;
    uint8_t *out;
    int out_size;
    EXPECT_EQ(mx_parser_change(mpeg4, avctx, &out, &out_size, f4.data(), static_cast<int>(f4.size()), 1), 0);
    // Cutting only moves the pointer into the input, so out must not be freed here.
    EXPECT_EQ(out, f4.data() + 20);
    EXPECT_EQ(out_size, static_cast<int>(f4.size()) - 20);
    mx_free(avctx);
    mx_parser_close(mpeg4);
    mx_parser_close(mpeg2);
}

TEST_F(ParserTest, Vp8KeyFramesFromTheFrameTag)
{
    // Two packets of five bytes, each a frame. The lowest bit of the first byte is 0 for a key
    // frame, so 0x50 is one and 0x31 is not.
    const Bytes data = {0x50, 0x42, 0x00, 0x9D, 0x01, 0x31, 0x01, 0x00, 0x00, 0x00};
    const auto r = feed_parser(MX_CODEC_ID_VP8, data, 5);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].key_frame, 1);
    EXPECT_EQ(r.frames[1].key_frame, 0);
}

// A FLAC file made by sox: the parser drops the metadata, cuts the frames
// and their durations add up to the sample count mediainfo reads.
TEST_F(ParserTest, FlacFramesOfASoxFile)
{
    ASSERT_TRUE(kvtest::have_tool("sox")) << "sox is missing";
    ASSERT_TRUE(kvtest::have_tool("mediainfo")) << "mediainfo is missing";
    char name[] = "/tmp/kvflac-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = std::string(name) + ".flac";
    // The reserved name serves only to make the path unique; sox needs the .flac ending to choose
    // the format.
    std::remove(name);
    const std::string make = "sox -R -n -r 44100 -c 2 -b 16 '" + path + "' synth 0.5 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    Bytes file;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            file.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    std::string samples;
    const std::string info = "mediainfo '--Inform=Audio;%SamplingCount%' '" + path + "'";
    if (FILE *p = popen(info.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof(line), p))
            samples = line;
        pclose(p);
    }
    std::remove(path.c_str());
    // The marker takes 4 bytes, a block header 4 and the STREAMINFO block 34, so a file with audio
    // is longer than 42.
    ASSERT_GT(file.size(), 42u);
    // Frames start after "fLaC" and the metadata blocks.
    size_t pos = 4;
    // The top bit of a block header marks the last block, and the next three bytes give the length
    // without the header. A STREAMINFO block of 34 bytes moves pos from 4 to 42.
    for (bool last = false; !last && pos + 4 <= file.size();) {
        last = file[pos] & 0x80;
        pos += 4 + (static_cast<size_t>(file[pos + 1]) << 16 | file[pos + 2] << 8 | file[pos + 3]);
    }
    const Bytes frames_only(file.begin() + static_cast<long>(pos), file.end());
    for (size_t chunk : {size_t{1}, size_t{100}, file.size()}) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        const auto r = feed_parser(MX_CODEC_ID_FLAC, file, chunk, {}, avctx);
        ASSERT_EQ(r.error, 0);
        ASSERT_GE(r.frames.size(), 2u);
        std::vector<Bytes> datas;
        long total = 0;
        for (const auto &f : r.frames) {
            datas.push_back(f.data);
            total += f.duration;
        }
        // The joined frames must equal all that follows the metadata, so a wrong cut may not lose
        // or repeat a byte. Together with the duration sum this checks the frames without knowing
        // their boundaries.
        EXPECT_EQ(kvtest::concat(datas), frames_only) << "chunk " << chunk;
        EXPECT_EQ(total, std::atol(samples.c_str()));
        EXPECT_EQ(avctx->sample_rate, 44100);
        EXPECT_EQ(avctx->channels, 2);
        mx_free(avctx);
    }
}

// libvorbis packets get the durations their granule positions state.
TEST_F(ParserTest, VorbisDurationsMatchTheGranulePositions)
{
    for (int rate : {44100, 8000}) {
        const kvtest::VorbisStream v = kvtest::encode_vorbis(rate, 2, rate);
        ASSERT_GT(v.packets.size(), 5u);
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        // Vorbis packets do not state their length in samples. It follows from block sizes and
        // modes in the stream headers, so the extradata has to be in place before the first packet
        // is parsed.
        avctx->extradata = static_cast<uint8_t *>(mx_mallocz(v.extradata.size() + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(avctx->extradata, v.extradata.data(), v.extradata.size());
        avctx->extradata_size = static_cast<int>(v.extradata.size());
        MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_VORBIS);
        ASSERT_NE(s, nullptr);
        int64_t previous = 0;
        for (size_t i = 0; i < v.packets.size(); i++) {
            uint8_t *out;
            int out_size;
            // Each call gets a whole packet and has to use and return all of it.
            ASSERT_EQ(mx_parser_parse2(s, avctx, &out, &out_size, v.packets[i].data(),
                                       static_cast<int>(v.packets[i].size()), MX_NOPTS_VALUE, MX_NOPTS_VALUE, -1),
                      static_cast<int>(v.packets[i].size()));
            ASSERT_EQ(out_size, static_cast<int>(v.packets[i].size()));
            // The last packet's granule is cut to the real end of the stream.
            if (i + 1 < v.packets.size()) {
                // A granule position is the sample count at the end of a packet, so the duration
                // is the difference from the one before. Positions 576 and 1600 would give 1024.
                EXPECT_EQ(s->duration, v.granules[i] - previous) << "packet " << i << " rate " << rate;
            }
            previous = v.granules[i];
        }
        mx_parser_close(s);
        mx_freep(&avctx->extradata);
        mx_free(avctx);
    }
}

// Under a memory ceiling the frame assembler fails cleanly.
TEST_F(ParserTest, AssemblerReportsMemoryShortage)
{
    const kvtest::H264Stream h = kvtest::encode_h264(4, 25, true, false);
    std::vector<Bytes> parts;
    for (const auto &f : h.frames)
        parts.push_back(f.data);
    const Bytes data = kvtest::concat(parts);
    MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_H264);
    ASSERT_NE(s, nullptr);
    // The limit is set only after the encoder has run and the parser is open, since both need more
    // than 64 bytes.
    mx_max_alloc(64);
    int ret = 0;
    // A packet of 100 bytes exceeds the limit, so keeping an unfinished picture has to fail. The
    // offset moves by whole packets whatever was used, because the loop only waits for the error.
    for (size_t off = 0; off < data.size() && ret >= 0; off += 100) {
        uint8_t *out;
        int out_size;
        ret = mx_parser_parse2(s, nullptr, &out, &out_size, data.data() + off,
                               static_cast<int>(std::min<size_t>(100, data.size() - off)), 0, 0, 0);
    }
    // Lifted before the check and the close, so that the tests that follow can allocate again.
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(ret, MXERROR(ENOMEM));
    mx_parser_close(s);
}

} // namespace
