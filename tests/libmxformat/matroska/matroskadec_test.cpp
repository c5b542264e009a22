// The Matroska demuxer on files of mkvmerge (from sox, lame, oggenc and x264
// streams), checked against sox, mkvextract and mkvmerge -J, and on
// hand-built files for the edge cases and damaged input.

#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "matroska/ebml_writer.h"
#include "mem_source.h"
#include "parser_media.h"
#include "matroska/matroska_fixture.h"
#include "riff/riff_fixture.h"

namespace {

using kvtest::capture;
using kvtest::read_file;
using kvtest::run;
using kvtest::temp_path;
using kvtest::write_file;
using Bytes = std::vector<uint8_t>;
namespace eb = kvtest::ebml;


// A copy of one packet's fields. data owns its bytes, so a Pkt stays valid after the library
// packet it came from has been freed.
struct Pkt {
    int stream;
    Bytes data;
    int64_t pts, dts;
    int flags;
    int duration;
};

// What a read loop collected. end keeps the negative code that stopped the loop, and stays 0 when
// read_packets stopped at its limit instead.
struct Read {
    std::vector<Pkt> pkts;
    int end = 0;
    // Joins the stream's payloads in arrival order. The packet borders are lost, so equal bytes
    // here do not show that the frames were cut in the right places; tests that care check the
    // packets one by one.
    Bytes stream_bytes(int s) const
    {
        Bytes out;
        for (const Pkt &p : pkts)
            if (p.stream == s)
                out.insert(out.end(), p.data.begin(), p.data.end());
        return out;
    }
    // The pointers refer to elements of pkts, so they hold only while this Read exists and its
    // vector is not changed.
    std::vector<const Pkt *> of(int s) const
    {
        std::vector<const Pkt *> out;
        for (const Pkt &p : pkts)
            if (p.stream == s)
                out.push_back(&p);
        return out;
    }
};

// Reads through the demuxing core until an error, the end or the limit. With a limit of 1 it takes
// just the next packet and leaves the context where it is, which the cue seek test uses to look at
// the packet after a seek.
Read read_packets(MxFormatContext *s, size_t limit = 1000000)
{
    Read r;
    while (r.pkts.size() < limit) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        const int ret = mx_read_frame(s, &pkt);
        if (ret < 0) {
            r.end = ret;
            break;
        }
        // The payload must be copied before mx_free_packet below gives up the packet's buffer.
        r.pkts.push_back({pkt.stream_index, Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.dts, pkt.flags,
                          pkt.duration});
        mx_free_packet(&pkt);
    }
    return r;
}

// Opens bytes held in memory as Matroska. The packets are the demuxer's own
// (no parser), as a block reader such as npm ebml-block cuts them.
struct MemInput {
    // src is declared before io, which is built from it, so members are destroyed in the needed
    // order: io first, then the bytes it was given.
    kvtest::MemSource src;
    std::unique_ptr<kvtest::MemIO> io;
    MxFormatContext *s = nullptr;
    int ret = 0;

    // Does all the opening work, so a LogCapture meant to see messages from the header has to be
    // constructed before the MemInput. A constructor returns nothing to the test, hence the result
    // goes into ret, which tests check before they use s.
    explicit MemInput(Bytes file, bool seekable = true)
    {
        mx_register_all();
        src.data = std::move(file);
        io = std::make_unique<kvtest::MemIO>(src, 4096, false, seekable);
        s = mxformat_alloc_context();
        // The context gets its I/O before the open call, which is why the file name can be empty.
        // The flag also has to be set by then. The format is named outright, so no probing decides
        // it.
        s->pb = io->get();
        s->flags |= MXFMT_FLAG_NOPARSE;
        ret = mxformat_open_input(&s, "", mx_find_input_format("matroska"), nullptr);
    }
    // The body runs before the members are destroyed, so the context is closed while io and src
    // still exist. s is tested first because the open may have failed and because one test closes
    // the context itself through &in.s.
    ~MemInput()
    {
        if (s)
            mxformat_close_input(&s);
    }
    // s is a plain pointer that the destructor closes, so a copy would close the same context a
    // second time.
    MemInput(const MemInput &) = delete;
    MemInput &operator=(const MemInput &) = delete;
    const char *meta(const MxDictionary *d, const char *key) const
    {
        const MxDictionaryEntry *e = mx_dict_get(d, key, nullptr, 0);
        return e ? e->value : "";
    }
};

// The demuxer's own packets, before the demuxing core fills in timestamps
// and key flags.
Read read_raw(MxFormatContext *s)
{
    Read r;
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        // Calls the format's callback directly instead of mx_read_frame. There is no packet limit
        // here, so the loop ends only when the demuxer returns a negative code.
        const int ret = s->iformat->read_packet(s, &pkt);
        if (ret < 0) {
            r.end = ret;
            break;
        }
        r.pkts.push_back({pkt.stream_index, Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.dts, pkt.flags,
                          pkt.duration});
        mx_free_packet(&pkt);
    }
    return r;
}

// A missing key gives an empty string. An expectation on a non-empty value therefore fails cleanly
// for an absent entry, but absent and empty cannot be told apart.
std::string meta(const MxDictionary *d, const char *key)
{
    const MxDictionaryEntry *e = mx_dict_get(d, key, nullptr, 0);
    return e ? e->value : std::string();
}

// A file opened without parsers: the packets are the blocks' frames.
kvtest::Input open_unparsed(const std::string &path, int *ret)
{
    // Passes no input format, so unlike MemInput this path also depends on the file being
    // recognised. The flag must be on the context before the open. The Input takes over s whatever
    // the outcome, and the caller has to look at *ret before using it.
    mx_register_all();
    MxFormatContext *s = mxformat_alloc_context();
    s->flags |= MXFMT_FLAG_NOPARSE;
    *ret = mxformat_open_input(&s, path.c_str(), nullptr, nullptr);
    return kvtest::Input(s);
}

// The frame timestamps mkvextract gives for a track, in milliseconds; the
// last line is the end of the last frame.
std::vector<double> mkvextract_timestamps(const std::string &mkv, int track)
{
    // Any failure of the tool yields an empty vector. Callers compare its size with the packet
    // count plus one, so a failed extraction shows up as a mismatch and not as a match of nothing
    // with nothing.
    const std::string out = temp_path("ts.txt");
    std::vector<double> ts;
    if (run("mkvextract '" + mkv + "' timestamps_v2 " + std::to_string(track) + ":'" + out + "'") != 0)
        return ts;
    FILE *f = std::fopen(out.c_str(), "r");
    char line[128];
    // Lines starting with # are the format header and carry no time.
    while (f && std::fgets(line, sizeof(line), f))
        if (line[0] != '#')
            ts.push_back(std::atof(line));
    if (f)
        std::fclose(f);
    std::remove(out.c_str());
    return ts;
}

// Puts the first character in the lowest byte: "I420" becomes 0x30323449. The parameter type
// accepts only arrays of five chars, so a literal that is not exactly four characters long does
// not compile.
constexpr uint32_t kv_test_fourcc(const char (&s)[5])
{
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
           static_cast<uint32_t>(s[3]) << 24;
}

// Converts to double before multiplying, so a large timestamp cannot overflow 64-bit arithmetic.
// With a time base of 1/1000 one tick is 1 ms.
double to_ms(int64_t ts, MxRational tb)
{
    return static_cast<double>(ts) * tb.num * 1000.0 / tb.den;
}

// ---------------------------------------------------------------------------
// Files of mkvmerge

struct PcmCase {
    const char *name;
    const char *sox; // sox output options
    // Options for the next input file, so they are placed before the WAV name in the command.
    // Empty means mkvmerge's defaults.
    const char *mkvmerge;
    MxCodecID codec;
};

// Follows one signal along two paths. sox turns the WAV into headerless samples, mkvmerge wraps
// the same WAV, and the joined packets must equal the headerless bytes. The rows with zlib
// compression must give the same result, so decompression is covered without a separate reference.
TEST(MatroskaMkvmerge, PcmCopiesTheSourceSamples)
{
    REQUIRE_TOOL("sox");
    REQUIRE_TOOL("mkvmerge");
    const PcmCase cases[] = {
        {"s16", "-r 44100 -c 2 -b 16", "", MX_CODEC_ID_PCM_S16LE},
        {"s24", "-r 48000 -c 2 -b 24", "", MX_CODEC_ID_PCM_S24LE},
        {"u8", "-r 8000 -c 1 -b 8 -e unsigned", "", MX_CODEC_ID_PCM_U8},
        {"s16 zlib", "-r 22050 -c 1 -b 16", "--compression 0:zlib", MX_CODEC_ID_PCM_S16LE},
        {"s24 zlib", "-r 48000 -c 6 -b 24", "--compression 0:zlib", MX_CODEC_ID_PCM_S24LE},
    };
    for (const PcmCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = temp_path("in.wav"), mkv = temp_path("out.mkv"), raw = temp_path("in.raw");
        // The -R option makes sox's dither repeatable, so each run works on the same samples.
        ASSERT_EQ(run(std::string("sox -R -n ") + c.sox + " '" + wav + "' synth 0.7 sine 300-900"), 0);
        ASSERT_EQ(run("sox '" + wav + "' -t raw '" + raw + "'"), 0);
        ASSERT_EQ(run(std::string("mkvmerge -q -o '") + mkv + "' " + c.mkvmerge + " '" + wav + "'"), 0);
        int ret = 0;
        kvtest::Input in = kvtest::open_input(mkv, &ret);
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(in->nb_streams, 1u);
        const MxCodecContext *codec = in->streams[0]->codec;
        EXPECT_EQ(codec->codec_id, c.codec);
        // sox describes the WAV in aligned text, so the searched strings must keep the exact
        // number of blanks before the colon.
        const std::string info = capture("sox --i '" + wav + "'");
        EXPECT_NE(info.find("Sample Rate    : " + std::to_string(codec->sample_rate)), std::string::npos) << info;
        EXPECT_NE(info.find("Channels       : " + std::to_string(codec->channels)), std::string::npos) << info;
        EXPECT_NEAR(static_cast<double>(in->duration) / MX_TIME_BASE, 0.7, 0.05);
        const Read r = read_packets(in.get());
        EXPECT_EQ(r.end, MXERROR_EOF);
        EXPECT_EQ(r.stream_bytes(0), read_file(raw));
        // Timestamps are mkvextract's within a tick of the track's scale.
        const std::vector<double> ts = mkvextract_timestamps(mkv, 0);
        const auto pkts = r.of(0);
        // Stops the test on a mismatch, because the loop indexes ts by packet number.
        ASSERT_EQ(ts.size(), pkts.size() + 1);
        // The two sides may round a time differently, so one tick of the stream's time base is
        // allowed, plus a tiny amount for floating-point error.
        const double tick = to_ms(1, in->streams[0]->time_base);
        for (size_t i = 0; i < pkts.size(); i++)
            EXPECT_NEAR(to_ms(pkts[i]->pts, in->streams[0]->time_base), ts[i], tick + 1e-6) << "packet " << i;
        for (const char *f : {wav.c_str(), mkv.c_str(), raw.c_str()})
            std::remove(f);
    }
}

