// Writes the seed corpus of the demuxer fuzz targets: small WAV and AVI
// files made by our muxers, and damaged copies of them.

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

namespace {

using Bytes = std::vector<uint8_t>;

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
        a->codec->bit_rate = audio->rate * audio->block_align * 8;
        a->codec->time_base = {1, audio->rate};
    }
    mx_dict_set(&s->metadata, "title", "seed", 0);
    mx_dict_set(&s->metadata, "description", "seed file", 0);
    MxDictionary *opts = nullptr;
    if (bext)
        mx_dict_set(&opts, "write_bext", "1", 0);
    Bytes out;
    std::string path = std::filesystem::temp_directory_path() / ("kv_seed_" + std::to_string(getpid()));
    if (seekable) {
        if (mxio_open(&s->pb, path.c_str(), MXIO_FLAG_WRITE) < 0)
            return {};
    } else if (mxio_open_dyn_buf(&s->pb) < 0) {
        return {};
    }
    if (mxformat_write_header(s, &opts) == 0) {
        for (int i = 0; i < packets; i++) {
            for (unsigned k = 0; k < s->nb_streams; k++) {
                const MxCodecContext *c = s->streams[k]->codec;
                const bool is_video = c->codec_type == MXMEDIA_TYPE_VIDEO;
                const int samples = audio ? audio->rate / 10 : 0;
                const int size = is_video ? 8 * 6 * 3 : samples * audio->block_align;
                MxPacket pkt;
                if (mx_new_packet(&pkt, size) < 0)
                    break;
                for (int b = 0; b < size; b++)
                    pkt.data[b] = static_cast<uint8_t>(b * 7 + i);
                pkt.stream_index = static_cast<int>(k);
                pkt.pts = pkt.dts = is_video ? i : static_cast<int64_t>(i) * samples;
                pkt.duration = is_video ? 1 : samples;
                pkt.flags = MX_PKT_FLAG_KEY;
                mx_interleaved_write_frame(s, &pkt);
            }
        }
        mx_write_trailer(s);
    }
    mx_dict_free(&opts);
    if (seekable) {
        mxio_close(s->pb);
        std::ifstream in(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::remove(path.c_str());
    } else {
        uint8_t *buf = nullptr;
        const int n = mxio_close_dyn_buf(s->pb, &buf);
        if (n > 0)
            out.assign(buf, buf + n);
        mx_free(buf);
    }
    s->pb = nullptr;
    mxformat_free_context(s);
    return out;
}

size_t find(const Bytes &b, const char *tag)
{
    for (size_t i = 0; i + 4 <= b.size(); i++)
        if (!std::memcmp(&b[i], tag, 4))
            return i;
    return 0;
}

void save(const std::filesystem::path &dir, const std::string &name, const Bytes &b)
{
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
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
    Bytes w = mux("wav", false, &s16, true, 3);
    save(wav, "s16.wav", w);
    save(wav, "u8.wav", mux("wav", false, &u8, true, 2));
    save(wav, "six.wav", mux("wav", false, &six, true, 2));
    save(wav, "alaw_bext.wav", mux("wav", false, &alaw, true, 2, true));
    save(wav, "pipe.wav", mux("wav", false, &s16, false, 2));
    Bytes cut(w.begin(), w.begin() + static_cast<long>(w.size() / 2));
    save(wav, "truncated.wav", cut);
    Bytes rf64 = w;
    // RF64 (EBU Tech 3306) header in place of RIFF, with a ds64 chunk.
    const uint8_t ds64[36] = {'d', 's', '6', '4', 28, 0, 0, 0};
    std::memcpy(rf64.data(), "RF64", 4);
    rf64.insert(rf64.begin() + 12, ds64, ds64 + sizeof(ds64));
    MX_WL64(&rf64[12 + 8 + 8], w.size() - find(w, "data") - 8);
    save(wav, "rf64.wav", rf64);

    const Audio a16{MX_CODEC_ID_PCM_S16LE, 2, 8000, 4};
    Bytes v = mux("avi", true, &a16, true, 4);
    save(avi, "av.avi", v);
    save(avi, "video.avi", mux("avi", true, nullptr, true, 3));
    save(avi, "pipe.avi", mux("avi", true, &a16, false, 3));
    Bytes no_index(v.begin(), v.begin() + static_cast<long>(find(v, "idx1")));
    save(avi, "no_index.avi", no_index);
    Bytes half(v.begin(), v.begin() + static_cast<long>(v.size() / 2));
    save(avi, "truncated.avi", half);
    // A master index that names itself.
    Bytes self = v;
    const size_t junk = find(self, "JUNK");
    if (junk) {
        std::memcpy(&self[junk], "indx", 4);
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
        Bytes f(417, 0); // MPEG-1 layer III, 128 kb/s, 44100 Hz
        f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x00;
        frames.insert(frames.end(), f.begin(), f.end());
    }
    save(mp3, "plain.mp3", frames);
    Bytes xing = frames;
    std::memcpy(&xing[36], "Xing\0\0\0\x03\0\0\0\x17\0\0\x26\x0f", 16);
    save(mp3, "xing.mp3", xing);
    Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 21, 'T', 'I', 'T', '2', 0, 0, 0, 11, 0, 0, 0,
                    't', 'h', 'e', ' ', 't', 'i', 't', 'l', 'e', 0};
    tagged.insert(tagged.end(), frames.begin(), frames.end());
    Bytes v1(128, 0);
    std::memcpy(v1.data(), "TAGtitle", 8);
    tagged.insert(tagged.end(), v1.begin(), v1.end());
    save(mp3, "tagged.mp3", tagged);
    save(mp3, "truncated.mp3", Bytes(frames.begin(), frames.begin() + 1000));
    return 0;
}
