// The libmodplug demuxer on hand-built ProTracker modules: metadata, the
// audio against libmodplug's own rendering at the demuxer's settings, the
// text-video stream, seeking, max_size and damaged modules.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libmodplug/modplug.h>
}

#include "libmxcodec/mxpacket.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mxformat.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends a fixed-width field: a short name is filled up with zeros and a long one is cut. A name
// of exactly the full width has no terminator.
void put_name(Bytes &b, const std::string &name, size_t width)
{
    for (size_t i = 0; i < width; i++)
        b.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
}

// 16-bit values in a module are big-endian: 256 is stored as 01 00.
void put_be16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A 4-channel "M.K." module: the title, two named samples of square waves
// and one pattern of notes on rows 0, 16, 32 and 48 (Amiga period 428 = C-2).
Bytes make_mod(const std::string &title, int patterns = 1)
{
    // The sizes matter to later tests. The header is 20 + 31 * 30 + 2 + 128 + 4 = 1084 bytes, each
    // pattern 64 * 4 * 4 = 1024 and the samples 2 * 512, so a module with one pattern has 3132
    // bytes.
    Bytes b;
    put_name(b, title, 20);
    const int sample_words = 256;
    for (int i = 0; i < 31; i++) {
        put_name(b, i == 0 ? "square lead" : i == 1 ? "low square" : "", 22);
        put_be16(b, i < 2 ? sample_words : 0); // length in words
        b.push_back(0);                        // finetune
        b.push_back(i < 2 ? 64 : 0);           // volume
        put_be16(b, 0);                        // loop start
        // The two real samples loop over their whole length, so a note keeps sounding until the
        // next one. A loop length of 1 marks a sample without a loop.
        put_be16(b, i < 2 ? sample_words : 1); // loop length
    }
    b.push_back(static_cast<uint8_t>(patterns)); // song length
    b.push_back(0x7F);
    // The order table has 128 entries whatever the song length. The song plays its patterns once
    // in sequence, and the unused entries are 0.
    for (int i = 0; i < 128; i++)
        b.push_back(static_cast<uint8_t>(i < patterns ? i : 0));
    b.insert(b.end(), {'M', '.', 'K', '.'});
    for (int p = 0; p < patterns; p++)
        for (int row = 0; row < 64; row++)
            for (int ch = 0; ch < 4; ch++) {
                if (row % 16 == 0 && ch < 2) {
                    const int sample = ch + 1, period = ch ? 856 : 428;
                    // A cell is four bytes, with the sample number split around the 12-bit period.
                    // Sample 1 at period 428 (0x1AC) gives 01 AC 10 00, where the last byte and
                    // the low half of the third are an empty effect. The shift binds tighter than
                    // the |, so the upper bits of the period join the upper half of the sample
                    // number.
                    b.push_back(static_cast<uint8_t>((sample & 0xF0) | period >> 8));
                    b.push_back(static_cast<uint8_t>(period));
                    b.push_back(static_cast<uint8_t>((sample & 0x0F) << 4));
                    b.push_back(0);
                } else {
                    b.insert(b.end(), {0, 0, 0, 0});
                }
            }
    // Signed 8-bit square waves between +96 (0x60) and -96 (0xA0). The level changes every 8 bytes
    // in the first sample and every 16 in the second.
    for (int s = 0; s < 2; s++)
        for (int i = 0; i < sample_words * 2; i++)
            b.push_back(static_cast<uint8_t>((i / (8 << s)) % 2 ? 0x60 : 0xA0));
    return b;
}

