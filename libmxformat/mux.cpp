/* The muxing core: output context creation, the checks before the header,
 * packet timestamp completion and checks, the interleaving queue and the
 * trailer. */
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/format.h"
#include "libmxformat/mux.h"
#include "libmxformat/mux_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace kv {
namespace {

/* Library identification stored in every written file's metadata. */
constexpr const char *kEncoderIdent = MXFORMAT_IDENT;

/* Largest codec delay the reorder buffer can represent. */
constexpr int kMaxReorderDelay = MX_MAX_REORDER_DELAY;

/* Queued streams wait at most this long (in microseconds) for a stream that
 * has no packet yet, when every such stream is a subtitle stream. */
constexpr int64_t kMaxInterleaveGap = 20000000;

// Packs the first character into the lowest byte, so mktag('r', 'a', 'w', ' ') gives 0x20776172.
// The uint8_t casts keep a negative char from sign-extending over the higher bytes.
constexpr unsigned mktag(char a, char b, char c, char d)
{
    return static_cast<unsigned>(static_cast<uint8_t>(a)) | static_cast<unsigned>(static_cast<uint8_t>(b)) << 8 |
           static_cast<unsigned>(static_cast<uint8_t>(c)) << 16 | static_cast<unsigned>(static_cast<uint8_t>(d)) << 24;
}

/* Exact stream presentation clock: value + num/den, with 0 <= num < den. */
template <class Frac> void frac_init(Frac &f, int64_t val, int64_t num, int64_t den)
{
    // Half a unit is added up front, so that val is always the exact time rounded to nearest
    // instead of rounded down. With val 0 and num 0 the clock starts at num == den >> 1, a state
    // compute_pkt_fields2 later uses to recognise a clock that has not moved.
    num += den >> 1;
    if (num >= den) {
        val += num / den;
        num %= den;
    }
    f.val = val;
    f.num = num;
    f.den = den;
}

// Adds incr/den to the clock and carries whole ticks into val, so rounding errors never build up.
// Example: 1024 samples at 44100 Hz in a 1/90000 time base add 92160000 to a num of 22050. The sum
// 92182050 carries 2090 ticks and leaves num at 13050.
template <class Frac> void frac_add(Frac &f, int64_t incr)
{
    int64_t num = f.num + incr;
    const int64_t den = f.den;
    if (num < 0) {
        f.val += num / den;
        num %= den;
        // Division truncates toward zero, so a negative sum can leave a negative remainder, which
        // has to be borrowed from val to keep 0 <= num < den. For num -5 and den 3: val drops by
        // 1, the remainder is -2, then num becomes 1 and val drops once more, which is -2 + 1/3.
        if (num < 0) {
            num += den;
            f.val--;
        }
    } else if (num >= den) {
        f.val += num / den;
        num %= den;
    }
    f.num = num;
}

// Returns the caller's buffer so that the call can stand directly among the arguments of a log
// message. Two timestamps in one message need two buffers.
const char *ts_text(char *buf, size_t size, int64_t ts)
{
    if (ts == MX_NOPTS_VALUE)
        snprintf(buf, size, "NOPTS");
    else
        snprintf(buf, size, "%" PRId64, ts);
    return buf;
}

/* First tag any of the tables gives the codec, or 0. */
unsigned table_tag_of(const MxCodecTag *const *tables, MxCodecID id)
{
    // The list of tables ends with a null pointer and each table with an MX_CODEC_ID_NONE entry.
    // The list itself must not be null, which check_stream ensures before it calls
    // check_codec_tag.
    for (int n = 0; tables[n]; n++)
        for (const MxCodecTag *t = tables[n]; t->id != MX_CODEC_ID_NONE; t++)
            if (t->id == id)
                return t->tag;
    return 0;
}

// Decides whether the stream's tag may be written for its codec. One pass over the tables looks
// for the tag and for the codec separately, and the two findings are weighed after the loops.
bool validate_codec_tag(const MxFormatContext *s, const MxStream *st)
{
    const MxCodecContext *c = st->codec;
    MxCodecID tag_id = MX_CODEC_ID_NONE;
    unsigned id_tag = 0;
    for (int n = 0; s->oformat->codec_tag[n]; n++) {
        for (const MxCodecTag *t = s->oformat->codec_tag[n]; t->id != MX_CODEC_ID_NONE; t++) {
            // Both tags are folded to upper case, so a difference in letter case alone is no
            // mismatch. A tag may be listed for several codecs, so the search goes on until one of
            // them is the stream's codec.
            if (mx_toupper4(t->tag) == mx_toupper4(c->codec_tag)) {
                tag_id = t->id;
                if (tag_id == c->codec_id)
                    return true;
            }
            if (t->id == c->codec_id)
                id_tag = t->tag;
        }
    }
    // The tag is listed, but only for other codecs, so a reader going by the tables would pick the
    // wrong one.
    if (tag_id != MX_CODEC_ID_NONE)
        return false;
    // The tag is in no table although the codec has one of its own. That is refused at normal
    // strictness or above and let through at laxer settings.
    if (id_tag && c->strict_std_compliance >= MX_COMPLIANCE_NORMAL)
        return false;
    return true;
}

// Fills in a missing tag from the container's tables, or checks the one that the caller set. It
// may change codec_tag, so it has to run before the muxer's write_header uses the value.
int check_codec_tag(MxFormatContext *s, MxStream *st)
{
    MxCodecContext *c = st->codec;
    const MxCodecTag *const *tables = s->oformat->codec_tag;
    const unsigned table_tag = table_tag_of(tables, c->codec_id);
    /* Raw video encoders set the tag of the pixel format, which the table
     * of a container with its own raw-video tag may not know. */
    if (c->codec_tag && c->codec_id == MX_CODEC_ID_RAWVIDEO &&
        (table_tag == 0 || table_tag == mktag('r', 'a', 'w', ' ')) && !validate_codec_tag(s, st))
        c->codec_tag = 0;
    // This also handles a raw video tag that was cleared just above. A codec found in no table
    // gets tag 0 here and is still accepted.
    if (!c->codec_tag) {
        c->codec_tag = table_tag;
        return 0;
    }
    if (validate_codec_tag(s, st))
        return 0;
    char tagbuf[32], cortag[32];
    mx_get_codec_tag_string(tagbuf, sizeof(tagbuf), c->codec_tag);
    mx_get_codec_tag_string(cortag, sizeof(cortag), table_tag);
    mx_log(s, MX_LOG_ERROR, "Tag %s/0x%08x incompatible with output codec id '%d' (%s)\n", tagbuf, c->codec_tag,
           static_cast<int>(c->codec_id), cortag);
    // mxformat_write_header passes this code on unchanged, while other failures of check_stream
    // are turned into EINVAL.
    return MXERROR_INVALIDDATA;
}

// Checks the parameters one stream needs before the header and completes block_align and codec_tag
// where they are unset. The sample rate and time base tested here are also what init_clocks and
// compute_pkt_fields2 calculate with.
int check_stream(MxFormatContext *s, MxStream *st)
{
    MxCodecContext *c = st->codec;
    switch (c->codec_type) {
    case MXMEDIA_TYPE_AUDIO:
        if (c->sample_rate <= 0) {
            mx_log(s, MX_LOG_ERROR, "sample rate not set\n");
            return MXERROR(EINVAL);
        }
        // Bytes per sample frame across all channels: 2 channels of 16 bits give 32 >> 3 = 4. A
        // value already set by the caller is kept.
        if (!c->block_align)
            c->block_align = c->channels * mx_get_bits_per_sample(c->codec_id) >> 3;
        break;
    case MXMEDIA_TYPE_VIDEO:
        if (c->time_base.num <= 0 || c->time_base.den <= 0) {
            mx_log(s, MX_LOG_ERROR, "time base not set\n");
            return MXERROR(EINVAL);
        }
        // An attached picture carries its size in its own bytes.
        if ((c->width <= 0 || c->height <= 0) && !(s->oformat->flags & MXFMT_NODIMENSIONS) &&
            !(st->disposition & MX_DISPOSITION_ATTACHED_PIC)) {
            mx_log(s, MX_LOG_ERROR, "dimensions not set\n");
            return MXERROR(EINVAL);
        }
        // Ratios that differ by up to 0.4 percent of the stream's own value count as equal, which
        // leaves room for rounded fractions: 1.000 against 1.003 passes, 1.000 against 1.005 is
        // refused.
        if (mx_cmp_q(st->sample_aspect_ratio, c->sample_aspect_ratio) &&
            std::abs(mx_q2d(st->sample_aspect_ratio) - mx_q2d(c->sample_aspect_ratio)) >
                0.004 * mx_q2d(st->sample_aspect_ratio)) {
            mx_log(s, MX_LOG_ERROR, "Aspect ratio mismatch between muxer (%d/%d) and encoder layer (%d/%d)\n",
                   st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, c->sample_aspect_ratio.num,
                   c->sample_aspect_ratio.den);
            return MXERROR(EINVAL);
        }
        break;
    default:
        break;
    }
    if (s->oformat->codec_tag) {
        int ret = check_codec_tag(s, st);
        if (ret < 0)
            return ret;
    }
    // Only a warning: the stream is still accepted and the header is still written.
    if ((s->oformat->flags & MXFMT_GLOBALHEADER) && !(c->flags & MX_CODEC_FLAG_GLOBAL_HEADER))
        mx_log(s, MX_LOG_WARNING,
               "Codec for stream %d does not use global headers but container format requires global headers\n",
               st->index);
    return 0;
}

// Sets the denominator of each audio and video clock so that one frame can be added as an integer.
// Audio adds time_base.den * samples over time_base.num * sample_rate, and video adds
// time_base.den * codec num over time_base.num * codec den. Streams of other types get no clock
// here.
int init_clocks(MxFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        int64_t den;
        switch (st->codec->codec_type) {
        case MXMEDIA_TYPE_AUDIO:
            den = static_cast<int64_t>(st->time_base.num) * st->codec->sample_rate;
            break;
        case MXMEDIA_TYPE_VIDEO:
            den = static_cast<int64_t>(st->time_base.num) * st->codec->time_base.den;
            break;
        default:
            continue;
        }
        // frac_add divides by this value, so zero must not get through. The products are formed in
        // 64 bits because two int factors can exceed 32.
        if (den <= 0)
            return MXERROR_INVALIDDATA;
        frac_init(st->pts, 0, 0, den);
    }
    return 0;
}

