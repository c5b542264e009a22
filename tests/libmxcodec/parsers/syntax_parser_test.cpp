// Parsers of codecs without an encoder at hand, on streams built by hand
// from the published syntax: each comes back cut into the frames it was
// built from, however it is fed, with the properties the headers state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "parser_media.h"

using kvtest::Bytes;
using kvtest::feed_parser;

namespace {

class SyntaxParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }
};

// MSB-first bit writer.
class BitWriter {
public:
    void put(uint64_t value, int bits)
    {
        while (bits-- > 0) {
            if (m_bits % 8 == 0)
                m_data.push_back(0);
            if ((value >> bits) & 1)
                m_data.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
            m_bits++;
        }
    }
    void put_bytes(const Bytes &b)
    {
        for (uint8_t v : b)
            put(v, 8);
    }
    size_t bits() const { return m_bits; }
    const Bytes &data() const { return m_data; }

private:
    Bytes m_data;
    size_t m_bits = 0;
};

// Payload bytes without start code emulation: every byte has one of its top four bits set.
Bytes payload(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &v : b)
        v = static_cast<uint8_t>(0x10 + rng() % 0xF0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    return kvtest::concat(std::vector<Bytes>(parts));
}

struct SyntaxCase {
    const char *name;
    int codec_id;
    Bytes junk;                 // before the first frame; the parser drops it
    std::vector<Bytes> frames;
    std::vector<int> pict_types; // empty: not checked
    std::vector<int> durations;  // empty: not checked
    int width = 0, height = 0;   // 0: not checked
    int sample_rate = 0;
};

SyntaxCase latm_case()
{
    std::mt19937 rng(1);
    SyntaxCase c{"aac_latm", MX_CODEC_ID_AAC_LATM, {0x12, 0x56, 0x00}, {}, {}, {}};
    for (int len : {1, 200, 7, 600, 3}) {
        // syncword 0x2B7 (11 bits), audioMuxLengthBytes (13)
        Bytes f = {0x56, static_cast<uint8_t>(0xE0 | len >> 8), static_cast<uint8_t>(len)};
        const Bytes p = payload(rng, static_cast<size_t>(len));
        f.insert(f.end(), p.begin(), p.end());
        c.frames.push_back(f);
        c.durations.push_back(1024);
    }
    return c;
}

SyntaxCase adx_case()
{
    std::mt19937 rng(2);
    // 0x8000, copyright offset, encoding 3, block 18, 4 bits, 2 channels, 22050 Hz.
    Bytes header = {0x80, 0x00, 0x00, 0x20, 0x03, 18, 4, 2, 0x00, 0x00, 0x56, 0x22};
    header.resize(30, 0);
    header.insert(header.end(), {'(', 'c', ')', 'C', 'R', 'I'});
    SyntaxCase c{"adpcm_adx", MX_CODEC_ID_ADPCM_ADX, {0x01, 0x80}, {header}, {}, {0}};
    for (int i = 0; i < 5; i++) {
        Bytes block = payload(rng, 36);
        block[0] = block[18] = 0x01; // the scales of both channels
        c.frames.push_back(block);
        c.durations.push_back(32);
    }
    c.sample_rate = 22050;
    return c;
}

SyntaxCase cavs_case()
{
    std::mt19937 rng(3);
    const Bytes seq = cat({{0, 0, 1, 0xB0}, payload(rng, 12)});
    const Bytes slice = cat({{0, 0, 1, 0x00}, payload(rng, 30)});
    auto picture = [&](int type) {
        // I: 0xB3; P/B: 0xB6, bbv_delay (16 bits), picture_coding_type (2 bits).
        if (type == 0)
            return cat({{0, 0, 1, 0xB3}, payload(rng, 5), slice});
        return cat({{0, 0, 1, 0xB6, 0xFF, 0xFF, static_cast<uint8_t>(type << 6 | 0x11)}, payload(rng, 5), slice, slice});
    };
    const Bytes last = cat({picture(1), {0, 0, 1, 0xB1}});
    return {"cavs", MX_CODEC_ID_CAVS, {}, {cat({seq, picture(0)}), picture(1), picture(2), cat({seq, picture(0)}), last},
            {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P}, {}};
}

