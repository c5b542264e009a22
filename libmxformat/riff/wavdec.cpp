// WAV demuxer: RIFF/WAVE and RF64 (EBU Tech 3306) files, Broadcast Wave
// "bext" metadata (EBU Tech 3285) and SMV video in a WAV file.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace {

using kv::riff::fourcc;

// Demuxer state kept between calls. The header reader fills in the layout, the packet reader
// advances the positions and end flags, and the seek function resets them. The position in the
// audio data is not stored here: it is the position of the I/O context itself.
struct WavDemuxContext {
    const MxClass *mx_class;
    // File offset just past the current data chunk, or INT64_MAX when its length is unknown. The
    // packet reader moves it when it enters a further data chunk.
    int64_t data_end;
    // Offset of the first audio byte, the base for seeking.
    int64_t data_start;
    int64_t smv_data_ofs; // -1: no SMV video
    // Distance in bytes between the starts of consecutive video blocks.
    int smv_block_size;
    // Timestamp step from one video block to the next.
    int smv_frames_per_jpeg;
    // Index of the next video block to read.
    int smv_block;
    // 1 when the last choice was video, 0 when it was audio; used to alternate while timestamps
    // are unknown.
    int smv_last_stream;
    int smv_eof;
    int audio_eof;
    // Set through the option table: the packet reader then disregards data_end and reads on until
    // the input fails.
    int ignore_length;
    int w64;
};
// The option table uses offsetof, which needs a standard-layout type, and the context is used
// through a cast of priv_data with no constructor run here.
static_assert(std::is_standard_layout_v<WavDemuxContext> && std::is_trivially_copyable_v<WavDemuxContext>);

// Target size of an audio packet, before it is adjusted to whole blocks.
constexpr int kMaxPacketSize = 4096;

// The size check covers the furthest byte compared, at offset 15. Plain RIFF scores one below the
// maximum, which lets a more specific demuxer win, while RF64 must also show its ds64 chunk and
// gets the full score.
int wav_probe(MxProbeData *p)
{
    // Check the file header (RIFF, size, WAVE; or RF64 with its ds64).
    if (p->buf_size <= 32)
        return 0;
    if (!std::memcmp(p->buf + 8, "WAVE", 4)) {
        if (!std::memcmp(p->buf, "RIFF", 4))
            return MXPROBE_SCORE_MAX - 1;
        if (!std::memcmp(p->buf, "RF64", 4) && !std::memcmp(p->buf + 12, "ds64", 4))
            return MXPROBE_SCORE_MAX;
    }
    return 0;
}

void set_text(MxFormatContext *s, const char *key, const uint8_t *p, size_t max)
{
    // A field that fills its whole width has no terminator, as with a ten-character date, so the
    // search is bounded by max. An empty field adds no entry.
    const size_t n = static_cast<size_t>(std::find(p, p + max, uint8_t{0}) - p);
    if (!n)
        return;
    const std::string text(reinterpret_cast<const char *>(p), n);
    mx_dict_set(&s->metadata, key, text.c_str(), 0);
}

