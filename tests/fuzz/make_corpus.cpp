// Writes the seed corpus of the demuxer fuzz targets: small WAV and AVI
// files made by our muxers, hand-built Matroska files, and damaged copies
// of them.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/common.h"
#include "libmxutil/mem.h"
#include "tests/libmxformat/matroska/ebml_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Describes the audio stream given to mux(). The caller must keep block_align consistent with the
// rest, as it is not derived: it is channels times bytes per sample, so 16-bit stereo is 4 and
// 16-bit 5.1 is 12.
struct Audio {
    MxCodecID id;
    int channels;
    int rate;
    int block_align;
};

// Writes a file through a muxer into memory (seekable = false gives what a
// pipe would receive).
Bytes mux(const char *format, bool video, const Audio *audio, bool seekable, int packets, bool bext = false)
{
    // An unknown format or a failed open gives an empty vector. A failed header still goes through
    // the closing code below and gives whatever bytes were written by then.
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, format, nullptr) < 0)
        return {};
    if (video) {
        MxStream *v = mxformat_new_stream(s, nullptr);
        v->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        v->codec->codec_id = MX_CODEC_ID_RAWVIDEO;
        v->codec->width = 8;
        v->codec->height = 6;
        v->codec->time_base = {1, 10};
    }
    if (audio) {
        MxStream *a = mxformat_new_stream(s, nullptr);
        a->codec->codec_type = MXMEDIA_TYPE_AUDIO;
        a->codec->codec_id = audio->id;
        a->codec->channels = audio->channels;
        a->codec->channel_layout = mx_get_default_channel_layout(audio->channels);
        a->codec->sample_rate = audio->rate;
        a->codec->block_align = audio->block_align;
        // Bits per second from the block size: 8000 Hz with blocks of 4 bytes gives 256000.
        a->codec->bit_rate = audio->rate * audio->block_align * 8;
        a->codec->time_base = {1, audio->rate};
    }
    mx_dict_set(&s->metadata, "title", "seed", 0);
    mx_dict_set(&s->metadata, "description", "seed file", 0);
    MxDictionary *opts = nullptr;
    if (bext)
        mx_dict_set(&opts, "write_bext", "1", 0);
    Bytes out;
    // The process id separates programs running at the same time. Calls within one process share
    // the name, which works because each finished call removes its file before the next one
    // starts.
    std::string path = std::filesystem::temp_directory_path() / ("kv_seed_" + std::to_string(getpid()));
    // A real file lets the muxer seek back and fill in sizes once they are known. The dynamic
    // buffer stands for a pipe, so the two paths give different headers for the same packets.
    if (seekable) {
        if (mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE) < 0)
            return {};
    } else if (mxio_open_dyn_buf(&s->pb) < 0) {
        return {};
    }
    if (mxformat_write_header(s, &opts) == 0) {
        // One packet per stream and round, video before audio when both exist, so the timestamps
        // of the streams advance together.
        for (int i = 0; i < packets; i++) {
            for (unsigned k = 0; k < s->nb_streams; k++) {
                const MxCodecContext *c = s->streams[k]->codec;
                const bool is_video = c->codec_type == MXMEDIA_TYPE_VIDEO;
                // A tenth of a second of audio, matching the 1/10 video time base: at 8000 Hz a
                // packet holds 800 samples and lasts as long as one picture.
                const int samples = audio ? audio->rate / 10 : 0;
                // A picture is 8 x 6 pixels of 3 bytes, 144 bytes; 800 samples of 4 bytes are
                // 3200. Without audio there is just the video stream, so the null pointer is not
                // read here.
                const int size = is_video ? 8 * 6 * 3 : samples * audio->block_align;
                MxPacket pkt;
                if (mx_new_packet(&pkt, size) < 0)
                    break;
                // The pattern wraps at 256 and shifts by one per packet, which keeps the output
                // the same from run to run and neighbouring packets different.
                for (int b = 0; b < size; b++)
                    pkt.data[b] = static_cast<uint8_t>(b * 7 + i);
                pkt.stream_index = static_cast<int>(k);
                // Timestamps count in the stream's own time base: pictures for video, samples for
                // audio. Packet 2 of an 8000 Hz stream therefore starts at 1600, and the matching
                // picture at 2.
                pkt.pts = pkt.dts = is_video ? i : static_cast<int64_t>(i) * samples;
                pkt.duration = is_video ? 1 : samples;
                pkt.flags = MX_PKT_FLAG_KEY;
                mx_interleaved_write_frame(s, &pkt);
            }
        }
        mx_write_trailer(s);
    }
    mx_dict_free(&opts);
    // The file has to be closed before it is read back, so that buffered output has reached it.
    if (seekable) {
        mxio_close(s->pb);
        std::ifstream in(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::remove(path.c_str());
    } else {
        // Closing the dynamic buffer hands its memory to this function, which copies the bytes and
        // then frees it.
        uint8_t *buf = nullptr;
        const int n = mxio_close_dyn_buf(s->pb, &buf);
        if (n > 0)
            out.assign(buf, buf + n);
        mx_free(buf);
    }
    // The I/O context was closed in either branch above, so the stale pointer is cleared before
    // the format context goes.
    s->pb = nullptr;
    mxformat_free_context(s);
    return out;
}