/* Completes and checks one packet's timestamps and advances the stream's
 * clock. A refused packet leaves cur_dts and the clock as they were. */
int compute_pkt_fields2(MxFormatContext *s, MxStream *st, MxPacket *pkt)
{
    // Shared by all contexts in the process. The atomic exchange lets exactly one caller see
    // false, so the warning is logged once even when several threads write at the same time.
    static std::atomic<bool> warned_no_pts{false};
    MxCodecContext *c = st->codec;
    // The number of packets by which decoding runs ahead of presentation. An encoder that may
    // produce B-frames but reports no delay counts as 1.
    const int delay = MXMAX(c->has_b_frames, c->max_b_frames > 0 ? 1 : 0);

    // Converts a frame duration of num/den seconds to stream ticks. For 1/25 in a 1/90000 time
    // base with one tick per frame that is 90000 / 25 = 3600. If num or den is 0, the duration
    // stays 0.
    if (!pkt->duration) {
        int num, den;
        kv_compute_frame_duration(&num, &den, st, nullptr, pkt);
        if (num && den)
            pkt->duration = static_cast<int>(
                mx_rescale(1, static_cast<int64_t>(num) * st->time_base.den * c->ticks_per_frame,
                           static_cast<int64_t>(den) * st->time_base.num));
    }

    // Without reordering, packets are presented in the order they are decoded, so dts can stand in
    // for pts.
    if (pkt->pts == MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE && delay == 0)
        pkt->pts = pkt->dts;

    // With no dts to confirm it, a pts of 0 is treated like a missing one and both are taken from
    // the stream clock. On the first packet the clock also reads 0, so a genuine 0 is kept.
    if ((pkt->pts == 0 || pkt->pts == MX_NOPTS_VALUE) && pkt->dts == MX_NOPTS_VALUE && !delay) {
        if (!warned_no_pts.exchange(true))
            mx_log(s, MX_LOG_WARNING, "Encoder did not produce proper pts, making some up.\n");
        pkt->dts = pkt->pts = st->pts.val;
    }

    // Derives dts from pts alone with a sorted window of delay + 1 values whose smallest is the
    // next dts. With delay 1, duration 1 and an unused window, pts 0, 3, 1, 2 give dts -1, 0, 1,
    // 2. A delay above the limit would run past the window, so dts is left unset then.
    if (pkt->pts != MX_NOPTS_VALUE && pkt->dts == MX_NOPTS_VALUE && delay <= kMaxReorderDelay) {
        st->pts_buffer[0] = pkt->pts;
        // Runs only while slots are unused, in practice on the first packet. It invents earlier
        // timestamps one duration apart: with delay 2, pts 0 and duration 1 the slots 1 and 2
        // become -2 and -1.
        for (int i = 1; i < delay + 1 && st->pts_buffer[i] == MX_NOPTS_VALUE; i++)
            st->pts_buffer[i] = pkt->pts + static_cast<int64_t>(i - delay - 1) * pkt->duration;
        // The remaining slots are already in order, so one pass that moves the new value up to its
        // place is enough. Slot 0 holds the dts handed out last time and is free to be
        // overwritten.
        for (int i = 0; i < delay && st->pts_buffer[i] > st->pts_buffer[i + 1]; i++)
            std::swap(st->pts_buffer[i], st->pts_buffer[i + 1]);
        pkt->dts = st->pts_buffer[0];
    }

    const bool nonstrict = (s->oformat->flags & MXFMT_TS_NONSTRICT) != 0;
    // Normally dts must rise with every packet. With MXFMT_TS_NONSTRICT it may also repeat: after
    // 100, another 100 is accepted but 99 is not.
    if (st->cur_dts && st->cur_dts != MX_NOPTS_VALUE &&
        ((!nonstrict && st->cur_dts >= pkt->dts) || st->cur_dts > pkt->dts)) {
        char a[32], b[32];
        mx_log(s, MX_LOG_ERROR,
               "Application provided invalid, non monotonically increasing dts to muxer in stream %d: %s >= %s\n",
               st->index, ts_text(a, sizeof(a), st->cur_dts), ts_text(b, sizeof(b), pkt->dts));
        return MXERROR(EINVAL);
    }
    // A frame cannot be shown before it is decoded. Equal values are fine.
    if (pkt->dts != MX_NOPTS_VALUE && pkt->pts != MX_NOPTS_VALUE && pkt->pts < pkt->dts) {
        char a[32], b[32];
        mx_log(s, MX_LOG_ERROR, "pts (%s) < dts (%s) in stream %d\n", ts_text(a, sizeof(a), pkt->pts),
               ts_text(b, sizeof(b), pkt->dts), st->index);
        return MXERROR(EINVAL);
    }

    // Committed only after both checks have passed. The clock restarts from the packet's own dts
    // but keeps its fraction, so the part of a tick left over from earlier frames is not lost.
    st->cur_dts = pkt->dts;
    st->pts.val = pkt->dts;

    switch (c->codec_type) {
    case MXMEDIA_TYPE_AUDIO: {
        int frame_size = mx_get_audio_frame_duration(c, pkt->size);
        // Falls back on the codec's fixed frame size. The value -1 means the length is unknown,
        // and the clock is then not advanced.
        if (frame_size <= 0)
            frame_size = c->frame_size > 1 ? c->frame_size : -1;
        /* Zero-sized packets at the very start are the encoder's delay. */
        if (frame_size >= 0 && (pkt->size || st->pts.num != st->pts.den >> 1 || st->pts.val))
            frac_add(st->pts, static_cast<int64_t>(st->time_base.den) * frame_size);
        break;
    }
    case MXMEDIA_TYPE_VIDEO:
        // Advances by one codec time base unit. With 1/25 in a 1/90000 stream den is 25, so num
        // goes from 12 to 90012, which carries 3600 ticks and leaves 12.
        frac_add(st->pts, static_cast<int64_t>(st->time_base.den) * c->time_base.num);
        break;
    default:
        break;
    }
    return 0;
}

