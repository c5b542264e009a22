// The AVI muxer and demuxer: files checked by mediainfo, the OpenDML layout
// of a file above 1 GiB, seeking, pipes and damaged input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "mem_source.h"
#include "riff_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// Compilers with __has_feature can report the leak sanitizer on its own as well as the address
// sanitizer, which includes leak checking.
#define KV_HAVE_LSAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
// Without __has_feature only the address sanitizer is detected, through its predefined macro;
// otherwise the explicit leak check is compiled out.
#define KV_HAVE_LSAN 1
#endif
#ifdef KV_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace kvtest;

// Writes AVI files with the muxer, inspects their bytes and reads them back through the demuxer.
// An AviParams describes a file and write_avi produces it, with payloads from frame_bytes and
// audio_bytes that a test can compute again for comparison. find_tag and count_tag locate chunks,
// both to check header fields at fixed distances from a tag and to patch a good file into a
// damaged or unusual one. Other helpers build GAB2 subtitle chunks and Nikon tag lists by hand.
// Paths come from temp_path, and a case table often rewrites the same path for each case.
struct AviParams {
    int width = 64, height = 48;
    int frames = 50;          // video frames at 25 fps
    // 44100 / 25 gives 1764 samples per video frame, or 7056 bytes at 4 bytes per sample pair.
    bool audio = true;        // 16-bit stereo 44.1 kHz, one packet per frame
    // A step above 1 leaves gaps in the timestamps, which the muxer fills with empty chunks.
    int64_t dts_step = 1;     // video dts advance per frame
    // Stays the caller's: write_avi neither opens nor closes it, and the caller flushes it before
    // looking at the output.
    MxIOContext *custom = nullptr; // write here instead of the path
    enum MxCodecID video_codec = MX_CODEC_ID_RAWVIDEO;
    // When set, its length replaces the frame count, and width and height merely describe the
    // stream.
    std::vector<std::vector<uint8_t>> video_data; // the frames, if not made up
    std::vector<uint8_t> xsub_chunk; // if set, a DXSB stream with this one chunk
};

// Makes a 24-bit frame filled with one value, with the frame number in its first four bytes. The
// fill alone wraps: frame 51 gives 51 * 5 + 1 = 256, stored as 0, and after 256 frames the values
// repeat, so long files are told apart by the number. The frame must hold at least four bytes.
std::vector<uint8_t> frame_bytes(int w, int h, int i)
{
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3, static_cast<uint8_t>(i * 5 + 1));
    MX_WL32(f.data(), static_cast<uint32_t>(i));
    return f;
}

// One video frame's worth of sound, 1764 samples of 4 bytes. The pattern is shifted by the packet
// number, so neighbouring packets differ.
std::vector<uint8_t> audio_bytes(int i)
{
    std::vector<uint8_t> a(1764 * 4);
    for (size_t k = 0; k < a.size(); k++)
        a[k] = static_cast<uint8_t>(k * 3 + static_cast<size_t>(i));
    return a;
}

// Muxes a complete file and returns the first error, or 0. Video is stream 0, audio if wanted is
// stream 1, and the subtitle stream comes last, so its index is 2 with audio and 1 without. After
// an error no more packets are written, but the trailer, the output and the context are still
// dealt with.
int write_avi(const std::string &path, const AviParams &p)
{
    mx_register_all();
    MxFormatContext *s = nullptr;
    int ret = mxformat_alloc_output_context2(&s, nullptr, "avi", path.c_str());
    if (ret < 0)
        return ret;
    MxStream *v = mxformat_new_stream(s, nullptr);
    v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    v->codec->codec_id = p.video_codec;
    v->codec->width = p.width;
    v->codec->height = p.height;
    v->codec->bits_per_coded_sample = 24;
    v->codec->time_base = {1, 25};
    v->codec->bit_rate = 0;
    MxStream *a = nullptr;
    if (p.audio) {
        a = mxformat_new_stream(s, nullptr);
        a->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        a->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
        a->codec->sample_rate = 44100;
        a->codec->channels = 2;
        a->codec->channel_layout = MX_CH_LAYOUT_STEREO;
        // Two channels of two bytes make 4 bytes per sample pair, hence the 32 bits per sample in
        // the bit rate below.
        a->codec->block_align = 4;
        a->codec->bit_rate = 44100 * 32;
        a->codec->time_base = {1, 44100};
    }
    MxStream *sub = nullptr;
    if (!p.xsub_chunk.empty()) {
        sub = mxformat_new_stream(s, nullptr);
        sub->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
        sub->codec->codec_id = MX_CODEC_ID_XSUB;
        sub->codec->codec_tag = MKTAG('D', 'X', 'S', 'B');
        sub->codec->time_base = {1, 25};
    }
    if (p.custom)
        s->pb = p.custom;
    else
        ret = mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE);
    if (ret == 0)
        ret = mxformat_write_header(s, nullptr);
    // Kept apart from ret, which a failing packet may change later: the trailer depends on whether
    // the header was written, not on how the packets went.
    const bool header_ok = ret == 0;
    const int frames = p.video_data.empty() ? p.frames : static_cast<int>(p.video_data.size());
    for (int i = 0; i < frames && ret == 0; i++) {
        const auto f = p.video_data.empty() ? frame_bytes(p.width, p.height, i) : p.video_data[static_cast<size_t>(i)];
        MxPacket pkt;
        mx_new_packet(&pkt, static_cast<int>(f.size()));
        std::memcpy(pkt.data, f.data(), f.size());
        pkt.stream_index = 0;
        pkt.pts = pkt.dts = i * p.dts_step;
        pkt.flags = MX_PKT_FLAG_KEY;
        // Packets given to the interleaved writer are not freed here, in contrast to those given
        // to mx_write_frame in FreeingWithoutTrailerReleasesTheIndex.
        ret = mx_interleaved_write_frame(s, &pkt);
        // The chunk is written once, next to the first frame. Its stream index is read from the
        // stream because it depends on whether there is audio.
        if (sub && i == 0 && ret == 0) {
            MxPacket spkt;
            mx_new_packet(&spkt, static_cast<int>(p.xsub_chunk.size()));
            std::memcpy(spkt.data, p.xsub_chunk.data(), p.xsub_chunk.size());
            spkt.stream_index = sub->index;
            spkt.pts = spkt.dts = 0;
            spkt.flags = MX_PKT_FLAG_KEY;
            ret = mx_interleaved_write_frame(s, &spkt);
        }
        if (a && ret == 0) {
            const auto b = audio_bytes(i);
            MxPacket apkt;
            mx_new_packet(&apkt, static_cast<int>(b.size()));
            std::memcpy(apkt.data, b.data(), b.size());
            apkt.stream_index = 1;
            // Counted in samples, to match the 1/44100 time base: packet 25 starts at 44100, one
            // second, just like video frame 25 at 25 fps.
            apkt.pts = apkt.dts = static_cast<int64_t>(i) * 1764;
            apkt.duration = 1764;
            apkt.flags = MX_PKT_FLAG_KEY;
            ret = mx_interleaved_write_frame(s, &apkt);
        }
    }
    if (header_ok) {
        // Runs even after a failed packet; its own result counts only if nothing failed before.
        const int t = mx_write_trailer(s);
        if (ret == 0)
            ret = t;
    }
    if (!p.custom)
        mxio_close(s->pb);
    // Cleared so that the context being freed no longer refers to an output that is closed or
    // belongs to the caller.
    s->pb = nullptr;
    mxformat_free_context(s);
    return ret;
}

