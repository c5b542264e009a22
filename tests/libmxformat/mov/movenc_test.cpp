// The MP4/QuickTime muxer family: files read back by GStreamer's qtdemux
// (every packet's size, times, key flag and payload) and by mediainfo; the
// box trees of the edge cases walked here; the refusals and the mends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/mov/isom_internal.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/dict.h"
#include "mem_source.h"
#include "mov/mov_fixture.h"
#include "parser_media.h"
#include "riff/riff_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::capture;
using kvtest::read_file;
using kvtest::require_tool;
using kvtest::temp_path;
using kvtest::write_file;

using movtest::add_audio;
using movtest::add_video;
using movtest::avcc_of;
using movtest::Box;
using movtest::boxes;
using movtest::find_all;
using movtest::gst_time;
using movtest::qtdemux_buffers;
using movtest::Seen;
using movtest::Out;
using movtest::Pkt;
using movtest::set_extradata;
using movtest::u32;

// Packets through the interleaving writer.
Out mux(const char *format, const std::function<void(MxFormatContext *)> &setup, const std::vector<Pkt> &packets,
        bool seekable = true, const char *options = nullptr, const char *filename = "out.mp4")
{
    // Settings that no caller here varies keep the defaults of MuxSettings. The options are added
    // below and the whole set goes to mux_with, so a test that needs another setting has to pass
    // it in through this function.
    movtest::MuxSettings m;
    m.seekable = seekable;
    m.filename = filename;
    // "key=value", several joined by '|'.
    for (std::string rest = options ? options : ""; !rest.empty();) {
        // Cuts one item off the front per round. For "a=1|b=2" the first round finds the bar at 3,
        // takes "a=1" and leaves "b=2". The second finds no bar, so substr takes the whole rest,
        // and the emptied rest ends the loop.
        const size_t bar = rest.find('|');
        const std::string kv = rest.substr(0, bar);
        rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
        // The split is at the first '=', so a value may itself contain one. An item has to have
        // its '=', since the value is taken from the place right after it.
        const size_t eq = kv.find('=');
        m.options.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return movtest::mux_with(format, setup, packets, m);
}

// ---------------------------------------------------------------------------
// qtdemux

// The payloads of pad concatenated, as qtdemux gives them.
Bytes qtdemux_payload(const std::string &file, const std::string &pad)
{
    // The output name is built from the input file and the pad, so dumping video_0 and audio_0 of
    // the same file gives two separate files.
    const std::string dst = file + "." + pad + ".bin";
    // The pad is picked by name from the demuxer called d, so just that track's buffers reach the
    // file sink, joined without any separator. Sample boundaries are therefore lost here, and the
    // tests take them from qtdemux_buffers.
    kvtest::run("gst-launch-1.0 -q filesrc location=" + file + " ! qtdemux name=d d." + pad +
                " ! filesink location=" + dst);
    return read_file(dst);
}


// Returns the fields that the inform template asks for, "Section;%Field%|%Field%", as one string.
// The line ends that close the tool's output are stripped, so callers can compare with a plain
// literal.
std::string mediainfo(const std::string &file, const std::string &inform)
{
    // The single quotes keep the shell from acting on the ';' and '|' inside the template, so the
    // template itself must not contain a single quote.
    std::string r = capture("mediainfo --Inform='" + inform + "' " + file);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
        r.pop_back();
    return r;
}


// H.264 (4-byte lengths, two frames of composition delay) with raw AAC:
// every packet comes back from qtdemux with its size, times, key flag and
// bytes, in each of the container flavours.
TEST(MovMux, H264AndAacComeBackPacketExact)
{
    if (!require_tool("gst-launch-1.0") || !require_tool("mediainfo"))
        return;
    // The 30 frames asked for here are the 30 that mediainfo must count in each container below.
    const kvtest::H264Stream h = kvtest::encode_h264(30, 10, false, false);
    const std::vector<Bytes> aac = kvtest::encode_aac(44100, 2, 40, false);
    ASSERT_FALSE(h.frames.empty());
    ASSERT_FALSE(aac.empty());
    std::vector<Pkt> packets;
    // Video 1/25 s ticks, pts = dts + 2; audio 1024 samples per frame.
    for (size_t i = 0; i < h.frames.size(); i++)
        packets.push_back({0, h.frames[i].data, static_cast<int64_t>(i), static_cast<int64_t>(i) + 2,
                           h.frames[i].key, 1});
    for (size_t i = 0; i < aac.size(); i++)
        packets.push_back({1, aac[i], static_cast<int64_t>(i) * 1024, static_cast<int64_t>(i) * 1024, true, 1024});
    // The streams count in different units, so the times are compared by cross-multiplying: video
    // dts/25 against audio dts/44100 becomes dts*44100 against dts*25. Video frame 1 gives 44100
    // and lands between audio frames 1 (1024*25 = 25600) and 2 (51200). The stable sort leaves the
    // video packet first where both are 0.
    std::stable_sort(packets.begin(), packets.end(), [](const Pkt &a, const Pkt &b) {
        return a.dts * (a.stream ? 25 : 44100) < b.dts * (b.stream ? 25 : 44100);
    });
    // The same packets go through five flavours, so a difference in the results comes from the
    // muxer and not from the input.
    for (const char *format : {"mp4", "mov", "3gp", "ipod", "psp"}) {
        SCOPED_TRACE(format);
        const Out o = mux(format, [&](MxFormatContext *s) {
            MxStream *v = add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25});
            set_extradata(v->codec, avcc_of(h));
            v->codec->bit_rate = 200000;
            MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
            set_extradata(a->codec, {0x12, 0x10});
            a->codec->bit_rate = 64000;
            mx_dict_set(&s->metadata, "title", "Packet exact", 0);
        }, packets, true, nullptr, !std::strcmp(format, "ipod") ? "out.m4v" : "out.mp4");
        // The three stages are checked apart and in order, so that a failure names the stage that
        // refused and prints the muxer's log.
        ASSERT_EQ(o.header, 0) << o.log;
        ASSERT_EQ(o.packets, 0) << o.log;
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::string path = temp_path(std::string(format) + ".mp4");
        write_file(path, o.file);

        const std::vector<Seen> v = qtdemux_buffers(path, "video_0");
        ASSERT_EQ(v.size(), h.frames.size());
        // Sizes and times are compared per sample in the loop. The payload is gathered and
        // compared once afterwards, because the dump from qtdemux has no sample boundaries.
        Bytes expect_v;
        for (size_t i = 0; i < v.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(v[i].size, h.frames[i].data.size());
            // The empty edit keeps every pts where it was.
            EXPECT_EQ(v[i].pts, gst_time(static_cast<int64_t>(i) + 2, 25));
            // A delta buffer is one that cannot be decoded by itself, so the flag is the inverse
            // of the packet's key flag.
            EXPECT_EQ(v[i].delta, !h.frames[i].key);
            expect_v.insert(expect_v.end(), h.frames[i].data.begin(), h.frames[i].data.end());
        }
        EXPECT_EQ(qtdemux_payload(path, "video_0"), expect_v);
        const std::vector<Seen> a = qtdemux_buffers(path, "audio_0");
        ASSERT_EQ(a.size(), aac.size());
        Bytes expect_a;
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].size, aac[i].size());
            // Frame i starts at i * 1024 samples on a 44100 Hz clock. Frame 40's start would be
            // 40960/44100, about 0.93 s.
            EXPECT_EQ(a[i].dts, gst_time(static_cast<int64_t>(i) * 1024, 44100));
            expect_a.insert(expect_a.end(), aac[i].begin(), aac[i].end());
        }
        EXPECT_EQ(qtdemux_payload(path, "audio_0"), expect_a);
        EXPECT_EQ(mediainfo(path, "Video;%Format%|%Width%x%Height%|%FrameCount%"), "AVC|64x48|30");
        EXPECT_EQ(mediainfo(path, "Audio;%Format%|%Channels%|%SamplingRate%"), "AAC|2|44100");
    }
}