MxStream *packet_stream(MxFormatContext *s, const MxPacket *pkt)
{
    // The sign is tested first, because the cast would turn a negative index into a large unsigned
    // one.
    if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams) {
        mx_log(s, MX_LOG_ERROR, "Invalid packet stream index: %d\n", pkt->stream_index);
        return nullptr;
    }
    return s->streams[pkt->stream_index];
}

// Declared early because mx_interleaved_write_frame queues borrowed packets through it directly.
int add_to_queue(MxFormatContext *s, MxPacket *pkt, KvInterleaveCompare compare, bool copy, MxPacketList **added);

// Queues in, if there is one, and tries to take the next packet due. The result is positive when
// out holds a packet, 0 when nothing may go out yet, and negative on error.
int interleave_packet(MxFormatContext *s, MxPacket *out, MxPacket *in, int flush)
{
    if (s->oformat->interleave_packet) {
        // The packet is freed here whatever the callback returns, so a muxer's own interleaver
        // must have taken over or copied what it keeps by the time it returns.
        int ret = s->oformat->interleave_packet(s, out, in, flush);
        if (in)
            mx_free_packet(in);
        return ret;
    }
    return kv_interleave_packet_per_dts(s, out, in, flush);
}

/* Writes one packet that the interleaver handed out, then frees it. */
int write_queued(MxFormatContext *s, MxPacket *pkt)
{
    int ret = s->oformat->write_packet(s, pkt);
    // Only packets the muxer accepted are counted. The index is tested again because a muxer's own
    // interleaver may have produced this packet.
    if (ret >= 0 && pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < s->nb_streams)
        s->streams[pkt->stream_index]->nb_frames++;
    mx_free_packet(pkt);
    return ret;
}

} // namespace
} // namespace kv

