// The libgsm, libgsm_ms, libopencore_amrnb, libopencore_amrwb and
// libvo_amrwbenc wrappers: packets against toast's and sox's, decoding
// against untoast and sox (no dither: -D -R), mode choice, the drain of the
// narrow-band encoder, refusals and damaged packets.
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

// Checks the speech codec wrappers by comparison with command-line tools. A seeded signal is
// encoded by codec name; where a tool can encode the same format, its output must equal the
// packets byte for byte, and decoded samples must equal what untoast or sox reads back. Small
// helpers convert between packets, sample arrays and the tools' file layouts, so both sides meet
// as plain vectors. Further tests take the error paths, pairing a return code with the text caught
// by a LogCapture set up before the codec is opened. The frame size tables serve both to split
// files and to build garbage frames.
Bytes concat(const std::vector<EncodedPacket> &packets, size_t count = SIZE_MAX)
{
    Bytes b;
    for (size_t i = 0; i < packets.size() && i < count; i++)
        b.insert(b.end(), packets[i].data.begin(), packets[i].data.end());
    return b;
}

// Cuts a stream into packets of size bytes. A shorter remainder is dropped: 200 bytes at size 65
// give three packets and lose 5 bytes. size must not be zero, or pos would not move.
std::vector<Bytes> split_fixed(const Bytes &b, size_t size)
{
    std::vector<Bytes> v;
    for (size_t pos = 0; pos + size <= b.size(); pos += size)
        v.emplace_back(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + size));
    return v;
}

// Takes headerless tool output as samples in the host's byte order. The count rounds down, so an
// odd last byte is ignored.
Samples raw_s16(const Bytes &b)
{
    Samples s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

Bytes raw_bytes(const Samples &s)
{
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// The data chunk of a RIFF file, whatever its codec.
Bytes wav_data(const Bytes &b)
{
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        // Chunk sizes are little-endian. The top byte is widened before its shift because a value
        // of 128 or more shifted by 24 does not fit in int.
        const uint32_t size = b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 | static_cast<uint32_t>(b[pos + 7]) << 24;
        // The end is clamped to the file, so a size field larger than what is left yields the
        // bytes present instead of reading past the buffer.
        if (std::memcmp(&b[pos], "data", 4) == 0)
            return Bytes(b.begin() + static_cast<long>(pos + 8),
                         b.begin() + static_cast<long>(std::min<size_t>(b.size(), pos + 8 + size)));
        // RIFF pads odd chunks to an even length without counting the pad byte: a chunk of 65
        // bytes moves pos by 8 + 65 + 1 = 74.
        pos += 8 + size + (size & 1);
    }
    return {};
}

// Sets one channel on top of the EncodeParams defaults; tests of refusals overwrite channels
// afterwards. A bit_rate of -1 would ask for the codec's default, while 0 is a value of its own.
EncodeParams mono(int rate, int bit_rate)
{
    EncodeParams p;
    p.channels = 1;
    p.sample_rate = rate;
    p.bit_rate = bit_rate;
    return p;
}

// ---- GSM ----

TEST(Gsm, PacketsEqualToastAndSox)
{
    KV_REQUIRE_TOOL("toast");
    KV_REQUIRE_TOOL("sox");
    // Whole frames of 160 samples, so that 8000 samples give exactly 50 packets and nobody has to
    // pad a partial last frame.
    const Samples s = make_signal(1, 8000, 160 * 50, 21);
    const Encoded e = encode("libgsm", mono(8000, 13000), s);
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.packets.size(), 50u);
    for (const auto &p : e.packets)
        ASSERT_EQ(p.data.size(), 33u);
    const auto raw = temp_path("gsm.raw"), toast = temp_path("gsm.raw.gsm"), wav = temp_path("gsm.wav"),
               sox_gsm = temp_path("sox.gsm");
    write_file(raw, raw_bytes(s));
    ASSERT_EQ(run("toast -l -c " + raw.string() + " > " + toast.string()), 0);
    EXPECT_EQ(concat(e.packets), read_file(toast));
    write_wav(wav, s, 1, 8000);
    ASSERT_EQ(run("sox -D -R " + wav.string() + " " + sox_gsm.string()), 0);
    EXPECT_EQ(concat(e.packets), read_file(sox_gsm));
    for (const auto &f : {raw, toast, wav, sox_gsm})
        std::filesystem::remove(f);
}