// The Broadcast Wave extension chunk (EBU Tech 3285): fixed fields, then the
// coding history.
int read_bext(MxFormatContext *s, int64_t size)
{
    // The fixed part is read in one go into a zeroed buffer, so fields missing from a short chunk
    // come out empty or zero.
    constexpr int kFixed = 602;
    uint8_t b[kFixed] = {};
    const int n = mxio_read(s->pb, b, static_cast<int>(std::min<int64_t>(size, kFixed)));
    if (n < 0)
        return n;
    set_text(s, "description", b, 256);
    set_text(s, "originator", b + 256, 32);
    set_text(s, "originator_reference", b + 288, 32);
    set_text(s, "origination_date", b + 320, 10);
    set_text(s, "origination_time", b + 330, 8);
    char num[32];
    std::snprintf(num, sizeof(num), "%" PRIu64, MX_RL64(b + 338));
    mx_dict_set(&s->metadata, "time_reference", num, 0);
    const unsigned version = MX_RL16(b + 346);
    // The UMID field is taken into account from version 1 on; in version 0 those bytes are
    // ignored.
    if (version >= 1) {
        const uint8_t *umid = b + 348;
        bool any = false, extended = false;
        for (int i = 0; i < 64; i++) {
            any |= umid[i] != 0;
            // A nonzero byte in the second half marks the 64-byte extended form, printed as 128
            // hex digits; otherwise the first 32 bytes give 64 digits.
            extended |= i >= 32 && umid[i] != 0;
        }
        if (any) {
            std::string text = "0x";
            for (int i = 0; i < (extended ? 8 : 4); i++) {
                char g[17];
                // Big-endian loading with zero padding makes the digits appear in file order.
                std::snprintf(g, sizeof(g), "%016" PRIX64, MX_RB64(umid + 8 * i));
                text += g;
            }
            mx_dict_set(&s->metadata, "umid", text.c_str(), 0);
        }
    }
    // The coding history takes up the rest of the chunk. One of 16 MiB or more is left unread, and
    // the header loop then seeks past it.
    if (size > kFixed && size - kFixed < (1 << 24)) {
        std::string history(static_cast<size_t>(size - kFixed), '\0');
        const int got = mxio_read(s->pb, reinterpret_cast<unsigned char *>(history.data()),
                                  static_cast<int>(history.size()));
        if (got > 0) {
            // Ends the text at the first zero byte or at the last byte read, whichever comes
            // first.
            history.resize(std::min(static_cast<size_t>(got), std::strlen(history.c_str())));
            if (!history.empty())
                mx_dict_set(&s->metadata, "coding_history", history.c_str(), 0);
        }
    }
    return 0;
}

int read_smv(MxFormatContext *s, WavDemuxContext *wav, uint32_t version)
{
    MxIOContext *pb = s->pb;
    // The caller passes the chunk's size field, which in an SMV0 chunk holds the version text. An
    // unknown version is no error: smv_data_ofs stays -1 and the file plays as audio.
    if (version != fourcc("0200")) {
        mx_log(s, MX_LOG_ERROR, "Unknown SMV version found\n");
        return 0;
    }
    mx_log(s, MX_LOG_DEBUG, "Found SMV data\n");
    // The packet reader expects the video at index 1, behind the audio stream created for the 'fmt
    // ' chunk.
    MxStream *vst = mx_new_stream(s, 1);
    if (!vst)
        return MXERROR(ENOMEM);
    mxio_r8(pb);
    vst->codec->codec_type = MXMEDIA_TYPE_VIDEO;
    vst->codec->codec_id = MX_CODEC_ID_MJPEG;
    vst->codec->width = static_cast<int>(mxio_rl24(pb));
    vst->codec->height = static_cast<int>(mxio_rl24(pb));
    const int64_t size = mxio_rl24(pb);
    // The size counts 3-byte units. With size 12 the blocks begin (12 - 5) * 3 = 21 bytes further
    // on, right after the seven 3-byte fields read below.
    wav->smv_data_ofs = mxio_tell(pb) + (size - 5) * 3;
    mxio_rl24(pb);
    wav->smv_block_size = static_cast<int>(mxio_rl24(pb));
    // The field is the denominator of the video time base. The fields are read strictly in order,
    // so the discarded reads are needed to keep the position right.
    mx_set_pts_info(vst, 32, 1, mxio_rl24(pb));
    vst->duration = mxio_rl24(pb);
    mxio_rl24(pb);
    mxio_rl24(pb);
    wav->smv_frames_per_jpeg = static_cast<int>(mxio_rl24(pb));
    return 0;
}

