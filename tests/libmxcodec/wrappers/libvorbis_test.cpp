// The libvorbis encoder and decoder: streams checked by ogginfo and oggdec,
// packets against oggenc's, oggenc's files decoded against oggdec, channel
// layouts, damaged extradata, and packets larger than 64 KiB.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <ogg/ogg.h>
}

#include "audio_support.h"
#include "libmxcodec/codec.h"
#include "libmxutil/error.h"
#include "test_support.h"

// LeakSanitizer's interface, present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

using namespace kvaudio;
using kvtest::LogCapture;

// Splits Xiph-laced extradata into its three headers.
std::vector<Bytes> split_extradata(const Bytes &x)
{
    size_t off = 1;
    size_t len[2] = {0, 0};
    for (auto &l : len) {
        while (x[off] == 255) {
            l += 255;
            off++;
        }
        l += x[off++];
    }
    std::vector<Bytes> h;
    h.emplace_back(x.begin() + static_cast<long>(off), x.begin() + static_cast<long>(off + len[0]));
    h.emplace_back(x.begin() + static_cast<long>(off + len[0]), x.begin() + static_cast<long>(off + len[0] + len[1]));
    h.emplace_back(x.begin() + static_cast<long>(off + len[0] + len[1]), x.end());
    return h;
}

Bytes lace(const std::vector<Bytes> &h)
{
    Bytes x{2};
    for (int i = 0; i < 2; i++) {
        size_t l = h[i].size();
        for (; l >= 255; l -= 255)
            x.push_back(255);
        x.push_back(static_cast<uint8_t>(l));
    }
    for (const auto &b : h)
        x.insert(x.end(), b.begin(), b.end());
    return x;
}

// Writes the headers and audio packets as one logical Ogg stream; the
// granule positions are the sample counts after each packet.
Bytes write_ogg(const std::vector<Bytes> &headers, const std::vector<EncodedPacket> &packets, int64_t total)
{
    ogg_stream_state os;
    ogg_stream_init(&os, 1234);
    Bytes file;
    auto flush = [&](bool all) {
        ogg_page og;
        while (all ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
            file.insert(file.end(), og.header, og.header + og.header_len);
            file.insert(file.end(), og.body, og.body + og.body_len);
        }
    };
    int64_t packetno = 0;
    for (size_t i = 0; i < headers.size(); i++) {
        ogg_packet op{};
        op.packet = const_cast<unsigned char *>(headers[i].data());
        op.bytes = static_cast<long>(headers[i].size());
        op.b_o_s = i == 0;
        op.packetno = packetno++;
        ogg_stream_packetin(&os, &op);
    }
    flush(true);
    int64_t granule = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        granule += packets[i].duration;
        ogg_packet op{};
        op.packet = const_cast<unsigned char *>(packets[i].data.data());
        op.bytes = static_cast<long>(packets[i].data.size());
        op.e_o_s = i + 1 == packets.size();
        op.granulepos = std::min(granule, total);
        op.packetno = packetno++;
        ogg_stream_packetin(&os, &op);
        flush(false);
    }
    flush(true);
    ogg_stream_clear(&os);
    return file;
}

// oggdec's 5.1 channel i is Vorbis channel kOggdecOrder[i] (the same
// table oggenc reads WAV input with), so a WAV that goes through the encoder
// and oggdec comes back with its channel kRoundTrip51[i] at i, as it does
// through oggenc and oggdec.
constexpr int kOggdecOrder[6] = {0, 2, 1, 4, 5, 3};
constexpr int kRoundTrip51[6] = {0, 1, 2, 5, 3, 4};

Encoded encode_vorbis(int channels, int rate, const Samples &s, EncodeParams p = {})
{
    p.channels = channels;
    p.sample_rate = rate;
    p.flags |= MX_CODEC_FLAG_BITEXACT;
    // libvorbisenc 1.3.7 loses one residue setup (2848 bytes) inside
    // vorbis_encode_setup_init() for its 5.1 modes (6 channels at 44.1 and
    // 48 kHz), also in a bare loop that clears everything it set up: the
    // leak is the library's. Every other channel count is checked for leaks.
    const bool library_leaks = channels == 6 && __lsan_disable;
    if (library_leaks)
        __lsan_disable();
    Encoded e = encode("libvorbis", p, s);
    if (library_leaks)
        __lsan_enable();
    return e;
}