TEST(Gsm, DecodesToUntoastSamples)
{
    KV_REQUIRE_TOOL("untoast");
    const Samples s = make_signal(1, 8000, 160 * 40, 22);
    const Encoded e = encode("libgsm", mono(8000, 0), s);
    ASSERT_EQ(e.ret, 0);
    const auto gsm = temp_path("u.gsm"), raw = temp_path("u.raw");
    write_file(gsm, concat(e.packets));
    ASSERT_EQ(run("untoast -l -c " + gsm.string() + " > " + raw.string()), 0);
    const Samples want = raw_s16(read_file(raw));
    // Channels and rate are passed as 0, so the 1 and 8000 checked below have to come from the
    // decoder itself.
    const Decoded d = decode("libgsm", 0, 0, {}, payloads(e.packets));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.sample_rate, 8000);
    EXPECT_EQ(d.samples, want);
    // Equality with untoast would also hold if both decoded a useless stream, so a low floor on
    // the ratio ties the result to the input signal.
    EXPECT_GT(snr_db(s, d.samples, 0, 0, s.size()), 5.0);
    std::filesystem::remove(gsm);
    std::filesystem::remove(raw);
}

// WAV49: sox writes and reads the same 65-byte blocks.
TEST(GsmMs, BlocksEqualSoxAndDecodeToSoxSamples)
{
    KV_REQUIRE_TOOL("sox");
    // A block covers two GSM frames: 2 * 160 = 320 samples in 65 bytes, one byte less than two
    // separate 33-byte frames.
    const Samples s = make_signal(1, 8000, 320 * 30, 23);
    const Encoded e = encode("libgsm_ms", mono(8000, 13000), s);
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.frame_size, 320);
    ASSERT_EQ(e.packets.size(), 30u);
    for (const auto &p : e.packets)
        ASSERT_EQ(p.data.size(), 65u);
    const auto wav = temp_path("ms.wav"), gsmwav = temp_path("ms-gsm.wav"), back = temp_path("ms-back.wav");
    write_wav(wav, s, 1, 8000);
    ASSERT_EQ(run("sox -D -R " + wav.string() + " -e gsm-full-rate " + gsmwav.string()), 0);
    const Bytes sox_blocks = wav_data(read_file(gsmwav));
    EXPECT_EQ(concat(e.packets), sox_blocks);

    ASSERT_EQ(run("sox -D -R " + gsmwav.string() + " -e signed -b 16 " + back.string()), 0);
    const Samples want = read_wav(back);
    const Decoded d = decode("libgsm_ms", 1, 8000, {}, split_fixed(sox_blocks, 65), 65);
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.samples, want);
    for (const auto &f : {wav, gsmwav, back})
        std::filesystem::remove(f);
}

