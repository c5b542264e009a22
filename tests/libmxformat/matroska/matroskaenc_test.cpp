// The Matroska and WebM muxers: files checked by mkvmerge -J, mkvinfo and
// mkvextract and read back packet-exact by our demuxer, to seekable outputs
// and to pipes; the header errors and the mends; the date and language
// helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/language_internal.h"
#include "libmxformat/mux.h"
#include "libmxformat/mux_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "mem_source.h"
#include "matroska/matroska_fixture.h"
#include "riff/riff_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::capture;
using kvtest::read_file;
using kvtest::run;
using kvtest::temp_path;
using kvtest::write_file;


struct Out {
    int header = 0;  // write_header's result
    int packets = 0; // first failing write, else 0
    int trailer = 0;
    Bytes file;
};

struct OutPacket {
    int stream;
    Bytes data;
    int64_t pts;
    bool key;
    int duration = 0;
    int64_t convergence = 0;
};

// Muxes packets through format into memory; setup adds the streams.
Out mux(const char *format, const std::function<void(MxFormatContext *)> &setup,
        const std::vector<OutPacket> &packets, bool seekable = true)
{
    mx_register_all();
    Out out;
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, format, nullptr) < 0)
        return out;
    setup(s);
    kvtest::MemSource sink;
    {
        kvtest::MemIO io(sink, 4096, true, seekable);
        s->pb = io.get();
        out.header = mxformat_write_header(s, nullptr);
        if (out.header >= 0) {
            for (const OutPacket &p : packets) {
                MxPacket pkt;
                mx_new_packet(&pkt, static_cast<int>(p.data.size()));
                std::memcpy(pkt.data, p.data.data(), p.data.size());
                pkt.stream_index = p.stream;
                pkt.pts = pkt.dts = p.pts;
                pkt.flags = p.key ? MX_PKT_FLAG_KEY : 0;
                pkt.duration = p.duration;
                pkt.convergence_duration = p.convergence;
                const int ret = mx_interleaved_write_frame(s, &pkt);
                if (ret < 0 && !out.packets)
                    out.packets = ret;
            }
            out.trailer = mx_write_trailer(s);
        }
        mxio_flush(s->pb);
        s->pb = nullptr;
    }
    mxformat_free_context(s);
    out.file = sink.data;
    return out;
}

MxStream *add_stream(MxFormatContext *s, MxMediaType type, MxCodecID id)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = type;
    st->codec->codec_id = id;
    st->codec->time_base = {1, 1000};
    return st;
}

MxStream *add_pcm(MxFormatContext *s, int rate = 8000, int channels = 1)
{
    MxStream *st = add_stream(s, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE);
    st->codec->sample_rate = rate;
    st->codec->channels = channels;
    st->codec->channel_layout = mx_get_default_channel_layout(channels);
    st->codec->time_base = {1, rate};
    return st;
}

MxStream *add_raw_video(MxFormatContext *s)
{
    MxStream *st = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_RAWVIDEO);
    st->codec->width = 8;
    st->codec->height = 6;
    st->codec->time_base = {1, 25};
    st->codec->codec_tag = 0x30323449; // I420
    return st;
}

Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed) * 7);
    return b;
}

struct Back {
    int ret = 0;
    std::vector<OutPacket> packets;
    unsigned streams = 0;
    unsigned chapters = 0;
    std::vector<std::string> chapter_titles;
    std::string title, stream_tag;
};

Back read_back(const Bytes &file)
{
    mx_register_all();
    Back b;
    kvtest::MemSource src;
    src.data = file;
    kvtest::MemIO io(src, 4096, false, true);
    MxFormatContext *s = mxformat_alloc_context();
    s->pb = io.get();
    s->flags |= MXFMT_FLAG_NOPARSE;
    b.ret = mxformat_open_input(&s, "", mx_find_input_format("matroska"), nullptr);
    if (b.ret < 0)
        return b;
    b.streams = s->nb_streams;
    b.chapters = s->nb_chapters;
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const MxDictionaryEntry *e = mx_dict_get(s->chapters[i]->metadata, "title", nullptr, 0);
        b.chapter_titles.push_back(e ? e->value : "");
    }
    if (const MxDictionaryEntry *e = mx_dict_get(s->metadata, "title", nullptr, 0))
        b.title = e->value;
    if (s->nb_streams)
        if (const MxDictionaryEntry *e = mx_dict_get(s->streams[0]->metadata, "ARTIST", nullptr, 0))
            b.stream_tag = e->value;
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        if (s->iformat->read_packet(s, &pkt) < 0)
            break;
        b.packets.push_back({pkt.stream_index, Bytes(pkt.data, pkt.data + pkt.size), pkt.pts,
                             (pkt.flags & MX_PKT_FLAG_KEY) != 0, pkt.duration, pkt.convergence_duration});
        mx_free_packet(&pkt);
    }
    mxformat_close_input(&s);
    return b;
}

