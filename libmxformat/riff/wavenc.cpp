// WAV muxer: RIFF/WAVE with an optional Broadcast Wave "bext" chunk
// (EBU Tech 3285). Sizes are patched at the end on seekable outputs.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "libmxformat/context.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace {

// Writes packets into a RIFF/WAVE file described by the first stream, with sizes that are not
// known until the end. The header writer leaves the RIFF size at zero, opens the data chunk and
// resets the timestamp range in the private context; the packet writer appends payload and widens
// that range. The trailer closes the data chunk from the position the header saved, so the header
// must have run first, then patches the RIFF size and derives a sample count from the range.
struct WavMuxContext {
    const MxClass *mx_class;
    int64_t data;
    int64_t minpts;
    int64_t maxpts;
    int last_duration;
    int write_bext;
};
// The option table takes offsetof into this struct, which needs standard layout, and the format
// entry hands over just its size, with no constructor to run.
static_assert(std::is_standard_layout_v<WavMuxContext> && std::is_trivially_copyable_v<WavMuxContext>);

// A longer value is cut at maxlen, with no terminator; a shorter or absent one is padded with
// zeros. With maxlen 8, "12:30" gives 5 bytes and 3 zeros, so later fields keep their offsets.
void put_text(MxIOContext *pb, MxFormatContext *s, const char *key, int maxlen)
{
    int len = 0;
    if (const MxDictionaryEntry *e = mx_dict_get(s->metadata, key, nullptr, 0)) {
        len = static_cast<int>(std::min<size_t>(std::strlen(e->value), static_cast<size_t>(maxlen)));
        mxio_write(pb, reinterpret_cast<const unsigned char *>(e->value), len);
    }
    for (; len < maxlen; len++)
        mxio_w8(pb, 0);
}

// The Broadcast Wave extension chunk (EBU Tech 3285, version 1).
void write_bext(MxFormatContext *s)
{
    // The fields up to and including the reserved bytes add up to 602 bytes, so their order and
    // widths must not change; coding_history is the one part of variable length.
    MxIOContext *pb = s->pb;
    const int64_t bext = kv_start_tag(pb, "bext");
    put_text(pb, s, "description", 256);
    put_text(pb, s, "originator", 32);
    put_text(pb, s, "originator_reference", 32);
    put_text(pb, s, "origination_date", 10);
    put_text(pb, s, "origination_time", 8);
    const MxDictionaryEntry *e = mx_dict_get(s->metadata, "time_reference", nullptr, 0);
    mxio_wl64(pb, e ? std::strtoull(e->value, nullptr, 10) : 0);
    mxio_wl16(pb, 1); // version
    int written = 0;
    if ((e = mx_dict_get(s->metadata, "umid", nullptr, 0)) && std::strlen(e->value) > 2) {
        // "0x" and then groups of 16 hexadecimal digits, each a big-endian
        // 64-bit word of the SMPTE 330M UMID.
        const char *p = e->value + 2;
        // A full group fills 8 bytes, so 64 digits give 32 bytes and the zero loop below adds the
        // other 32. Trailing digits short of a group are ignored.
        for (; written < 64 && std::strlen(p) >= 16; written += 8, p += 16) {
            char group[17];
            std::memcpy(group, p, 16);
            group[16] = 0;
            mxio_wb64(pb, std::strtoull(group, nullptr, 16));
        }
    }
    for (; written < 64; written++)
        mxio_w8(pb, 0);
    for (int i = 0; i < 190; i++) // reserved
        mxio_w8(pb, 0);
    if ((e = mx_dict_get(s->metadata, "coding_history", nullptr, 0)))
        mxio_put_str(pb, e->value);
    kv_end_tag(pb, bext);
}