TEST(Gsm, OpenChecks)
{
    struct Case {
        const char *codec;
        int channels, rate, bit_rate, strict;
        bool opens;
        const char *message;
    };
    // strict decides whether a mismatch is fatal: at 0 a wrong sample rate is refused, at -1 the
    // encoder opens yet logs the same error. A wrong bit rate likewise opens at -2. 13200 and 0
    // both open at 0 although neither is 13000.
    const Case cases[] = {
        {"libgsm", 2, 8000, 13000, 0, false, "Mono required for GSM, got 2 channels\n"},
        {"libgsm", 1, 16000, 13000, 0, false, "Sample rate 8000Hz required for GSM, got 16000Hz\n"},
        {"libgsm", 1, 16000, 13000, -1, true, "Sample rate 8000Hz required for GSM, got 16000Hz\n"},
        {"libgsm_ms", 1, 8000, 128000, 0, false, "Bitrate 13000bps required for GSM, got 128000bps\n"},
        {"libgsm_ms", 1, 8000, 128000, -2, true, "Bitrate 13000bps required for GSM, got 128000bps\n"},
        {"libgsm", 1, 8000, 13200, 0, true, nullptr},
        {"libgsm_ms", 1, 8000, 0, 0, true, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EncodeParams p = mono(c.rate, c.bit_rate);
        p.channels = c.channels;
        p.strict = c.strict;
        const Encoded e = encode(c.codec, p, make_signal(c.channels, c.rate, 640));
        EXPECT_EQ(e.ret == 0, c.opens) << c.codec << " " << c.rate << " " << c.bit_rate;
        // A null message means that the log is left unchecked, not that it must be empty.
        if (c.message) {
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
        }
    }
    LogCapture log;
    // There are no packets, so the -1 has to come from open.
    EXPECT_EQ(decode("libgsm", 2, 8000, {}, {}).ret, -1);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Mono required for GSM, got 2 channels\n"));
}

TEST(Gsm, ShortAndDamagedPackets)
{
    for (const char *name : {"libgsm", "libgsm_ms"}) {
        LogCapture log;
        // 20 bytes are too few for both codecs, which take 33 and 65. The 0xD0 fill gives libgsm a
        // valid signature nibble, so that its refusal is about the length.
        const Decoded d = decode(name, 1, 8000, {}, {Bytes(20, 0xD0)});
        EXPECT_EQ(d.ret, MXERROR_INVALIDDATA) << name;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Packet is too small\n")) << name;
    }
    // Garbage of the right size decodes to something, without a fault.
    std::vector<Bytes> junk;
    // A linear congruential generator with a fixed seed, so a failure repeats exactly. The
    // unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of
    // such a generator have short periods.
    uint32_t state = 3;
    for (int i = 0; i < 20; i++) {
        Bytes b(65);
        for (auto &v : b) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<uint8_t>(state >> 24);
        }
        junk.push_back(b);
    }
    EXPECT_EQ(decode("libgsm_ms", 1, 8000, {}, junk, 65).ret, 0);
    // A plain GSM frame starts with the signature nibble 0xD; without it
    // the library refuses the frame.
    for (auto &b : junk)
        b.resize(33);
    EXPECT_EQ(decode("libgsm", 1, 8000, {}, junk, 33).ret, -1);
    // The high nibble is replaced and the low one kept: 0x3A becomes 0xDA. The other bytes stay
    // the same junk, which shows that the refusal above came from the signature.
    for (auto &b : junk)
        b[0] = static_cast<uint8_t>(0xD0 | (b[0] & 0x0F));
    EXPECT_EQ(decode("libgsm", 1, 8000, {}, junk, 33).ret, 0);
}

// ---- AMR ----

constexpr uint8_t kNbSizes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
// Both tables hold the number of bytes after the table-of-contents byte, indexed by frame type.
// Sixteen entries cover whatever a 4-bit type can hold, so frame_bytes needs no bounds check; a 0
// means that the frame is its first byte alone.
constexpr uint8_t kWbSizes[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5, 0, 0, 0, 0, 0};

// The bytes of a storage frame from its table-of-contents byte.
size_t frame_bytes(bool wide, uint8_t toc)
{
    // The type sits in bits 3 to 6. 0x3C gives type 7, so 1 + 31 = 32 bytes in narrow band; 0x44
    // gives type 8, so 1 + 60 = 61 bytes in wide band.
    const unsigned type = (toc >> 3) & 15u;
    return 1u + (wide ? kWbSizes[type] : kNbSizes[type]);
}