std::vector<OutPacket> av_packets(int count)
{
    std::vector<OutPacket> p;
    for (int i = 0; i < count; i++) {
        p.push_back({0, pattern(144, i), i * 40, i % 5 == 0}); // video, ms time base after the header
        p.push_back({1, pattern(640, 100 + i), i * 40, true});
    }
    return p;
}

void setup_av(MxFormatContext *s)
{
    mx_dict_set(&s->metadata, "title", "Round trip", 0);
    add_raw_video(s);
    MxStream *a = add_pcm(s);
    mx_dict_set(&a->metadata, "language", "fre", 0);
    mx_dict_set(&s->streams[0]->metadata, "ARTIST", "Somebody", 0);
    MxStream *att = add_stream(s, MXMEDIA_TYPE_ATTACHMENT, MX_CODEC_ID_TTF);
    mx_dict_set(&att->metadata, "filename", "font.ttf", 0);
    const Bytes font = pattern(300, 9);
    att->codec->extradata = static_cast<uint8_t *>(mx_mallocz(font.size() + 16));
    std::memcpy(att->codec->extradata, font.data(), font.size());
    att->codec->extradata_size = static_cast<int>(font.size());
    // Chapter ids from 0: every uid moves up by one, none is lost.
    mx_new_chapter(s, 0, {1, 1000}, 0, 500, "First");
    mx_new_chapter(s, 1, {1, 1000}, 500, MX_NOPTS_VALUE, "Second");
}

TEST(MatroskaMux, RoundTripSeekableAndPipe)
{
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        const std::vector<OutPacket> packets = av_packets(60);
        const Out out = mux("matroska", setup_av, packets, seekable);
        ASSERT_EQ(out.header, 0);
        ASSERT_EQ(out.packets, 0);
        ASSERT_EQ(out.trailer, 0);
        const Back back = read_back(out.file);
        ASSERT_EQ(back.ret, 0);
        EXPECT_EQ(back.streams, 3u);
        EXPECT_EQ(back.title, "Round trip");
        EXPECT_EQ(back.stream_tag, "Somebody");
        ASSERT_EQ(back.chapters, 2u);
        EXPECT_EQ(back.chapter_titles[1], "Second");
        ASSERT_EQ(back.packets.size(), packets.size());
        for (int s = 0; s < 2; s++) {
            size_t k = 0;
            for (const OutPacket &p : packets) {
                if (p.stream != s)
                    continue;
                while (k < back.packets.size() && back.packets[k].stream != s)
                    k++;
                ASSERT_LT(k, back.packets.size());
                EXPECT_EQ(back.packets[k].data, p.data);
                EXPECT_EQ(back.packets[k].key, p.key || s == 1);
                k++;
            }
        }
        // mkvmerge finds every track, the attachment and the tags.
        REQUIRE_TOOL("mkvmerge");
        const std::string path = temp_path(seekable ? "rt.mkv" : "pipe.mkv");
        write_file(path, out.file);
        const std::string json = capture("mkvmerge -J '" + path + "'");
        EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_id\": \"V_UNCOMPRESSED\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_id\": \"A_PCM/INT/LIT\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"file_name\": \"font.ttf\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"language\": \"fre\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"num_entries\": 2"), std::string::npos) << json; // chapters
        std::remove(path.c_str());
    }
}

