/* Seeking in an input (through the demuxer, by binary search over
 * timestamps, by the index, or by reading forward), and the choice of the
 * best stream of a media type. */
#include <cstdint>

#include "libmxcodec/codec.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/seek_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"

namespace kv {
namespace {

/* Non-key packets after the target that the generic seek reads before it
 * gives up. */
constexpr int kMaxNonKeyPackets = 1000;

bool valid_stream(const MxFormatContext *s, int stream_index)
{
    return stream_index >= 0 && static_cast<unsigned>(stream_index) < s->nb_streams;
}

// Clamps to the data area: with data from 44 in a 1000-byte file, 5000 becomes 999 and 0 becomes
// 44. No stream clock is updated, as a byte offset carries no timestamp.
int seek_frame_byte(MxFormatContext *s, int64_t pos)
{
    if (!s->pb)
        return -1;
    const int64_t pos_min = s->data_offset;
    const int64_t pos_max = mxio_size(s->pb) - 1;
    if (pos < pos_min)
        pos = pos_min;
    else if (pos > pos_max)
        pos = pos_max;
    mxio_seek(s->pb, pos, SEEK_SET);
    return 0;
}

int seek_frame_generic(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    MxStream *st = s->streams[stream_index];
    if (!s->pb)
        return -1;
    int index = mx_index_search_timestamp(st, timestamp, flags);
    // With the target before the first indexed entry, reading on from the last entry could not
    // help.
    if (index < 0 && st->nb_index_entries && timestamp < st->index_entries[0].timestamp)
        return -1;
    // The last entry may be the best match just because indexing stopped there, so it is treated
    // like no match and the index is extended from that point.
    if (index < 0 || index == st->nb_index_entries - 1) {
        int64_t ret;
        if (st->nb_index_entries) {
            const MxIndexEntry *ie = &st->index_entries[st->nb_index_entries - 1];
            if ((ret = mxio_seek(s->pb, ie->pos, SEEK_SET)) < 0)
                return static_cast<int>(ret);
            kv_update_cur_dts(s, st, ie->timestamp);
        } else if ((ret = mxio_seek(s->pb, s->data_offset, SEEK_SET)) < 0) {
            return static_cast<int>(ret);
        }
        /* Reading on fills the index until a key frame past the target. */
        int nonkey = 0;
        for (;;) {
            MxPacket pkt;
            int read_status;
            do {
                read_status = mx_read_frame(s, &pkt);
            } while (read_status == MXERROR(EAGAIN));
            if (read_status < 0)
                break;
            // Worked out before the packet is freed; packets of other streams do not count as past
            // the target.
            const bool past = stream_index == pkt.stream_index && pkt.dts != MX_NOPTS_VALUE && pkt.dts > timestamp;
            const bool key = (pkt.flags & MX_PKT_FLAG_KEY) != 0;
            mx_free_packet(&pkt);
            if (!past)
                continue;
            if (key)
                break;
            // The old count is compared, so the 1002nd non-key packet past the target ends the
            // loop.
            if (nonkey++ > kMaxNonKeyPackets && st->codec->codec_id != MX_CODEC_ID_CDGRAPHICS) {
                mx_log(s, MX_LOG_ERROR,
                       "seek_frame_generic failed as this stream seems to contain no keyframes after the target "
                       "timestamp, %d non keyframes found\n",
                       nonkey);
                break;
            }
        }
        index = mx_index_search_timestamp(st, timestamp, flags);
    }
    if (index < 0)
        return -1;
    kv_read_frame_flush(s);
    // The demuxer may have refused this seek in seek_frame_internal; reading on can have added
    // index entries since, so it is asked again.
    if (s->iformat->read_seek && s->iformat->read_seek(s, stream_index, timestamp, flags) >= 0)
        return 0;
    // Looked up this late because reading on can change the entry array.
    const MxIndexEntry *ie = &st->index_entries[index];
    const int64_t ret = mxio_seek(s->pb, ie->pos, SEEK_SET);
    if (ret < 0)
        return static_cast<int>(ret);
    kv_update_cur_dts(s, st, ie->timestamp);
    return 0;
}

// Tries the demuxer's own seek, then binary search, then the index. A failed demuxer seek falls
// through, but the result of the binary search is final.
int seek_frame_internal(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    // In byte mode the timestamp argument is a file position and the stream index is not used.
    if (flags & MXSEEK_FLAG_BYTE) {
        if (s->iformat->flags & MXFMT_NO_BYTE_SEEK)
            return -1;
        kv_read_frame_flush(s);
        return seek_frame_byte(s, timestamp);
    }
    if (stream_index < 0) {
        stream_index = mx_find_default_stream_index(s);
        if (stream_index < 0)
            return -1;
        const MxStream *st = s->streams[stream_index];
        /* The default stream's target comes in microseconds. */
        timestamp = mx_rescale(timestamp, st->time_base.den, MX_TIME_BASE * static_cast<int64_t>(st->time_base.num));
    } else if (!valid_stream(s, stream_index)) {
        return -1;
    }
    if (s->iformat->read_seek) {
        kv_read_frame_flush(s);
        if (s->iformat->read_seek(s, stream_index, timestamp, flags) >= 0)
            return 0;
    }
    if (s->iformat->read_timestamp && !(s->iformat->flags & MXFMT_NOBINSEARCH)) {
        kv_read_frame_flush(s);
        return kv_seek_frame_binary(s, stream_index, timestamp, flags);
    }
    if (!(s->iformat->flags & MXFMT_NOGENSEARCH)) {
        kv_read_frame_flush(s);
        return seek_frame_generic(s, stream_index, timestamp, flags);
    }
    return -1;
}

const MxProgram *program_of_stream(const MxFormatContext *ic, int s)
{
    for (unsigned i = 0; i < ic->nb_programs; i++)
        for (unsigned j = 0; j < ic->programs[i]->nb_stream_indexes; j++)
            if (ic->programs[i]->stream_index[j] == static_cast<unsigned>(s))
                return ic->programs[i];
    return nullptr;
}

} // namespace
} // namespace kv