// The brands of each flavour (ISO/IEC 14496-12 4.3, 3GPP TS 26.244 5.4).
TEST(MovMux, BrandsPerFlavour)
{
    struct Case {
        const char *format;
        bool h264;
        const char *major;
        uint32_t minor;
        std::vector<std::string> compatible;
    } cases[] = {
        {"mp4", true, "isom", 0x200, {"isom", "iso2", "avc1", "mp41"}},
        {"mp4", false, "isom", 0x200, {"isom", "iso2", "mp41"}},
        {"mov", true, "qt  ", 0x200, {"qt  "}},
        {"3gp", true, "3gp6", 0x100, {"isom", "iso2", "avc1", "3gp6"}},
        {"3gp", false, "3gp4", 0x200, {"isom", "iso2", "3gp4"}},
        {"3g2", true, "3g2b", 0x20000, {"isom", "iso2", "avc1", "3g2b"}},
        {"3g2", false, "3g2a", 0x10000, {"isom", "iso2", "3g2a"}},
        {"ipod", true, "M4V ", 0x200, {"isom", "iso2", "avc1"}},
    };
    // The mp4, 3gp and 3g2 rows come in pairs, with and without H.264. The pair shows that "avc1"
    // joins the compatible brands when an H.264 track is present, and that for 3gp and 3g2 the
    // major brand and the minor version change as well.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.h264 ? " h264" : " mpeg4"));
        const Out o = mux(c.format, [&](MxFormatContext *s) {
            MxStream *v = add_video(s, c.h264 ? MX_CODEC_ID_H264 : MX_CODEC_ID_MPEG4, 64, 48, {1, 25});
            if (c.h264)
                set_extradata(v->codec, {1, 0x64, 0, 0x0A, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x0A, 1, 0, 1, 0x68});
        }, {{0, Bytes(20, 7), 0, 0, true, 1}}, true, nullptr, "out.m4v");
        ASSERT_EQ(o.trailer, 0) << o.log;
        // The size, type, major brand and minor version take 16 bytes. Without this check the
        // fixed reads below could run past a short file.
        ASSERT_GE(o.file.size(), 16u);
        // The box's own size ends the list of compatible brands, which has no count. With four
        // brands the box is 16 + 4 * 4 = 32 bytes and the loop reads at 16, 20, 24 and 28.
        const uint32_t ftyp = u32(o.file, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.file.data() + 4), 4), "ftyp");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.file.data() + 8), 4), c.major);
        EXPECT_EQ(u32(o.file, 12), c.minor);
        std::vector<std::string> compat;
        for (size_t p = 16; p + 4 <= ftyp; p += 4)
            compat.emplace_back(reinterpret_cast<const char *>(o.file.data() + p), 4);
        // The vectors are compared whole, so the order of the brands and any extra one matter too.
        EXPECT_EQ(compat, c.compatible);
    }
}

// Annex B H.264 without setup data: the parameter sets of the first access
// unit make the avcC, and the samples are stored with 4-byte lengths.
TEST(MovMux, AnnexBWithoutSetupDataTakesTheFirstPacketsParameterSets)
{
    if (!require_tool("gst-launch-1.0") || !require_tool("mediainfo"))
        return;
    // In this test the frames carry start codes and their parameter sets in-band, and the stream
    // below gets no setup data, so the muxer has nothing but the packets to build avcC from.
    const kvtest::H264Stream h = kvtest::encode_h264(12, 6, true, false);
    std::vector<Pkt> packets;
    for (size_t i = 0; i < h.frames.size(); i++)
        packets.push_back({0, h.frames[i].data, static_cast<int64_t>(i), static_cast<int64_t>(i), h.frames[i].key, 1});
    const Out o = mux("mp4", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25}); }, packets);
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::string path = temp_path("annexb.mp4");
    write_file(path, o.file);
    // The profile is left open: just the first four characters, the format and its separator, are
    // compared.
    EXPECT_EQ(mediainfo(path, "Video;%Format%|%Format_Profile%|%FrameCount%").substr(0, 4), "AVC|");
    const std::vector<Seen> v = qtdemux_buffers(path, "video_0");
    ASSERT_EQ(v.size(), h.frames.size());
    const Bytes payload = qtdemux_payload(path, "video_0");
    // Each stored sample is a chain of length-prefixed units.
    size_t pos = 0, units = 0;
    while (pos + 4 <= payload.size()) {
        // Steps over the 4-byte length and the unit it announces. A start code left in place would
        // be read as a length of 1, and the walk would soon go astray.
        pos += 4 + u32(payload, pos);
        units++;
    }
    // The walk must land exactly on the end of the payload. A wrong length anywhere in the chain
    // would make it overshoot or stop with bytes left over.
    EXPECT_EQ(pos, payload.size());
    // A frame holds at least one unit and may hold more, such as parameter sets in front of a
    // picture, so the frame count is a lower bound.
    EXPECT_GE(units, h.frames.size());
    const std::vector<Box> b = boxes(o.file);
    EXPECT_EQ(find_all(b, "moov/trak/mdia/minf/stbl/stsd/avc1").size(), 1u);
    bool has_avcc = false;
    for (const Box &x : b)
        has_avcc |= x.path.ends_with("avc1") &&
                    std::search(o.file.begin() + static_cast<long>(x.offset), o.file.begin() + static_cast<long>(x.offset + x.size),
                                std::begin("avcC"), std::begin("avcC") + 4) != o.file.begin() + static_cast<long>(x.offset + x.size);
    EXPECT_TRUE(has_avcc);

    // Neither setup data nor parameter sets: refused with a message.
    const Out bad = mux("mp4", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25}); },
                        {{0, {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}, 0, 0, true, 1}});
    // The refusal is expected from writing the packet and not from the header, because the missing
    // parameter sets show up when the first packet is looked at.
    EXPECT_LT(bad.packets, 0);
    EXPECT_NE(bad.log.find("h264 without SPS/PPS"), std::string::npos) << bad.log;
}

// PCM: whole samples only (a stray byte is dropped with a warning, a packet
// without a whole sample is dropped), one stts entry, one sample size; the
// sound through qtdemux equals what went in.
TEST(MovMux, PcmWritesWholeSamples)
{
    if (!require_tool("gst-launch-1.0"))
        return;
    for (const char *format : {"mov"}) {
        SCOPED_TRACE(format);
        std::vector<Pkt> packets;
        Bytes expect;
        int64_t t = 0;
        // Packets where i % 3 is 1 (1, 4, 7, ... 19) get one stray byte behind 400 good ones. The
        // stray byte has to vanish without shifting the packets after it.
        for (int i = 0; i < 20; i++) {
            Bytes d(static_cast<size_t>(400 + (i % 3 == 1 ? 1 : 0)));
            // The pattern depends on both the position and the packet number, so a lost, repeated
            // or swapped packet would change the sound read back at the end.
            for (size_t k = 0; k < d.size(); k++)
                d[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i));
            expect.insert(expect.end(), d.begin(), d.begin() + 400);
            packets.push_back({0, d, t, t, true, 100});
            // 400 bytes of 2-channel 16-bit sound are 400 / 4 = 100 samples. Twenty packets
            // therefore give the 2000 samples that stts and stsz must report.
            t += 100;
        }
        packets.push_back({0, Bytes(3, 1), t, t, true, 0}); // no whole 4-byte sample
        const Out o = mux(format, [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_PCM_S16LE, 8000, 2); }, packets);
        ASSERT_EQ(o.trailer, 0) << o.log;
        EXPECT_NE(o.log.find("not a whole sample"), std::string::npos) << o.log;
        EXPECT_NE(o.log.find("holds no whole sample"), std::string::npos) << o.log;
        const std::vector<Box> b = boxes(o.file);
        const auto stts = find_all(b, "moov/trak/mdia/minf/stbl/stts");
        ASSERT_EQ(stts.size(), 1u);
        // Behind the 8-byte box header and 4 bytes of version and flags comes the entry count,
        // then pairs of sample count and duration. One pair (2000, 1) covers the track, as each
        // sample lasts one tick.
        EXPECT_EQ(u32(o.file, stts[0]->offset + 12), 1u);
        EXPECT_EQ(u32(o.file, stts[0]->offset + 16), 2000u);
        EXPECT_EQ(u32(o.file, stts[0]->offset + 20), 1u);
        const auto stsz = find_all(b, "moov/trak/mdia/minf/stbl/stsz");
        ASSERT_EQ(stsz.size(), 1u);
        // A non-zero size in this field applies to the whole track, so no table of sizes follows.
        // It is 4 here, one 16-bit value for each of two channels.
        EXPECT_EQ(u32(o.file, stsz[0]->offset + 12), 4u);
        EXPECT_EQ(u32(o.file, stsz[0]->offset + 16), 2000u);
        const std::string path = temp_path(std::string(format) + "_pcm.mov");
        write_file(path, o.file);
        // Equality with the trimmed input shows that the stray bytes and the 3-byte packet left
        // nothing in the file.
        EXPECT_EQ(qtdemux_payload(path, "audio_0"), expect);
    }
}