TEST(MatroskaMux, MkvextractGivesBackTheSamplesAndCuesAreSound)
{
    REQUIRE_TOOL("mkvextract");
    REQUIRE_TOOL("mkvinfo");
    const std::vector<OutPacket> packets = av_packets(200);
    const Out out = mux("matroska", setup_av, packets);
    ASSERT_EQ(out.trailer, 0);
    const std::string path = temp_path("x.mkv"), wav = temp_path("a.wav");
    write_file(path, out.file);
    ASSERT_EQ(run("mkvextract '" + path + "' tracks 1:'" + wav + "'"), 0);
    Bytes audio, video;
    for (const OutPacket &p : packets)
        (p.stream ? audio : video).insert((p.stream ? audio : video).end(), p.data.begin(), p.data.end());
    const Bytes w = read_file(wav);
    ASSERT_GT(w.size(), audio.size());
    EXPECT_EQ(Bytes(w.end() - static_cast<long>(audio.size()), w.end()), audio);
    Bytes back_video;
    for (const OutPacket &p : read_back(out.file).packets)
        if (!p.stream)
            back_video.insert(back_video.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(back_video, video);
    const std::string info = capture("mkvinfo --all '" + path + "' 2>&1");
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(info.find("Cue point"), std::string::npos);
    EXPECT_NE(info.find("Cue track: 1"), std::string::npos);
    EXPECT_NE(info.find("Duration: 00:00:08.000"), std::string::npos) << info;
    for (const std::string &p : {path, wav})
        std::remove(p.c_str());
}

TEST(MatroskaMux, WebmWithVp8AndVorbisOnly)
{
    const auto vp8 = [](MxFormatContext *s) {
        MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VP8);
        v->codec->width = 16;
        v->codec->height = 16;
        mx_dict_set(&v->metadata, "stereo_mode", "right_left", 0);
    };
    const Out ok = mux("webm", vp8, {{0, pattern(50, 1), 0, true}, {0, pattern(40, 2), 33, false}});
    EXPECT_EQ(ok.header, 0);
    const Back back = read_back(ok.file);
    EXPECT_EQ(back.packets.size(), 2u);

    kvtest::LogCapture log;
    const Out h264 = mux("webm",
                         [](MxFormatContext *s) {
                             MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264);
                             v->codec->width = v->codec->height = 16;
                         },
                         {});
    EXPECT_EQ(h264.header, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Only VP8 video and Vorbis audio are supported for WebM.\n"));
    const Out block = mux("webm",
                          [](MxFormatContext *s) {
                              MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VP8);
                              v->codec->width = v->codec->height = 16;
                              mx_dict_set(&v->metadata, "stereo_mode", "block_lr", 0);
                          },
                          {});
    EXPECT_EQ(block.header, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "The specified stereo mode is not valid.\n"));
}

struct HeaderErrorCase {
    const char *name;
    std::function<void(MxFormatContext *)> setup;
    int result;
    std::string message;
};

TEST(MatroskaMux, HeaderErrors)
{
    const HeaderErrorCase cases[] = {
        {"attachment without filename", [](MxFormatContext *s) { add_stream(s, MXMEDIA_TYPE_ATTACHMENT, MX_CODEC_ID_TTF); },
         MXERROR(EINVAL), "Attachment stream 0 has no filename tag.\n"},
        {"data stream", [](MxFormatContext *s) { add_stream(s, MXMEDIA_TYPE_DATA, MX_CODEC_ID_NONE); }, MXERROR(EINVAL),
         "Only audio, video, and subtitles are supported for Matroska.\n"},
        {"subtitle without CodecID", [](MxFormatContext *s) { add_stream(s, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_XSUB); },
         MXERROR(ENOSYS), "Subtitle codec " + std::to_string(MX_CODEC_ID_XSUB) + " is not supported.\n"},
        {"xiph lengths past the extradata",
         [](MxFormatContext *s) {
             MxStream *a = add_stream(s, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_VORBIS);
             a->codec->sample_rate = 44100;
             a->codec->channels = 2;
             static uint8_t hostile[] = {2, 255, 255, 255, 10, 20, 1, 2, 3};
             a->codec->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(hostile) + 16));
             std::memcpy(a->codec->extradata, hostile, sizeof(hostile));
             a->codec->extradata_size = sizeof(hostile);
         },
         -1, "Extradata corrupt.\n"},
    };
    for (const HeaderErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::LogCapture log;
        const Out out = mux("matroska", c.setup, {});
        EXPECT_EQ(out.header, c.result);
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message));
    }
}