// A Dirac data unit: parse info header (prefix, code, next and previous offsets), then data.
Bytes dirac_unit(uint8_t code, const Bytes &data, bool length_known = true)
{
    const uint32_t next = length_known ? static_cast<uint32_t>(13 + data.size()) : 0;
    Bytes u = {'B', 'B', 'C', 'D', code, static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16),
               static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next), 0, 0, 0, 0};
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

SyntaxCase dirac_case()
{
    std::mt19937 rng(4);
    const Bytes seq = dirac_unit(0x00, payload(rng, 20));
    // 0x0C intra reference, 0x0D inter reference with one reference, 0x0A
    // inter non-reference with two; 0x30 padding; 0xC8 low-delay intra.
    return {"dirac",
            MX_CODEC_ID_DIRAC,
            {'x', 'B', 'B'},
            {cat({seq, dirac_unit(0x0C, payload(rng, 50))}), dirac_unit(0x0D, payload(rng, 40)),
             cat({dirac_unit(0x30, payload(rng, 9)), dirac_unit(0x0A, payload(rng, 30))}),
             cat({seq, dirac_unit(0xC8, payload(rng, 25), false)}),
             cat({dirac_unit(0x0C, payload(rng, 10)), dirac_unit(0x10, {})})},
            {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_I},
            {}};
}

SyntaxCase dnxhd_case()
{
    std::mt19937 rng(5);
    SyntaxCase c{"dnxhd", MX_CODEC_ID_DNXHD, {}, {}, {}, {}};
    for (uint8_t rev : {1, 1, 2, 3}) {
        c.frames.push_back(cat({{0, 0, 2, 0x80, rev, 0}, payload(rng, 300)}));
        c.pict_types.push_back(MX_PICTURE_TYPE_I);
    }
    return c;
}

SyntaxCase dvbsub_case()
{
    std::mt19937 rng(6);
    auto segment = [&](uint8_t type, size_t n) {
        return cat({{0x0F, type, 0x00, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, payload(rng, n)});
    };
    // Page composition 0x10, region 0x11, CLUT 0x12, object 0x13, end of display set 0x80.
    const Bytes set1 = cat({{0x20, 0x00}, segment(0x10, 6), segment(0x11, 10), segment(0x12, 14), segment(0x13, 300),
                            segment(0x80, 0), {0xFF}});
    const Bytes set2 = cat({{0x20, 0x00}, segment(0x10, 2), {0xFF}});
    const Bytes set3 = cat({{0x20, 0x00}, segment(0x14, 5), segment(0x10, 6), segment(0x80, 0), {0xFF}});
    return {"dvbsub", MX_CODEC_ID_DVB_SUBTITLE, {0x01, 0x20}, {set1, set2, set3}, {}, {}};
}

SyntaxCase dvdsub_case()
{
    std::mt19937 rng(7);
    auto unit = [&](int size, int control) {
        return cat({{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), static_cast<uint8_t>(control >> 8),
                     static_cast<uint8_t>(control)},
                    payload(rng, static_cast<size_t>(size - 4))});
    };
    // The HD-DVD form: size 0, then 32-bit size and control offset.
    const Bytes hd = cat({{0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0x01, 0x00}, payload(rng, 300 - 10)});
    return {"dvdsub", MX_CODEC_ID_DVD_SUBTITLE, {}, {unit(40, 20), unit(1000, 900), hd, unit(8, 4)}, {}, {}};
}

// H.261 pictures need not be byte aligned: a frame is cut at the byte in
// which the next picture start code begins.
SyntaxCase h261_case()
{
    std::mt19937 rng(8);
    BitWriter w;
    std::vector<size_t> starts;
    for (int i = 0; i < 5; i++) {
        starts.push_back(w.bits() / 8);
        w.put(0x00010, 20); // PSC
        w.put(static_cast<uint64_t>(i), 5); // TR
        w.put(i % 2 ? 0x05 : 0x01, 6);      // PTYPE: fourth bit CIF, the spare bit 1
        w.put(0, 1);                        // PEI
        w.put_bytes(cat({{0xFF}, payload(rng, 40 + 13 * static_cast<size_t>(i))}));
        w.put(rng() | 0x10, 3 + i); // and a few bits more: the next code is not aligned
    }
    SyntaxCase c{"h261", MX_CODEC_ID_H261, {}, {}, {}, {}};
    starts.push_back(w.data().size());
    for (size_t i = 0; i + 1 < starts.size(); i++)
        c.frames.emplace_back(w.data().begin() + static_cast<long>(starts[i]),
                              w.data().begin() + static_cast<long>(starts[i + 1]));
    c.width = 176; // the last picture's: QCIF
    c.height = 144;
    return c;
}