// MJPEG and raw video in QuickTime: their sample descriptions, read by
// mediainfo and qtdemux.
TEST(MovMux, MjpegAndRawVideoInQuickTime)
{
    if (!require_tool("gst-launch-1.0") || !require_tool("mediainfo"))
        return;
    // For raw video the size has to match the picture, 16 x 8 pixels at 2 or 3 bytes each, so 256
    // and 384. The MJPEG payload is filler that is stored and listed but not decoded, so 700 has
    // no such rule.
    struct Case {
        MxCodecID id;
        int pix_fmt;
        const char *fourcc;
        size_t size;
    } cases[] = {
        {MX_CODEC_ID_MJPEG, MX_PIX_FMT_YUVJ420P, "jpeg", 700},
        {MX_CODEC_ID_RAWVIDEO, MX_PIX_FMT_UYVY422, "2vuy", 16 * 8 * 2},
        {MX_CODEC_ID_RAWVIDEO, MX_PIX_FMT_RGB24, "raw ", 16 * 8 * 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fourcc);
        std::vector<Pkt> packets;
        for (int i = 0; i < 5; i++)
            packets.push_back({0, Bytes(c.size, static_cast<uint8_t>(i)), i, i, true, 1});
        const Out o = mux("mov", [&](MxFormatContext *s) {
            // Both raw rows share one codec id. The pixel format set after this call is what leads
            // to "2vuy" in one and "raw " in the other.
            MxStream *v = add_video(s, c.id, 16, 8, {1, 10});
            v->codec->pix_fmt = c.pix_fmt;
        }, packets, true, nullptr, "out.mov");
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::string path = temp_path("video.mov");
        write_file(path, o.file);
        EXPECT_EQ(mediainfo(path, "Video;%CodecID%|%Width%x%Height%|%FrameCount%"),
                  std::string(c.fourcc) + "|16x8|5");
        const std::vector<Seen> v = qtdemux_buffers(path, "video_0");
        ASSERT_EQ(v.size(), 5u);
        // Every sample is a key frame: no stss.
        const std::vector<Box> b = boxes(o.file);
        EXPECT_TRUE(find_all(b, "moov/trak/mdia/minf/stbl/stss").empty());
    }
}

// Edge cases of the tables: the edit list of a composition delay, chunks
// cut above 1 MiB, stsc entries only where samples per chunk change, stss
// and ctts.
TEST(MovMux, EditListChunksAndSyncTables)
{
    // The sizes, times and flags are picked for the tables checked below. The first two samples
    // are too large to share a chunk, every pts is dts + 2, and samples 1 and 4 are the key
    // frames.
    std::vector<Pkt> packets = {
        {0, Bytes(600000, 1), 0, 2, true, 1},  {0, Bytes(600000, 2), 1, 3, false, 1},
        {0, Bytes(100, 3), 2, 4, false, 1},    {0, Bytes(100, 4), 3, 5, true, 1},
    };
    // With a time base of 1/1000 one tick is one millisecond, so the edit durations and the media
    // times below can be read as the same numbers.
    const Out o = mux("mp4", [](MxFormatContext *s) {
        add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 1000});
    }, packets);
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    const auto elst = find_all(b, "moov/trak/edts/elst");
    ASSERT_EQ(elst.size(), 1u);
    const size_t e = elst[0]->offset;
    // An entry is 12 bytes: duration, media time and rate. The first starts at offset 16 and the
    // second at 28. The empty edit delays the track by 2 ms, and the second edit skips media times
    // 0 and 1, so the first picture is shown at its own pts of 2.
    EXPECT_EQ(u32(o.file, e + 12), 2u);          // two entries
    EXPECT_EQ(u32(o.file, e + 16), 2u);          // empty edit of 2 ms
    EXPECT_EQ(u32(o.file, e + 20), 0xFFFFFFFFu); // media time -1
    EXPECT_EQ(u32(o.file, e + 28), 4u);          // the track
    EXPECT_EQ(u32(o.file, e + 32), 2u);          // from media time 2
    const auto stco = find_all(b, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(stco.size(), 1u);
    // After the cut, samples 2 to 4 add up to 600000 + 100 + 100 = 600200 bytes, which stays below
    // the limit, so no third chunk is opened.
    EXPECT_EQ(u32(o.file, stco[0]->offset + 12), 2u); // 600000 + 600000 > 1048575: two chunks
    const auto stsc = find_all(b, "moov/trak/mdia/minf/stbl/stsc");
    ASSERT_EQ(stsc.size(), 1u);
    const size_t c = stsc[0]->offset;
    // An entry is 12 bytes too: first chunk, samples per chunk and description index. The count
    // goes from 1 to 3 between the chunks, so both need an entry. With equal counts a single entry
    // would do for both.
    EXPECT_EQ(u32(o.file, c + 12), 2u);
    EXPECT_EQ(u32(o.file, c + 16), 1u); // chunk 1: one sample
    EXPECT_EQ(u32(o.file, c + 20), 1u);
    EXPECT_EQ(u32(o.file, c + 28), 2u); // chunk 2: three samples
    EXPECT_EQ(u32(o.file, c + 32), 3u);
    const auto stss = find_all(b, "moov/trak/mdia/minf/stbl/stss");
    ASSERT_EQ(stss.size(), 1u);
    // Sample numbers in stss start at 1, so the packets with index 0 and 3 appear as 1 and 4.
    EXPECT_EQ(u32(o.file, stss[0]->offset + 12), 2u);
    EXPECT_EQ(u32(o.file, stss[0]->offset + 16), 1u);
    EXPECT_EQ(u32(o.file, stss[0]->offset + 20), 4u);
    const auto ctts = find_all(b, "moov/trak/mdia/minf/stbl/ctts");
    ASSERT_EQ(ctts.size(), 1u);
    // The four samples share the same pts - dts of 2, so they collapse into a single run of count
    // 4 and offset 2.
    EXPECT_EQ(u32(o.file, ctts[0]->offset + 12), 1u);
    EXPECT_EQ(u32(o.file, ctts[0]->offset + 16), 4u);
    EXPECT_EQ(u32(o.file, ctts[0]->offset + 20), 2u);
}

// MPEG-2 in QuickTime: a key frame of an open GOP whose first picture has a
// non-zero temporal reference is a partial sync sample ("stps"), not a sync
// sample; a closed GOP's stays a sync sample.
TEST(MovMux, Mpeg2OpenGopsArePartialSyncSamples)
{
    // Builds a GOP header followed by a picture header and pads the frame to 64 bytes with 0x55,
    // which cannot form another start code.
    auto frame = [](bool closed, int temporal_reference) {
        Bytes b = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00, 0, 0, 1, 0x00, 0, 0x08};
        b[7] = closed ? 0x40 : 0x00;
        // The temporal reference is a 10-bit number: the upper 8 bits go here and the lower 2 bits
        // to the top of the next byte. For 2 the bytes are 0x00 and 0x80 | 0x08 = 0x88, and for 1
        // they are 0x00 and 0x48.
        b[12] = static_cast<uint8_t>(temporal_reference >> 2);
        b[13] = static_cast<uint8_t>((temporal_reference & 3) << 6 | 0x08);
        b.resize(64, 0x55);
        return b;
    };
    // Samples 1 and 2 carry identical bytes, so their different treatment rests on position alone.
    // Sample 3 differs from them in the closed flag and sample 4 in the temporal reference, while
    // sample 5 is no key frame and belongs in neither table.
    const std::vector<Pkt> packets = {
        {0, frame(false, 2), 0, 0, true, 1}, {0, frame(false, 2), 1, 1, true, 1}, {0, frame(true, 2), 2, 2, true, 1},
        {0, frame(false, 0), 3, 3, true, 1}, {0, frame(false, 1), 4, 4, false, 1},
    };
    const Out o = mux("mov", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_MPEG2VIDEO, 64, 48, {1, 25}); },
                      packets, true, nullptr, "out.mov");
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    const auto stss = find_all(b, "moov/trak/mdia/minf/stbl/stss");
    const auto stps = find_all(b, "moov/trak/mdia/minf/stbl/stps");
    // Both tables must be there. The four key frames are split between them, three in stss and one
    // in stps, and sample 2 must not show up in both.
    ASSERT_EQ(stss.size(), 1u);
    ASSERT_EQ(stps.size(), 1u);
    // Sample 1 (the track's first) and 3 and 4 are sync samples; 2 is partial.
    EXPECT_EQ(u32(o.file, stss[0]->offset + 12), 3u);
    EXPECT_EQ(u32(o.file, stss[0]->offset + 16), 1u);
    EXPECT_EQ(u32(o.file, stss[0]->offset + 20), 3u);
    EXPECT_EQ(u32(o.file, stss[0]->offset + 24), 4u);
    EXPECT_EQ(u32(o.file, stps[0]->offset + 12), 1u);
    EXPECT_EQ(u32(o.file, stps[0]->offset + 16), 2u);
}