using namespace kv;

// Narrows the range between a frame before the target and one after it by probing timestamps, and
// returns the position of the frame on the side that flags ask for. pos_min and pos_max are frame
// positions; pos_limit is the highest offset still worth starting a probe at. A time bound given
// as MX_NOPTS_VALUE is first found by reading.
extern "C" int64_t kv_gen_search(MxFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min,
                                 int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max, int flags,
                                 int64_t *ts_ret, KvReadTimestamp read_timestamp)
{
    if (ts_min == MX_NOPTS_VALUE) {
        pos_min = s->data_offset;
        ts_min = read_timestamp(s, stream_index, &pos_min, INT64_MAX);
        if (ts_min == MX_NOPTS_VALUE)
            return -1;
    }
    // A target at or before the first timestamp gets that frame whatever the direction; past this
    // point ts_min lies below the target.
    if (ts_min >= target_ts) {
        *ts_ret = ts_min;
        return pos_min;
    }
    if (ts_max == MX_NOPTS_VALUE) {
        int64_t step = 1024;
        const int64_t filesize = s->pb ? mxio_size(s->pb) : -1;
        pos_max = filesize - 1;
        // Steps back from the end with a stride that doubles from 1024 until a timestamp turns up;
        // the limit passed keeps each probe to the stretch not yet read.
        do {
            pos_max -= step;
            ts_max = read_timestamp(s, stream_index, &pos_max, pos_max + step);
            step += step;
        } while (ts_max == MX_NOPTS_VALUE && pos_max >= step);
        if (ts_max == MX_NOPTS_VALUE)
            return -1;
        // The frame found need not be the last, so walk forward to the final timestamp; a position
        // that does not advance ends the walk.
        for (;;) {
            int64_t tmp_pos = pos_max + 1;
            const int64_t tmp_ts = read_timestamp(s, stream_index, &tmp_pos, INT64_MAX);
            if (tmp_ts == MX_NOPTS_VALUE || tmp_pos <= pos_max)
                break;
            ts_max = tmp_ts;
            pos_max = tmp_pos;
            if (tmp_pos >= filesize)
                break;
        }
        pos_limit = pos_max;
    }
    if (ts_max <= target_ts) {
        *ts_ret = ts_max;
        return pos_max;
    }
    if (ts_min > ts_max)
        return -1;
    if (ts_min == ts_max)
        pos_limit = pos_min;

    int no_change = 0;
    while (pos_min < pos_limit) {
        if (pos_limit > pos_max) {
            mx_log(s, MX_LOG_ERROR, "pos_limit <= pos_max\n");
            return -1;
        }
        int64_t pos;
        if (no_change == 0 && pos_max >= pos_min) {
            /* Interpolate, then step back by the usual key-frame distance. */
            const int64_t approximate_keyframe_distance = pos_max - pos_limit;
            // With times 0 to 1000 over offsets 0 to 100000, a limit of 98000 and target 500, the
            // guess is 50000 - 2000 = 48000.
            pos = mx_rescale(target_ts - ts_min, pos_max - pos_min, ts_max - ts_min) + pos_min -
                  approximate_keyframe_distance;
        } else if (no_change <= 1) {
            pos = (pos_min + pos_limit) >> 1;
        } else {
            /* Bisection found nothing new: few or no key frames in between. */
            pos = pos_min;
        }
        // Keeps the start above the lower frame and no higher than the limit; the last fallback
        // thus becomes a scan from pos_min + 1.
        if (pos <= pos_min)
            pos = pos_min + 1;
        else if (pos > pos_limit)
            pos = pos_limit;
        // read_timestamp moves pos to the frame it found, so the start is kept for the limit
        // below.
        const int64_t start_pos = pos;
        const int64_t ts = read_timestamp(s, stream_index, &pos, INT64_MAX);
        // Landing on the known upper frame brings nothing new; one such probe switches to
        // bisection, two in a row to the linear scan.
        if (pos == pos_max)
            no_change++;
        else
            no_change = 0;
        if (ts == MX_NOPTS_VALUE) {
            mx_log(s, MX_LOG_ERROR, "read_timestamp() failed in the middle\n");
            return -1;
        }
        // A probe started anywhere from start_pos up to this frame would find it again, so the
        // limit drops below start_pos.
        if (target_ts <= ts) {
            pos_limit = start_pos - 1;
            pos_max = pos;
            ts_max = ts;
        }
        // On an exact match both branches run and the bounds meet on one frame, which ends the
        // loop.
        if (target_ts >= ts) {
            pos_min = pos;
            ts_min = ts;
        }
    }
    const bool backward = (flags & MXSEEK_FLAG_BACKWARD) != 0;
    *ts_ret = backward ? ts_min : ts_max;
    return backward ? pos_min : pos_max;
}

