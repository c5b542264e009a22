// The MP3 demuxer and muxer and the ID3 tags, against lame, mediainfo,
// mp3val, mpg123, mutagen and id3v2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mux.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "mem_source.h"
#include "riff/riff_fixture.h"

namespace {

using kvtest::capture;
using kvtest::Input;
using kvtest::require_tool;
using kvtest::temp_path;

// A stereo (or mono) tone by sox, encoded by lame with the given options.
std::string lame_file(const std::string &name, const std::string &lame_options, int rate = 44100, int channels = 2,
                      double seconds = 2.0)
{
    // The WAV is only an intermediate and goes as soon as lame has read it; the returned MP3 stays
    // on disk, so each test removes it. The names derive from `name` alone, so two live files need
    // different names.
    const std::string wav = temp_path(name + ".wav");
    const std::string mp3 = temp_path(name + ".mp3");
    kvtest::run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + wav +
                " synth " + std::to_string(seconds) + " sine 440 sine 660");
    kvtest::run("lame --quiet " + lame_options + " " + wav + " " + mp3);
    std::remove(wav.c_str());
    return mp3;
}

// Asks mediainfo for one field of the audio track. The trailing newline is stripped so that the
// answer compares equal to a std::to_string value.
std::string mediainfo(const std::string &path, const std::string &what)
{
    std::string out = capture("mediainfo --Inform='Audio;" + what + "' " + path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Owns the packets read_frames puts in it and frees each one on leaving scope. It is handed round
// by reference, so that one object alone does the freeing.
struct Frames {
    std::vector<MxPacket> packets;
    ~Frames()
    {
        for (MxPacket &p : packets)
            mx_free_packet(&p);
    }
};

// Every packet of the input's first stream, kept.
void read_frames(MxFormatContext *s, Frames &out)
{
    // End of file and a read error both end the loop, so a caller learns about missing frames only
    // by counting what was collected.
    for (;;) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        if (mx_read_frame(s, &pkt) < 0)
            break;
        // The packets are kept while later ones are read, so each goes through mx_dup_packet
        // before it is stored.
        if (mx_dup_packet(&pkt) < 0)
            break;
        out.packets.push_back(pkt);
    }
}

// What write_mp3 adds to a plain copy. The defaults set no muxer option, no metadata and no
// picture stream.
struct MuxOptions {
    const char *id3v2_version = nullptr;
    bool write_id3v1 = false;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<uint8_t> cover; // a JPEG, written after `audio_before_cover` packets
    // Index of the audio packet that the cover precedes: 0 puts the cover first, 5 lets packets 0
    // to 4 go ahead of it. It must be below the number of audio packets, or the cover is not
    // written.
    size_t audio_before_cover = 0;
};

// Copies the audio of `in` into an MP3 on io (a file when io is NULL).
int write_mp3(MxFormatContext *in, const std::string &path, const MuxOptions &o, MxIOContext *io = nullptr)
{
    // Returns 0 or a negative error, the first one met. The streams and metadata have to be in
    // place before the header is written, and the packets follow it.
    MxFormatContext *out = nullptr;
    int ret = mxformat_alloc_output_context2(&out, nullptr, "mp3", path.c_str());
    if (ret < 0)
        return ret;
    MxStream *st = mxformat_new_stream(out, nullptr);
    mxcodec_copy_context(st->codec, in->streams[0]->codec);
    // The tag came along with the copied codec context; zero carries none over from the input.
    st->codec->codec_tag = 0;
    st->time_base = in->streams[0]->time_base;
    // The picture stream is created second and so gets index 1, which write_cover relies on.
    if (!o.cover.empty()) {
        MxStream *pic = mxformat_new_stream(out, nullptr);
        pic->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        pic->codec->codec_id = MX_CODEC_ID_MJPEG;
        pic->disposition |= MX_DISPOSITION_ATTACHED_PIC;
        pic->time_base = {1, 90000};
        pic->codec->time_base = {1, 25};
        pic->codec->width = 16;
        pic->codec->height = 16;
        // The title becomes the description of the picture and the comment selects its type: the
        // cover test finds them again as "Front Ëdition" and "cover front". The Ë makes the
        // description need more than ASCII.
        mx_dict_set(&pic->metadata, "title", "Front Ëdition", 0);
        mx_dict_set(&pic->metadata, "comment", "Cover (front)", 0);
    }
    for (const auto &[k, v] : o.metadata)
        mx_dict_set(&out->metadata, k.c_str(), v.c_str(), 0);
    // A caller's io is only borrowed: it is not closed here, and the caller flushes it before
    // looking at the bytes. Without one, the file at `path` is opened here and closed at the end.
    if (io)
        out->pb = io;
    else if ((ret = mxio_open(&out->pb, path.c_str(), MXIO_FLAG_WRITE)) < 0)
        return ret;
    MxDictionary *opts = nullptr;
    if (o.id3v2_version)
        mx_dict_set(&opts, "id3v2_version", o.id3v2_version, 0);
    if (o.write_id3v1)
        mx_dict_set(&opts, "write_id3v1", "1", 0);
    ret = mxformat_write_header(out, &opts);
    mx_dict_free(&opts);

    // All the audio is read into memory before the first packet is written. After a failed header
    // nothing is read, so the loop below has nothing to do.
    Frames frames;
    if (ret >= 0)
        read_frames(in, frames);
    // Writes the whole image as a single key packet at time 0 on stream 1, and frees that packet
    // whether or not the write succeeded.
    auto write_cover = [&] {
        MxPacket pic;
        mx_new_packet(&pic, static_cast<int>(o.cover.size()));
        std::memcpy(pic.data, o.cover.data(), o.cover.size());
        pic.stream_index = 1;
        pic.pts = pic.dts = 0;
        pic.flags |= MX_PKT_FLAG_KEY;
        const int r = mx_write_frame(out, &pic);
        mx_free_packet(&pic);
        return r;
    };
    // The first failed write ends the loop, and its code is what write_mp3 returns.
    for (size_t i = 0; ret >= 0 && i < frames.packets.size(); i++) {
        if (!o.cover.empty() && i == o.audio_before_cover)
            ret = write_cover();
        // A shallow copy that shares its data with the packet in `frames`. Clearing `destruct`
        // leaves ownership there, so the bytes are released once, by the destructor of Frames.
        MxPacket pkt = frames.packets[i];
        pkt.destruct = nullptr;
        pkt.stream_index = 0;
        // Writing the cover may just have failed, hence the second look at `ret`.
        if (ret >= 0)
            ret = mx_write_frame(out, &pkt);
    }
    // The trailer is written only after a complete run, so that an earlier error is not replaced
    // by its result.
    if (ret >= 0)
        ret = mx_write_trailer(out);
    if (!io)
        mxio_close(out->pb);
    // The io is either closed by now or belongs to the caller, so the context is detached from it
    // before being freed.
    out->pb = nullptr;
    mxformat_free_context(out);
    return ret;
}

// Opens a file and reads its stream information. It uses EXPECT because gtest's ASSERT macros need
// a function returning void; a caller that cannot go on without the input asserts on the result
// itself.
Input open(const std::string &path)
{
    int ret = 0;
    Input in = kvtest::open_input(path, &ret);
    EXPECT_EQ(ret, 0) << path;
    if (in) {
        EXPECT_GE(mxformat_find_stream_info(in.get(), nullptr), 0);
    }
    return in;
}

// Ten zero bytes ahead of the first frame must not hide the run of frames from the probe, while a
// buffer without any sync byte must score 0.
TEST(Mp3Probe, ZerosThenFourFramesScore51)
{
    mx_register_all();
    const MxInputFormat *mp3 = mx_find_input_format("mp3");
    ASSERT_TRUE(mp3);
    // MPEG-1 layer III, 128 kb/s, 44100 Hz: 417-byte frames.
    std::vector<uint8_t> buf(10 + 4 * 417 + MXPROBE_PADDING_SIZE, 0);
    // The frame length is 144 * 128000 / 44100 = 417.96, cut to 417 because the header's padding
    // bit is clear. The headers have to lie exactly that far apart to count as consecutive frames.
    for (int i = 0; i < 4; i++) {
        uint8_t *f = buf.data() + 10 + i * 417;
        f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x00;
    }
    // The size given to the probe leaves out the padding, which stays zero behind the data.
    MxProbeData pd{"", buf.data(), static_cast<int>(buf.size() - MXPROBE_PADDING_SIZE)};
    EXPECT_EQ(mp3->read_probe(&pd), 51);
    std::memset(buf.data(), 0x5A, buf.size() - MXPROBE_PADDING_SIZE);
    EXPECT_EQ(mp3->read_probe(&pd), 0);
}

// Files of lame read as mediainfo describes them; their packets are exactly
// the audio frames; copies pass mp3val and decode to the same samples.
TEST(Mp3Files, LameFilesReadAndCopy)
{
    ASSERT_TRUE(require_tool("sox") && require_tool("lame") && require_tool("mediainfo") &&
                require_tool("mp3val") && require_tool("mpg123"));
    struct Case {
        const char *name, *options;
        int rate, channels;
        // Decides two things: whether the bit rate is compared with mediainfo, and whether the
        // copy must carry a "Xing" (variable) or an "Info" (constant) header.
        bool vbr;
    } cases[] = {
        {"cbr128", "-b 128", 44100, 2, false},     {"v2", "-V 2", 44100, 2, true},
        {"abr", "--abr 96", 44100, 2, true},        {"mono", "-b 64 -m m", 44100, 1, false},
        {"mpeg2", "-b 64", 22050, 2, false},        {"mpeg25", "-b 16", 8000, 1, false},
        {"no_xing", "-b 128 -t", 44100, 2, false},  {"id3v1", "-b 128 --id3v1-only --tt Hello --tn 7", 44100, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = lame_file(c.name, c.options, c.rate, c.channels);
        Input in = open(src);
        ASSERT_TRUE(in);
        MxStream *st = in->streams[0];
        EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_MP3);
        EXPECT_EQ(std::to_string(st->codec->sample_rate), mediainfo(src, "%SamplingRate%"));
        EXPECT_EQ(std::to_string(st->codec->channels), mediainfo(src, "%Channels%"));
        // The tolerance is about one frame, rounded up: 1152 samples at 44100 Hz last 26.1 ms, and
        // 576 samples at 8000 Hz last 72 ms. The 22050 Hz case shares the wider limit.
        const int64_t frame_ms = c.rate >= 32000 ? 27 : 72;
        const int64_t ms = mx_rescale_q(in->duration, {1, MX_TIME_BASE}, {1, 1000});
        EXPECT_NEAR(static_cast<double>(ms), std::stod(mediainfo(src, "%Duration%")), frame_ms);
        if (!c.vbr) {
            EXPECT_EQ(std::to_string(st->codec->bit_rate), mediainfo(src, "%BitRate%"));
        }

        Frames frames;
        read_frames(in.get(), frames);
        size_t bytes = 0;
        for (const MxPacket &p : frames.packets) {
            bytes += static_cast<size_t>(p.size);
            // An assertion, since the checks below read the first three bytes.
            ASSERT_GE(p.size, 4);
            EXPECT_EQ(p.data[0], 0xFF) << "every packet is a frame";
            // "TAG" opens an ID3v1 tag, which sits at the end of the file and must not come out as
            // a last packet.
            EXPECT_NE(std::memcmp(p.data, "TAG", 3), 0);
        }
        // Count and total size together show that no frame was lost, split or padded with bytes
        // that are not audio.
        EXPECT_EQ(std::to_string(frames.packets.size()), mediainfo(src, "%FrameCount%"));
        EXPECT_EQ(std::to_string(bytes), mediainfo(src, "%StreamSize%"));
        // With --id3v1-only the title and track can come only from the tag at the end of the file.
        if (std::string(c.name) == "id3v1") {
            const MxDictionaryEntry *t = mx_dict_get(in->metadata, "title", nullptr, 0);
            ASSERT_TRUE(t);
            EXPECT_STREQ(t->value, "Hello");
            const MxDictionaryEntry *n = mx_dict_get(in->metadata, "track", nullptr, 0);
            ASSERT_TRUE(n);
            EXPECT_STREQ(n->value, "7");
        }

        // The copy.
        Input again = open(src);
        const std::string copy = temp_path(std::string(c.name) + "_copy.mp3");
        // The source was opened a second time for this, because read_frames has already run `in`
        // to its end.
        ASSERT_EQ(write_mp3(again.get(), copy, {}), 0);
        const std::string check = capture("mp3val " + copy);
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
        // One frame more than was copied: the muxer puts its own Xing or Info frame in front, and
        // mp3val counts it as an MPEG frame.
        EXPECT_NE(check.find(std::to_string(frames.packets.size() + 1) + " MPEG frames"), std::string::npos) << check;
        const std::vector<uint8_t> out = kvtest::read_file(copy);
        const bool has_xing = std::search(out.begin(), out.end(), "Xing", "Xing" + 4) != out.end();
        const bool has_info = std::search(out.begin(), out.end(), "Info", "Info" + 4) != out.end();
        EXPECT_EQ(has_xing, c.vbr);
        EXPECT_EQ(has_info, !c.vbr);
        // Without --no-gapless mpg123 could trim the start and end by the encoder delay noted in
        // the header frame, which the two files need not share. Comparing untrimmed samples tests
        // the audio frames alone.
        EXPECT_EQ(capture("mpg123 -q --no-gapless -s " + copy + " | md5sum"),
                  capture("mpg123 -q --no-gapless -s " + src + " | md5sum"));
        // Reading the copy gives the same frames.
        Input back = open(copy);
        Frames copied;
        read_frames(back.get(), copied);
        // The counts must agree before the loop indexes both lists. They also show that the added
        // header frame is not delivered as a packet.
        ASSERT_EQ(copied.packets.size(), frames.packets.size());
        for (size_t i = 0; i < copied.packets.size(); i++)
            ASSERT_EQ(copied.packets[i].size, frames.packets[i].size) << i;
        std::remove(src.c_str());
        std::remove(copy.c_str());
    }
}

// Checks the seek table the muxer writes for variable bit rate. From the "Xing" mark, the flags
// are at +4, the frame count at +8, the byte count at +12 and the 100 table entries at +16, with
// numbers stored big-endian.
TEST(Mp3Files, XingSeekTableRises)
{
    ASSERT_TRUE(require_tool("sox") && require_tool("lame"));
    // Six seconds give 6 * 44100 / 1152, about 230 frames, so there are more frames than table
    // entries and the count passes the limit of 200 below.
    const std::string src = lame_file("toc", "-V 4", 44100, 2, 6.0);
    Input in = open(src);
    const std::string copy = temp_path("toc_copy.mp3");
    ASSERT_EQ(write_mp3(in.get(), copy, {}), 0);
    const std::vector<uint8_t> out = kvtest::read_file(copy);
    auto at = std::search(out.begin(), out.end(), "Xing", "Xing" + 4);
    ASSERT_NE(at, out.end());
    const size_t x = static_cast<size_t>(at - out.begin());
    // The flags 1, 2 and 4 add up to 7. Each field is present only if its flag is set, so the
    // offsets used below hold only for this value.
    ASSERT_EQ(out[x + 7], 7) << "frames, bytes and seek table";
    const uint32_t frames = static_cast<uint32_t>(out[x + 8]) << 24 | out[x + 9] << 16 | out[x + 10] << 8 | out[x + 11];
    const uint32_t bytes = static_cast<uint32_t>(out[x + 12]) << 24 | out[x + 13] << 16 | out[x + 14] << 8 | out[x + 15];
    EXPECT_GT(frames, 200u);
    EXPECT_GT(bytes, 20000u);
    EXPECT_EQ(out[x + 16], 0);
    // Neighbouring entries may be equal but must not fall. They are positions in 256ths of the
    // file, so the first is 0 and the last, for 99 percent of the playing time, lies near the top.
    for (int i = 1; i < 100; i++)
        EXPECT_GE(out[x + 16 + static_cast<size_t>(i)], out[x + 15 + static_cast<size_t>(i)]) << i;
    EXPECT_GT(out[x + 16 + 99], 200);
    std::remove(src.c_str());
    std::remove(copy.c_str());
}

// Writes the same metadata as ID3v2.3 and as ID3v2.4, each with an ID3v1 tag at the end, then
// checks it with two outside tools, byte by byte, and through the demuxer.
TEST(Mp3Tags, Id3v2VersionsAndId3v1)
{
    ASSERT_TRUE(require_tool("sox") && require_tool("lame") && require_tool("mutagen-inspect") &&
                require_tool("id3v2"));
    const std::string src = lame_file("tags", "-b 128");
    for (const char *version : {"3", "4"}) {
        SCOPED_TRACE(version);
        Input in = open(src);
        const std::string copy = temp_path(std::string("tags_v") + version + ".mp3");
        MuxOptions o;
        o.id3v2_version = version;
        o.write_id3v1 = true;
        // Each entry takes a different path: plain ASCII, text beyond ASCII, a date that the two
        // versions store differently, a number, a genre, and a key without a frame of its own,
        // which ends up in TXXX.
        o.metadata = {{"title", "Plain title"},  {"artist", "Ärtist Ünicode"}, {"date", "2011-04-05"},
                      {"track", "3"},            {"genre", "Jazz"},             {"my_key", "my value"}};
        ASSERT_EQ(write_mp3(in.get(), copy, o), 0);
        const std::string tags = capture("mutagen-inspect " + copy);
        EXPECT_NE(tags.find("TIT2=Plain title"), std::string::npos) << tags;
        EXPECT_NE(tags.find("TPE1=Ärtist Ünicode"), std::string::npos) << tags;
        EXPECT_NE(tags.find("TXXX=my_key=my value"), std::string::npos) << tags;
        const std::vector<uint8_t> bytes = kvtest::read_file(copy);
        ASSERT_GT(bytes.size(), 10u);
        // The byte after "ID3" is the major version.
        EXPECT_EQ(bytes[3], version[0] - '0');
        // Searches the raw file. The patterns contain zero bytes, so they are built with an
        // explicit length; a plain C string would end at the first of them.
        auto find = [&](const std::string &what) {
            const std::vector<uint8_t> w(what.begin(), what.end());
            return std::search(bytes.begin(), bytes.end(), w.begin(), w.end()) != bytes.end();
        };
        if (version[0] == '3') {
            // TYER 2011, TDAT 0504 (day and month), UTF-16 with FF FE for the artist.
            EXPECT_TRUE(find(std::string("TYER\0\0\0\x06\0\0\0" "2011", 14)));
            EXPECT_TRUE(find(std::string("TDAT\0\0\0\x06\0\0\0" "0504", 14)));
            // The size 0x21 is 33: one encoding byte, two for the byte order mark, 14 characters
            // of two bytes each and a two-byte terminator.
            EXPECT_TRUE(find(std::string("TPE1\0\0\0\x21\0\0\x01\xff\xfe", 13)));
            // An ASCII title keeps encoding 0 even though the artist needs UTF-16. The size is 1 +
            // 11 + 1 = 13.
            EXPECT_TRUE(find(std::string("TIT2\0\0\0\x0d\0\0\0Plain title", 21)));
        } else {
            // Version 2.4 keeps the whole date in one frame. Encoding 3 is UTF-8, and the size is
            // 1 + 10 + 1 = 12.
            EXPECT_TRUE(find(std::string("TDRL\0\0\0\x0c\0\0\x03" "2011-04-05", 21)));
        }
        const std::string v1 = capture("id3v2 -l " + copy);
        EXPECT_NE(v1.find("id3v1 tag info"), std::string::npos) << v1;
        EXPECT_NE(v1.find("Title  : Plain title"), std::string::npos) << v1;
        // ID3v1 has four characters for the year, so only that part of the date survives.
        EXPECT_NE(v1.find("Year: 2011"), std::string::npos) << v1;
        EXPECT_NE(v1.find("Track: 3"), std::string::npos) << v1;
        EXPECT_NE(v1.find("Genre: Jazz"), std::string::npos) << v1;
        // Our reader gets the same back, and no tag bytes reach a packet.
        Input back = open(copy);
        const MxDictionaryEntry *t = mx_dict_get(back->metadata, "title", nullptr, 0);
        ASSERT_TRUE(t);
        EXPECT_STREQ(t->value, "Plain title");
        Frames frames;
        read_frames(back.get(), frames);
        // The expected count is that of the source, so neither the tags nor the muxer's header
        // frame may add a packet.
        EXPECT_EQ(std::to_string(frames.packets.size()), mediainfo(src, "%FrameCount%"));
        std::remove(copy.c_str());
    }
    std::remove(src.c_str());
}

std::vector<uint8_t> make_jpeg(size_t bytes)
{
    // A JPEG's markers around enough filler for the size: readers only need
    // the MIME type and the bytes back.
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    // Stops two bytes short to leave room for the end marker: for 10 bytes, i runs from 4 to 7,
    // giving 4 + 4 + 2. A request below 6 still yields 6 bytes.
    for (size_t i = jpeg.size(); i + 2 < bytes; i++)
        jpeg.push_back(static_cast<uint8_t>(i * 7));
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    return jpeg;
}

// The picture arrives after five audio packets, yet the tag that holds it has to stand before all
// audio. The muxer must therefore get the order right on a plain file and on the memory output
// alike.
TEST(Mp3Tags, CoverBeforeTheAudioAlsoOnAPipe)
{
    ASSERT_TRUE(require_tool("sox") && require_tool("lame") && require_tool("mutagen-inspect"));
    const std::string src = lame_file("cover", "-b 128");
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        Input in = open(src);
        const std::string copy = temp_path(pipe ? "cover_pipe.mp3" : "cover_file.mp3");
        MuxOptions o;
        o.cover = make_jpeg(200 * 1024);
        o.audio_before_cover = 5; // these wait for the picture
        kvtest::MemSource sink;
        kvtest::MemIO io(sink, 4096, true, false);
        ASSERT_EQ(write_mp3(in.get(), copy, o, pipe ? io.get() : nullptr), 0);
        // Bytes may still sit in the io's buffer, so it is flushed before the sink is read. Saving
        // the result under the same path lets both rounds share the checks below.
        if (pipe) {
            mxio_flush(io.get());
            kvtest::write_file(copy, sink.data);
        }
        const std::string tags = capture("mutagen-inspect " + copy);
        EXPECT_NE(tags.find("APIC=cover front, Front Ëdition (image/jpeg, 204800 bytes)"), std::string::npos) << tags;
        const std::vector<uint8_t> bytes = kvtest::read_file(copy);
        // The tag's size field covers the picture, and the audio follows it.
        const size_t tag = 10 + (static_cast<size_t>(bytes[6]) << 21 | bytes[7] << 14 | bytes[8] << 7 | bytes[9]);
        ASSERT_LT(tag + 4, bytes.size());
        EXPECT_EQ(bytes[tag], 0xFF);
        // A frame starts with eleven set bits: the 0xFF checked above and the top three bits of
        // this byte.
        EXPECT_EQ(bytes[tag + 1] & 0xE0, 0xE0);
        Input back = open(copy);
        ASSERT_EQ(back->nb_streams, 2u);
        EXPECT_EQ(back->streams[1]->attached_pic.size, 200 * 1024);
        Frames frames;
        read_frames(back.get(), frames);
        size_t audio = 0;
        // Packets of the picture stream are left out, so that the count can be compared with the
        // source's audio frames.
        for (const MxPacket &p : frames.packets)
            audio += p.stream_index == 0;
        EXPECT_EQ(std::to_string(audio), mediainfo(src, "%FrameCount%"));
        std::remove(copy.c_str());
    }
    std::remove(src.c_str());
}