// Checks the file header, takes the 64-bit sizes of RF64, then walks the chunks. The walk may go
// beyond the audio to collect metadata stored after it, and the position is finally set back to
// the first audio byte.
int wav_read_header(MxFormatContext *s)
{
    auto *wav = static_cast<WavDemuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    wav->smv_data_ofs = -1;

    const uint32_t riff = mxio_rl32(pb);
    const bool rf64 = riff == fourcc("RF64");
    mxio_rl32(pb); // file size
    // The form type is read by the second half of this test, so it is consumed just when the first
    // tag matched.
    if ((riff != fourcc("RIFF") && !rf64) || mxio_rl32(pb) != fourcc("WAVE")) {
        mx_log(s, MX_LOG_ERROR, "no RIFF/WAVE file header\n");
        return MXERROR_INVALIDDATA;
    }

    // Values from ds64 come first; the 32-bit fields found later in the data and fact chunks fill
    // in for files without them.
    int64_t data_size = 0, sample_count = 0;
    if (rf64) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        // 24 bytes hold the three 64-bit values read next.
        if (tag != fourcc("ds64") || size < 24) {
            mx_log(s, MX_LOG_ERROR, "RF64 file without a complete 'ds64' chunk\n");
            return MXERROR_INVALIDDATA;
        }
        mxio_rl64(pb); // RIFF size
        data_size = static_cast<int64_t>(mxio_rl64(pb));
        sample_count = static_cast<int64_t>(mxio_rl64(pb));
        // The stored values are unsigned; one above INT64_MAX turns negative in the cast and is
        // rejected before it enters an offset calculation.
        if (data_size < 0 || sample_count < 0) {
            mx_log(s, MX_LOG_ERROR,
                   "negative data_size and/or sample_count in ds64: data_size = %" PRId64
                   ", sample_count = %" PRId64 "\n",
                   data_size, sample_count);
            return MXERROR_INVALIDDATA;
        }
        // Whatever follows the three values in the ds64 chunk is passed over, so that the loop
        // starts on a chunk header.
        mxio_skip(pb, size - 24);
    }

    const int64_t file_size = mxio_size(pb);
    MxStream *st = nullptr;
    bool got_fmt = false;
    int64_t data_ofs = -1;
    for (;;) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        // Tested after both reads, so a header cut off by the end of the file is not acted upon.
        if (pb->eof)
            break;
        // Computed in 64 bits before the payload is touched. The branches may thus read as little
        // of a chunk as they like; the seek at the bottom of the loop still lands on the next
        // header.
        int64_t next_tag_ofs = mxio_tell(pb) + size;
        bool stop = false;
        if (tag == fourcc("fmt ")) {
            if (got_fmt) {
                mx_log(s, MX_LOG_WARNING, "found more than one 'fmt ' tag\n");
            } else {
                st = mxformat_new_stream(s, nullptr);
                if (!st)
                    return MXERROR(ENOMEM);
                // The clamp keeps a size above INT_MAX from turning negative in the conversion to
                // int.
                const int ret = kv::riff::get_wav_header(pb, st->codec, static_cast<int>(std::min<uint32_t>(size, INT_MAX)), s);
                if (ret < 0)
                    return ret;
                st->need_parsing = MXSTREAM_PARSE_FULL;
                // One tick is one sample, so 44100 Hz gives a time base of 1/44100. Without a
                // positive rate the time base is left alone.
                if (st->codec->sample_rate > 0)
                    mx_set_pts_info(st, 64, 1, static_cast<unsigned>(st->codec->sample_rate));
                got_fmt = true;
            }
        } else if (tag == fourcc("data")) {
            if (!got_fmt) {
                mx_log(s, MX_LOG_ERROR, "found no 'fmt ' tag before the 'data' tag\n");
                return MXERROR_INVALIDDATA;
            }
            data_ofs = mxio_tell(pb);
            if (rf64) {
                // In RF64 the length comes from ds64 and the chunk's own 32-bit size is ignored. A
                // length that would overflow the offset is capped at INT64_MAX.
                next_tag_ofs = wav->data_end = data_size > INT64_MAX - data_ofs ? INT64_MAX : data_ofs + data_size;
            } else if (size) {
                data_size = size;
                next_tag_ofs = wav->data_end = data_ofs + size;
            } else {
                // A zero size means "up to the end of the file".
                data_size = 0;
                next_tag_ofs = wav->data_end = INT64_MAX;
            }
            // Chunks behind the audio can be looked at only if the input can seek back afterwards
            // and the end of the audio is known.
            if (!pb->seekable || (!rf64 && !size))
                stop = true;
        } else if (tag == fourcc("fact")) {
            // A sample count from ds64 takes precedence over the 32-bit one here.
            if (!sample_count)
                sample_count = mxio_rl32(pb);
        } else if (tag == fourcc("bext")) {
            const int ret = read_bext(s, size);
            if (ret < 0)
                return ret;
        } else if (tag == fourcc("LIST")) {
            // The list type takes four bytes; a smaller size would wrap around in the unsigned
            // subtraction below.
            if (size <= 3) {
                mx_log(s, MX_LOG_ERROR, "too short LIST tag\n");
                return MXERROR_INVALIDDATA;
            }
            // Lists of another type are skipped by the seek at the end of the loop.
            if (mxio_rl32(pb) == fourcc("INFO")) {
                const int ret = kv_read_riff_info(s, size - 4);
                if (ret < 0)
                    return ret;
            }
        } else if (tag == fourcc("SMV0")) {
            const int ret = read_smv(s, wav, size);
            if (ret < 0)
                return ret;
            // The walk must end here: the size field was a version text, so next_tag_ofs does not
            // point at a chunk.
            stop = true;
        }
        if (stop)
            break;
        // Chunks follow each other at exactly the stored size: WAV writers
        // disagree about pad bytes, so none is assumed.
        if ((file_size > 0 && next_tag_ofs >= file_size) || mxio_seek(pb, next_tag_ofs, SEEK_SET) < 0)
            break;
    }

    if (data_ofs < 0) {
        mx_log(s, MX_LOG_ERROR, "no 'data' tag found\n");
        return MXERROR_INVALIDDATA;
    }
    mxio_seek(pb, data_ofs, SEEK_SET);
    wav->data_start = data_ofs;

    // st is set by now, because a data chunk is accepted only after a 'fmt ' chunk.
    const int bits = st->codec->bits_per_coded_sample;
    // With no stored count, the length follows from the data size: 176400 bytes of 16-bit stereo
    // give 1411200 / 32 = 44100 samples. The upper bound keeps the multiplication by 8 from
    // overflowing.
    if (!sample_count && st->codec->channels > 0 && bits > 0 && data_size && data_size <= INT64_MAX / 8)
        sample_count = data_size * 8 / (static_cast<int64_t>(st->codec->channels) * bits);
    if (sample_count)
        st->duration = sample_count;

    // Broadcast Wave fields and INFO keys under their generic names.
    static const KvRiffInfoKey bext_keys[] = {{"description", "comment"},
                                              {"originator", "encoded_by"},
                                              {"origination_date", "date"},
                                              {"origination_time", "creation_time"}};
    for (const auto &k : bext_keys) {
        if (const MxDictionaryEntry *e = mx_dict_get(s->metadata, k.native, nullptr, MX_DICT_MATCH_CASE)) {
            // The value belongs to the entry removed on the next line, so it has to be copied
            // first.
            const std::string value = e->value;
            mx_dict_set(&s->metadata, k.native, nullptr, MX_DICT_MATCH_CASE);
            mx_dict_set(&s->metadata, k.generic, value.c_str(), 0);
        }
    }
    // The INFO keys are renamed last, after the Broadcast Wave names have been replaced.
    return kv_riff_metadata_conv(&s->metadata, 0);
}