// Languages: "und" is no Macintosh code (0 in QuickTime), packed ISO 0x55C4
// in MP4; "fra" is Macintosh code 1 and ISO 0x1A41.
TEST(MovMux, TrackLanguages)
{
    // The packed ISO code keeps each letter minus 0x60 in 5 bits. For "fra" that is 6, 18 and 1,
    // so 6 << 10 | 18 << 5 | 1 = 0x1A41. For "und" it is 21, 14 and 4, which gives 0x55C4.
    struct Case {
        const char *format;
        const char *lang;
        unsigned code;
    } cases[] = {{"mov", "und", 0}, {"mp4", "und", 0x55C4}, {"mov", "fra", 1}, {"mp4", "fra", 0x1A41},
                 {"mov", "xx", 0},  {"mp4", nullptr, 0x55C4}};
    for (const Case &c : cases) {
        // The last row has a null language, which must not be added to a std::string, so the trace
        // says "none" instead. The setup leaves the entry out in that case, and the muxer then has
        // to write the same code as for "und".
        SCOPED_TRACE(std::string(c.format) + " " + (c.lang ? c.lang : "none"));
        const Out o = mux(c.format, [&](MxFormatContext *s) {
            MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 8000, 1, 1024);
            if (c.lang)
                mx_dict_set(&a->metadata, "language", c.lang, 0);
        }, {{0, Bytes(200, 0), 0, 0, true, 1024}});
        ASSERT_EQ(o.trailer, 0);
        const std::vector<Box> b = boxes(o.file);
        const auto mdhd = find_all(b, "moov/trak/mdia/mdhd");
        ASSERT_EQ(mdhd.size(), 1u);
        // The 16-bit code sits behind the 8-byte box header, 4 bytes of version and flags and four
        // 32-bit fields: creation time, modification time, time scale and duration. That makes 8 +
        // 4 + 16 = 28.
        EXPECT_EQ(MX_RB16(o.file.data() + mdhd[0]->offset + 28), c.code);
    }
    // The second argument picks the table, 1 for the packed ISO code and 0 for the Macintosh one.
    // An empty string packs as "und" but has no Macintosh code, and upper-case letters are
    // refused, so callers must be ready for -1.
    EXPECT_EQ(kv_iso639_to_lang("eng", 1), 0x15C7);
    EXPECT_EQ(kv_iso639_to_lang("", 1), 0x55C4);
    EXPECT_EQ(kv_iso639_to_lang("jav", 0), 138);
    EXPECT_EQ(kv_iso639_to_lang("", 0), -1);
    EXPECT_EQ(kv_iso639_to_lang("ENG", 1), -1);
}