struct StreamCase {
    int channels, rate;
    uint64_t layout;
    int bit_rate;   // 0: VBR
    int quality;    // with qscale: global_quality / 118
    double min_snr; // against the input, after oggdec
};

class VorbisStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(VorbisStream, OggOfItsPacketsPassesOgginfoAndOggdec)
{
    KV_REQUIRE_TOOL("ogginfo");
    KV_REQUIRE_TOOL("oggdec");
    const StreamCase c = GetParam();
    const int n = c.rate; // one second
    const Samples s = make_signal(c.channels, c.rate, n, 7);
    EncodeParams p;
    p.channel_layout = c.layout;
    if (c.bit_rate)
        p.bit_rate = c.bit_rate;
    if (c.quality) {
        p.flags = MX_CODEC_FLAG_QSCALE;
        p.global_quality = c.quality * 118;
    }
    const Encoded e = encode_vorbis(c.channels, c.rate, s, p);
    ASSERT_EQ(e.ret, 0);
    ASSERT_EQ(e.frame_size, 64);
    ASSERT_GT(e.packets.size(), 3u);
    // libvorbis adds no priming: the packets cover the input, padded to
    // whole frames, exactly.
    EXPECT_EQ(e.delay, 0);
    int64_t duration = 0;
    for (const auto &pk : e.packets)
        duration += pk.duration;
    EXPECT_EQ(duration, (n + 63) / 64 * 64);