// The frames of an RFC 4867 storage file after its magic.
std::vector<Bytes> amr_frames(const Bytes &file, bool wide)
{
    const size_t magic = wide ? 9 : 6;
    std::vector<Bytes> v;
    size_t pos = magic;
    while (pos < file.size()) {
        const size_t size = frame_bytes(wide, file[pos]);
        // Drops a frame cut off by the end of the file. frame_bytes returns at least 1, so pos
        // advances in every round and the loop ends.
        if (pos + size > file.size())
            break;
        v.emplace_back(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + size));
        pos += size;
    }
    return v;
}

// Packets already begin with their table-of-contents byte, so the magic followed by the joined
// packets is a complete storage file.
Bytes amr_file(const std::vector<EncodedPacket> &packets, bool wide)
{
    const std::string magic = wide ? "#!AMR-WB\n" : "#!AMR\n";
    Bytes b(magic.begin(), magic.end());
    const Bytes frames = concat(packets);
    b.insert(b.end(), frames.begin(), frames.end());
    return b;
}

// mode is both the number given to sox with -C and the frame type expected in the packets;
// bit_rate is the rate that makes our encoder choose it.
struct NbCase {
    int mode, bit_rate;
};

class AmrNbModes : public ::testing::TestWithParam<NbCase> {};

// sox's amr-nb writer runs opencore-amrnb on the same frames; the encoder
// adds one silent frame when drained after whole frames.
TEST_P(AmrNbModes, FramesEqualSoxAndDecodeToSoxSamples)
{
    KV_REQUIRE_TOOL("sox");
    const NbCase c = GetParam();
    const Samples s = make_signal(1, 8000, 160 * 40, 31);
    const Encoded e = encode("libopencore_amrnb", mono(8000, c.bit_rate), s);
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.packets.size(), 41u);
    for (const auto &p : e.packets)
        EXPECT_EQ((p.data[0] >> 3) & 15, c.mode);
    const auto wav = temp_path("nb.wav"), amr = temp_path("nb.amr"), back = temp_path("nb-back.wav"),
               ours = temp_path("ours.amr");
    write_wav(wav, s, 1, 8000);
    ASSERT_EQ(run("sox -D -R " + wav.string() + " -C " + std::to_string(c.mode) + " -t amr-nb " + amr.string()), 0);
    const std::vector<Bytes> theirs = amr_frames(read_file(amr), false);
    ASSERT_EQ(theirs.size(), 40u);
    // The loop runs over sox's 40 frames, so our 41st, from the drain, is not compared, though its
    // mode is checked above.
    for (size_t i = 0; i < theirs.size(); i++)
        EXPECT_EQ(e.packets[i].data, theirs[i]) << "frame " << i;

    // The decoder against sox's decoding of the same file.
    ASSERT_EQ(run("sox -D -R -t amr-nb " + amr.string() + " -e signed -b 16 " + back.string()), 0);
    const Samples want = read_wav(back);
    const Decoded d = decode("libopencore_amrnb", 0, 0, {}, theirs);
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.sample_rate, 8000);
    EXPECT_EQ(d.samples, want);
    // Our own file reads in sox.
    write_file(ours, amr_file(e.packets, false));
    std::string out;
    EXPECT_EQ(run("sox -t amr-nb " + ours.string() + " -n stat", &out), 0) << out;
    for (const auto &f : {wav, amr, back, ours})
        std::filesystem::remove(f);
}

INSTANTIATE_TEST_SUITE_P(Modes, AmrNbModes,
                         ::testing::Values(NbCase{0, 4750}, NbCase{2, 5900}, NbCase{5, 7950}, NbCase{7, 12200}));

