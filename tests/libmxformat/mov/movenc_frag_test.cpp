// Fragmented MP4 and Smooth Streaming output of the MP4 muxer: the box trees
// walked here (moof/traf/tfhd/trun, mvex, mfra, tfxd/tfrf), the flush
// requests of frag_custom, the mends (nothing buffered is lost, pipes get the
// bytes of files, the empty movie box leaves the chapter samples to the first
// fragment, look-ahead only in Smooth Streaming), and qtdemux reading back
// every packet of a fragmented file with B-frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libmxformat/context.h"
#include "libmxformat/mov/movenc_frag.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "mem_source.h"
#include "mov/mov_fixture.h"
#include "parser_media.h"
#include "riff/riff_fixture.h"

namespace {

using kvtest::require_tool;
using kvtest::temp_path;
using kvtest::write_file;
using movtest::add_audio;
using movtest::add_video;
using movtest::avcc_of;
using movtest::Box;
using movtest::boxes;
using movtest::Bytes;
using movtest::find_all;
using movtest::gst_time;
using movtest::Options;
using movtest::Out;
using movtest::Pkt;
using movtest::qtdemux_buffers;
using movtest::set_extradata;
using movtest::u32;
using movtest::u64;

Pkt flush_request()
{
    return {0, {}, 0, 0, false, 0, true};
}

// Packets straight to the muxer (flush requests pass), through a 1 KiB
// output buffer.
Out mux(const char *format, const std::function<void(MxFormatContext *)> &setup, const std::vector<Pkt> &packets,
        const Options &options, bool seekable = true)
{
    movtest::MuxSettings m;
    m.options = options;
    m.seekable = seekable;
    m.filename = nullptr;
    m.interleaved = false;
    m.buffer_size = 1024;
    return movtest::mux_with(format, setup, packets, m);
}

// A payload that tells packets apart: its first bytes are its index.
Bytes payload(size_t size, int index)
{
    Bytes b(size, static_cast<uint8_t>(0x40 + index % 64));
    b[0] = static_cast<uint8_t>(index >> 8);
    b[1] = static_cast<uint8_t>(index);
    return b;
}

// Video packets 0..n-1, tick apart (1/25 s in the stream's time base), a key
// frame every keyint, size 100 + i unless sizes are all equal.
std::vector<Pkt> video_packets(int n, int keyint, bool equal_sizes = false, int64_t tick = 1)
{
    std::vector<Pkt> p;
    for (int64_t i = 0; i < n; i++)
        p.push_back({0, payload(equal_sizes ? 120 : static_cast<size_t>(100 + i), static_cast<int>(i)), i * tick,
                     i * tick, i % keyint == 0, static_cast<int>(tick)});
    return p;
}

// Smooth Streaming streams count in 1/10000000 s.
constexpr int64_t kIsmTick = 10000000 / 25;

std::vector<std::string> top_level(const std::vector<Box> &b)
{
    std::vector<std::string> r;
    for (const Box &x : b)
        if (x.path.find('/') == std::string::npos)
            r.push_back(x.path);
    return r;
}


// One trun sample as a reader resolves it against the tfhd defaults.
struct RunSample {
    uint32_t duration, size, flags;
    int32_t cts;
    size_t offset; // of its bytes in the file
};

struct Traf {
    size_t moof;
    uint32_t tfhd_flags, track_id, trun_flags;
    uint64_t base;
    std::vector<RunSample> samples;
};

std::vector<Traf> trafs(const Bytes &f)
{
    std::vector<Traf> out;
    const std::vector<Box> b = boxes(f);
    for (const Box *moof : find_all(b, "moof")) {
        for (const Box &traf : b) {
            if (traf.path != "moof/traf" || traf.offset < moof->offset || traf.offset >= moof->offset + moof->size)
                continue;
            Traf t{moof->offset, 0, 0, 0, 0, {}};
            size_t p = traf.offset + 8;
            const size_t tfhd = p;
            t.tfhd_flags = u32(f, tfhd + 8) & 0xFFFFFF;
            t.track_id = u32(f, tfhd + 12);
            size_t q = tfhd + 16;
            t.base = (t.tfhd_flags & 1) ? u64(f, q) : moof->offset;
            q += (t.tfhd_flags & 1) ? 8 : 0;
            uint32_t d_dur = 0, d_size = 0, d_flags = 0;
            if (t.tfhd_flags & 0x08) { d_dur = u32(f, q); q += 4; }
            if (t.tfhd_flags & 0x10) { d_size = u32(f, q); q += 4; }
            if (t.tfhd_flags & 0x20) { d_flags = u32(f, q); q += 4; }
            p = tfhd + u32(f, tfhd);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + p + 4), 4), "trun");
            t.trun_flags = u32(f, p + 8) & 0xFFFFFF;
            const uint32_t count = u32(f, p + 12);
            q = p + 16;
            size_t data = t.base;
            if (t.trun_flags & 1) { data += static_cast<int32_t>(u32(f, q)); q += 4; }
            uint32_t first_flags = d_flags;
            if (t.trun_flags & 4) { first_flags = u32(f, q); q += 4; }
            for (uint32_t k = 0; k < count; k++) {
                RunSample s{d_dur, d_size, k ? d_flags : first_flags, 0, data};
                if (t.trun_flags & 0x100) { s.duration = u32(f, q); q += 4; }
                if (t.trun_flags & 0x200) { s.size = u32(f, q); q += 4; }
                if (t.trun_flags & 0x400) { s.flags = u32(f, q); q += 4; }
                if (t.trun_flags & 0x800) { s.cts = static_cast<int32_t>(u32(f, q)); q += 4; }
                data += s.size;
                t.samples.push_back(s);
            }
            out.push_back(t);
        }
    }
    return out;
}