// Returns the offset of the first occurrence of a four-byte tag. Zero means not found, which is
// unambiguous for tags that cannot open the file, such as the chunks looked up here. Adding 4 to
// i, not subtracting it from the size, keeps buffers under four bytes from wrapping around.
size_t find(const Bytes &b, const char *tag)
{
    for (size_t i = 0; i + 4 <= b.size(); i++)
        if (!std::memcmp(&b[i], tag, 4))
            return i;
    return 0;
}

// An existing file of that name is replaced, so running the program again on the same directory
// refreshes the seeds. The directory must exist already.
void save(const std::filesystem::path &dir, const std::string &name, const Bytes &b)
{
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Matroska seeds: every lacing, a BlockGroup, compressed and header-stripped
// tracks, SSA, attachments, chapters, tags, cues behind a seek head, sizes
// left unknown, RealAudio, and cut copies.
void matroska_seeds(const std::filesystem::path &dir)
{
    namespace eb = kvtest::ebml;
    const Bytes frame = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first size is above 255 on purpose: Xiph lacing then needs more than one size byte, 255
    // + 45 for 300.
    const std::vector<Bytes> laces = {Bytes(300, 1), Bytes(20, 2), Bytes(7, 3)};
    // EBML lacing built by hand. The leading 2 is the frame count less one, 0x90 gives the first
    // size as 16, and 0xBF is a signed difference of 0, so the second is 16 as well. The third has
    // no stored size and takes the 5 bytes left of 37.
    Bytes ebml_laced = eb::cat({eb::block_header(2, 30, 0x86), Bytes{2, 0x90, 0xBF}, Bytes(16 + 16 + 5, 4)});
    // The track numbers 1 (video), 2 (audio) and 3 (subtitles) are what the blocks in the clusters
    // below refer to, so they have to change together.
    const Bytes av_tracks = eb::tracks(
        {eb::track(1, 1, "V_VP8", eb::cat({eb::element(0xE0, eb::cat({eb::uint_element(0xB0, 16), eb::uint_element(0xBA, 16)})),
                                           eb::uint_element(0x23E383, 40000000)})),
         eb::track(2, 2, "A_VORBIS", eb::cat({eb::audio(44100, 2), eb::element(0x63A2, Bytes{2, 1, 1, 'a', 'b', 'c'})})),
         eb::track(3, 0x11, "S_TEXT/ASS", eb::element(0x63A2, eb::text("[Events]\n")))});
    const Bytes c0 = eb::cluster(0, {eb::simple_block(1, 0, frame), eb::xiph_laced_block(2, 0, laces),
                                     eb::fixed_laced_block(2, 20, {Bytes(6, 5), Bytes(6, 6)}),
                                     eb::element(0xA3, ebml_laced),
                                     eb::block_group(3, 10, eb::text("1,0,Default,,0,0,0,,Hi"), 50),
                                     eb::block_group(1, 40, frame, 0, true)});
    // Block times are relative to their cluster: the second block here lies at 80 + 5 = 85.
    const Bytes c1 = eb::cluster(80, {eb::simple_block(1, 0, frame), eb::simple_block(2, 5, frame)});
    const Bytes info = eb::info(1000000, eb::cat({eb::float_element(0x4489, 200.0), eb::string_element(0x7BA9, "seed"),
                                                  eb::element(0x4461, Bytes(8, 1))}));
    const Bytes extras = eb::cat(
        {eb::element(0x1941A469, eb::element(0x61A7, eb::cat({eb::string_element(0x466E, "a.txt"),
                                                                eb::string_element(0x4660, "text/plain"),
                                                                eb::element(0x465C, eb::text("attached")),
                                                                eb::uint_element(0x46AE, 5)}))),
         eb::element(0x1043A770,
                     eb::element(0x45B9, eb::element(0xB6, eb::cat({eb::uint_element(0x73C4, 9), eb::uint_element(0x91, 0),
                                                                     eb::element(0x80, eb::string_element(0x85, "One"))})))),
         eb::element(0x1254C367,
                     eb::element(0x7373, eb::cat({eb::element(0x63C0, eb::uint_element(0x63C5, 1)),
                                                  eb::element(0x67C8, eb::cat({eb::string_element(0x45A3, "TITLE"),
                                                                               eb::string_element(0x4487, "v"),
                                                                               eb::string_element(0x447A, "fre")}))})))});
    const auto cue = [](uint64_t time, uint64_t pos) {
        return eb::element(0xBB, eb::cat({eb::uint_element(0xB3, time),
                                          eb::element(0xB7, eb::cat({eb::uint_element(0xF7, 1), eb::uint_element(0xF1, pos)}))}));
    };
    // Cue positions count from the start of the segment's content, so this sum has to list the
    // same elements, in the same order, as stand before c0 in the segment below. An element added
    // there and not here would shift the cue targets.
    const uint64_t c0_pos = info.size() + av_tracks.size() + extras.size();
    // The cues come last in the segment, so their own size does not affect the positions they
    // hold. The second one points one whole c0 further, at c1.
    const Bytes cues = eb::element(0x1C53BB6B, eb::cat({cue(0, c0_pos), cue(80, c0_pos + c0.size())}));
    const Bytes whole = eb::cat({eb::header(), eb::segment({info, av_tracks, extras, c0, c1, cues})});
    save(dir, "av.mkv", whole);
    // Keeps the first two thirds, so the cues at the end are lost and the segment's stated size
    // runs past the end of the file.
    save(dir, "truncated.mkv", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3)));
    // The segment is put together from its id and an unknown size instead of through eb::segment,
    // and the clusters have no size either. A reader finds the end of the first cluster by meeting
    // the id of the second.
    save(dir, "webm_unknown_sizes.webm",
         eb::cat({eb::header("webm"), eb::id(0x18538067), eb::unknown_size(), eb::info(), av_tracks,
                  eb::element_unknown(0x1F43B675, eb::cat({eb::uint_element(0xE7, 0), eb::simple_block(1, 0, frame)})),
                  eb::element_unknown(0x1F43B675, eb::cat({eb::uint_element(0xE7, 40), eb::simple_block(1, 0, frame)}))}));
    // Compression: zlib of the frames and the private data; header stripping.
    const Bytes zframe = {0x78, 0x9C, 0x63, 0x64, 0x62, 0x66, 0x61, 0x65, 0x63, 0xE7, 0x00, 0x00, 0x00, 0x80, 0x00, 0x25};
    // Wraps one compression description in the nested elements that a track carries. The two uses
    // below pass algorithm 0 with empty settings for zlib, and 3 with the bytes to restore for
    // header stripping.
    const auto encoding = [](uint64_t algo, uint64_t scope, const Bytes &settings) {
        return eb::element(0x6D80, eb::element(0x6240, eb::cat({eb::uint_element(0x5032, scope),
                                                                eb::element(0x5034, eb::cat({eb::uint_element(0x4254, algo),
                                                                                             eb::element(0x4255, settings)}))})));
    };
    save(dir, "zlib.mkv",
         eb::cat({eb::header(), eb::segment({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", encoding(0, 1, {}))}),
                                             eb::cluster(0, {eb::simple_block(1, 0, zframe)})})}));
    // The settings hold the two bytes missing from the front of each stored frame, so the 8-byte
    // block stands for a 10-byte frame starting 0x0B 0x77.
    save(dir, "headerstrip.mkv",
         eb::cat({eb::header(), eb::segment({eb::info(), eb::tracks({eb::track(1, 2, "A_AC3", encoding(3, 1, {0x0B, 0x77}))}),
                                             eb::cluster(0, {eb::simple_block(1, 0, frame)})})}));
    // RealAudio cook: sub-packet height 2, frame size 32, sub-packet size 16.
    Bytes ra(80, 0);
    // These are the low bytes of 16-bit big-endian fields at 40, 42 and 44; the high bytes stay 0
    // from the fill.
    ra[41] = 2, ra[43] = 32, ra[45] = 16;
    // Two blocks of 32 bytes fill exactly one interleaving unit, height 2 times frame size 32. A
    // reader that collects the unit before output needs both to give anything.
    save(dir, "cook.mkv",
         eb::cat({eb::header(), eb::segment({eb::info(),
                                             eb::tracks({eb::track(1, 2, "A_REAL/COOK",
                                                                   eb::cat({eb::audio(8000, 1), eb::element(0x63A2, ra)}))}),
                                             eb::cluster(0, {eb::simple_block(1, 0, Bytes(32, 7)),
                                                             eb::simple_block(1, 1, Bytes(32, 8))})})}));
    // With this codec id the actual format comes from the private data, so the seed reaches the
    // reader's parsing of that structure.
    save(dir, "pcm_ms_acm.mkv",
         eb::cat({eb::header(), eb::segment({eb::info(),
                                             eb::tracks({eb::track(1, 2, "A_MS/ACM",
                                                                   eb::element(0x63A2, Bytes{1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E,
                                                                                             0, 0, 2, 0, 16, 0, 0, 0}))}),
                                             eb::cluster(0, {eb::simple_block(1, 0, frame)})})}));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    // Must come before the first mux() call, which looks its muxer up by name.
    mx_register_all();
    mx_log_set_level(MX_LOG_QUIET);
    const std::filesystem::path root(argv[1]);
    const auto wav = root / "wav", avi = root / "avi";
    std::filesystem::create_directories(wav);
    std::filesystem::create_directories(avi);

    const Audio s16{MX_CODEC_ID_PCM_S16LE, 2, 8000, 4};
    const Audio u8{MX_CODEC_ID_PCM_U8, 1, 8000, 1};
    const Audio six{MX_CODEC_ID_PCM_S16LE, 6, 8000, 12};
    const Audio alaw{MX_CODEC_ID_PCM_ALAW, 1, 8000, 1};
    // Kept in a variable because the truncated and RF64 seeds below are derived from it.
    Bytes w = mux("wav", false, &s16, true, 3);
    save(wav, "s16.wav", w);
    save(wav, "u8.wav", mux("wav", false, &u8, true, 2));
    save(wav, "six.wav", mux("wav", false, &six, true, 2));
    save(wav, "alaw_bext.wav", mux("wav", false, &alaw, true, 2, true));
    // Without seeking, the sizes in the header cannot be corrected after the data is written.
    save(wav, "pipe.wav", mux("wav", false, &s16, false, 2));
    Bytes cut(w.begin(), w.begin() + static_cast<long>(w.size() / 2));
    save(wav, "truncated.wav", cut);
    Bytes rf64 = w;
    // RF64 (EBU Tech 3306) header in place of RIFF, with a ds64 chunk.
    const uint8_t ds64[36] = {'d', 's', '6', '4', 28, 0, 0, 0};
    std::memcpy(rf64.data(), "RF64", 4);
    // Offset 12 lies just behind the RIFF id, its size and the WAVE id, so the new chunk becomes
    // the first one.
    rf64.insert(rf64.begin() + 12, ds64, ds64 + sizeof(ds64));
    // The 64-bit data size sits behind the 12-byte file header, the 8-byte chunk header and the
    // 8-byte RIFF size, at 28. The value is measured in `w`, where the insertion has not moved
    // anything: the bytes from the end of the data chunk's header to the end of the file.
    MX_WL64(&rf64[12 + 8 + 8], w.size() - find(w, "data") - 8);
    save(wav, "rf64.wav", rf64);

    const Audio a16{MX_CODEC_ID_PCM_S16LE, 2, 8000, 4};
    Bytes v = mux("avi", true, &a16, true, 4);
    save(avi, "av.avi", v);
    save(avi, "video.avi", mux("avi", true, nullptr, true, 3));
    save(avi, "pipe.avi", mux("avi", true, &a16, false, 3));
    // Cuts exactly before the index tag, so the index and whatever follows it are gone while the
    // movie data stays whole.
    Bytes no_index(v.begin(), v.begin() + static_cast<long>(find(v, "idx1")));
    save(avi, "no_index.avi", no_index);
    Bytes half(v.begin(), v.begin() + static_cast<long>(v.size() / 2));
    save(avi, "truncated.avi", half);
    // A master index that names itself.
    Bytes self = v;
    const size_t junk = find(self, "JUNK");
    // If the muxer left no JUNK chunk, the file is still saved below, as a plain copy of av.avi.
    if (junk) {
        std::memcpy(&self[junk], "indx", 4);
        // Offset 12 is the entry count of the index chunk, behind the 8-byte chunk header and 4
        // more bytes.
        MX_WL32(&self[junk + 12], 3);
        for (int e = 0; e < 3; e++)
            MX_WL64(&self[junk + 32 + 16 * e], junk);
    }
    save(avi, "self_index.avi", self);
    // MPEG audio: frames with silent payloads, framed by the tags readers meet.
    const auto mp3 = root / "mp3";
    std::filesystem::create_directories(mp3);
    Bytes frames;
    for (int i = 0; i < 24; i++) {
        // The frame length follows from the header: 144 * 128000 / 44100 = 417.9, rounded down to
        // 417 as no padding is set.
        Bytes f(417, 0); // MPEG-1 layer III, 128 kb/s, 44100 Hz
        f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x00;
        frames.insert(frames.end(), f.begin(), f.end());
    }
    save(mp3, "plain.mp3", frames);
    Bytes xing = frames;
    // Offset 36 is behind the 4 header bytes and the 32 bytes of side information of a stereo
    // MPEG-1 frame. The frame count 0x17 is 23, leaving out the frame that carries the tag. The
    // tag overwrites payload, so the file keeps its length.
    std::memcpy(&xing[36], "Xing\0\0\0\x03\0\0\0\x17\0\0\x26\x0f", 16);
    save(mp3, "xing.mp3", xing);
    // The sizes nest: the text is 11 bytes (encoding byte, nine letters and spaces, closing zero),
    // and with its 10-byte frame header it gives the 21 in the tag header. Changing the title
    // means changing both.
    Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 21, 'T', 'I', 'T', '2', 0, 0, 0, 11, 0, 0, 0,
                    't', 'h', 'e', ' ', 't', 'i', 't', 'l', 'e', 0};
    tagged.insert(tagged.end(), frames.begin(), frames.end());
    // An ID3v1 tag is recognised by being the last 128 bytes of the file, so it has to be appended
    // after the audio.
    Bytes v1(128, 0);
    std::memcpy(v1.data(), "TAGtitle", 8);
    tagged.insert(tagged.end(), v1.begin(), v1.end());
    save(mp3, "tagged.mp3", tagged);
    // Two whole frames take 834 bytes; the third is cut after 166.
    save(mp3, "truncated.mp3", Bytes(frames.begin(), frames.begin() + 1000));

    const auto matroska = root / "matroska";
    std::filesystem::create_directories(matroska);
    matroska_seeds(matroska);
    return 0;
}