TEST(AmrNb, ModeChoiceAndWarning)
{
    const Samples s = make_signal(1, 8000, 320);
    {
        LogCapture log;
        const Encoded e = encode("libopencore_amrnb", mono(8000, 12200), s);
        ASSERT_EQ(e.ret, 0);
        EXPECT_EQ((e.packets[0].data[0] >> 3) & 15, 7);
        for (const auto &l : log.lines())
            EXPECT_EQ(l.text.find("bitrate not supported"), std::string::npos);
    }
    {
        LogCapture log;
        // 12000 lies 200 from 12200 and 1800 from 10200, so mode 7 is chosen again, this time with
        // a warning.
        const Encoded e = encode("libopencore_amrnb", mono(8000, 12000), s);
        ASSERT_EQ(e.ret, 0);
        EXPECT_EQ((e.packets[0].data[0] >> 3) & 15, 7);
        EXPECT_TRUE(log.contains(MX_LOG_WARNING,
                                 "bitrate not supported: use one of 4.75k, 5.15k, 5.90k, 6.70k, 7.40k, 7.95k, "
                                 "10.20k, 12.20k, using 12.20k\n"));
    }
    {
        // Equally near 5150 and 5900: the first.
        const Encoded e = encode("libopencore_amrnb", mono(8000, 5525), s);
        ASSERT_EQ(e.ret, 0);
        EXPECT_EQ((e.packets[0].data[0] >> 3) & 15, 1);
    }
}

TEST(AmrNb, DrainAfterShortLastFrame)
{
    struct Case {
        int last;
        size_t packets;
    };
    // The delay of 50 samples decides whether the drain adds a frame. A last frame of 100 leaves
    // room for it, as 100 + 50 = 150 fits in 160, so three packets suffice; 120 + 50 = 170 does
    // not fit and a fourth packet follows.
    for (const Case c : {Case{100, 3}, Case{120, 4}, Case{160, 4}}) {
        const Samples s = make_signal(1, 8000, 320 + c.last);
        const Encoded e = encode("libopencore_amrnb", mono(8000, 12200), s);
        ASSERT_EQ(e.ret, 0);
        EXPECT_EQ(e.packets.size(), c.packets) << c.last;
        EXPECT_EQ(e.delay, 50);
        // Timestamps start at minus the delay, so that decoded samples line up with the input's
        // times.
        EXPECT_EQ(e.packets[0].pts, -50);
        EXPECT_EQ(e.packets[0].duration, 160);
    }
}

TEST(Amr, Refusals)
{
    struct Case {
        const char *codec;
        int channels, rate;
        const char *message;
    };
    const Case cases[] = {
        {"libopencore_amrnb", 1, 16000, "Only 8000Hz sample rate supported\n"},
        {"libopencore_amrnb", 2, 8000, "Only mono supported\n"},
        {"libvo_amrwbenc", 1, 8000, "Only 16000Hz sample rate supported\n"},
        {"libvo_amrwbenc", 2, 16000, "Only mono supported\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EncodeParams p = mono(c.rate, 12200);
        p.channels = c.channels;
        EXPECT_EQ(encode(c.codec, p, make_signal(c.channels, c.rate, 320)).ret, MXERROR(ENOSYS)) << c.message;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
    for (const char *name : {"libopencore_amrnb", "libopencore_amrwb"}) {
        LogCapture log;
        EXPECT_EQ(decode(name, 2, 0, {}, {}).ret, MXERROR(ENOSYS));
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, std::string(name[15] == 'n' ? "amr_nb" : "amr_wb") +
                                                   ": multichannel decoding not supported\n"));
    }
}

