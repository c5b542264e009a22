// The demuxing core: opening an input, reading raw packets with codec
// probing, parsing raw streams into frames, filling in missing timestamps
// and durations, and closing.
//
// Streams whose time origin is not known yet count decoding times from
// RELATIVE_TS_BASE; the first real decoding time shifts them to real ones,
// and mx_read_frame strips the base from whatever is still relative.

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parser.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace kv {
namespace {

// Additions on timestamps wrap instead of overflowing: hostile inputs may
// carry any 64-bit value.
constexpr int64_t add_ts(int64_t a, int64_t b)
{
    // The sum is formed in unsigned arithmetic, where overflow is defined to wrap, and then cast
    // back, so INT64_MAX plus 1 comes out as INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

constexpr int64_t sub_ts(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// delta * num / den, truncated, without overflow in the product.
int64_t scale_delta(int delta, int64_t num, int64_t den)
{
    // A negative numerator gives a zero offset and does not reach the rescale. The caller,
    // compute_pkt_fields, has already checked that den is above zero.
    if (num < 0)
        return 0;
    return mx_rescale_rnd(delta, num, den, MX_ROUND_ZERO);
}

// Distance between two timestamps. INT64_MIN has no positive counterpart in 64 bits, so that one
// difference is reported as INT64_MAX.
constexpr int64_t abs_diff(int64_t a, int64_t b)
{
    const int64_t d = sub_ts(a, b);
    return d == INT64_MIN ? INT64_MAX : (d < 0 ? -d : d);
}

// Text of a timestamp for messages.
struct TsText {
    // The longest 64-bit value takes 20 characters and a terminator, so 32 bytes hold it. The text
    // lives inside the object: a temporary passed as TsText(x).buf stays valid until the end of
    // the full expression, which covers the mx_log call but nothing after it.
    char buf[32];
    explicit TsText(int64_t ts)
    {
        if (ts == MX_NOPTS_VALUE)
            std::snprintf(buf, sizeof(buf), "NOPTS");
        else
            std::snprintf(buf, sizeof(buf), "%" PRId64, ts);
    }
};

// Walks parse_queue and packet_buffer as if they were one list. The tail of the parse queue leads
// on to the head of packet_buffer, and the tail of packet_buffer ends the walk.
MxPacketList *next_queued(MxFormatContext *s, MxPacketList *pktl)
{
    if (pktl->next)
        return pktl->next;
    if (pktl == s->parse_queue_end)
        return s->packet_buffer;
    return nullptr;
}

// Start of that joint walk: with an empty parse queue it begins directly in packet_buffer, and it
// is null when both are empty.
MxPacketList *first_queued(MxFormatContext *s)
{
    return s->parse_queue ? s->parse_queue : s->packet_buffer;
}

// Takes the first packet off a list. The struct is copied out and just the list node is freed, so
// the payload now belongs to the caller. An empty list gives EAGAIN and leaves pkt as it was.
int read_from_packet_buffer(MxPacketList **head, MxPacketList **tail, MxPacket *pkt)
{
    MxPacketList *pktl = *head;
    if (!pktl)
        return MXERROR(EAGAIN);
    *pkt = pktl->pkt;
    *head = pktl->next;
    // The tail must not keep pointing at the node that is freed next, since next_queued compares
    // nodes with it.
    if (!*head)
        *tail = nullptr;
    mx_free(pktl);
    return 0;
}

// Tells whether each frame can be decoded by itself, in which case compute_pkt_fields flags the
// packet as a key frame whatever the demuxer said. Audio counts as such in general, video just for
// the listed codecs.
bool is_intra_only(const MxCodecContext *c)
{
    if (c->codec_type == MXMEDIA_TYPE_AUDIO)
        return true;
    if (c->codec_type != MXMEDIA_TYPE_VIDEO)
        return false;
    switch (c->codec_id) {
    case MX_CODEC_ID_MJPEG:
    case MX_CODEC_ID_MJPEGB:
    case MX_CODEC_ID_LJPEG:
    case MX_CODEC_ID_RAWVIDEO:
    case MX_CODEC_ID_DVVIDEO:
    case MX_CODEC_ID_HUFFYUV:
    case MX_CODEC_ID_ASV1:
    case MX_CODEC_ID_ASV2:
    case MX_CODEC_ID_VCR1:
    case MX_CODEC_ID_MDEC:
    case MX_CODEC_ID_KVVHUFF:
    case MX_CODEC_ID_J2K:
    case MX_CODEC_ID_DNXHD:
    case MX_CODEC_ID_V210:
    case MX_CODEC_ID_PRORES:
    case MX_CODEC_ID_UTVIDEO:
        return true;
    default:
        return false;
    }
}

// Shifts the queued packets of a stream from relative to real time once its
// first real decoding time is known.
void update_initial_timestamps(MxFormatContext *s, int stream_index, int64_t dts, int64_t pts)
{
    MxStream *st = s->streams[stream_index];
    // The shift happens once per stream: it needs an unset first_dts, a running count in cur_dts,
    // and a dts that is real and not itself counted from the base.
    if (st->first_dts != MX_NOPTS_VALUE || dts == MX_NOPTS_VALUE || st->cur_dts == MX_NOPTS_VALUE ||
        kv_is_relative(dts))
        return;
    // The distance of cur_dts from the base is the time already counted, so the stream began that
    // much before dts. With 3000 ticks counted and a real dts of 10000, first_dts becomes 7000,
    // and a queued packet at base + 1000 moves to 8000.
    st->first_dts = sub_ts(dts, sub_ts(st->cur_dts, RELATIVE_TS_BASE));
    st->cur_dts = dts;
    const int64_t shift = sub_ts(st->first_dts, RELATIVE_TS_BASE);
    // This pts is a local copy used for the start time below. The caller's packet is not changed
    // through it.
    if (kv_is_relative(pts))
        pts = add_ts(pts, shift);
    for (MxPacketList *pktl = first_queued(s); pktl; pktl = next_queued(s, pktl)) {
        if (pktl->pkt.stream_index != stream_index)
            continue;
        if (kv_is_relative(pktl->pkt.pts))
            pktl->pkt.pts = add_ts(pktl->pkt.pts, shift);
        if (kv_is_relative(pktl->pkt.dts))
            pktl->pkt.dts = add_ts(pktl->pkt.dts, shift);
        // The first queued packet of the stream that has a pts sets the start time. If there is
        // none, the packet that triggered the shift sets it after the loop.
        if (st->start_time == MX_NOPTS_VALUE && pktl->pkt.pts != MX_NOPTS_VALUE)
            st->start_time = pktl->pkt.pts;
    }
    if (st->start_time == MX_NOPTS_VALUE)
        st->start_time = pts;
}

// Gives queued packets of a stream that carry no timestamps the decoding
// times that a known frame duration implies.
void update_initial_durations(MxFormatContext *s, MxStream *st, int stream_index, int duration)
{
    MxPacketList *pktl = first_queued(s);
    // There are two starting points. With first_dts unknown the count runs from the relative base,
    // and with first_dts known it is first stepped back by one duration for each untimed packet
    // ahead of the timed one.
    int64_t cur_dts = RELATIVE_TS_BASE;

    // For example, first_dts 9000 with two untimed packets in front and a duration of 3000 steps
    // back to 3000. The second loop then gives those packets 3000 and 6000, and stops at the one
    // that has 9000.
    if (st->first_dts != MX_NOPTS_VALUE) {
        cur_dts = st->first_dts;
        for (; pktl; pktl = next_queued(s, pktl)) {
            if (pktl->pkt.stream_index != stream_index)
                continue;
            if (pktl->pkt.pts != pktl->pkt.dts || pktl->pkt.dts != MX_NOPTS_VALUE || pktl->pkt.duration)
                break;
            cur_dts = sub_ts(cur_dts, duration);
        }
        // The count back rests on the first timed packet in the queue being the one that set
        // first_dts. If another time or a bare duration comes first, the steps would lead nowhere,
        // so nothing is changed.
        if (pktl && pktl->pkt.dts != st->first_dts) {
            mx_log(s, MX_LOG_DEBUG, "first_dts %s not matching first dts %s in que\n", TsText(st->first_dts).buf,
                   TsText(pktl->pkt.dts).buf);
            return;
        }
        if (!pktl) {
            mx_log(s, MX_LOG_DEBUG, "first_dts %s but no packet with dts in ques\n", TsText(st->first_dts).buf);
            return;
        }
        pktl = first_queued(s);
        // The stream now starts at the earlier time. The second loop compares against this new
        // value, which is how it recognises a packet with its own dts and stops there.
        st->first_dts = cur_dts;
    } else if (st->cur_dts != RELATIVE_TS_BASE) {
        // Counting from the base is right just while cur_dts still stands there. Once it has
        // moved, the same times would be given out twice.
        return;
    }

    for (; pktl; pktl = next_queued(s, pktl)) {
        if (pktl->pkt.stream_index != stream_index)
            continue;
        // Packets are filled up to the first one of this stream that has differing times, a dts
        // other than first_dts, or a duration of its own.
        if (pktl->pkt.pts != pktl->pkt.dts ||
            (pktl->pkt.dts != MX_NOPTS_VALUE && pktl->pkt.dts != st->first_dts) || pktl->pkt.duration)
            break;
        pktl->pkt.dts = cur_dts;
        // With reordering the pts is not known from the dts, so it stays unset in that case.
        if (!st->codec->has_b_frames)
            pktl->pkt.pts = cur_dts;
        pktl->pkt.duration = duration;
        cur_dts = add_ts(pktl->pkt.dts, pktl->pkt.duration);
    }
    // Reaching the end of the queue means that no packet of this stream broke the run, so the next
    // packet continues from here. After an early stop the stream's count is left alone.
    if (!pktl)
        st->cur_dts = cur_dts;
}

// frame_duration: the demuxer's duration of the frame when pkt has none
// (a parsed frame), used to place the first reordered decoding times.
void compute_pkt_fields(MxFormatContext *s, MxStream *st, MxCodecParserContext *pc, MxPacket *pkt,
                        int frame_duration = 0)
{
    // This leaves the packet exactly as the demuxer or parser made it, which also means that
    // intra-only codecs get no key flag here.
    if (s->flags & MXFMT_FLAG_NOFILLIN)
        return;
    // The dts is dropped just where a pts remains from which the steps below can derive a new one.
    if ((s->flags & MXFMT_FLAG_IGNDTS) && pkt->pts != MX_NOPTS_VALUE)
        pkt->dts = MX_NOPTS_VALUE;

    MxCodecContext *codec = st->codec;
    const bool h264 = codec->codec_id == MX_CODEC_ID_H264;
    // One B picture is enough to show that the stream reorders frames, so the delay rises to 1 and
    // stays there for the packets that follow.
    if (!h264 && pc && pc->pict_type == MX_PICTURE_TYPE_B)
        codec->has_b_frames = 1;
    const int delay = codec->has_b_frames;
    // In a stream with B frames, any other picture is shown after it is decoded. Without a parser
    // the picture type is unknown, and the comparison of pts and dts further down has to tell.
    bool presentation_delayed = delay && pc && pc->pict_type != MX_PICTURE_TYPE_B;

    // Detects a dts from before the counter wrapped beside a pts from after it. With 33 bits, dts
    // 8589934000 and pts 500 differ by more than half the range, so the dts becomes 8589934000 -
    // 2^33 = -592, just below the pts.
    if (pkt->pts != MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE && st->pts_wrap_bits > 0 && st->pts_wrap_bits < 63 &&
        sub_ts(pkt->dts, int64_t{1} << (st->pts_wrap_bits - 1)) > pkt->pts)
        pkt->dts = sub_ts(pkt->dts, int64_t{1} << st->pts_wrap_bits);

    // Some MPEG-2 in MPEG-PS lacks dts: both are equal then, and the dts is
    // the one to drop.
    if (delay == 1 && pkt->dts == pkt->pts && pkt->dts != MX_NOPTS_VALUE && presentation_delayed) {
        mx_log(s, MX_LOG_DEBUG, "invalid dts/pts combination %" PRId64 "\n", pkt->dts);
        pkt->dts = MX_NOPTS_VALUE;
    }

    if (pkt->duration == 0) {
        int num = 0, den = 0;
        kv_compute_frame_duration(&num, &den, st, pc, pkt);
        // num/den is the frame's duration in seconds, turned into time base units: 1/25 s in a
        // 1/90000 time base gives 3600. A frame shorter than one tick rounds down to 0, which the
        // rest of the code reads as unknown.
        if (num && den)
            pkt->duration = static_cast<int>(mx_rescale_rnd(1, num * int64_t{st->time_base.den},
                                                            den * int64_t{st->time_base.num}, MX_ROUND_DOWN));
    }
    // A duration found now can also place the untimed packets that wait in the queues. With both
    // queues empty there is nothing to place.
    if (pkt->duration != 0 && (s->packet_buffer || s->parse_queue))
        update_initial_durations(s, st, pkt->stream_index, pkt->duration);

    // Demuxers that give timestamps at packet boundaries only: move them by
    // the frame's byte offset at the rate that this frame implies.
    if (pc && st->need_parsing == MXSTREAM_PARSE_TIMESTAMPS && pkt->size) {
        // A frame that starts 500 bytes in, with size 2000 and duration 3600, is moved by 500 *
        // 3600 / 2000 = 900 ticks. The size test above also keeps the divisor from being zero.
        const int64_t offset = mx_rescale(pc->offset, pkt->duration, pkt->size);
        if (pkt->pts != MX_NOPTS_VALUE)
            pkt->pts = add_ts(pkt->pts, offset);
        if (pkt->dts != MX_NOPTS_VALUE)
            pkt->dts = add_ts(pkt->dts, offset);
    }

    // Parsers that read timing from the bitstream give offsets in codec time base units, and
    // num/den converts them to stream units. With a codec time base of 1/50 and a stream time base
    // of 1/90000, an offset of 2 is 3600 ticks. A negative dts_sync_point means there is no such
    // information.
    if (pc && pc->dts_sync_point >= 0) {
        const int64_t den = codec->time_base.den * int64_t{st->time_base.num};
        if (den > 0) {
            const int64_t num = codec->time_base.num * int64_t{st->time_base.den};
            if (pkt->dts != MX_NOPTS_VALUE) {
                // With a dts at hand the offset is taken off to find the reference point. Without
                // one, the branch below adds the offset to the stored reference to get the missing
                // dts.
                st->reference_dts = sub_ts(pkt->dts, scale_delta(pc->dts_ref_dts_delta, num, den));
                pkt->pts = add_ts(pkt->dts, scale_delta(pc->pts_dts_delta, num, den));
            } else if (st->reference_dts != MX_NOPTS_VALUE) {
                pkt->dts = add_ts(st->reference_dts, scale_delta(pc->dts_ref_dts_delta, num, den));
                pkt->pts = add_ts(pkt->dts, scale_delta(pc->pts_dts_delta, num, den));
            }
            // A frame that is itself a sync point becomes the reference for the following frames.
            // This must come after its own dts was worked out from the previous reference.
            if (pc->dts_sync_point > 0)
                st->reference_dts = pkt->dts;
        }
    }

    // A pts beyond the dts proves the delay even when no parser gave a picture type.
    if (pkt->dts != MX_NOPTS_VALUE && pkt->pts != MX_NOPTS_VALUE && pkt->pts > pkt->dts)
        presentation_delayed = true;

    // H.264 is left out: its delay and has_b_frames are not known reliably
    // here.
    if ((delay == 0 || (delay == 1 && pc)) && !h264) {
        if (presentation_delayed) {
            if (pkt->dts == MX_NOPTS_VALUE)
                pkt->dts = st->last_IP_pts;
            // Called before the fallback to cur_dts, so that the stream's origin comes from a time
            // found in the packets and not from the running count.
            update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts);
            if (pkt->dts == MX_NOPTS_VALUE)
                pkt->dts = st->cur_dts;
            // The dts advances by the duration of the frame being shown,
            // which is the last I or P frame.
            if (st->last_IP_duration == 0)
                st->last_IP_duration = pkt->duration;
            if (pkt->dts != MX_NOPTS_VALUE)
                st->cur_dts = add_ts(pkt->dts, st->last_IP_duration);
            st->last_IP_duration = pkt->duration;
            st->last_IP_pts = pkt->pts;
        } else if (pkt->pts != MX_NOPTS_VALUE || pkt->dts != MX_NOPTS_VALUE || pkt->duration) {
            const int duration = pkt->duration;
            if (pkt->pts != MX_NOPTS_VALUE && duration) {
                // cur_dts is where this frame is expected, and one duration less is where the last
                // one was. With duration 3600, cur_dts 90000 and pts 86500, the distances are 100
                // and 3500. As 100 is below 3600 / 8 = 450, the pts repeats the last frame's time
                // and moves to 90100.
                const int64_t old_diff = abs_diff(sub_ts(st->cur_dts, duration), pkt->pts);
                const int64_t new_diff = abs_diff(st->cur_dts, pkt->pts);
                if (old_diff < new_diff && old_diff < (duration >> 3) && codec->codec_type == MXMEDIA_TYPE_VIDEO &&
                    (!std::strcmp(s->iformat->name, "mpeg") || !std::strcmp(s->iformat->name, "mpegts"))) {
                    pkt->pts = add_ts(pkt->pts, duration);
                    mx_log(s, MX_LOG_WARNING, "Adjusting PTS forward\n");
                }
            }
            // Presentation is not delayed: pts and dts are the same.
            if (pkt->pts == MX_NOPTS_VALUE)
                pkt->pts = pkt->dts;
            // As in the delayed case, this comes before the cur_dts fallback. The pts is passed
            // for both arguments because the two times are equal here.
            update_initial_timestamps(s, pkt->stream_index, pkt->pts, pkt->pts);
            if (pkt->pts == MX_NOPTS_VALUE)
                pkt->pts = st->cur_dts;
            pkt->dts = pkt->pts;
            if (pkt->pts != MX_NOPTS_VALUE)
                st->cur_dts = add_ts(pkt->pts, duration);
        }
    }

    // The delay is used as an index into pts_buffer below, so values outside its range skip the
    // reordering altogether.
    if (pkt->pts != MX_NOPTS_VALUE && delay >= 0 && delay <= MX_MAX_REORDER_DELAY) {
        // A reordered H.264 stream that carries presentation times only:
        // its first frames decode before the first one shown, so the empty
        // slots start one frame apart below that one's pts. (The dts found
        // are then rising and never above the pts.)
        const int64_t step = pkt->duration > 0 ? pkt->duration : frame_duration;
        // Slots 1 and delay both being unset shows that no frame has been buffered yet. With delay
        // 2, step 3600 and pts 10000, the slots become 2800 and 6400. This frame then gets dts
        // 2800 and the next one at most 6400.
        if (h264 && delay > 0 && step > 0 && pkt->dts == MX_NOPTS_VALUE && st->pts_buffer[delay] == MX_NOPTS_VALUE &&
            st->pts_buffer[1] == MX_NOPTS_VALUE) {
            for (int i = 1; i <= delay; i++)
                st->pts_buffer[i] = sub_ts(pkt->pts, step * (delay + 1 - i));
        }
        // Slot 0 holds the smallest pts, which the previous frame has already used up, so it can
        // be overwritten. The new value is then moved up until the slots are in rising order.
        st->pts_buffer[0] = pkt->pts;
        for (int i = 0; i < delay && st->pts_buffer[i] > st->pts_buffer[i + 1]; i++) {
            const int64_t t = st->pts_buffer[i];
            st->pts_buffer[i] = st->pts_buffer[i + 1];
            st->pts_buffer[i + 1] = t;
        }
        // The smallest of the last delay + 1 presentation times is the decoding time, because a
        // frame waits for at most delay later ones before it is shown.
        if (pkt->dts == MX_NOPTS_VALUE)
            pkt->dts = st->pts_buffer[0];
        // H.264 skipped the block above that sets the stream's origin, so this is done here, once
        // the buffer has given a dts.
        if (h264)
            update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts);
        // The count moves forward here and not back, so a packet with an earlier dts does not
        // disturb it.
        if (pkt->dts > st->cur_dts)
            st->cur_dts = pkt->dts;
    }

    if (is_intra_only(codec))
        pkt->flags |= MX_PKT_FLAG_KEY;
    if (pc)
        pkt->convergence_duration = pc->convergence_duration;
}

// Both callers test the key flag first, so the entry can be marked as a key frame without another
// check.
void add_generic_index_entry(MxFormatContext *s, MxStream *st, int64_t pos, int64_t dts)
{
    kv_reduce_index(s, st->index);
    mx_add_index_entry(st, pos, dts, 0, 0, MXINDEX_KEYFRAME);
}

// Feeds a packet (or, for NULL, the end of the stream) to the stream's
// parser and queues the frames it gives. The packet is freed.
int parse_packet(MxFormatContext *s, MxPacket *pkt, int stream_index)
{
    MxStream *st = s->streams[stream_index];
    // An empty packet takes the place of the null one, so the loop needs no null tests. Comparing
    // pkt with its address is how the rest of the method recognises a flush.
    MxPacket flush_pkt{};
    const uint8_t *data = pkt ? pkt->data : nullptr;
    int size = pkt ? pkt->size : 0;
    int ret = 0;
    bool got_output = false;
    const int pkt_duration = pkt ? pkt->duration : 0;
    // Packets with decoding times only (AVI) carry no pts a reorder delay
    // could order; such streams keep the delay they had.
    const bool dts_only = pkt && pkt->pts == MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE;
    const int b_frames_before = st->codec->has_b_frames;
    // The loop counts size down, so the original value is kept to tell whether a frame makes up
    // the whole packet.
    const int whole_size = size;

    if (!pkt) {
        mx_init_packet(&flush_pkt);
        pkt = &flush_pkt;
        // Makes the loop run at least once in a flush. It then goes on until the parser has no
        // more frames to give.
        got_output = true;
    } else if (!size && (st->parser->flags & MX_PARSER_FLAG_COMPLETE_FRAMES)) {
        // Zero-size synchronisation packets survive.
        compute_pkt_fields(s, st, st->parser, pkt);
    }

    while (size > 0 || (pkt == &flush_pkt && got_output)) {
        MxPacket out_pkt{};
        mx_init_packet(&out_pkt);
        uint8_t *out_data = nullptr;
        int out_size = 0;
        const int len = mx_parser_parse2(st->parser, st->codec, &out_data, &out_size, data, size, pkt->pts,
                                         pkt->dts, pkt->pos);
        if (len < 0) {
            ret = len;
            break;
        }
        // The parser works on the same codec context and may have changed the delay. It is put
        // back before compute_pkt_fields reads it.
        if (dts_only && st->codec->codec_id == MX_CODEC_ID_H264)
            st->codec->has_b_frames = b_frames_before;
        // The packet's times and position are handed to the parser once. If a second frame comes
        // out of the same packet, it must not receive them again.
        pkt->pts = pkt->dts = MX_NOPTS_VALUE;
        pkt->pos = -1;
        data += len;
        size -= len;
        got_output = out_size != 0;
        if (!out_size) {
            if (!len && pkt != &flush_pkt)
                break; // a parser that neither consumes nor outputs would loop
            continue;
        }
        out_pkt.data = out_data;
        out_pkt.size = out_size;

        MxCodecParserContext *pc = st->parser;
        out_pkt.duration = 0;
        // pc->duration counts samples for audio and codec time base units otherwise. For example,
        // 1024 samples at 48000 Hz are 1920 ticks of 1/90000. Without a valid rate it stays 0, and
        // compute_pkt_fields looks for another source.
        if (st->codec->codec_type == MXMEDIA_TYPE_AUDIO) {
            if (st->codec->sample_rate > 0)
                out_pkt.duration = static_cast<int>(
                    mx_rescale_q_rnd(pc->duration, MxRational{1, st->codec->sample_rate}, st->time_base, MX_ROUND_DOWN));
        } else if (st->codec->time_base.num != 0 && st->codec->time_base.den != 0) {
            out_pkt.duration =
                static_cast<int>(mx_rescale_q_rnd(pc->duration, st->codec->time_base, st->time_base, MX_ROUND_DOWN));
        }
        out_pkt.stream_index = st->index;
        out_pkt.pts = pc->pts;
        out_pkt.dts = pc->dts;
        out_pkt.pos = pc->pos;
        // One packet of a raw stream can hold several frames, so each one takes its own offset
        // instead of the packet's position.
        if (st->need_parsing == MXSTREAM_PARSE_FULL_RAW)
            out_pkt.pos = pc->frame_offset;
        // A key_frame of -1 means that the parser cannot tell. The picture type then decides, and
        // if that is missing too, the demuxer's flag does. A value of 0 is a definite no and
        // overrides the demuxer.
        if (pc->key_frame == 1 || (pc->key_frame == -1 && pc->pict_type == MX_PICTURE_TYPE_I))
            out_pkt.flags |= MX_PKT_FLAG_KEY;
        if (pc->key_frame == -1 && pc->pict_type == MX_PICTURE_TYPE_NONE && (pkt->flags & MX_PKT_FLAG_KEY))
            out_pkt.flags |= MX_PKT_FLAG_KEY;

        // The demuxer's duration describes this frame just when the frame is the entire packet. It
        // goes in as a separate argument so that out_pkt.duration stays 0 and the frame rate can
        // still supply a value first.
        const bool whole = out_size == whole_size && whole_size > 0;
        compute_pkt_fields(s, st, pc, &out_pkt, whole ? pkt_duration : 0);
        // A whole demuxed frame keeps the demuxer's duration when neither
        // the parser nor the frame rate gave one.
        if (!out_pkt.duration && pkt_duration > 0 && whole)
            out_pkt.duration = pkt_duration;

        if ((s->iformat->flags & MXFMT_GENERIC_INDEX) && (out_pkt.flags & MX_PKT_FLAG_KEY))
            add_generic_index_entry(s, st, (pc->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) ? out_pkt.pos : pc->frame_offset,
                                    out_pkt.dts);

        // The parser passed the packet through unchanged, so the frame takes over its memory.
        // Clearing pkt's destructor keeps the free at the end of the method from releasing data
        // that the queued frame uses.
        if (out_pkt.data == pkt->data && out_pkt.size == pkt->size) {
            out_pkt.destruct = pkt->destruct;
            out_pkt.priv = pkt->priv;
            pkt->destruct = nullptr;
        }
        // Other frames may point into memory of the parser or of this packet, which does not last
        // beyond the next parse call or the final free. A queued frame has to own its data.
        if ((ret = mx_dup_packet(&out_pkt)) < 0)
            break;
        if (!kv_packet_list_append(&s->parse_queue, &s->parse_queue_end, &out_pkt)) {
            mx_free_packet(&out_pkt);
            ret = MXERROR(ENOMEM);
            break;
        }
    }

    // A flushed parser is finished. If more packets arrive, kv_read_frame_internal opens a new
    // one.
    if (pkt == &flush_pkt) {
        mx_parser_close(st->parser);
        st->parser = nullptr;
    }
    mx_free_packet(pkt);
    return ret;
}

// Sets the stream's codec from the demuxer that its packet data make win.
int set_codec_from_probe_data(MxFormatContext *s, MxStream *st, MxProbeData *pd)
{
    int score = 0;
    const MxInputFormat *fmt = mx_probe_input_format3(pd, 1, &score);
    if (fmt) {
        mx_log(s, MX_LOG_DEBUG, "Probe with size=%d, packets=%d detected %s with score=%d\n", pd->buf_size,
               MX_MAX_PROBE_PACKETS - st->probe_packets, fmt->name, score);
        MxCodecID id = MX_CODEC_ID_NONE;
        MxMediaType type = MXMEDIA_TYPE_UNKNOWN;
        // The winning format may have no codec tied to it, and then the stream's codec stays as it
        // was. The score is returned in either case, so probe_codec checks the codec id as well.
        if (kv_probe_codec_of_format(fmt->name, &id, &type)) {
            st->codec->codec_id = id;
            st->codec->codec_type = type;
        }
    }
    return score;
}

// Collects the payload of a stream's packets in probe_data and tries to recognise the codec as the
// data grows. A null packet says that no more data will come and brings the probing to an end.
void probe_codec(MxFormatContext *s, MxStream *st, const MxPacket *pkt)
{
    if (st->request_probe <= 0)
        return;
    MxProbeData *pd = &st->probe_data;
    mx_log(s, MX_LOG_DEBUG, "probing stream %d pp:%d\n", st->index, st->probe_packets);
    --st->probe_packets;
    int added = 0;
    // Checks the new total with padding against INT_MAX by subtraction, so that the test itself
    // cannot overflow.
    if (pkt && pkt->size > 0 && pd->buf_size <= INT_MAX - MXPROBE_PADDING_SIZE - pkt->size) {
        auto *buf = static_cast<unsigned char *>(
            mx_realloc(pd->buf, static_cast<size_t>(pd->buf_size) + pkt->size + MXPROBE_PADDING_SIZE));
        if (buf) {
            pd->buf = buf;
            std::memcpy(pd->buf + pd->buf_size, pkt->data, static_cast<size_t>(pkt->size));
            pd->buf_size += pkt->size;
            // Keeps zero bytes behind the data for readers that run slightly past the end. The
            // next packet is copied over them, because buf_size does not count the padding.
            std::memset(pd->buf + pd->buf_size, 0, MXPROBE_PADDING_SIZE);
            added = pkt->size;
        } else {
            // Without memory the packet counts as absent, which ends the probing with what was
            // collected so far.
            pkt = nullptr;
        }
    } else if (pkt && pkt->size > 0) {
        pkt = nullptr;
    }
    if (!pkt)
        st->probe_packets = 0;

    // Probing stops when the stream has used up its packets or when the budget of bytes held back
    // in kv_read_packet is spent.
    const bool end = s->raw_packet_buffer_remaining_size <= 0 || st->probe_packets <= 0;
    // A probe runs when the size passes a power of two and not for each packet, which keeps
    // repeated scans of the same bytes few. Growing from 3000 to 4000 bytes stays between 2048 and
    // 4096 and is skipped, while growing to 5000 triggers one.
    if (!end && mx_log2(static_cast<unsigned>(pd->buf_size)) == mx_log2(static_cast<unsigned>(pd->buf_size - added)))
        return;
    // Probe functions are handed padded memory also without data.
    unsigned char no_data[MXPROBE_PADDING_SIZE] = {};
    MxProbeData probe = *pd;
    probe.filename = "";
    if (!probe.buf) {
        probe.buf = no_data;
        probe.buf_size = 0;
    }
    const int score = set_codec_from_probe_data(s, st, &probe);
    // Before the end a result needs more than a quarter of the top score. At the end whatever was
    // found is accepted. Setting request_probe to -1 then lets kv_read_packet hand out the packets
    // it held for this stream.
    if ((st->codec->codec_id != MX_CODEC_ID_NONE && score > MXPROBE_SCORE_MAX / 4) || end) {
        pd->buf_size = 0;
        mx_freep(&pd->buf);
        st->request_probe = -1;
        if (st->codec->codec_id != MX_CODEC_ID_NONE)
            mx_log(s, MX_LOG_DEBUG, "probed stream %d\n", st->index);
        else
            mx_log(s, MX_LOG_WARNING, "probed stream %d failed\n", st->index);
    }
}

// Codec ids set on the context override the demuxer's, per media type, and zero means no override.
// kv_read_packet applies this for each packet it reads, so an id the demuxer sets later is
// overridden too.
void force_codec_id(MxFormatContext *s, MxStream *st)
{
    switch (st->codec->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        if (s->video_codec_id)
            st->codec->codec_id = s->video_codec_id;
        break;
    case MXMEDIA_TYPE_AUDIO:
        if (s->audio_codec_id)
            st->codec->codec_id = s->audio_codec_id;
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        if (s->subtitle_codec_id)
            st->codec->codec_id = s->subtitle_codec_id;
        break;
    default:
        break;
    }
}

int init_input(MxFormatContext *s, const char *filename, MxDictionary **options)
{
    MxProbeData pd = {filename ? filename : "", nullptr, 0};
    // The caller brought its own I/O context. The flag records this, so that neither a failed open
    // nor mxformat_close_input closes it.
    if (s->pb) {
        s->flags |= MXFMT_FLAG_CUSTOM_IO;
        if (!s->iformat)
            return mx_probe_input_buffer(s->pb, &s->iformat, filename, s, 0, s->probesize);
        if (s->iformat->flags & MXFMT_NOFILE)
            mx_log(s, MX_LOG_WARNING,
                   "Custom MxIOContext makes no sense and will be ignored with MXFMT_NOFILE format.\n");
        return 0;
    }
    // With no format given, this probe sees the name and no data. A match, like a format without a
    // file, returns with s->pb still null, which is why later steps test s->pb before using it.
    if ((s->iformat && (s->iformat->flags & MXFMT_NOFILE)) ||
        (!s->iformat && (s->iformat = mx_probe_input_format(&pd, 0))))
        return 0;
    if (!filename)
        return MXERROR(EINVAL);
    const int ret = mxio_open2(&s->pb, filename, MXIO_FLAG_READ | s->io_flags, &s->interrupt_callback, options);
    if (ret < 0)
        return ret;
    if (s->iformat)
        return 0;
    return mx_probe_input_buffer(s->pb, &s->iformat, filename, s, 0, s->probesize);
}

void log_packet(MxFormatContext *s, const char *what, const MxPacket *pkt)
{
    mx_log(s, MX_LOG_DEBUG, "%s stream=%d, pts=%s, dts=%s, size=%d, duration=%d, flags=%d\n", what,
           pkt->stream_index, TsText(pkt->pts).buf, TsText(pkt->dts).buf, pkt->size, pkt->duration, pkt->flags);
}

int open_input(MxFormatContext *s, const char *filename, MxDictionary **tmp, MxID3v2ExtraMeta **id3v2_extra_meta,
               bool *header_read)
{
    // The options go in before init_input, which reads flags, io_flags and probesize from the
    // context.
    int ret = mx_opt_set_dict(s, tmp);
    if (ret < 0)
        return ret;
    if ((ret = init_input(s, filename, tmp)) < 0)
        return ret;
    if (!s->iformat)
        return MXERROR_INVALIDDATA;
    if ((s->iformat->flags & MXFMT_NEEDNUMBER) && !mx_filename_number_test(filename))
        return MXERROR(EINVAL);

    // Marked as unknown before read_header runs, so that a demuxer which knows better can set
    // them.
    s->duration = s->start_time = MX_NOPTS_VALUE;
    mx_strlcpy(s->filename, filename ? filename : "", sizeof(s->filename));

    if (s->iformat->priv_data_size > 0) {
        if (!(s->priv_data = mx_mallocz(static_cast<size_t>(s->iformat->priv_data_size))))
            return MXERROR(ENOMEM);
        // The private data of such a demuxer has to begin with its class pointer, through which
        // the option functions find the fields. The pointer is therefore stored first, then the
        // defaults, and the caller's options last so that they win.
        if (s->iformat->priv_class) {
            *static_cast<const MxClass **>(s->priv_data) = s->iformat->priv_class;
            mx_opt_set_defaults(s->priv_data);
            if ((ret = mx_opt_set_dict(s->priv_data, tmp)) < 0)
                return ret;
        }
    }

    // A tag in front of the media data is read before the demuxer's header, so read_header starts
    // behind it.
    if (s->pb)
        kv_id3v2_read(s, ID3v2_DEFAULT_MAGIC, id3v2_extra_meta);

    if (!(s->flags & MXFMT_FLAG_PRIV_OPT) && s->iformat->read_header) {
        // header_read stays false when read_header fails, and mxformat_open_input then does not
        // call read_close. A demuxer must release its own state if its header fails.
        if ((ret = s->iformat->read_header(s)) < 0)
            return ret;
        *header_read = true;
    }

    if (*id3v2_extra_meta && (ret = kv_id3v2_parse_apic(s, id3v2_extra_meta)) < 0)
        return ret;
    kv_id3v2_free_extra_meta(id3v2_extra_meta);

    // Placed after the header and the tag pictures, since it goes through the streams that exist
    // by then.
    if ((ret = kv_queue_attached_pictures(s)) < 0)
        return ret;

    // A demuxer that did not set data_offset gets the position right after its header as the start
    // of the data.
    if (!(s->flags & MXFMT_FLAG_PRIV_OPT) && s->pb && !s->data_offset)
        s->data_offset = mxio_tell(s->pb);
    s->raw_packet_buffer_remaining_size = MX_RAW_PACKET_BUFFER_SIZE;
    return 0;
}

} // namespace
} // namespace kv