// mkvmerge laces MP3 and Vorbis; every frame it stored comes back.
TEST(MatroskaMkvmerge, LacedAudioFramesAreMkvextracts)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("mkvextract");
    REQUIRE_TOOL("lame");
    const Bytes mp3 = kvtest::lame_mp3(44100, 128, 2.0);
    ASSERT_FALSE(mp3.empty());
    const std::string src = temp_path("in.mp3"), mkv = temp_path("mp3.mkv"), out = temp_path("out.mp3");
    write_file(src, mp3);
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + src + "'"), 0);
    // mkvextract writes the track's frames one after another, which makes its output comparable
    // with stream_bytes.
    ASSERT_EQ(run("mkvextract '" + mkv + "' tracks 0:'" + out + "'"), 0);
    int ret = 0;
    kvtest::Input in = kvtest::open_input(mkv, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(in->streams[0]->codec->codec_id, MX_CODEC_ID_MP3);
    EXPECT_EQ(in->streams[0]->codec->sample_rate, 44100);
    const Read r = read_packets(in.get());
    EXPECT_EQ(r.stream_bytes(0), read_file(out));
    const std::vector<double> ts = mkvextract_timestamps(mkv, 0);
    const auto pkts = r.of(0);
    ASSERT_EQ(ts.size(), pkts.size() + 1);
    const double tick = to_ms(1, in->streams[0]->time_base);
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_NEAR(to_ms(pkts[i]->pts, in->streams[0]->time_base), ts[i], tick + 1e-6) << "frame " << i;
        // An MP3 frame starts with sync bits, the first eight of them ones. Checking each packet's
        // first byte catches laces split at the wrong place, which the comparison of the joined
        // bytes above cannot see.
        EXPECT_EQ(pkts[i]->data.size() >= 4 && pkts[i]->data[0] == 0xFF, true) << "frame " << i;
    }
    for (const std::string &f : {src, mkv, out})
        std::remove(f.c_str());
}

TEST(MatroskaMkvmerge, VorbisHeadersAndFrames)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("oggenc");
    REQUIRE_TOOL("sox");
    const std::string wav = temp_path("in.wav"), ogg = temp_path("in.ogg"), mkv = temp_path("v.mkv");
    ASSERT_EQ(run("sox -R -n -r 44100 -c 2 -b 16 '" + wav + "' synth 1.5 sine 500"), 0);
    // A fixed serial number keeps oggenc from choosing a random one, so repeated runs make the
    // same file.
    ASSERT_EQ(run("oggenc -Q --serial 7 -o '" + ogg + "' '" + wav + "'"), 0);
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + ogg + "'"), 0);
    int ret = 0;
    kvtest::Input in = kvtest::open_input(mkv, &ret);
    ASSERT_EQ(ret, 0);
    const MxCodecContext *c = in->streams[0]->codec;
    EXPECT_EQ(c->codec_id, MX_CODEC_ID_VORBIS);
    EXPECT_EQ(c->channels, 2);
    // CodecPrivate: the three headers Xiph-laced, the first "\x01vorbis".
    ASSERT_GT(c->extradata_size, 30);
    // The leading byte is the number of laced headers minus one, so 2 stands for three.
    EXPECT_EQ(c->extradata[0], 2);
    const Read r = read_packets(in.get());
    const std::vector<double> ts = mkvextract_timestamps(mkv, 0);
    EXPECT_EQ(r.of(0).size() + 1, ts.size());
    // In Vorbis the low bit of the first byte separates header packets (1) from audio packets (0).
    // An empty packet is given the value 1 here so that it fails too, without reading data[0].
    for (const Pkt *p : r.of(0))
        EXPECT_EQ(p->data.empty() ? 1 : p->data[0] & 1, 0) << "audio packets have the low bit clear";
    for (const std::string &f : {wav, ogg, mkv})
        std::remove(f.c_str());
}

// Works on one file in two stages: a full read for the frame count, the key flags and the stream
// parameters, then seeks on the same context to the times mkvextract lists for the cues. The
// context is at the end of the file when the first seek comes.
TEST(MatroskaMkvmerge, H264FramesKeyFlagsAndCueSeeks)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("mkvextract");
    const kvtest::H264Stream h264 = kvtest::encode_h264(60, 12, true, false);
    ASSERT_EQ(h264.frames.size(), 60u);
    Bytes es;
    for (const auto &f : h264.frames)
        es.insert(es.end(), f.data.begin(), f.data.end());
    const std::string src = temp_path("in.h264"), mkv = temp_path("v.mkv"), cues = temp_path("cues.txt");
    write_file(src, es);
    // A bare H.264 stream carries no container timing, so the frame duration is given here. The
    // 25/1 frame rate expected below comes from this option.
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' --default-duration 0:25fps '" + src + "'"), 0);
    int ret = 0;
    // Opened without parsers so that the packets and their key flags are the blocks' own.
    kvtest::Input in = open_unparsed(mkv, &ret);
    ASSERT_EQ(ret, 0);
    MxStream *st = in->streams[0];
    EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_H264);
    EXPECT_EQ(st->codec->width, 64);
    EXPECT_EQ(st->codec->height, 48);
    ASSERT_GT(st->codec->extradata_size, 7);
    EXPECT_EQ(st->codec->extradata[0], 1); // avcC
    EXPECT_EQ(st->r_frame_rate.num, 25);
    EXPECT_EQ(st->r_frame_rate.den, 1);
    const Read r = read_packets(in.get());
    ASSERT_EQ(r.of(0).size(), h264.frames.size());
    int keys = 0;
    // The masked flag is added as it stands, so the sum is a packet count only while
    // MX_PKT_FLAG_KEY has the value 1. Five key frames in 60 mean one every 12 frames.
    for (const Pkt *p : r.of(0))
        keys += p->flags & MX_PKT_FLAG_KEY;
    EXPECT_EQ(keys, 5);

    // Seeks to the cue times land on those key frames.
    ASSERT_EQ(run("mkvextract '" + mkv + "' cues 0:'" + cues + "'"), 0);
    std::vector<double> cue_ms;
    FILE *f = std::fopen(cues.c_str(), "r");
    char line[256];
    while (f && std::fgets(line, sizeof(line), f)) {
        int h = 0, mi = 0;
        double sec = 0;
        // Seconds are read as a double because they carry the fraction. A line with 00:01:02.500
        // gives (0 + 60 + 2.5) * 1000 = 62500 ms. Lines of another shape are skipped.
        if (std::sscanf(line, "timestamp=%d:%d:%lf", &h, &mi, &sec) == 3)
            cue_ms.push_back((h * 3600 + mi * 60 + sec) * 1000);
    }
    if (f)
        std::fclose(f);
    // With fewer than two cues the loop below would not have to move between key frames, and with
    // none it would pass without testing a seek.
    ASSERT_GE(cue_ms.size(), 2u);
    // Runs from the last cue to the first, so after the first round each seek has to go back from
    // where the previous read stopped.
    for (auto it = cue_ms.rbegin(); it != cue_ms.rend(); ++it) {
        // The inverse of to_ms: milliseconds become ticks of the stream's time base, rounded to
        // the nearest one because the cue text is decimal and may fall just beside a tick.
        const int64_t target = std::llround(*it * st->time_base.den / (1000.0 * st->time_base.num));
        ASSERT_GE(mx_seek_frame(in.get(), 0, target, MXSEEK_FLAG_BACKWARD), 0);
        const Read after = read_packets(in.get(), 1);
        ASSERT_EQ(after.pkts.size(), 1u);
        EXPECT_TRUE(after.pkts[0].flags & MX_PKT_FLAG_KEY);
        EXPECT_NEAR(to_ms(after.pkts[0].pts, st->time_base), *it, 1.0);
    }
    for (const std::string &p : {src, mkv, cues})
        std::remove(p.c_str());
}

