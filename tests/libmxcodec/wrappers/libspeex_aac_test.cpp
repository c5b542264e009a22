// The libspeex encoder and decoder against speexenc and speexdec, and the
// libvo_aacenc encoder: ADTS and global-header streams at the 13 rates,
// checked by faad, the flush frames and the refusals.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_support.h"
#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "test_support.h"

namespace {

using namespace kvaudio;
using kvtest::LogCapture;

// ---- Speex ----

struct SpeexCase {
    const char *name;
    int channels, rate;
    const char *speexenc_args;
    int bit_rate;     // -1: default
    int vbr_quality;  // > 0: qscale
    int complexity;   // -2: default
    Options options;
};

class SpeexStreams : public ::testing::TestWithParam<SpeexCase> {};

// speexenc runs the same library: the same packets; speexdec's samples
// equal the decoder's after the encoder's look-ahead.
TEST_P(SpeexStreams, PacketsEqualSpeexencAndDecodeToSpeexdec)
{
    KV_REQUIRE_TOOL("speexenc");
    KV_REQUIRE_TOOL("speexdec");
    const SpeexCase c = GetParam();
    const Samples s = make_signal(c.channels, c.rate, c.rate / 2, 51);
    EncodeParams p;
    p.channels = c.channels;
    p.sample_rate = c.rate;
    p.bit_rate = c.bit_rate;
    if (c.vbr_quality > 0) {
        p.flags = MX_CODEC_FLAG_QSCALE;
        p.global_quality = c.vbr_quality * 118;
    }
    p.compression_level = c.complexity;
    p.options = c.options;
    const Encoded e = encode("libspeex", p, s);
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.extradata.size(), 80u);

    const auto wav = temp_path("spx.wav"), spx = temp_path("spx.spx"), back = temp_path("spx-back.wav");
    write_wav(wav, s, c.channels, c.rate);
    std::string out;
    ASSERT_EQ(run(std::string("speexenc ") + c.speexenc_args + " " + wav.string() + " " + spx.string(), &out), 0)
        << out;
    std::vector<Bytes> theirs = read_ogg(read_file(spx));
    ASSERT_GT(theirs.size(), 2u);
    theirs.erase(theirs.begin(), theirs.begin() + 2); // header and comments
    ASSERT_GE(theirs.size(), e.packets.size() - 1);
    // speexenc ends its stream its own way: all but the last packet.
    for (size_t i = 0; i + 1 < e.packets.size() && i + 1 < theirs.size(); i++)
        ASSERT_EQ(e.packets[i].data, theirs[i]) << c.name << " packet " << i;