using namespace kv;

extern "C" {

// Appends a shallow copy of the packet, so on success the payload belongs to the list. On null
// nothing was taken over and the caller still has to free the packet. Head and tail must be
// changed together, as the tail is read whenever the head is set.
MxPacketList *kv_packet_list_append(MxPacketList **head, MxPacketList **tail, const MxPacket *pkt)
{
    auto *pktl = static_cast<MxPacketList *>(mx_mallocz(sizeof(MxPacketList)));
    if (!pktl)
        return nullptr;
    pktl->pkt = *pkt;
    if (*head)
        (*tail)->next = pktl;
    else
        *head = pktl;
    *tail = pktl;
    return pktl;
}

// Frees the payloads along with the nodes, unlike read_from_packet_buffer, and leaves an empty
// list that can be used again.
void kv_packet_list_free(MxPacketList **head, MxPacketList **tail)
{
    while (*head) {
        MxPacketList *pktl = *head;
        *head = pktl->next;
        mx_free_packet(&pktl->pkt);
        mx_free(pktl);
    }
    *tail = nullptr;
}

// Gives the duration as a fraction of a second, with 0/0 for unknown. The result feeds
// compute_pkt_fields, which converts it to the stream's time base.
void kv_compute_frame_duration(int *pnum, int *pden, MxStream *st, MxCodecParserContext *pc, MxPacket *pkt)
{
    *pnum = 0;
    *pden = 0;
    MxCodecContext *codec = st->codec;
    switch (codec->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        // The frame rate is used when there is no parser, and 25/1 gives 1/25 s. Otherwise a time
        // base serves if its unit is longer than a millisecond: 1/25 passes because 1000 > 25,
        // while 1/90000 is too fine to be a frame duration.
        if (st->r_frame_rate.num && st->r_frame_rate.den && !pc) {
            *pnum = st->r_frame_rate.den;
            *pden = st->r_frame_rate.num;
        } else if (st->time_base.num * int64_t{1000} > st->time_base.den) {
            *pnum = st->time_base.num;
            *pden = st->time_base.den;
        } else if (codec->time_base.num * int64_t{1000} > codec->time_base.den) {
            *pnum = codec->time_base.num;
            *pden = codec->time_base.den;
            // Repeated fields lengthen the frame: 1/50 with repeat_pict 1 becomes 2/50. If the
            // numerator would exceed an int, the denominator is divided instead, at some loss of
            // precision.
            if (pc && pc->repeat_pict > 0) {
                if (*pnum > INT_MAX / (1 + pc->repeat_pict))
                    *pden /= 1 + pc->repeat_pict;
                else
                    *pnum *= 1 + pc->repeat_pict;
            }
            // A codec that may be interlaced or progressive needs a parser
            // to tell a packet's duration.
            if (codec->ticks_per_frame > 1 && !pc)
                *pnum = *pden = 0;
        }
        break;
    case MXMEDIA_TYPE_AUDIO: {
        // A frame size of 0 or 1 says nothing about how many samples a packet holds, so the count
        // is then worked out from the packet's size. 1152 samples at 44100 Hz give 1152/44100 s.
        const int frame_size = codec->frame_size > 1 ? codec->frame_size : mx_get_audio_frame_duration(codec, pkt->size);
        if (frame_size <= 0 || codec->sample_rate <= 0)
            break;
        *pnum = frame_size;
        *pden = codec->sample_rate;
        break;
    }
    default:
        break;
    }
}

int kv_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    for (;;) {
        // The head of this list decides. While its stream is still being probed, packets of other
        // streams queue up behind it too, so the order in which the demuxer gave them is kept.
        MxPacketList *pktl = s->raw_packet_buffer;
        if (pktl) {
            MxStream *st = s->streams[pktl->pkt.stream_index];
            if (st->request_probe <= 0) {
                // The bytes go back to the budget that was charged when the packet was held.
                s->raw_packet_buffer_remaining_size += pktl->pkt.size;
                return read_from_packet_buffer(&s->raw_packet_buffer, &s->raw_packet_buffer_end, pkt);
            }
        }

        pkt->data = nullptr;
        pkt->size = 0;
        mx_init_packet(pkt);
        int ret = s->iformat->read_packet(s, pkt);
        if (ret < 0) {
            mx_free_packet(pkt);
            // EAGAIN is passed on with the held packets left in place, since more data may come.
            // Any other error ends the probing of all streams, and the loop then hands out the
            // held packets. The error is met again once they are gone.
            if (!pktl || ret == MXERROR(EAGAIN))
                return ret;
            for (unsigned i = 0; i < s->nb_streams; i++) {
                MxStream *st = s->streams[i];
                if (st->probe_packets && st->request_probe > 0)
                    probe_codec(s, st, nullptr);
                // Probing without a packet always ends; make sure no packet
                // stays held back for ever.
                if (st->request_probe > 0)
                    st->request_probe = -1;
            }
            continue;
        }

        if ((s->flags & MXFMT_FLAG_DISCARD_CORRUPT) && (pkt->flags & MX_PKT_FLAG_CORRUPT)) {
            mx_log(s, MX_LOG_WARNING, "Dropped corrupted packet (stream = %d)\n", pkt->stream_index);
            mx_free_packet(pkt);
            continue;
        }
        // The index is used as a subscript below, so a packet outside the stream table is dropped
        // and reading goes on with the next one.
        if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams) {
            mx_log(s, MX_LOG_ERROR, "Invalid stream index %d\n", pkt->stream_index);
            mx_free_packet(pkt);
            continue;
        }
        if (!(s->flags & MXFMT_FLAG_KEEP_SIDE_DATA) && (ret = mx_packet_merge_side_data(pkt)) < 0) {
            mx_free_packet(pkt);
            return ret;
        }

        MxStream *st = s->streams[pkt->stream_index];
        force_codec_id(s, st);

        // The direct way out: nothing is held back and the codec is settled, so the packet goes to
        // the caller without a copy.
        if (!pktl && st->request_probe <= 0)
            return 0;

        // Packets held back must own their data: the demuxer's buffer may
        // be reused by its next read.
        if ((ret = mx_dup_packet(pkt)) < 0)
            return ret;
        if (!kv_packet_list_append(&s->raw_packet_buffer, &s->raw_packet_buffer_end, pkt)) {
            mx_free_packet(pkt);
            return MXERROR(ENOMEM);
        }
        // Charged before probe_codec runs, because that reads the remaining budget to decide
        // whether to stop.
        s->raw_packet_buffer_remaining_size -= pkt->size;
        probe_codec(s, st, pkt);
    }
}