// Builds one file that carries each kind of metadata and checks where it lands: the title and
// global tags on the context, the language and track name on the audio stream, the attachment as a
// stream of its own, and the chapters in their own list.
TEST(MatroskaMkvmerge, TitleLanguageAttachmentsChaptersAndTags)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("sox");
    const std::string wav = temp_path("in.wav"), mkv = temp_path("meta.mkv"), font = temp_path("font.ttf"),
                      chapters = temp_path("chapters.txt"), tags = temp_path("tags.xml");
    ASSERT_EQ(run("sox -R -n -r 8000 -c 1 -b 16 '" + wav + "' synth 3 sine 300"), 0);
    // The content does not matter to the demuxer. The codec id expected below must come from the
    // MIME type or the file name, as these bytes are no font.
    const Bytes font_bytes = eb::text("not really a font, but bytes to carry");
    write_file(font, font_bytes);
    write_file(chapters, eb::text("CHAPTER01=00:00:00.000\nCHAPTER01NAME=Intro\n"
                                  "CHAPTER02=00:00:01.500\nCHAPTER02NAME=Middle\n"));
    write_file(tags, eb::text("<?xml version=\"1.0\"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue>"
                              "</Targets><Simple><Name>ARTIST</Name><String>Somebody</String></Simple>"
                              "<Simple><Name>LEAD_PERFORMER</Name><String>Lead</String></Simple></Tag></Tags>\n"));
    // The order of the options matters to mkvmerge. The MIME type applies to the --attach-file
    // after it, and the options with a 0: prefix apply to track 0 of the WAV named after them, so
    // the input file has to stay last.
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' --title 'A title' --chapter-charset UTF-8 --chapters '" + chapters +
                  "' --global-tags '" + tags + "' --attachment-mime-type application/x-truetype-font" +
                  " --attach-file '" + font + "' --language 0:fre --track-name 0:Voice --default-track 0:no '" +
                  wav + "'"),
              0);
    int ret = 0;
    kvtest::Input in = kvtest::open_input(mkv, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(meta(in->metadata, "title"), "A title");
    EXPECT_EQ(meta(in->metadata, "ARTIST"), "Somebody");
    EXPECT_EQ(meta(in->metadata, "performer"), "Lead"); // LEAD_PERFORMER under its generic name
    ASSERT_EQ(in->nb_streams, 2u);
    const MxStream *a = in->streams[0];
    EXPECT_EQ(meta(a->metadata, "language"), "fre");
    EXPECT_EQ(meta(a->metadata, "title"), "Voice");
    EXPECT_FALSE(a->disposition & MX_DISPOSITION_DEFAULT);
    const MxStream *att = in->streams[1];
    EXPECT_EQ(att->codec->codec_type, MXMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(att->codec->codec_id, MX_CODEC_ID_TTF);
    EXPECT_EQ(meta(att->metadata, "mimetype"), "application/x-truetype-font");
    // The container stores only the base name. When the path has no slash, rfind gives npos, which
    // wraps to 0 after adding 1, so the whole string is compared.
    EXPECT_EQ(meta(att->metadata, "filename"), font.substr(font.rfind('/') + 1));
    // An attachment yields no packets here; its whole content is expected in the stream's
    // extradata, byte for byte.
    EXPECT_EQ(Bytes(att->codec->extradata, att->codec->extradata + att->codec->extradata_size), font_bytes);
    ASSERT_EQ(in->nb_chapters, 2u);
    EXPECT_EQ(in->chapters[0]->start, 0);
    // The second chapter starts at 1.5 s, which is 1500000000 in nanoseconds.
    EXPECT_EQ(in->chapters[1]->start, 1500000000);
    EXPECT_EQ(meta(in->chapters[0]->metadata, "title"), "Intro");
    EXPECT_EQ(meta(in->chapters[1]->metadata, "title"), "Middle");
    for (const std::string &p : {wav, mkv, font, chapters, tags})
        std::remove(p.c_str());
}

// Matroska keeps an event's start and end out of the stored text, in the block's time and
// duration. The demuxer has to write them back into a full Dialogue line, so this checks the way
// from text to blocks and back to text.
TEST(MatroskaMkvmerge, AssEventsBecomeDialogueLines)
{
    REQUIRE_TOOL("mkvmerge");
    const std::string ass = temp_path("in.ass"), mkv = temp_path("sub.mkv");
    write_file(ass, eb::text("[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                             "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                             "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                             "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                             "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,"
                             "0,0,1,2,2,2,10,10,10,1\n\n[Events]\n"
                             "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                             "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\n"
                             "Dialogue: 1,0:01:03.20,0:01:04.00,Default,,0,0,0,,Second\n"));
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + ass + "'"), 0);
    int ret = 0;
    kvtest::Input in = kvtest::open_input(mkv, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(in->streams[0]->codec->codec_id, MX_CODEC_ID_SSA);
    const std::string header(reinterpret_cast<const char *>(in->streams[0]->codec->extradata),
                             static_cast<size_t>(in->streams[0]->codec->extradata_size));
    EXPECT_NE(header.find("[Events]"), std::string::npos);
    const Read r = read_packets(in.get());
    ASSERT_EQ(r.pkts.size(), 2u);
    // The comma inside "Hello, world" must survive, so only the leading fields may be split at
    // commas. Each rebuilt line also ends in a carriage return and a newline, which the input did
    // not have.
    EXPECT_EQ(std::string(r.pkts[0].data.begin(), r.pkts[0].data.end()),
              "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\r\n");
    EXPECT_EQ(std::string(r.pkts[1].data.begin(), r.pkts[1].data.end()),
              "Dialogue: 1,0:01:03.20,0:01:04.00,Default,,0,0,0,,Second\r\n");
    std::remove(ass.c_str());
    std::remove(mkv.c_str());
}

// An IVF file (the libvpx test container) of a stream's frames.
Bytes ivf(const std::vector<const Pkt *> &frames, int w, int h)
{
    // The 32-byte file header, with numbers stored low byte first. Only one byte of the frame
    // count is filled in, so this helper is limited to 255 frames.
    Bytes out = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 25, 0, 0, 0, 1, 0, 0, 0,
                 static_cast<uint8_t>(frames.size()), 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < frames.size(); i++) {
        const uint32_t n = static_cast<uint32_t>(frames[i]->data.size());
        // Each frame is preceded by 12 bytes: a 32-bit size and a 64-bit timestamp, here the
        // frame's index, of which again only the lowest byte is set.
        const Bytes head = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), frames[i]->data.begin(), frames[i]->data.end());
    }
    return out;
}

// vpxenc's WebM: our frames in an IVF file decode as vpxdec decodes the IVF
// file of mkvextract.
TEST(MatroskaMkvmerge, VpxencWebmFramesDecodeAlike)
{
    REQUIRE_TOOL("vpxenc");
    REQUIRE_TOOL("vpxdec");
    REQUIRE_TOOL("mkvextract");
    const int w = 64, h = 48, frames = 10;
    Bytes yuv;
    // Each frame has 64 * 48 * 3 / 2 = 4608 bytes of 4:2:0 video. The 5 * f term shifts the
    // pattern from frame to frame, so frames that are lost or swapped change the decoded result.
    for (int f = 0; f < frames; f++)
        for (int i = 0; i < w * h * 3 / 2; i++)
            yuv.push_back(static_cast<uint8_t>((i % w + i / w + 5 * f) & 255));
    const std::string raw = temp_path("in.yuv"), webm = temp_path("v.webm"), back = temp_path("v.ivf"),
                      extracted = temp_path("mkvextract.ivf");
    write_file(raw, yuv);
    // The short key frame distance puts several key frames among the ten, so the loop below should
    // meet packets with and without the flag.
    ASSERT_EQ(run("vpxenc --codec=vp8 -w 64 -h 48 --i420 --fps=25/1 --kf-max-dist=4 --limit=10 -q -o '" + webm +
                  "' '" + raw + "'"),
              0);
    int ret = 0;
    kvtest::Input in = open_unparsed(webm, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_STREQ(in->iformat->name, "matroska,webm");
    const MxStream *st = in->streams[0];
    EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_VP8);
    EXPECT_EQ(st->codec->width, w);
    EXPECT_EQ(st->codec->height, h);
    const Read r = read_packets(in.get());
    const auto pkts = r.of(0);
    ASSERT_EQ(pkts.size(), static_cast<size_t>(frames));
    // The expected flag is taken from the frame itself, so the test does not depend on where the
    // encoder chose to put its key frames.
    for (size_t i = 0; i < pkts.size(); i++) // VP8 key frames have bit 0 of the first byte clear
        EXPECT_EQ((pkts[i]->flags & MX_PKT_FLAG_KEY) != 0, (pkts[i]->data[0] & 1) == 0) << "frame " << i;
    write_file(back, ivf(pkts, w, h));
    ASSERT_EQ(run("mkvextract '" + webm + "' tracks 0:'" + extracted + "'"), 0);
    const std::string want = capture("vpxdec --md5 '" + extracted + "'");
    // The length check keeps two empty outputs from a vpxdec that failed twice from counting as
    // agreement.
    EXPECT_EQ(want.size(), 36u) << want;
    EXPECT_EQ(capture("vpxdec --md5 '" + back + "'"), want);
    for (const std::string &p : {raw, webm, back, extracted})
        std::remove(p.c_str());
}

// Raw video muxed by us into AVI, then by mkvmerge into V_MS/VFW/FOURCC,
// comes back frame-exact with decoding times.
TEST(MatroskaMkvmerge, VfwVideoFromAviIsFrameExact)
{
    REQUIRE_TOOL("mkvmerge");
    const std::string avi = temp_path("in.avi"), mkv = temp_path("vfw.mkv");
    std::vector<Bytes> frames;
    {
        // The AVI is written and closed inside this block, since mkvmerge reads it right after.
        mx_register_all();
        MxFormatContext *s = nullptr;
        ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "avi", avi.c_str()), 0);
        MxStream *v = mxformat_new_stream(s, nullptr);
        v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        v->codec->codec_id = MX_CODEC_ID_RAWVIDEO;
        v->codec->width = 8;
        v->codec->height = 6;
        v->codec->bits_per_coded_sample = 24;
        // Frames last a tenth of a second, which gives the 100 ms steps expected of the decoding
        // times at the end.
        v->codec->time_base = {1, 10};
        ASSERT_GE(mxio_open(&s->pb, avi.c_str(), MXIO_FLAG_WRITE), 0);
        ASSERT_EQ(mxformat_write_header(s, nullptr), 0);
        for (int i = 0; i < 6; i++) {
            MxPacket pkt;
            // A frame is 8 * 6 * 3 = 144 bytes. A row takes 24 bytes, already a multiple of four,
            // so the row alignment of uncompressed AVI video adds no padding and the frames can be
            // compared whole.
            ASSERT_EQ(mx_new_packet(&pkt, 8 * 6 * 3), 0);
            for (int b = 0; b < pkt.size; b++)
                pkt.data[b] = static_cast<uint8_t>(b * 3 + i * 11);
            // The expected bytes are taken before the packet is handed to the muxer, after which
            // its buffer is no longer relied on.
            frames.emplace_back(pkt.data, pkt.data + pkt.size);
            pkt.pts = pkt.dts = i;
            pkt.flags = MX_PKT_FLAG_KEY;
            ASSERT_EQ(mx_interleaved_write_frame(s, &pkt), 0);
        }
        // The trailer goes out through pb, so it has to be written before the file is closed. pb
        // is then cleared so that the context being freed holds no pointer to a closed file.
        mx_write_trailer(s);
        mxio_close(s->pb);
        s->pb = nullptr;
        mxformat_free_context(s);
    }
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + avi + "'"), 0);
    int ret = 0;
    kvtest::Input in = open_unparsed(mkv, &ret);
    ASSERT_EQ(ret, 0);
    const MxStream *st = in->streams[0];
    EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codec->width, 8);
    EXPECT_EQ(st->codec->height, 6);
    const Read r = read_packets(in.get());
    ASSERT_EQ(r.of(0).size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(r.of(0)[i]->data, frames[i]) << "frame " << i;
        // Checks dts rather than pts. A millisecond of tolerance covers the rounding of times to
        // the file's scale.
        EXPECT_NEAR(to_ms(r.of(0)[i]->dts, st->time_base), 100.0 * static_cast<double>(i), 1.0) << "frame " << i;
    }
    std::remove(avi.c_str());
    std::remove(mkv.c_str());
}