// Stream sets an MP3 cannot hold must fail in the header call, with the exact message and before
// any output.
TEST(Mp3Mux, RefusedStreamSets)
{
    mx_register_all();
    struct Case {
        const char *name;
        std::vector<std::pair<MxMediaType, MxCodecID>> streams;
        const char *message;
    } cases[] = {
        {"no audio", {{MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_PNG}}, "No audio stream present.\n"},
        {"two audio", {{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3}, {MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3}},
         "Invalid audio stream. Exactly one MP3 audio stream is required.\n"},
        {"not mp3", {{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE}},
         "Invalid audio stream. Exactly one MP3 audio stream is required.\n"},
        {"subtitles", {{MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3}, {MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_SRT}},
         "Only audio streams and pictures are allowed in MP3.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::LogCapture log;
        MxFormatContext *out = nullptr;
        ASSERT_EQ(mxformat_alloc_output_context2(&out, nullptr, "mp3", nullptr), 0);
        for (auto [type, id] : c.streams) {
            MxStream *st = mxformat_new_stream(out, nullptr);
            st->codec->codec_type = type;
            st->codec->codec_id = id;
            // Every stream gets audio and picture parameters alike, whatever its type, so that a
            // missing rate or size is not what causes the refusal.
            st->codec->sample_rate = 44100;
            st->codec->channels = 2;
            st->codec->time_base = {1, 25};
            st->codec->width = 16;
            st->codec->height = 16;
            st->time_base = {1, 44100};
        }
        kvtest::MemSource sink;
        kvtest::MemIO io(sink, 4096, true);
        out->pb = io.get();
        EXPECT_EQ(mxformat_write_header(out, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains(MX_LOG_ERROR, c.message)) << c.message;
        // Flushing first brings any buffered bytes into the sink; otherwise the check for an empty
        // sink could pass although something had been written.
        mxio_flush(io.get());
        EXPECT_TRUE(sink.data.empty()) << "nothing is written";
        // `io` is a local object that cleans up after itself, so the context lets go of it before
        // being freed.
        out->pb = nullptr;
        mxformat_free_context(out);
    }
}

// Each case damages the same good file in one way. The demuxer may refuse it or deliver what it
// finds, but reading has to end, and where the file opens a minimum of frames must come out.
TEST(Mp3Demux, DamagedFilesEndCleanly)
{
    ASSERT_TRUE(require_tool("sox") && require_tool("lame"));
    const std::string src = lame_file("damaged", "-V 2");
    const std::vector<uint8_t> good = kvtest::read_file(src);
    // Offset of the "Xing" mark, which is there because -V 2 makes lame write a variable bit rate
    // file.
    auto xing = std::search(good.begin(), good.end(), "Xing", "Xing" + 4) - good.begin();
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        size_t min_packets = 10; // the frames before the damage at least
    };
    std::vector<Case> cases;
    // Two seconds make about 77 frames, so half of the file still holds well over the ten that are
    // required.
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2 + 77)});
    {
        std::vector<uint8_t> d = good; // frame and byte counts of 0
        // Offsets 8 to 15 hold the two counts. The flags before them stay as they were, so the
        // header still claims to have counts.
        std::fill(d.begin() + xing + 8, d.begin() + xing + 16, 0);
        cases.push_back({"zero xing counts", d});
    }
    {
        // Four bytes of 0x7F are the largest size a tag can state, 2^28 - 1 = 268435455 bytes, far
        // beyond the end of this file.
        std::vector<uint8_t> d = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
        d.insert(d.end(), good.begin(), good.end());
        cases.push_back({"id3v2 size past the end", d, 0}); // the tag takes it all
    }
    {
        std::vector<uint8_t> d(good.begin(), good.begin() + good.size() / 2);
        // The second half of the file follows the zeros unchanged, so frames exist on both sides
        // of the gap.
        d.insert(d.end(), 100000, 0);
        d.insert(d.end(), good.begin() + good.size() / 2, good.end());
        cases.push_back({"zero run", d});
    }
    {
        std::vector<uint8_t> d(good.begin(), good.begin() + good.size() / 3);
        // The values run through all 256 bytes, 0xFF included, but 0xFF is followed by 0x82, which
        // does not complete a sync. The run thus offers false starts without a frame header inside
        // it.
        for (int i = 0; i < 5000; i++)
            d.push_back(static_cast<uint8_t>(i * 131 + 7));
        d.insert(d.end(), good.begin() + good.size() / 3, good.end());
        cases.push_back({"garbage between frames", d});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path("damaged_case.mp3");
        kvtest::write_file(path, c.data);
        int ret = 0;
        Input in = kvtest::open_input(path, &ret);
        if (ret < 0)
            continue; // refusing a damaged file is fine; crashing is not
        // The result is ignored on purpose: failing to find stream information is acceptable for
        // these files, and the packets are read either way.
        mxformat_find_stream_info(in.get(), nullptr);
        Frames frames;
        read_frames(in.get(), frames);
        EXPECT_GE(frames.packets.size(), c.min_packets);
        std::remove(path.c_str());
    }
    std::remove(src.c_str());
}

} // namespace