int kv_read_frame_internal(MxFormatContext *s, MxPacket *pkt)
{
    int ret = 0;
    bool got_packet = false;
    mx_init_packet(pkt);
    pkt->data = nullptr;
    pkt->size = 0;

    // Each round reads one raw packet. It either becomes the result itself or goes through a
    // parser, which may give no frame or several, so the loop runs until one of the two sources
    // has something.
    while (!got_packet && !s->parse_queue) {
        MxPacket cur_pkt{};
        ret = kv_read_packet(s, &cur_pkt);
        if (ret < 0) {
            // The input has not ended, so the parsers keep their partial frames for the next call.
            if (ret == MXERROR(EAGAIN))
                return ret;
            // Flush the parsers: every remaining frame goes to the parse
            // queue.
            for (unsigned i = 0; i < s->nb_streams; i++) {
                MxStream *st = s->streams[i];
                if (st->parser && st->need_parsing)
                    parse_packet(s, nullptr, st->index);
            }
            // ret still holds the read error. If the flush gave frames, taking one below replaces
            // it with success, and the error shows up again after the queue has been emptied.
            break;
        }
        ret = 0;
        MxStream *st = s->streams[cur_pkt.stream_index];

        if (cur_pkt.pts != MX_NOPTS_VALUE && cur_pkt.dts != MX_NOPTS_VALUE && cur_pkt.pts < cur_pkt.dts)
            mx_log(s, MX_LOG_WARNING, "Invalid timestamps stream=%d, pts=%s, dts=%s, size=%d\n", cur_pkt.stream_index,
                   TsText(cur_pkt.pts).buf, TsText(cur_pkt.dts).buf, cur_pkt.size);
        if (s->debug & MXFMT_DEBUG_TS)
            log_packet(s, "kv_read_packet", &cur_pkt);

        // The parser is made at the first packet and not at opening, as probing may have settled
        // the codec id in between.
        if (st->need_parsing && !st->parser && !(s->flags & MXFMT_FLAG_NOPARSE)) {
            st->parser = mx_parser_init(st->codec->codec_id);
            if (!st->parser) {
                mx_log(s, MX_LOG_VERBOSE, "parser not found for codec %s, packets or times may be invalid.\n",
                       mxcodec_get_name(st->codec->codec_id));
                // Later packets then pass through unparsed, without another search for a parser.
                st->need_parsing = MXSTREAM_PARSE_NONE;
            } else if (st->need_parsing == MXSTREAM_PARSE_HEADERS) {
                st->parser->flags |= MX_PARSER_FLAG_COMPLETE_FRAMES;
            } else if (st->need_parsing == MXSTREAM_PARSE_FULL_ONCE) {
                st->parser->flags |= MX_PARSER_FLAG_ONCE;
            } else if (st->need_parsing == MXSTREAM_PARSE_FULL_RAW) {
                st->parser->flags |= MX_PARSER_FLAG_USE_CODEC_TS;
            }
        }

        if (!st->need_parsing || !st->parser) {
            *pkt = cur_pkt;
            compute_pkt_fields(s, st, nullptr, pkt);
            if ((s->iformat->flags & MXFMT_GENERIC_INDEX) && (pkt->flags & MX_PKT_FLAG_KEY) &&
                pkt->dts != MX_NOPTS_VALUE)
                add_generic_index_entry(s, st, pkt->pos, pkt->dts);
            got_packet = true;
        } else if (st->discard < MXDISCARD_ALL) {
            if ((ret = parse_packet(s, &cur_pkt, cur_pkt.stream_index)) < 0)
                return ret;
        } else {
            mx_free_packet(&cur_pkt);
        }

        if (pkt->flags & MX_PKT_FLAG_KEY)
            st->skip_to_keyframe = 0;
        // Packets ahead of the first key frame are dropped. got_packet goes back to false so that
        // the loop reads on.
        if (st->skip_to_keyframe) {
            if (got_packet)
                mx_free_packet(pkt);
            mx_init_packet(pkt);
            got_packet = false;
        }
    }

    if (!got_packet && s->parse_queue)
        ret = read_from_packet_buffer(&s->parse_queue, &s->parse_queue_end, pkt);

    if (ret >= 0 && (s->debug & MXFMT_DEBUG_TS))
        log_packet(s, "read_frame_internal", pkt);
    return ret;
}