// A pipe: no seek head, no cues at the first seek; every packet still comes.
TEST(MatroskaMkvmerge, ReadFromAPipe)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("lame");
    const Bytes mp3 = kvtest::lame_mp3(32000, 64, 1.0);
    const std::string src = temp_path("in.mp3"), mkv = temp_path("pipe.mkv");
    write_file(src, mp3);
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + src + "'"), 0);
    const Bytes file = read_file(mkv);
    int ret = 0;
    // The reference read goes through a seekable file and also skips the parsers, as MemInput
    // does. The two reads therefore differ in the kind of input and not in how packets are cut.
    kvtest::Input seekable = open_unparsed(mkv, &ret);
    ASSERT_EQ(ret, 0);
    const Read want = read_packets(seekable.get());
    MemInput in(file, false);
    ASSERT_EQ(in.ret, 0);
    const Read got = read_packets(in.s);
    EXPECT_EQ(got.end, MXERROR_EOF);
    ASSERT_EQ(got.pkts.size(), want.pkts.size());
    EXPECT_EQ(got.stream_bytes(0), want.stream_bytes(0));
    std::remove(src.c_str());
    std::remove(mkv.c_str());
}

// GStreamer's webmmux streaming into a pipe (Segment and Clusters of
// unknown size, no cues), read as a pipe; its matroskamux V_UNCOMPRESSED.
TEST(MatroskaGstreamer, StreamableWebmAndUncompressedVideo)
{
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("mkvextract");
    const std::string webm = temp_path("g.webm"), mkv = temp_path("u.mkv"), yuv = temp_path("u.yuv");
    // The muxer writes into the pipe that popen reads.
    const std::string piped =
        capture("gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                "vp8enc ! webmmux streamable=true name=m ! fdsink fd=1 audiotestsrc num-buffers=10 ! "
                "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! m.");
    // A failed pipeline leaves little or no output, so this stops the test before it reads a file
    // that is not there.
    ASSERT_GT(piped.size(), 1000u);
    // The stream also goes to disk because mkvextract needs a named file for the reference counts
    // below.
    write_file(webm, Bytes(piped.begin(), piped.end()));
    {
        MemInput in(read_file(webm), false);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 2u);
        EXPECT_EQ(in.s->streams[0]->codec->codec_id, MX_CODEC_ID_VP8);
        EXPECT_EQ(in.s->streams[1]->codec->codec_id, MX_CODEC_ID_VORBIS);
        EXPECT_EQ(in.s->streams[1]->codec->sample_rate, 44100);
        // Reads the demuxer's own packets, so their number can be set against mkvextract's lines:
        // one per frame and one for the end of the last frame.
        const Read r = read_raw(in.s);
        EXPECT_EQ(r.of(0).size() + 1, mkvextract_timestamps(webm, 0).size());
        EXPECT_EQ(r.of(1).size() + 1, mkvextract_timestamps(webm, 1).size());
        EXPECT_TRUE(r.of(0).at(0)->flags & MX_PKT_FLAG_KEY);
    }
    // The tee sends the same frames to the muxer and to a plain file, which serves as the
    // reference. Each branch has its own queue so that one does not block the other. With a width
    // of 16, the luma rows of 16 bytes and the chroma rows of 8 are multiples of four, so neither
    // output holds row padding.
    ASSERT_EQ(run("gst-launch-1.0 -q videotestsrc num-buffers=5 pattern=ball ! "
                  "video/x-raw,format=I420,width=16,height=8,framerate=5/1 ! tee name=t ! queue ! matroskamux ! "
                  "filesink location='" + mkv + "' t. ! queue ! filesink location='" + yuv + "'"),
              0);
    int ret = 0;
    kvtest::Input in = open_unparsed(mkv, &ret);
    ASSERT_EQ(ret, 0);
    const MxCodecContext *c = in->streams[0]->codec;
    EXPECT_EQ(c->codec_id, MX_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(c->codec_tag, kv_test_fourcc("I420"));
    EXPECT_EQ(c->width, 16);
    EXPECT_EQ(c->height, 8);
    const Read r = read_packets(in.get());
    EXPECT_EQ(r.of(0).size(), 5u);
    EXPECT_EQ(r.stream_bytes(0), read_file(yuv));
    for (const std::string &p : {webm, mkv, yuv})
        std::remove(p.c_str());
}

// ---------------------------------------------------------------------------
// Hand-built files: the edge cases

Bytes file(std::initializer_list<Bytes> segment_children, const Bytes &head = eb::header())
{
    // Wraps the children in a Segment of known size behind an EBML header. Tests that need a
    // Segment of unknown size, or the raw offsets, put the bytes together themselves.
    return eb::cat({head, eb::segment(segment_children)});
}

// Arbitrary bytes, not a coded frame. That works because MemInput switches the parsers off, so the
// tests see the payload just as it was stored.
const Bytes kFrame = {1, 2, 3, 4, 5, 6, 7, 8};

// Neither the Segment nor the Clusters say where they end. The first Cluster can end only where
// the next Cluster identifier turns up, and the rest ends with the data. A reader that missed this
// border would add the wrong cluster time to the third block.
TEST(MatroskaEdges, UnknownSizeSegmentAndClusters)
{
    const Bytes f = eb::cat({eb::header(), eb::id(0x18538067), eb::unknown_size(), eb::info(),
                             eb::tracks({eb::track(1, 2, "A_PCM/INT/LIT", eb::audio(8000, 1, 16))}),
                             eb::element_unknown(0x1F43B675, eb::cat({eb::uint_element(0xE7, 0),
                                                                       eb::simple_block(1, 0, kFrame),
                                                                       eb::simple_block(1, 10, kFrame)})),
                             eb::element_unknown(0x1F43B675, eb::cat({eb::uint_element(0xE7, 100),
                                                                       eb::simple_block(1, 0, kFrame)}))});
    MemInput in(f);
    ASSERT_EQ(in.ret, 0);
    const Read r = read_raw(in.s);
    ASSERT_EQ(r.pkts.size(), 3u);
    EXPECT_EQ(r.pkts[0].pts, 0);
    EXPECT_EQ(r.pkts[1].pts, 10);
    // The second cluster's time 100 plus the block's offset 0.
    EXPECT_EQ(r.pkts[2].pts, 100);
    EXPECT_EQ(r.end, MXERROR_EOF);
}

// Encoder delay: blocks of the first cluster before its time 0 keep their
// negative times (-1 included, which must not read as "no time"), and are
// indexed; a later cluster's negative offsets stay positive times.
TEST(MatroskaEdges, BlocksBeforeTheClusterTimeKeepNegativeTimes)
{
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AAC", eb::audio(48000, 1))}),
                      eb::cluster(0, {eb::simple_block(1, -33, kFrame), eb::simple_block(1, -1, kFrame),
                                      eb::simple_block(1, 0, kFrame), eb::simple_block(1, 21, kFrame)}),
                      eb::cluster(50, {eb::simple_block(1, -8, kFrame), eb::simple_block(1, 14, kFrame)})}));
    ASSERT_EQ(in.ret, 0);
    const Read r = read_raw(in.s);
    ASSERT_EQ(r.pkts.size(), 6u);
    // Cluster time plus block offset, in ticks of 1 ms: the second cluster gives 50 - 8 = 42 and
    // 50 + 14 = 64.
    const int64_t want[] = {-33, -1, 0, 21, 42, 64};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(r.pkts[i].pts, want[i]) << i;
        EXPECT_EQ(r.pkts[i].flags & MX_PKT_FLAG_KEY, MX_PKT_FLAG_KEY) << i;
    }
    const MxStream *st = in.s->streams[0];
    ASSERT_GE(st->nb_index_entries, 1);
    // The index starts at the first block even though its time is below zero.
    EXPECT_EQ(st->index_entries[0].timestamp, -33);
}

// Three outcomes for the header: read version 3 opens with a warning, version 4 is refused, and an
// unknown document type opens with a warning. The body is the same each time, so only the header
// can make the difference.
TEST(MatroskaEdges, DocTypeReadVersions)
{
    const Bytes body = eb::segment({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", eb::audio(48000, 2))}),
                                    eb::cluster(0, {eb::simple_block(1, 0, kFrame)})});
    {
        // Must exist before the MemInput, whose constructor opens the file and so causes the
        // message.
        kvtest::LogCapture log;
        MemInput in(eb::cat({eb::header("matroska", 3), body}));
        EXPECT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(MX_LOG_WARNING, "EBML header using unsupported features\n"
                                                 "(EBML version 1, doctype matroska, doc version 3)\n"));
    }
    {
        MemInput in(eb::cat({eb::header("matroska", 4), body}));
        EXPECT_EQ(in.ret, MXERROR_PATCHWELCOME);
    }
    {
        kvtest::LogCapture log;
        MemInput in(eb::cat({eb::header("notmkv", 2), body}));
        EXPECT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(MX_LOG_WARNING, "Unknown EBML doctype 'notmkv'\n"));
    }
}

TEST(MatroskaEdges, ProbeScores)
{
    mx_register_all();
    const MxInputFormat *fmt = mx_find_input_format("matroska");
    ASSERT_NE(fmt, nullptr);
    // Takes the bytes by value and appends zero padding that is left out of the size given to the
    // probe. The probe may thus look a little past the end, but the score has to come from the
    // counted bytes.
    const auto score = [&](Bytes b) {
        b.resize(b.size() + MXPROBE_PADDING_SIZE, 0);
        MxProbeData p{"", b.data(), static_cast<int>(b.size() - MXPROBE_PADDING_SIZE)};
        return fmt->read_probe(&p);
    };
    EXPECT_EQ(score(eb::header("matroska")), 100);
    EXPECT_EQ(score(eb::header("webm")), 100);
    // A well-formed EBML header with another document type still scores half, as it may be a
    // relative of Matroska.
    EXPECT_EQ(score(eb::header("other")), 50);
    const Bytes h = eb::header();
    // The header's size field promises three bytes more than the buffer counts, and this must
    // score nothing rather than half.
    EXPECT_EQ(score(Bytes(h.begin(), h.end() - 3)), 0); // header cut
    EXPECT_EQ(score(Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x00}), 0);
    EXPECT_EQ(score(eb::text("RIFF....WAVE")), 0);
}