// The index of the packet whose bytes a sample points at (see payload()).
int packet_at(const Bytes &f, const RunSample &s)
{
    return s.offset + 2 <= f.size() ? f[s.offset] << 8 | f[s.offset + 1] : -1;
}

// ---------------------------------------------------------------------------

// frag_custom: each NULL packet makes a fragment of what is buffered and
// answers 1; with nothing buffered it writes nothing and still answers 1.
TEST(FragMux, FlushRequestsCutFragments)
{
    std::vector<Pkt> p = video_packets(10, 100);
    p.insert(p.begin() + 3, flush_request());
    p.insert(p.begin() + 4, flush_request());
    p.insert(p.begin() + 9, flush_request());
    const Out o = mux("mp4", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25}); }, p,
                      {{"movflags", "frag_custom+empty_moov"}});
    ASSERT_EQ(o.trailer, 0) << o.log;
    EXPECT_EQ(o.flushes, (std::vector<int>{1, 1, 1}));
    const std::vector<Box> b = boxes(o.file);
    EXPECT_EQ(top_level(b), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof", "mdat",
                                                      "mfra"}));
    const auto mfhd = find_all(b, "moof/mfhd");
    ASSERT_EQ(mfhd.size(), 3u);
    const std::vector<Traf> t = trafs(o.file);
    ASSERT_EQ(t.size(), 3u);
    std::vector<int> seen;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(u32(o.file, mfhd[i]->offset + 12), i + 1);
        for (const RunSample &s : t[i].samples)
            seen.push_back(packet_at(o.file, s));
    }
    EXPECT_EQ(t[0].samples.size(), 3u);
    EXPECT_EQ(t[1].samples.size(), 4u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Without fragments asked for, a flush request only answers 1.
    const Out plain = mux("mp4", [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25}); },
                          {video_packets(2, 1)[0], flush_request(), video_packets(2, 1)[1]}, {});
    ASSERT_EQ(plain.trailer, 0);
    EXPECT_EQ(plain.flushes, std::vector<int>{1});
    EXPECT_TRUE(find_all(boxes(plain.file), "moof").empty());
}