int wav_write_header(MxFormatContext *s)
{
    auto *wav = static_cast<WavMuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    if (s->nb_streams < 1)
        return MXERROR(EINVAL);
    MxStream *st = s->streams[0];
    MxCodecContext *c = st->codec;

    mxio_write(pb, reinterpret_cast<const unsigned char *>("RIFF"), 4);
    mxio_wl32(pb, 0); // file length, patched by the trailer
    mxio_write(pb, reinterpret_cast<const unsigned char *>("WAVE"), 4);

    const int64_t fmt = kv_start_tag(pb, "fmt ");
    if (kv_put_wav_header(pb, c) < 0) {
        const MxCodec *codec = mxcodec_find_encoder(c->codec_id);
        mx_log(s, MX_LOG_ERROR, "%s codec not supported in WAVE format\n", codec ? codec->name : "NONE");
        return -1;
    }
    kv_end_tag(pb, fmt);

    // The trailer tests the same tag before it writes a sample count, and returns early on an
    // output that cannot seek, so both conditions must stay in step with it.
    if (c->codec_tag != 0x01 && pb->seekable) {
        const int64_t fact = kv_start_tag(pb, "fact");
        mxio_wl32(pb, 0); // sample count, patched by the trailer
        kv_end_tag(pb, fact);
    }
    if (wav->write_bext)
        write_bext(s);

    if (c->sample_rate > 0)
        mx_set_pts_info(st, 64, 1, static_cast<unsigned>(c->sample_rate));
    // INT64_MAX makes the first timestamp the minimum and also tells the trailer that no packet
    // had one.
    wav->minpts = INT64_MAX;
    wav->maxpts = 0;
    wav->last_duration = 0;
    wav->data = kv_start_tag(pb, "data");
    return mxio_flush(pb);
}

int wav_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *wav = static_cast<WavMuxContext *>(s->priv_data);
    mxio_write(s->pb, pkt->data, pkt->size);
    // A packet without a timestamp is still written and reported as success; the range stays
    // unchanged.
    if (pkt->pts != MX_NOPTS_VALUE) {
        wav->minpts = std::min(wav->minpts, pkt->pts);
        wav->maxpts = std::max(wav->maxpts, pkt->pts);
        wav->last_duration = pkt->duration;
    } else {
        mx_log(s, MX_LOG_ERROR, "wav_write_packet: NOPTS\n");
    }
    return 0;
}

int wav_write_trailer(MxFormatContext *s)
{
    auto *wav = static_cast<WavMuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    mxio_flush(pb);
    if (!pb->seekable)
        return 0;
    // Must come before the position is read, because the file size is taken from where this call
    // leaves the output.
    kv_end_tag(pb, wav->data);

    // RIFF size: everything after the first 8 bytes.
    const int64_t file_size = mxio_tell(pb);
    mxio_seek(pb, 4, SEEK_SET);
    mxio_wl32(pb, static_cast<unsigned int>(file_size - 8));
    mxio_seek(pb, file_size, SEEK_SET);
    mxio_flush(pb);

    MxStream *st = s->streams[0];
    // The last duration is added because the range ends where the last packet starts: packets of
    // 1024 at 0, 1024 and 2048 give 2048 + 1024 = 3072. With a time base of 1/48000 at 48000 Hz
    // the rescale leaves that unchanged.
    if (st->codec->codec_tag != 0x01 && wav->minpts != INT64_MAX && st->time_base.den > 0) {
        // Sample count for the "fact" chunk, 12 bytes before the data.
        const int64_t number_of_samples =
            mx_rescale(wav->maxpts - wav->minpts + wav->last_duration,
                       static_cast<int64_t>(st->codec->sample_rate) * st->time_base.num, st->time_base.den);
        mxio_seek(pb, wav->data - 12, SEEK_SET);
        mxio_wl32(pb, static_cast<unsigned int>(number_of_samples));
        mxio_seek(pb, file_size, SEEK_SET);
        mxio_flush(pb);
    }
    return pb->error;
}

constexpr MxOption kWavMuxOptions[] = {
    {.name = "write_bext",
     .help = "Write BEXT chunk.",
     .offset = offsetof(WavMuxContext, write_bext),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {},
};

constexpr MxClass kWavMuxClass = {
    .class_name = "WAV muxer",
    .item_name = mx_default_item_name,
    .options = kWavMuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

const MxCodecTag *const kWavTags[] = {kv_codec_wav_tags, nullptr};

} // namespace

// The extern is needed because a const object at namespace scope otherwise has internal linkage.
extern constinit const MxOutputFormat kv_wav_muxer = {
    .name = "wav",
    .long_name = "WAV format",
    .mime_type = "audio/x-wav",
    .extensions = "wav",
    .audio_codec = MX_CODEC_ID_PCM_S16LE,
    .video_codec = MX_CODEC_ID_NONE,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = 0,
    .codec_tag = kWavTags,
    .priv_class = &kWavMuxClass,
    .priv_data_size = sizeof(WavMuxContext),
    .write_header = wav_write_header,
    .write_packet = wav_write_packet,
    .write_trailer = wav_write_trailer,
};