// One TrackEntry and what the demuxer should make of it. An empty extradata means the row does not
// check it, not that none is expected.
struct TrackCase {
    const char *name;
    Bytes track;
    MxCodecID codec;
    Bytes extradata; // expected, when not empty
};

TEST(MatroskaEdges, CodecIdsAndBuiltHeaders)
{
    // The header a TTA decoder needs is not in the file; it has to be built from the track's audio
    // settings and the duration. The sample count is 2000 ticks of 1 ms times 44100 Hz, 88200.
    const Bytes tta_header = {'T', 'T', 'A', '1', 1, 0, 2, 0, 16, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0};
    const TrackCase cases[] = {
        {"pcm 24", eb::track(1, 2, "A_PCM/INT/LIT", eb::audio(48000, 2, 24)), MX_CODEC_ID_PCM_S24LE, {}},
        {"pcm big 32", eb::track(1, 2, "A_PCM/INT/BIG", eb::audio(48000, 2, 32)), MX_CODEC_ID_PCM_S32BE, {}},
        {"float 64", eb::track(1, 2, "A_PCM/FLOAT/IEEE", eb::audio(48000, 2, 64)), MX_CODEC_ID_PCM_F64LE, {}},
        {"aac lc", eb::track(1, 2, "A_AAC/MPEG4/LC", eb::audio(44100, 2)), MX_CODEC_ID_AAC, {0x12, 0x10}},
        {"aac sbr", eb::track(1, 2, "A_AAC/MPEG4/LC/SBR",
                              eb::element(0xE1, eb::cat({eb::float_element(0xB5, 24000), eb::uint_element(0x9F, 2),
                                                         eb::float_element(0x78B5, 48000)}))),
         MX_CODEC_ID_AAC, {0x13, 0x10, 0x56, 0xE5, 0x98}},
        {"tta", eb::track(1, 2, "A_TTA1", eb::audio(44100, 2, 16)), MX_CODEC_ID_TTA, tta_header},
        {"vp8", eb::track(1, 1, "V_VP8", eb::element(0xE0, eb::cat({eb::uint_element(0xB0, 32), eb::uint_element(0xBA, 16)}))),
         MX_CODEC_ID_VP8, {}},
        {"unknown", eb::track(1, 2, "A_NOTHING", eb::audio(8000, 1)), MX_CODEC_ID_NONE, {}},
    };
    for (const TrackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Duration 2 s at the default scale: TTA counts 88200 samples.
        MemInput in(file({eb::info(1000000, eb::float_element(0x4489, 2000.0)), eb::tracks({c.track}),
                          eb::cluster(0, {eb::simple_block(1, 0, kFrame)})}));
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 1u);
        const MxCodecContext *codec = in.s->streams[0]->codec;
        EXPECT_EQ(codec->codec_id, c.codec);
        if (!c.extradata.empty()) {
            // Compares only the leading bytes, so extradata that is longer than expected passes.
            // The assertion keeps the copy inside the buffer.
            ASSERT_GE(codec->extradata_size, static_cast<int>(c.extradata.size()));
            EXPECT_EQ(Bytes(codec->extradata, codec->extradata + c.extradata.size()), c.extradata);
        }
    }
}

// A QuickTime video sample description of 86 bytes: mkvmerge's layout
// (its size, then the code) or the code first, the depth at byte 82.
Bytes qt_description(const char *code, bool size_first, uint16_t depth = 24)
{
    Bytes d(86, 0);
    if (size_first) {
        // A 32-bit size with the high byte first, so 86 lands in the fourth byte. In the other
        // layout the code itself occupies these bytes.
        d[3] = 86;
        std::memcpy(d.data() + 4, code, 4);
    } else {
        std::memcpy(d.data(), code, 4);
    }
    // The depth goes in with its high byte first: 32 becomes 0 and 32 in bytes 82 and 83.
    d[82] = static_cast<uint8_t>(depth >> 8);
    d[83] = static_cast<uint8_t>(depth);
    return d;
}

struct QtCase {
    const char *name;
    // Stored as the track's private data and expected back unchanged as extradata, also in the
    // rows where no codec is found.
    Bytes priv;
    MxCodecID codec;
    uint32_t tag;
    int bits;
};

// The code of a V_QUICKTIME track is read behind the size field, where
// mkvmerge puts it; at byte 0 only when byte 4 names no codec.
TEST(MatroskaMends, QuickTimeCodeBehindTheSizeField)
{
    // Cut to 85 bytes, one short of a full description. The code is still in place at byte 4, so
    // the row shows that the length check comes before the lookup.
    Bytes short_desc = qt_description("jpeg", true);
    short_desc.pop_back();
    // The depth is expected only for the layout with the size in front. The "code first" row also
    // stores a depth of 24, yet expects 0 bits.
    const QtCase cases[] = {
        {"mkvmerge jpeg", qt_description("jpeg", true), MX_CODEC_ID_MJPEG, kv_test_fourcc("jpeg"), 24},
        {"mkvmerge raw depth 32", qt_description("raw ", true, 32), MX_CODEC_ID_RAWVIDEO, kv_test_fourcc("raw "), 32},
        {"code first", qt_description("SVQ3", false), MX_CODEC_ID_SVQ3, kv_test_fourcc("SVQ3"), 0},
        {"no code", Bytes(86, 0), MX_CODEC_ID_NONE, 0, 0},
        {"85 bytes", short_desc, MX_CODEC_ID_NONE, 0, 0},
    };
    for (const QtCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes video = eb::element(0xE0, eb::cat({eb::uint_element(0xB0, 32), eb::uint_element(0xBA, 16)}));
        MemInput in(file({eb::info(), eb::tracks({eb::track(1, 1, "V_QUICKTIME", eb::cat({eb::element(0x63A2, c.priv), video}))}),
                          eb::cluster(0, {eb::simple_block(1, 0, kFrame)})}));
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 1u);
        const MxCodecContext *codec = in.s->streams[0]->codec;
        EXPECT_EQ(codec->codec_id, c.codec);
        EXPECT_EQ(codec->codec_tag, c.tag);
        EXPECT_EQ(codec->bits_per_coded_sample, c.bits);
        EXPECT_EQ(codec->width, 32);
        // The whole description is the setup data, as a copy needs it.
        EXPECT_EQ(Bytes(codec->extradata, codec->extradata + codec->extradata_size), c.priv);
    }
}

TEST(MatroskaEdges, XiphLacesGetTimestampsFromTheDefaultDuration)
{
    // The first size covers both forms of a Xiph table entry: 300 is written as 255 and 45, 20 as
    // a single byte. The third lace has no entry and takes the 7 bytes left.
    const std::vector<Bytes> laces = {Bytes(300, 1), Bytes(20, 2), Bytes(7, 3)};
    for (const bool with_duration : {true, false}) {
        SCOPED_TRACE(with_duration ? "default duration" : "none");
        // The default duration is in nanoseconds: 20000000 is 20 ms, so 20 ticks at the default
        // scale.
        const Bytes extra =
            eb::cat({eb::audio(48000, 2), with_duration ? eb::uint_element(0x23E383, 20000000) : Bytes{}});
        MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", extra)}),
                          eb::cluster(1000, {eb::xiph_laced_block(1, 5, laces)})}));
        ASSERT_EQ(in.ret, 0);
        const Read r = read_raw(in.s);
        ASSERT_EQ(r.pkts.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(r.pkts[i].data, laces[i]);
            // In the demuxer's own packets just the first lace carries the block's key flag.
            EXPECT_EQ(r.pkts[i].flags & MX_PKT_FLAG_KEY, i == 0 ? MX_PKT_FLAG_KEY : 0);
        }
        // The first lace has the block's time, 1000 + 5. Each later one adds a duration, giving
        // 1025 and 1045. Without a duration there is nothing to add, so the later laces have no
        // time at all rather than a repeated one.
        EXPECT_EQ(r.pkts[0].pts, 1005);
        EXPECT_EQ(r.pkts[1].pts, with_duration ? 1025 : MX_NOPTS_VALUE);
        EXPECT_EQ(r.pkts[2].pts, with_duration ? 1045 : MX_NOPTS_VALUE);
    }
}

// A frame that fills its block keeps the block's bytes: the packets held
// outlive their cluster and the demuxer, and their padding is zero.
TEST(MatroskaEdges, PacketsOutliveTheirClusterAndTheDemuxer)
{
    // One frame is far larger than MemInput's 4096-byte I/O buffer and one is tiny. The laced
    // block covers frames that fill only a part of their block.
    const Bytes big(70000, 0x5A), small = {1, 2, 3, 4, 5};
    const std::vector<Bytes> laces = {Bytes(9, 7), Bytes(4, 8)};
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", eb::audio(48000, 2))}),
                      eb::cluster(0, {eb::simple_block(1, 0, big), eb::simple_block(1, 10, small)}),
                      eb::cluster(100, {eb::xiph_laced_block(1, 0, laces), eb::simple_block(1, 20, big)})}));
    ASSERT_EQ(in.ret, 0);
    std::vector<MxPacket> held;
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        if (in.s->iformat->read_packet(in.s, &pkt) < 0)
            break;
        // Copies the struct and does not free pkt, so the buffer now belongs to the entry in held
        // and is freed at the end of the test.
        held.push_back(pkt);
    }
    // Closing comes before the comparison on purpose: a packet that pointed into the demuxer's
    // memory would be read after that memory was gone. The test closes through &in.s, and the
    // destructor checks the pointer later.
    mxformat_close_input(&in.s);
    const std::vector<Bytes> want = {big, small, laces[0], laces[1], big};
    ASSERT_EQ(held.size(), want.size());
    for (size_t i = 0; i < held.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Bytes(held[i].data, held[i].data + held[i].size), want[i]);
        // The bytes after the payload must exist and be zero, since bitstream readers may run past
        // the end of a packet.
        EXPECT_EQ(Bytes(held[i].data + held[i].size, held[i].data + held[i].size + MX_INPUT_BUFFER_PADDING_SIZE),
                  Bytes(MX_INPUT_BUFFER_PADDING_SIZE, 0));
        mx_free_packet(&held[i]);
    }
}