// The defaults of tfhd and the flags of trun: all-default samples give 0x005,
// sizes that differ 0x205; B-frames add composition offsets; two tracks
// share a moof, their data offsets apart by the first track's bytes; with
// separate_moof each has its own moof whose base offset is its own.
TEST(FragMux, DefaultsFlagsAndDataOffsets)
{
    // Six video packets with 40 ms of 50-byte audio packets between them.
    std::vector<Pkt> with_audio = video_packets(6, 3, true);
    for (int i = 0; i < 6; i++)
        with_audio.insert(with_audio.begin() + 2 * i + 1, Pkt{1, payload(50, 100 + i), i * 1764, i * 1764, true, 1764});
    struct Case {
        const char *name;
        std::vector<Pkt> packets;
        bool two_tracks;
        const char *flags;
        uint32_t trun_flags;
        size_t moofs;
    } cases[] = {
        {"all default", video_packets(6, 3, true), false, "frag_keyframe+empty_moov", 0x005, 2},
        {"sizes differ", video_packets(6, 3), false, "frag_keyframe+empty_moov", 0x205, 2},
        {"b-frames",
         [] {
             std::vector<Pkt> p = video_packets(6, 3, true);
             for (Pkt &x : p)
                 x.pts = x.dts + (x.dts % 3 == 1 ? 2 : 1);
             return p;
         }(),
         false, "frag_keyframe+empty_moov", 0x805, 2},
        {"shared moof", with_audio,          true, "frag_keyframe+empty_moov", 0x005, 2},
        {"separate moofs", with_audio,          true, "frag_keyframe+empty_moov+separate_moof", 0x005, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Out o = mux("mp4", [&](MxFormatContext *s) {
            add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25});
            if (c.two_tracks)
                add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
        }, c.packets, {{"movflags", c.flags}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::vector<Box> b = boxes(o.file);
        const auto moofs = find_all(b, "moof");
        ASSERT_EQ(moofs.size(), c.moofs);
        const std::vector<Traf> t = trafs(o.file);
        std::vector<int> seen_video, seen_audio;
        for (const Traf &x : t) {
            EXPECT_EQ(x.tfhd_flags, 0x39u);
            EXPECT_EQ(x.base, x.moof);
            for (const RunSample &s : x.samples)
                (x.track_id == 1 ? seen_video : seen_audio).push_back(packet_at(o.file, s));
            if (x.track_id == 1) {
                EXPECT_EQ(x.trun_flags, c.trun_flags);
                EXPECT_EQ(x.samples[0].flags, 0x02000000u);
                for (size_t k = 1; k < x.samples.size(); k++)
                    EXPECT_EQ(x.samples[k].flags, 0x01010000u);
                for (const RunSample &s : x.samples)
                    EXPECT_EQ(s.duration, 1u);
            } else {
                EXPECT_EQ(x.trun_flags, 0x005u); // every audio sample a key sample of 1764 ticks, 50 bytes
                for (const RunSample &s : x.samples) {
                    EXPECT_EQ(s.duration, 1764u);
                    EXPECT_EQ(s.size, 50u);
                }
            }
        }
        EXPECT_EQ(seen_video, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        if (c.two_tracks) {
            EXPECT_EQ(seen_audio, (std::vector<int>{100, 101, 102, 103, 104, 105}));
            if (c.moofs == 2) {
                ASSERT_EQ(t.size(), 4u); // two trafs per moof
                EXPECT_EQ(t[1].samples[0].offset - t[0].samples[0].offset, 3u * 120);
            }
        }
        if (!std::strcmp(c.name, "b-frames")) {
            std::vector<int32_t> cts;
            for (const Traf &x : t)
                for (const RunSample &s : x.samples)
                    cts.push_back(s.cts);
            EXPECT_EQ(cts, (std::vector<int32_t>{1, 2, 1, 1, 2, 1}));
        }
        // tfra: without separate_moof only the track that opens a moof.
        const auto tfra = find_all(b, "mfra/tfra");
        ASSERT_EQ(tfra.size(), c.moofs == 4 ? 2u : 1u);
        EXPECT_EQ(u32(o.file, tfra[0]->offset + 20), 2u); // entries
        EXPECT_EQ(u64(o.file, tfra[0]->offset + 24), 0u);  // time
        EXPECT_EQ(u64(o.file, tfra[0]->offset + 32), moofs[0]->offset);
        EXPECT_EQ(u64(o.file, tfra[0]->offset + 43), 3u);
        const auto mfro = find_all(b, "mfra/mfro");
        ASSERT_EQ(mfro.size(), 1u);
        EXPECT_EQ(u32(o.file, mfro[0]->offset + 12), find_all(b, "mfra")[0]->size);
    }
}

// Video at a varying rate whose packets carry no duration, cut by the audio
// (frag_duration): a fragment leaves the open last picture to the next one,
// so every picture keeps its time; the last one, at the end, takes the
// duration of the one before it.
TEST(FragMux, PicturesWithoutDurationKeepTheirTimes)
{
    std::vector<int64_t> times;
    for (int64_t t = 0, i = 0; t < 2000; t += 30 + 20 * (i % 3), i++)
        times.push_back(t);
    std::vector<Pkt> p;
    size_t v = 0;
    // Each audio packet goes before the pictures of its 20 ms, so that the
    // audio reaches the fragment duration first.
    for (int64_t a = 0; a < 2000 || v < times.size(); a += 20) {
        if (a < 2000)
            p.push_back({1, payload(40, 1000 + static_cast<int>(a / 20)), a * 48, a * 48, true, 960});
        while (v < times.size() && times[v] < a + 20) {
            p.push_back({0, payload(80, static_cast<int>(v)), times[v], times[v], v % 10 == 0, 0});
            v++;
        }
    }
    for (const char *flags : {"empty_moov", "empty_moov+separate_moof"}) {
        SCOPED_TRACE(flags);
        const Out o = mux("mp4", [](MxFormatContext *s) {
            add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 1000});
            add_audio(s, MX_CODEC_ID_AAC, 48000, 2, 960);
        }, p, {{"movflags", flags}, {"frag_duration", "300000"}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        std::vector<int64_t> decode;
        std::vector<int> seen;
        int64_t t = 0;
        size_t fragments = 0;
        for (const Traf &x : trafs(o.file)) {
            if (x.track_id != 1)
                continue;
            fragments++;
            for (const RunSample &smp : x.samples) {
                decode.push_back(t);
                seen.push_back(packet_at(o.file, smp));
                t += smp.duration;
            }
        }
        EXPECT_GE(fragments, 5u);
        EXPECT_EQ(decode, times);
        ASSERT_EQ(seen.size(), times.size());
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i], static_cast<int>(i));
        EXPECT_EQ(t - times.back(), times.back() - times[times.size() - 2]);
    }
}