// Uses the index to bracket the target before the search; bounds it cannot give stay
// MX_NOPTS_VALUE for kv_gen_search to find.
extern "C" int kv_seek_frame_binary(MxFormatContext *s, int stream_index, int64_t target_ts, int flags)
{
    if (!valid_stream(s, stream_index) || !s->pb || !s->iformat->read_timestamp)
        return -1;
    MxStream *st = s->streams[stream_index];
    int64_t ts_min = MX_NOPTS_VALUE, ts_max = MX_NOPTS_VALUE;
    int64_t pos_min = 0, pos_max = 0, pos_limit = -1;
    if (st->index_entries && st->nb_index_entries > 0) {
        int index = mx_index_search_timestamp(st, target_ts, flags | MXSEEK_FLAG_BACKWARD);
        index = MXMAX(index, 0);
        const MxIndexEntry *e = &st->index_entries[index];
        // Index 0 may have been forced above, so the entry must really be at or before the target,
        // or have a min_distance that reaches back to offset 0.
        if (e->timestamp <= target_ts || e->pos == e->min_distance) {
            pos_min = e->pos;
            ts_min = e->timestamp;
        }
        index = mx_index_search_timestamp(st, target_ts, flags & ~MXSEEK_FLAG_BACKWARD);
        if (index >= 0) {
            e = &st->index_entries[index];
            pos_max = e->pos;
            ts_max = e->timestamp;
            // An entry at 90000 with min_distance 4000 gives a limit of 86000.
            pos_limit = pos_max - e->min_distance;
        }
    }
    int64_t ts;
    const int64_t pos = kv_gen_search(s, stream_index, target_ts, pos_min, pos_max, pos_limit, ts_min, ts_max, flags,
                                      &ts, s->iformat->read_timestamp);
    if (pos < 0)
        return -1;
    const int64_t ret = mxio_seek(s->pb, pos, SEEK_SET);
    if (ret < 0)
        return static_cast<int>(ret);
    kv_read_frame_flush(s);
    kv_update_cur_dts(s, st, ts);
    return 0;
}