TEST(MatroskaEdges, SsaBlocksOfOneTimecodeMerge)
{
    const Bytes codec_private = eb::text("[Script Info]\n[Events]\nFormat: Layer, Start, End, Text\n");
    // Two events share time 100 and a third comes later. The first field of each stored text is a
    // running number and must not appear in the output. The start is 100 ms and the end 100 + 150
    // = 250 ms, printed as 0.10 and 0.25.
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 0x11, "S_TEXT/ASS", eb::element(0x63A2, codec_private))}),
                      eb::cluster(0, {eb::block_group(1, 100, eb::text("1,0,Default,,0,0,0,,First"), 150),
                                      eb::block_group(1, 100, eb::text("2,0,Default,,0,0,0,,Second"), 150),
                                      eb::block_group(1, 400, eb::text("no commas"), 10)})}));
    ASSERT_EQ(in.ret, 0);
    const Read r = read_raw(in.s);
    ASSERT_EQ(r.pkts.size(), 2u);
    EXPECT_EQ(std::string(r.pkts[0].data.begin(), r.pkts[0].data.end()),
              "Dialogue: 0,0:00:00.10,0:00:00.25,Default,,0,0,0,,First\r\n"
              "Dialogue: 0,0:00:00.10,0:00:00.25,Default,,0,0,0,,Second\r\n");
    // Text without the expected fields cannot be turned into a Dialogue line, so it comes through
    // as stored, with no line end added.
    EXPECT_EQ(std::string(r.pkts[1].data.begin(), r.pkts[1].data.end()), "no commas");
}

// An 8-byte SeekPosition keeps a seek head's size whatever it points to.
Bytes seek_entry(uint32_t eid, uint64_t pos)
{
    // Writes the high byte first: index 0 takes the top byte with a shift of 56, index 7 the
    // lowest with a shift of 0.
    Bytes p(8);
    for (int i = 0; i < 8; i++)
        p[static_cast<size_t>(i)] = static_cast<uint8_t>(pos >> (56 - 8 * i));
    return eb::element(0x4DBB, eb::cat({eb::element(0x53AB, eb::id(eid)), eb::element(0x53AC, p)}));
}

// Cues after the clusters, found through the seek head, are read at the
// first seek; a first cue time above 1e14 / scale is in nanoseconds.
TEST(MatroskaEdges, DeferredCuesAndNanosecondCueTimes)
{
    for (const uint64_t unit : {UINT64_C(1), UINT64_C(1000000)}) {
        SCOPED_TRACE(unit == 1 ? "cue times in ticks" : "cue times in nanoseconds");
        // The seek head must hold the position of the cues, which depends on the seek head's own
        // length. One made with position 0 has the same length as the final one, so it can be
        // measured first.
        const Bytes head_size_probe = eb::element(0x114D9B74, seek_entry(0x1C53BB6B, 0));
        const Bytes info = eb::info(1000000);
        const Bytes trk = eb::tracks({eb::track(1, 1, "V_VP8")});
        const Bytes c0 = eb::cluster(500, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 40, kFrame, false)});
        const Bytes c1 = eb::cluster(1000, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 40, kFrame, false)});
        // Positions in seek heads and cues count from the first byte of the Segment's payload, so
        // the EBML header and the Segment's own identifier and size are left out.
        const uint64_t c0_pos = head_size_probe.size() + info.size() + trk.size();
        const uint64_t c1_pos = c0_pos + c0.size();
        const auto cue = [](uint64_t time, uint64_t pos) {
            return eb::element(0xBB, eb::cat({eb::uint_element(0xB3, time),
                                              eb::element(0xB7, eb::cat({eb::uint_element(0xF7, 1),
                                                                         eb::uint_element(0xF1, pos)}))}));
        };
        // With unit 1 the cue times are ticks. With unit 1000000 the first is 500000000, above the
        // limit of 1e14 / 1e6 = 1e8, so the times are divided by the scale and become 500 and 1000
        // again. Both rounds must therefore end in the same index.
        const Bytes cues = eb::element(0x1C53BB6B, eb::cat({cue(500 * unit, c0_pos), cue(1000 * unit, c1_pos)}));
        const Bytes head = eb::element(0x114D9B74, seek_entry(0x1C53BB6B, c1_pos + c1.size()));
        const Bytes payload = eb::cat({head, info, trk, c0, c1, cues});
        const Bytes f = eb::cat({eb::header(), eb::element(0x18538067, payload)});
        // The payload is the last part of the file, so the difference of the sizes is its absolute
        // offset. Index entries hold absolute positions, which is why it is added to c1_pos below.
        const int64_t segment_start = static_cast<int64_t>(f.size() - payload.size());
        kvtest::LogCapture log;
        MemInput in(f);
        ASSERT_EQ(in.ret, 0);
        MxStream *st = in.s->streams[0];
        EXPECT_EQ(st->nb_index_entries, 0) << "cues are read at the first seek";
        ASSERT_GE(mx_seek_frame(in.s, 0, 1000, MXSEEK_FLAG_BACKWARD), 0);
        ASSERT_EQ(st->nb_index_entries, 2);
        EXPECT_EQ(st->index_entries[0].timestamp, 500);
        EXPECT_EQ(st->index_entries[1].timestamp, 1000);
        EXPECT_EQ(st->index_entries[1].pos, segment_start + static_cast<int64_t>(c1_pos));
        // The message must appear for nanosecond times and must not appear for correct ones.
        EXPECT_EQ(log.contains(MX_LOG_WARNING, "Working around broken index.\n"), unit != 1);
        // Reading goes on at the second cluster, so the first packet is the key frame at 1000 and
        // nothing of the first cluster is left over.
        const Read r = read_raw(in.s);
        ASSERT_FALSE(r.pkts.empty());
        EXPECT_EQ(r.pkts[0].pts, 1000);
        EXPECT_TRUE(r.pkts[0].flags & MX_PKT_FLAG_KEY);
    }
}

// Without cues the index grows as blocks are read; a seek past its last
// entry reads clusters from there until one holds the target.
TEST(MatroskaEdges, SeekPastTheIndexReadsOn)
{
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 1, "V_VP8")}),
                      eb::cluster(0, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 40, kFrame, false)}),
                      eb::cluster(100, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 40, kFrame, false)}),
                      eb::cluster(200, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 40, kFrame, false)})}));
    ASSERT_EQ(in.ret, 0);
    MxPacket pkt;
    mx_init_packet(&pkt);
    // One read gives the index its first entry, at time 0. That is the starting point for a seek
    // to a target the index does not know yet.
    ASSERT_EQ(in.s->iformat->read_packet(in.s, &pkt), 0);
    mx_free_packet(&pkt);
    EXPECT_EQ(in.s->streams[0]->nb_index_entries, 1);
    ASSERT_EQ(in.s->iformat->read_seek(in.s, 0, 200, 0), 0);
    // Only key blocks are indexed: reading on to the target adds the ones at 100 and 200, while
    // those at 40, 140 and 240 leave no entry.
    EXPECT_EQ(in.s->streams[0]->nb_index_entries, 3);
    const Read r = read_raw(in.s);
    // The blocks passed over during the search must not be returned afterwards. Only those at 200
    // and 240 are left.
    ASSERT_EQ(r.pkts.size(), 2u);
    EXPECT_EQ(r.pkts[0].pts, 200);
    EXPECT_TRUE(r.pkts[0].flags & MX_PKT_FLAG_KEY);
}

TEST(MatroskaEdges, NestingDeeperThanSixteenLevelsFails)
{
    // Recursive SimpleTags nest as deep as the file says.
    Bytes tag = eb::string_element(0x45A3, "N");
    // Builds from the inside out, each round wrapping the tag made so far. The 17 rounds alone go
    // past the limit of 16, without counting the outer elements.
    for (int i = 0; i < 17; i++)
        tag = eb::element(0x67C8, eb::cat({eb::string_element(0x45A3, "N"), tag}));
    kvtest::LogCapture log;
    MemInput in(file({eb::info(), eb::element(0x1254C367, eb::element(0x7373, tag)),
                      eb::tracks({eb::track(1, 2, "A_AC3")}), eb::cluster(0, {eb::simple_block(1, 0, kFrame)})}));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "File moves beyond max. allowed depth (16)\n"));
}

// ---------------------------------------------------------------------------
// Mends

TEST(MatroskaMends, BlocksOfTracksWithoutStreamAreDropped)
{
    // Track 2 has an unknown type, track 3 no CodecID: their blocks between
    // track 1's must not cost the rest of the cluster.
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3"), eb::track(2, 0x20, "X_DATA"),
                                              eb::track(3, 2, "")}),
                      eb::cluster(0, {eb::simple_block(1, 0, kFrame), eb::simple_block(2, 1, kFrame),
                                      eb::simple_block(3, 2, kFrame), eb::simple_block(1, 3, kFrame),
                                      eb::simple_block(1, 4, kFrame)})}));
    ASSERT_EQ(in.ret, 0);
    // A track that cannot be used gets no stream, but the open still succeeds with the one that
    // can.
    ASSERT_EQ(in.s->nb_streams, 1u);
    const Read r = read_raw(in.s);
    // Track 1's blocks at 0, 3 and 4 remain. The last time shows that reading went on after the
    // foreign blocks in between.
    ASSERT_EQ(r.pkts.size(), 3u);
    EXPECT_EQ(r.pkts[2].pts, 4);
}

// Damage in the header region: reading goes on after it, and what was read
// before it is not read a second time.
TEST(MatroskaMends, HeaderDamageReadsNothingTwice)
{
    // An identifier cannot start with a zero byte, as it needs a marker bit there, so the four
    // zeros between the two entries stop the parse of Tracks midway.
    const Bytes damaged_tracks = eb::element(
        0x1654AE6B, eb::cat({eb::track(1, 2, "A_AC3"), Bytes{0x00, 0x00, 0x00, 0x00}, eb::track(2, 2, "A_AC3")}));
    // An attachment whose bytes hold a Tracks identifier is no Tracks.
    const Bytes att = eb::element(
        0x1941A469, eb::element(0x61A7, eb::cat({eb::string_element(0x466E, "a.bin"),
                                                 eb::string_element(0x4660, "application/octet-stream"),
                                                 eb::element(0x465C, Bytes{0x16, 0x54, 0xAE, 0x6B, 0x80})})));
    MemInput in(file({eb::info(), att, damaged_tracks, eb::cluster(0, {eb::simple_block(1, 0, kFrame)})}));
    ASSERT_EQ(in.ret, 0);
    // Counts only audio streams, because the attachment may add a stream of its own. Reading
    // Tracks a second time would give track 1 twice, so the expected 1 rules that out.
    unsigned audio = 0;
    for (unsigned i = 0; i < in.s->nb_streams; i++)
        audio += in.s->streams[i]->codec->codec_type == MXMEDIA_TYPE_AUDIO;
    EXPECT_EQ(audio, 1u);
    EXPECT_EQ(read_raw(in.s).pkts.size(), 1u);
}