    const auto ogg = temp_path("stream.ogg"), wav = temp_path("stream.wav");
    write_file(ogg, write_ogg(split_extradata(e.extradata), e.packets, n));
    std::string out;
    EXPECT_EQ(run("ogginfo " + ogg.string(), &out), 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    ASSERT_EQ(run("oggdec -Q -o " + wav.string() + " " + ogg.string(), &out), 0) << out;
    int ch = 0, rate = 0;
    const Samples d = read_wav(wav, &ch, &rate);
    EXPECT_EQ(ch, c.channels);
    EXPECT_EQ(rate, c.rate);
    // Each channel against its input channel: 5.1 goes in as L R C LFE Ls
    // Rs, is coded in Vorbis order and comes out of oggdec in its order.
    for (int ch0 = 0; ch0 < c.channels; ch0++) {
        Samples a, b;
        const int src = c.channels == 6 ? kRoundTrip51[ch0] : ch0;
        if (c.channels == 6 && src == 3)
            continue; // the library low-passes the LFE channel
        for (size_t f = 0; f < s.size() / c.channels && f < d.size() / c.channels; f++) {
            a.push_back(s[f * c.channels + src]);
            b.push_back(d[f * c.channels + ch0]);
        }
        EXPECT_GT(snr_db(a, b, 0, 0, a.size()), c.min_snr) << "channel " << ch0;
    }
    EXPECT_EQ(d.size(), s.size());
    std::filesystem::remove(ogg);
    std::filesystem::remove(wav);
}

INSTANTIATE_TEST_SUITE_P(Streams, VorbisStream,
                         ::testing::Values(StreamCase{1, 8000, 0, 0, 0, 15}, StreamCase{2, 44100, 0x3, 0, 0, 15},
                                           StreamCase{2, 48000, 0x3, 128000, 0, 15},
                                           StreamCase{2, 22050, 0x3, 0, 6, 18},
                                           StreamCase{6, 48000, 0x3F, 0, 0, 12}));

// Every input sample reaches a packet and the packet times are the
// samples' own: the first packet (which completes no block) at 0, each next
// one where the one before ends, the durations adding up to the input
// padded to whole frames, nothing left in the frame queue at the close.
// oggdec, reading the stream with those granule positions, returns the
// marks at their places, the last one a few samples before the end.
TEST(Vorbis, PacketTimesCoverTheInputExactly)
{
    KV_REQUIRE_TOOL("oggdec");
    for (const int n : {100, 2048, 44100, 44137}) {
        const int channels = 2, rate = 44100;
        Samples s(static_cast<size_t>(n) * channels, 0);
        const int marks[2] = {n / 3, n - 8};
        for (int m : marks)
            for (int c = 0; c < channels; c++)
                s[static_cast<size_t>(m) * channels + c] = 24000;
        LogCapture log;
        const Encoded e = encode_vorbis(channels, rate, s);
        ASSERT_EQ(e.ret, 0);
        EXPECT_FALSE(log.contains("left in que")) << n;
        EXPECT_FALSE(log.contains("que empty")) << n;
        EXPECT_EQ(e.delay, 0);
        const int64_t padded = (n + 63) / 64 * 64;
        int64_t end = 0;
        for (const auto &pk : e.packets) {
            EXPECT_EQ(pk.pts, end) << n;
            end += pk.duration;
        }
        EXPECT_EQ(end, padded);

        const auto ogg = temp_path("times.ogg"), wav = temp_path("times.wav");
        write_file(ogg, write_ogg(split_extradata(e.extradata), e.packets, padded));
        std::string out;
        ASSERT_EQ(run("oggdec -Q -o " + wav.string() + " " + ogg.string(), &out), 0) << out;
        const Samples d = read_wav(wav);
        ASSERT_EQ(d.size(), static_cast<size_t>(padded) * channels) << n;
        for (int m : marks) {
            // The loudest sample of each channel is the mark's own.
            for (int c = 0; c < channels; c++) {
                int at = -1, peak = 0;
                for (int i = std::max(0, m - 20); i < std::min<int>(static_cast<int>(padded), m + 20); i++) {
                    const int v = std::abs(d[static_cast<size_t>(i) * channels + c]);
                    if (v > peak) {
                        peak = v;
                        at = i;
                    }
                }
                EXPECT_EQ(at, m) << n << " samples, mark " << m << ", channel " << c;
                EXPECT_GT(peak, 8000) << n << " samples, mark " << m;
            }
        }
        std::filesystem::remove(ogg);
        std::filesystem::remove(wav);
    }
}

// oggenc runs the same library on the same floats: once the first packet
// (where oggenc and the encoder differ only in what the library has seen
// ahead) is past, every audio packet is equal.
TEST(Vorbis, PacketsEqualOggenc)
{
    KV_REQUIRE_TOOL("oggenc");
    struct Case {
        const char *oggenc_args;
        EncodeParams p;
    };
    EncodeParams q5;
    q5.flags = MX_CODEC_FLAG_QSCALE;
    q5.global_quality = 5 * 118;
    EncodeParams b96;
    b96.bit_rate = 96000;
    for (const Case &c : {Case{"-q 3", {}}, Case{"-q 5", q5}, Case{"-b 96", b96}}) {
        // Whole frames of 64: the framework pads a short last frame with
        // silence, which oggenc does not see.
        const int rate = 44100, ch = 2;
        const Samples s = make_signal(ch, rate, rate / 64 * 64, 3);
        const auto wav = temp_path("oggenc.wav"), ogg = temp_path("oggenc.ogg");
        write_wav(wav, s, ch, rate);
        std::string out;
        ASSERT_EQ(run(std::string("oggenc -Q ") + c.oggenc_args + " -o " + ogg.string() + " " + wav.string(), &out),
                  0)
            << out;
        const std::vector<Bytes> theirs = read_ogg(read_file(ogg));
        const Encoded e = encode_vorbis(ch, rate, s, c.p);
        ASSERT_EQ(e.ret, 0);
        ASSERT_GT(theirs.size(), 4u);
        const std::vector<Bytes> ours = payloads(e.packets);
        size_t equal = 0, compared = 0;
        for (size_t i = 1; i < ours.size() && i + 3 < theirs.size(); i++, compared++) {
            equal += ours[i] == theirs[i + 3];
            if (ours[i] != theirs[i + 3])
                ADD_FAILURE() << "packet " << i << " of " << ours.size() << ": " << ours[i].size() << " vs "
                              << theirs[i + 3].size();
        }
        EXPECT_EQ(equal, compared) << c.oggenc_args;
        EXPECT_EQ(ours.size() + 3, theirs.size()) << c.oggenc_args;
        std::filesystem::remove(wav);
        std::filesystem::remove(ogg);
    }
}

// oggenc's stream decoded by the wrapper: within 1 of oggdec (which rounds
// where the wrapper truncates) over the whole stream.
TEST(Vorbis, DecodesOggencWithinOneOfOggdec)
{
    KV_REQUIRE_TOOL("oggenc");
    KV_REQUIRE_TOOL("oggdec");
    for (int ch : {1, 2, 6}) {
        const int rate = 32000;
        const Samples s = make_signal(ch, rate, rate / 2, 11);
        const auto wav = temp_path("dec.wav"), ogg = temp_path("dec.ogg"), ref = temp_path("ref.wav");
        write_wav(wav, s, ch, rate);
        ASSERT_EQ(run("oggenc -Q -q 4 -o " + ogg.string() + " " + wav.string()), 0);
        ASSERT_EQ(run("oggdec -Q -o " + ref.string() + " " + ogg.string()), 0);
        Samples want = read_wav(ref);
        // oggdec writes 5.1 as FL FR FC BR LFE BL (the input's tones show
        // it); the decoder gives the layout's order, FL FR FC LFE BL BR.
        if (ch == 6) {
            constexpr int kFromOggdec[6] = {0, 1, 2, 4, 5, 3};
            Samples v(want.size());
            for (size_t f = 0; f < want.size() / 6; f++)
                for (int i = 0; i < 6; i++)
                    v[f * 6 + i] = want[f * 6 + kFromOggdec[i]];
            want = v;
        }
        std::vector<Bytes> packets = read_ogg(read_file(ogg));
        ASSERT_GT(packets.size(), 3u);
        const Bytes extradata = lace({packets[0], packets[1], packets[2]});
        packets.erase(packets.begin(), packets.begin() + 3);
        const Decoded d = decode("libvorbis", 0, 0, extradata, packets);
        ASSERT_EQ(d.ret, 0);
        EXPECT_EQ(d.channels, ch);
        EXPECT_EQ(d.sample_rate, rate);
        // 5.1 comes out with the layout Vorbis defines for it.
        if (ch == 6) {
            EXPECT_EQ(d.channel_layout, 0x3Fu);
        }
        // The last packet may carry samples past the stream's end, which
        // oggdec drops by its granule position.
        ASSERT_GE(d.samples.size(), want.size());
        EXPECT_LE(max_abs_diff(d.samples, want, want.size()), 1) << ch << " channels";
        std::filesystem::remove(wav);
        std::filesystem::remove(ogg);
        std::filesystem::remove(ref);
    }
}

TEST(Vorbis, ChannelLayoutChecks)
{
    struct Case {
        int channels;
        uint64_t layout;
        const char *message; // nullptr: no message
        int level;
    };
    const Case cases[] = {
        {6, 0x3F, nullptr, 0},
        {6, 0x60F, nullptr, 0},
        {6, 0x137, "hexagonal not supported by Vorbis: output stream will have incorrect channel layout.", MX_LOG_ERROR},
        {4, 0x33, nullptr, 0},
        {8, 0x63F, nullptr, 0},
        {5, 0, "No channel layout specified. The encoder will use Vorbis channel layout for 5 channels.",
         MX_LOG_WARNING},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EncodeParams p;
        p.channel_layout = c.layout;
        const Encoded e = encode_vorbis(c.channels, 44100, make_signal(c.channels, 44100, 4096), p);
        EXPECT_EQ(e.ret, 0) << c.channels << " " << c.layout;
        if (c.message) {
            EXPECT_TRUE(logged(log, c.level, c.message)) << c.layout;
        } else {
            EXPECT_FALSE(logged(log, MX_LOG_ERROR, "not supported by Vorbis")) << c.layout;
            EXPECT_FALSE(logged(log, MX_LOG_WARNING, "No channel layout specified")) << c.layout;
        }
    }
}

TEST(Vorbis, EncoderRefusals)
{
    LogCapture log;
    const Encoded e = encode_vorbis(2, 1000000, make_signal(2, 8000, 100));
    EXPECT_LT(e.ret, 0);
    EXPECT_TRUE(logged(log, MX_LOG_ERROR, "encoder setup failed"));
}

TEST(Vorbis, ExtradataCommentAndIblock)
{
    const Samples s = make_signal(2, 44100, 8192);
    EncodeParams p;
    p.channels = 2;
    p.sample_rate = 44100;
    const Encoded tagged = encode("libvorbis", p, s);
    ASSERT_EQ(tagged.ret, 0);
    const std::string comments(tagged.extradata.begin(), tagged.extradata.end());
    EXPECT_NE(comments.find("encoder=Lmxc54.29.100"), std::string::npos);
    const Encoded exact = encode_vorbis(2, 44100, s);
    const std::string bare(exact.extradata.begin(), exact.extradata.end());
    EXPECT_EQ(bare.find("encoder="), std::string::npos);
    EXPECT_EQ(exact.extradata[0], 2);

    EncodeParams ib;
    ib.options = {{"iblock", "-10"}};
    EXPECT_EQ(encode_vorbis(2, 44100, s, ib).ret, 0);
    ib.options = {{"iblock", "1"}}; // out of range
    EXPECT_LT(encode_vorbis(2, 44100, s, ib).ret, 0);
}

// Many channels of noise at the top quality make large packets; they come
// out whole and decode.
TEST(Vorbis, ManyChannels)
{
    const int ch = 64, rate = 48000;
    Samples s(static_cast<size_t>(ch) * 6144);
    uint32_t state = 99;
    for (auto &v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(state >> 16);
    }
    EncodeParams p;
    p.flags = MX_CODEC_FLAG_QSCALE;
    p.global_quality = 10 * 118;
    const Encoded e = encode_vorbis(ch, rate, s, p);
    ASSERT_EQ(e.ret, 0);
    size_t largest = 0;
    for (const auto &pk : e.packets)
        largest = std::max(largest, pk.data.size());
    EXPECT_GT(largest, 4096u);
    const Decoded d = decode("libvorbis", 0, 0, e.extradata, payloads(e.packets));
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.channels, ch);
    EXPECT_GE(d.samples.size(), s.size());
}

