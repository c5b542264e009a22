// Bitstream filters: the registry and each filter on streams made by x264,
// vo-aacenc and lame or by hand; outputs are checked by the parsers, the
// encoders' own other framing, and mediainfo.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

#include "libmxcodec/bsf.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/parser.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "parsers/parser_media.h"

using kvtest::Bytes;

namespace {

// The extradata has its own allocation, made by set_extradata or by a filter, and has to be
// released while the context still holds the pointer to it.
struct CtxFree {
    void operator()(MxCodecContext *c) const
    {
        mxcodec_close(c);
        mx_freep(&c->extradata);
        mx_free(c);
    }
};
struct BsfFree {
    void operator()(MxBitStreamFilterContext *c) const { mx_bitstream_filter_close(c); }
};

// Gives each test a fresh codec context that its run() calls share. Filters read and may rewrite
// the extradata in that context, so the order of calls within a test matters, also between two
// different filters.
class BsfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mxcodec_register_all(); }

    void SetUp() override { m_avctx.reset(mxcodec_alloc_context3(nullptr)); }

    // Replaces the previous extradata. The zeroed allocation leaves clean padding behind the data,
    // which is not counted in extradata_size.
    void set_extradata(const Bytes &e)
    {
        mx_freep(&m_avctx->extradata);
        m_avctx->extradata = static_cast<uint8_t *>(mx_mallocz(e.size() + MXCODEC_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(m_avctx->extradata, e.data(), e.size());
        m_avctx->extradata_size = static_cast<int>(e.size());
    }
    Bytes extradata() const
    {
        return Bytes(m_avctx->extradata, m_avctx->extradata + m_avctx->extradata_size);
    }

    struct Result {
        int ret;
        Bytes out;
        bool points_into_input;
    };
    // Runs one packet through bsf; the packet lies in an exact-size block.
    Result run(MxBitStreamFilterContext *bsf, const Bytes &in, int key = 1, const char *args = nullptr)
    {
        // A heap block without the usual input padding lets a memory checker notice a filter that
        // reads well past the packet.
        std::unique_ptr<uint8_t[]> pkt(new uint8_t[in.size() + 1]);
        if (!in.empty())
            std::memcpy(pkt.get(), in.data(), in.size());
        uint8_t *out = nullptr;
        int out_size = -1;
        Result r;
        r.ret = mx_bitstream_filter_filter(bsf, m_avctx.get(), args, &out, &out_size, pkt.get(),
                                           static_cast<int>(in.size()), key);
        // The end of the packet counts as inside, because a filter that drops everything may
        // return a pointer there with size 0. A null pointer is not inside.
        r.points_into_input = out >= pkt.get() && out <= pkt.get() + in.size();
        if (out && out_size > 0)
            r.out.assign(out, out + out_size);
        // A positive result means a newly allocated output that the caller must free, with zeroed
        // padding behind it. Zero and errors both have to leave the output pointing into the
        // packet, so nothing is freed for them. The bytes were copied to r.out above, so results
        // stay valid after the call.
        if (r.ret > 0) {
            EXPECT_FALSE(r.points_into_input);
            for (int i = 0; i < MXCODEC_INPUT_BUFFER_PADDING_SIZE; i++)
                EXPECT_EQ(out[out_size + i], 0) << "padding";
            mx_free(out);
        } else {
            EXPECT_TRUE(r.points_into_input);
        }
        return r;
    }

    std::unique_ptr<MxCodecContext, CtxFree> m_avctx;
};

using BsfPtr = std::unique_ptr<MxBitStreamFilterContext, BsfFree>;

// A name that is not found gives an empty pointer, which tests compare with nullptr.
BsfPtr make(const char *name)
{
    return BsfPtr(mx_bitstream_filter_init(name));
}

TEST_F(BsfTest, RegistryFindsExactNamesOnly)
{
    int count = 0;
    // A null argument starts the walk and a null result ends it. Each name found this way must
    // also open.
    for (const MxBitStreamFilter *f = nullptr; (f = mx_bitstream_filter_next(f));) {
        EXPECT_NE(make(f->name), nullptr) << f->name;
        count++;
    }
    // Has to be raised when a filter is registered.
    EXPECT_EQ(count, 12);
    EXPECT_EQ(make("Chomp"), nullptr);
    EXPECT_EQ(make("chom"), nullptr);
    EXPECT_EQ(make(nullptr), nullptr);
    // Closing a null filter must be accepted.
    mx_bitstream_filter_close(nullptr);
}

// An avcC record (ISO/IEC 14496-15 5.2.4.1) with one SPS and one PPS.
Bytes avcc(const kvtest::H264Stream &h)
{
    // The low two bits of 0xFF are the length size less one, so units have 4-byte lengths. The low
    // five bits of 0xE1 are the number of SPS, 1. The SPS length follows as 16 bits, high byte
    // first. h.sps has to start with its unit header and not with a start code, as its bytes 1 to
    // 3 are copied as profile, compatibility and level.
    Bytes e = {1, h.sps[1], h.sps[2], h.sps[3], 0xFF, 0xE1, static_cast<uint8_t>(h.sps.size() >> 8),
               static_cast<uint8_t>(h.sps.size())};
    e.insert(e.end(), h.sps.begin(), h.sps.end());
    e.push_back(1);
    e.push_back(static_cast<uint8_t>(h.pps.size() >> 8));
    e.push_back(static_cast<uint8_t>(h.pps.size()));
    e.insert(e.end(), h.pps.begin(), h.pps.end());
    return e;
}

// Counts the units whose type, the low five bits after the start code, matches. A 4-byte start
// code contains the 3-byte one and is counted once. This works on start-code streams only;
// length-prefixed units are not seen.
int count_units(const Bytes &b, int type)
{
    int n = 0;
    for (size_t i = 0; i + 3 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == type)
            n++;
    return n;
}

std::string mediainfo(const Bytes &data, const char *suffix, const char *inform)
{
    // mkstemp reserves a unique name, and the data goes to that name plus the suffix, which tells
    // mediainfo the kind of stream. Two files therefore exist and both are removed at the end.
    char name[] = "/tmp/kvbsf-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return {};
    close(fd);
    const std::string path = std::string(name) + suffix;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    const std::string cmd = std::string("mediainfo '--Inform=") + inform + "' '" + path + "' 2>/dev/null";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char line[256];
        while (std::fgets(line, sizeof(line), p))
            out += line;
    }
    // Reported as a test failure and not skipped, so a machine without the tool does not pass
    // unnoticed. Without a pipe, pclose is not called.
    if (!p || pclose(p) != 0)
        ADD_FAILURE() << "mediainfo failed or is missing (install it with scripts/install-deps.sh): " << cmd;
    std::remove(name);
    std::remove(path.c_str());
    // Drops the line end that the tool prints, so callers can compare with plain text.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST_F(BsfTest, H264Mp4ToAnnexBGivesAStreamTheParserAndMediainfoRead)
{
    const kvtest::H264Stream h = kvtest::encode_h264(30, 8, false, false);
    ASSERT_EQ(h.frames.size(), 30u);
    ASSERT_FALSE(h.sps.empty());
    ASSERT_FALSE(h.pps.empty());
    // The record announces 4-byte unit lengths, so the encoder's frames must come with those.
    set_extradata(avcc(h));
    BsfPtr bsf = make("h264_mp4toannexb");
    std::vector<Bytes> outs;
    // One filter serves the whole stream: it reads the extradata once and must then remember the
    // parameter sets for later key frames.
    for (const auto &f : h.frames) {
        const Result r = run(bsf.get(), f.data, f.key);
        ASSERT_EQ(r.ret, 1);
        // 4-byte start code first, and parameter sets exactly before IDRs.
        ASSERT_GE(r.out.size(), 5u);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 4), (Bytes{0, 0, 0, 1}));
        EXPECT_EQ(count_units(r.out, 7), f.key ? 1 : 0);
        EXPECT_EQ(count_units(r.out, 8), f.key ? 1 : 0);
        outs.push_back(r.out);
    }
    // The extradata became start-code form.
    Bytes expected_extra = {0, 0, 0, 1};
    expected_extra.insert(expected_extra.end(), h.sps.begin(), h.sps.end());
    expected_extra.insert(expected_extra.end(), {0, 0, 0, 1});
    expected_extra.insert(expected_extra.end(), h.pps.begin(), h.pps.end());
    // Checked after filtering because the rewriting happens during the first call, not when the
    // filter is created.
    EXPECT_EQ(extradata(), expected_extra);

    const Bytes stream = kvtest::concat(outs);
    const auto parsed = kvtest::feed_parser(MX_CODEC_ID_H264, stream, 1);
    ASSERT_EQ(parsed.frames.size(), outs.size());
    for (size_t i = 0; i < outs.size(); i++) {
        // The parser must find the same frame limits in the joined stream as the filter had
        // packets, with identical bytes.
        EXPECT_EQ(parsed.frames[i].data, outs[i]);
        EXPECT_EQ(parsed.frames[i].key_frame, h.frames[i].key ? 1 : 0);
    }
    EXPECT_EQ(mediainfo(stream, ".h264", "Video;%Format% %Width%x%Height%"), "AVC 64x48");
}