// A track that never gets a packet: the trailer still writes the first
// fragment (inside the movie box), every track has its trak and trex, and
// mvhd's next track id is past both.
TEST(FragMux, TrackWithoutPacketsKeepsTheOthers)
{
    if (!require_tool("gst-launch-1.0"))
        return;
    const Out o = mux("mp4", [](MxFormatContext *s) {
        add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25});
        add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
    }, video_packets(30, 10), {{"movflags", "frag_keyframe"}});
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    EXPECT_EQ(top_level(b), (std::vector<std::string>{"ftyp", "moov", "mdat", "mfra"}));
    EXPECT_EQ(find_all(b, "moov/trak").size(), 2u);
    EXPECT_EQ(find_all(b, "moov/mvex/trex").size(), 2u);
    const auto mvhd = find_all(b, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 1u);
    EXPECT_EQ(u32(o.file, mvhd[0]->offset + 104), 3u);
    const std::string path = temp_path("silent_track.mp4");
    write_file(path, o.file);
    const std::vector<movtest::Seen> v = qtdemux_buffers(path, "video_0");
    ASSERT_EQ(v.size(), 30u);
    for (size_t n = 0; n < v.size(); n++)
        EXPECT_EQ(v[n].size, 100 + n);
}

// A pipe gets the bytes a file gets, also when a moof is larger than the
// 1 KiB I/O buffer of the output (fragments of 1000 and 3000 samples).
TEST(FragMux, PipeGetsTheBytesOfAFile)
{
    struct Case {
        const char *format;
        Options options;
    } cases[] = {
        {"mp4", {{"movflags", "empty_moov"}}},
        {"mp4", {{"movflags", "frag_keyframe+separate_moof"}}},
        {"ismv", {{"movflags", "isml+frag_keyframe"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format + std::string(" ") + c.options[0].second);
        auto setup = [](MxFormatContext *s) {
            add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25});
            add_audio(s, MX_CODEC_ID_AAC, 48000, 2, 1024);
        };
        const bool ism = !std::strcmp(c.format, "ismv");
        std::vector<Pkt> p = video_packets(3000, 1000, false, ism ? kIsmTick : 1);
        const int64_t frame = ism ? 400000 : 1920;
        for (int i = 0; i < 3000; i++)
            p.insert(p.begin() + 2 * i + 1,
                     Pkt{1, payload(30 + i % 7, i), i * frame, i * frame, true, static_cast<int>(frame)});
        const Out file = mux(c.format, setup, p, c.options, true);
        const Out pipe = mux(c.format, setup, p, c.options, false);
        ASSERT_EQ(file.trailer, 0) << file.log;
        ASSERT_EQ(pipe.trailer, 0) << pipe.log;
        EXPECT_EQ(file.file, pipe.file);
        size_t biggest = 0;
        const std::vector<Box> b = boxes(file.file);
        for (const Box *m : find_all(b, "moof"))
            biggest = std::max<size_t>(biggest, m->size);
        EXPECT_GT(biggest, 1024u);
    }
}