TEST(MatroskaMends, NegativeLaceSizeIsInvalidPacketSize)
{
    // EBML lacing: 100, then 100 - 63 * 2... the difference 0x80 (-63) twice
    // drives the third size negative before the last takes the rest.
    Bytes payload = eb::cat({eb::block_header(1, 0, 0x80 | 0x06), Bytes{3, 0x80 | 10, 0x80, 0x80}});
    // Ten bytes follow the table, just what the first lace takes: its size byte 0x80 | 10 stands
    // for 10. The next sizes are 10 - 63 = -53 and -53 - 63 = -116, so the second lace is the
    // first one to be refused.
    payload.resize(payload.size() + 10, 0x55);
    kvtest::LogCapture log;
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3")}),
                      eb::cluster(0, {eb::element(0xA3, payload), eb::simple_block(1, 5, kFrame)})}));
    ASSERT_EQ(in.ret, 0);
    const Read r = read_raw(in.s);
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Invalid packet size\n"));
    ASSERT_EQ(r.pkts.size(), 2u); // the first lace, then the next block
    EXPECT_EQ(r.pkts[0].data, Bytes(10, 0x55));
    EXPECT_EQ(r.pkts[1].pts, 5);
}

// Fills in only the fields the demuxer is to be tested on, each with its high byte first, and
// leaves the rest zero. Sizes below 46 do not reach the last field, so those results stay all
// zero.
Bytes real_private(int flavor, uint32_t coded, int h, int w, int sps, size_t size)
{
    Bytes p(size, 0);
    if (size >= 46) {
        p[22] = static_cast<uint8_t>(flavor >> 8), p[23] = static_cast<uint8_t>(flavor);
        for (int i = 0; i < 4; i++)
            p[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(coded >> (24 - 8 * i));
        p[40] = static_cast<uint8_t>(h >> 8), p[41] = static_cast<uint8_t>(h);
        p[42] = static_cast<uint8_t>(w >> 8), p[43] = static_cast<uint8_t>(w);
        p[44] = static_cast<uint8_t>(sps >> 8), p[45] = static_cast<uint8_t>(sps);
    }
    return p;
}

struct RealCase {
    const char *name;
    const char *codec_id;
    Bytes priv;
    // Whether the track is accepted. A refused one must not fail the open; it just gets no stream
    // and no packets.
    bool stream;
    int frames; // packets from 2 * h laces of w bytes
};

TEST(MatroskaMends, RealAudioTracksAreChecked)
{
    // Two rounds of h * w bytes go in and are cut into smaller packets. For "cook" that is 2 * 4 *
    // 64 / 16 = 32. The "sipr" row stores a sub-packet size of 0 and still expects packets of 20
    // bytes, so that size has to come from the flavor. 45 bytes are too short for the fields,
    // while 60 hold the fields but not the extradata.
    const RealCase cases[] = {
        {"cook", "A_REAL/COOK", real_private(0, 0, 4, 64, 16, 90), true, 2 * 4 * 64 / 16},
        {"atrac3", "A_REAL/ATRC", real_private(0, 0, 2, 32, 32, 80), true, 2 * 2 * 32 / 32},
        {"sipr", "A_REAL/SIPR", real_private(3, 0, 6, 40, 0, 80), true, 2 * 6 * 40 / 20},
        {"real 288", "A_REAL/28_8", real_private(0, 8, 4, 16, 1, 46), true, 2 * 4 * 16 / 8},
        {"short private data", "A_REAL/COOK", real_private(0, 0, 4, 64, 16, 45), false, 0},
        {"no room for extradata", "A_REAL/COOK", real_private(0, 0, 4, 64, 16, 60), false, 0},
        {"zero height", "A_REAL/COOK", real_private(0, 0, 0, 64, 16, 90), false, 0},
        {"zero sub-packet size", "A_REAL/ATRC", real_private(0, 0, 4, 64, 0, 90), false, 0},
        {"288 outside its buffer", "A_REAL/28_8", real_private(0, 200, 4, 16, 1, 46), false, 0},
        {"cook odd height", "A_REAL/COOK", real_private(0, 0, 3, 12, 4, 90), true, 2 * 3 * 12 / 4},
    };
    for (const RealCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reads the dimensions back from the private data, so the blocks match what the demuxer
        // sees. Data too short to hold them counts as 0.
        const int h = (c.priv.size() >= 46) ? c.priv[40] << 8 | c.priv[41] : 0;
        const int w = (c.priv.size() >= 46) ? c.priv[42] << 8 | c.priv[43] : 0;
        std::vector<Bytes> blocks;
        // 2 * h blocks of w bytes fill the reordering buffer exactly twice. The lower bounds give
        // the rows with zero or missing dimensions some blocks too, so the check for no packets
        // has something to refuse.
        for (int i = 0; i < 2 * std::max(h, 1); i++)
            blocks.push_back(eb::simple_block(1, static_cast<int16_t>(i), Bytes(static_cast<size_t>(std::max(w, 4)), 9)));
        // The cluster is put together by hand because eb::cluster takes an initializer list, which
        // cannot be filled in a loop.
        Bytes cl = eb::uint_element(0xE7, 0);
        for (const Bytes &b : blocks)
            cl.insert(cl.end(), b.begin(), b.end());
        kvtest::LogCapture log;
        MemInput in(file({eb::info(),
                          eb::tracks({eb::track(1, 2, c.codec_id, eb::cat({eb::audio(8000, 1),
                                                                          eb::element(0x63A2, c.priv)}))}),
                          eb::element(0x1F43B675, cl)}));
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, c.stream ? 1u : 0u);
        const Read r = read_raw(in.s);
        if (!c.stream) {
            // Two messages are possible: one for private data too short to hold the fields and one
            // for values that fail the checks.
            EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Track 1: invalid RealAudio parameters\n") ||
                        log.contains(MX_LOG_ERROR, "Track 1: RealAudio private data too short (45 bytes)\n"));
            EXPECT_TRUE(r.pkts.empty());
            continue;
        }
        EXPECT_EQ(static_cast<int>(r.pkts.size()), c.frames);
        // Only the first packet of a group has a time.
        ASSERT_FALSE(r.pkts.empty());
        EXPECT_EQ(r.pkts[0].pts, 0);
        if (r.pkts.size() > 1) {
            EXPECT_EQ(r.pkts[1].pts, MX_NOPTS_VALUE);
        }
    }
}

TEST(MatroskaMends, SeekHeadNeverParsesAPositionTwice)
{
    // Tracks after the first cluster, named three times by two seek heads
    // (the cluster is larger than the bytes before the segment, as the seek
    // head's relative positions are compared with the absolute one).
    const Bytes info = eb::info();
    const Bytes c0 = eb::cluster(0, {eb::simple_block(1, 0, Bytes(200, 1))});
    const Bytes trk = eb::tracks({eb::track(1, 2, "A_AC3")});
    // Measured on entries with position 0. The fixed width of the position means the real seek
    // heads have the same size, and the assertions below confirm it for both.
    const size_t head_size = eb::element(0x114D9B74, eb::cat({seek_entry(0x1654AE6B, 0), seek_entry(0x1654AE6B, 0)})).size();
    const uint64_t trk_pos = 2 * head_size + info.size() + c0.size();
    const Bytes head = eb::element(0x114D9B74, eb::cat({seek_entry(0x1654AE6B, trk_pos), seek_entry(0x1654AE6B, trk_pos)}));
    // The second entry names a Cluster at position 0, where the first seek head lies instead. Its
    // identifier has four bytes like the one of Tracks, so the size stays equal.
    const Bytes head2 = eb::element(0x114D9B74, eb::cat({seek_entry(0x1654AE6B, trk_pos), seek_entry(0x1F43B675, 0)}));
    ASSERT_EQ(head.size(), head_size);
    ASSERT_EQ(head2.size(), head_size);
    MemInput in(file({head, head2, info, c0, trk}));
    ASSERT_EQ(in.ret, 0);
    // Each further parse of the same Tracks would add its track again, so a count of 1 shows that
    // it was read just once.
    EXPECT_EQ(in.s->nb_streams, 1u);
    const Read r = read_raw(in.s);
    EXPECT_EQ(r.pkts.size(), 1u);
}