TEST_F(BsfTest, H264Mp4ToAnnexBRepeatsParameterSetsOnlyAfterNonIdrSlices)
{
    const Bytes sps = {0x67, 0x42, 0x00, 0x0A, 0xF8}, pps = {0x68, 0xCE, 0x38, 0x80};
    // 0xFC | 1 announces 2-byte unit lengths. The SPS has 5 bytes and the PPS 4, as the two 16-bit
    // lengths say.
    set_extradata({1, 0x42, 0, 0x0A, 0xFC | 1, 0xE1, 0, 5, 0x67, 0x42, 0x00, 0x0A, 0xF8, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80});
    BsfPtr bsf = make("h264_mp4toannexb");
    // 2-byte lengths; units: IDR, IDR (second slice), SEI, P, IDR.
    auto unit = [](uint8_t type) { return Bytes{0, 3, type, 0x88, 0x80}; };
    struct Step {
        Bytes pkt;
        int sps_count;
    };
    // The steps run through one filter in this order, and each depends on those before. The IDR in
    // step three gets no parameter sets, since no other slice has come since the first picture.
    // The P slice in step four makes the next IDR a new picture, so step five gets them again,
    // even with an SEI in front.
    const Step steps[] = {
        {kvtest::concat({unit(0x65), unit(0x65)}), 1},
        {unit(0x06), 0},
        {unit(0x65), 0},
        {unit(0x41), 0},
        {kvtest::concat({unit(0x06), unit(0x65)}), 1},
    };
    for (const Step &s : steps) {
        const Result r = run(bsf.get(), s.pkt);
        ASSERT_EQ(r.ret, 1);
        EXPECT_EQ(count_units(r.out, 7), s.sps_count);
    }
    (void)sps;
    (void)pps;
    // A unit running past the packet fails and leaves the packet alone.
    EXPECT_EQ(run(bsf.get(), {0, 9, 0x41, 0x88}).ret, MXERROR(EINVAL));
    // One byte is too short even for the 2-byte length.
    EXPECT_EQ(run(bsf.get(), {0}).ret, MXERROR(EINVAL));
}

