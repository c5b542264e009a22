// Fuzz entry point of the MP4/QuickTime muxer family: the input chooses the
// flavour, the options (also the fragmented and Smooth Streaming modes with
// their triggers, look-ahead and flush requests), the streams (codec,
// parameters, setup data, metadata), chapters and then the packets (stream,
// size, times, flags, payload), which are written into memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libmxformat/context.h"
#include "libmxformat/mux.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    unsigned byte() { return pos < size ? data[pos++] : 0; }
    unsigned u16() { return byte() << 8 | byte(); }
    bool done() const { return pos >= size; }
};

constexpr const char *kFormats[] = {"mp4", "mov", "3gp", "3g2", "ipod", "psp", "ismv"};

constexpr const char *kFragFlags[] = {
    "frag_keyframe",        "frag_keyframe+empty_moov", "empty_moov",        "frag_custom",
    "frag_keyframe+separate_moof+empty_moov", "isml+frag_keyframe", "frag_custom+separate_moof", "isml",
};

struct CodecChoice {
    MxCodecID id;
    MxMediaType type;
};
constexpr CodecChoice kCodecs[] = {
    {MX_CODEC_ID_H264, MXMEDIA_TYPE_VIDEO},       {MX_CODEC_ID_MPEG4, MXMEDIA_TYPE_VIDEO},
    {MX_CODEC_ID_MJPEG, MXMEDIA_TYPE_VIDEO},      {MX_CODEC_ID_RAWVIDEO, MXMEDIA_TYPE_VIDEO},
    {MX_CODEC_ID_MPEG2VIDEO, MXMEDIA_TYPE_VIDEO}, {MX_CODEC_ID_DNXHD, MXMEDIA_TYPE_VIDEO},
    {MX_CODEC_ID_H263, MXMEDIA_TYPE_VIDEO},       {MX_CODEC_ID_DVVIDEO, MXMEDIA_TYPE_VIDEO},
    {MX_CODEC_ID_AAC, MXMEDIA_TYPE_AUDIO},        {MX_CODEC_ID_MP3, MXMEDIA_TYPE_AUDIO},
    {MX_CODEC_ID_PCM_S16LE, MXMEDIA_TYPE_AUDIO},  {MX_CODEC_ID_PCM_S24LE, MXMEDIA_TYPE_AUDIO},
    {MX_CODEC_ID_AC3, MXMEDIA_TYPE_AUDIO},        {MX_CODEC_ID_AMR_NB, MXMEDIA_TYPE_AUDIO},
    {MX_CODEC_ID_ADPCM_MS, MXMEDIA_TYPE_AUDIO},   {MX_CODEC_ID_ALAC, MXMEDIA_TYPE_AUDIO},
    {MX_CODEC_ID_MOV_TEXT, MXMEDIA_TYPE_SUBTITLE}, {MX_CODEC_ID_VORBIS, MXMEDIA_TYPE_AUDIO},
    {MX_CODEC_ID_VC1, MXMEDIA_TYPE_VIDEO},
};
constexpr int kPixFmts[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV422P, MX_PIX_FMT_UYVY422, MX_PIX_FMT_RGB24,
                            MX_PIX_FMT_BGRA};

