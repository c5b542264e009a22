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

#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/language_internal.h"
#include "libmxformat/mux.h"
#include "libmxformat/mux_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "mem_source.h"
#include "parser_media.h"
#include "matroska/matroska_fixture.h"
#include "riff/riff_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::capture;
using kvtest::read_file;
using kvtest::run;
using kvtest::temp_path;
using kvtest::write_file;


// A negative header means neither packets nor the trailer were attempted, and both stay 0, so
// tests look at header first. The bytes in file are whatever reached the sink, also after a failed
// header.
struct Out {
    int header = 0;  // write_header's result
    int packets = 0; // first failing write, else 0
    int trailer = 0;
    Bytes file;
};

// The same shape serves packets going into the muxer and packets read back, so the two can be
// compared field by field. For Matroska pts counts milliseconds, whatever codec time base the
// setup function gave, because the packets are made after write_header has run.
struct OutPacket {
    int stream;
    Bytes data;
    int64_t pts;
    bool key;
    // The defaults let the tests' brace lists stop after key. A duration of 0 leaves the length
    // for the muxing side to find out.
    int duration = 0;
    int64_t convergence = 0;
};

// Muxes packets through format into memory; setup adds the streams.
Out mux(const char *format, const std::function<void(MxFormatContext *)> &setup,
        const std::vector<OutPacket> &packets, bool seekable = true)
{
    // The lookup of the format by name just below needs the formats registered, so each helper
    // does this itself and no test depends on another having run first.
    mx_register_all();
    Out out;
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, format, nullptr) < 0)
        return out;
    // Streams, metadata and chapters have to be in place before write_header, so setup runs here,
    // before the output is even attached.
    setup(s);
    kvtest::MemSource sink;
    {
        // The writer lives only in this block while the sink is declared outside it: the bytes
        // outlast the writer, and the writer is gone before the context is freed. The third
        // argument is true for writing here and false where read_back opens a source for reading.
        kvtest::MemIO io(sink, 4096, true, seekable);
        s->pb = io.get();
        out.header = mxformat_write_header(s, nullptr);
        if (out.header >= 0) {
            for (const OutPacket &p : packets) {
                MxPacket pkt;
                mx_new_packet(&pkt, static_cast<int>(p.data.size()));
                std::memcpy(pkt.data, p.data.data(), p.data.size());
                pkt.stream_index = p.stream;
                // The packets carry no reordering, so decoding and presentation times are the same
                // and the interleaver gets a decoding time for every packet.
                pkt.pts = pkt.dts = p.pts;
                pkt.flags = p.key ? MX_PKT_FLAG_KEY : 0;
                pkt.duration = p.duration;
                pkt.convergence_duration = p.convergence;
                // A failed write does not end the loop. Later packets and the trailer still go
                // through, and the test on out.packets keeps the first error from being
                // overwritten by a later one.
                const int ret = mx_interleaved_write_frame(s, &pkt);
                if (ret < 0 && !out.packets)
                    out.packets = ret;
            }
            out.trailer = mx_write_trailer(s);
        }
        // Bytes may still sit in the writer's buffer at this point, after a refused header too,
        // and sink.data is copied below. Without the flush the end of the file could be missing.
        mxio_flush(s->pb);
        // The writer is destroyed at the closing brace, so the context must drop its pointer first
        // or mxformat_free_context would be left with a dangling one.
        s->pb = nullptr;
    }
    mxformat_free_context(s);
    out.file = sink.data;
    return out;
}

// The millisecond time base is only a starting value: add_pcm and add_raw_video replace it with
// the sample and the frame period. The stream belongs to the context, so callers may fill it in
// but do not free it.
MxStream *add_stream(MxFormatContext *s, MxMediaType type, MxCodecID id)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    st->codec->codec_type = type;
    st->codec->codec_id = id;
    st->codec->time_base = {1, 1000};
    return st;
}

// With the defaults a sample is one 16-bit value, two bytes, at 8000 per second. A payload of 640
// bytes is therefore 320 samples or 40 ms, which is the step av_packets uses.
MxStream *add_pcm(MxFormatContext *s, int rate = 8000, int channels = 1)
{
    MxStream *st = add_stream(s, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE);
    st->codec->sample_rate = rate;
    st->codec->channels = channels;
    st->codec->channel_layout = mx_get_default_channel_layout(channels);
    st->codec->time_base = {1, rate};
    return st;
}

// At 8x6 an I420 picture has 48 luma bytes and two chroma planes of 12, so 72 bytes. Tests also
// pass payloads of other lengths, since they compare them as plain bytes and decode nothing.
MxStream *add_raw_video(MxFormatContext *s)
{
    MxStream *st = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_RAWVIDEO);
    st->codec->width = 8;
    st->codec->height = 6;
    st->codec->time_base = {1, 25};
    // The tag is little-endian: the lowest byte, 0x49, is the I, followed by 4, 2 and 0.
    st->codec->codec_tag = 0x30323449; // I420
    return st;
}

// Gives repeatable bytes without a random source: byte i is 13 * i + 7 * seed modulo 256, so seed
// 1 starts 7, 20, 33. Seeds that differ modulo 256 give different bytes at every position, so a
// payload that ends up on the wrong packet or stream shows up in a comparison.
Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed) * 7);
    return b;
}

// When ret is negative the other fields keep their defaults. The field stream_tag is the ARTIST
// tag of stream 0 only, the one setup_av puts there.
struct Back {
    int ret = 0;
    std::vector<OutPacket> packets;
    unsigned streams = 0;
    unsigned chapters = 0;
    std::vector<std::string> chapter_titles;
    std::string title, stream_tag;
};