TEST_F(BsfTest, H264Mp4ToAnnexBEdgeCasesOfTheExtradata)
{
    BsfPtr bsf = make("h264_mp4toannexb");
    const Bytes pkt = {0, 0, 0, 2, 0x65, 0x88};
    Result r = run(bsf.get(), pkt);
    EXPECT_EQ(r.ret, 0); // no extradata: unchanged
    EXPECT_EQ(r.out, pkt);
    // Five bytes are too few for a record, so the packet passes unchanged as well.
    set_extradata({1, 2, 3, 4, 0xFF});
    EXPECT_EQ(run(bsf.get(), pkt).ret, 0);
    // An SPS running past the extradata.
    set_extradata({1, 0x42, 0, 0x0A, 0xFF, 0xE1, 0, 40, 0x67});
    // The length says 40 and a single byte follows. The same filter can be used again because the
    // two calls before left the extradata unconverted.
    EXPECT_EQ(run(bsf.get(), pkt).ret, MXERROR(EINVAL));
    // No parameter sets at all: warned about, and still converted.
    BsfPtr again = make("h264_mp4toannexb");
    set_extradata({1, 0x42, 0, 0x0A, 0xFF, 0xE0, 0});
    r = run(again.get(), pkt);
    EXPECT_EQ(r.ret, 1);
    // Just the 4-byte length 2 is replaced by a start code; with no parameter sets stored, nothing
    // is put before the IDR.
    EXPECT_EQ(r.out, (Bytes{0, 0, 0, 1, 0x65, 0x88}));
    // The extradata is replaced by its start-code form even when that form is empty.
    EXPECT_EQ(m_avctx->extradata_size, 0);
}