int mx_read_frame(MxFormatContext *s, MxPacket *pkt)
{
    if (!s || !pkt || !s->iformat)
        return MXERROR(EINVAL);
    const bool genpts = s->flags & MXFMT_FLAG_GENPTS;
    bool eof = false;
    int ret = 0;

    // Packets already buffered go out before anything new is read, which keeps the decoding order.
    if (!genpts) {
        ret = s->packet_buffer ? read_from_packet_buffer(&s->packet_buffer, &s->packet_buffer_end, pkt)
                               : kv_read_frame_internal(s, pkt);
        if (ret < 0)
            return ret;
    } else {
        // Holds packets in packet_buffer until the head has a pts. Each round looks for it among
        // the later packets of the same stream and, failing that, reads one more.
        for (;;) {
            MxPacketList *pktl = s->packet_buffer;
            if (pktl) {
                MxPacket *next_pkt = &pktl->pkt;
                if (next_pkt->dts != MX_NOPTS_VALUE) {
                    const int wrap_bits = s->streams[next_pkt->stream_index]->pts_wrap_bits;
                    // This is 2 to the power of wrap_bits, written so that the shift stays below
                    // the word size. With 33 bits, times are compared modulo 2^33. Zero selects
                    // the plain comparison.
                    const uint64_t mod = wrap_bits >= 1 && wrap_bits <= 63 ? uint64_t{2} << (wrap_bits - 1) : 0;
                    int64_t last_dts = next_pkt->dts;
                    for (; pktl && next_pkt->pts == MX_NOPTS_VALUE; pktl = pktl->next) {
                        if (pktl->pkt.stream_index != next_pkt->stream_index || pktl->pkt.dts == MX_NOPTS_VALUE)
                            continue;
                        const int64_t later = mod ? mx_compare_mod(pktl->pkt.dts, next_pkt->dts, mod)
                                                  : (pktl->pkt.dts > next_pkt->dts) - (pktl->pkt.dts < next_pkt->dts);
                        if (later <= 0)
                            continue;
                        // A reference frame is shown when the next one is decoded, and frames with
                        // pts equal to dts in between are B frames to be passed over. For a head
                        // with dts 1, then B frames at 2 and 3, then a packet with dts 4 and no
                        // pts, the head gets pts 4.
                        const int64_t b_frame = mod ? mx_compare_mod(pktl->pkt.pts, pktl->pkt.dts, mod)
                                                    : pktl->pkt.pts != pktl->pkt.dts;
                        if (b_frame)
                            next_pkt->pts = pktl->pkt.dts;
                        last_dts = pktl->pkt.dts;
                    }
                    // At the end of input the last reference frame takes
                    // the dts after its own.
                    if (eof && next_pkt->pts == MX_NOPTS_VALUE && last_dts != MX_NOPTS_VALUE)
                        next_pkt->pts = add_ts(last_dts, next_pkt->duration);
                }
                // The head goes out once it has a pts. It also goes out if it has no dts to search
                // with, or at the end of input, when waiting would bring nothing.
                if (!(next_pkt->pts == MX_NOPTS_VALUE && next_pkt->dts != MX_NOPTS_VALUE && !eof)) {
                    ret = read_from_packet_buffer(&s->packet_buffer, &s->packet_buffer_end, pkt);
                    break;
                }
            }
            ret = kv_read_frame_internal(s, pkt);
            if (ret < 0) {
                if (s->packet_buffer && ret != MXERROR(EAGAIN)) {
                    // The next round finds the head ready under the test above, so nothing more is
                    // read in this call. The flag is local, and each later call has to meet the
                    // end again.
                    eof = true;
                    continue;
                }
                return ret;
            }
            // The packet stays buffered across further reads, so it needs data of its own.
            if ((ret = mx_dup_packet(pkt)) < 0)
                return ret;
            if (!kv_packet_list_append(&s->packet_buffer, &s->packet_buffer_end, pkt)) {
                mx_free_packet(pkt);
                return MXERROR(ENOMEM);
            }
        }
    }

    if (kv_is_relative(pkt->dts))
        pkt->dts -= RELATIVE_TS_BASE;
    if (kv_is_relative(pkt->pts))
        pkt->pts -= RELATIVE_TS_BASE;
    return ret;
}