void add_stream(MxFormatContext *s, Input &in)
{
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return;
    const CodecChoice &c = kCodecs[in.byte() % std::size(kCodecs)];
    MxCodecContext *cc = st->codec;
    cc->codec_type = c.type;
    cc->codec_id = c.id;
    const unsigned shape = in.byte();
    if (c.type == MXMEDIA_TYPE_AUDIO) {
        static constexpr int kRates[] = {8000, 11025, 22050, 44100, 48000, 96000, 0, 1};
        cc->sample_rate = kRates[shape & 7];
        cc->channels = static_cast<int>(((shape >> 3) & 7) + 1);
        cc->channel_layout = (shape & 0x40) ? 0 : (1ULL << cc->channels) - 1;
        cc->frame_size = static_cast<int>(in.u16() % 2049);
        cc->block_align = static_cast<int>(in.byte());
        cc->time_base = {1, std::max(1, cc->sample_rate)};
    } else {
        cc->width = static_cast<int>(in.u16() % 2000);
        cc->height = static_cast<int>(in.u16() % 1200);
        cc->pix_fmt = kPixFmts[shape % std::size(kPixFmts)];
        const int den = static_cast<int>(in.u16());
        cc->time_base = {1 + static_cast<int>(shape >> 5), den ? den : 25};
        cc->sample_aspect_ratio = {static_cast<int>(in.byte()), static_cast<int>(in.byte())};
        st->sample_aspect_ratio = cc->sample_aspect_ratio;
    }
    if (in.byte() & 1)
        cc->codec_tag = in.u16() | in.u16() << 16;
    const size_t extra = std::min<size_t>(in.byte(), in.size - std::min(in.size, in.pos));
    if (extra) {
        cc->extradata = static_cast<uint8_t *>(mx_mallocz(extra + 16));
        if (cc->extradata) {
            std::memcpy(cc->extradata, in.data + in.pos, extra);
            cc->extradata_size = static_cast<int>(extra);
        }
        in.pos += extra;
    }
    static constexpr const char *kLangs[] = {"und", "eng", "fra", "xx", "", "jav", "ENG", "zzz"};
    mx_dict_set(&st->metadata, "language", kLangs[in.byte() & 7], 0);
    if (in.byte() == 0x7F)
        cc->flags |= MX_CODEC_FLAG_BITEXACT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        mx_register_all();
        mx_log_set_level(MX_LOG_QUIET);
        mx_max_alloc(64 << 20);
        return true;
    }();
    (void)ready;
    if (size < 4)
        return 0;
    Input in{data, size};
    const unsigned mode = in.byte();
    MxFormatContext *s = nullptr;
    if (mxformat_alloc_output_context2(&s, nullptr, kFormats[mode % std::size(kFormats)],
                                       (mode & 0x80) ? "out.m4v" : "out.mp4") < 0)
        return 0;
    const unsigned streams = 1 + in.byte() % 3;
    for (unsigned i = 0; i < streams; i++)
        add_stream(s, in);
    const unsigned meta = in.byte();
    if (meta & 1)
        mx_dict_set(&s->metadata, "title", "Fuzz \xC3\xA9t\xC3\xA9", 0);
    if (meta & 2)
        mx_dict_set(&s->metadata, "track", "3", 0);
    if (meta & 4)
        mx_dict_set(&s->metadata, "timecode", (meta & 8) ? "10:00:00;02" : "bad", 0);
    if (meta & 16)
        mx_dict_set(&s->metadata, "creation_time", "2012-03-04 05:06:07", 0);
    for (unsigned i = 0; i < ((meta >> 5) & 3); i++)
        mx_new_chapter(s, static_cast<int>(i), {1, 1000}, i * 1000, i * 1000 + 500, (i & 1) ? nullptr : "Chapter");
    MxDictionary *opts = nullptr;
    const unsigned opt = in.byte();
    if (opt & 1)
        mx_dict_set(&opts, "moov_size", std::to_string(in.u16()).c_str(), 0);
    if (opt & 2)
        mx_dict_set(&opts, "skip_iods", "0", 0);
    std::string movflags = (opt & 4) ? "rtphint" : "";
    // Fragments: which flags, which triggers, look-ahead, flush requests.
    const unsigned frag = (opt & 0x10) ? in.byte() : 0;
    if (frag) {
        movflags += (movflags.empty() ? "" : "+") + std::string(kFragFlags[frag & 7]);
        if (frag & 8)
            mx_dict_set(&opts, "frag_duration", std::to_string(in.u16() * 100).c_str(), 0);
        if (frag & 16)
            mx_dict_set(&opts, "frag_size", std::to_string(in.u16()).c_str(), 0);
        if (frag & 32)
            mx_dict_set(&opts, "min_frag_duration", std::to_string(in.u16() * 100).c_str(), 0);
        if (frag & 64)
            mx_dict_set(&opts, "ism_lookahead", std::to_string(in.byte() % 4).c_str(), 0);
    }
    if (!movflags.empty())
        mx_dict_set(&opts, "movflags", movflags.c_str(), 0);

    if (mxio_open_dyn_buf(&s->pb) == 0) {
        if (opt & 8)
            s->pb->seekable = 0;
        if (mxformat_write_header(s, &opts) == 0) {
            int64_t dts[3] = {0, 0, 0};
            for (int n = 0; n < 2000 && !in.done(); n++) {
                const unsigned head = in.byte();
                const int index = static_cast<int>(head % s->nb_streams);
                const size_t len = std::min<size_t>(in.u16() % 4096, in.size - std::min(in.size, in.pos));
                MxPacket pkt;
                if (mx_new_packet(&pkt, static_cast<int>(len)) < 0)
                    break;
                if (len)
                    std::memcpy(pkt.data, in.data + in.pos, len);
                in.pos += len;
                dts[index] += in.byte();
                pkt.stream_index = index;
                pkt.dts = dts[index];
                pkt.pts = (head & 0x10) ? MX_NOPTS_VALUE : dts[index] + ((head >> 5) & 3);
                pkt.flags = (head & 8) ? MX_PKT_FLAG_KEY : 0;
                pkt.duration = static_cast<int>(head >> 6);
                int ret = mx_interleaved_write_frame(s, &pkt);
                mx_free_packet(&pkt);
                // A caller's flush request after every packet whose size is a
                // multiple of 7.
                if (ret >= 0 && (frag & 0x80) && len % 7 == 0)
                    ret = mx_write_frame(s, nullptr);
                if (ret < 0 && (head & 0x80))
                    break;
            }
            mx_write_trailer(s);
        }
        uint8_t *bytes = nullptr;
        mxio_close_dyn_buf(s->pb, &bytes);
        mx_free(bytes);
        s->pb = nullptr;
    }
    mx_dict_free(&opts);
    mxformat_free_context(s);
    return 0;
}