// With empty_moov the movie box holds no sample; the chapter and timecode
// samples made at header time go out in the first fragment, where its trun
// points at them.
TEST(FragMux, EmptyMovieBoxLeavesChaptersToTheFirstFragment)
{
    const Out o = mux("mov", [](MxFormatContext *s) {
        add_video(s, MX_CODEC_ID_MJPEG, 64, 48, {1, 25});
        mx_new_chapter(s, 0, {1, 1000}, 0, 2000, "Opening");
        mx_new_chapter(s, 1, {1, 1000}, 2000, 4000, "Close");
        mx_dict_set(&s->metadata, "timecode", "01:00:00:00", 0);
    }, video_packets(4, 2), {{"movflags", "frag_keyframe+empty_moov"}});
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    for (const Box *stsz : find_all(b, "moov/trak/mdia/minf/stbl/stsz"))
        EXPECT_EQ(u32(o.file, stsz->offset + 16), 0u);
    for (const Box *stco : find_all(b, "moov/trak/mdia/minf/stbl/stco"))
        EXPECT_EQ(u32(o.file, stco->offset + 12), 0u);
    const std::vector<Traf> t = trafs(o.file);
    std::vector<std::string> titles;
    std::vector<uint32_t> timecodes;
    for (const Traf &x : t) {
        if (x.track_id == 1)
            continue;
        EXPECT_EQ(x.moof, find_all(b, "moof")[0]->offset);
        for (const RunSample &s : x.samples) {
            if (x.track_id == 2)
                titles.emplace_back(reinterpret_cast<const char *>(o.file.data() + s.offset + 2), s.size - 2);
            else if (s.size == 4)
                timecodes.push_back(u32(o.file, s.offset));
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Opening", "Close"}));
    EXPECT_EQ(timecodes, std::vector<uint32_t>{90000}); // 01:00:00:00 at 25 frames a second
}

// Look-ahead: each fragment's tfrf lists the times and durations of the next
// ones (at most ism_lookahead), patched in once they are known; tfxd gives
// the fragment's own. Outside Smooth Streaming the option writes nothing.
TEST(FragMux, IsmLookAheadAndFragmentTimes)
{
    auto setup = [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25}); };
    const Out o = mux("ismv", setup, video_packets(16, 4, false, kIsmTick),
                      {{"movflags", "frag_keyframe"}, {"ism_lookahead", "2"}});
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    const auto tfxd = find_all(b, "moof/traf/tfxd");
    ASSERT_EQ(tfxd.size(), 4u);
    const uint64_t tick = kIsmTick;
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(u64(o.file, tfxd[k]->offset + 28), k * 4 * tick);
        EXPECT_EQ(u64(o.file, tfxd[k]->offset + 36), 4 * tick);
    }
    const auto tfrf = find_all(b, "moof/traf/tfrf");
    ASSERT_EQ(tfrf.size(), 3u); // the last fragment keeps its placeholder
    const size_t counts[] = {2, 2, 1};
    for (size_t k = 0; k < 3; k++) {
        ASSERT_EQ(o.file[tfrf[k]->offset + 28], counts[k]);
        for (size_t m = 0; m < counts[k]; m++) {
            EXPECT_EQ(u64(o.file, tfrf[k]->offset + 29 + 16 * m), (k + 1 + m) * 4 * tick);
            EXPECT_EQ(u64(o.file, tfrf[k]->offset + 37 + 16 * m), 4 * tick);
        }
    }
    // Every traf: tfhd, trun, tfxd, then the tfrf or a free box of its size.
    for (const Traf &x : trafs(o.file)) {
        EXPECT_EQ(x.tfhd_flags, 0x21u);
        EXPECT_EQ(x.trun_flags & 0x301, 0x301u);
    }
    EXPECT_EQ(find_all(b, "moof/traf/free").size(), 2u);
    EXPECT_EQ(find_all(b, "mfra/tfra").size(), 1u);

    const std::vector<Pkt> p = video_packets(16, 4);
    const Out mp4 = mux("mp4", setup, p, {{"movflags", "frag_keyframe+empty_moov"}, {"ism_lookahead", "2"}});
    const Out mp4_plain = mux("mp4", setup, p, {{"movflags", "frag_keyframe+empty_moov"}});
    ASSERT_EQ(mp4.trailer, 0) << mp4.log;
    EXPECT_EQ(mp4.file, mp4_plain.file);
}

