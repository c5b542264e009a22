// Matroska demuxer: track records to streams, with the codec of each
// CodecID and the set-up the compatibility CodecIDs, AAC, TTA and RealMedia
// tracks need.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/matroska/matroskadec_internal.h"
#include "libmxformat/mov/isom_internal.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace kv::mkvdemux {

// The first match wins if numbers repeat. The result points into m->tracks, and callers must
// handle null as well as a track whose stream is unset.
MatroskaTrack *find_track_by_num(MatroskaDemuxContext *m, uint64_t num)
{
    for (MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks))
        if (t.num == num)
            return &t;
    mx_log(m->ctx, MX_LOG_ERROR, "Invalid track number %d\n", static_cast<int>(num));
    return nullptr;
}

// A float element as a value in (0, limit]; NaN, infinite, negative or too
// large values count as absent (0).
double finite_in_range(double v, double limit)
{
    return std::isfinite(v) && v > 0 && v <= limit ? v : 0.0;
}

namespace {

// Builds the decoder configuration from the CodecID text for AAC tracks without private data.
// "A_AAC/MPEG4/LC" at 44100 Hz with 2 channels gives profile 2 and rate index 4, so the bytes are
// 0x12 0x10. The caller's buffer must hold 5 bytes, the length used when the ID contains "SBR".
void aac_config(const MatroskaTrack &track, uint8_t *out, int *size)
{
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    // The rate must equal a table value exactly; 16 lies outside the table and stands for no
    // match.
    const auto rate_index = [](double rate) {
        for (int i = 0; i < 13; i++)
            if (rate == kRates[i])
                return i;
        return 16;
    };
    const char *id = track.codec_id;
    // The first text found decides, and an ID with none of the three gets profile 4.
    const int profile = std::strstr(id, "MAIN") ? 1 : std::strstr(id, "LC") ? 2 : std::strstr(id, "SSR") ? 3 : 4;
    const int sri = rate_index(track.audio.samplerate);
    out[0] = static_cast<uint8_t>(profile << 3 | ((sri & 0xE) >> 1));
    out[1] = static_cast<uint8_t>((sri & 0x1) << 7 | (track.audio.channels & 0xF) << 3);
    *size = 2;
    if (std::strstr(id, "SBR")) {
        const int out_sri = rate_index(track.audio.out_samplerate);
        out[2] = 0x56;
        out[3] = 0xE5;
        // An output rate of 44100 gives 0x80 | 4 << 3 = 0xA0. The no-match value 16 is replaced by
        // 0, because 16 << 3 would fall on the 0x80 bit.
        out[4] = static_cast<uint8_t>(0x80 | (out_sri == 16 ? 0 : out_sri << 3));
        *size = 5;
    }
}

// The RealAudio fields of the private data (RealMedia ".ra4"/".ra5" audio
// header); false with a message when they are missing or would make the
// de-interleaving leave its buffer.
bool real_audio_params(MxFormatContext *s, MatroskaTrack &track, enum MxCodecID codec_id, int *flavor)
{
    // The last field read is the 16-bit one at byte 44, which ends at byte 46.
    constexpr int kFieldsEnd = 46;
    const uint8_t *p = track.codec_priv.data;
    if (track.codec_priv.size < kFieldsEnd) {
        mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": RealAudio private data too short (%d bytes)\n", track.num,
               track.codec_priv.size);
        return false;
    }
    *flavor = static_cast<int>(MX_RB16(p + 22));
    // Kept unsigned so that a value above INT_MAX shows as too large in the check below instead of
    // turning negative.
    const uint32_t coded = MX_RB32(p + 24);
    const int h = static_cast<int>(MX_RB16(p + 40));
    const int w = static_cast<int>(MX_RB16(p + 42));
    int sps = static_cast<int>(MX_RB16(p + 44));
    // For these flavors the table replaces the size stored in the file: flavor 2 gives 37 bytes.
    // Higher flavors keep the stored field.
    if (codec_id == MX_CODEC_ID_SIPR && *flavor >= 0 && *flavor <= 3) {
        static constexpr int kSiprSizes[] = {29, 19, 37, 20};
        sps = kSiprSizes[*flavor];
    }
    // Two 16-bit factors can reach 4294836225, more than an int holds, so the product is formed in
    // 64 bits before it is limited. It is also the size of the buffer that matroska_read_tracks
    // allocates.
    const int64_t buf_size = static_cast<int64_t>(h) * w;
    bool ok = h > 0 && w > 0 && coded <= INT_MAX && buf_size <= INT_MAX;
    if (ok) {
        switch (codec_id) {
        case MX_CODEC_ID_REAL_288:
            // Buffer offsets y * c + 2 * x * w, c bytes each, x < h / 2, y < h.
            ok = coded > 0 && (h < 2 || static_cast<int64_t>(h - 1) * coded + 2LL * (h / 2 - 1) * w +
                                                static_cast<int64_t>(coded) <= buf_size);
            break;
        case MX_CODEC_ID_SIPR:
            ok = sps > 0 && buf_size >= 48;
            break;
        default: // cook, atrac3: s * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)) + s
            // The order of the tests matters: sps must be known to be above 0 before the division,
            // and w >= sps keeps x from going negative.
            ok = sps > 0 && w >= sps && [&] {
                const int64_t x = w / sps - 1;
                // Offsets grow with x, and with y among rows of equal parity, so the last x and
                // the last two rows contain the maximum. With h 16, w 256 and sps 64, x is 3 and
                // row 15 ends at 64 * 63 + 64 = 4096, just the buffer size. The max keeps y at 0
                // when h is 1.
                for (int64_t y = std::max(0, h - 2); y < h; y++)
                    if (static_cast<int64_t>(sps) * (h * x + ((h + 1) / 2) * (y & 1) + (y >> 1)) + sps > buf_size)
                        return false;
                return true;
            }();
            break;
        }
    }
    // The caller skips 78 bytes of private data for these codecs, so less would make the remaining
    // size negative. RealAudio 28.8 passes none of it on and is exempt.
    if (!ok || (codec_id != MX_CODEC_ID_REAL_288 && track.codec_priv.size < 78)) {
        mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": invalid RealAudio parameters\n", track.num);
        return false;
    }
    // Stored only after every check has passed, so the de-interleaving can rely on these four
    // values fitting the buffer.
    track.audio.coded_framesize = static_cast<int>(coded);
    track.audio.sub_packet_h = h;
    track.audio.frame_size = w;
    track.audio.sub_packet_size = sps;
    return true;
}

} // namespace