int mxformat_open_input(MxFormatContext **ps, const char *filename, const MxInputFormat *fmt,
                        MxDictionary **options)
{
    if (!ps)
        return MXERROR(EINVAL);
    MxFormatContext *s = *ps;
    if (!s && !(s = mxformat_alloc_context()))
        return MXERROR(ENOMEM);
    // A context without its class did not come from mxformat_alloc_context. It is refused here
    // without being freed, and *ps is left as it is, unlike in the failure path below.
    if (!s->mx_class) {
        mx_log(nullptr, MX_LOG_ERROR,
               "Input context has not been properly allocated by mxformat_alloc_context() and is not NULL either\n");
        return MXERROR(EINVAL);
    }
    if (fmt)
        s->iformat = fmt;

    MxDictionary *tmp = nullptr;
    MxID3v2ExtraMeta *id3v2_extra_meta = nullptr;
    bool header_read = false;
    // The work is done on a copy, so the caller's options survive a failed open unchanged. On
    // success they are replaced by what is left of the copy.
    int ret = options ? mx_dict_copy(&tmp, *options, 0) : 0;
    if (ret >= 0)
        ret = open_input(s, filename, &tmp, &id3v2_extra_meta, &header_read);
    if (ret < 0) {
        // A demuxer whose header was read has state that only its
        // read_close releases.
        if (header_read && s->iformat->read_close)
            s->iformat->read_close(s);
        kv_id3v2_free_extra_meta(&id3v2_extra_meta);
        mx_dict_free(&tmp);
        kv_packet_list_free(&s->raw_packet_buffer, &s->raw_packet_buffer_end);
        // An I/O context that the caller supplied stays open, even though the format context
        // around it is freed and *ps is set to null.
        if (s->pb && !(s->flags & MXFMT_FLAG_CUSTOM_IO))
            mxio_close(s->pb);
        mxformat_free_context(s);
        *ps = nullptr;
        return ret;
    }
    if (options) {
        mx_dict_free(options);
        *options = tmp;
    } else {
        mx_dict_free(&tmp);
    }
    *ps = s;
    return 0;
}