TEST(MatroskaMends, HostileFloatsCountAsAbsent)
{
    // Puts NaN, infinity and a value near zero into float fields that would otherwise enter
    // divisions or conversions to integers. Each has to be treated as if the element were not
    // there.
    const double nan = std::nan(""), inf = HUGE_VAL;
    const Bytes video = eb::element(0xE0, eb::cat({eb::uint_element(0xB0, 16), eb::uint_element(0xBA, 16),
                                                   eb::float_element(0x2383E3, 1e-300)}));
    const Bytes a = eb::element(0xE1, eb::cat({eb::float_element(0xB5, nan), eb::float_element(0x78B5, inf)}));
    MemInput in(file({eb::info(1000000, eb::float_element(0x4489, inf)),
                      eb::tracks({eb::track(1, 1, "V_VP8", eb::cat({video, eb::float_element(0x23314F, nan)})),
                                  eb::track(2, 2, "A_AC3", a)}),
                      eb::cluster(0, {eb::simple_block(1, 0, kFrame), eb::simple_block(2, 0, kFrame)})}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_LE(in.s->duration, 0);
    const MxStream *v = in.s->streams[0];
    // The time base must come from the file's scale alone, 1/1000, untouched by the NaN in the
    // video track.
    EXPECT_EQ(v->time_base.num, 1);
    EXPECT_EQ(v->time_base.den, 1000);
    EXPECT_EQ(v->r_frame_rate.num, 0);
    // With a sampling rate of NaN the Matroska default of 8000 applies.
    EXPECT_EQ(in.s->streams[1]->codec->sample_rate, 8000);
    EXPECT_EQ(read_raw(in.s).pkts.size(), 2u);
}

// ---------------------------------------------------------------------------
// Content compression

Bytes zlib_pack(const Bytes &in)
{
    // n goes in as the capacity, here zlib's bound for the worst case, and comes back as the
    // number of bytes written. The resize then drops the unused end.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
    out.resize(n);
    return out;
}

Bytes bzip2_pack(const Bytes &in)
{
    // bzip2 asks for room for the input plus one percent plus 600 bytes, so that data which does
    // not shrink still fits.
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    Bytes out(n);
    // The source parameter is not const in this interface although it is only read, hence the
    // const_cast.
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &n,
                             reinterpret_cast<char *>(const_cast<uint8_t *>(in.data())),
                             static_cast<unsigned>(in.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

Bytes lzo_pack(const Bytes &in)
{
    // LZO takes no output limit, so the buffer must already fit the worst case of input / 16 + 64
    // + 3 extra bytes. lzo_init has to have run before; the test does that once at its start.
    Bytes out(in.size() + in.size() / 16 + 64 + 3);
    std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint n = 0;
    lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data());
    out.resize(n);
    return out;
}

// The default scope covers the frames only, while 3 adds the track's private data, as the
// compression test uses it. The settings element is left out when empty, since only header
// stripping needs it.
Bytes encoding(uint64_t algo, const Bytes &settings, uint64_t scope = 1)
{
    return eb::element(
        0x6D80, eb::element(0x6240, eb::cat({eb::uint_element(0x5032, scope),
                                             eb::element(0x5034, eb::cat({eb::uint_element(0x4254, algo),
                                                                          settings.empty()
                                                                              ? Bytes{}
                                                                              : eb::element(0x4255, settings)}))})));
}

TEST(MatroskaCompression, EveryAlgorithmGivesTheFrames)
{
    REQUIRE_TOOL("gst-launch-1.0");
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; i++) {
        // Frames of 1000, 1300, 1600 and 1900 bytes with differing patterns, so a frame returned
        // in another's place is noticed.
        Bytes f(1000 + 300 * static_cast<size_t>(i));
        for (size_t k = 0; k < f.size(); k++)
            f[k] = static_cast<uint8_t>((k * (i + 3)) / 7);
        frames.push_back(f);
    }
    const Bytes strip = {0x0B, 0x77};
    // A null pack function marks header stripping, where storing a frame means leaving out its
    // first bytes rather than calling a library.
    struct Case {
        const char *name;
        uint64_t algo;
        Bytes (*pack)(const Bytes &);
    } cases[] = {{"zlib", 0, zlib_pack}, {"bzip2", 1, bzip2_pack}, {"lzo1x", 2, lzo_pack}, {"header strip", 3, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes cl = eb::uint_element(0xE7, 0);
        for (size_t i = 0; i < frames.size(); i++) {
            // For header stripping the file gets the frame without its first two bytes, and the
            // expected frame gets the strip bytes in their place, because the reader has to put
            // them back in front.
            Bytes stored = c.pack ? c.pack(frames[i]) : Bytes(frames[i].begin() + 2, frames[i].end());
            if (!c.pack) {
                frames[i][0] = strip[0];
                frames[i][1] = strip[1];
            }
            const Bytes b = eb::simple_block(1, static_cast<int16_t>(i), stored);
            cl.insert(cl.end(), b.begin(), b.end());
        }
        // The private data is compressed too (scope 3) for the real algorithms.
        const Bytes priv = eb::text("private bytes of the codec");
        // The private data has to match the scope: packed with scope 3, but plain for header
        // stripping, where scope 1 leaves it untouched. Either way the extradata must equal the
        // plain bytes.
        const Bytes extra = eb::cat({eb::audio(48000, 2), encoding(c.algo, c.pack ? Bytes{} : strip, c.pack ? 3 : 1),
                                     eb::element(0x63A2, c.pack ? c.pack(priv) : priv)});
        MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", extra)}), eb::element(0x1F43B675, cl)}));
        ASSERT_EQ(in.ret, 0);
        const MxCodecContext *codec = in.s->streams[0]->codec;
        EXPECT_EQ(Bytes(codec->extradata, codec->extradata + codec->extradata_size), priv);
        const Read r = read_raw(in.s);
        ASSERT_EQ(r.pkts.size(), frames.size());
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ(r.pkts[i].data, frames[i]) << "frame " << i;
        // GStreamer's matroskademux agrees (it has no LZO1X).
        if (c.algo != 2) {
            const std::string mkv = temp_path("c.mkv"), out = temp_path("c.out");
            write_file(mkv, in.src.data);
            ASSERT_EQ(run("gst-launch-1.0 -q filesrc location='" + mkv + "' ! matroskademux ! filesink location='" +
                          out + "'"),
                      0);
            // The output file has no packet borders, so it is compared with the joined payloads.
            EXPECT_EQ(read_file(out), r.stream_bytes(0));
            std::remove(mkv.c_str());
            std::remove(out.c_str());
        }
    }
}

// 256 bzip2 laces of nearly 10 MB each take a few kB in the file; the
// reader must not hold their decoded gigabytes.
TEST(MatroskaCompression, DecodedLacesOfABlockAreCapped)
{
    const Bytes lace = bzip2_pack(Bytes(9000000, 0));
    // Shows that the input is as small as the test needs: 9000000 zero bytes shrink to under 200.
    ASSERT_LT(lace.size(), 200u);
    // 256 laces are the most a block can hold, because the count byte stores the number minus one.
    // Decoded they would take 2304000000 bytes.
    const std::vector<Bytes> laces(256, lace);
    kvtest::LogCapture log;
    MemInput in(file({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", encoding(1, {}))}),
                      eb::cluster(0, {eb::fixed_laced_block(1, 0, laces), eb::simple_block(1, 1, bzip2_pack(kFrame))})}));
    ASSERT_EQ(in.ret, 0);
    const Read r = read_raw(in.s);
    // The laces that fit in 64 MiB, then the next block.
    ASSERT_GE(r.pkts.size(), 3u);
    // 67108864 / 9000000 is a little over 7, so seven laces fit and the block after them makes
    // eight packets. The bounds leave some room around that number.
    EXPECT_LE(r.pkts.size(), 9u);
    EXPECT_EQ(r.pkts.front().data.size(), 9000000u);
    // The cap ends only the block that exceeds it. The small block after it must still be decoded.
    EXPECT_EQ(r.pkts.back().data, Bytes(kFrame.begin(), kFrame.end()));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Decoded laces of a block exceed 67108864 bytes\n"));
}

// ---------------------------------------------------------------------------
// Damage

TEST(MatroskaDamage, PacketsBeforeTheDamageThenACleanEnd)
{
    // The Segment has no stated size, so shortening the file does not make its size field wrong.
    // The only damage is the one each case adds.
    const Bytes head = eb::cat({eb::header(), eb::id(0x18538067), eb::unknown_size(), eb::info(),
                                eb::tracks({eb::track(1, 2, "A_AC3")})});
    const Bytes c0 = eb::cluster(0, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 1, kFrame)});
    const Bytes c1 = eb::cluster(100, {eb::simple_block(1, 0, kFrame), eb::simple_block(1, 1, kFrame)});
    const Bytes whole = eb::cat({head, c0, c1});
    // Garbage in the middle of c0's second block: reading resumes at c1.
    Bytes garbled = whole;
    // Six bytes stand before the frame in a small block element: identifier, size, track number,
    // two for the time, and flags. This is therefore the offset where the second block of c0
    // begins, and the four zeros wipe out its identifier, its size, its track number and half its
    // time.
    const size_t second = head.size() + c0.size() - kFrame.size() - 6;
    for (size_t i = 0; i < 4; i++)
        garbled[second + i] = 0x00;
    struct Case {
        const char *name;
        Bytes file;
        size_t packets;
        int64_t last_pts;
    } cases[] = {
        {"cut in a block", Bytes(whole.begin(), whole.end() - 3), 3, 100},
        {"cut in a cluster head", Bytes(whole.begin(), whole.begin() + static_cast<long>(head.size() + c0.size() + 3)),
         2, 1},
        {"garbage inside a block", garbled, 3, 101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemInput in(c.file);
        ASSERT_EQ(in.ret, 0);
        const Read r = read_raw(in.s);
        // Damage must not surface as an error from the reader: the packets before or around it
        // come out, then the normal end of the file.
        EXPECT_EQ(r.end, MXERROR_EOF);
        ASSERT_EQ(r.pkts.size(), c.packets);
        EXPECT_EQ(r.pkts.back().pts, c.last_pts);
    }
    // Header damage: no Cluster at all fails the header.
    MemInput none(head);
    // The head holds Info and Tracks only, so there is nothing to read packets from and the open
    // itself must fail.
    EXPECT_LT(none.ret, 0);
}

TEST(MatroskaDamage, MkvmergeFileCutAnywhere)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("sox");
    const std::string wav = temp_path("in.wav"), mkv = temp_path("cut.mkv");
    ASSERT_EQ(run("sox -R -n -r 8000 -c 1 -b 16 '" + wav + "' synth 1 sine 300"), 0);
    ASSERT_EQ(run("mkvmerge -q -o '" + mkv + "' '" + wav + "'"), 0);
    const Bytes whole = read_file(mkv);
    ASSERT_GT(whole.size(), 2000u);
    // Holds the packet count of the previous cut. A longer piece of the same file must never give
    // fewer packets than a shorter one.
    size_t last = 0;
    // The size check above also keeps this step well above zero, so the loop comes to an end.
    for (size_t cut = whole.size() / 8; cut < whole.size(); cut += whole.size() / 8) {
        SCOPED_TRACE(cut);
        MemInput in(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        if (in.ret < 0)
            continue; // cut in the header
        const Read r = read_packets(in.s);
        EXPECT_EQ(r.end, MXERROR_EOF);
        EXPECT_GE(r.pkts.size(), last);
        last = r.pkts.size();
    }
    // Rules out that the loop passed only because each cut fell in the header and was skipped.
    EXPECT_GT(last, 0u);
    std::remove(wav.c_str());
    std::remove(mkv.c_str());
}

} // namespace