SyntaxCase h263_case()
{
    std::mt19937 rng(9);
    auto picture = [&](int tr, int format, int inter, int plus_type) {
        BitWriter w;
        w.put(0x20, 22);    // PSC
        w.put(static_cast<uint64_t>(tr), 8);
        w.put(0b10000, 5);  // "1", "0", split screen, document camera, freeze release
        w.put(static_cast<uint64_t>(format), 3);
        if (format != 7) {
            w.put(static_cast<uint64_t>(inter), 1);
        } else {
            w.put(1, 3);             // UFEP 001
            w.put(0b010 << 15, 18);  // OPPTYPE: QCIF
            w.put(static_cast<uint64_t>(plus_type), 3);
        }
        w.put_bytes(payload(rng, 60));
        while (w.bits() % 8)
            w.put(0, 1); // PSTUF
        return w.data();
    };
    return {"h263",
            MX_CODEC_ID_H263,
            {},
            {picture(0, 2, 0, 0), picture(1, 2, 1, 0), picture(2, 3, 1, 0), picture(3, 7, 0, 3), picture(4, 3, 0, 0)},
            {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_I},
            {},
            352,
            288};
}

// MLP and TrueHD access units: check nibble and length in 16-bit words,
// input timing, then (on restart units) the major sync, format info and
// the signature 0xB752.
Bytes mlp_unit(std::mt19937 &rng, int words, uint32_t major_sync, uint8_t rate_byte8, uint8_t rate_byte9)
{
    Bytes u = {static_cast<uint8_t>(0xA0 | words >> 8), static_cast<uint8_t>(words), 0x12, 0x34};
    if (major_sync) {
        u.insert(u.end(), {static_cast<uint8_t>(major_sync >> 24), static_cast<uint8_t>(major_sync >> 16),
                           static_cast<uint8_t>(major_sync >> 8), static_cast<uint8_t>(major_sync), rate_byte8,
                           rate_byte9, 0x00, 0x00, 0xB7, 0x52}); // format_info, signature
    }
    const Bytes p = payload(rng, static_cast<size_t>(words * 2) - u.size());
    u.insert(u.end(), p.begin(), p.end());
    return u;
}

SyntaxCase truehd_case()
{
    std::mt19937 rng(10);
    // TrueHD: sampling frequency code in the top of format_info: 1 = 96 kHz.
    // The junk holds a format_sync without the signature after it.
    SyntaxCase c{"truehd", MX_CODEC_ID_TRUEHD, {0xF8, 0x72, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0xF8, 0x72, 0x6F, 0xBB,
                                                0x10, 0x00, 0x00, 0x00, 0x12, 0x34}, {}, {}, {}};
    // More units than flushes: a packet of many gives them one a call.
    for (int i = 0; i < 14; i++) {
        c.frames.push_back(mlp_unit(rng, 20 + 7 * i, i % 3 == 0 ? 0xF8726FBB : 0, 0x10, 0x00));
        c.durations.push_back(80);
    }
    c.sample_rate = 96000;
    return c;
}

SyntaxCase mlp_case()
{
    std::mt19937 rng(11);
    // MLP: two word lengths first, then the frequency: 8 = 44.1 kHz.
    SyntaxCase c{"mlp", MX_CODEC_ID_MLP, {}, {}, {}, {}};
    for (int i = 0; i < 4; i++) {
        c.frames.push_back(mlp_unit(rng, 30 - i, i == 0 ? 0xF8726FBA : 0, 0x88, 0x80));
        c.durations.push_back(40);
    }
    c.sample_rate = 44100;
    return c;
}

