// DTS core frames in their four word forms, E-AC-3 frames built from an
// independent substream and its dependent ones, and the repeat count of
// MPEG-2 pictures; all streams are written by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "parser_media.h"

using kvtest::Bytes;
using kvtest::feed_parser;

namespace {

class ParserGapsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

// MSB-first bit writer.
struct BitWriter {
    Bytes bytes;
    int used = 0; // bits used in the last byte
    void put(unsigned value, int n)
    {
        while (n-- > 0) {
            if (used == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((value >> n) & 1) << (7 - used));
            used = (used + 1) & 7;
        }
    }
};

enum class DtsForm { be16, le16, be14, le14 };

struct DtsCase {
    const char *name;
    DtsForm form;
    int fsize; // bytes of the frame as 16-bit words
    int blocks;
    int amode;
    int sfreq;
    int lff;
    int sample_rate;
    int channels;
};

// A core frame (ETSI TS 102 114 5.3.1) in 16-bit big-endian words, then
// rewritten in the asked form.
Bytes dts_frame(const DtsCase &c, uint8_t fill)
{
    BitWriter w;
    w.put(0x7FFE8001, 32);
    w.put(1, 1);  // FTYPE: normal frame
    w.put(31, 5); // SHORT
    w.put(0, 1);  // CPF
    w.put(static_cast<unsigned>(c.blocks - 1), 7);
    w.put(static_cast<unsigned>(c.fsize - 1), 14);
    w.put(static_cast<unsigned>(c.amode), 6);
    w.put(static_cast<unsigned>(c.sfreq), 4);
    w.put(15, 5); // RATE
    w.put(0, 10); // FixedBit, DYNF, TIMEF, AUXF, HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    w.put(static_cast<unsigned>(c.lff), 2);
    Bytes be = w.bytes;
    be.resize(static_cast<size_t>(c.fsize), fill);
    if (c.form == DtsForm::be16)
        return be;
    if (c.form == DtsForm::le16) {
        if (be.size() & 1)
            be.push_back(0);
        for (size_t i = 0; i < be.size(); i += 2)
            std::swap(be[i], be[i + 1]);
        return be;
    }
    // 14 data bits per word, sign-extended into the top two.
    Bytes out;
    const size_t bits = be.size() * 8;
    for (size_t pos = 0; pos < bits; pos += 14) {
        unsigned v = 0;
        for (size_t k = pos; k < pos + 14; k++)
            v = v << 1 | (k < bits ? (be[k / 8] >> (7 - k % 8)) & 1 : 0);
        if (v & 0x2000)
            v |= 0xC000;
        const auto hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
        if (c.form == DtsForm::be14)
            out.insert(out.end(), {hi, lo});
        else
            out.insert(out.end(), {lo, hi});
    }
    return out;
}

class DtsFormTest : public ParserGapsTest, public ::testing::WithParamInterface<DtsCase> {};

TEST_P(DtsFormTest, CutsFramesAndReportsTheCoreHeader)
{
    const DtsCase &c = GetParam();
    const Bytes sync14 = {0x1F, 0xFF, 0xE8, 0x00, 0x07};
    const Bytes first = dts_frame(c, 0x5A);
    if (c.form == DtsForm::be14) { // the published 14-bit sync pattern
        EXPECT_TRUE(std::equal(sync14.begin(), sync14.end(), first.begin()));
    }
    DtsCase longer = c;
    longer.fsize = c.fsize * 2 + 10;
    const std::vector<Bytes> frames = {first, dts_frame(longer, 0x33), dts_frame(c, 0x7F)};
    // A few stray bytes in front of the stream are dropped.
    Bytes data = {0x00, 0x12, 0x7F};
    const Bytes joined = kvtest::concat(frames);
    data.insert(data.end(), joined.begin(), joined.end());
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{500}}) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        const auto r = feed_parser(MX_CODEC_ID_DTS, data, chunk, {}, avctx);
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.frames.size(), frames.size()) << "chunk " << chunk;
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(r.frames[i].data, frames[i]) << "frame " << i << " chunk " << chunk;
            EXPECT_EQ(r.frames[i].duration, c.blocks * 32);
        }
        EXPECT_EQ(avctx->sample_rate, c.sample_rate);
        EXPECT_EQ(avctx->channels, c.channels);
        EXPECT_EQ(avctx->frame_size, c.blocks * 32);
        mx_free(avctx);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DtsFormTest,
    ::testing::Values(DtsCase{"be16_48k_5_1", DtsForm::be16, 1006, 16, 9, 13, 2, 48000, 6},
                      DtsCase{"le16_44k1_stereo", DtsForm::le16, 1792, 16, 2, 8, 0, 44100, 2},
                      DtsCase{"le16_odd_size", DtsForm::le16, 501, 8, 0, 3, 0, 32000, 1},
                      DtsCase{"be14_44k1_5_1", DtsForm::be14, 1792, 16, 9, 8, 1, 44100, 6},
                      DtsCase{"le14_48k_3_0", DtsForm::le14, 1000, 32, 5, 13, 0, 48000, 3},
                      DtsCase{"be14_unpadded_words", DtsForm::be14, 333, 6, 1, 12, 0, 24000, 2},
                      // Invalid SFREQ and user-defined AMODE: the frame still counts, the rate
                      // and channels are not known.
                      DtsCase{"be16_unknown_rate_channels", DtsForm::be16, 96, 6, 20, 0, 2, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// An E-AC-3 sync frame (ATSC A/52 annex E): strmtyp 0 independent, 1
// dependent; 48 kHz, 3/2 with LFE.
Bytes eac3_substream(int strmtyp, int substreamid, int words, int numblkscod, uint8_t fill)
{
    const int frmsiz = words - 1;
    Bytes f = {0x0B,
               0x77,
               static_cast<uint8_t>(strmtyp << 6 | substreamid << 3 | (frmsiz >> 8 & 7)),
               static_cast<uint8_t>(frmsiz),
               static_cast<uint8_t>(numblkscod << 4 | 7 << 1 | 1),
               16 << 3,
               0,
               0};
    f.resize(static_cast<size_t>(words * 2), fill);
    return f;
}

// An AC-3 sync frame: 48 kHz, 128 kbit/s, 2/0.
Bytes ac3_syncframe(uint8_t fill)
{
    Bytes f = {0x0B, 0x77, 0, 0, 16, 8 << 3, 2 << 5, 0};
    f.resize(512, fill);
    return f;
}

TEST_F(ParserGapsTest, Eac3DependentSubstreamsJoinTheirIndependentOne)
{
    using kvtest::concat;
    // Each entry is one frame the parser must hand out.
    const std::vector<Bytes> frames = {
        concat({eac3_substream(0, 0, 200, 3, 1), eac3_substream(1, 0, 100, 3, 2), eac3_substream(1, 1, 60, 3, 3)}),
        eac3_substream(0, 0, 300, 1, 4),
        // A second independent substream is a frame of its own.
        eac3_substream(2, 1, 80, 1, 5),
        concat({eac3_substream(0, 0, 120, 1, 6), eac3_substream(1, 0, 90, 1, 7)}),
        // An AC-3 core with an E-AC-3 dependent substream.
        concat({ac3_syncframe(8), eac3_substream(1, 0, 70, 3, 9)}),
        // The last frame ends with the stream.
        concat({eac3_substream(0, 0, 150, 3, 10), eac3_substream(1, 0, 40, 3, 11)}),
    };
    const int durations[] = {1536, 512, 512, 512, 1536, 1536};
    const Bytes data = concat(frames);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{401}, data.size()}) {
        const auto r = feed_parser(MX_CODEC_ID_EAC3, data, chunk, [](size_t off) { return static_cast<int64_t>(off); });
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.frames.size(), frames.size()) << "chunk " << chunk;
        size_t start = 0;
        size_t last_packet = SIZE_MAX;
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(r.frames[i].data, frames[i]) << "frame " << i << " chunk " << chunk;
            EXPECT_EQ(r.frames[i].duration, durations[i]) << "frame " << i;
            // The timestamp is that of the packet holding the frame's first
            // byte; a packet gives its timestamp to the first frame only.
            const size_t packet = start / chunk;
            const int64_t pts = packet == last_packet ? MX_NOPTS_VALUE : static_cast<int64_t>(packet * chunk);
            EXPECT_EQ(r.frames[i].pts, pts) << "frame " << i << " chunk " << chunk;
            last_packet = packet;
            start += frames[i].size();
        }
    }
    // Bytes that are no header after a frame end it and are dropped.
    Bytes junky = frames[0];
    junky.insert(junky.end(), {0x0B, 0x77, 0x00, 0x0B, 0x77, 0xFF, 0xFF, 0xFF, 0xFF});
    junky.insert(junky.end(), frames[1].begin(), frames[1].end());
    for (size_t chunk : {size_t{1}, size_t{5}, junky.size()}) {
        const auto r = feed_parser(MX_CODEC_ID_EAC3, junky, chunk);
        ASSERT_EQ(r.frames.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(r.frames[0].data, frames[0]);
        EXPECT_EQ(r.frames[1].data, frames[1]);
    }
}