// The live manifest ahead of the movie box; its mfra is the bare box.
TEST(FragMux, LiveManifest)
{
    const kvtest::H264Stream h = kvtest::encode_h264(8, 4, false, false);
    ASSERT_FALSE(h.frames.empty());
    Bytes avcc = {1, h.sps[1], h.sps[2], h.sps[3], 0xFF, 0xE1, static_cast<uint8_t>(h.sps.size() >> 8),
                  static_cast<uint8_t>(h.sps.size())};
    avcc.insert(avcc.end(), h.sps.begin(), h.sps.end());
    avcc.push_back(1);
    // A picture parameter set padded past 74 bytes: the whole setup data
    // goes into the manifest.
    Bytes pps = h.pps;
    pps.resize(80, 0x80);
    avcc.push_back(static_cast<uint8_t>(pps.size() >> 8));
    avcc.push_back(static_cast<uint8_t>(pps.size()));
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    std::vector<Pkt> p;
    for (size_t i = 0; i < h.frames.size(); i++)
        p.push_back({0, h.frames[i].data, static_cast<int64_t>(i) * kIsmTick, static_cast<int64_t>(i + 2) * kIsmTick,
                     h.frames[i].key, static_cast<int>(kIsmTick)});
    const Out o = mux("ismv", [&](MxFormatContext *s) {
        MxStream *v = add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25});
        set_extradata(v->codec, avcc);
        v->codec->bit_rate = 300000;
        MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 48000, 2, 1024);
        set_extradata(a->codec, {0x11, 0x90});
        a->codec->bit_rate = 96000;
        MxStream *sub = mxformat_new_stream(s, nullptr);
        sub->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
        sub->codec->codec_id = MX_CODEC_ID_MOV_TEXT;
        sub->codec->time_base = {1, 1000};
    }, p, {{"movflags", "isml"}});
    ASSERT_EQ(o.trailer, 0) << o.log;
    const std::vector<Box> b = boxes(o.file);
    const std::vector<std::string> top = top_level(b);
    ASSERT_GE(top.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 3), (std::vector<std::string>{"ftyp", "smil", "moov"}));
    EXPECT_EQ(top.back(), "mfra");
    EXPECT_EQ(find_all(b, "mfra")[0]->size, 8u);
    const Box smil = *find_all(b, "smil")[0];
    const std::string text(reinterpret_cast<const char *>(o.file.data() + smil.offset + 28), smil.size - 28);
    std::string hex_sps, hex_pps;
    for (uint8_t x : h.sps) {
        char d[3];
        std::snprintf(d, sizeof d, "%02X", x);
        hex_sps += d;
    }
    for (uint8_t x : pps) {
        char d[3];
        std::snprintf(d, sizeof d, "%02X", x);
        hex_pps += d;
    }
    const std::string expect =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<smil xmlns=\"http://www.w3.org/2001/SMIL20/Language\">\n<head>\n"
        "<meta name=\"creator\" content=\"Lmxf54.11.100\" />\n</head>\n<body>\n<switch>\n"
        "<video systemBitrate=\"300000\">\n"
        "<param name=\"systemBitrate\" value=\"300000\" valuetype=\"data\"/>\n"
        "<param name=\"trackID\" value=\"1\" valuetype=\"data\"/>\n"
        "<param name=\"CodecPrivateData\" value=\"00000001" + hex_sps + "00000001" + hex_pps +
        "\" valuetype=\"data\"/>\n"
        "<param name=\"FourCC\" value=\"H264\" valuetype=\"data\"/>\n"
        "<param name=\"MaxWidth\" value=\"64\" valuetype=\"data\"/>\n"
        "<param name=\"MaxHeight\" value=\"48\" valuetype=\"data\"/>\n"
        "<param name=\"DisplayWidth\" value=\"64\" valuetype=\"data\"/>\n"
        "<param name=\"DisplayHeight\" value=\"48\" valuetype=\"data\"/>\n"
        "</video>\n"
        "<audio systemBitrate=\"96000\">\n"
        "<param name=\"systemBitrate\" value=\"96000\" valuetype=\"data\"/>\n"
        "<param name=\"trackID\" value=\"2\" valuetype=\"data\"/>\n"
        "<param name=\"FourCC\" value=\"AACL\" valuetype=\"data\"/>\n"
        "<param name=\"CodecPrivateData\" value=\"1190\" valuetype=\"data\"/>\n"
        "<param name=\"AudioTag\" value=\"255\" valuetype=\"data\"/>\n"
        "<param name=\"Channels\" value=\"2\" valuetype=\"data\"/>\n"
        "<param name=\"SamplingRate\" value=\"48000\" valuetype=\"data\"/>\n"
        "<param name=\"BitsPerSample\" value=\"16\" valuetype=\"data\"/>\n"
        "<param name=\"PacketSize\" value=\"4\" valuetype=\"data\"/>\n"
        "</audio>\n</switch>\n</body>\n</smil>\n";
    EXPECT_EQ(text, expect);
    // Timescale 10 MHz and 64-bit headers on every track.
    for (const Box *mdhd : find_all(b, "moov/trak/mdia/mdhd")) {
        EXPECT_EQ(o.file[mdhd->offset + 8], 1);
        EXPECT_EQ(u32(o.file, mdhd->offset + 28), 10000000u);
    }
}

TEST(FragMux, H264PrivateData)
{
    using kv::movfrag::h264_private_data;
    const Bytes record = {1, 0x64, 0, 0x0A, 0xFF, 0xE2, 0, 2, 0x67, 0x64, 0, 3, 0x67, 0x42, 0x1E, 1, 0, 1, 0x68};
    EXPECT_EQ(h264_private_data(record), (Bytes{0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x67, 0x42, 0x1E,
                                                0, 0, 0, 1, 0x68}));
    const Bytes annexb = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xEE};
    EXPECT_EQ(h264_private_data(annexb), annexb);
    for (size_t cut = 1; cut < record.size(); cut++)
        EXPECT_TRUE(h264_private_data(Bytes(record.begin(), record.begin() + static_cast<long>(cut))).empty()) << cut;
    EXPECT_TRUE(h264_private_data(Bytes{2, 0x64, 0, 0x0A, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 1, 0x68}).empty());
}