TEST_F(BsfTest, AacAdtsToAscGivesRawFramesAndTheirConfig)
{
    const std::vector<Bytes> adts = kvtest::encode_aac(48000, 2, 20, true);
    const std::vector<Bytes> raw = kvtest::encode_aac(48000, 2, 20, false);
    // Both runs encode the same input settings, so frames at the same index can be compared.
    ASSERT_EQ(adts.size(), raw.size());
    ASSERT_FALSE(adts.empty());
    BsfPtr bsf = make("aac_adtstoasc");
    // The parser cuts the ADTS stream; the filter strips each header.
    const auto parsed = kvtest::feed_parser(MX_CODEC_ID_AAC, kvtest::concat(adts), 100);
    ASSERT_EQ(parsed.frames.size(), adts.size());
    for (size_t i = 0; i < adts.size(); i++) {
        const Result r = run(bsf.get(), parsed.frames[i].data);
        ASSERT_EQ(r.ret, 0);
        EXPECT_TRUE(r.points_into_input);
        // Seven bytes is an ADTS header without CRC. The filter just moves the pointer forward,
        // hence the result 0 and no new buffer.
        EXPECT_EQ(r.out, Bytes(adts[i].begin() + 7, adts[i].end())) << "frame " << i;
        // A raw data block opens with the element the encoder's own raw
        // frames open with (a channel pair element for stereo).
        ASSERT_FALSE(r.out.empty());
        // The top three bits of the first byte are the element id, and 1 is the channel pair.
        EXPECT_EQ(r.out[0] >> 5, raw[i][0] >> 5);
        EXPECT_EQ(r.out[0] >> 5, 1);
    }
    // AAC LC (2), 48 kHz (index 3), 2 channels: 00010 0011 0010 000.
    EXPECT_EQ(extradata(), (Bytes{0x11, 0x90}));
    // Raw frames with the config in place pass unchanged.
    const Result r = run(bsf.get(), raw[3]);
    // No sync word at the front and extradata already set: the filter takes the frame as raw and
    // does not report an error.
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, raw[3]);
}

Bytes adts_header(int chan_config, bool crc, int blocks, int payload)
{
    // The length covers the header too and is spread over three bytes. For 13 bytes, the case with
    // CRC and 4 bytes of payload, these are 0 in the low bits of the fourth byte, 13 >> 3 = 1 in
    // the fifth, and 13 & 7 = 5 in the top bits of the sixth.
    const int len = (crc ? 9 : 7) + payload;
    // The low bit of the second byte means that no CRC is present, so it is the inverse of `crc`.
    // Index 3 is 48 kHz, and the channel configuration is split between the third and fourth byte.
    Bytes h = {0xFF, static_cast<uint8_t>(0xF0 | (crc ? 0 : 1)), static_cast<uint8_t>(1 << 6 | 3 << 2 | chan_config >> 2),
               static_cast<uint8_t>((chan_config & 3) << 6 | len >> 11), static_cast<uint8_t>(len >> 3),
               static_cast<uint8_t>((len & 7) << 5 | 0x1F), static_cast<uint8_t>(0xFC | (blocks - 1))};
    if (crc)
        h.insert(h.end(), {0x12, 0x34});
    return h;
}