struct RepeatCase {
    const char *name;
    int progressive_sequence; // -1: MPEG-1, no extensions
    int picture_structure;
    int top_field_first;
    int repeat_first_field;
    int progressive_frame;
    int repeat_pict;
};

// An MPEG-2 picture (ISO/IEC 13818-2 6.2) with one slice; with_sequence puts
// a sequence header and extension in front.
Bytes mpeg2_picture(const RepeatCase &c, bool with_sequence, uint8_t fill)
{
    Bytes p;
    if (with_sequence) {
        p = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
        if (c.progressive_sequence >= 0)
            p.insert(p.end(), {0, 0, 1, 0xB5, 0x14, static_cast<uint8_t>(0x82 | c.progressive_sequence << 3), 0, 1});
    }
    p.insert(p.end(), {0, 0, 1, 0x00, 0x00, 1 << 3, 0xFF, 0xF8}); // an I picture
    if (c.progressive_sequence >= 0)
        p.insert(p.end(), {0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | c.picture_structure),
                           static_cast<uint8_t>(c.top_field_first << 7 | c.repeat_first_field << 1 | 1),
                           static_cast<uint8_t>(c.progressive_frame << 7)});
    p.insert(p.end(), {0, 0, 1, 0x01, 0x12, 0x34});
    p.resize(p.size() + 40, fill);
    return p;
}