// Finds the next "data" chunk after the current one ends.
int64_t next_data_chunk(MxIOContext *pb)
{
    for (;;) {
        const uint32_t tag = mxio_rl32(pb);
        const uint32_t size = mxio_rl32(pb);
        if (pb->eof)
            return -1;
        if (tag == fourcc("data"))
            return size;
        // As in the header loop, the stored size is skipped exactly, with no pad byte. On success
        // the position is left at the first payload byte.
        if (mxio_skip(pb, size) < 0)
            return -1;
    }
}

// Returns one packet, from the video when its turn has come and otherwise from the audio. Both
// share one I/O context, so a video read saves and restores the audio position.
int wav_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *wav = static_cast<WavDemuxContext *>(s->priv_data);
    MxIOContext *pb = s->pb;
    if (s->nb_streams < 1)
        return MXERROR_INVALIDDATA;
    MxStream *st = s->streams[0];

    if (wav->smv_data_ofs > 0 && s->nb_streams > 1) {
        for (;;) {
            MxStream *vst = s->streams[1];
            // Begins as the stream chosen last, or, when both timestamps are known, as 1 if video
            // is level with or ahead of audio. The inversion below then picks the stream that
            // lags, or alternates.
            int video = wav->smv_last_stream;
            if (st->cur_dts != MX_NOPTS_VALUE && vst->cur_dts != MX_NOPTS_VALUE)
                video = mx_compare_ts(vst->cur_dts, vst->time_base, st->cur_dts, st->time_base) >= 0;
            video = !video;
            // The end flags override the choice: finished audio forces video, but finished video
            // forces audio, even when both are done.
            video |= wav->audio_eof;
            video &= !wav->smv_eof;
            wav->smv_last_stream = video;
            if (!video)
                break;
            const int64_t old_pos = mxio_tell(pb);
            const int64_t block = static_cast<int64_t>(wav->smv_block) * wav->smv_block_size;
            if (mxio_seek(pb, wav->smv_data_ofs + block, SEEK_SET) < 0) {
                wav->smv_eof = 1;
                mxio_seek(pb, old_pos, SEEK_SET);
                // With smv_eof set, the next pass chooses audio and leaves the loop.
                continue;
            }
            // A block starts with its 3-byte payload length; the bytes up to the next block are
            // not read.
            const int size = static_cast<int>(mxio_rl24(pb));
            // An empty block, or none, ends the video.
            const int ret = (pb->eof || size <= 0) ? MXERROR_EOF : mx_get_packet(pb, pkt, size);
            mxio_seek(pb, old_pos, SEEK_SET);
            if (ret < 0) {
                wav->smv_eof = 1;
                continue;
            }
            // Moves the reported position back to the length field, where the block begins.
            pkt->pos -= 3;
            // With 4 frames per JPEG, block 5 gets timestamp 20.
            pkt->pts = static_cast<int64_t>(wav->smv_block) * wav->smv_frames_per_jpeg;
            wav->smv_block++;
            pkt->stream_index = 1;
            return ret;
        }
    }
    // Reached with this flag set only when the video has ended too or is absent, so the whole file
    // is done.
    if (wav->audio_eof)
        return MXERROR_EOF;

    int64_t left = wav->data_end - mxio_tell(pb);
    if (wav->ignore_length)
        left = INT_MAX;
    // The current data chunk is used up; a file may hold further ones, which continue the same
    // stream.
    if (left <= 0) {
        const int64_t size = next_data_chunk(pb);
        if (size < 0) {
            wav->audio_eof = 1;
            // Lets the remaining video play out. The nested call sees audio_eof set and so cannot
            // come back to this point.
            if (wav->smv_data_ofs > 0 && !wav->smv_eof)
                return wav_read_packet(s, pkt);
            return MXERROR_EOF;
        }
        wav->data_end = mxio_tell(pb) + size;
        left = size;
    }

    int size = kMaxPacketSize;
    if (st->codec->block_align > 1) {
        const int ba = st->codec->block_align;
        // Rounds to whole blocks: a block size of 1000 gives 4000 bytes, and one of 5000 gives a
        // single block. The packet at the end of the chunk can still be shorter.
        size = std::max(kMaxPacketSize, ba) / ba * ba;
    }
    size = static_cast<int>(std::min<int64_t>(size, left));
    // PCM samples are read exactly, never past their end: the packet may
    // borrow them from the I/O buffer instead of taking a copy.
    const MxCodecID id = st->codec->codec_id;
    // A range test that depends on the order of the codec ids, with the PCM ids placed before the
    // ADPCM ones.
    const bool pcm = id >= MX_CODEC_ID_FIRST_AUDIO && id < MX_CODEC_ID_ADPCM_IMA_QT;
    const int ret = pcm ? kv_get_packet_view(pb, pkt, size) : mx_get_packet(pb, pkt, size);
    if (ret < 0)
        return ret;
    pkt->stream_index = 0;
    // A packet holds many blocks of a block codec; its duration is theirs,
    // not that of one block.
    if (const int per_block = kv::riff::block_samples(st->codec); per_block > 0) {
        // The division drops an incomplete block at the end: four whole blocks of 505 samples
        // count as 2020.
        const int64_t samples = static_cast<int64_t>(pkt->size / st->codec->block_align) * per_block;
        if (st->time_base.num > 0 && st->time_base.den > 0 && st->codec->sample_rate > 0)
            pkt->duration = static_cast<int>(
                mx_rescale_q(samples, MxRational{1, st->codec->sample_rate}, st->time_base));
    }
    return ret;
}