TEST_F(BsfTest, AacAdtsToAscErrorsAndProgramConfig)
{
    BsfPtr bsf = make("aac_adtstoasc");
    // Too short for a header, and in the next case no sync word. Neither may fall back to the
    // raw-frame path, as no extradata is set yet.
    EXPECT_EQ(run(bsf.get(), {0xFF, 0xF1, 0x4C}).ret, -1);
    EXPECT_EQ(run(bsf.get(), {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}).ret, -1);
    Bytes multi = adts_header(2, true, 2, 4);
    multi.resize(multi.size() + 4, 0);
    // Two raw data blocks in one frame are refused as unsupported.
    EXPECT_EQ(run(bsf.get(), multi).ret, MXERROR_PATCHWELCOME);
    // Channel configuration 0 without a PCE first.
    Bytes no_pce = adts_header(0, false, 1, 4);
    no_pce.insert(no_pce.end(), {0x20, 0, 0, 0});
    EXPECT_EQ(run(bsf.get(), no_pce).ret, MXERROR_PATCHWELCOME);

    // A PCE (ISO/IEC 14496-3 4.4.1.1) with one front CPE: id 101, tag 0000,
    // object 01, sampling 0011, counts 0001 0000 0000 00 000 0000, three
    // mixdown flags 0, CPE 1 0000, alignment, comment length 0.
    const Bytes pce = {0xA0, 0x98, 0x80, 0x00, 0x04, 0x00, 0x00};
    Bytes frame = adts_header(0, false, 1, static_cast<int>(pce.size()) + 3);
    frame.insert(frame.end(), pce.begin(), pce.end());
    frame.insert(frame.end(), {0xAA, 0xBB, 0xCC});
    const Result r = run(bsf.get(), frame);
    ASSERT_EQ(r.ret, 0);
    // The PCE is taken out of the frame along with the header, because its content moves to the
    // extradata.
    EXPECT_EQ(r.out, (Bytes{0xAA, 0xBB, 0xCC}));
    // 00010 0011 0000 000, then the PCE without its id, byte aligned:
    // 0000 01 0011 0001 0000 0000 00 000 0000 0 0 0 1 0000 + 0 | 00000000
    EXPECT_EQ(extradata(), (Bytes{0x11, 0x80, 0x04, 0xC4, 0x00, 0x00, 0x20, 0x00}));
}

TEST_F(BsfTest, DumpExtraChoosesPacketsByArgument)
{
    set_extradata({0xE1, 0xE2});
    const Bytes pkt = {1, 2, 3};
    const Bytes dumped = {0xE1, 0xE2, 1, 2, 3};
    struct Case {
        const char *args;
        int key;
        bool local_header;
        bool dumps;
    };
    // A missing argument acts like "k": dump on key frames. "e" dumps even when the packet is not
    // a key frame. "a" needs both the local header flag and a key frame, so it is tried with each
    // of the two missing in turn.
    const Case cases[] = {
        {nullptr, 1, false, true}, {nullptr, 0, false, false}, {"k", 1, false, true}, {"k", 0, false, false},
        {"e", 0, false, true},     {"a", 1, false, false},     {"a", 1, true, true},  {"a", 0, true, false},
    };
    BsfPtr bsf = make("dump_extra");
    for (const Case &c : cases) {
        m_avctx->flags2 = c.local_header ? MX_CODEC_FLAG2_LOCAL_HEADER : 0;
        const Result r = run(bsf.get(), pkt, c.key, c.args);
        EXPECT_EQ(r.ret, c.dumps ? 1 : 0) << (c.args ? c.args : "-") << c.key;
        EXPECT_EQ(r.out, c.dumps ? dumped : pkt);
    }
}

TEST_F(BsfTest, RemoveExtraCutsTheParameterSetsOfH264)
{
    const kvtest::H264Stream h = kvtest::encode_h264(10, 5, true, false);
    // The filter picks the way to find the headers by codec id, so it must be set before the first
    // packet.
    m_avctx->codec_id = MX_CODEC_ID_H264;
    BsfPtr bsf = make("remove_extra");
    for (const auto &f : h.frames) {
        const Result r = run(bsf.get(), f.data, f.key);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(count_units(r.out, 7), 0);
        EXPECT_EQ(count_units(r.out, 8), 0);
        // Types 1 and 5 are the slices. Their number must stay the same, so that cutting the
        // parameter sets is known not to take picture data with it.
        EXPECT_EQ(count_units(r.out, 1) + count_units(r.out, 5), count_units(f.data, 1) + count_units(f.data, 5));
    }
    // "k" leaves key frames alone.
    const Result r = run(bsf.get(), h.frames[0].data, 1, "k");
    EXPECT_EQ(r.out, h.frames[0].data);
}