class MpegVideoRepeatTest : public ParserGapsTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(MpegVideoRepeatTest, RepeatCountFromThePictureCodingExtension)
{
    const RepeatCase &c = GetParam();
    // The second picture has no sequence header: progressive_sequence carries over.
    const Bytes data = kvtest::concat({mpeg2_picture(c, true, 1), mpeg2_picture(c, false, 2), {0, 0, 1, 0xB7}});
    for (size_t chunk : {size_t{1}, data.size()}) {
        MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_MPEG2VIDEO);
        ASSERT_NE(s, nullptr);
        std::vector<int> repeats;
        // Returns the bytes used, or -1 when no byte was used and no frame
        // came out; an empty input flushes.
        auto parse = [&](const uint8_t *p, int n) {
            uint8_t *out = nullptr;
            int out_size = 0;
            const int used = mx_parser_parse2(s, nullptr, &out, &out_size, p, n, MX_NOPTS_VALUE, MX_NOPTS_VALUE, 0);
            if (out_size)
                repeats.push_back(s->repeat_pict);
            return used > 0 || out_size ? used : -1;
        };
        for (size_t off = 0; off < data.size(); off += chunk) {
            // An exact-size copy: a read past the packet is caught by the sanitizer.
            const Bytes packet(data.begin() + static_cast<long>(off),
                               data.begin() + static_cast<long>(std::min(off + chunk, data.size())));
            int idle = 0; // calls in a row that used nothing
            for (size_t done = 0; done < packet.size();) {
                const int used = parse(packet.data() + done, static_cast<int>(packet.size() - done));
                ASSERT_GE(used, 0);
                idle = used ? 0 : idle + 1;
                ASSERT_LT(idle, 4) << "no progress";
                done += static_cast<size_t>(used);
            }
        }
        parse(nullptr, 0);
        EXPECT_EQ(repeats, (std::vector<int>{c.repeat_pict, c.repeat_pict})) << "chunk " << chunk;
        mx_parser_close(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, MpegVideoRepeatTest,
                         ::testing::Values(RepeatCase{"interlaced_frame", 0, 3, 1, 0, 0, 1},
                                           RepeatCase{"interlaced_three_fields", 0, 3, 1, 1, 1, 2},
                                           RepeatCase{"interlaced_three_fields_bottom_first", 0, 3, 0, 1, 1, 2},
                                           // repeat_first_field on an interlaced frame is not allowed.
                                           RepeatCase{"interlaced_repeat_not_progressive", 0, 3, 1, 1, 0, 1},
                                           RepeatCase{"top_field_picture", 0, 1, 0, 0, 0, 0},
                                           RepeatCase{"bottom_field_picture", 0, 2, 0, 0, 0, 0},
                                           RepeatCase{"progressive_frame", 1, 3, 0, 0, 1, 1},
                                           RepeatCase{"progressive_doubled", 1, 3, 0, 1, 1, 3},
                                           RepeatCase{"progressive_tripled", 1, 3, 1, 1, 1, 5},
                                           RepeatCase{"mpeg1_no_extension", -1, 3, 0, 0, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