// qtdemux reads every packet of a fragmented H.264 + AAC file with B-frames:
// size, times, key flag; each fragment opens on a key frame. (With the first
// fragment inside the movie box, qtdemux 1.22 hands out 27 of these 30
// frames although mp4box and mediainfo find all 30; that layout is read by
// qtdemux without B-frames in the end-to-end cases.)
TEST(FragMux, QtdemuxReadsEveryPacket)
{
    if (!require_tool("gst-launch-1.0"))
        return;
    const kvtest::H264Stream h = kvtest::encode_h264(30, 10, false, false);
    const std::vector<Bytes> aac = kvtest::encode_aac(44100, 2, 40, false);
    ASSERT_FALSE(h.frames.empty());
    const Bytes avcc = avcc_of(h);
    std::vector<Pkt> p;
    for (size_t i = 0; i < h.frames.size(); i++)
        p.push_back({0, h.frames[i].data, static_cast<int64_t>(i), static_cast<int64_t>(i) + 2, h.frames[i].key, 1});
    for (size_t i = 0; i < aac.size(); i++)
        p.push_back({1, aac[i], static_cast<int64_t>(i) * 1024, static_cast<int64_t>(i) * 1024, true, 1024});
    std::stable_sort(p.begin(), p.end(), [](const Pkt &a, const Pkt &b) {
        return a.dts * (a.stream ? 25 : 44100) < b.dts * (b.stream ? 25 : 44100);
    });
    for (const char *flags : {"frag_keyframe+empty_moov", "frag_keyframe+empty_moov+separate_moof"}) {
        SCOPED_TRACE(flags);
        const Out o = mux("mp4", [&](MxFormatContext *s) {
            MxStream *v = add_video(s, MX_CODEC_ID_H264, 64, 48, {1, 25});
            set_extradata(v->codec, avcc);
            MxStream *a = add_audio(s, MX_CODEC_ID_AAC, 44100, 2, 1024);
            set_extradata(a->codec, {0x12, 0x10});
        }, p, {{"movflags", flags}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        const std::string path = temp_path(std::string(flags) + ".mp4");
        write_file(path, o.file);
        const std::vector<movtest::Seen> v = qtdemux_buffers(path, "video_0");
        ASSERT_EQ(v.size(), h.frames.size());
        for (size_t n = 0; n < v.size(); n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(v[n].size, h.frames[n].data.size());
            EXPECT_EQ(v[n].delta, !h.frames[n].key);
            EXPECT_EQ(v[n].dts, gst_time(static_cast<int64_t>(n), 25));
            EXPECT_EQ(v[n].pts, gst_time(static_cast<int64_t>(n) + 2, 25));
        }
        const std::vector<movtest::Seen> a = qtdemux_buffers(path, "audio_0");
        ASSERT_EQ(a.size(), aac.size());
        for (size_t n = 0; n < a.size(); n++) {
            EXPECT_EQ(a[n].size, aac[n].size()) << n;
            EXPECT_EQ(a[n].pts, gst_time(static_cast<int64_t>(n) * 1024, 44100)) << n;
        }
        for (const Traf &x : trafs(o.file)) {
            if (x.track_id == 1) {
                EXPECT_EQ(x.samples[0].flags, 0x02000000u);
            }
        }
    }
}

TEST(FragMux, Refusals)
{
    auto setup = [](MxFormatContext *s) { add_video(s, MX_CODEC_ID_MPEG4, 64, 48, {1, 25}); };
    struct Case {
        const char *format;
        Options options;
        bool seekable;
        const char *message;
    } cases[] = {
        {"ismv", {{"ism_lookahead", "1"}}, false, "muxer does not support non seekable output"},
        {"mp4", {}, false, "muxer does not support non seekable output"},
        {"ismv", {{"ism_lookahead", "256"}}, true, "ism_lookahead 256 is more than the 255 entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Out o = mux(c.format, setup, video_packets(2, 1), c.options, c.seekable);
        EXPECT_LT(o.header, 0);
        EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
    }
    // A fragmented pipe is fine.
    const Out ok = mux("mp4", setup, video_packets(2, 1), {{"frag_duration", "1000"}}, false);
    EXPECT_EQ(ok.trailer, 0) << ok.log;
}

} // namespace

namespace {

// The fragment writer over a muxer of two tracks that says how much it has
// buffered: near the 1 GiB ceiling of memory buffers a packet makes the
// fragment go out, even the first one while a track has no sample yet.
class BufferedHost final : public kv::movfrag::Host {
public:
    std::vector<kv::movfrag::TrackFrag> frags = std::vector<kv::movfrag::TrackFrag>(2);
    std::vector<std::vector<kv::movfrag::Sample>> samples = std::vector<std::vector<kv::movfrag::Sample>>(2);
    uint64_t bytes = 0;
    int moovs = 0;

    size_t nb_tracks() const override { return 2; }
    kv::movfrag::TrackInfo track(size_t i) override
    {
        const int64_t end = samples[i].empty() ? 0 : samples[i].back().dts + 1;
        return {&frags[i], static_cast<int>(i) + 1, i == 0, false, true, 0, end, samples[i].size()};
    }
    kv::movfrag::Sample sample(size_t i, size_t k) const override { return samples[i][k]; }
    void drop_samples(size_t i, size_t count) override
    {
        samples[i].erase(samples[i].begin(), samples[i].begin() + static_cast<std::ptrdiff_t>(count));
    }
    void extend(size_t, int64_t) override {}
    int write_moov(MxIOContext *pb, bool) override
    {
        moovs++;
        kv::movfrag::end_box(pb, kv::movfrag::start_box(pb, "moov"));
        return 0;
    }
    uint64_t &buffered() override { return bytes; }
};

TEST(FragMux, FlushesBeforeTheMemoryCeiling)
{
    mx_register_all();
    for (const uint64_t buffered : {uint64_t{1000}, kv::movfrag::kMaxBufferedBytes - 50}) {
        SCOPED_TRACE(buffered);
        MxFormatContext *s = nullptr;
        ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "mp4", nullptr), 0);
        ASSERT_EQ(mxio_open_dyn_buf(&s->pb), 0);
        BufferedHost h;
        kv::movfrag::State st;
        kv::movfrag::Options o;
        o.flags = 2 | kv::movfrag::kFlagFragKeyframe;
        MxIOContext *buf = kv::movfrag::sample_buffer(st, h.frags[0]);
        ASSERT_NE(buf, nullptr);
        const Bytes data = payload(100, 7);
        mxio_write(buf, data.data(), 100);
        h.samples[0].push_back({0, 0, 100, 0, true});
        h.bytes = buffered;
        MxPacket pkt;
        ASSERT_EQ(mx_new_packet(&pkt, 100), 0);
        pkt.dts = pkt.pts = 1;
        EXPECT_EQ(kv::movfrag::before_packet(s, h, st, o, 0, {1, 25}, MXMEDIA_TYPE_VIDEO, &pkt), 0);
        const bool near = buffered > 1000;
        EXPECT_EQ(st.fragments, near ? 1 : 0);
        EXPECT_EQ(h.moovs > 0, near); // measured, then written
        EXPECT_EQ(h.bytes, near ? 0u : buffered);
        uint8_t *out = nullptr;
        const int n = mxio_close_dyn_buf(s->pb, &out);
        s->pb = nullptr;
        // moov, then an mdat with the buffered sample.
        ASSERT_EQ(n, near ? 8 + 8 + 100 : 0);
        if (near) {
            const Bytes file(out, out + n);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out + 12), 4), "mdat");
            EXPECT_EQ(u32(file, 8), 108u);
            EXPECT_EQ(Bytes(out + 16, out + n), data);
        }
        mx_free(out);
        mx_free_packet(&pkt);
        mxformat_free_context(s);
    }
}

} // namespace