TEST_F(BsfTest, SmallFilters)
{
    BsfPtr chomp = make("chomp");
    // Trailing zeros go and the one in the middle stays; a packet of zeros alone becomes empty.
    EXPECT_EQ(run(chomp.get(), {1, 0, 2, 0, 0}).out, (Bytes{1, 0, 2}));
    EXPECT_TRUE(run(chomp.get(), {0, 0}).out.empty());

    BsfPtr mov = make("mov2textsub");
    // The first two bytes are the text length. With 3, the fourth letter is left out; with 9, the
    // text ends where the packet does; a single byte cannot hold a length and gives nothing.
    EXPECT_EQ(run(mov.get(), {0, 3, 'a', 'b', 'c', 'd'}).out, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(run(mov.get(), {0, 9, 'a', 'b'}).out, (Bytes{'a', 'b'}));
    EXPECT_TRUE(run(mov.get(), {7}).out.empty());

    BsfPtr imx = make("imxdump");
    // Refused until the codec id is MPEG-2 video.
    EXPECT_EQ(run(imx.get(), {1, 2}).ret, MXERROR(EINVAL));
    m_avctx->codec_id = MX_CODEC_ID_MPEG2VIDEO;
    Result r = run(imx.get(), {1, 2});
    ASSERT_EQ(r.ret, 1);
    ASSERT_EQ(r.out.size(), 22u);
    // Behind 16 bytes of header come 0x83, the payload size 2 in three bytes, and the payload: 16
    // + 4 + 2 = 22.
    EXPECT_EQ(Bytes(r.out.begin() + 16, r.out.end()), (Bytes{0x83, 0, 0, 2, 1, 2}));

    // The noise follows its rule: state += byte + 1, byte = state when amount divides it.
    BsfPtr noise = make("noise");
    const Bytes in = {10, 20, 30, 40, 50, 60};
    r = run(noise.get(), in, 1, "3");
    ASSERT_EQ(r.ret, 1);
    unsigned state = 0;
    Bytes expected = in;
    // With amount 3 the state runs 11, 32, 63, 104, 155, 216. 63 and 216 are divisible by 3, so
    // the third byte becomes 63 and the sixth 216. The original byte is added before it is
    // replaced.
    for (auto &b : expected) {
        state += b + 1u;
        if (state % 3 == 0)
            b = static_cast<uint8_t>(state);
    }
    EXPECT_EQ(r.out, expected);
    // Zero would be a division by zero in the rule above, and negative amounts are refused too.
    EXPECT_EQ(run(noise.get(), in, 1, "0").ret, MXERROR(EINVAL));
    EXPECT_EQ(run(noise.get(), in, 1, "-4").ret, MXERROR(EINVAL));
}

// A JPEG frame's segments: marker and length walked until SOS.
std::vector<std::pair<uint8_t, size_t>> segments(const Bytes &j)
{
    std::vector<std::pair<uint8_t, size_t>> s;
    // Starts behind the two bytes of SOI, which has no length.
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        const size_t len = static_cast<size_t>(j[i + 2] << 8 | j[i + 3]);
        s.emplace_back(j[i + 1], i);
        // SOS is recorded and ends the walk, since the coded data after it has no length to
        // follow.
        if (j[i + 1] == 0xDA)
            break;
        // The stored length counts its own two bytes but not the marker, so 2 more are added.
        i += 2 + len;
    }
    return s;
}