// Counts the four bytes at every offset, so matches in headers, index entries and payload count as
// well as chunk headers.
size_t count_tag(const std::vector<uint8_t> &f, const char *tag)
{
    size_t n = 0;
    // Written as a sum because size() - 4 would wrap around for a file shorter than four bytes.
    for (size_t i = 0; i + 4 <= f.size(); i++)
        n += !std::memcmp(&f[i], tag, 4);
    return n;
}

// Returns the offset of the tag itself, or npos. For a chunk the size follows at +4 and the
// payload at +8. For a list type such as "movi" the list size lies at -4 and "LIST" at -8, which
// the patching tests rely on.
size_t find_tag(const std::vector<uint8_t> &f, const char *tag, size_t from = 0)
{
    for (size_t i = from; i + 4 <= f.size(); i++)
        if (!std::memcmp(&f[i], tag, 4))
            return i;
    return std::string::npos;
}

TEST(AviMuxer, FilesAreAcceptedByMediainfoAndReadBack)
{
    const std::string path = temp_path("av.avi");
    ASSERT_EQ(write_avi(path, {}), 0);
    const auto file = read_file(path);
    ASSERT_GT(file.size(), 1000u);
    // A RIFF size leaves out the tag and the size field themselves, 8 bytes.
    EXPECT_EQ(MX_RL32(&file[4]), file.size() - 8);
    const size_t avih = find_tag(file, "avih");
    ASSERT_NE(avih, std::string::npos);
    EXPECT_EQ(MX_RL32(&file[avih + 8]), 40000u);  // microseconds per frame
    // 0x10 in here is the has-index flag; output to a pipe is expected to have 0x900 instead.
    EXPECT_EQ(MX_RL32(&file[avih + 20]), 0x910u); // flags
    EXPECT_EQ(MX_RL32(&file[avih + 24]), 50u);    // total frames
    EXPECT_EQ(count_tag(file, "idx1"), 1u);
    // "AVIX" opens the further RIFF segments of a large file, so a small one must have none.
    EXPECT_EQ(count_tag(file, "AVIX"), 0u);

    if (have_tool("mediainfo")) {
        EXPECT_EQ(capture("mediainfo --Inform='General;%VideoCount%|%AudioCount%|%Format%' " + path), "1|1|AVI\n");
        // 50 frames at 25 fps last 2000 ms.
        EXPECT_EQ(capture("mediainfo --Inform='Video;%Duration%|%FrameRate%|%FrameCount%|%Width%x%Height%' " + path),
                  "2000|25.000|50|64x48\n");
        EXPECT_EQ(capture("mediainfo --Inform='Audio;%SamplingRate%|%Channels%|%Duration%' " + path),
                  "44100|2|2000\n");
    }

    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_STREQ(in->iformat->name, "avi");
    ASSERT_EQ(in->nb_streams, 2u);
    EXPECT_EQ(in->streams[0]->codec->codec_id, MX_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(in->streams[0]->codec->width, 64);
    EXPECT_EQ(in->streams[0]->codec->height, 48);
    EXPECT_EQ(in->streams[0]->nb_frames, 50);
    EXPECT_EQ(in->streams[1]->codec->codec_id, MX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(in->streams[1]->codec->sample_rate, 44100);
    const Packets p = read_all(in.get());
    EXPECT_EQ(p.end, MXERROR_EOF);
    EXPECT_EQ(p.count[0], 50);
    std::vector<uint8_t> video, audio;
    // Rebuilds what write_avi was given, joined per stream in the same way as the packet data that
    // was read.
    for (int i = 0; i < 50; i++) {
        const auto f = frame_bytes(64, 48, i);
        video.insert(video.end(), f.begin(), f.end());
        const auto b = audio_bytes(i);
        audio.insert(audio.end(), b.begin(), b.end());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // bytes.
    EXPECT_TRUE(p.data[0] == video);
    EXPECT_TRUE(p.data[1] == audio);
    // Video counts frames, so the last is 49. An audio chunk of 1764 samples is read as 1024 and
    // then 740, so the last audio packet starts at 86436 + 1024 = 87460.
    EXPECT_EQ(p.last_dts[0], 49);
    // Audio chunks are read 1024 samples at a time.
    EXPECT_EQ(p.last_dts[1], 49 * 1764 + 1024);
}

TEST(AviMuxer, SkippedFramesBecomeEmptyChunks)
{
    const std::string path = temp_path("gap.avi");
    AviParams p;
    p.audio = false;
    p.frames = 3;
    // Frames at 0, 3 and 6 span seven frame times, which makes three filled chunks and four empty
    // ones.
    p.dts_step = 3; // dts 0, 3, 6
    ASSERT_EQ(write_avi(path, p), 0);
    const auto file = read_file(path);
    // 7 chunks "00dc" in movi, 7 in idx1; the empty ones have size 0.
    EXPECT_EQ(count_tag(file, "00dc"), 2u * 7 + 1); // + the master index reservation
    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    const Packets r = read_all(in.get());
    // The empty chunks add no bytes: the total stays at three frames of 9216.
    EXPECT_EQ(r.data[0].size(), 3u * 64 * 48 * 3);
}

TEST(AviMuxer, PipeOutputHasNoIndex)
{
    MemSource sink;
    {
        MemIO io(sink, 32768, true, false);
        AviParams p;
        p.custom = io.get();
        p.frames = 10;
        ASSERT_EQ(write_avi("pipe.avi", p), 0);
        // write_avi leaves a custom output open, so buffered bytes have to be flushed into the
        // sink before it is inspected.
        mxio_flush(io.get());
    }
    const auto &file = sink.data;
    const size_t avih = find_tag(file, "avih");
    ASSERT_NE(avih, std::string::npos);
    // The flags of a normal file, 0x910, less the has-index bit 0x10.
    EXPECT_EQ(MX_RL32(&file[avih + 20]), 0x900u);
    const size_t strh = find_tag(file, "strh");
    // The stream length, 32 bytes into the strh payload. With no way back to fill in the real
    // count of 10, the large value written up front remains.
    EXPECT_EQ(MX_RL32(&file[strh + 8 + 32]), 0x40000000u);
    EXPECT_EQ(count_tag(file, "idx1"), 0u);
    EXPECT_EQ(count_tag(file, "JUNK"), 1u); // only the padding before "movi"

    // Read back in interleaved mode, without index.
    const std::string path = temp_path("pipe.avi");
    write_file(path, file);
    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    const Packets r = read_all(in.get());
    EXPECT_EQ(r.count[0], 10);
    // Checked by bytes rather than packets, since the demuxer splits audio chunks.
    EXPECT_EQ(r.data[1].size(), 10u * 1764 * 4);
}

// The index lives in the muxer's private state: an output freed without its
// trailer (a caller giving up after an error) must still release it.
TEST(AviMuxer, FreeingWithoutTrailerReleasesTheIndex)
{
    mx_register_all();
    const std::string path = temp_path("untrailed.avi");
    MxFormatContext *s = nullptr;
    // The output is set up by hand because write_avi writes the trailer whenever the header
    // succeeded.
    ASSERT_EQ(mxformat_alloc_output_context2(&s, nullptr, "avi", path.c_str()), 0);
    MxStream *v = mxformat_new_stream(s, nullptr);
    v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    v->codec->codec_id = MX_CODEC_ID_RAWVIDEO;
    v->codec->width = 16;
    v->codec->height = 16;
    v->codec->bits_per_coded_sample = 24;
    v->codec->time_base = {1, 25};
    ASSERT_EQ(mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE), 0);
    ASSERT_EQ(mxformat_write_header(s, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        const auto f = frame_bytes(16, 16, i);
        MxPacket pkt;
        mx_new_packet(&pkt, static_cast<int>(f.size()));
        std::memcpy(pkt.data, f.data(), f.size());
        pkt.stream_index = 0;
        pkt.pts = pkt.dts = i;
        pkt.flags = MX_PKT_FLAG_KEY;
        // Written without interleaving, and the packet is freed by the test afterwards.
        ASSERT_EQ(mx_write_frame(s, &pkt), 0);
        mx_free_packet(&pkt);
    }
    mxio_close(s->pb);
    s->pb = nullptr;
    mxformat_free_context(s);
#ifdef KV_HAVE_LSAN
    // Reports leaks without ending the program and returns nonzero if it found some. In builds
    // without the leak sanitizer the test shows no more than that the free itself works.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Without an index every chunk found by the scan is taken for a key frame;
// for MPEG-4 video the VOP coding type of the frame decides instead.
TEST(AviDemuxer, Mpeg4KeyFramesFollowTheVopCodingType)
{
    // The coding type is the top two bits of the byte after 00 00 01 B6: 0x10 is 00 for I, 0x50 is
    // 01 for P, 0x90 is 10 for B and 0xD0 is 11 for S. The VOL case needs the search to go on past
    // another start code. A frame without a VOP header, or with nothing after the start code,
    // keeps the key flag.
    const struct {
        const char *name;
        std::vector<uint8_t> frame;
        bool key;
    } cases[] = {
        {"I-VOP", {0, 0, 1, 0xB6, 0x10, 0x55}, true},
        {"P-VOP", {0, 0, 1, 0xB6, 0x50, 0x55}, false},
        {"B-VOP", {0, 0, 1, 0xB6, 0x90, 0x55}, false},
        {"S-VOP", {0, 0, 1, 0xB6, 0xD0, 0x55}, false},
        {"VOL then I-VOP", {0, 0, 1, 0x20, 0x08, 0, 0, 1, 0xB6, 0x00}, true},
        {"no VOP header", {0, 0, 1, 0xB3, 0x12, 0x34}, true},
        {"start code at the end", {0x42, 0, 0, 1, 0xB6}, true},
    };
    MemSource sink;
    {
        // Set up like the output of the pipe test, so the file has no index and the key flags must
        // come from the frames.
        MemIO io(sink, 32768, true, false);
        AviParams p;
        p.custom = io.get();
        p.audio = false;
        p.video_codec = MX_CODEC_ID_MPEG4;
        for (const auto &c : cases)
            p.video_data.push_back(c.frame);
        ASSERT_EQ(write_avi("mpeg4.avi", p), 0);
        mxio_flush(io.get());
    }
    const std::string path = temp_path("mpeg4.avi");
    write_file(path, sink.data);
    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(in->streams[0]->codec->codec_id, MX_CODEC_ID_MPEG4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MxPacket pkt;
        mx_init_packet(&pkt);
        // Calls the demuxer directly instead of mx_read_frame, so the flags checked are those the
        // demuxer itself set.
        ASSERT_EQ(in->iformat->read_packet(in.get(), &pkt), 0);
        EXPECT_TRUE(std::vector<uint8_t>(pkt.data, pkt.data + pkt.size) == c.frame);
        EXPECT_EQ((pkt.flags & MX_PKT_FLAG_KEY) != 0, c.key);
        const MxStream *st = in->streams[0];
        // The scan adds an index entry as it finds a chunk, so the newest one belongs to this
        // packet. Its flag has to agree with the packet's, as seeking works from the index.
        ASSERT_GT(st->nb_index_entries, 0);
        EXPECT_EQ((st->index_entries[st->nb_index_entries - 1].flags & MXINDEX_KEYFRAME) != 0, c.key);
        mx_free_packet(&pkt);
    }
}

// A minimal subtitle file format for the GAB2 tests: "KVSUB1", then cues
// of {start in ms (32 bits), text size (32 bits), text}.
int kvsub_probe(MxProbeData *pd)
{
    // The size is tested first, so a buffer shorter than the signature is not compared.
    return pd->buf_size >= 6 && !std::memcmp(pd->buf, "KVSUB1", 6) ? MXPROBE_SCORE_MAX : 0;
}

int kvsub_read_header(MxFormatContext *s)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
    st->codec->codec_id = MX_CODEC_ID_SRT;
    // A time base of 1/1000 lets the cue starts, given in milliseconds, serve as timestamps
    // unchanged.
    mx_set_pts_info(st, 64, 1, 1000);
    mxio_skip(s->pb, 6);
    return 0;
}

int kvsub_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    const int64_t start = mxio_rl32(s->pb);
    // The mask keeps a size to 65535 at most, whatever the data says, and so limits the packet
    // allocation.
    const int size = static_cast<int>(mxio_rl32(s->pb) & 0xFFFF);
    // Tested after both fields are read, so running out of data there ends the stream instead of
    // producing a cue from missing bytes.
    if (mxio_at_eof(s->pb))
        return MXERROR_EOF;
    const int ret = mx_get_packet(s->pb, pkt, size);
    if (ret < 0)
        return ret;
    pkt->pts = pkt->dts = start;
    pkt->stream_index = 0;
    return 0;
}

const MxInputFormat kKvSub = {.name = "kvsub",
                              .long_name = "test subtitles",
                              .read_probe = kvsub_probe,
                              .read_header = kvsub_read_header,
                              .read_packet = kvsub_read_packet};

// Builds the chunk in order: "GAB2", a zero byte, the 16-bit value 2, the title size, the title in
// UTF-16LE, the 16-bit value 4, the file size and the file. The title size is thus at offset 7 and
// the title at 11. With a one-letter title the file size is at 15, which the damaged variants
// below depend on.
std::vector<uint8_t> gab2_chunk(const std::u16string &title, const std::vector<uint8_t> &file)
{
    std::vector<uint8_t> c = {'G', 'A', 'B', '2', 0, 2, 0};
    const auto put32 = [&c](size_t v) {
        for (int k = 0; k < 4; k++)
            c.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    // Counted in bytes, not characters: the eight characters of "Français" give 16. No terminating
    // zero is stored.
    put32(title.size() * 2);
    for (char16_t u : title) {
        c.push_back(static_cast<uint8_t>(u));
        c.push_back(static_cast<uint8_t>(u >> 8));
    }
    c.push_back(4);
    c.push_back(0);
    put32(file.size());
    c.insert(c.end(), file.begin(), file.end());
    return c;
}

// Writes the format that kvsub_read_packet parses, low byte first: {1000, "one"} becomes E8 03 00
// 00, 03 00 00 00 and the three letters.
std::vector<uint8_t> kvsub_file(const std::vector<std::pair<uint32_t, std::string>> &cues)
{
    std::vector<uint8_t> f = {'K', 'V', 'S', 'U', 'B', '1'};
    for (const auto &[start, text] : cues) {
        for (uint32_t v : {start, static_cast<uint32_t>(text.size())})
            for (int k = 0; k < 4; k++)
                f.push_back(static_cast<uint8_t>(v >> (8 * k)));
        f.insert(f.end(), text.begin(), text.end());
    }
    return f;
}

// A subtitle chunk starting with "GAB2" carries a whole subtitle file: its
// cues become the stream's packets and its name the stream title. Chunks
// that only look like one stay a single plain packet.
TEST(AviDemuxer, Gab2SubtitleFilesYieldTheirCues)
{
    mx_register_all();
    // Nothing here removes the format again, so it stays known to later tests; it claims only data
    // that starts with "KVSUB1".
    mx_register_input_format(&kKvSub);
    const auto cues = kvsub_file({{1000, "one"}, {2500, "two"}, {5000, "three"}});
    auto bad_name_size = gab2_chunk(u"x", cues);
    // So close to the 32-bit limit that adding 16 wraps to 0: a bounds check done as a 32-bit sum
    // would let it pass.
    MX_WL32(&bad_name_size[7], 0xFFFFFFF0u);
    auto bad_file_size = gab2_chunk(u"x", cues);
    // One byte too many: the three cues make a file of 41 bytes and the field says 42.
    MX_WL32(&bad_file_size[13 + 2], static_cast<uint32_t>(cues.size() + 1));
    const std::string nested_path = temp_path("nested.avi");
    AviParams nested;
    nested.audio = false;
    nested.frames = 2;
    nested.width = nested.height = 8;
    // A valid file of a known format, for the case where the content can be recognised but must
    // still not be opened as subtitles.
    ASSERT_EQ(write_avi(nested_path, nested), 0);

    const struct {
        const char *name;
        std::vector<uint8_t> chunk;
        bool opens;
    } cases[] = {
        {"subtitle file", gab2_chunk(u"Fran\u00e7ais", cues), true},
        {"name past the chunk", bad_name_size, false},
        {"file past the chunk", bad_file_size, false},
        {"unknown file format", gab2_chunk(u"x", {'?', '?', '?', '?', '?', '?', '?'}), false},
        {"an AVI inside", gab2_chunk(u"x", read_file(nested_path)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path("gab2.avi");
        AviParams p;
        p.audio = false;
        p.frames = 5;
        p.width = p.height = 16;
        p.xsub_chunk = c.chunk;
        ASSERT_EQ(write_avi(path, p), 0);
        int ret = 0;
        Input in = open_input(path, &ret);
        // The outer file opens in every case; a bad subtitle chunk must not cost the video.
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(in->nb_streams, 2u);
        const Packets r = read_all(in.get());
        EXPECT_EQ(r.end, MXERROR_EOF);
        EXPECT_EQ(r.count[0], 5);
        // Audio is off, so the subtitle stream has index 1.
        const MxStream *st = in->streams[1];
        const MxDictionaryEntry *title = mx_dict_get(st->metadata, "title", nullptr, 0);
        if (c.opens) {
            EXPECT_EQ(st->codec->codec_id, MX_CODEC_ID_SRT);
            ASSERT_NE(title, nullptr);
            // The title comes back as UTF-8, where U+00E7 is C3 A7. The literal is split because
            // the "a" of "ais" would otherwise be read as another hex digit of the escape.
            EXPECT_STREQ(title->value, "Fran\xc3\xa7" "ais");
            EXPECT_EQ(r.count[1], 3);
            EXPECT_EQ(std::string(r.data[1].begin(), r.data[1].end()), "onetwothree");
            EXPECT_EQ(r.first_dts[1], 1000);
            EXPECT_EQ(r.last_dts[1], 5000);
            EXPECT_EQ(st->time_base.den, 1000);
        } else {
            EXPECT_EQ(title, nullptr);
            EXPECT_EQ(r.count[1], 1);
            // The chunk comes out whole, with its GAB2 header still in front.
            EXPECT_TRUE(r.data[1] == c.chunk);
        }
    }
}

struct NikonEntry {
    uint16_t tag;
    std::string value;  // stored with its terminating zero
    // With -1 the terminating zero is dropped; with 4000 the size claims far more than the bytes
    // that follow.
    int size_delta = 0; // added to the entry size; below 0 the bytes are cut too
};

// A LIST "ncdt" with a version chunk and an "nctg" chunk of these entries.
std::vector<uint8_t> ncdt_list(const std::vector<NikonEntry> &entries)
{
    std::vector<uint8_t> tags;
    for (const NikonEntry &e : entries) {
        const size_t n = e.value.size() + 1;
        // A negative delta works through unsigned wrap-around: "P7000" has n = 6, and a delta of
        // -1 gives 5.
        const size_t stored = n + static_cast<size_t>(e.size_delta);
        tags.insert(tags.end(), {static_cast<uint8_t>(e.tag), static_cast<uint8_t>(e.tag >> 8),
                                 static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8)});
        // The smaller of the two lengths is copied, so a claimed size beyond the value never reads
        // past the string: for "COOLPIX" with 4000 the entry says 4008 but 8 bytes are stored.
        tags.insert(tags.end(), e.value.c_str(), e.value.c_str() + std::min(n, stored));
    }
    // Both sizes set to 0 here are filled in later. The version chunk has 3 bytes of data and one
    // byte of padding that its size does not count.
    std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'n', 'c', 'd', 't',
                                 'n', 'c', 'v', 'r', 3, 0, 0, 0, '1', '.', '0', 0};
    list.insert(list.end(), {'n', 'c', 't', 'g', 0, 0, 0, 0});
    // The last four bytes are the "nctg" size only as long as no tags have been appended, so this
    // has to come first.
    MX_WL32(&list[list.size() - 4], static_cast<uint32_t>(tags.size()));
    list.insert(list.end(), tags.begin(), tags.end());
    // RIFF chunks start at even offsets; the padding byte counts towards the list but not the
    // chunk.
    if (tags.size() & 1)
        list.push_back(0);
    MX_WL32(&list[4], static_cast<uint32_t>(list.size() - 8));
    return list;
}

// Nikon cameras put their tags in a LIST "ncdt"; the known ones become file
// metadata, and broken entries end the list without harming the file.
TEST(AviDemuxer, NikonCameraTagsBecomeMetadata)
{
    const std::string good_path = temp_path("plain.avi");
    AviParams p;
    p.audio = false;
    p.frames = 4;
    p.width = p.height = 16;
    ASSERT_EQ(write_avi(good_path, p), 0);
    const auto plain = read_file(good_path);
    // Steps back over "LIST" and its size, so that the new list goes in front of the whole movi
    // list and not inside it.
    const size_t movi_list = find_tag(plain, "movi") - 8;

    // The date has colons here and is expected back with dashes. The unknown tag sits between
    // known ones in the first case, to show that reading carries on after it.
    const NikonEntry maker = {0x0003, "NIKON"}, model = {0x0004, "COOLPIX P7000"},
                     date = {0x0013, "2010:10:18 16:20:34"}, software = {0x0005, "COOLPIX P7000V1.0"},
                     unknown = {0x0099, "?"};
    const struct {
        const char *name;
        std::vector<NikonEntry> entries;
        std::vector<std::pair<const char *, const char *>> expect; // nullptr: absent
    } cases[] = {
        {"camera tags",
         {maker, unknown, model, date, software},
         {{"maker", "NIKON"},
          {"model", "COOLPIX P7000"},
          {"creation_time", "2010-10-18 16:20:34"},
          {"software", "COOLPIX P7000V1.0"}}},
        {"entry past the chunk",
         {maker, {0x0004, "COOLPIX", 4000}},
         {{"maker", "NIKON"}, {"model", nullptr}}},
        {"value without its zero", {{0x0004, "P7000", -1}, maker}, {{"model", "P7000"}, {"maker", "NIKON"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto file = plain;
        const auto list = ncdt_list(c.entries);
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(movi_list), list.begin(), list.end());
        // The RIFF size has to grow with the inserted list, or the file would claim to end early.
        MX_WL32(&file[4], static_cast<uint32_t>(file.size() - 8));
        const std::string path = temp_path("nikon.avi");
        write_file(path, file);
        int ret = 0;
        Input in = open_input(path, &ret);
        ASSERT_EQ(ret, 0);
        for (const auto &[key, value] : c.expect) {
            SCOPED_TRACE(key);
            const MxDictionaryEntry *e = mx_dict_get(in->metadata, key, nullptr, MX_DICT_MATCH_CASE);
            if (!value) {
                // The entry running past the chunk must leave no model behind, while the maker
                // read before it is kept.
                EXPECT_EQ(e, nullptr);
                continue;
            }
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->value, value);
        }
        const Packets r = read_all(in.get());
        EXPECT_EQ(r.end, MXERROR_EOF);
        // The frames behind the list are unaffected, whatever the tags look like.
        EXPECT_EQ(r.count[0], 4);
    }
}

TEST(AviDemuxer, NonInterleavedFilesReadThroughTheIndex)
{
    const std::string good_path = temp_path("ni.avi");
    ASSERT_EQ(write_avi(good_path, {}), 0);
    auto file = read_file(good_path);
    const size_t avih = find_tag(file, "avih");
    MX_WL32(&file[avih + 20], MX_RL32(&file[avih + 20]) | 0x20); // must use the index
    auto no_index = file;
    // Cut at the idx1 tag, which leaves the flag asking for an index that is gone. The RIFF size
    // is left as it was.
    no_index.resize(find_tag(file, "idx1"));
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        int level;
        const char *message;
    } cases[] = {
        {"with index", file, MX_LOG_INFO, "non-interleaved AVI\n"},
        {"without index", no_index, MX_LOG_WARNING, "non-interleaved AVI without index, switching to interleaved\n"},
    };
    int ret = 0;
    // The same file before the flag was set gives the packets both cases must reproduce.
    Input ref = open_input(good_path, &ret);
    ASSERT_EQ(ret, 0);
    const Packets expect = read_all(ref.get());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path("ni_case.avi");
        write_file(path, c.data);
        LogCapture log;
        Input in = open_input(path, &ret);
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(log.contains(c.level, c.message));
        const Packets p = read_all(in.get());
        EXPECT_EQ(p.end, MXERROR_EOF);
        // Compared per stream, so the order in which the two streams take turns may differ.
        EXPECT_TRUE(p.data[0] == expect.data[0]);
        EXPECT_TRUE(p.data[1] == expect.data[1]);
    }
}

// Finds a chunk header in a file by its tag, reading in blocks.
int64_t find_in_file(FILE *f, const char *tag, int64_t from)
{
    std::vector<uint8_t> buf(1 << 20);
    // Blocks overlap by three bytes so that a tag across a boundary is found whole. A tag at
    // 1048574 has two bytes in the first block; the next block starts at 1048573 and holds all
    // four.
    for (int64_t pos = from;; pos += static_cast<int64_t>(buf.size()) - 3) {
        if (fseeko(f, pos, SEEK_SET))
            return -1;
        const size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n < 4)
            return -1;
        for (size_t i = 0; i + 4 <= n; i++)
            if (!std::memcmp(&buf[i], tag, 4))
                return pos + static_cast<int64_t>(i);
        // A short block means the end of the file was reached; without this the loop would read
        // the tail again.
        if (n < buf.size())
            return -1;
    }
}

TEST(AviOpenDml, FileAboveOneGibibyte)
{
    const std::string path = temp_path("big.avi");
    AviParams p;
    p.width = 640;
    p.height = 480;
    // 1200 * 921600 is 1105920000 bytes, above the 1073741824 of one GiB, which is passed during
    // frame 1165.
    p.frames = 1200; // 1.1 GB of frames
    p.audio = false;
    ASSERT_EQ(write_avi(path, p), 0);
    // Removes the large file on every way out from here on, including an assertion that returns
    // early.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::remove(path.c_str()); }
    } cleanup{path};

    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[16384];
    ASSERT_EQ(fread(head, 1, sizeof(head), f), sizeof(head));
    const std::vector<uint8_t> h(head, head + sizeof(head));
    // The master index of stream 0 names one leaf index per segment.
    const size_t indx = find_tag(h, "indx");
    ASSERT_NE(indx, std::string::npos);
    EXPECT_EQ(MX_RL32(&h[indx + 12]), 2u); // entries in use
    EXPECT_EQ(std::memcmp(&h[indx + 16], "00dc", 4), 0);
    // Entries start 32 bytes after the tag and take 16 each: a 64-bit file offset, a 32-bit size
    // and a 32-bit duration. The second offset is therefore at 48, and the durations at 44 and 60.
    const int64_t leaf1 = static_cast<int64_t>(MX_RL64(&h[indx + 32]));
    const int64_t leaf2 = static_cast<int64_t>(MX_RL64(&h[indx + 48]));
    const uint32_t n1 = MX_RL32(&h[indx + 44]), n2 = MX_RL32(&h[indx + 60]);
    // For video the duration of a leaf index is its number of frames, so the segments add up to
    // the whole file.
    EXPECT_EQ(n1 + n2, 1200u);
    const size_t odml = find_tag(h, "odml");
    ASSERT_NE(odml, std::string::npos);
    EXPECT_EQ(std::memcmp(&h[odml - 8], "LIST", 4), 0);
    EXPECT_EQ(std::memcmp(&h[odml + 4], "dmlh", 4), 0);
    // The list type is followed by the dmlh tag at +4 and its size at +8, so its payload starts at
    // +12.
    EXPECT_EQ(MX_RL32(&h[odml + 12]), 1200u); // dwTotalFrames
    char ix[5] = {};
    // The offsets count from the start of the file, so they can be used for seeking as they are.
    ASSERT_EQ(fseeko(f, leaf1, SEEK_SET), 0);
    ASSERT_EQ(fread(ix, 1, 4, f), 4u);
    EXPECT_STREQ(ix, "ix00");
    ASSERT_EQ(fseeko(f, leaf2, SEEK_SET), 0);
    ASSERT_EQ(fread(ix, 1, 4, f), 4u);
    EXPECT_STREQ(ix, "ix00");
    // A second RIFF segment, and idx1 covering only the first.
    const int64_t avix = find_in_file(f, "AVIX", 1 << 30);
    ASSERT_GT(avix, 1 << 30);
    const int64_t idx1 = find_in_file(f, "idx1", (1 << 30) - 16);
    ASSERT_GT(idx1, 0);
    // idx1 closes the first segment, so it has to come before the second one starts.
    ASSERT_LT(idx1, avix);
    uint8_t sz[4];
    ASSERT_EQ(fseeko(f, idx1 + 4, SEEK_SET), 0);
    ASSERT_EQ(fread(sz, 1, 4, f), 4u);
    // An idx1 entry takes 16 bytes; their number must equal the frames of the first leaf index.
    EXPECT_EQ(MX_RL32(sz) / 16, n1);
    std::fclose(f);

    if (have_tool("mediainfo")) {
        EXPECT_EQ(capture("mediainfo --Inform='Video;%FrameCount%|%FrameRate%' " + path), "1200|25.000\n");
        EXPECT_EQ(capture("mediainfo --Inform='General;%Format_Profile%' " + path), "OpenDML\n");
    }

    int ret = 0;
    Input in = open_input(path, &ret);
    ASSERT_EQ(ret, 0);
    int frames = 0;
    // Any error ends the loop, not just the end of the file, so the count below is what proves
    // that nothing was missed.
    for (;; frames++) {
        MxPacket pkt;
        mx_init_packet(&pkt);
        if (mx_read_frame(in.get(), &pkt) < 0)
            break;
        ASSERT_EQ(pkt.size, 640 * 480 * 3);
        // The number at the front and the fill value at the very end together show that the frame
        // is the right one and complete.
        ASSERT_EQ(MX_RL32(pkt.data), static_cast<uint32_t>(frames));
        ASSERT_EQ(pkt.data[pkt.size - 1], static_cast<uint8_t>(frames * 5 + 1));
        ASSERT_EQ(pkt.dts, frames);
        mx_free_packet(&pkt);
    }
    EXPECT_EQ(frames, 1200);

    // Seeking by timestamp lands on the key frame, in either segment.
    for (int64_t target : {1000, 7, 1199}) {
        // The first seek starts from the end of the file and goes back, the second goes back
        // further, and the third jumps to the last frame, in the second segment.
        ASSERT_EQ(in->iformat->read_seek(in.get(), 0, target, 0), 0);
        MxPacket pkt;
        mx_init_packet(&pkt);
        ASSERT_EQ(in->iformat->read_packet(in.get(), &pkt), 0);
        EXPECT_EQ(pkt.dts, target);
        EXPECT_EQ(MX_RL32(pkt.data), static_cast<uint32_t>(target));
        EXPECT_TRUE(pkt.flags & MX_PKT_FLAG_KEY);
        mx_free_packet(&pkt);
    }
}