using namespace kv;

// Creates a context for writing. An explicit oformat wins over the format name, and the file name
// is used for guessing only when both are absent. *avctx is null unless the call succeeds, so a
// failed call leaves the caller nothing to free.
extern "C" int mxformat_alloc_output_context2(MxFormatContext **avctx, const MxOutputFormat *oformat,
                                              const char *format, const char *filename)
{
    if (!avctx)
        return MXERROR(EINVAL);
    *avctx = nullptr;
    MxFormatContext *s = mxformat_alloc_context();
    if (!s) {
        mx_log(nullptr, MX_LOG_ERROR, "Out of memory\n");
        return MXERROR(ENOMEM);
    }
    if (!oformat) {
        if (format) {
            oformat = mx_guess_format(format, nullptr, nullptr);
            if (!oformat) {
                mx_log(s, MX_LOG_ERROR, "Requested output format '%s' is not a suitable output format\n", format);
                mxformat_free_context(s);
                return MXERROR(EINVAL);
            }
        } else {
            oformat = mx_guess_format(nullptr, filename, nullptr);
            if (!oformat) {
                mx_log(s, MX_LOG_ERROR, "Unable to find a suitable output format for '%s'\n",
                       filename ? filename : "");
                mxformat_free_context(s);
                return MXERROR(EINVAL);
            }
        }
    }
    s->oformat = oformat;
    if (oformat->priv_data_size > 0) {
        s->priv_data = mx_mallocz(static_cast<size_t>(oformat->priv_data_size));
        if (!s->priv_data) {
            mx_log(s, MX_LOG_ERROR, "Out of memory\n");
            mxformat_free_context(s);
            return MXERROR(ENOMEM);
        }
        // The class pointer is stored at offset 0, so a private context with a priv_class must
        // have that pointer as its first member. It has to be in place before the defaults are
        // set, since mx_opt_set_defaults is given nothing but the structure.
        if (oformat->priv_class) {
            *static_cast<const MxClass **>(s->priv_data) = oformat->priv_class;
            mx_opt_set_defaults(s->priv_data);
        }
    }
    if (filename)
        mx_strlcpy(s->filename, filename, sizeof(s->filename));
    *avctx = s;
    return 0;
}