TEST_F(BsfTest, Mjpeg2JpegWritesJfifAndStandardTables)
{
    BsfPtr bsf = make("mjpeg2jpeg");
    EXPECT_EQ(run(bsf.get(), {0xFF, 0xD8, 0xFF}).ret, MXERROR_INVALIDDATA);
    EXPECT_EQ(run(bsf.get(), Bytes(20, 0)).ret, MXERROR_INVALIDDATA);
    // SOI, APP0 "AVI1", DQT (3 bytes of table), SOS, data, EOI.
    const Bytes frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x08, 'A', 'V', 'I', '1', 0, 0, 0xFF, 0xDB, 0x00, 0x05,
                         1, 2, 3, 0xFF, 0xDA, 0x00, 0x02, 0x55, 0xFF, 0xD9};
    Bytes truncated(frame.begin(), frame.begin() + 12);
    // APP0 now claims 64 bytes in a packet of 12.
    truncated[5] = 0x40;
    EXPECT_EQ(run(bsf.get(), truncated).ret, MXERROR_INVALIDDATA);
    const Result r = run(bsf.get(), frame);
    ASSERT_EQ(r.ret, 1);
    const auto seg = segments(r.out);
    // The AVI1 segment is gone, replaced by a JFIF one, and Huffman tables are inserted before the
    // frame's own DQT.
    ASSERT_EQ(seg.size(), 4u);
    EXPECT_EQ(seg[0].first, 0xE0);
    EXPECT_EQ(seg[1].first, 0xC4);
    EXPECT_EQ(seg[2].first, 0xDB);
    EXPECT_EQ(seg[3].first, 0xDA);
    EXPECT_EQ(std::memcmp(&r.out[6], "JFIF", 5), 0);
    // Four tables whose code counts add up to their symbol counts.
    size_t p = seg[1].second + 4;
    const int expected_ids[] = {0x00, 0x01, 0x10, 0x11};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(r.out[p], expected_ids[t]);
        size_t symbols = 0;
        for (int k = 1; k <= 16; k++)
            symbols += r.out[p + static_cast<size_t>(k)];
        // The first two tables (DC) have 12 symbols and the other two (AC) have 162.
        EXPECT_EQ(symbols, t < 2 ? 12u : 162u);
        // A table is an id byte, 16 counts and the symbols. After four of them p must stand
        // exactly on the next segment, which proves the segment length right as well.
        p += 17 + symbols;
    }
    EXPECT_EQ(p, seg[2].second);
    // The last 12 bytes run from the DQT length to EOI, so everything from there on was copied
    // unchanged.
    EXPECT_EQ(Bytes(r.out.end() - 12, r.out.end()), Bytes(frame.end() - 12, frame.end()));
}

TEST_F(BsfTest, MjpegADumpWritesTheOffsetsOfTheSegments)
{
    BsfPtr bsf = make("mjpegadump");
    const Bytes frame = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x03, 0x01, 0xFF, 0xC0, 0x00, 0x03, 0x02,
                         0xFF, 0xDB, 0x00, 0x03, 0x04, 0xFF, 0xC4, 0x00, 0x03, 0x05, 0xFF, 0xDA,
                         0x00, 0x04, 0x06, 0x07, 0x99, 0xFF, 0xD9};
    EXPECT_EQ(run(bsf.get(), frame).ret, MXERROR(EINVAL)); // not MJPEG
    m_avctx->codec_id = MX_CODEC_ID_MJPEG;
    Result r = run(bsf.get(), frame);
    ASSERT_EQ(r.ret, 1);
    ASSERT_EQ(r.out.size(), frame.size() + 44);
    // Reads the big-endian fields of the inserted segment; it captures r by reference, so it
    // follows whatever r holds at the time of the call.
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(r.out[at] << 24 | r.out[at + 1] << 16 | r.out[at + 2] << 8 | r.out[at + 3]);
    };
    EXPECT_EQ(std::memcmp(&r.out[10], "mjpg", 4), 0);
    EXPECT_EQ(be32(14), frame.size() + 44);
    // Each offset points just past its marker in the output; the first DQT counts.
    EXPECT_EQ(be32(26), 2u + 46);
    EXPECT_EQ(be32(30), 17u + 46);
    EXPECT_EQ(be32(34), 7u + 46);
    EXPECT_EQ(be32(38), 22u + 46);
    // The scan data follows the SOS segment, whose length is 4: 22 + 46 + 4 = 72, where the byte
    // 0x99 lies.
    EXPECT_EQ(be32(42), 22u + 46 + 4);
    EXPECT_EQ(r.out[be32(42)], 0x99);
    EXPECT_EQ(r.out[be32(26) - 1], 0xDB);

    // Formatted once already: copied.
    const Bytes formatted = r.out;
    r = run(bsf.get(), formatted);
    // The result is 1 here too: the filter returns a new copy, not a pointer into the packet.
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(r.out, formatted);
    EXPECT_EQ(run(bsf.get(), {0xFF, 0xD8, 0xFF, 0xD9}).ret, MXERROR_INVALIDDATA);
}