// The process id in the name keeps test runs side by side from overwriting each other's files. The
// stream is closed on return, so the data is on file before the caller opens it.
std::filesystem::path write_temp(const std::string &name, const Bytes &data)
{
    const auto path = std::filesystem::temp_directory_path() / ("kvmod-" + std::to_string(getpid()) + "-" + name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

// Opens a module with the libmodplug demuxer named outright, so even data that is no module
// reaches its header code. Tests look at ret before they use s or meta().
struct Input {
    MxFormatContext *s = nullptr;
    int ret = 0;
    Input(const std::filesystem::path &path, std::vector<std::pair<std::string, std::string>> options = {})
    {
        mx_register_all();
        MxDictionary *opts = nullptr;
        for (const auto &[k, v] : options)
            mx_dict_set(&opts, k.c_str(), v.c_str(), 0);
        ret = mxformat_open_input(&s, path.c_str(), mx_find_input_format("libmodplug"), &opts);
        mx_dict_free(&opts);
    }
    ~Input()
    {
        if (s)
            mxformat_close_input(&s);
    }
    std::string meta(const char *key) const
    {
        // A missing key reads as an empty string, so a comparison fails cleanly instead of
        // following a null pointer.
        const MxDictionaryEntry *e = mx_dict_get(s->metadata, key, nullptr, 0);
        return e ? e->value : "";
    }
};

// libmodplug's own rendering at the demuxer's settings.
Bytes reference_render(const Bytes &mod)
{
    ModPlug_Settings settings;
    // The settings are global to the library. They are read first so that the fields not set below
    // keep their current values, and they are written before ModPlug_Load because rate, channels,
    // bits and loop count take effect at loading.
    ModPlug_GetSettings(&settings);
    settings.mChannels = 2;
    settings.mBits = 16;
    settings.mFrequency = 44100;
    settings.mResamplingMode = MODPLUG_RESAMPLE_FIR;
    // 0 plays the song once. An endless loop would keep the read loop below from finishing.
    settings.mLoopCount = 0;
    ModPlug_SetSettings(&settings);
    ModPlugFile *f = ModPlug_Load(mod.data(), static_cast<int>(mod.size()));
    Bytes out;
    if (!f)
        return out;
    uint8_t buf[512];
    int n;
    while ((n = ModPlug_Read(f, buf, sizeof(buf))) > 0)
        out.insert(out.end(), buf, buf + n);
    ModPlug_Unload(f);
    return out;
}

TEST(ModPlug, MetadataStreamsAndAudioEqualLibraryRendering)
{
    const Bytes mod = make_mod("korvid test song");
    const auto path = write_temp("song.mod", mod);
    Input in(path);
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    const MxStream *st = in.s->streams[0];
    EXPECT_EQ(st->codec->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(st->codec->channels, 2);
    EXPECT_EQ(st->codec->sample_rate, 44100);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 1000);
    // 64 rows at speed 6 and 125 BPM: 7.68 s.
    EXPECT_NEAR(static_cast<double>(st->duration), 7680.0, 1000.0);
    EXPECT_EQ(in.meta("name"), "korvid test song");
    EXPECT_NE(in.meta("sample").find("square lead"), std::string::npos);
    EXPECT_NE(in.meta("sample").find("low square"), std::string::npos);
    EXPECT_EQ(in.meta("extra info"), "1 pattern, 4 channels, 2/31 samples");
    // The names are joined by newlines, and the 29 unnamed sample slots leave no blank lines.
    EXPECT_EQ(in.meta("sample"), "square lead\nlow square");

    Bytes audio;
    MxPacket pkt;
    int ret;
    while ((ret = mx_read_frame(in.s, &pkt)) >= 0) {
        EXPECT_EQ(pkt.stream_index, 0);
        audio.insert(audio.end(), pkt.data, pkt.data + pkt.size);
        mx_free_packet(&pkt);
    }
    EXPECT_EQ(ret, MXERROR_EOF);
    // Byte for byte: the demuxer may neither drop the last short read nor pad it.
    EXPECT_EQ(audio, reference_render(mod));
    // Converts bytes to milliseconds: 4 bytes per stereo 16-bit frame and 44.1 frames per
    // millisecond, so 7680 ms is about 1354752 bytes. The wide margin allows for the library's own
    // estimate of the length.
    EXPECT_NEAR(audio.size() / (4.0 * 44.1), static_cast<double>(st->duration), 1000.0);
    std::filesystem::remove(path);
}

TEST(ModPlug, VideoStreamAlternatesAndShowsTexts)
{
    const auto path = write_temp("video.mod", make_mod("video"));
    Input in(path, {{"video_stream", "1"}, {"video_stream_w", "24"}, {"video_stream_h", "20"},
                    {"video_stream_expr", "x/y"}});
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    const MxStream *vst = in.s->streams[1];
    EXPECT_EQ(vst->codec->codec_type, MXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(vst->codec->codec_id, MX_CODEC_ID_XBIN);
    // The options count character cells, while the codec size is in pixels, with 8 per cell each
    // way: 192x160.
    EXPECT_EQ(vst->codec->width, 24 * 8);
    EXPECT_EQ(vst->codec->height, 20 * 8);
    // Each cell takes three bytes, and column x of row y starts at y * linesize + x * 3. The tests
    // read the character at offset 1 and the attribute at offset 2, with the background colour in
    // its upper four bits.
    const int linesize = 24 * 3;
    for (int i = 0; i < 6; i++) {
        MxPacket pkt;
        ASSERT_EQ(mx_read_frame(in.s, &pkt), 0);
        // Pictures and audio take turns, the picture first, so even reads are stream 1 and odd
        // reads stream 0.
        EXPECT_EQ(pkt.stream_index, i % 2 == 0 ? 1 : 0) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(pkt.size, linesize * 20);
            EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
            if (i == 0) {
                EXPECT_EQ(pkt.pts, 0);
            }
            // "speed:" at column 1 of row 1, its value at column 11.
            EXPECT_EQ(pkt.data[1 * linesize + 1 * 3 + 1], 's');
            EXPECT_EQ(pkt.data[1 * linesize + 1 * 3 + 2], 0x0F | 1 << 4); // text attribute and colour 1
            EXPECT_EQ(pkt.data[1 * linesize + 11 * 3 + 1], '6');
            EXPECT_EQ(pkt.data[4 * linesize + 1 * 3 + 1], 'p'); // "pattern:"
            EXPECT_EQ(pkt.data[6 * linesize + 1 * 3 + 1], 't'); // "ts:"
            // The colour x / y: infinity on row 0 is clipped to 15, NaN at
            // (0, 0) is colour 0, fractions are cut.
            EXPECT_EQ(pkt.data[0 * linesize + 3 * 3 + 2], 15 << 4);
            EXPECT_EQ(pkt.data[0 * linesize + 0 * 3 + 2], 0);
            EXPECT_EQ(pkt.data[2 * linesize + 9 * 3 + 2], 4 << 4);
            EXPECT_EQ(pkt.data[10 * linesize + 5 * 3 + 2], 0);
            EXPECT_EQ(pkt.data[1 * linesize + 3 * 3 + 2], 0x0F | 3 << 4); // text keeps its attribute
        } else {
            // 512 bytes are 128 stereo frames, about 2.9 ms of sound for each picture.
            EXPECT_EQ(pkt.size, 512);
        }
        mx_free_packet(&pkt);
    }
}

TEST(ModPlug, SeekMovesThePlayer)
{
    const Bytes mod = make_mod("seek", 2);
    const auto path = write_temp("seek.mod", mod);
    Input in(path, {{"video_stream", "1"}});
    ASSERT_EQ(in.ret, 0);
    // Each pattern lasts about 7680 ms, so 9000 ms lies in the second of the two, which is order 1
    // counted from 0. The timestamp is in the milliseconds of stream 0.
    ASSERT_GE(mx_seek_frame(in.s, 0, 9000, 0), 0);
    // The packet counter follows: the next pictures are near 9000 ms, and
    // once the player has rendered, they show the second order.
    const int linesize = 30 * 3;
    for (int i = 0; i < 3; i++) {
        MxPacket pkt;
        ASSERT_EQ(mx_read_frame(in.s, &pkt), 0);
        if (pkt.stream_index == 1) {
            // A seek lands on a packet border, and the third packet is one step later. The margin
            // of 6 ms covers about two packets.
            EXPECT_NEAR(static_cast<double>(pkt.pts), 9000.0, 6.0);
            if (i == 2) {
                EXPECT_EQ(pkt.data[3 * linesize + 11 * 3 + 1], '1'); // order 1
            }
        }
        mx_free_packet(&pkt);
    }
    std::filesystem::remove(path);
}

TEST(ModPlug, MaxSizeAndDamagedModules)
{
    const Bytes mod = make_mod("big");
    const auto path = write_temp("max.mod", mod);
    {
        // The log callback is a plain function and cannot capture a local variable. A local class
        // may not have static data members either, so the lines are kept in a static inside
        // lines().
        struct Capture {
            static void cb(void *, int level, const char *fmt, va_list vl)
            {
                char text[512];
                std::vsnprintf(text, sizeof(text), fmt, vl);
                if (level == MX_LOG_WARNING)
                    lines().push_back(text);
            }
            static std::vector<std::string> &lines()
            {
                static std::vector<std::string> l;
                return l;
            }
        };
        mx_log_set_callback(Capture::cb);
        // 1084 bytes is exactly the module header, so the patterns and the samples are cut off.
        Input in(path, {{"max_size", "1084"}});
        // The default callback is restored before anything is checked, so a failing test and the
        // later rounds log as usual.
        mx_log_set_callback(mx_log_default_callback);
        bool warned = false;
        for (const auto &l : Capture::lines())
            warned |= l == "Max file size reach, allocating 1084B but demuxing is likely to fail due to incomplete "
                           "buffer\n";
        EXPECT_TRUE(warned);
        // The header alone: libmodplug may load it with empty patterns or
        // refuse it; either way no fault.
        EXPECT_TRUE(in.ret == 0 || in.ret == MXERROR_INVALIDDATA);
    }
    std::filesystem::remove(path);

    // Seeded damage: no crash, a clean error or a playable module.
    uint32_t state = 77;
    for (int round = 0; round < 20; round++) {
        Bytes bad = mod;
        for (int k = 0; k < 40; k++) {
            // A fixed seed and unsigned arithmetic that wraps make the same damage on every run,
            // so a failing round can be repeated.
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits pick the position and the top 8 bits the mask. A mask of 0 or a
            // position hit twice is possible, so 40 is the upper limit of changed bytes.
            bad[(state >> 8) % bad.size()] ^= static_cast<uint8_t>(state >> 24);
        }
        // Cuts 0 to 599 bytes. At least 2533 of the 3132 remain, so the size cannot wrap below
        // zero and the cut falls in the sample data.
        bad.resize(bad.size() - (state >> 4) % 600);
        const auto p = write_temp("bad.mod", bad);
        Input in(p, {{"video_stream", "1"}});
        if (in.ret == 0) {
            MxPacket pkt;
            // The limit keeps a round short even if the damage makes the song very long or repeat
            // itself.
            for (int i = 0; i < 4000 && mx_read_frame(in.s, &pkt) >= 0; i++)
                mx_free_packet(&pkt);
        } else {
            EXPECT_LT(in.ret, 0);
        }
        std::filesystem::remove(p);
    }
    // Not a module at all.
    const auto junk = write_temp("junk.mod", Bytes(100, 0x11));
    Input in(junk);
    EXPECT_EQ(in.ret, MXERROR_INVALIDDATA);
    std::filesystem::remove(junk);
}

TEST(ModPlug, BadColourExpressionFails)
{
    const auto path = write_temp("expr.mod", make_mod("expr"));
    // The expression stops after an open bracket. It has to be refused at opening, before any
    // picture is drawn with it.
    Input in(path, {{"video_stream", "1"}, {"video_stream_expr", "x+("}});
    EXPECT_LT(in.ret, 0);
    std::filesystem::remove(path);
}

} // namespace