namespace {

// VC-1 with empty_moov: the "dvc1" bytes of the movie box, written before
// any packet, are rebuilt at the end from what the packets carried, as a
// movie box written after them has them.
TEST(FragMux, Vc1ConfigurationRewrittenAtTheEnd)
{
    const Bytes setup = {0, 0, 1, 0x0F, 0xD2, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 1, 0x0E, 0x40, 0x00};
    auto packet = [](bool headers, bool slice) {
        Bytes b;
        if (headers)
            b.insert(b.end(), {0, 0, 1, 0x0F, 0xD2, 0x11, 0, 0, 1, 0x0E, 0x40, 0x22});
        b.insert(b.end(), {0, 0, 1, 0x0D, 0x33, 0x44});
        if (slice)
            b.insert(b.end(), {0, 0, 1, 0x0B, 0x55, 0x66});
        b.resize(b.size() + 40, 0x77);
        return b;
    };
    std::vector<Pkt> p;
    for (int i = 0; i < 6; i++)
        p.push_back({0, packet(i % 3 == 0, i == 4), i, i, i % 3 == 0, 1});
    auto dvc1_bytes = [](const Bytes &f) {
        const auto at = std::search(f.begin(), f.end(), std::begin("dvc1"), std::begin("dvc1") + 4);
        return at == f.end() ? Bytes{} : Bytes(at + 4, at + 11);
    };
    auto streams = [&](MxFormatContext *s) {
        MxStream *v = add_video(s, MX_CODEC_ID_VC1, 320, 240, {1, 25});
        set_extradata(v->codec, setup);
    };
    const Out plain = mux("mp4", streams, p, {});
    ASSERT_EQ(plain.trailer, 0) << plain.log;
    const Bytes want = dvc1_bytes(plain.file);
    ASSERT_EQ(want.size(), 7u);
    for (const char *flags : {"frag_keyframe+empty_moov", "frag_keyframe"}) {
        SCOPED_TRACE(flags);
        const Out o = mux("mp4", streams, p, {{"movflags", flags}});
        ASSERT_EQ(o.trailer, 0) << o.log;
        EXPECT_EQ(dvc1_bytes(o.file), want);
        EXPECT_EQ(trafs(o.file).size(), std::strstr(flags, "empty_moov") ? 2u : 1u);
    }
    // On a pipe the movie box stays as written (no seeking back).
    const Out pipe = mux("mp4", streams, p, {{"movflags", "frag_keyframe+empty_moov"}}, false);
    ASSERT_EQ(pipe.trailer, 0) << pipe.log;
    EXPECT_EQ(dvc1_bytes(pipe.file).size(), 7u);
    EXPECT_NE(dvc1_bytes(pipe.file), want);
}

} // namespace