// Applies the options, checks the streams, lets the muxer write its header and starts the clocks.
// It works on a copy of the options: on failure the caller's dictionary is untouched, on success
// it is replaced by what the option calls left in the copy.
extern "C" int mxformat_write_header(MxFormatContext *s, MxDictionary **options)
{
    if (!s || !s->oformat)
        return MXERROR(EINVAL);
    MxDictionary *tmp = nullptr;
    int ret = 0;
    if (options && *options && (ret = mx_dict_copy(&tmp, *options, 0)) < 0)
        goto fail;
    if ((ret = mx_opt_set_dict(s, &tmp)) < 0)
        goto fail;
    // Private options can be set now only if the private context exists and carries this format's
    // class. A context whose oformat was assigned by hand has none yet and gets its options
    // further down, after the allocation.
    if (s->priv_data && s->oformat->priv_class &&
        *static_cast<const MxClass **>(s->priv_data) == s->oformat->priv_class &&
        (ret = mx_opt_set_dict(s->priv_data, &tmp)) < 0)
        goto fail;

    if (!s->nb_streams && !(s->oformat->flags & MXFMT_NOSTREAMS)) {
        mx_log(s, MX_LOG_ERROR, "no streams\n");
        ret = MXERROR(EINVAL);
        goto fail;
    }
    for (unsigned i = 0; i < s->nb_streams; i++)
        if ((ret = check_stream(s, s->streams[i])) < 0) {
            if (ret != MXERROR_INVALIDDATA)
                ret = MXERROR(EINVAL);
            goto fail;
        }

    // Reached when the context was not set up by mxformat_alloc_output_context2, or when
    // mx_write_trailer has already released the private context.
    if (!s->priv_data && s->oformat->priv_data_size > 0) {
        s->priv_data = mx_mallocz(static_cast<size_t>(s->oformat->priv_data_size));
        if (!s->priv_data) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        if (s->oformat->priv_class) {
            *static_cast<const MxClass **>(s->priv_data) = s->oformat->priv_class;
            mx_opt_set_defaults(s->priv_data);
            if ((ret = mx_opt_set_dict(s->priv_data, &tmp)) < 0)
                goto fail;
        }
    }

    /* Bit-exact output carries no version text, so that it does not change
     * with every release. */
    if (!(s->nb_streams && (s->streams[0]->codec->flags & MX_CODEC_FLAG_BITEXACT)) &&
        (ret = mx_dict_set(&s->metadata, "encoder", kEncoderIdent, 0)) < 0)
        goto fail;

    if (s->oformat->write_header && (ret = s->oformat->write_header(s)) < 0)
        goto fail;
    // Must follow the muxer's write_header, so that the clocks are built on the time bases as that
    // call leaves them.
    if ((ret = init_clocks(s)) < 0)
        goto fail;

    if (options) {
        mx_dict_free(options);
        *options = tmp;
    } else {
        mx_dict_free(&tmp);
    }
    return 0;
fail:
    // Only the working copy is released. A private context allocated above stays attached to s.
    mx_dict_free(&tmp);
    return ret;
}

// Writes one packet straight away, without the queue, so the caller has to supply packets in the
// order the container needs. The packet is not freed here and stays with the caller.
extern "C" int mx_write_frame(MxFormatContext *s, MxPacket *pkt)
{
    if (!s || !s->oformat)
        return MXERROR(EINVAL);
    // A null packet asks the muxer to flush its own buffers. Formats without MXFMT_ALLOW_FLUSH are
    // not called, and the result is 1.
    if (!pkt)
        return (s->oformat->flags & MXFMT_ALLOW_FLUSH) ? s->oformat->write_packet(s, nullptr) : 1;
    MxStream *st = packet_stream(s, pkt);
    if (!st)
        return MXERROR(EINVAL);
    int ret = compute_pkt_fields2(s, st, pkt);
    // Formats that store no timestamps take the packet even if its timestamps were refused.
    if (ret < 0 && !(s->oformat->flags & MXFMT_NOTIMESTAMPS))
        return ret;
    ret = s->oformat->write_packet(s, pkt);
    if (ret >= 0)
        st->nb_frames++;
    return ret;
}

// Queues one packet, then writes every packet whose turn has come, which may be none or several. A
// null pkt drains the queue completely. On success the result is 0, even when the packet is still
// waiting.
extern "C" int mx_interleaved_write_frame(MxFormatContext *s, MxPacket *pkt)
{
    if (!s || !s->oformat)
        return MXERROR(EINVAL);
    int flush = 0;
    if (pkt) {
        MxStream *st = packet_stream(s, pkt);
        if (!st)
            return MXERROR(EINVAL);
        // Empty audio packets are dropped before the timestamp step, so they move neither cur_dts
        // nor the clock.
        if (st->codec->codec_type == MXMEDIA_TYPE_AUDIO && pkt->size == 0)
            return 0;
        const bool notimestamps = (s->oformat->flags & MXFMT_NOTIMESTAMPS) != 0;
        int ret = compute_pkt_fields2(s, st, pkt);
        if (ret < 0 && !notimestamps)
            return ret;
        // The queue is ordered by dts, so a packet without one has no place in it unless the
        // format ignores timestamps.
        if (pkt->dts == MX_NOPTS_VALUE && !notimestamps)
            return MXERROR(EINVAL);
    } else {
        flush = 1;
    }
    /* A borrowed payload of the default interleaver is queued as it is: a
     * packet that goes out at once is written from the caller's memory, and
     * only one still queued on return needs a copy of its own. */
    MxPacketList *borrowed = nullptr;
    if (pkt && !s->oformat->interleave_packet && pkt->data &&
        (!pkt->destruct || pkt->destruct == mx_destruct_packet_nofree)) {
        const int ret = add_to_queue(s, pkt, kv_interleave_compare_dts, false, &borrowed);
        if (ret < 0)
            return ret;
        // The packet is already in the queue, so the first round of the loop must not add it a
        // second time.
        pkt = nullptr;
    }
    int ret = 0;
    for (;;) {
        MxPacket opkt;
        // Read before the call because the interleaver frees the node it hands out. While borrowed
        // is set no packet is added in the loop, so the node handed out is the one that was head
        // here.
        const MxPacketList *head = s->packet_buffer;
        ret = interleave_packet(s, &opkt, pkt, flush);
        if (ret <= 0)
            break;
        // The borrowed packet is the one going out now, so no copy is needed. Afterwards only the
        // pointer value is compared, never what it pointed to.
        if (head == borrowed)
            borrowed = nullptr;
        pkt = nullptr;
        ret = write_queued(s, &opkt);
        if (ret < 0)
            break;
        // Output errors can stay hidden in the I/O context while write_packet reports success, so
        // they are looked up after each packet.
        if (s->pb && s->pb->error) {
            ret = s->pb->error;
            break;
        }
    }
    // The node is still queued and the caller may reuse its buffer as soon as this function
    // returns, so the payload is copied now. This also happens when the loop ended with an error,
    // since the queue lives on until the trailer.
    if (borrowed) {
        /* On failure the copy leaves the node empty, never pointing at the
         * caller's memory. */
        const int dup = mx_dup_packet(&borrowed->pkt);
        // An error from writing came first and is the one reported.
        if (dup < 0 && ret >= 0)
            ret = dup;
    }
    return ret;
}