    ASSERT_EQ(run("speexdec " + spx.string() + " " + back.string(), &out), 0) << out;
    const Samples want = read_wav(back);
    const Decoded d = decode("libspeex", 0, 0, e.extradata, payloads(e.packets));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.sample_rate, c.rate);
    // speexdec's output is the decoder's, shifted by a fixed number of
    // samples around the look-ahead; the shift is found, then every sample
    // of the overlap must be equal.
    ASSERT_GT(d.samples.size(), want.size() / 2);
    const long ch = c.channels;
    long found = LONG_MIN;
    for (long shift = -4L * e.delay; shift <= 4L * e.delay && found == LONG_MIN; shift++) {
        const long from_ours = std::max(0L, shift) * ch, from_want = std::max(0L, -shift) * ch;
        const long n = std::min(static_cast<long>(d.samples.size()) - from_ours,
                                static_cast<long>(want.size()) - from_want);
        if (n < static_cast<long>(want.size()) / 2)
            continue;
        if (std::equal(d.samples.begin() + from_ours, d.samples.begin() + from_ours + n, want.begin() + from_want))
            found = shift;
    }
    EXPECT_NE(found, LONG_MIN) << c.name << ": no shift makes the samples equal";
    for (const auto &f : {wav, spx, back})
        std::filesystem::remove(f);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SpeexStreams,
    ::testing::Values(SpeexCase{"nb", 1, 8000, "--narrowband", -1, 0, -2, {}},
                      SpeexCase{"wb", 1, 16000, "--wideband", -1, 0, -2, {}},
                      // speexenc leaves the ultra-wide-band encoder at its own start-up quality
                      // unless asked; the wrapper always sets "cbr_quality" (8).
                      SpeexCase{"uwb", 1, 32000, "--ultra-wideband --quality 8", -1, 0, -2, {}},
                      SpeexCase{"uwb_stereo_vbr", 2, 32000, "--ultra-wideband --vbr --quality 4", -1, 4, -2, {}},
                      SpeexCase{"stereo", 2, 16000, "--wideband", -1, 0, -2, {}},
                      SpeexCase{"vbr", 1, 16000, "--wideband --vbr --quality 6", -1, 6, -2, {}},
                      SpeexCase{"abr", 1, 16000, "--wideband --abr 20000", 20000, 0, -2, {{"abr", "1"}}},
                      SpeexCase{"complexity", 1, 8000, "--narrowband --comp 7", -1, 0, 7, {}},
                      SpeexCase{"nframes", 1, 8000, "--narrowband --nframes 3", -1, 0, -2,
                                {{"frames_per_packet", "3"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Speex, FramesPerPacketAndDrain)
{
    EncodeParams p;
    p.channels = 1;
    p.sample_rate = 8000;
    p.options = {{"frames_per_packet", "3"}};
    // Seven frames: two full packets of three, then one padded.
    const Encoded e = encode("libspeex", p, make_signal(1, 8000, 160 * 7));
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.frame_size, 160);
    ASSERT_EQ(e.packets.size(), 3u);
    EXPECT_EQ(e.packets[0].duration, 480);
    const Decoded d = decode("libspeex", 0, 0, e.extradata, payloads(e.packets));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.samples.size(), 160u * 7);
    // Two frames then the drain: one packet, one terminator.
    const Encoded two = encode("libspeex", p, make_signal(1, 8000, 320));
    ASSERT_EQ(two.packets.size(), 1u);
    EXPECT_EQ(decode("libspeex", 0, 0, two.extradata, payloads(two.packets)).samples.size(), 320u);
}

TEST(Speex, OpenChecksAndDebugReport)
{
    struct Case {
        int channels, rate;
        const char *message;
    };
    const Case cases[] = {
        {3, 8000, "Invalid channels (3). Only stereo and mono are supported\n"},
        {1, 44100, "Sample rate of 44100 Hz is not supported. Resample to 8, 16, or 32 kHz.\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EncodeParams p;
        p.channels = c.channels;
        p.sample_rate = c.rate;
        // The framework refuses rates and layouts outside the codec's lists
        // before the wrapper sees them.
        EXPECT_LT(encode("libspeex", p, make_signal(c.channels, c.rate, 320)).ret, 0) << c.message;
    }
    LogCapture log;
    EncodeParams p;
    p.channels = 2;
    p.sample_rate = 32000;
    const Encoded e = encode("libspeex", p, make_signal(2, 32000, 640));
    ASSERT_EQ(e.ret, 0);
    EXPECT_EQ(e.frame_size, 640);
    for (const char *line : {"channels: 2\n", "mode: ultra-wideband\n", "rate control: CBR\n", "complexity: 3\n",
                             "frame size: 640 samples\n", "frames per packet: 1\n", "packet size: 640\n"})
        EXPECT_TRUE(log.contains(MX_LOG_DEBUG, line)) << line;
}

TEST(Speex, DecoderHeadersAndDamage)
{
    const Encoded e = encode("libspeex", [] {
        EncodeParams p;
        p.channels = 1;
        p.sample_rate = 16000;
        return p;
    }(), make_signal(1, 16000, 3200));
    ASSERT_EQ(e.ret, 0);
    {
        LogCapture log;
        const Decoded d = decode("libspeex", 1, 16000, {}, payloads(e.packets));
        EXPECT_EQ(d.ret, 0);
        EXPECT_TRUE(log.contains(MX_LOG_INFO, "Missing Speex header, assuming defaults.\n"));
        EXPECT_EQ(d.samples.size(), 3200u);
    }
    // The mode number lives at byte 40 of the header, the channels at 48.
    Bytes bad_mode = e.extradata;
    bad_mode[40] = 7;
    {
        LogCapture log;
        EXPECT_EQ(decode("libspeex", 0, 0, bad_mode, {}).ret, MXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Unknown Speex mode 7"));
    }
    // libspeex's header reader caps the channel count at 2.
    Bytes many = e.extradata;
    many[48] = 6;
    const Decoded six = decode("libspeex", 0, 0, many, payloads(e.packets));
    EXPECT_EQ(six.ret, 0);
    EXPECT_EQ(six.channels, 2);
    {
        LogCapture log;
        EXPECT_EQ(decode("libspeex", 3, 16000, {}, {}).ret, MXERROR(EINVAL));
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Only stereo and mono are supported.\n"));
    }
    // Seeded garbage packets: no fault, whatever the library makes of them.
    std::vector<Bytes> junk;
    uint32_t state = 9;
    for (int i = 0; i < 40; i++) {
        Bytes b(1 + i % 70);
        for (auto &v : b) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<uint8_t>(state >> 24);
        }
        junk.push_back(b);
    }
    const Decoded d = decode("libspeex", 0, 0, e.extradata, junk);
    EXPECT_TRUE(d.ret == 0 || d.ret == MXERROR_INVALIDDATA);
}

// ---- AAC ----

constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Fields of an ADTS header (ISO/IEC 13818-7 6.2).
struct Adts {
    bool sync;
    int freq_index, channels, frame_length;
};

Adts parse_adts(const Bytes &b)
{
    if (b.size() < 7)
        return {false, 0, 0, 0};
    return {b[0] == 0xFF && (b[1] & 0xF6) == 0xF0, (b[2] >> 2) & 15, (b[2] & 1) << 2 | b[3] >> 6,
            (b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5};
}

class AacRates : public ::testing::TestWithParam<int> {};

TEST_P(AacRates, AdtsFramesDecodeInFaad)
{
    KV_REQUIRE_TOOL("faad");
    const int rate = GetParam();
    for (int ch : {1, 2}) {
        const int n = rate / 4;
        EncodeParams p;
        p.channels = ch;
        p.sample_rate = rate;
        p.bit_rate = std::min(64000 * ch, rate * ch * 3);
        const Encoded e = encode("libvo_aacenc", p, make_signal(ch, rate, n, 61));
        ASSERT_EQ(e.ret, 0) << rate;
        EXPECT_EQ(e.delay, 1600);
        EXPECT_TRUE(e.extradata.empty());
        // Whole frames, the short last frame and the flush frames.
        const size_t frames = static_cast<size_t>((n + 1023) / 1024);
        const size_t flush = n % 1024 && n % 1024 < 576 ? 1 : 2;
        EXPECT_EQ(e.packets.size(), frames + flush) << rate;
        int index = 0;
        while (kAacRates[index] != rate)
            index++;
        for (const auto &pk : e.packets) {
            const Adts h = parse_adts(pk.data);
            ASSERT_TRUE(h.sync);
            EXPECT_EQ(h.freq_index, index);
            EXPECT_EQ(h.channels, ch);
            EXPECT_EQ(static_cast<size_t>(h.frame_length), pk.data.size());
        }
        const auto aac = temp_path("a.aac"), wav = temp_path("a.wav");
        Bytes file;
        for (const auto &pk : e.packets)
            file.insert(file.end(), pk.data.begin(), pk.data.end());
        write_file(aac, file);
        std::string out;
        ASSERT_EQ(run("faad -q -o " + wav.string() + " " + aac.string(), &out), 0) << out;
        int got_ch = 0, got_rate = 0;
        const Samples d = read_wav(wav, &got_ch, &got_rate);
        // faad writes mono as two equal channels, holds back the first
        // frame, and at 24 kHz and below assumes implicit SBR, which
        // doubles its output rate.
        const int sbr = rate <= 24000 ? 2 : 1;
        EXPECT_EQ(got_ch, 2);
        EXPECT_EQ(got_rate, rate * sbr);
        EXPECT_EQ(d.size(), (e.packets.size() - 1) * 1024 * 2 * sbr);
        std::filesystem::remove(aac);
        std::filesystem::remove(wav);
    }
}

// vo-aacenc itself refuses 7350 Hz (see Aac.Refusals).
INSTANTIATE_TEST_SUITE_P(Rates, AacRates, ::testing::ValuesIn(kAacRates, kAacRates + 12));

TEST(Aac, GlobalHeader)
{
    struct Case {
        int rate, channels;
        uint8_t b0, b1;
    };
    for (const Case c : {Case{44100, 2, 0x12, 0x10}, Case{48000, 1, 0x11, 0x88}, Case{8000, 2, 0x15, 0x90}}) {
        EncodeParams p;
        p.channels = c.channels;
        p.sample_rate = c.rate;
        p.bit_rate = 64000;
        p.flags = MX_CODEC_FLAG_GLOBAL_HEADER;
        const Encoded e = encode("libvo_aacenc", p, make_signal(c.channels, c.rate, 4096));
        ASSERT_EQ(e.ret, 0);
        ASSERT_EQ(e.extradata, (Bytes{c.b0, c.b1})) << c.rate;
        for (const auto &pk : e.packets)
            EXPECT_FALSE(parse_adts(pk.data).sync);
    }
}

TEST(Aac, FlushFramesAreSilence)
{
    // A short last frame is coded padded with silence and the flush frames
    // after it are silence: the packets equal those of the same input
    // padded to whole frames.
    EncodeParams p;
    p.channels = 2;
    p.sample_rate = 44100;
    p.bit_rate = 128000;
    const int n = 1024 * 8 + 700;
    const Samples s = make_signal(2, 44100, n, 5, 0.9);
    Samples padded = s;
    padded.resize(static_cast<size_t>(1024 * 9) * 2, 0);
    const Encoded shorter = encode("libvo_aacenc", p, s);
    const Encoded whole = encode("libvo_aacenc", p, padded);
    ASSERT_EQ(shorter.ret, 0);
    ASSERT_EQ(shorter.packets.size(), 9u + 2u);
    ASSERT_EQ(whole.packets.size(), 9u + 2u);
    for (size_t i = 0; i < whole.packets.size(); i++)
        EXPECT_EQ(shorter.packets[i].data, whole.packets[i].data) << "packet " << i;
    EXPECT_EQ(whole.packets[0].pts, -1600);
    // A last frame below 576 samples needs one flush frame less.
    EXPECT_EQ(encode("libvo_aacenc", p, make_signal(2, 44100, 1024 * 8 + 100, 5, 0.9)).packets.size(), 9u + 1u);
}

TEST(Aac, Refusals)
{
    LogCapture log;
    EncodeParams p;
    p.channels = 2;
    p.sample_rate = 44000;
    p.bit_rate = 128000;
    // 44000 Hz is outside the codec's list: the framework refuses it.
    EXPECT_LT(encode("libvo_aacenc", p, make_signal(2, 44000, 2048)).ret, 0);
    // 7350 Hz is in the list, but the library does not take it.
    p.sample_rate = 7350;
    p.bit_rate = 16000;
    EXPECT_EQ(encode("libvo_aacenc", p, make_signal(2, 7350, 2048)).ret, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Unable to set encoding parameters\n"));
}

} // namespace