TEST(MatroskaMux, ManyStreamsLongSubtitlesAndOutOfRangeTimes)
{
    // 130 streams: track numbers from 127 on take two bytes.
    std::vector<OutPacket> packets;
    for (int i = 0; i < 130; i++)
        packets.push_back({i, pattern(10, i), 0, true});
    const Out many = mux(
        "matroska",
        [](MxFormatContext *s) {
            for (int i = 0; i < 130; i++)
                add_raw_video(s);
        },
        packets);
    ASSERT_EQ(many.trailer, 0);
    const Back back = read_back(many.file);
    ASSERT_EQ(back.packets.size(), 130u);
    for (const OutPacket &p : back.packets)
        EXPECT_EQ(p.data, pattern(10, p.stream)) << "stream " << p.stream;

    // An SSA event longer than 2048 bytes stays whole.
    const std::string text(5000, 'x');
    const std::string line = "Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,0,," + text + "\r\n";
    const Out ssa = mux(
        "matroska",
        [](MxFormatContext *s) {
            MxStream *st = add_stream(s, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_SSA);
            static const char header[] = "[Script Info]\n[Events]\n";
            st->codec->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(header) + 16));
            std::memcpy(st->codec->extradata, header, sizeof(header) - 1);
            st->codec->extradata_size = sizeof(header) - 1;
        },
        {{0, Bytes(line.begin(), line.end()), 0, true}});
    ASSERT_EQ(ssa.trailer, 0);
    const Back sub = read_back(ssa.file);
    ASSERT_EQ(sub.packets.size(), 1u);
    EXPECT_EQ(std::string(sub.packets[0].data.begin(), sub.packets[0].data.end()), line);

    // A time that no block of its cluster can hold is refused.
    kvtest::LogCapture log;
    const Out neg = mux("matroska", [](MxFormatContext *s) { add_raw_video(s); }, {{0, pattern(4, 1), -40000, true}});
    EXPECT_EQ(neg.packets, MXERROR(EINVAL));
}

TEST(MatroskaMux, BitExactLeavesOutTheApplicationAndUid)
{
    const Out out = mux("matroska",
                        [](MxFormatContext *s) {
                            MxStream *st = add_pcm(s);
                            st->codec->flags |= MX_CODEC_FLAG_BITEXACT;
                        },
                        {{0, pattern(100, 1), 0, true}});
    ASSERT_EQ(out.trailer, 0);
    const std::string file(out.file.begin(), out.file.end());
    EXPECT_EQ(file.find("Lmxf54.11.100"), std::string::npos);
    const Out normal = mux("matroska", [](MxFormatContext *s) { add_pcm(s); }, {{0, pattern(100, 1), 0, true}});
    EXPECT_NE(std::string(normal.file.begin(), normal.file.end()).find("Lmxf54.11.100"), std::string::npos);
}

TEST(MatroskaHelpers, DatesAndLanguages)
{
    EXPECT_EQ(kv_iso8601_to_unix_time("2001-01-01 00:00:00"), 978307200);
    EXPECT_EQ(kv_iso8601_to_unix_time("2012-03-04T05:06:07.25Z"), 1330837567);
    EXPECT_EQ(kv_iso8601_to_unix_time("yesterday"), 0);
    EXPECT_STREQ(kv_convert_lang_to("deu", KV_LANG_ISO639_2_BIBL), "ger");
    EXPECT_STREQ(kv_convert_lang_to("fr", KV_LANG_ISO639_2_BIBL), "fre");
    EXPECT_STREQ(kv_convert_lang_to("eng", KV_LANG_ISO639_1), "en");
    EXPECT_STREQ(kv_convert_lang_to("cze", KV_LANG_ISO639_2_TERM), "ces");
    EXPECT_EQ(kv_convert_lang_to("ace", KV_LANG_ISO639_1), nullptr); // no two-letter code
    EXPECT_EQ(kv_convert_lang_to("xx", KV_LANG_ISO639_2_BIBL), nullptr);
}

} // namespace