// Drains the queue, writes the trailer and releases what the muxer kept per stream and per file.
// The cleanup runs even if writing failed, and the first error is the one returned. The context
// itself is not freed.
extern "C" int mx_write_trailer(MxFormatContext *s)
{
    if (!s || !s->oformat)
        return MXERROR(EINVAL);
    int ret = 0;
    for (;;) {
        MxPacket pkt;
        ret = interleave_packet(s, &pkt, nullptr, 1);
        if (ret <= 0)
            break;
        ret = write_queued(s, &pkt);
        if (ret < 0 || (s->pb && s->pb->error))
            break;
    }
    // An output error ends the drain with ret still at 0 or above, so it is tested separately. The
    // trailer is written only after a drain without errors.
    if (ret >= 0 && !(s->pb && s->pb->error) && s->oformat->write_trailer)
        ret = s->oformat->write_trailer(s);
    /* Whatever stopped the drain, no packet may stay behind in the queue. */
    kv_interleave_free_queue(s);
    if (s->pb)
        mxio_flush(s->pb);
    // Reports an output error, including one raised by the flush just above, unless an earlier
    // step already set a result.
    if (ret == 0)
        ret = s->pb ? s->pb->error : 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        mx_freep(&s->streams[i]->priv_data);
        mx_freep(&s->streams[i]->index_entries);
        // The counters are cleared together with the array, so no later reader takes the null
        // pointer for a filled index.
        s->streams[i]->nb_index_entries = 0;
        s->streams[i]->index_entries_allocated_size = 0;
    }
    /* A drain that failed skipped write_trailer: the muxer's own state goes
     * with its private context all the same. */
    if (s->priv_data && s->oformat->deinit)
        s->oformat->deinit(s);
    // Option values and the muxer's own state live inside the private context, so both are
    // released before the structure itself.
    if (s->priv_data && s->oformat->priv_class)
        mx_opt_free(s->priv_data);
    mx_freep(&s->priv_data);
    return ret;
}

/* ---- Default interleaving ------------------------------------------------ */

namespace kv {
namespace {

/* Queues pkt in the order of compare. An owned payload moves into the queue;
 * a borrowed one is copied, unless copy is false: the caller then makes the
 * copy itself should the node still be queued when the caller's buffer goes. */
int add_to_queue(MxFormatContext *s, MxPacket *pkt, KvInterleaveCompare compare, bool copy, MxPacketList **added)
{
    MxStream *st = s->streams[pkt->stream_index];
    auto *node = static_cast<MxPacketList *>(mx_mallocz(sizeof(MxPacketList)));
    if (!node)
        return MXERROR(ENOMEM);
    // Copies the structure only. Until the payload is duplicated or handed over below, both
    // packets point at the same memory.
    node->pkt = *pkt;
    int ret = copy ? mx_dup_packet(&node->pkt) : 0;
    if (ret < 0) {
        mx_free(node);
        return ret;
    }
    const bool owned = pkt->destruct && pkt->destruct != mx_destruct_packet_nofree;
    // With copy set, an unchanged destruct means the node took over the payload itself, while a
    // changed one means it got its own. After a takeover the caller's packet gives up its
    // destructor and side data, otherwise both would be released twice. Its data pointer stays
    // readable.
    if (copy ? node->pkt.destruct == pkt->destruct : owned) {
        pkt->destruct = nullptr;
        pkt->side_data = nullptr;
        pkt->side_data_elems = 0;
    }

    // The search starts behind the stream's own last packet, so packets of one stream keep their
    // arrival order whatever compare says, and the part of the queue before it is not scanned.
    MxPacketList **next_point = st->last_in_packet_buffer ? &st->last_in_packet_buffer->next : &s->packet_buffer;
    const bool chunked = s->max_chunk_size || s->max_chunk_duration;
    bool placed = false;
    if (*next_point) {
        bool joined = false;
        if (chunked) {
            /* Zero limits wrap to the largest unsigned value and never end
             * a chunk. */
            const uint64_t max_dur = static_cast<uint64_t>(
                mx_rescale_q_rnd(s->max_chunk_duration, MX_TIME_BASE_Q, st->time_base, MX_ROUND_UP));
            // The packet joins the stream's current chunk while both totals stay below their
            // limits. With max_chunk_size 1000 a total of 999 still fits and 1000 starts a new
            // chunk.
            if (static_cast<uint64_t>(st->interleaver_chunk_size + pkt->size) <=
                    static_cast<uint64_t>(static_cast<unsigned>(s->max_chunk_size) - 1U) &&
                static_cast<uint64_t>(st->interleaver_chunk_duration + pkt->duration) <= max_dur - 1U) {
                st->interleaver_chunk_size += pkt->size;
                st->interleaver_chunk_duration += pkt->duration;
                joined = true;
            } else {
                st->interleaver_chunk_size = st->interleaver_chunk_duration = 0;
                node->pkt.flags |= KV_PKT_FLAG_CHUNK_START;
            }
        }
        // A joining packet goes directly behind the stream's last one without any comparison,
        // which keeps the chunk in one piece.
        if (joined) {
            placed = true;
        } else if (compare(s, &s->packet_buffer_end->pkt, &node->pkt)) {
            // Stops at the first entry that belongs after the new packet. With chunking on, only
            // entries that start a chunk are considered, so a packet never lands inside another
            // stream's chunk.
            while (*next_point && ((chunked && !((*next_point)->pkt.flags & KV_PKT_FLAG_CHUNK_START)) ||
                                   !compare(s, &(*next_point)->pkt, &node->pkt)))
                next_point = &(*next_point)->next;
            // With chunking the walk can reach the end without finding a chunk start, and the
            // packet then becomes the new tail.
            placed = *next_point != nullptr;
        } else {
            // The usual case: the packet does not belong before the tail, so it is appended
            // without a walk.
            next_point = &s->packet_buffer_end->next;
        }
    }
    if (!placed)
        s->packet_buffer_end = node;
    node->next = *next_point;
    *next_point = node;
    st->last_in_packet_buffer = node;
    if (added)
        *added = node;
    return 0;
}

} // namespace
} // namespace kv