// Metadata per flavour as mediainfo reads it; bit-exact output has no udta.
TEST(MovMux, MetadataAndBitexact)
{
    if (!require_tool("mediainfo"))
        return;
    for (const char *format : {"mp4", "mov", "3gp"}) {
        SCOPED_TRACE(format);
        const Out o = mux(format, [](MxFormatContext *s) {
            add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
            mx_dict_set(&s->metadata, "title", "A title", 0);
            mx_dict_set(&s->metadata, "artist", "An artist", 0);
            mx_dict_set(&s->metadata, "album", "An album", 0);
            mx_dict_set(&s->metadata, "track", "7", 0);
        }, {{0, Bytes(200, 0x21), 0, 0, true, 1024}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::string path = temp_path(std::string("meta.") + format);
        write_file(path, o.file);
        EXPECT_EQ(mediainfo(path, "General;%Title%|%Performer%|%Album%"), "A title|An artist|An album");
        // The track number and the writing application are compared for mp4 alone. The other two
        // flavours are held just to the title, artist and album.
        if (!std::strcmp(format, "mp4")) {
            EXPECT_EQ(mediainfo(path, "General;%Track/Position%|%Encoded_Application%"), "7|Lmxf54.11.100");
        }
    }
    // The flag is set on the codec context of the stream and not on the format context. A title is
    // given as well, so the missing udta box is due to the flag and not to a lack of metadata.
    const Out o = mux("mp4", [](MxFormatContext *s) {
        MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
        a->codec->flags |= MX_CODEC_FLAG_BITEXACT;
        mx_dict_set(&s->metadata, "title", "A title", 0);
    }, {{0, Bytes(200, 0x21), 0, 0, true, 1024}});
    ASSERT_EQ(o.trailer, 0);
    const std::vector<Box> b = boxes(o.file);
    EXPECT_TRUE(find_all(b, "moov/udta").empty());
}

// moov_size: the movie box goes before the samples with a "free" box for
// the rest; exactly enough leaves an 8-byte free box, one byte less fails
// but the movie box still goes at the end.
TEST(MovMux, ReservedMovieBox)
{
    if (!require_tool("gst-launch-1.0"))
        return;
    auto setup = [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 8000, 1, 1024); };
    const std::vector<Pkt> packets = {{0, Bytes(200, 5), 0, 0, true, 1024}, {0, Bytes(200, 6), 1024, 1024, true, 1024}};
    // A first run without the option measures the movie box. The later runs use the same setup and
    // packets, so their movie box has the same size and the reservation can be placed to the byte.
    const Out plain = mux("mp4", setup, packets);
    ASSERT_EQ(plain.trailer, 0);
    const std::vector<Box> plain_boxes = boxes(plain.file);
    const auto moov = find_all(plain_boxes, "moov");
    ASSERT_EQ(moov.size(), 1u);
    // The 8 extra bytes are the header of the "free" box, the smallest box that can fill what is
    // left of the reservation.
    const int64_t need = static_cast<int64_t>(moov[0]->size) + 8;
    // The three values stand for room to spare, an exact fit and one byte short. The leftover
    // "free" box is 108 bytes in the first case and 8 in the second. In the third it would be 7,
    // too small for a header.
    for (int64_t reserve : {need + 100, need, need - 1}) {
        SCOPED_TRACE(reserve);
        const Out o = mux("mp4", setup, packets, true, ("moov_size=" + std::to_string(reserve)).c_str());
        std::vector<Box> b;
        // Paths of nested boxes contain a '/', so this keeps the top level, where the order of the
        // boxes in the file can be read off by index.
        for (const Box &x : boxes(o.file))
            if (x.path.find('/') == std::string::npos)
                b.push_back(x);
        ASSERT_GE(b.size(), 3u);
        if (reserve >= need) {
            EXPECT_EQ(o.trailer, 0) << o.log;
            EXPECT_EQ(b[1].path, "moov");
            EXPECT_EQ(b[2].path, "free");
            EXPECT_EQ(b[2].size, static_cast<uint64_t>(reserve - static_cast<int64_t>(moov[0]->size)));
        } else {
            // The trailer reports failure although the file has been completed, so the return
            // value alone does not tell whether the file can be read.
            EXPECT_EQ(o.trailer, -1);
            EXPECT_NE(o.log.find("reserved_moov_size is too small, needed 1 additional"), std::string::npos) << o.log;
            EXPECT_EQ(b[1].path, "free"); // the reservation stays a box
            EXPECT_EQ(b.back().path, "moov");
        }
        const std::string path = temp_path("reserved.mp4");
        write_file(path, o.file);
        // Both samples must come back in all three cases, including the one whose trailer failed.
        // That also checks that the chunk offsets fit wherever the movie box ended up.
        EXPECT_EQ(qtdemux_buffers(path, "audio_0").size(), 2u);
    }
}

// Chapters: a QuickTime text track referenced by "chap" plus "chpl"; a
// chapter without title makes no sample. A timecode track from metadata.
TEST(MovMux, ChaptersAndTimecode)
{
    if (!require_tool("mediainfo"))
        return;
    // The chapters use a 1/1000 time base and last 2000, 1000 and 1000 ticks. The middle one has a
    // null title, which is the case the counts below tell apart.
    const Out o = mux("mov", [](MxFormatContext *s) {
        add_video(s, MX_CODEC_ID_MJPEG, 16, 8, {1, 25});
        mx_new_chapter(s, 0, {1, 1000}, 0, 2000, "Opening");
        mx_new_chapter(s, 1, {1, 1000}, 2000, 3000, nullptr);
        mx_new_chapter(s, 2, {1, 1000}, 3000, 4000, "End");
        mx_dict_set(&s->metadata, "timecode", "01:00:00:00", 0);
    }, {{0, Bytes(300, 1), 0, 0, true, 1}, {0, Bytes(300, 2), 1, 1, true, 1}}, true, nullptr, "out.mov");
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    const auto traks = find_all(b, "moov/trak");
    // The tracks are expected in this order, and the index used for stsz further down depends on
    // it.
    ASSERT_EQ(traks.size(), 3u); // video, chapters, timecode
    const auto tref = find_all(b, "moov/trak/tref");
    EXPECT_EQ(tref.size(), 1u); // the video's, with "chap"
    const auto chpl = find_all(b, "moov/udta/chpl");
    ASSERT_EQ(chpl.size(), 1u);
    // The number of chapters is a single byte here, so it is read from the file directly and not
    // through u32.
    EXPECT_EQ(o.file[chpl[0]->offset + 16], 3); // three chapters, one without title
    const auto stsz = find_all(b, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(stsz.size(), 3u);
    // Index 1 is the chapter track. The untitled chapter is counted in chpl but adds no sample
    // here, hence 3 there and 2 here.
    EXPECT_EQ(u32(o.file, stsz[1]->offset + 16), 2u); // two titled chapter samples
    const std::string path = temp_path("chapters.mov");
    write_file(path, o.file);
    EXPECT_NE(mediainfo(path, "Other;%Format%|%TimeCode_FirstFrame%").find("01:00:00:00"), std::string::npos)
        << capture("mediainfo " + path);

    // No packets are given, because a timecode that cannot be parsed has to stop the muxer at the
    // header already.
    const Out bad = mux("mov", [](MxFormatContext *s) {
        add_video(s, MX_CODEC_ID_MJPEG, 16, 8, {1, 25});
        mx_dict_set(&s->metadata, "timecode", "not a timecode", 0);
    }, {});
    EXPECT_EQ(bad.header, -1);
}

// Every refusal gives its message and fails where it is detected.
TEST(MovMux, Refusals)
{
    // A row gives the setup, the packets, the kind of output and the options, then the message to
    // find in the log. The at_header flag says which stage must fail. Rows that fail at the header
    // need no packets.
    struct Case {
        const char *name;
        const char *format;
        std::function<void(MxFormatContext *)> setup;
        std::vector<Pkt> packets;
        bool seekable;
        const char *options;
        const char *message;
        bool at_header;
    } cases[] = {
        {"pipe", "mp4", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024); }, {}, false, nullptr,
         "muxer does not support non seekable output", true},
        {"psp layout", "psp", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024); }, {}, true,
         nullptr, "PSP mode need one video and one audio stream", true},
        {"no tag", "3gp", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_VORBIS, 44100, 2); }, {}, true, nullptr,
         "track 0: could not find tag, codec not currently supported in container", true},
        {"adpcm block align", "mov",
         [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_ADPCM_IMA_WAV, 8000, 1, 505); }, {}, true, nullptr,
         "codec block align is not set for adpcm", true},
        {"mp3 below 16 kHz", "mp4", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_MP3, 8000, 1, 576); }, {}, true,
         nullptr, "track 0: muxing mp3 at 8000hz is not supported", true},
        {"d-10 size", "mov",
         [](MxFormatContext *s) {
             // 576 lines is neither of the two heights the message allows, so the row is refused
             // for its size.
             MxStream *v = add_video(s, MX_CODEC_ID_MPEG2VIDEO, 720, 576, {1, 25});
             v->codec->codec_tag = MKTAG('m', 'x', '5', 'p');
         },
         {}, true, nullptr, "D-10/IMX must use 720x608 or 720x512 video resolution", true},
        {"adts aac", "mp4", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024); },
         {{0, {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21}, 0, 0, true, 1024}}, true, nullptr,
         "malformated aac bitstream, use -absf aac_adtstoasc", false},
        {"multi-frame amr", "3gp", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AMR_NB, 8000, 1, 160); },
         {{0, [] { Bytes b(64, 0); b[0] = 0x3C; b[32] = 0x3C; return b; }(), 0, 0, true, 160}}, true, nullptr,
         "fatal error, input is not a single packet, implement a MxParser for it", false},
        {"moov_size below a box", "mp4", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024); },
         {}, true, "moov_size=7", "moov_size 7 cannot hold any box", true},
        {"look-ahead on a pipe", "ismv", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024); },
         {}, false, "ism_lookahead=2", "muxer does not support non seekable output", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Out o = mux(c.format, c.setup, c.packets, c.seekable, c.options);
        // The stage is part of the check: a refusal that moves from the header to the packets, or
        // the other way round, fails the test even when its message stays the same.
        if (c.at_header)
            EXPECT_LT(o.header, 0);
        else
            EXPECT_LT(o.packets, 0);
        EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
    }
}