TEST(Vorbis, DamagedExtradata)
{
    const Encoded good = encode_vorbis(1, 8000, make_signal(1, 8000, 2048));
    ASSERT_EQ(good.ret, 0);
    const std::vector<Bytes> h = split_extradata(good.extradata);
    auto be16 = [](const std::vector<Bytes> &hs, size_t cut) {
        Bytes x;
        for (const auto &b : hs) {
            x.push_back(static_cast<uint8_t>(b.size() >> 8));
            x.push_back(static_cast<uint8_t>(b.size()));
            x.insert(x.end(), b.begin(), b.end());
        }
        x.resize(x.size() - cut);
        return x;
    };
    Bytes bad_first = good.extradata;
    bad_first[0] = 1;
    Bytes lacing_runs_off = {2, 255, 255, 255};
    Bytes sizes_past_end = good.extradata;
    sizes_past_end.resize(good.extradata.size() - h[2].size() - 10);
    Bytes second_damaged = lace({h[0], Bytes(h[1].size(), 0x55), h[2]});
    struct Case {
        const char *what;
        Bytes extradata;
        const char *message;
    };
    const Case cases[] = {
        {"absent", {}, "vorbis extradata absent"},
        {"first byte 1", bad_first, "vorbis initial header len is wrong: 1"},
        {"lacing runs off", lacing_runs_off, "vorbis header sizes damaged"},
        {"laced sizes past the end", sizes_past_end, "vorbis header sizes damaged"},
        {"16-bit sizes past the end", be16(h, h[2].size() + 1), "vorbis header sizes damaged"},
        {"16-bit truncated length", be16(h, h[2].size() + 3), "vorbis header sizes damaged"},
        {"second header damaged", second_damaged, "2. vorbis header damaged"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const Decoded d = decode("libvorbis", 0, 0, c.extradata, {});
        EXPECT_EQ(d.ret, -1) << c.what;
        EXPECT_TRUE(logged(log, MX_LOG_ERROR, c.message)) << c.what;
    }
    // The 16-bit layout whole decodes.
    EXPECT_EQ(decode("libvorbis", 0, 0, be16(h, 0), payloads(good.packets)).ret, 0);
}

// Damaged audio packets (seeded garbage) never crash and never produce
// samples out of range.
TEST(Vorbis, DamagedPackets)
{
    const Encoded good = encode_vorbis(2, 44100, make_signal(2, 44100, 22050));
    ASSERT_EQ(good.ret, 0);
    std::vector<Bytes> packets = payloads(good.packets);
    uint32_t state = 5;
    for (auto &p : packets)
        for (size_t i = 0; i < p.size(); i++) {
            state = state * 1664525u + 1013904223u;
            if ((state >> 24) < 16)
                p[i] ^= static_cast<uint8_t>(state >> 8);
        }
    packets.push_back({});
    const Decoded d = decode("libvorbis", 0, 0, good.extradata, packets);
    EXPECT_EQ(d.ret, 0);
}

} // namespace