// Entry point for interleavers with an ordering of their own. Borrowed payloads are always copied
// here, and pkt->stream_index must already be valid because it is used unchecked.
extern "C" int kv_interleave_add_packet(MxFormatContext *s, MxPacket *pkt, KvInterleaveCompare compare)
{
    return add_to_queue(s, pkt, compare, true, nullptr);
}

namespace {

/* dts in microseconds; a missing dts (muxers without timestamps) sorts first. */
int64_t dts_us(const MxPacket *pkt, const MxStream *st)
{
    if (pkt->dts == MX_NOPTS_VALUE)
        return INT64_MIN;
    return mx_rescale_q(pkt->dts, st->time_base, MX_TIME_BASE_Q);
}

} // namespace

// Returns nonzero if pkt has to go before next, which is already queued. In equal time bases a
// queued dts of 100 and a new one of 50 give 1. Equal times are settled by the lower stream index,
// which keeps the order the same from run to run.
extern "C" int kv_interleave_compare_dts(MxFormatContext *s, MxPacket *next, MxPacket *pkt)
{
    const MxStream *st = s->streams[pkt->stream_index];
    const MxStream *st2 = s->streams[next->stream_index];
    int comp;
    // A missing dts is a marker and cannot be rescaled, so the raw values are compared. Two
    // missing ones count as equal.
    if (next->dts == MX_NOPTS_VALUE || pkt->dts == MX_NOPTS_VALUE)
        comp = (next->dts > pkt->dts) - (next->dts < pkt->dts);
    else
        comp = mx_compare_ts(next->dts, st2->time_base, pkt->dts, st->time_base);
    const bool audio = st->codec->codec_type == MXMEDIA_TYPE_AUDIO;
    const bool audio2 = st2->codec->codec_type == MXMEDIA_TYPE_AUDIO;
    // Audio is sorted as if it were audio_preload microseconds earlier. With 500000, audio at 1.2
    // s counts as 0.7 s and goes ahead of video at 1.0 s. Between two packets of the same kind the
    // shift would cancel out, so it is skipped.
    if (s->audio_preload && audio != audio2 && next->dts != MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE) {
        const int64_t preload = s->audio_preload;
        int64_t ts = dts_us(pkt, st) - preload * audio;
        int64_t ts2 = dts_us(next, st2) - preload * audio2;
        if (ts == ts2) {
            /* Same microsecond: decide on the exact times. The products
             * need more than 64 bits. */
            using i128 = __int128;
            const i128 d = (i128(pkt->dts) * st->time_base.num * MX_TIME_BASE - i128(preload) * audio * st->time_base.den) *
                               st2->time_base.den -
                           (i128(next->dts) * st2->time_base.num * MX_TIME_BASE -
                            i128(preload) * audio2 * st2->time_base.den) *
                               st->time_base.den;
            // d is the time of pkt minus that of next, so the signs are swapped to match comp,
            // where a positive value puts pkt first.
            comp = (d < 0) - (d > 0);
        } else {
            comp = (ts2 > ts) - (ts2 < ts);
        }
    }
    if (comp == 0)
        return pkt->stream_index < next->stream_index;
    return comp > 0;
}