// Opens the bytes as a seekable input and collects what the demuxer delivers. It calls the
// demuxer's read_packet directly and not mx_read_frame, so the packets are compared before the
// generic reading layer can change their times or their borders.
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
    // The format is named outright, so a file that would not be recognised by probing still
    // reaches the demuxer. VfwCompatibilityMode and the tests that open a path cover the probing.
    b.ret = mxformat_open_input(&s, "", mx_find_input_format("matroska"), nullptr);
    if (b.ret < 0)
        return b;
    b.streams = s->nb_streams;
    b.chapters = s->nb_chapters;
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const MxDictionaryEntry *e = mx_dict_get(s->chapters[i]->metadata, "title", nullptr, 0);
        // A chapter without a title still adds an empty string, which keeps the indices of
        // chapter_titles in step with the chapters.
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
        // Any negative result ends the loop, an error just as the end of the file. That is why
        // callers compare the number of packets as well as their contents.
        if (s->iformat->read_packet(s, &pkt) < 0)
            break;
        // The payload is copied into a vector of its own here, before mx_free_packet below lets go
        // of the demuxer's data.
        b.packets.push_back({pkt.stream_index, Bytes(pkt.data, pkt.data + pkt.size), pkt.pts,
                             (pkt.flags & MX_PKT_FLAG_KEY) != 0, pkt.duration, pkt.convergence_duration});
        mx_free_packet(&pkt);
    }
    mxformat_close_input(&s);
    return b;
}

// Makes the packets for the streams of setup_av: video on 0, sound on 1, one of each every 40 ms.
// Every fifth picture is a key frame, so keys fall at 0, 200, 400 ms and so on. With a count of
// 200 the last packets start at 7960 ms and the sound ends at 8000 ms.
std::vector<OutPacket> av_packets(int count)
{
    std::vector<OutPacket> p;
    for (int i = 0; i < count; i++) {
        p.push_back({0, pattern(144, i), i * 40, i % 5 == 0}); // video, ms time base after the header
        p.push_back({1, pattern(640, 100 + i), i * 40, true});
    }
    return p;
}

// The order of the calls fixes the stream indices that av_packets and the tests rely on: video 0,
// PCM 1, attachment 2. The attachment gets no packets, since its contents travel in the extradata.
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
    // The 16 zeroed bytes after the font are padding and are not counted in extradata_size, so
    // they must not turn up in the attachment.
    att->codec->extradata = static_cast<uint8_t *>(mx_mallocz(font.size() + 16));
    std::memcpy(att->codec->extradata, font.data(), font.size());
    att->codec->extradata_size = static_cast<int>(font.size());
    // Chapter ids from 0: every uid moves up by one, none is lost.
    mx_new_chapter(s, 0, {1, 1000}, 0, 500, "First");
    // This chapter has no end time, so the muxer also meets an open-ended one.
    mx_new_chapter(s, 1, {1, 1000}, 500, MX_NOPTS_VALUE, "Second");
}