// After a successful seek the attached pictures are queued, and a failure there replaces the
// result.
extern "C" int mx_seek_frame(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    if (!s || !s->iformat)
        return MXERROR(EINVAL);
    int ret = seek_frame_internal(s, stream_index, timestamp, flags);
    if (ret >= 0) {
        const int qret = kv_queue_attached_pictures(s);
        if (qret < 0)
            return qret;
    }
    return ret;
}

extern "C" int mxformat_seek_file(MxFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                                  int flags)
{
    if (!s || !s->iformat)
        return MXERROR(EINVAL);
    if (min_ts > ts || max_ts < ts)
        return -1;
    // A demuxer with read_seek2 decides alone: its failure is returned without trying
    // mx_seek_frame.
    if (s->iformat->read_seek2) {
        kv_read_frame_flush(s);
        int ret = s->iformat->read_seek2(s, stream_index, min_ts, ts, max_ts, flags);
        if (ret >= 0) {
            const int qret = kv_queue_attached_pictures(s);
            if (qret < 0)
                return qret;
        }
        return ret;
    }
    /* Seek towards the nearer end of the allowed range. */
    const int dir = static_cast<uint64_t>(ts) - static_cast<uint64_t>(min_ts) >
                            static_cast<uint64_t>(max_ts) - static_cast<uint64_t>(ts)
                        ? MXSEEK_FLAG_BACKWARD
                        : 0;
    // dir picks the side of ts with more room: for a range of 0 to 1000 and ts 900, 900 exceeds
    // 100, so it seeks backward. The unsigned differences do not overflow even for extreme bounds.
    int ret = mx_seek_frame(s, stream_index, ts, flags | dir);
    if (ret < 0 && ts != min_ts && max_ts != ts) {
        // The second attempt goes to the end opposite to dir, 1000 in that example, then seeks to
        // ts in the other direction. A backward bit already in flags stays set, as dir is or-ed
        // in.
        ret = mx_seek_frame(s, stream_index, dir ? max_ts : min_ts, flags | dir);
        if (ret >= 0)
            ret = mx_seek_frame(s, stream_index, ts, flags | (dir ^ MXSEEK_FLAG_BACKWARD));
    }
    return ret;
}

extern "C" int mx_find_best_stream(MxFormatContext *ic, enum MxMediaType type, int wanted_stream_nb,
                                   int related_stream, const MxCodec **decoder_ret, int)
{
    // Starting at -1 lets a stream with no counted frames win.
    int ret = MXERROR_STREAM_NOT_FOUND, best_count = -1;
    const unsigned *program = nullptr;
    unsigned nb_streams = ic->nb_streams;
    const MxCodec *best_decoder = nullptr;

    if (related_stream >= 0 && wanted_stream_nb < 0) {
        if (const MxProgram *p = program_of_stream(ic, related_stream)) {
            program = p->stream_index;
            nb_streams = p->nb_stream_indexes;
        }
    }
    for (unsigned i = 0; i < nb_streams; i++) {
        const unsigned real_index = program ? program[i] : i;
        if (real_index >= ic->nb_streams)
            continue;
        const MxStream *st = ic->streams[real_index];
        if (st->codec->codec_type != type)
            continue;
        if (wanted_stream_nb >= 0 && real_index != static_cast<unsigned>(wanted_stream_nb))
            continue;
        // Applies to an explicitly wanted stream too.
        if (st->disposition & (MX_DISPOSITION_HEARING_IMPAIRED | MX_DISPOSITION_VISUAL_IMPAIRED))
            continue;
        const MxCodec *decoder = nullptr;
        if (decoder_ret) {
            decoder = mxcodec_find_decoder(st->codec->codec_id);
            if (!decoder) {
                // Reports the missing decoder unless a usable stream was already found.
                if (ret < 0)
                    ret = MXERROR_DECODER_NOT_FOUND;
                continue;
            }
        }
        // Ties keep the earlier stream: counts of 5, 8 and 8 select the second.
        if (best_count >= st->codec_info_nb_frames)
            continue;
        best_count = st->codec_info_nb_frames;
        ret = static_cast<int>(real_index);
        best_decoder = decoder;
    }
    if (decoder_ret)
        *decoder_ret = best_decoder;
    return ret;
}