// Adds pkt if there is one and hands out the head of the queue once no earlier packet can be
// expected. It returns 1 with out filled, 0 with out empty, or a negative error. Each call
// releases at most one packet, so callers loop.
extern "C" int kv_interleave_packet_per_dts(MxFormatContext *s, MxPacket *out, MxPacket *pkt, int flush)
{
    if (pkt) {
        int ret = kv_interleave_add_packet(s, pkt, kv_interleave_compare_dts);
        if (ret < 0)
            return ret;
    }
    unsigned stream_count = 0, noninterleaved_count = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (s->streams[i]->last_in_packet_buffer)
            ++stream_count;
        else if (s->streams[i]->codec->codec_type == MXMEDIA_TYPE_SUBTITLE)
            ++noninterleaved_count;
    }
    // Every stream has a packet waiting and dts does not fall within a stream, so nothing still to
    // come can belong before the head.
    if (s->nb_streams == stream_count) {
        flush = 1;
    } else if (!flush && s->packet_buffer) {
        const MxPacket *head = &s->packet_buffer->pkt;
        const int64_t head_us = dts_us(head, s->streams[head->stream_index]);
        // Starts below any real gap. The wider type is needed because the difference of two 64-bit
        // times can overflow.
        __int128 delta_dts = INT64_MIN;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const MxStream *st = s->streams[i];
            if (!st->last_in_packet_buffer || head_us == INT64_MIN)
                continue;
            const int64_t last_us = dts_us(&st->last_in_packet_buffer->pkt, st);
            if (last_us != INT64_MIN)
                delta_dts = MXMAX(delta_dts, __int128(last_us) - head_us);
        }
        // Only subtitle streams are empty here, and they may stay silent for long. With the head
        // at 1 s and the newest queued packet at 21.5 s the gap is 20.5 s and the head is
        // released. A gap of exactly 20 s still waits.
        if (s->nb_streams == stream_count + noninterleaved_count && delta_dts > kMaxInterleaveGap) {
            mx_log(s, MX_LOG_DEBUG, "flushing with %u noninterleaved\n", noninterleaved_count);
            flush = 1;
        }
    }
    if (flush && s->packet_buffer) {
        MxPacketList *node = s->packet_buffer;
        *out = node->pkt;
        s->packet_buffer = node->next;
        if (!s->packet_buffer)
            s->packet_buffer_end = nullptr;
        MxStream *st = s->streams[out->stream_index];
        // The stream has nothing left in the queue. A stale pointer would make add_to_queue link
        // the next packet to the freed node.
        if (st->last_in_packet_buffer == node)
            st->last_in_packet_buffer = nullptr;
        // The payload now belongs to out, so only the node is freed, not the packet in it.
        mx_free(node);
        return 1;
    }
    mx_init_packet(out);
    out->data = nullptr;
    out->size = 0;
    return 0;
}

// Frees all queued packets with their payloads and leaves the queue ready for use again. The tail
// and the per-stream pointers refer to the same nodes and have to be cleared with it.
extern "C" void kv_interleave_free_queue(MxFormatContext *s)
{
    while (MxPacketList *node = s->packet_buffer) {
        s->packet_buffer = node->next;
        mx_free_packet(&node->pkt);
        mx_free(node);
    }
    s->packet_buffer_end = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++)
        s->streams[i]->last_in_packet_buffer = nullptr;
}

// Passes a packet of src on to a stream of dst, as a muxer does that writes through another one.
// The work is done on a local copy of the structure, so the caller's packet keeps its index and
// timestamps and remains the owner of the payload.
extern "C" int kv_write_chained(MxFormatContext *dst, int dst_stream, MxPacket *pkt, MxFormatContext *src)
{
    if (dst_stream < 0 || static_cast<unsigned>(dst_stream) >= dst->nb_streams || pkt->stream_index < 0 ||
        static_cast<unsigned>(pkt->stream_index) >= src->nb_streams)
        return MXERROR(EINVAL);
    MxPacket local = *pkt;
    const MxRational src_tb = src->streams[pkt->stream_index]->time_base;
    const MxRational dst_tb = dst->streams[dst_stream]->time_base;
    local.stream_index = dst_stream;
    // Missing timestamps are passed on as missing, since rescaling would turn the marker into an
    // ordinary number. A pts of 40 in 1/1000 becomes 3600 in 1/90000.
    if (pkt->pts != MX_NOPTS_VALUE)
        local.pts = mx_rescale_q(pkt->pts, src_tb, dst_tb);
    if (pkt->dts != MX_NOPTS_VALUE)
        local.dts = mx_rescale_q(pkt->dts, src_tb, dst_tb);
    return mx_write_frame(dst, &local);
}

// Adds a stream to each program with the given id. Programs that already list it are left alone,
// and if no program has the id nothing happens.
extern "C" void kv_program_add_stream_index(MxFormatContext *s, int progid, unsigned int idx)
{
    if (idx >= s->nb_streams) {
        mx_log(s, MX_LOG_ERROR, "stream index %d is not valid\n", static_cast<int>(idx));
        return;
    }
    for (unsigned i = 0; i < s->nb_programs; i++) {
        MxProgram *program = s->programs[i];
        if (program->id != progid)
            continue;
        bool listed = false;
        for (unsigned j = 0; j < program->nb_stream_indexes; j++)
            listed |= program->stream_index[j] == idx;
        if (listed)
            continue;
        auto *grown = static_cast<unsigned *>(
            mx_realloc(program->stream_index, sizeof(unsigned) * (program->nb_stream_indexes + 1)));
        // The program still holds its old array and count at this point, because both are updated
        // only after the allocation has succeeded.
        if (!grown)
            return;
        program->stream_index = grown;
        program->stream_index[program->nb_stream_indexes++] = idx;
    }
}