void mxformat_close_input(MxFormatContext **ps)
{
    if (!ps || !*ps)
        return;
    MxFormatContext *s = *ps;
    // Kept in a local variable because the format context is freed before the I/O is closed.
    // read_close has to run ahead of both, while its private data and the open input still exist.
    MxIOContext *pb = s->pb;
    if ((s->iformat && (s->iformat->flags & MXFMT_NOFILE)) || (s->flags & MXFMT_FLAG_CUSTOM_IO))
        pb = nullptr;
    kv_packet_list_free(&s->parse_queue, &s->parse_queue_end);
    kv_packet_list_free(&s->packet_buffer, &s->packet_buffer_end);
    kv_packet_list_free(&s->raw_packet_buffer, &s->raw_packet_buffer_end);
    if (s->iformat && s->iformat->read_close)
        s->iformat->read_close(s);
    mxformat_free_context(s);
    *ps = nullptr;
    if (pb)
        mxio_close(pb);
}

int kv_queue_attached_pictures(MxFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        if (!(st->disposition & MX_DISPOSITION_ATTACHED_PIC) || st->discard >= MXDISCARD_ALL || !st->attached_pic.data)
            continue;
        MxPacket copy = st->attached_pic;
        // With no destructor, freeing the queued copy leaves the picture in the stream, so it can
        // be queued again.
        copy.destruct = nullptr; // shares the stream's data
        copy.side_data = nullptr;
        copy.side_data_elems = 0;
        // The raw buffer is the list that kv_read_packet empties first, so the pictures come out
        // ahead of the media packets.
        if (!kv_packet_list_append(&s->raw_packet_buffer, &s->raw_packet_buffer_end, &copy))
            return MXERROR(ENOMEM);
    }
    return 0;
}