SyntaxCase vc1_case()
{
    std::mt19937 rng(12);
    BitWriter seq;
    seq.put_bytes({0, 0, 1, 0x0F});
    seq.put(3, 2);              // PROFILE: advanced
    seq.put(1, 3);              // LEVEL
    seq.put(1, 2);              // COLORDIFF_FORMAT
    seq.put(0, 3 + 5 + 1);      // FRMRTQ_POSTPROC, BITRTQ_POSTPROC, POSTPROCFLAG
    seq.put(320 / 2 - 1, 12);   // MAX_CODED_WIDTH
    seq.put(240 / 2 - 1, 12);   // MAX_CODED_HEIGHT
    seq.put(0, 2);              // PULLDOWN, INTERLACE
    seq.put_bytes(payload(rng, 4));
    const Bytes entry = cat({{0, 0, 1, 0x0E}, payload(rng, 6)});
    auto frame = [&](uint8_t ptype_byte) {
        return cat({{0, 0, 1, 0x0D, ptype_byte}, payload(rng, 40), {0, 0, 1, 0x0B}, payload(rng, 20)});
    };
    // PTYPE: 110 I, 0 P, 10 B, 1110 BI.
    const Bytes field = cat({{0, 0, 1, 0x0C}, payload(rng, 30)});
    return {"vc1",
            MX_CODEC_ID_VC1,
            {},
            {cat({seq.data(), entry, frame(0xC5)}), cat({frame(0x35), field}), frame(0x95), frame(0xE5),
             cat({entry, frame(0xC5), {0, 0, 1, 0x0A}})},
            {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B, MX_PICTURE_TYPE_BI, MX_PICTURE_TYPE_I},
            {},
            320,
            240};
}

class SyntaxCaseTest : public SyntaxParserTest, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(SyntaxCaseTest, CutsIntoTheBuiltFrames)
{
    const SyntaxCase &c = GetParam();
    const Bytes data = cat({c.junk, kvtest::concat(c.frames)});
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{333}, data.size()}) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        avctx->codec_id = static_cast<MxCodecID>(c.codec_id);
        const auto r = feed_parser(c.codec_id, data, chunk, {}, avctx);
        kvtest::expect_frames(r, c.frames, c.pict_types, "chunk " + std::to_string(chunk));
        for (size_t i = 0; i < c.durations.size() && i < r.frames.size(); i++)
            EXPECT_EQ(r.frames[i].duration, c.durations[i]) << "frame " << i << " chunk " << chunk;
        if (c.width) {
            EXPECT_EQ(avctx->width, c.width);
            EXPECT_EQ(avctx->height, c.height);
        }
        if (c.sample_rate) {
            EXPECT_EQ(avctx->sample_rate, c.sample_rate);
        }
        mx_free(avctx);
    }
    // Cut short anywhere, the stream gives at most the whole frames before the cut.
    for (size_t cut : {data.size() / 3, data.size() - 1}) {
        const Bytes part(data.begin(), data.begin() + static_cast<long>(cut));
        const auto r = feed_parser(c.codec_id, part, 5);
        ASSERT_EQ(r.error, 0);
        size_t total = 0;
        for (const auto &f : r.frames)
            total += f.data.size();
        EXPECT_LE(total, part.size());
        for (size_t i = 0; i + 1 < r.frames.size(); i++)
            EXPECT_EQ(r.frames[i].data, c.frames[i]) << "cut at " << cut << ", frame " << i;
    }
}

// Fed a byte at a time, each frame gets the timestamp of the byte it begins
// with; the bytes before the first frame carry another one.
TEST_P(SyntaxCaseTest, FramesTakeTheTimestampOfTheirFirstByte)
{
    const SyntaxCase &c = GetParam();
    const Bytes data = cat({c.junk, kvtest::concat(c.frames)});
    std::vector<size_t> starts;
    size_t pos = c.junk.size();
    for (const Bytes &f : c.frames) {
        starts.push_back(pos);
        pos += f.size();
    }
    auto frame_at = [&](size_t off) {
        return static_cast<int64_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin()) - 1;
    };
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    avctx->codec_id = static_cast<MxCodecID>(c.codec_id);
    const auto r = feed_parser(c.codec_id, data, 1, [&](size_t off) { return 1000 + frame_at(off); }, avctx);
    mx_free(avctx);
    ASSERT_EQ(r.frames.size(), c.frames.size());
    // FIXME: a TrueHD unit is known for one only 14 bytes after its start,
    // further back than the four packets the timestamp ring remembers.
    const size_t first = c.codec_id == MX_CODEC_ID_TRUEHD && !c.junk.empty() ? 1 : 0;
    for (size_t i = first; i < r.frames.size(); i++)
        EXPECT_EQ(r.frames[i].pts, 1000 + static_cast<int64_t>(i)) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, SyntaxCaseTest,
                         ::testing::Values(latm_case(), adx_case(), cavs_case(), dirac_case(), dnxhd_case(),
                                           dvbsub_case(), dvdsub_case(), h261_case(), h263_case(), truehd_case(),
                                           mlp_case(), vc1_case()),
                         [](const auto &info) { return std::string(info.param.name); });