TEST_F(BsfTest, Mp3CompAndDecompRoundTripLameFrames)
{
    // MPEG-1 and MPEG-2 layer III: the bit rate search follows the stored
    // version. lame -p protects every frame with a CRC, which decompression
    // must compute again for the frames to come back byte for byte.
    struct Case {
        int rate, kbps;
        const char *args;
    };
    for (const Case &k : {Case{44100, 128, "-t"}, Case{22050, 64, "-t"}, Case{44100, 128, "-t -p"},
                          Case{22050, 64, "-t -p"}}) {
    const int rate = k.rate;
    SCOPED_TRACE(std::to_string(rate) + " " + k.args);
    const Bytes mp3 = kvtest::lame_mp3(rate, k.kbps, 0.5, k.args);
    ASSERT_FALSE(mp3.empty()) << "lame failed or is missing";
    // The compressor of the previous case left its header in the extradata, which would not suit
    // the next version and rate.
    mx_freep(&m_avctx->extradata);
    m_avctx->extradata_size = 0;
    m_avctx->strict_std_compliance = MX_COMPLIANCE_NORMAL;
    const auto frames = kvtest::feed_parser(MX_CODEC_ID_MP3, mp3, mp3.size()).frames;
    ASSERT_GT(frames.size(), 10u);
    m_avctx->channels = 2;
    BsfPtr comp = make("mp3comp");
    EXPECT_EQ(run(comp.get(), frames[0].data).ret, -1); // needs experimental strictness
    m_avctx->strict_std_compliance = MX_COMPLIANCE_EXPERIMENTAL;
    BsfPtr decomp = make("mp3decomp");
    int compressed = 0;
    for (const auto &f : frames) {
        const Result c = run(comp.get(), f.data);
        ASSERT_GE(c.ret, 0);
        if (c.ret == 0)
            continue;
        compressed++;
        // Compression takes off the 4 header bytes, and the 2 CRC bytes as well when the frames
        // are protected.
        EXPECT_EQ(c.out.size(), f.data.size() - (std::string(k.args).find("-p") != std::string::npos ? 6 : 4));
        // The decompressor shares the context and so finds the extradata that the compressor
        // wrote; this is why comp has to run first.
        const Result d = run(decomp.get(), c.out);
        ASSERT_EQ(d.ret, 1);
        EXPECT_EQ(d.out, f.data);
    }
    // The loop passes over frames returned unchanged; this check makes sure there were none.
    EXPECT_EQ(compressed, static_cast<int>(frames.size()));
    // Eleven bytes: the ten characters and the terminating zero.
    EXPECT_EQ(std::memcmp(m_avctx->extradata, "KVCMP3 0.0", 11), 0);
    }
    BsfPtr decomp = make("mp3decomp");
    // A size no bit rate gives.
    EXPECT_EQ(run(decomp.get(), Bytes(7, 0)).ret, -1);
    set_extradata({1, 2, 3});
    // 413 is 417 - 4, the size a compressed 128 kb/s frame at 44100 Hz has, so here the unusable
    // extradata is what gets refused.
    EXPECT_EQ(run(decomp.get(), Bytes(413, 0)).ret, -1);
}

TEST_F(BsfTest, FiltersSurviveDamagedPackets)
{
    const Bytes inputs[] = {{}, {0xFF}, {0xFF, 0xF1}, {0, 0, 0, 1}, Bytes(9, 0xFF), {0xFF, 0xD8, 0xFF, 0xDA}};
    // Otherwise mp3comp would stop at its strictness check and not look at the packets.
    m_avctx->strict_std_compliance = MX_COMPLIANCE_EXPERIMENTAL;
    for (const MxBitStreamFilter *f = nullptr; (f = mx_bitstream_filter_next(f));) {
        for (int codec : {MX_CODEC_ID_H264, MX_CODEC_ID_MJPEG, MX_CODEC_ID_MPEG2VIDEO}) {
            m_avctx->codec_id = static_cast<MxCodecID>(codec);
            // Set anew for each filter and codec, because the filter before may have rewritten it.
            set_extradata({1, 0x42, 0, 0x0A, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68});
            BsfPtr bsf = make(f->name);
            for (const Bytes &in : inputs)
                run(bsf.get(), in, 1, nullptr);
        }
    }
}

} // namespace