TEST(Amr, ShortFrames)
{
    struct Case {
        const char *codec;
        Bytes packet;
        const char *message;
    };
    // The lengths in the messages count the first byte: 0x04 is type 0, so 1 + 12 = 13, and 0x0C
    // is type 1, so 1 + 23 = 24.
    const Case cases[] = {
        {"libopencore_amrnb", Bytes{0x3C, 1, 2, 3}, "amr frame too short (4, should be 32)\n"},
        {"libopencore_amrnb", Bytes{0x04}, "amr frame too short (1, should be 13)\n"},
        {"libopencore_amrwb", Bytes{0x44, 0, 0}, "amr frame too short (3, should be 61)\n"},
        {"libopencore_amrwb", Bytes{0x0C}, "amr frame too short (1, should be 24)\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(decode(c.codec, 0, 0, {}, {c.packet}).ret, MXERROR_INVALIDDATA) << c.message;
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
    }
    // Seeded garbage frames of the sizes their types claim.
    for (bool wide : {false, true}) {
        std::vector<Bytes> junk;
        uint32_t state = 17;
        for (int i = 0; i < 50; i++) {
            state = state * 1664525u + 1013904223u;
            // Narrow band is limited to the speech modes 0 to 7; wide band takes types 0 to 15,
            // including those whose frame is one byte long.
            const int mode = static_cast<int>(state >> 28) & (wide ? 15 : 7);
            Bytes b(frame_bytes(wide, static_cast<uint8_t>(mode << 3)));
            // The type must match the length chosen above, or the frame could be refused as too
            // short. The 4 sets the quality bit, which marks the frame as undamaged.
            b[0] = static_cast<uint8_t>(mode << 3 | 4);
            for (size_t k = 1; k < b.size(); k++) {
                state = state * 1664525u + 1013904223u;
                b[k] = static_cast<uint8_t>(state >> 24);
            }
            junk.push_back(b);
        }
        EXPECT_EQ(decode(wide ? "libopencore_amrwb" : "libopencore_amrnb", 0, 0, {}, junk).ret, 0);
    }
}

// Wide band: the encoder's frames as .awb decode in sox (which has no
// wide-band encoder of its own), and the wrapper decodes them to sox's
// samples.
TEST(AmrWb, EncoderFramesReadInSoxAndDecoderMatchesSox)
{
    KV_REQUIRE_TOOL("sox");
    const Samples s = make_signal(1, 16000, 320 * 30, 41);
    for (int mode : {0, 2, 8}) {
        constexpr int kRates[] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};
        const Encoded e = encode("libvo_amrwbenc", mono(16000, kRates[mode]), s);
        ASSERT_EQ(e.ret, 0);
        // This encoder adds no packet when drained after whole frames, unlike the narrow-band one.
        ASSERT_EQ(e.packets.size(), 30u);
        EXPECT_EQ(e.packets[0].pts, -80);
        for (const auto &p : e.packets)
            EXPECT_EQ((p.data[0] >> 3) & 15, mode);
        const auto ours = temp_path("ours.awb"), wav = temp_path("ours-back.wav");
        write_file(ours, amr_file(e.packets, true));
        ASSERT_EQ(run("sox -D -R -t amr-wb " + ours.string() + " -e signed -b 16 " + wav.string()), 0);
        const Samples back = read_wav(wav);
        EXPECT_EQ(back.size(), s.size());
        // At -3 dB the error has about twice the power of the signal. The bound is this loose
        // because both offsets are 0, so the delayed output is compared unaligned.
        EXPECT_GT(snr_db(s, back, 0, 0, s.size()), -3.0); // codec delay left in
        // The wrapper decodes its own frames to sox's samples.
        const Decoded d = decode("libopencore_amrwb", 0, 0, {}, payloads(e.packets));
        ASSERT_EQ(d.ret, 0);
        EXPECT_EQ(d.sample_rate, 16000);
        EXPECT_EQ(d.samples, back);
        std::filesystem::remove(ours);
        std::filesystem::remove(wav);
    }
}

TEST(AmrWb, ModeWarning)
{
    LogCapture log;
    // 24000 is above the top rate; 23850 is nearest, 150 away, which is mode 8.
    const Encoded e = encode("libvo_amrwbenc", mono(16000, 24000), make_signal(1, 16000, 640));
    ASSERT_EQ(e.ret, 0);
    EXPECT_EQ((e.packets[0].data[0] >> 3) & 15, 8);
    EXPECT_TRUE(log.contains(MX_LOG_WARNING,
                             "bitrate not supported: use one of 6.60k, 8.85k, 12.65k, 14.25k, 15.85k, 18.25k, "
                             "19.85k, 23.05k, 23.85k, using 23.85k\n"));
}

} // namespace