// Drops buffered and half-parsed data and resets the timing state of the streams, so that reading
// can go on from another position. first_dts is kept, since the stream's origin does not change.
void kv_read_frame_flush(MxFormatContext *s)
{
    kv_packet_list_free(&s->parse_queue, &s->parse_queue_end);
    kv_packet_list_free(&s->packet_buffer, &s->packet_buffer_end);
    kv_packet_list_free(&s->raw_packet_buffer, &s->raw_packet_buffer_end);
    s->raw_packet_buffer_remaining_size = MX_RAW_PACKET_BUFFER_SIZE;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        if (st->parser) {
            mx_parser_close(st->parser);
            st->parser = nullptr;
        }
        st->last_IP_pts = MX_NOPTS_VALUE;
        // A stream without a known origin starts its relative count again. One with a known origin
        // has no valid current time until a packet or kv_update_cur_dts supplies it.
        st->cur_dts = st->first_dts == MX_NOPTS_VALUE ? RELATIVE_TS_BASE : MX_NOPTS_VALUE;
        st->reference_dts = MX_NOPTS_VALUE;
        st->probe_packets = MX_MAX_PROBE_PACKETS;
        for (int64_t &p : st->pts_buffer)
            p = MX_NOPTS_VALUE;
    }
}

// Sets all streams to the same moment, given in ref_st's time base. A timestamp of 2000 in 1/1000
// units becomes 2000 * 90000 / 1000 = 180000 for a stream in 1/90000.
void kv_update_cur_dts(MxFormatContext *s, MxStream *ref_st, int64_t timestamp)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        st->cur_dts = mx_rescale(timestamp, st->time_base.den * int64_t{ref_st->time_base.num},
                                 st->time_base.num * int64_t{ref_st->time_base.den});
    }
}