// Muxes the same packets twice. In the pipe round the sink cannot seek, so nothing already written
// can be filled in later, and the file has to be readable from what was known on the way.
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
        // The demuxer counts the attachment as a stream beside the video and the sound.
        EXPECT_EQ(back.streams, 3u);
        EXPECT_EQ(back.title, "Round trip");
        EXPECT_EQ(back.stream_tag, "Somebody");
        ASSERT_EQ(back.chapters, 2u);
        EXPECT_EQ(back.chapter_titles[1], "Second");
        ASSERT_EQ(back.packets.size(), packets.size());
        // Each stream is compared on its own, because the muxer may interleave the two differently
        // from the order in which they were handed over. Within a stream k only moves forward, so
        // packets that swapped places would fail.
        for (int s = 0; s < 2; s++) {
            size_t k = 0;
            for (const OutPacket &p : packets) {
                if (p.stream != s)
                    continue;
                while (k < back.packets.size() && back.packets[k].stream != s)
                    k++;
                // The skipping loop can run off the end when packets of this stream are missing,
                // and this stops the test before back.packets is indexed.
                ASSERT_LT(k, back.packets.size());
                EXPECT_EQ(back.packets[k].data, p.data);
                // Sound packets have to come back as key packets without exception. For video the
                // flag must match the input, so a lost or an invented key frame fails alike.
                EXPECT_EQ(back.packets[k].key, p.key || s == 1);
                k++;
            }
        }
        // mkvmerge finds every track, the attachment and the tags.
        REQUIRE_TOOL("mkvmerge");
        const std::string path = temp_path(seekable ? "rt.mkv" : "pipe.mkv");
        write_file(path, out.file);
        const std::string json = capture("mkvmerge -J '" + path + "'");
        // The tool reports problems inside its JSON, so the empty errors list is what shows that
        // it accepted the file.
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
    // 200 steps of 40 ms make exactly 8 seconds, which the duration checks below expect, and 40
    // key frames, which the index check expects.
    const std::vector<OutPacket> packets = av_packets(200);
    const Out out = mux("matroska", setup_av, packets);
    ASSERT_EQ(out.trailer, 0);
    const std::string path = temp_path("x.mkv"), wav = temp_path("a.wav");
    write_file(path, out.file);
    // The tool counts tracks from 0, so 1 is the PCM track here. The cue check below goes by
    // Matroska's track numbers, where 1 is the video.
    ASSERT_EQ(run("mkvextract '" + path + "' tracks 1:'" + wav + "'"), 0);
    Bytes audio, video;
    for (const OutPacket &p : packets)
        (p.stream ? audio : video).insert((p.stream ? audio : video).end(), p.data.begin(), p.data.end());
    const Bytes w = read_file(wav);
    // Keeps the iterator arithmetic in the next check inside the file: a WAV has a header, so it
    // must be longer than its samples.
    ASSERT_GT(w.size(), audio.size());
    // Only the tail is compared, so the test need not know how long a WAV header the tool writes.
    EXPECT_EQ(Bytes(w.end() - static_cast<long>(audio.size()), w.end()), audio);
    // The video goes through our demuxer rather than mkvextract, joined into one run of bytes to
    // compare with the input.
    Bytes back_video;
    for (const OutPacket &p : read_back(out.file).packets)
        if (!p.stream)
            back_video.insert(back_video.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(back_video, video);
    const std::string info = capture("mkvinfo --all '" + path + "' 2>&1");
    // Leaving off the first letter finds both Error and error.
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_NE(info.find("Cue point"), std::string::npos);
    EXPECT_NE(info.find("Cue track: 1"), std::string::npos);
    // The last packets start at 7960 ms, so a duration of 8 seconds can only come out if the
    // length of the last packet is counted in, not just its start.
    EXPECT_NE(info.find("Duration: 00:00:08.000"), std::string::npos) << info;
    // Our cues take a seek to the key frame.
    {
        int ret = 0;
        MxFormatContext *in = mxformat_alloc_context();
        in->flags |= MXFMT_FLAG_NOPARSE;
        ret = mxformat_open_input(&in, path.c_str(), nullptr, nullptr);
        ASSERT_EQ(ret, 0);
        // The cues are written after the clusters, so opening the file must leave the index empty.
        // The check after the seek then proves that the entries were loaded by the seek itself.
        EXPECT_EQ(in->streams[0]->nb_index_entries, 0); // the Cues follow the clusters: read at the seek
        // Key frames lie 200 ms apart, at 4000 and 4200 around the target. Seeking backward from
        // 4100 must land on 4000.
        ASSERT_EQ(mx_seek_frame(in, 0, 4100, MXSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(in->streams[0]->nb_index_entries, 40); // every fifth of 200 frames
        MxPacket pkt;
        mx_init_packet(&pkt);
        // Sound packets may come first after the seek, so reading goes on until the first video
        // packet. Each round frees the packet before it is filled again, and the first round frees
        // the empty one that mx_init_packet set up.
        do {
            mx_free_packet(&pkt);
            ASSERT_EQ(mx_read_frame(in, &pkt), 0);
        } while (pkt.stream_index != 0);
        EXPECT_EQ(pkt.pts, 4000);
        EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
        mx_free_packet(&pkt);
        mxformat_close_input(&in);
    }
    REQUIRE_TOOL("mediainfo");
    EXPECT_EQ(capture("mediainfo --Inform='Audio;%Format%,%SamplingRate%,%Channels%,%BitDepth%' '" + path + "'"),
              "PCM,8000,1,16\n");
    EXPECT_EQ(capture("mediainfo --Inform='Video;%Width%x%Height%,%FrameRate%' '" + path + "'"), "8x6,25.000\n");
    EXPECT_EQ(capture("mediainfo --Inform='General;%Format%,%Duration%' '" + path + "'"), "Matroska,8000\n");
    for (const std::string &p : {path, wav})
        std::remove(p.c_str());
}

// Checks the WebM limits from both sides: VP8 with a permitted stereo mode goes through, then a
// codec and a stereo mode outside WebM are each refused by the header.
TEST(MatroskaMux, WebmWithVp8AndVorbisOnly)
{
    const auto vp8 = [](MxFormatContext *s) {
        MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VP8);
        v->codec->width = 16;
        v->codec->height = 16;
        mx_dict_set(&v->metadata, "stereo_mode", "right_left", 0);
    };
    // The payloads are mere patterns, not VP8 frames. This works because neither the muxer nor the
    // demuxer decodes them.
    const Out ok = mux("webm", vp8, {{0, pattern(50, 1), 0, true}, {0, pattern(40, 2), 33, false}});
    EXPECT_EQ(ok.header, 0);
    const Back back = read_back(ok.file);
    EXPECT_EQ(back.packets.size(), 2u);

    // The capture starts after the good file and spans both failing ones. Their messages differ,
    // so each check can only be met by its own case.
    kvtest::LogCapture log;
    const Out h264 = mux("webm",
                         [](MxFormatContext *s) {
                             MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264);
                             v->codec->width = v->codec->height = 16;
                         },
                         {});
    EXPECT_EQ(h264.header, MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(MX_LOG_ERROR, "Only VP8 video and Vorbis audio are supported for WebM.\n"));
    // The codec is an allowed one here, so the refusal has to come from the stereo mode. Matroska
    // knows block_lr, but it is not among the modes of WebM.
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

// One row of the table in HeaderErrors. The result is the exact return value of write_header and
// message is the whole log line with its newline, so a changed wording fails the test.
struct HeaderErrorCase {
    const char *name;
    std::function<void(MxFormatContext *)> setup;
    int result;
    std::string message;
};

// No packets are passed, as each of these setups has to be turned down by write_header, before a
// packet could be written.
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
             // In Xiph lacing the first byte is the number of headers less one, so 2 means three
             // headers. A length is a run of 255s plus the next smaller byte: 255 + 255 + 255 + 10
             // = 775 for the first, 20 for the second. Only three bytes follow, so the lengths
             // point far past the end. This case returns a plain -1 and not an MXERROR code.
             static uint8_t hostile[] = {2, 255, 255, 255, 10, 20, 1, 2, 3};
             a->codec->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(hostile) + 16));
             std::memcpy(a->codec->extradata, hostile, sizeof(hostile));
             a->codec->extradata_size = sizeof(hostile);
         },
         -1, "Extradata corrupt.\n"},
    };
    for (const HeaderErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for every case keeps a message logged by an earlier row from satisfying a
        // later one.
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
    // Track numbers are one above the stream index, so streams 126 to 129 are the ones that cross
    // into two bytes. Each stream gets one packet whose pattern seed is its own index.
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
    // The demuxer's stream index picks the expected pattern, so a block whose track number was
    // written or read wrongly shows up as a payload that does not fit its stream.
    for (const OutPacket &p : back.packets)
        EXPECT_EQ(p.data, pattern(10, p.stream)) << "stream " << p.stream;

    // An SSA event longer than 2048 bytes stays whole.
    const std::string text(5000, 'x');
    // The line must come back byte for byte, line ending included. The packet itself is given no
    // duration, so the end time of 1.50 s can survive only if the muxer takes it from the text of
    // the line.
    const std::string line = "Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,0,," + text + "\r\n";
    const Out ssa = mux(
        "matroska",
        [](MxFormatContext *s) {
            MxStream *st = add_stream(s, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_SSA);
            static const char header[] = "[Script Info]\n[Events]\n";
            st->codec->extradata = static_cast<uint8_t *>(mx_mallocz(sizeof(header) + 16));
            // The terminating zero of the string literal is neither copied nor counted, so the
            // header stored in the file ends with the newline.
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
    // A block stores its time as a signed 16-bit offset from its cluster, so it reaches back at
    // most 32768 ticks, here milliseconds. A cluster's own time cannot be negative, which puts
    // -40000 out of reach. The header is fine, so the error appears in packets and not in header.
    const Out neg = mux("matroska", [](MxFormatContext *s) { add_raw_video(s); }, {{0, pattern(4, 1), -40000, true}});
    EXPECT_EQ(neg.packets, MXERROR(EINVAL));
}

// Counts the four-byte Matroska cluster id wherever it stands, without parsing the file. The
// pattern payloads cannot add false hits: neighbouring bytes there differ by 13, while 0x1F and
// 0x43 are 36 apart. The loop bound uses i + 4 so that a file shorter than four bytes gives 0
// without an unsigned underflow.
size_t count_clusters(const Bytes &f)
{
    size_t n = 0;
    for (size_t i = 0; i + 4 <= f.size(); i++)
        n += f[i] == 0x1F && f[i + 1] == 0x43 && f[i + 2] == 0xB6 && f[i + 3] == 0x75;
    return n;
}

TEST(MatroskaMux, ClusterRules)
{
    // A key frame after at most 4096 bytes stays in the cluster; after
    // more it starts a new one.
    const auto video = [](MxFormatContext *s) { add_raw_video(s); };
    const Out small = mux("matroska", video, {{0, pattern(1000, 1), 0, true}, {0, pattern(1000, 2), 40, true}});
    EXPECT_EQ(count_clusters(small.file), 1u);
    // Only the first payload differs from the case above: 5000 bytes instead of 1000 take the
    // cluster over the limit before the second key frame arrives.
    const Out big = mux("matroska", video, {{0, pattern(5000, 1), 0, true}, {0, pattern(1000, 2), 40, true}});
    EXPECT_EQ(count_clusters(big.file), 2u);
    // Audio only: a new cluster when the time passes the cluster's + 5 s;
    // audio is written one packet late, so clusters start at 0, 5 and 10 s.
    std::vector<OutPacket> audio;
    // The packet at 6000 ms is the first to pass 0 + 5000, and the one being held back at that
    // moment is that of 5000 ms, so it opens the second cluster. In the same way the arrival of
    // 11000 opens the third cluster at 10000. With 16 bytes a packet, size plays no part.
    for (int i = 0; i < 12; i++)
        audio.push_back({0, pattern(16, i), i * 1000, true}); // 1 s apart (ms after the header)
    const Out a = mux("matroska", [](MxFormatContext *s) { add_pcm(s); }, audio);
    EXPECT_EQ(count_clusters(a.file), 3u);
    // Since sound is held back by one packet, a full count also shows that the trailer writes out
    // the last one.
    EXPECT_EQ(read_back(a.file).packets.size(), 12u);
}

// A codec without a CodecID but with a RIFF bitmap tag goes in VfW form,
// and its blocks carry decoding times.
TEST(MatroskaMux, VfwCompatibilityMode)
{
    const Out out = mux("matroska",
                        [](MxFormatContext *s) {
                            MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MSMPEG4V2);
                            v->codec->width = 32;
                            v->codec->height = 16;
                        },
                        {{0, pattern(100, 1), 0, true}, {0, pattern(90, 2), 40, false}});
    ASSERT_EQ(out.trailer, 0);
    const std::string file(out.file.begin(), out.file.end());
    EXPECT_NE(file.find("V_MS/VFW/FOURCC"), std::string::npos);
    mx_register_all();
    kvtest::MemSource src;
    src.data = out.file;
    kvtest::MemIO io(src, 4096, false, true);
    MxFormatContext *s = mxformat_alloc_context();
    s->pb = io.get();
    s->flags |= MXFMT_FLAG_NOPARSE;
    // No format is named here, so the file must also be recognised from its contents.
    ASSERT_EQ(mxformat_open_input(&s, "", nullptr, nullptr), 0);
    EXPECT_EQ(s->streams[0]->codec->codec_id, MX_CODEC_ID_MSMPEG4V2);
    EXPECT_EQ(s->streams[0]->codec->width, 32);
    MxPacket pkt;
    mx_init_packet(&pkt);
    // Reading straight from the demuxer matters for the two checks below: the generic reading
    // layer could fill in a presentation time.
    ASSERT_EQ(s->iformat->read_packet(s, &pkt), 0);
    EXPECT_EQ(pkt.dts, 0);
    // In this mode the block's time says nothing about the order of display, so the demuxer has to
    // leave the presentation time unset rather than copy the decoding time into it.
    EXPECT_EQ(pkt.pts, MX_NOPTS_VALUE);
    mx_free_packet(&pkt);
    mxformat_close_input(&s);
}

// DefaultDuration comes from the frame rate, else from a codec time base
// that is a frame period; a millisecond clock tick (a stream copied from
// Matroska) gives none rather than a false 1 ms.
TEST(MatroskaMux, DefaultDurationOnlyFromAFramePeriod)
{
    REQUIRE_TOOL("mkvinfo");
    // A frame rate of {0, 1} in the table stands for an unknown one, which leaves only the codec
    // time base to go by.
    struct Case {
        MxRational time_base, avg_frame_rate;
        const char *expected; // mkvinfo's line, or null for none
    };
    // At 25 frames per second a frame lasts 40 ms, 0.040000000 s. In the second row the frame rate
    // has to win over a time base of 1 ms. The last two rows have only a clock tick, a millisecond
    // or 1/90000 s, so no duration may be written.
    const Case cases[] = {
        {{1, 25}, {0, 1}, "Default duration: 00:00:00.040000000"},
        {{1, 1000}, {25, 1}, "Default duration: 00:00:00.040000000"},
        {{1, 1000}, {0, 1}, nullptr},
        {{1, 90000}, {0, 1}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time_base.den);
        const Out out = mux("matroska",
                            [&](MxFormatContext *s) {
                                MxStream *v = add_raw_video(s);
                                v->codec->time_base = c.time_base;
                                v->avg_frame_rate = c.avg_frame_rate;
                            },
                            {{0, pattern(72, 1), 0, true}});
        ASSERT_EQ(out.trailer, 0);
        const std::string path = temp_path("dd.mkv");
        write_file(path, out.file);
        const std::string info = capture("mkvinfo '" + path + "'");
        if (c.expected) {
            EXPECT_NE(info.find(c.expected), std::string::npos) << info;
        } else {
            // The search stops before the value, so a default duration of any length fails here.
            EXPECT_EQ(info.find("Default duration"), std::string::npos) << info;
        }
        std::remove(path.c_str());
    }
}

// The pixel-format tag of raw pictures reaches ColourSpace, also tags the
// bitmap table does not know (the muxing core dropped those).
TEST(MatroskaMux, RawVideoKeepsItsPixelFormatTag)
{
    // The second tag is the letters B, G, R and then the number 24, not a fourth letter, so the
    // muxer must treat the tag as four bytes and not as text. The payload length stays at 72 for
    // all three, as it is not looked at here.
    for (const uint32_t tag : {0x30323449u /* I420 */, 0x18524742u /* BGR 24 */, 0x41424752u /* RGBA */}) {
        SCOPED_TRACE(tag);
        const Out out = mux("matroska", [&](MxFormatContext *s) { add_raw_video(s)->codec->codec_tag = tag; },
                            {{0, pattern(72, 1), 0, true}});
        ASSERT_EQ(out.header, 0);
        ASSERT_EQ(out.trailer, 0);
        const std::string path = temp_path("raw.mkv");
        write_file(path, out.file);
        int ret = 0;
        kvtest::Input in = kvtest::open_input(path, &ret);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(in->streams[0]->codec->codec_tag, tag);
        std::remove(path.c_str());
    }
}

// V_QUICKTIME tracks carry a QuickTime sample description: one handed over
// as setup data (a V_QUICKTIME track copied) stays as it is, also for a
// codec with a CodecID of its own; a codec without either gets one built,
// which mkvmerge and our reader take the format from.
TEST(MatroskaMux, QuickTimeTracks)
{
    REQUIRE_TOOL("mkvmerge");
    // A QuickTime video sample description without extensions is 86 bytes long. Its numbers are
    // big-endian, so setting the last byte of each field is enough: bytes 0 to 3 read 00 00 00 56,
    // the size itself, and bytes 32 and 33 read 00 20, a width of 32.
    Bytes desc(86, 0);
    desc[3] = 86;
    std::memcpy(desc.data() + 4, "jpeg", 4);
    desc[33] = 32; // width
    desc[35] = 16; // height
    desc[83] = 24; // depth
    struct Case {
        const char *name;
        MxCodecID codec;
        Bytes extradata;
        const char *codec_id;
        // This is the expected four-character code, lowest byte first: 0x6765706A is jpeg and
        // 0x20656C72 is rle with a trailing space. A value of 0 marks the row that has no sample
        // description, and the checks on one are skipped for it.
        uint32_t tag;
    };
    // The first and the last row use the same codec and differ only in the extradata. That shows
    // that it is the description handed over, not the codec, that turns an MJPEG track into
    // V_QUICKTIME.
    const Case cases[] = {
        {"copied description", MX_CODEC_ID_MJPEG, desc, "V_QUICKTIME", 0x6765706A},
        {"built description", MX_CODEC_ID_QTRLE, {}, "V_QUICKTIME", 0x20656C72},
        {"native CodecID", MX_CODEC_ID_MJPEG, {}, "V_MJPEG", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Out out = mux("matroska",
                            [&](MxFormatContext *s) {
                                MxStream *v = add_stream(s, MXMEDIA_TYPE_VIDEO, c.codec);
                                v->codec->width = 32;
                                v->codec->height = 16;
                                // Rows without setup data leave the extradata unset, which is what
                                // makes the muxer build a description or use the native CodecID.
                                if (!c.extradata.empty()) {
                                    v->codec->extradata = static_cast<uint8_t *>(mx_mallocz(c.extradata.size() + 16));
                                    std::memcpy(v->codec->extradata, c.extradata.data(), c.extradata.size());
                                    v->codec->extradata_size = static_cast<int>(c.extradata.size());
                                }
                            },
                            {{0, pattern(100, 1), 0, true}, {0, pattern(90, 2), 40, true}});
        ASSERT_EQ(out.trailer, 0);
        const std::string path = temp_path("qt.mkv");
        write_file(path, out.file);
        const std::string json = capture("mkvmerge -J '" + path + "'");
        EXPECT_NE(json.find("\"codec_id\": \"" + std::string(c.codec_id) + "\""), std::string::npos) << json;

        int ret = 0;
        kvtest::Input in = kvtest::open_input(path, &ret);
        ASSERT_EQ(ret, 0);
        const MxCodecContext *back = in->streams[0]->codec;
        EXPECT_EQ(back->codec_id, c.codec);
        if (c.tag) {
            EXPECT_EQ(back->codec_tag, c.tag);
            // Must hold before the next line copies 86 bytes and the checks read at fixed offsets.
            ASSERT_EQ(back->extradata_size, 86);
            const Bytes got(back->extradata, back->extradata + 86);
            // A description that was handed over has to come back unchanged to the last byte. For
            // a built one only the fields checked below are laid down.
            if (!c.extradata.empty()) {
                EXPECT_EQ(got, c.extradata);
            }
            // Size, code, dimensions and depth of the built one.
            EXPECT_EQ(MX_RB32(got.data()), 86u);
            EXPECT_EQ(MX_RL32(got.data() + 4), c.tag);
            EXPECT_EQ(MX_RB16(got.data() + 32), 32u);
            EXPECT_EQ(MX_RB16(got.data() + 34), 16u);
            EXPECT_EQ(MX_RB16(got.data() + 82), 24u);
        }
        const Back packets = read_back(out.file);
        ASSERT_EQ(packets.packets.size(), 2u);
        EXPECT_EQ(packets.packets[1].data, pattern(90, 2));
        std::remove(path.c_str());
    }
}

// GStreamer's matroskademux reads our file, a pipe's too.
TEST(MatroskaMux, MatroskademuxReadsOurFiles)
{
    REQUIRE_TOOL("gst-launch-1.0");
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        const std::vector<OutPacket> packets = av_packets(30);
        const Out out = mux("matroska", [](MxFormatContext *s) { add_pcm(s); },
                            [&] {
                                // The sound was stream 1 beside the video. Here it is the only
                                // stream, so its packets are renumbered to 0 before muxing.
                                std::vector<OutPacket> a;
                                for (const OutPacket &p : packets)
                                    if (p.stream == 1)
                                        a.push_back({0, p.data, p.pts, true});
                                return a;
                            }(),
                            seekable);
        ASSERT_EQ(out.trailer, 0);
        const std::string path = temp_path("gst.mka"), raw = temp_path("gst.raw");
        write_file(path, out.file);
        // The file has a single track, so the demuxer can be linked straight to the file sink,
        // which then holds nothing but the payloads end to end: 30 * 640 = 19200 bytes.
        ASSERT_EQ(run("gst-launch-1.0 -q filesrc location='" + path + "' ! matroskademux ! filesink location='" + raw +
                      "'"),
                  0);
        Bytes want;
        for (const OutPacket &p : packets)
            if (p.stream == 1)
                want.insert(want.end(), p.data.begin(), p.data.end());
        EXPECT_EQ(read_file(raw), want);
        std::remove(path.c_str());
        std::remove(raw.c_str());
    }
}

TEST(MatroskaMux, BitExactLeavesOutTheApplicationAndUid)
{
    const Out out = mux("matroska",
                        [](MxFormatContext *s) {
                            MxStream *st = add_pcm(s);
                            // The request for bit-exact output is made on a stream's codec
                            // context, not on the format context.
                            st->codec->flags |= MX_CODEC_FLAG_BITEXACT;
                        },
                        {{0, pattern(100, 1), 0, true}});
    ASSERT_EQ(out.trailer, 0);
    const std::string file(out.file.begin(), out.file.end());
    EXPECT_EQ(file.find("Lmxf54.11.100"), std::string::npos);
    // The same file without the flag must contain the string. Without this second half the check
    // above would also pass if the muxer had simply changed its name string.
    const Out normal = mux("matroska", [](MxFormatContext *s) { add_pcm(s); }, {{0, pattern(100, 1), 0, true}});
    EXPECT_NE(std::string(normal.file.begin(), normal.file.end()).find("Lmxf54.11.100"), std::string::npos);
}

// Stream copy from one file into another, as korvid -map 0 -c copy does:
// codec parameters, metadata, dispositions and chapters; timestamps and
// both durations rescaled.
int remux(const std::string &in_path, const std::string &out_path, const char *format)
{
    mx_register_all();
    MxFormatContext *in = nullptr;
    int ret = mxformat_open_input(&in, in_path.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    mxformat_find_stream_info(in, nullptr);
    MxFormatContext *out = nullptr;
    ret = mxformat_alloc_output_context2(&out, nullptr, format, out_path.c_str());
    // Output streams are made in the order of the input ones and none is left out. The packet loop
    // depends on this, as it uses pkt.stream_index for both files without a mapping.
    for (unsigned i = 0; ret >= 0 && i < in->nb_streams; i++) {
        const MxStream *ist = in->streams[i];
        MxStream *ost = mxformat_new_stream(out, nullptr);
        ret = mxcodec_copy_context(ost->codec, ist->codec);
        // The tag belongs to the source container. Clearing it lets the muxer choose one that
        // suits the new file.
        ost->codec->codec_tag = 0;
        // This is usually a clock tick such as 1/1000 and no frame period. The frame rate copied
        // below is then what a default duration can come from.
        ost->codec->time_base = ist->time_base;
        ost->sample_aspect_ratio = ist->sample_aspect_ratio;
        ost->avg_frame_rate = ist->avg_frame_rate;
        ost->disposition = ist->disposition;
        // Matroska stores presentation times only; with no decoder in the
        // build to tell the reordering depth, x264's B-pyramid is given
        // (two frames), and the muxing core derives the decoding times.
        if (ost->codec->codec_id == MX_CODEC_ID_H264)
            ost->codec->has_b_frames = 2;
        mx_dict_copy(&ost->metadata, ist->metadata, 0);
    }
    if (ret >= 0) {
        mx_dict_copy(&out->metadata, in->metadata, 0);
        for (unsigned i = 0; i < in->nb_chapters; i++) {
            const MxChapter *c = in->chapters[i];
            // The title is left null because it arrives with the metadata copied on the next line.
            MxChapter *oc = mx_new_chapter(out, c->id, c->time_base, c->start, c->end, nullptr);
            mx_dict_copy(&oc->metadata, c->metadata, 0);
        }
        ret = mxio_open(&out->pb, out_path.c_str(), MXIO_FLAG_WRITE);
    }
    if (ret >= 0)
        ret = mxformat_write_header(out, nullptr);
    if (ret >= 0) {
        for (;;) {
            MxPacket pkt;
            mx_init_packet(&pkt);
            if (mx_read_frame(in, &pkt) < 0)
                break;
            const MxRational from = in->streams[pkt.stream_index]->time_base;
            // Looked up after write_header, which may have replaced the time base set up for the
            // stream. Rescaling to the earlier one would shift every timestamp.
            const MxRational to = out->streams[pkt.stream_index]->time_base;
            // The value for no timestamp is a marker and not a number, so it must not be rescaled,
            // or it would turn into a real time. The decoding time below is treated the same way.
            if (pkt.pts != MX_NOPTS_VALUE)
                pkt.pts = mx_rescale_q(pkt.pts, from, to);
            // For streams marked as reordered, the decoding time from the input is thrown away, so
            // that the muxing core works it out from the presentation times and the depth set
            // above.
            if (out->streams[pkt.stream_index]->codec->has_b_frames)
                pkt.dts = MX_NOPTS_VALUE;
            else if (pkt.dts != MX_NOPTS_VALUE)
                pkt.dts = mx_rescale_q(pkt.dts, from, to);
            pkt.duration = static_cast<int>(mx_rescale_q(pkt.duration, from, to));
            pkt.convergence_duration = mx_rescale_q(pkt.convergence_duration, from, to);
            // The byte position refers to the input file and means nothing in the output.
            pkt.pos = -1;
            ret = mx_interleaved_write_frame(out, &pkt);
            mx_free_packet(&pkt);
            if (ret < 0)
                break;
        }
        // Once the header is written the trailer is too, even after a failed packet. Its own error
        // is reported only if nothing failed before it.
        const int tret = mx_write_trailer(out);
        if (ret >= 0)
            ret = tret;
    }
    if (out) {
        // The output may never have been opened, or the context never made, so both are tested.
        // The pointer is cleared after closing so that freeing the context does not meet a closed
        // file.
        if (out->pb)
            mxio_close(out->pb);
        out->pb = nullptr;
        mxformat_free_context(out);
    }
    mxformat_close_input(&in);
    return ret;
}

// Gives the setup data of one stream, or an empty vector if the file cannot be opened or has no
// such stream. Comparing two results is therefore meaningful only when the files are known to
// open, which the tests check separately.
Bytes codec_private(const std::string &path, int stream)
{
    int ret = 0;
    kvtest::Input in = kvtest::open_input(path, &ret);
    if (ret < 0 || static_cast<unsigned>(stream) >= in->nb_streams)
        return {};
    const MxCodecContext *c = in->streams[stream]->codec;
    // A negative size counts as empty. With a size of 0 both pointers are equal, so unset
    // extradata gives an empty vector too.
    return Bytes(c->extradata, c->extradata + std::max(c->extradata_size, 0));
}

// mkvmerge's H.264, FLAC, SRT, ASS, attachment, chapters and tags, copied
// into our Matroska: every payload, CodecPrivate and extracted track equal.
TEST(MatroskaRemux, MkvmergeFileCopiesExactly)
{
    REQUIRE_TOOL("mkvmerge");
    REQUIRE_TOOL("mkvextract");
    REQUIRE_TOOL("sox");
    REQUIRE_TOOL("flac");
    const std::string h264 = temp_path("v.h264"), wav = temp_path("a.wav"), flac = temp_path("a.flac"),
                      srt = temp_path("s.srt"), ass = temp_path("s.ass"), att = temp_path("cover.png"),
                      chapters = temp_path("ch.txt"), src = temp_path("src.mkv"), dst = temp_path("dst.mkv");
    const kvtest::H264Stream video = kvtest::encode_h264(30, 10, true, false);
    Bytes es;
    for (const auto &f : video.frames)
        es.insert(es.end(), f.data.begin(), f.data.end());
    write_file(h264, es);
    ASSERT_EQ(run("sox -R -n -r 44100 -c 2 -b 16 '" + wav + "' synth 1.2 sine 440"), 0);
    ASSERT_EQ(run("flac -s -f -o '" + flac + "' '" + wav + "'"), 0);
    const std::string srt_text = "1\n00:00:00,200 --> 00:00:00,700\nFirst line\n\n2\n00:00:00,800 --> 00:00:01,100\nSecond\n";
    write_file(srt, Bytes(srt_text.begin(), srt_text.end()));
    const std::string ass_text =
        "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.10,0:00:00.90,Default,,0,0,0,,Hello, there\n";
    write_file(ass, Bytes(ass_text.begin(), ass_text.end()));
    // The attachment is a byte pattern and not a real picture. The type image/png comes from the
    // mkvmerge command line, so nothing has to recognise the contents.
    write_file(att, pattern(500, 3));
    const std::string ch = "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Start\nCHAPTER02=00:00:00.600\nCHAPTER02NAME=Later\n";
    write_file(chapters, Bytes(ch.begin(), ch.end()));
    // The order of the files fixes the track order used below: H.264 0, FLAC 1, SRT 2, ASS 3. A
    // track option applies to the file that follows it, so the 25 fps go to the H.264, whose bare
    // stream has no container times, and the language goes to the SRT.
    ASSERT_EQ(run("mkvmerge -q -o '" + src + "' --title Copied --chapters '" + chapters +
                  "' --attachment-mime-type image/png --attach-file '" + att + "' --default-duration 0:25fps '" + h264 +
                  "' '" + flac + "' --language 0:ger '" + srt + "' '" + ass + "'"),
              0);
    ASSERT_EQ(remux(src, dst, "matroska"), 0);

    const std::string json = capture("mkvmerge -J '" + dst + "'");
    EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
    // Every track's payloads and CodecPrivate.
    int ret = 0;
    kvtest::Input a = kvtest::open_input(src, &ret);
    ASSERT_EQ(ret, 0);
    const unsigned streams = a->nb_streams;
    // Four tracks and the attachment, which is stream 4.
    ASSERT_EQ(streams, 5u);
    for (unsigned i = 0; i < streams; i++) {
        SCOPED_TRACE(i);
        // The loop runs over stream 4 as well, whose extradata is the attached file.
        EXPECT_EQ(codec_private(dst, static_cast<int>(i)), codec_private(src, static_cast<int>(i)));
    }
    const Back from = read_back(read_file(src)), to = read_back(read_file(dst));
    ASSERT_EQ(from.packets.size(), to.packets.size());
    // The attachment delivers no packets, so four streams are enough. Joining the payloads stream
    // by stream leaves out how the two muxers interleave them, and the packet count was compared
    // above.
    for (unsigned s = 0; s < 4; s++) {
        Bytes x, y;
        for (const OutPacket &p : from.packets)
            if (p.stream == static_cast<int>(s))
                x.insert(x.end(), p.data.begin(), p.data.end());
        for (const OutPacket &p : to.packets)
            if (p.stream == static_cast<int>(s))
                y.insert(y.end(), p.data.begin(), p.data.end());
        EXPECT_EQ(x, y) << "stream " << s;
    }
    EXPECT_EQ(to.title, "Copied");
    EXPECT_EQ(to.chapter_titles, (std::vector<std::string>{"Start", "Later"}));
    // mkvextract gives the same subtitles, the same FLAC samples and the
    // same attachment from both files.
    for (const std::string &f : {src, dst}) {
        const std::string tag = f == src ? "a" : "b";
        ASSERT_EQ(run("mkvextract '" + f + "' tracks 1:'" + temp_path(tag + ".flac") + "' 2:'" + temp_path(tag + ".srt") +
                      "' 3:'" + temp_path(tag + ".ass") + "'"),
                  0);
        ASSERT_EQ(run("mkvextract '" + f + "' attachments 1:'" + temp_path(tag + ".png") + "'"), 0);
        // The FLAC tracks are decoded so that the samples are compared, not the FLAC files, whose
        // framing around the samples is not the point here.
        ASSERT_EQ(run("flac -s -d -f -o '" + temp_path(tag + ".wav") + "' '" + temp_path(tag + ".flac") + "'"), 0);
    }
    for (const char *ext : {".srt", ".ass", ".png"})
        EXPECT_EQ(read_file(temp_path(std::string("a") + ext)), read_file(temp_path(std::string("b") + ext))) << ext;
    // The two extracted copies could be equal and both wrong, so one is also held against the
    // bytes first written.
    EXPECT_EQ(read_file(temp_path("b.png")), pattern(500, 3));
    // Raw output drops the WAV headers, so only the samples enter the checksum. They are compared
    // with the WAV made at the start, not just with the other copy.
    EXPECT_EQ(capture("sox '" + temp_path("b.wav") + "' -t raw - | md5sum"), capture("sox '" + wav + "' -t raw - | md5sum"));
    for (const std::string &p : {h264, wav, flac, srt, ass, att, chapters, src, dst})
        std::remove(p.c_str());
    for (const char *t : {"a", "b"})
        for (const char *ext : {".flac", ".srt", ".ass", ".png", ".wav"})
            std::remove(temp_path(std::string(t) + ext).c_str());
}

// vpxenc-style VP8 with Vorbis from GStreamer, copied into our WebM.
TEST(MatroskaRemux, WebmCopyDecodesAlike)
{
    REQUIRE_TOOL("gst-launch-1.0");
    REQUIRE_TOOL("vpxdec");
    REQUIRE_TOOL("mkvextract");
    const std::string src = temp_path("g.webm"), dst = temp_path("o.webm"), a = temp_path("a.ivf"), b = temp_path("b.ivf");
    ASSERT_EQ(run("gst-launch-1.0 -q videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                  "vp8enc ! webmmux name=m ! filesink location='" + src + "' audiotestsrc num-buffers=15 ! "
                  "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! m."),
              0);
    ASSERT_EQ(remux(src, dst, "webm"), 0);
    EXPECT_EQ(codec_private(dst, 1), codec_private(src, 1)); // Vorbis headers
    // Video is track 0 and Vorbis track 1 in both files, as the copy keeps the stream order. The
    // IVF files are what vpxdec is given to decode.
    ASSERT_EQ(run("mkvextract '" + src + "' tracks 0:'" + a + "'"), 0);
    ASSERT_EQ(run("mkvextract '" + dst + "' tracks 0:'" + b + "'"), 0);
    const std::string want = capture("vpxdec --md5 '" + a + "'");
    // Fixing the length of the output makes sure that a checksum was printed. Otherwise two failed
    // runs with empty output would count as equal.
    EXPECT_EQ(want.size(), 36u);
    EXPECT_EQ(capture("vpxdec --md5 '" + b + "'"), want);
    const Back from = read_back(read_file(src)), to = read_back(read_file(dst));
    EXPECT_EQ(from.packets.size(), to.packets.size());
    for (const std::string &p : {src, dst, a, b})
        std::remove(p.c_str());
}

TEST(MatroskaHelpers, DatesAndLanguages)
{
    // Dates are taken as UTC, so the result does not depend on the time zone of the machine
    // running the test.
    EXPECT_EQ(kv_iso8601_to_unix_time("2001-01-01 00:00:00"), 978307200);
    // The T separator, the fraction and the Z are accepted, and the quarter second is dropped: the
    // result is that of 05:06:07 exactly.
    EXPECT_EQ(kv_iso8601_to_unix_time("2012-03-04T05:06:07.25Z"), 1330837567);
    // Text that cannot be read as a date gives 0 and not a negative error code.
    EXPECT_EQ(kv_iso8601_to_unix_time("yesterday"), 0);
    // Some languages have two three-letter codes in ISO 639-2, a bibliographic and a
    // terminological one: ger and deu, cze and ces. The caller names the set it wants, while the
    // set of the input is not stated, so two-letter and both kinds of three-letter codes are
    // accepted.
    EXPECT_STREQ(kv_convert_lang_to("deu", KV_LANG_ISO639_2_BIBL), "ger");
    EXPECT_STREQ(kv_convert_lang_to("fr", KV_LANG_ISO639_2_BIBL), "fre");
    EXPECT_STREQ(kv_convert_lang_to("eng", KV_LANG_ISO639_1), "en");
    EXPECT_STREQ(kv_convert_lang_to("cze", KV_LANG_ISO639_2_TERM), "ces");
    EXPECT_EQ(kv_convert_lang_to("ace", KV_LANG_ISO639_1), nullptr); // no two-letter code
    // Here the input itself is unknown, while above the language exists but has no code in the
    // wanted set. Both give a null pointer, so callers must test for it before using the result as
    // a string.
    EXPECT_EQ(kv_convert_lang_to("xx", KV_LANG_ISO639_2_BIBL), nullptr);
}

} // namespace