// One damaged file with the least that must be recovered from it. The minimum is 0 where no video
// is required.
struct AviDamage {
    const char *name;
    std::vector<uint8_t> file;
    bool opens;
    int min_video; // video packets that must still come out
};

TEST(AviDemuxer, DamagedFilesEndCleanly)
{
    const std::string good_path = temp_path("good.avi");
    AviParams p;
    p.frames = 20;
    ASSERT_EQ(write_avi(good_path, p), 0);
    const auto good = read_file(good_path);
    const size_t movi = find_tag(good, "movi");
    const size_t idx1 = find_tag(good, "idx1");
    const size_t strh = find_tag(good, "strh");
    // Searched from "movi" on, since the index space reserved in the header also contains "00dc".
    const size_t first_chunk = find_tag(good, "00dc", movi);
    ASSERT_NE(idx1, std::string::npos);

    auto cut_hdrl = good;
    // Ends inside the stream header, before any stream is fully described, so opening must fail.
    cut_hdrl.resize(strh + 20);
    auto cut_movi = good;
    // Keeps the first half of the movi list, about ten of the twenty frames, and loses the index.
    cut_movi.resize(movi + (idx1 - movi) / 2);
    auto no_index = good;
    no_index.resize(idx1);
    auto chunk_past_end = good;
    // Far past the end of the file, yet still positive as a signed 32-bit size, so a test for
    // negative values would not catch it.
    MX_WL32(&chunk_past_end[first_chunk + 4], 0x7FFFFFF0u);
    auto zero_chunk = good;
    // The frame's bytes stay in place, so a scan that trusts the size lands in the middle of
    // picture data and has to find the next chunk.
    MX_WL32(&zero_chunk[first_chunk + 4], 0);
    auto bad_scale = good;
    // The frame rate is the rate divided by this scale, so a 0 must not reach the division.
    MX_WL32(&bad_scale[strh + 8 + 20], 0); // strh dwScale of the video
    auto odd_list = good;
    // The list size must cover at least the four bytes of "movi"; 3 is both too small and odd.
    MX_WL32(&odd_list[movi - 4], 3);
    auto idx1_garbage = good;
    // Starts behind the tag and size, so the index is still found and read but its entries are
    // nonsense.
    for (size_t i = idx1 + 8; i < idx1_garbage.size(); i++)
        idx1_garbage[i] = static_cast<uint8_t>(i * 131);
    auto riff_zero = good;
    MX_WL32(&riff_zero[4], 0);

    // A master index whose entries all point back at itself.
    auto self_index = good;
    // The space the muxer reserved behind the stream header; renaming it to "indx" gives a master
    // index without moving anything.
    const size_t junk = find_tag(self_index, "JUNK", strh);
    std::memcpy(&self_index[junk], "indx", 4);
    MX_WL32(&self_index[junk + 8 + 4], 255);
    for (int e = 0; e < 255; e++) {
        // Each of the 255 entries leads back to this chunk, so following them without a limit
        // would never finish.
        MX_WL64(&self_index[junk + 8 + 24 + 16 * e], junk);
        MX_WL32(&self_index[junk + 8 + 24 + 16 * e + 8], 4116);
    }

    const AviDamage cases[] = {
        {"good", good, true, 20},
        {"truncated in the header", cut_hdrl, false, 0},
        {"truncated in movi", cut_movi, true, 5},
        {"index missing", no_index, true, 20},
        {"chunk size past the end", chunk_past_end, true, 0},
        {"zero-size chunk", zero_chunk, true, 10},
        {"zero scale", bad_scale, true, 20},
        {"odd movi list size", odd_list, true, 0},
        {"garbage index", idx1_garbage, true, 0},
        {"RIFF size 0", riff_zero, true, 20},
        {"self-referencing master index", self_index, true, 20},
        {"empty", {}, false, 0},
    };
    // The lower bound checks how much is recovered. The upper bound, one more than the 20 frames
    // written, catches a demuxer that repeats frames or makes up packets from garbage.
    check_damaged(cases, "damaged.avi", [](const AviDamage &c, const Packets &r) {
        EXPECT_GE(r.count[0], c.min_video);
        EXPECT_LE(r.count[0], 21);
    });
}

} // namespace