// The demuxer's own handler goes first. Without one the I/O layer is told to resume, and with
// neither the call reports ENOSYS.
int mx_read_play(MxFormatContext *s)
{
    if (s->iformat->read_play)
        return s->iformat->read_play(s);
    if (s->pb)
        return mxio_pause(s->pb, 0);
    return MXERROR(ENOSYS);
}

// Mirrors mx_read_play, with 1 to pause where that passes 0.
int mx_read_pause(MxFormatContext *s)
{
    if (s->iformat->read_pause)
        return s->iformat->read_pause(s);
    if (s->pb)
        return mxio_pause(s->pb, 1);
    return MXERROR(ENOSYS);
}

// The first video stream wins, cover pictures aside, then the first audio stream, then stream 0.
// The result is -1 just for a null context or one without streams.
int mx_find_default_stream_index(MxFormatContext *s)
{
    if (!s || s->nb_streams == 0)
        return -1;
    int first_audio = -1;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MxStream *st = s->streams[i];
        if (st->codec->codec_type == MXMEDIA_TYPE_VIDEO && !(st->disposition & MX_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
        if (first_audio < 0 && st->codec->codec_type == MXMEDIA_TYPE_AUDIO)
            first_audio = static_cast<int>(i);
    }
    return first_audio >= 0 ? first_audio : 0;
}

// The packet's size is cut to what the input can still hold, so that a
// size field of a damaged file does not make a huge allocation.
static int limit_packet_size(MxIOContext *s, int size)
{
    // maxsize caches the input's size, and a negative value means that no limit applies.
    if (s->maxsize >= 0) {
        int64_t remaining = s->maxsize - mxio_tell(s);
        if (remaining < size) {
            const int64_t newsize = mxio_size(s);
            // The cached size may be out of date, for instance when a file is still being written,
            // so it is asked for again before anything is cut. A reported size of 0 switches the
            // limit off.
            if (!s->maxsize || s->maxsize < newsize)
                s->maxsize = newsize ? newsize : -1;
            remaining = s->maxsize - mxio_tell(s);
            remaining = remaining > 0 ? remaining : 0;
        }
        // One byte more than remains is left in the request on purpose. With 100 bytes left, a
        // request for 5000 becomes 101, the read returns 100, and the shortfall makes the caller
        // flag the packet as corrupt. An exact cut would look like a complete read.
        if (s->maxsize >= 0 && remaining + 1 < size) {
            mx_log(nullptr, MX_LOG_ERROR, "Truncating packet of size %d to %" PRId64 "\n",
                   size, remaining + 1);
            size = static_cast<int>(remaining + 1);
        }
    }
    return size;
}

static int get_packet(MxIOContext *s, MxPacket *pkt, int size, bool borrow)
{
    if (!s || !pkt || size < 0)
        return MXERROR(EINVAL);
    size = limit_packet_size(s, size);
    const int64_t orig_pos = mxio_tell(s);
    // Borrowing needs the whole size in the read buffer. The packet has no destructor and is good
    // just until the buffer changes, so whoever keeps it longer has to duplicate it first.
    if (borrow && size > 0 && !s->writable && s->data_end - s->cursor >= size) {
        // The bytes are in the buffer already: the packet points at them.
        mx_init_packet(pkt);
        pkt->data = s->cursor;
        pkt->size = size;
        pkt->pos = orig_pos;
        s->cursor += size;
        return size;
    }
    // A request for nothing gives an empty packet and does not turn into an end-of-file error.
    if (!size) {
        int ret = mx_new_packet(pkt, 0);
        pkt->pos = orig_pos;
        return ret;
    }
    int ret = mx_new_packet(pkt, size);
    if (ret < 0)
        return ret;
    pkt->pos = orig_pos;
    ret = mxio_read(s, pkt->data, size);
    if (ret <= 0)
        mx_free_packet(pkt);
    else
        mx_shrink_packet(pkt, ret);
    // A short read still delivers its bytes, with the flag telling the decoder that the packet is
    // incomplete.
    if (ret > 0 && ret < size)
        pkt->flags |= MX_PKT_FLAG_CORRUPT;
    return ret <= 0 ? (ret < 0 ? ret : MXERROR_EOF) : ret;
}

int mx_get_packet(MxIOContext *s, MxPacket *pkt, int size)
{
    return get_packet(s, pkt, size, false);
}

int kv_get_packet_view(MxIOContext *s, MxPacket *pkt, int size)
{
    return get_packet(s, pkt, size, true);
}

int mx_append_packet(MxIOContext *s, MxPacket *pkt, int size)
{
    if (!s || !pkt || size < 0)
        return MXERROR(EINVAL);
    if (!pkt->size)
        return mx_get_packet(s, pkt, size);
    // Growing the packet changes its size, so the old end is kept as the place to read to.
    const int old_size = pkt->size;
    size = limit_packet_size(s, size);
    int ret = mx_grow_packet(pkt, size);
    if (ret < 0)
        return ret;
    ret = mxio_read(s, pkt->data + old_size, size);
    // Cuts the packet to the bytes that arrived. After a failed read it has its earlier contents
    // again.
    mx_shrink_packet(pkt, old_size + (ret > 0 ? ret : 0));
    if (ret >= 0 && ret < size)
        pkt->flags |= MX_PKT_FLAG_CORRUPT;
    return ret;
}

void kv_metadata_conv(MxDictionary **pm, const MxMetadataConv *d_conv, const MxMetadataConv *s_conv)
{
    if (!pm || !*pm || d_conv == s_conv)
        return;
    MxDictionary *dst = nullptr;
    for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(*pm, "", e, MX_DICT_IGNORE_SUFFIX));) {
        const char *key = e->key;
        // Keys are translated in two steps, from the source's native names to generic ones and
        // from those to the target's. A null table skips its step, and a key that no table lists
        // stays as it is.
        if (s_conv)
            for (const MxMetadataConv *sc = s_conv; sc->native; sc++)
                if (!mx_strcasecmp(key, sc->native)) {
                    key = sc->generic;
                    break;
                }
        if (d_conv)
            for (const MxMetadataConv *dc = d_conv; dc->native; dc++)
                if (!mx_strcasecmp(key, dc->generic)) {
                    key = dc->native;
                    break;
                }
        mx_dict_set(&dst, key, e->value, 0);
    }
    // The old dictionary is freed after the loop, because key and value point into its entries
    // until they have been stored in the new one.
    mx_dict_free(pm);
    *pm = dst;
}

// Applies the same pair of tables to the metadata of the context and of its streams, chapters and
// programs.
void kv_metadata_conv_ctx(MxFormatContext *s, const MxMetadataConv *d_conv, const MxMetadataConv *s_conv)
{
    kv_metadata_conv(&s->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_streams; i++)
        kv_metadata_conv(&s->streams[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_chapters; i++)
        kv_metadata_conv(&s->chapters[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_programs; i++)
        kv_metadata_conv(&s->programs[i]->metadata, d_conv, s_conv);
}

} // extern "C"