// Codec-specific boxes of the sample descriptions: DNxHD's Avid boxes from
// the first frame (whose header must be whole), SVQ3's SMI, AMR's damr,
// AC-3's dac3 from the first sync frame.
TEST(MovMux, CodecSpecificBoxes)
{
    // The frame is zero except for the compression id, a big-endian number at bytes 40 to 43: 0x04
    // * 256 + 0xD1 = 1024 + 209 = 1233. The same number is looked for in the ARES box below.
    Bytes dnxhd(600, 0);
    dnxhd[5] = 0;
    dnxhd[40] = 0;
    dnxhd[41] = 0;
    dnxhd[42] = 0x04;
    dnxhd[43] = 0xD1; // compression id 1233
    // AC-3 sync frame: 48 kHz, frmsizecod 14 (128 kb/s), bsid 8, acmod 2.
    Bytes ac3 = {0x0B, 0x77, 0x00, 0x00, 0x0E, 0x40, 0x43, 0x00};
    // At 128 kb/s and 48 kHz a frame of 1536 samples takes 128000 * 1536 / 48000 / 8 = 512 bytes,
    // so the padding completes the sync frame that the header announces.
    ac3.resize(512, 0);
    struct Case {
        const char *name, *format;
        MxCodecID id;
        MxMediaType type;
        Bytes first;
        const char *box;
        size_t box_size;
    } cases[] = {
        {"dnxhd", "mov", MX_CODEC_ID_DNXHD, MXMEDIA_TYPE_VIDEO, dnxhd, "ARES", 120},
        {"svq3", "mov", MX_CODEC_ID_SVQ3, MXMEDIA_TYPE_VIDEO, Bytes(50, 1), "SMI ", 21},
        {"amr", "3gp", MX_CODEC_ID_AMR_NB, MXMEDIA_TYPE_AUDIO, [] { Bytes b(32, 0); b[0] = 0x3C; return b; }(), "damr", 17},
        {"ac3", "mp4", MX_CODEC_ID_AC3, MXMEDIA_TYPE_AUDIO, ac3, "dac3", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Out o = mux(c.format, [&](MxFormatContext *s) {
            // The four rows share one setup. Video is 1920x1080, which the ARES box has to repeat.
            // AMR needs 8000 Hz mono with 160 samples per frame, and AC-3 gets 48000 Hz stereo
            // with 1536.
            if (c.type == MXMEDIA_TYPE_VIDEO)
                add_video(s, c.id, 1920, 1080, {1, 25});
            else
                add_audio(s, c.id, c.id == MX_CODEC_ID_AMR_NB ? 8000 : 48000, c.id == MX_CODEC_ID_AMR_NB ? 1 : 2,
                          c.id == MX_CODEC_ID_AMR_NB ? 160 : 1536);
        }, {{0, c.first, 0, 0, true, 1}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        // The box is looked up by its four letters in the raw file, not by a path. None of the
        // sample payloads contains these letters, so samples stored ahead of the movie box cannot
        // give a false hit.
        const auto at = std::search(o.file.begin(), o.file.end(), c.box, c.box + 4);
        ASSERT_NE(at, o.file.end());
        // The letters follow the 32-bit size, so the box starts 4 bytes before the hit. The
        // offsets used below count from that start.
        const size_t pos = static_cast<size_t>(at - o.file.begin()) - 4;
        EXPECT_EQ(u32(o.file, pos), c.box_size);
        if (c.id == MX_CODEC_ID_DNXHD) {
            EXPECT_EQ(u32(o.file, pos + 12), 1233u);
            EXPECT_EQ(u32(o.file, pos + 16), 1920u);
            EXPECT_EQ(u32(o.file, pos + 20), 1080u);
        }
        if (c.id == MX_CODEC_ID_AC3) { // fscod 0, bsid 8, bsmod 0, acmod 2, lfeon 0, bit rate code 7
            // The fields fill 24 bits from the top: 2 for fscod, 5 for bsid, 3 for bsmod, 3 for
            // acmod, 1 for lfeon, 5 for the bit rate code and 5 unused. That puts bsid at shift
            // 17, acmod at 11 and the bit rate code at 5, so the value is 0x1010E0. The rate code
            // 7 is frmsizecod 14 halved.
            EXPECT_EQ(MX_RB24(o.file.data() + pos + 8), (8u << 17) | (2u << 11) | (7u << 5));
        }
    }
    // The compression id ends at byte 43, so a frame needs at least 44 bytes. This one has 43 and
    // must be refused instead of being read past its end.
    const Out short_dnxhd = mux("mov", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_DNXHD, 1920, 1080, {1, 25}); },
                                {{0, Bytes(43, 0), 0, 0, true, 1}});
    EXPECT_LT(short_dnxhd.packets, 0);
    EXPECT_NE(short_dnxhd.log.find("dnxhd first packet too short"), std::string::npos) << short_dnxhd.log;
}

// VC-1 advanced profile: "dvc1" from the sequence header of the setup data
// (read behind its emulation prevention bytes) and from what the packets
// carried; once packets repeat sequence headers or entry points only those
// packets are sync samples (and the first, when it had the same headers).
TEST(MovMux, Vc1ConfigurationAndSyncSamples)
{
    if (!require_tool("mediainfo"))
        return;
    // PROFILE 3, LEVEL 2, ...; bytes 3 and 4 are 01 00 behind an emulation
    // prevention byte, so INTERLACE (bit 41) is in the byte after those.
    auto setup = [](bool interlace) {
        return Bytes{0, 0, 1, 0x0F, 0xD2, 0x00, 0x00, 0x03, 0x01, 0x00, static_cast<uint8_t>(interlace ? 0x40 : 0x00),
                     0x80, 0x00, 0x00, 1, 0x0E, 0x40, 0x00};
    };
    auto packet = [](bool seq, bool entry, bool slice) {
        // The parts are added in stream order: sequence header, entry point, frame, slice. The
        // frame is in each packet and the others depend on the arguments. The 0x77 filler holds no
        // start code, so the muxer finds just the units put in here.
        Bytes b;
        if (seq)
            b.insert(b.end(), {0, 0, 1, 0x0F, 0xD2, 0x11});
        if (entry)
            b.insert(b.end(), {0, 0, 1, 0x0E, 0x40, 0x22});
        b.insert(b.end(), {0, 0, 1, 0x0D, 0x33, 0x44});
        if (slice)
            b.insert(b.end(), {0, 0, 1, 0x0B, 0x55, 0x66});
        b.resize(b.size() + 40, 0x77);
        return b;
    };
    struct Case {
        const char *name;
        bool interlace;
        // seq, entry, slice, key flag of the packet
        std::vector<std::array<bool, 4>> packets;
        // In the last byte a set bit says that something does not occur: 0x20 interlacing, 0x10
        // and 0x08 repeated sequence headers and entry points, 0x04 slices. The plain progressive
        // row has none of them, so 0x20 + 0x10 + 0x08 + 0x04 = 0x3C. The interlaced row with
        // repeated headers keeps just 0x04, and the progressive row with slices just 0x20.
        uint32_t bits; // the 24 bits before the frame rate
        std::vector<uint32_t> stss; // empty: every sample is a sync sample
    } cases[] = {
        // Entry points repeat from packet 3, sequence headers from 5.
        {"repeated headers, interlaced", true,
         {{true, true, false, true}, {false, false, false, true}, {false, true, false, true},
          {false, false, false, true}, {true, true, false, true}},
         0xC44004, {1, 5}},
        {"repeated headers, progressive, slices", false,
         {{true, true, false, true}, {false, false, true, false}, {true, true, true, true}},
         0xC44020, {1, 3}},
        // Headers only in the first packet: the packets' key flags count.
        {"headers once", false, {{true, true, false, true}, {false, false, false, false}, {false, false, false, true}},
         0xC4403C, {1, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pkt> packets;
        for (size_t i = 0; i < c.packets.size(); i++) {
            // The key flag is passed apart from the contents, so the two can disagree. In the
            // first row all five packets are flagged as key, yet samples 1 and 5 are the ones
            // expected in stss. Packet 3 has an entry point but no sequence header and does not
            // count.
            const auto &p = c.packets[i];
            packets.push_back({0, packet(p[0], p[1], p[2]), static_cast<int64_t>(i), static_cast<int64_t>(i), p[3], 1});
        }
        const Out o = mux("mp4", [&](MxFormatContext *s) {
            MxStream *v = add_video(s, MX_CODEC_ID_VC1, 320, 240, {1, 25});
            set_extradata(v->codec, setup(c.interlace));
        }, packets);
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::vector<Box> b = boxes(o.file);
        const auto entry = find_all(b, "moov/trak/mdia/minf/stbl/stsd/vc-1");
        ASSERT_EQ(entry.size(), 1u);
        const auto at = std::search(o.file.begin() + static_cast<long>(entry[0]->offset),
                                    o.file.begin() + static_cast<long>(entry[0]->offset + entry[0]->size),
                                    std::begin("dvc1"), std::begin("dvc1") + 4);
        ASSERT_NE(at, o.file.begin() + static_cast<long>(entry[0]->offset + entry[0]->size));
        // Goes back over the 32-bit size in front of the letters, so that dvc1 is the start of the
        // box.
        const size_t dvc1 = static_cast<size_t>(at - o.file.begin()) - 4;
        const Bytes extradata = setup(c.interlace);
        // 15 bytes come before the setup data: 8 of box header, 3 for the bits checked next and 4
        // for the frame rate. With 18 bytes of setup data the box is 33 bytes.
        EXPECT_EQ(u32(o.file, dvc1), extradata.size() + 15);
        EXPECT_EQ(MX_RB24(o.file.data() + dvc1 + 8), c.bits);
        EXPECT_EQ(u32(o.file, dvc1 + 11), 25u); // frame rate
        EXPECT_EQ(Bytes(o.file.begin() + static_cast<long>(dvc1 + 15),
                        o.file.begin() + static_cast<long>(dvc1 + 15 + extradata.size())),
                  extradata);
        const auto stss = find_all(b, "moov/trak/mdia/minf/stbl/stss");
        std::vector<uint32_t> sync;
        // Without an stss box the list stays empty, which in the table above stands for a track
        // where every sample is a sync sample.
        if (!stss.empty())
            for (uint32_t i = 0; i < u32(o.file, stss[0]->offset + 12); i++)
                sync.push_back(u32(o.file, stss[0]->offset + 16 + 4 * i));
        EXPECT_EQ(sync, c.stss);
        const std::string path = temp_path("vc1.mp4");
        write_file(path, o.file);
        EXPECT_EQ(mediainfo(path, "Video;%Format%|%Width%x%Height%"), "VC-1|320x240");
    }
    // A simple profile sequence header has no "dvc1" (nor any other box).
    const Out simple = mux("mp4", [](MxFormatContext *s) {
        MxStream *v = add_video(s, MX_CODEC_ID_VC1, 320, 240, {1, 25});
        // The setup data is accepted and the file is finished, but nothing from it is stored in
        // the sample entry.
        set_extradata(v->codec, {0, 0, 1, 0x0F, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x00});
    }, {{0, Bytes(40, 1), 0, 0, true, 1}});
    ASSERT_EQ(simple.trailer, 0) << simple.log;
    const std::vector<Box> simple_boxes = boxes(simple.file);
    const auto entry = find_all(simple_boxes, "moov/trak/mdia/minf/stbl/stsd/vc-1");
    ASSERT_EQ(entry.size(), 1u);
    // 86 is the 8-byte box header plus the 78 bytes of fixed fields of a visual sample entry, so a
    // larger size would mean that a child box was added.
    EXPECT_EQ(entry[0]->size, 86u); // the bare visual sample entry
}

// Hinting a stream without RTP payload format warns and leaves the hint
// track out; H.264 mode 0 refuses a unit larger than a packet.
TEST(MovMux, RtpHintLimits)
{
    const Out pcm = mux("mov", [](MxFormatContext *s) { add_audio(s, MX_CODEC_ID_PCM_S16LE, 8000, 1); },
                        {{0, Bytes(200, 3), 0, 0, true, 100}}, true, "movflags=rtphint", "out.mov");
    // A stream that cannot be hinted is no error: the file is finished with its one sound track,
    // and the warning is the sign that the hint track was left out.
    ASSERT_EQ(pcm.trailer, 0) << pcm.log;
    EXPECT_NE(pcm.log.find("Unable to initialize hinting of stream 0"), std::string::npos) << pcm.log;
    EXPECT_EQ(find_all(boxes(pcm.file), "moov/trak").size(), 1u);

    // These frames are encoded for their setup data alone. The video sample that gets muxed is the
    // made-up unit below.
    const kvtest::H264Stream h = kvtest::encode_h264(2, 2, false, false);
    // The first four bytes are the length, 0x07D1 = 2001, followed by the unit's first byte.
    // Length field and unit together make the 2005 bytes set by the resize.
    Bytes big = {0, 0, 0x07, 0xD1, 0x65};
    big.resize(2005, 0x5A); // one 2001-byte unit
    // Each flag is joined to "movflags=rtphint" with a '|', which mux splits into two options. The
    // same two packets go into both runs, so the flag decides the outcome.
    for (const char *flags : {"rtpflags=h264_mode0", "rtpflags=latm"}) {
        SCOPED_TRACE(flags);
        const Out o = mux("mp4", [&](MxFormatContext *s) {
            MxStream *v = add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25});
            set_extradata(v->codec, avcc_of(h));
            MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
            set_extradata(a->codec, {0x12, 0x10});
        }, {{0, big, 0, 0, true, 1}, {1, Bytes(300, 9), 0, 0, true, 1024}}, true,
           (std::string(flags) + "|movflags=rtphint").c_str());
        // Mode 0 sends a unit in a single packet, so 2001 bytes against a limit of 1438 must fail
        // while the packet is written. In the other run the same unit has to go through.
        if (!std::strcmp(flags, "rtpflags=h264_mode0")) {
            EXPECT_LT(o.packets, 0);
            EXPECT_NE(o.log.find("NAL size 2001 > 1438"), std::string::npos) << o.log;
        } else {
            // AAC has no LATM packetizer: only the video is hinted.
            ASSERT_EQ(o.trailer, 0) << o.log;
            EXPECT_NE(o.log.find("Unable to initialize hinting of stream 1"), std::string::npos) << o.log;
            // The three tracks are video, audio and the hint track of the video.
            EXPECT_EQ(find_all(boxes(o.file), "moov/trak").size(), 3u);
        }
    }
}

// A file on disk written with pwrite, where pages of zeros past what was
// written before are left as holes: gigabytes of zero samples cost no disk
// writes, and every reader sees the same bytes.
struct SparseFile {
    // The descriptor belongs to the test, which opens and closes it. The struct has no destructor
    // that would do so.
    int fd = -1;
    // Both values are logical. The position is kept here since pwrite does not move the
    // descriptor's own, and the size also counts zeros that were skipped, so it can be larger than
    // the file on disk until ftruncate evens them out.
    int64_t pos = 0, size = 0;

    static int write(void *opaque, const uint8_t *buf, int n)
    {
        auto *f = static_cast<SparseFile *>(opaque);
        // One page of zeros to compare with. A chunk is never longer than this, so the memcmp
        // below stays inside the array.
        static const uint8_t kZeros[4096] = {};
        for (int done = 0; done < n;) {
            const int64_t at = f->pos + done;
            // Cuts at page boundaries of the file, not of the buffer. A write that starts at 4000
            // first handles 96 bytes, up to 4096, and goes on in whole pages, so a page that can
            // stay a hole is recognised as one.
            const int chunk = static_cast<int>(std::min<int64_t>(n - done, 4096 - at % 4096));
            // Zeros may be skipped just past the old end, where nothing has been stored and a hole
            // reads as zeros anyway. Before that end they have to be written, since they may
            // replace other bytes, as when the muxer seeks back to patch a header.
            if (at < f->size || std::memcmp(buf + done, kZeros, static_cast<size_t>(chunk)))
                if (pwrite(f->fd, buf + done, static_cast<size_t>(chunk), at) != chunk)
                    return MXERROR(EIO);
            done += chunk;
        }
        // Position and size move after the loop, so all chunks of one call are compared with the
        // size from before the call. The size grows even if each chunk was skipped.
        f->pos += n;
        f->size = std::max(f->size, f->pos);
        return n;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *f = static_cast<SparseFile *>(opaque);
        // A size query returns before the position is touched, so asking for it in the middle of
        // writing does no harm.
        if (whence == MXSEEK_SIZE)
            return f->size;
        if (whence == SEEK_CUR)
            offset += f->pos;
        else if (whence == SEEK_END)
            offset += f->size;
        // A negative target is refused with the position unchanged. A target past the end is
        // accepted, and the size does not grow until something is written there.
        if (offset < 0)
            return MXERROR(EINVAL);
        return f->pos = offset;
    }
};

// More than 4 GiB of samples, written to disk: the "free" box before the
// samples becomes part of a 64-bit "mdat" header, the movie box behind them
// uses "co64", and the offsets past 4 GiB point at the right samples for
// our reading, mediainfo's and qtdemux's.
TEST(MovMux, SamplesPast4GiBGet64BitOffsets)
{
    if (!require_tool("gst-launch-1.0") || !require_tool("mediainfo"))
        return;
    // 4150 frames of 1 MiB pass the 4096 MiB mark by 54 MiB, so the last chunks lie beyond what a
    // 32-bit offset can hold.
    constexpr int kFrames = 4150;
    constexpr size_t kVideo = size_t{1} << 20, kAudio = 400;
    const std::string path = temp_path("large.mp4");
    // The destructor runs on every way out, including the early returns of the ASSERT macros, so
    // neither the large file nor the audio dump next to it stays behind. Removing a file that was
    // never made does nothing.
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); std::remove((path + ".audio").c_str()); }
    } remove_at_end{path};

    mx_register_all();
    MxFormatContext *s = nullptr;
    ASSERT_GE(mxformat_alloc_output_context2(&s, nullptr, "mp4", path.c_str()), 0);
    add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25});
    MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 8000, 1, 1024);
    set_extradata(a->codec, {0x15, 0x88});
    SparseFile file;
    file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file.fd, 0);
    // The buffer comes from mx_malloc because it is released with mx_free through pb->buffer at
    // the end. No read callback is passed, as the context is used for writing.
    constexpr int kBuffer = 1 << 16;
    s->pb = mxio_alloc_context(static_cast<unsigned char *>(mx_malloc(kBuffer)), kBuffer, 1, &file, nullptr,
                               SparseFile::write, SparseFile::seek);
    ASSERT_NE(s->pb, nullptr);
    ASSERT_EQ(mxformat_write_header(s, nullptr), 0);
    // One packet per stream, written again and again with new times and
    // the number of the sample in its first bytes.
    MxPacket pkts[2];
    for (int stream = 0; stream < 2; stream++) {
        const size_t size = stream ? kAudio : kVideo;
        ASSERT_EQ(mx_new_packet(&pkts[stream], static_cast<int>(size)), 0);
        // Zero-filled video is what lets SparseFile leave holes. The audio is filled with 0xA5, so
        // it is really written and can be compared byte by byte.
        std::memset(pkts[stream].data, stream ? 0xA5 : 0, size);
        // Bytes 0 to 3 hold the sample number, set anew for each write, and byte 4 the stream.
        // Together they let a chunk offset be checked by reading 5 bytes at its target.
        pkts[stream].data[4] = static_cast<uint8_t>(stream);
    }
    Bytes audio_written;
    for (int i = 0; i < kFrames; i++) {
        for (int stream = 0; stream < 2; stream++) {
            MxPacket &pkt = pkts[stream];
            MX_WB32(pkt.data, static_cast<uint32_t>(i));
            if (stream)
                audio_written.insert(audio_written.end(), pkt.data, pkt.data + kAudio);
            pkt.stream_index = stream;
            // An audio step of 320 ticks at 8000 Hz is 0.04 s, the same as one video frame at 25
            // per second, so both streams advance side by side and their samples alternate in the
            // file.
            pkt.dts = pkt.pts = stream ? int64_t{i} * 320 : i;
            pkt.duration = stream ? 320 : 1;
            // Audio packets are always key frames. For video it is every 25th, starting with frame
            // 0.
            pkt.flags = (!stream && i % 25) ? 0 : MX_PKT_FLAG_KEY;
            ASSERT_EQ(mx_write_frame(s, &pkt), 0);
        }
    }
    mx_free_packet(&pkts[0]);
    mx_free_packet(&pkts[1]);
    ASSERT_EQ(mx_write_trailer(s), 0);
    // Pushes what is still buffered through SparseFile::write. It has to come before the buffer is
    // freed, or the end of the file would be lost.
    mxio_flush(s->pb);
    mx_free(s->pb->buffer);
    mx_free(s->pb);
    // The context and its buffer were made and released by the test, so the pointer is cleared
    // before the format context is freed and nothing can follow it.
    s->pb = nullptr;
    mxformat_free_context(s);
    // Zeros skipped at the end of the file would leave it short on disk. This brings it to its
    // logical size before it is read.
    ASSERT_EQ(ftruncate(file.fd, file.size), 0);
    ASSERT_EQ(close(file.fd), 0);

    std::FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Reads a few bytes at a 64-bit position, because loading the whole file would take more than
    // 4 GiB of memory. A failed seek or a short read gives an empty vector, which the size checks
    // of the callers catch.
    auto read_at = [&](uint64_t pos, size_t n) {
        Bytes b(n);
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) || std::fread(b.data(), 1, n, f) != n)
            b.clear();
        return b;
    };
    fseeko(f, 0, SEEK_END);
    const uint64_t file_size = static_cast<uint64_t>(ftello(f));
    EXPECT_GT(file_size, uint64_t{1} << 32);
    // ftyp, then the 64-bit mdat header where the "free" box was.
    const Bytes head = read_at(0, 64);
    ASSERT_EQ(head.size(), 64u);
    // The first box is ftyp, so its size is also the position of the box behind it.
    const size_t mdat = u32(head, 0);
    EXPECT_EQ(std::string(head.begin() + static_cast<long>(mdat) + 4, head.begin() + static_cast<long>(mdat) + 8), "mdat");
    // A 32-bit size of 1 means that the real size follows the type as a 64-bit number. The header
    // is then 4 + 4 + 8 = 16 bytes, which is the 16 in the expected size below.
    EXPECT_EQ(u32(head, mdat), 1u);
    const uint64_t mdat_size = MX_RB64(head.data() + mdat + 8);
    EXPECT_EQ(mdat_size, 16 + uint64_t{kFrames} * (kVideo + kAudio));
    // The movie box must take up everything from the end of mdat to the end of the file. It is
    // parsed from a buffer of its own, so box offsets count from its start, while the chunk
    // offsets stored in it count from the start of the file.
    const Bytes moov = read_at(mdat + mdat_size, static_cast<size_t>(file_size - mdat - mdat_size));
    ASSERT_FALSE(moov.empty());
    const std::vector<Box> b = boxes(moov);
    ASSERT_EQ(b[0].path, "moov");
    EXPECT_TRUE(find_all(b, "moov/trak/mdia/minf/stbl/stco").empty());
    const auto co64 = find_all(b, "moov/trak/mdia/minf/stbl/co64");
    ASSERT_EQ(co64.size(), 2u);
    for (int stream = 0; stream < 2; stream++) {
        SCOPED_TRACE(stream);
        const size_t at = co64[static_cast<size_t>(stream)]->offset;
        // A video sample of 1048576 bytes is above the chunk limit of 1048575 by itself, and the
        // alternating streams break up the audio, so chunk i is sample i in both tracks.
        ASSERT_EQ(u32(moov, at + 12), static_cast<uint32_t>(kFrames)); // a chunk per sample
        uint64_t last = 0;
        // Steps of 37 test 113 samples per track, from 0 to 4144, without reading all of them. The
        // last one lies at about 4.35 * 10^9, above 2^32 = 4294967296.
        for (int i = 0; i < kFrames; i += 37) {
            // The table starts behind the box header, version and flags and the count, 16 bytes
            // in, with 8 bytes per offset.
            const uint64_t off = MX_RB64(moov.data() + at + 16 + 8 * static_cast<size_t>(i));
            const Bytes id = read_at(off, 5);
            ASSERT_EQ(id.size(), 5u);
            EXPECT_EQ(u32(id, 0), static_cast<uint32_t>(i));
            EXPECT_EQ(id[4], stream);
            last = off;
        }
        // Makes sure that the loop really got past 4 GiB, otherwise the matches above would say
        // nothing about the upper half of the offsets.
        EXPECT_GT(last, uint64_t{1} << 32);
    }
    std::fclose(f);

    EXPECT_EQ(mediainfo(path, "Video;%FrameCount%|%StreamSize%"),
              std::to_string(kFrames) + "|" + std::to_string(uint64_t{kFrames} * kVideo));
    // 4150 * 400 = 1660000 bytes, which is also the length of audio_written.
    EXPECT_EQ(mediainfo(path, "Audio;%StreamSize%"), std::to_string(uint64_t{kFrames} * kAudio));
    // qtdemux reads every audio sample, most of them past 4 GiB.
    kvtest::run("gst-launch-1.0 -q filesrc location=" + path + " ! qtdemux name=d d.audio_0 ! filesink location=" +
                path + ".audio");
    EXPECT_TRUE(read_file(path + ".audio") == audio_written);
}

TEST(MovMux, RegisteredWithTheirExtensions)
{
    mx_register_all();
    struct Case {
        const char *file, *name;
    } cases[] = {{"a.mp4", "mp4"}, {"a.mov", "mov"}, {"a.m4v", "ipod"}, {"a.m4a", "ipod"},
                 {"a.3gp", "3gp"}, {"a.3g2", "3g2"}, {"a.psp", "psp"}};
    for (const Case &c : cases) {
        // Just the file name is given, so the extension decides. Both .m4v and .m4a have to lead
        // to the "ipod" flavour.
        const MxOutputFormat *f = mx_guess_format(nullptr, c.file, nullptr);
        ASSERT_NE(f, nullptr) << c.file;
        EXPECT_STREQ(f->name, c.name) << c.file;
    }
    // The answer is 1 for a codec the container can hold and 0 for one it cannot. Here the format
    // is looked up by its short name instead.
    EXPECT_EQ(mxformat_query_codec(mx_guess_format("mp4", nullptr, nullptr), MX_CODEC_ID_H264, 0), 1);
    EXPECT_EQ(mxformat_query_codec(mx_guess_format("mp4", nullptr, nullptr), MX_CODEC_ID_PCM_S16LE, 0), 0);
}

} // namespace