// Codecs whose packets the container frames: each packet comes back whole,
// with the properties its first bytes or the extradata state.
TEST_F(SyntaxParserTest, ContainerFramedPacketsKeepTheirSize)
{
    struct Case {
        int codec_id;
        Bytes packet;
        int key_frame;
        int pict_type;
    };
    // RealVideo: slice count less one, per slice a flag and an offset (LE),
    // then the slices; the picture type follows one (RV40) or three (RV30) bits.
    auto rv = [](uint8_t first) { return Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, first, 0x55, 0x66}; };
    const std::vector<Case> cases = {
        {MX_CODEC_ID_RV40, rv(0x00), 1, MX_PICTURE_TYPE_I},
        {MX_CODEC_ID_RV40, rv(0x40), 0, MX_PICTURE_TYPE_P},
        {MX_CODEC_ID_RV40, rv(0x60), 0, MX_PICTURE_TYPE_B},
        {MX_CODEC_ID_RV30, rv(0x08), 1, MX_PICTURE_TYPE_I},
        {MX_CODEC_ID_RV30, rv(0x10), 0, MX_PICTURE_TYPE_P},
        {MX_CODEC_ID_RV30, rv(0x18), 0, MX_PICTURE_TYPE_B},
        {MX_CODEC_ID_VP6, {0x00, 0x12, 0x34}, 1, MX_PICTURE_TYPE_I},
        {MX_CODEC_ID_VP6F, {0x80, 0x12}, 0, MX_PICTURE_TYPE_P},
        {MX_CODEC_ID_VP6A, {0x00, 0x00, 0x02, 0x80, 0x12}, 0, MX_PICTURE_TYPE_P},
        {MX_CODEC_ID_VP3, {0x00, 0x12}, 1, MX_PICTURE_TYPE_I},
        {MX_CODEC_ID_VP3, {0x40, 0x12}, 0, MX_PICTURE_TYPE_P},
    };
    for (const Case &c : cases) {
        MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
        avctx->codec_id = static_cast<MxCodecID>(c.codec_id);
        MxCodecParserContext *s = mx_parser_init(c.codec_id);
        ASSERT_NE(s, nullptr);
        uint8_t *out;
        int out_size;
        EXPECT_EQ(mx_parser_parse2(s, avctx, &out, &out_size, c.packet.data(), static_cast<int>(c.packet.size()),
                                   MX_NOPTS_VALUE, MX_NOPTS_VALUE, -1),
                  static_cast<int>(c.packet.size()));
        EXPECT_EQ(out_size, static_cast<int>(c.packet.size()));
        EXPECT_EQ(s->key_frame, c.key_frame) << "codec " << c.codec_id << " byte " << int(c.packet[0]);
        EXPECT_EQ(s->pict_type, c.pict_type) << "codec " << c.codec_id << " byte " << int(c.packet[0]);
        mx_parser_close(s);
        mx_free(avctx);
    }

    // Cook: samples per frame over all channels at bytes 4 and 5 of the extradata.
    MxCodecContext *avctx = mxcodec_alloc_context3(nullptr);
    avctx->channels = 2;
    const uint8_t extradata[8] = {1, 0, 0, 3, 0x04, 0x00, 0, 0};
    avctx->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(extradata) + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(avctx->extradata, extradata, sizeof(extradata));
    avctx->extradata_size = sizeof(extradata);
    MxCodecParserContext *s = mx_parser_init(MX_CODEC_ID_COOK);
    ASSERT_NE(s, nullptr);
    const Bytes packet(186, 0x5A);
    uint8_t *out;
    int out_size;
    EXPECT_EQ(mx_parser_parse2(s, avctx, &out, &out_size, packet.data(), 186, 0, 0, 0), 186);
    EXPECT_EQ(out_size, 186);
    EXPECT_EQ(s->duration, 512);
    mx_parser_close(s);
    mx_freep(&avctx->extradata);
    mx_free(avctx);
}

} // namespace