int wav_read_seek(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    auto *wav = static_cast<WavDemuxContext *>(s->priv_data);
    if (s->nb_streams < 1)
        return -1;
    // Both flags are cleared first, or reading after a seek back from the end would go on
    // reporting the end of the file.
    wav->smv_eof = 0;
    wav->audio_eof = 0;
    MxStream *st = s->streams[0];
    if (wav->smv_data_ofs > 0 && s->nb_streams > 1) {
        MxStream *vst = s->streams[1];
        // The timestamp is in the units of the stream sought on. Afterwards timestamp is in audio
        // units and smv_timestamp in video units, whichever stream was given.
        int64_t smv_timestamp = timestamp;
        if (stream_index == 0)
            smv_timestamp = mx_rescale_q(timestamp, st->time_base, vst->time_base);
        else
            timestamp = mx_rescale_q(smv_timestamp, vst->time_base, st->time_base);
        if (wav->smv_frames_per_jpeg > 0)
            wav->smv_block = static_cast<int>(smv_timestamp / wav->smv_frames_per_jpeg);
        else
            wav->smv_block = 0;
    }

    const MxCodecContext *c = st->codec;
    switch (c->codec_id) {
    case MX_CODEC_ID_MP2:
    case MX_CODEC_ID_MP3:
    case MX_CODEC_ID_AC3:
    case MX_CODEC_ID_DTS:
        return -1; // the generic index seek handles these
    default:
        break;
    }
    // Without a stored block size, one sample across the channels is used: 16 bits in stereo make
    // 4 bytes.
    const int64_t block_align =
        c->block_align ? c->block_align : static_cast<int64_t>(c->bits_per_coded_sample) * c->channels / 8;
    const int64_t byte_rate = c->bit_rate > 0 ? c->bit_rate / 8 : block_align * c->sample_rate;
    if (block_align <= 0 || byte_rate <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0)
        return -1;
    if (timestamp < 0)
        timestamp = 0;
    // The result counts blocks, not bytes, so the target falls on a block boundary. At a time base
    // of 1/44100, 176400 bytes per second and 4-byte blocks, timestamp 44100 gives block 44100.
    // The flag decides which neighbouring block is taken for a time between two.
    int64_t pos = mx_rescale_rnd(timestamp, byte_rate * st->time_base.num, st->time_base.den * block_align,
                                 (flags & MXSEEK_FLAG_BACKWARD) ? MX_ROUND_DOWN : MX_ROUND_UP);
    // Checked before multiplying, so that neither the byte position nor its sum with data_start
    // can overflow.
    if (pos > (INT64_MAX - wav->data_start) / block_align)
        return -1;
    pos *= block_align;
    // Set from the rounded byte position, so the clock matches the block reached and not the time
    // requested.
    st->cur_dts = mx_rescale(pos, st->time_base.den, byte_rate * st->time_base.num);
    const int64_t ret = mxio_seek(s->pb, pos + wav->data_start, SEEK_SET);
    return ret < 0 ? static_cast<int>(ret) : 0;
}

// Options are stored into WavDemuxContext by offset; the empty entry ends the table.
constexpr MxOption kWavDemuxOptions[] = {
    {.name = "ignore_length",
     .help = "Ignore length",
     .offset = offsetof(WavDemuxContext, ignore_length),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = MX_OPT_FLAG_DECODING_PARAM},
    {},
};

constexpr MxClass kWavDemuxClass = {
    .class_name = "WAV demuxer",
    .item_name = mx_default_item_name,
    .options = kWavDemuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

// List of tag tables, ended by a null pointer.
const MxCodecTag *const kWavTags[] = {kv_codec_wav_tags, nullptr};

} // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files. No extensions are listed, so recognition rests on wav_probe.
extern constinit const MxInputFormat kv_wav_demuxer = {
    .name = "wav",
    .long_name = "WAV format",
    .flags = 0,
    .extensions = nullptr,
    .codec_tag = kWavTags,
    .priv_class = &kWavDemuxClass,
    .priv_data_size = sizeof(WavDemuxContext),
    .read_probe = wav_probe,
    .read_header = wav_read_header,
    .read_packet = wav_read_packet,
    .read_seek = wav_read_seek,
};