// Handles each track in a fixed order: clean the numbers, decode the private data, find the codec,
// create the stream, then fill it by type. A track that cannot be used is skipped without a stream
// and the result is still 0; running out of memory or a bad wave header ends the whole call with
// an error.
int matroska_read_tracks(MatroskaDemuxContext *m)
{
    MxFormatContext *s = m->ctx;
    const auto tracks = list_span<MatroskaTrack>(m->tracks);
    for (size_t i = 0; i < tracks.size(); i++) {
        MatroskaTrack &track = tracks[i];
        // The record of a skipped track stays in the list, which is why users of the tracks test
        // stream before using it.
        if (track.type != MATROSKA_TRACK_TYPE_VIDEO && track.type != MATROSKA_TRACK_TYPE_AUDIO &&
            track.type != MATROSKA_TRACK_TYPE_SUBTITLE) {
            mx_log(s, MX_LOG_INFO, "Unknown or unsupported track type %" PRIu64 "\n", track.type);
            continue;
        }
        if (!track.codec_id)
            continue;

        track.video.frame_rate = finite_in_range(track.video.frame_rate, 1e9);
        // The INT_MAX limit keeps the later conversion of the rate to int in range.
        track.audio.samplerate = finite_in_range(track.audio.samplerate, INT_MAX);
        if (!track.audio.samplerate)
            track.audio.samplerate = 8000.0; // the element's default
        track.audio.out_samplerate = finite_in_range(track.audio.out_samplerate, INT_MAX);
        if (track.type == MATROSKA_TRACK_TYPE_VIDEO) {
            // A frame period that no 64-bit count holds counts as absent.
            const double period = track.video.frame_rate > 0 ? 1e9 / track.video.frame_rate : 0.0;
            // A duration stored in the file takes precedence. Otherwise 25 frames per second gives
            // 1e9 / 25 = 40000000 ns. The upper bound lies just below 2^64, so the conversion is
            // defined.
            if (!track.default_duration && period >= 1 && period < 1.8e19)
                track.default_duration = static_cast<uint64_t>(period);
            // Without a display size the pixel size stands in, which makes the aspect ratio
            // computed further down 1:1.
            if (!track.video.display_width)
                track.video.display_width = track.video.pixel_width;
            if (!track.video.display_height)
                track.video.display_height = track.video.pixel_height;
        } else if (track.type == MATROSKA_TRACK_TYPE_AUDIO) {
            if (!track.audio.out_samplerate)
                track.audio.out_samplerate = track.audio.samplerate;
        }
        uint32_t fourcc = 0;
        if (track.type == MATROSKA_TRACK_TYPE_VIDEO && track.video.color_space.size == 4)
            fourcc = MX_RL32(track.video.color_space.data);

        // Chained encodings are only reported; the track goes on with its private data as stored.
        if (track.encodings.nb_elem > 1) {
            mx_log(s, MX_LOG_ERROR, "Multiple combined encodings not supported");
        } else if (track.encodings.nb_elem == 1) {
            MatroskaTrackEncoding &enc = list_elems<MatroskaTrackEncoding>(track.encodings)[0];
            if (enc.type || (enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_ZLIB &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_BZLIB &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_LZO &&
                             enc.compression.algo != MATROSKA_TRACK_ENCODING_COMP_HEADERSTRIP)) {
                // Clearing the scope marks the encoding as applying to nothing, so the private
                // data is not decoded here either.
                enc.scope = 0;
                mx_log(s, MX_LOG_ERROR, "Unsupported encoding type");
            } else if (track.codec_priv.size && (enc.scope & 2)) {
                // The old pointer and size are kept, because the decode call below may overwrite
                // both fields in the record.
                uint8_t *codec_priv = track.codec_priv.data;
                int size = track.codec_priv.size;
                // A negative result is a failure. A positive one is the number of leading bytes
                // that were stripped and have to be put back from the encoding's settings.
                const int offset = matroska_decode_buffer(&track.codec_priv.data, &track.codec_priv.size, &track);
                if (offset < 0) {
                    // The track carries on without private data. The old buffer is still released
                    // below, since the pointers now differ.
                    track.codec_priv.data = nullptr;
                    track.codec_priv.size = 0;
                    mx_log(s, MX_LOG_ERROR, "Failed to decode codec private data\n");
                } else if (offset > 0) {
                    const EbmlBin &settings = enc.compression.settings;
                    auto *joined = static_cast<uint8_t *>(
                        mx_mallocz(static_cast<size_t>(size) + offset + MX_INPUT_BUFFER_PADDING_SIZE));
                    if (!joined)
                        return MXERROR(ENOMEM);
                    // With 3 stripped bytes and 40 stored ones, the result is 43 bytes: the
                    // settings first, then the stored data. The extra zeroed padding is not
                    // counted in the size.
                    std::memcpy(joined, settings.data, static_cast<size_t>(offset));
                    std::memcpy(joined + offset, codec_priv, static_cast<size_t>(size));
                    track.codec_priv.data = joined;
                    track.codec_priv.size = size + offset;
                    size = 0; // codec_priv is freed below
                } else {
                    // The decoded private data needs the padding of every
                    // binary element.
                    auto *padded = static_cast<uint8_t *>(mx_mallocz(
                        static_cast<size_t>(track.codec_priv.size) + MX_INPUT_BUFFER_PADDING_SIZE));
                    if (!padded) {
                        // This return bypasses the release at the end of the block, so the record
                        // gets its old buffer back and remains its owner.
                        mx_free(track.codec_priv.data);
                        track.codec_priv.data = codec_priv;
                        track.codec_priv.size = size;
                        return MXERROR(ENOMEM);
                    }
                    std::memcpy(padded, track.codec_priv.data, static_cast<size_t>(track.codec_priv.size));
                    mx_free(track.codec_priv.data);
                    track.codec_priv.data = padded;
                }
                // Releases the old buffer once the record no longer points to it.
                if (codec_priv != track.codec_priv.data)
                    mx_free(codec_priv);
            }
        }

        enum MxCodecID codec_id = MX_CODEC_ID_NONE;
        // A tag matches when the CodecID merely begins with it, so IDs with a longer ending are
        // found too. The first hit wins, so a longer tag must stand before a shorter one that it
        // begins with. The entry with MX_CODEC_ID_NONE ends the table.
        for (int j = 0; kv_matroska_codec_tags[j].id != MX_CODEC_ID_NONE; j++) {
            const char *tag = kv_matroska_codec_tags[j].str;
            if (!std::strncmp(tag, track.codec_id, std::strlen(tag))) {
                codec_id = kv_matroska_codec_tags[j].id;
                break;
            }
        }

        // Checked before the stream exists, so that a track whose
        // parameters would break the de-interleaving gets none.
        const bool real_audio = track.type == MATROSKA_TRACK_TYPE_AUDIO && track.codec_priv.size &&
                                (codec_id == MX_CODEC_ID_COOK || codec_id == MX_CODEC_ID_ATRAC3 ||
                                 codec_id == MX_CODEC_ID_SIPR || codec_id == MX_CODEC_ID_REAL_288);
        int flavor = 0;
        if (real_audio && !real_audio_params(s, track, codec_id, &flavor))
            continue;
        const bool real_video = codec_id == MX_CODEC_ID_RV10 || codec_id == MX_CODEC_ID_RV20 ||
                                codec_id == MX_CODEC_ID_RV30 || codec_id == MX_CODEC_ID_RV40;
        // The 26 bytes are the part skipped as extradata_offset below, so a shorter block would
        // leave a negative size. An empty block is allowed and skips nothing.
        if (real_video && track.codec_priv.size && track.codec_priv.size < 26) {
            mx_log(s, MX_LOG_ERROR, "Track %" PRIu64 ": RealVideo private data too short (%d bytes)\n", track.num,
                   track.codec_priv.size);
            continue;
        }

        // Skipped tracks get no stream, so a stream's number can be lower than its track's place
        // in the list. From here on a failure ends the call rather than skipping the track.
        MxStream *st = track.stream = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        // Extradata comes from one of two places: bytes built in this array, or the private data
        // from extradata_offset on. The branches below set up one or the other.
        int extradata_offset = 0;
        uint8_t extradata[30] = {};
        int extradata_size = 0;
        const uint8_t *priv = track.codec_priv.data;

        // The private data starts with a 40-byte bitmap header that has the four-character code at
        // byte 16. Whatever follows the header is the codec's own data.
        if (!std::strcmp(track.codec_id, "V_MS/VFW/FOURCC") && track.codec_priv.size >= 40) {
            track.ms_compat = 1;
            fourcc = MX_RL32(priv + 16);
            codec_id = kv_codec_get_id(kv_codec_bmp_tags, fourcc);
            extradata_offset = 40;
        } else if (!std::strcmp(track.codec_id, "A_MS/ACM") && track.codec_priv.size >= 14) {
            // Fills st->codec directly, extradata possibly included, and the copy further down
            // leaves existing extradata alone.
            const int ret = kv::riff::parse_wave_format(
                std::span<const uint8_t>(priv, static_cast<size_t>(track.codec_priv.size)), st->codec, s);
            if (ret < 0)
                return ret;
            codec_id = st->codec->codec_id;
            // The smaller value covers short headers: 14 bytes of data give offset 14 and leave
            // nothing, where 18 would give a negative size.
            extradata_offset = std::min(track.codec_priv.size, 18);
        } else if (!std::strcmp(track.codec_id, "V_QUICKTIME") && track.codec_priv.size >= 86) {
            // A QuickTime video sample description: its size, then the
            // four-character code (mkvmerge's layout); some writers put the
            // code first.
            fourcc = MX_RL32(priv + 4);
            codec_id = kv_codec_get_id(kv_codec_movvideo_tags, fourcc);
            if (codec_id == MX_CODEC_ID_NONE) {
                fourcc = MX_RL32(priv);
                codec_id = kv_codec_get_id(kv_codec_movvideo_tags, fourcc);
            } else {
                // The depth tells the pixel format of "raw " pictures.
                st->codec->bits_per_coded_sample = MX_RB16(priv + 82);
            }
        } else if (codec_id == MX_CODEC_ID_PCM_S16LE) {
            // The CodecID tells only integer samples and byte order, so the bit depth picks the
            // real codec. Any other depth, 0 included, stays at 16 bits.
            switch (track.audio.bitdepth) {
            case 8: codec_id = MX_CODEC_ID_PCM_U8; break;
            case 24: codec_id = MX_CODEC_ID_PCM_S24LE; break;
            case 32: codec_id = MX_CODEC_ID_PCM_S32LE; break;
            default: break;
            }
        } else if (codec_id == MX_CODEC_ID_PCM_S16BE) {
            switch (track.audio.bitdepth) {
            case 8: codec_id = MX_CODEC_ID_PCM_U8; break;
            case 24: codec_id = MX_CODEC_ID_PCM_S24BE; break;
            case 32: codec_id = MX_CODEC_ID_PCM_S32BE; break;
            default: break;
            }
        } else if (codec_id == MX_CODEC_ID_PCM_F32LE && track.audio.bitdepth == 64) {
            codec_id = MX_CODEC_ID_PCM_F64LE;
        } else if (codec_id == MX_CODEC_ID_AAC && !track.codec_priv.size) {
            // Runs only without private data, as a configuration stored in the file is better than
            // one derived from the ID.
            aac_config(track, extradata, &extradata_size);
        } else if (codec_id == MX_CODEC_ID_TTA) {
            // Rebuilds the 30-byte header a TTA decoder expects, from the track's fields. Bytes 18
            // to 29 keep the zeros of the array's initializer.
            std::memcpy(extradata, "TTA1", 4);
            MX_WL16(extradata + 4, 1);
            MX_WL16(extradata + 6, static_cast<unsigned>(track.audio.channels));
            MX_WL16(extradata + 8, static_cast<unsigned>(track.audio.bitdepth));
            MX_WL32(extradata + 10, static_cast<uint32_t>(track.audio.out_samplerate));
            // The duration is in MX_TIME_BASE units, so 10 seconds at 44100 Hz gives 441000
            // samples. It has to be set before this function runs; an unknown duration, or a count
            // beyond 32 bits, is written as 0.
            const double samples = s->duration > 0 ? static_cast<double>(s->duration) / MX_TIME_BASE *
                                                         track.audio.out_samplerate
                                                   : 0.0;
            MX_WL32(extradata + 14, samples > 0 && samples < 4294967296.0 ? static_cast<uint32_t>(samples) : 0);
            extradata_size = 30;
        } else if (codec_id == MX_CODEC_ID_REAL_144) {
            // This codec has one fixed format, so the file's values are overridden here, before
            // the audio block at the end copies them to the stream.
            track.audio.out_samplerate = 8000;
            track.audio.channels = 1;
        } else if (real_audio) {
            if (codec_id == MX_CODEC_ID_REAL_288) {
                st->codec->block_align = track.audio.coded_framesize;
                // Only the size is cleared, so no extradata is made while the record still holds
                // the buffer.
                track.codec_priv.size = 0;
            } else {
                // The bit rate table has four entries, and the flavor comes from the file, so it
                // is tested before use as an index.
                if (codec_id == MX_CODEC_ID_SIPR && flavor <= 3) {
                    static constexpr int kSiprBitRates[] = {6504, 8496, 5000, 16000};
                    st->codec->bit_rate = kSiprBitRates[flavor];
                }
                st->codec->block_align = track.audio.sub_packet_size;
                extradata_offset = 78;
            }
            // Holds one full block of sub_packet_h rows of frame_size bytes while packets are put
            // back in order. real_audio_params has already limited the product to INT_MAX.
            track.audio.buf = static_cast<uint8_t *>(
                mx_mallocz(static_cast<size_t>(track.audio.frame_size) * track.audio.sub_packet_h));
            if (!track.audio.buf)
                return MXERROR(ENOMEM);
        } else if (real_video && track.codec_priv.size) {
            extradata_offset = 26;
        }
        // From here the size counts only what follows the offset, while data still points to the
        // start of the buffer. With 50 bytes of bitmap header data, size becomes 10 and the copy
        // below starts at byte 40.
        track.codec_priv.size -= extradata_offset;

        if (codec_id == MX_CODEC_ID_NONE)
            mx_log(s, MX_LOG_INFO, "Unknown/unsupported CodecID %s.\n", track.codec_id);

        // A missing or tiny scale, or one whose product with the file's scale would not fit 64
        // bits, becomes 1.0. So 0.001 is replaced while 0.5 is kept.
        const double track_scale = finite_in_range(track.time_scale, 1e9);
        if (track_scale < 0.01 || track_scale * static_cast<double>(m->time_scale) > 9e18)
            track.time_scale = 1.0;
        else
            track.time_scale = track_scale;
        int tb_num = 0, tb_den = 0;
        // A hostile TimecodeScale may still exceed every 64-bit tick count.
        const double tick_ns = std::min(track.time_scale * static_cast<double>(m->time_scale), 9e18);
        // With TimecodeScale 1000000 and track scale 1, 1000000 / 1000000000 reduces to 1/1000, so
        // timestamps count milliseconds.
        mx_reduce(&tb_num, &tb_den, static_cast<int64_t>(tick_ns), 1000000000, INT_MAX);
        // The reduction can yield 0, for instance from a scale of 0, and a time base needs both
        // terms to be at least 1.
        mx_set_pts_info(st, 64, static_cast<unsigned>(std::max(tb_num, 1)), static_cast<unsigned>(std::max(tb_den, 1)));

        st->codec->codec_id = codec_id;
        st->start_time = 0;
        // "und" is the code for an undetermined language, so it is treated like a missing one and
        // gives no tag.
        if (track.language && std::strcmp(track.language, "und"))
            mx_dict_set(&st->metadata, "language", track.language, 0);
        mx_dict_set(&st->metadata, "title", track.name, 0);
        if (track.flag_default)
            st->disposition |= MX_DISPOSITION_DEFAULT;
        if (track.flag_forced)
            st->disposition |= MX_DISPOSITION_FORCED;

        if (!st->codec->extradata) {
            const uint8_t *src = nullptr;
            int size = 0;
            // Built bytes come before private data. If neither exists, the stream simply gets no
            // extradata.
            if (extradata_size) {
                src = extradata;
                size = extradata_size;
            } else if (track.codec_priv.data && track.codec_priv.size > 0) {
                src = track.codec_priv.data + extradata_offset;
                size = track.codec_priv.size;
            }
            if (src) {
                // A padded copy gives the stream a buffer of its own, independent of the track
                // record's.
                st->codec->extradata = static_cast<uint8_t *>(
                    mx_mallocz(static_cast<size_t>(size) + MX_INPUT_BUFFER_PADDING_SIZE));
                if (!st->codec->extradata)
                    return MXERROR(ENOMEM);
                std::memcpy(st->codec->extradata, src, static_cast<size_t>(size));
                st->codec->extradata_size = size;
            }
        }

        if (track.type == MATROSKA_TRACK_TYPE_VIDEO) {
            st->codec->codec_type = MXMEDIA_TYPE_VIDEO;
            st->codec->codec_tag = fourcc;
            st->codec->width = static_cast<int>(std::min<uint64_t>(track.video.pixel_width, INT_MAX));
            st->codec->height = static_cast<int>(std::min<uint64_t>(track.video.pixel_height, INT_MAX));
            // Sample aspect is pixel height * display width over pixel width * display height. A
            // 720x576 picture shown at 1024x576 gives 64:45. The INT32_MAX limits keep both
            // products within 64 bits, and the two zero tests keep the denominator from being 0.
            if (track.video.pixel_width && track.video.display_height &&
                track.video.pixel_height <= INT32_MAX && track.video.display_width <= INT32_MAX &&
                track.video.pixel_width <= INT32_MAX && track.video.display_height <= INT32_MAX)
                mx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                          static_cast<int64_t>(track.video.pixel_height * track.video.display_width),
                          static_cast<int64_t>(track.video.pixel_width * track.video.display_height), 255);
            // The codec context carries it too, as decoders and stream copy read it there.
            st->codec->sample_aspect_ratio = st->sample_aspect_ratio;
            st->need_parsing = MXSTREAM_PARSE_HEADERS;
            if (track.default_duration) {
                // A duration of 40000000 ns gives 1000000000 / 40000000, that is 25/1. The cap at
                // INT64_MAX keeps the converted value positive.
                mx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, 1000000000,
                          static_cast<int64_t>(std::min<uint64_t>(track.default_duration, INT64_MAX)), 30000);
                st->avg_frame_rate = st->r_frame_rate;
            }
            // Mode 0 gets no tag, and the upper limit keeps the index inside the table of names.
            if (track.video.stereo_mode && track.video.stereo_mode < MATROSKA_STEREO_MODE_COUNT)
                mx_dict_set(&st->metadata, "stereo_mode", kv_matroska_stereo_modes[track.video.stereo_mode], 0);
            for (const MatroskaTrackPlane &plane : list_span<MatroskaTrackPlane>(track.operation.combine_planes)) {
                static constexpr const char *kPlaneNames[] = {"left", "right", "background"};
                // The type indexes the three names above, so anything past 2 is skipped.
                if (plane.uid >= (1ULL << 32) || plane.type > 2)
                    continue;
                char text[32];
                // The number is this track's place in the list, so the planes of one combined
                // track share it: "left_2" and "right_2" for the track at index 2.
                std::snprintf(text, sizeof(text), "%s_%d", kPlaneNames[plane.type], static_cast<int>(i));
                // Planes are found by uid, and the label goes on the stream of the plane's own
                // track, if it has one by now.
                for (const MatroskaTrack &other : tracks)
                    if (other.uid == plane.uid && other.stream)
                        mx_dict_set(&other.stream->metadata, "stereo_mode", text, 0);
            }
        } else if (track.type == MATROSKA_TRACK_TYPE_AUDIO) {
            st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
            // The output rate is used because with SBR it differs from the coded rate, for example
            // 44100 against 22050.
            st->codec->sample_rate = static_cast<int>(track.audio.out_samplerate);
            st->codec->channels = static_cast<int>(std::min<uint64_t>(track.audio.channels, INT_MAX));
            // A depth of 0 or above 64 leaves the stream's value alone, which may come from the
            // wave header.
            if (track.audio.bitdepth && track.audio.bitdepth <= 64)
                st->codec->bits_per_coded_sample = static_cast<int>(track.audio.bitdepth);
            if (st->codec->codec_id != MX_CODEC_ID_AAC)
                st->need_parsing = MXSTREAM_PARSE_HEADERS;
        } else {
            st->codec->codec_type = MXMEDIA_TYPE_SUBTITLE;
            // One SSA track is enough to set this flag for the whole file; later tracks do not
            // clear it.
            if (st->codec->codec_id == MX_CODEC_ID_SSA)
                m->contains_ssa = 1;
        }
    }
    return 0;
}

} // namespace kv::mkvdemux
