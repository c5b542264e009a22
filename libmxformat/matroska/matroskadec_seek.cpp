// Matroska demuxer: the elements a seek head names, the cue index and
// seeking to a key frame.

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "libmxformat/matroska/matroska_internal.h"
#include "libmxformat/matroska/matroskadec_internal.h"
#include "libmxutil/error.h"

namespace kv::mkvdemux {

namespace {

// Reads the element that seek entry idx names, then returns to where the
// reading was.
int parse_seekhead_entry(MatroskaDemuxContext *m, int idx)
{
    const MatroskaSeekhead &seek = list_elems<MatroskaSeekhead>(m->seekhead)[idx];
    MxIOContext *pb = m->ctx->pb;
    // The ID belongs to the old read position, so both are saved together and put back after the
    // parse.
    const uint32_t saved_id = m->current_id;
    const int64_t before_pos = mxio_tell(pb);
    // Returning 0 here means nothing to do rather than failure, so execute_seekhead goes on with
    // the next entry.
    if (seek.id == MATROSKA_ID_SEEKHEAD || seek.id == MATROSKA_ID_CLUSTER)
        return 0;
    // Positions in the file count from segment_start. The test comes before the addition so that
    // the sum cannot overflow: with segment_start 48, position 1000 becomes offset 1048.
    if (seek.pos > static_cast<uint64_t>(INT64_MAX - m->segment_start))
        return 0;
    const int64_t offset = static_cast<int64_t>(seek.pos) + m->segment_start;
    // A position read once is never read again: seek heads that repeat an
    // entry, or name each other, would otherwise parse it over and over.
    std::vector<int64_t> &parsed = m->queue->parsed;
    if (std::find(parsed.begin(), parsed.end(), offset) != parsed.end())
        return 0;
    try {
        // Recorded before the parse starts, so a nested visit to the same offset ends at the
        // search above.
        parsed.push_back(offset);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    if (mxio_seek(pb, offset, SEEK_SET) != offset)
        return 0;

    int ret = 0;
    const int level_up = m->num_levels;
    if (m->num_levels == kMaxLevels) {
        mx_log(m->ctx, MX_LOG_INFO, "Max EBML element depth (%d) reached, cannot parse further.\n", kMaxLevels);
        ret = MXERROR_INVALIDDATA;
    } else {
        // An element of unlimited length is opened so that the target parses as a child of the
        // segment, whatever level the caller was in.
        m->levels[m->num_levels] = {0, UINT64_MAX};
        m->num_levels++;
        m->current_id = 0;
        ret = ebml_parse(m, kMatroskaSegment, m);
        // Close the levels down to and including the one pushed here.
        while (m->num_levels > level_up)
            m->num_levels--;
    }
    mxio_seek(pb, before_pos, SEEK_SET);
    m->current_id = saved_id;
    return ret;
}

} // namespace

// Leaves its result in cues_parsing_deferred: 1 makes the first seek parse the cues, -1 records
// that an entry failed to parse.
void execute_seekhead(MatroskaDemuxContext *m)
{
    MxIOContext *pb = m->ctx->pb;
    if (!pb->seekable || (m->ctx->flags & MXFMT_FLAG_IGNIDX))
        return;
    for (int i = 0; i < m->seekhead.nb_elem; i++) {
        const MatroskaSeekhead &seek = list_elems<MatroskaSeekhead>(m->seekhead)[i];
        if (seek.pos <= static_cast<uint64_t>(mxio_tell(pb)))
            continue;
        if (seek.id == MATROSKA_ID_CUES) {
            m->cues_parsing_deferred = 1;
            continue;
        }
        // A failure replaces an earlier 1 as well, so matroska_read_seek will then not try the
        // cues.
        if (parse_seekhead_entry(m, i) < 0) {
            m->cues_parsing_deferred = -1;
            break;
        }
    }
}

void add_index_entries(MatroskaDemuxContext *m)
{
    if (!m->index.nb_elem)
        return;
    const auto *index = list_elems<MatroskaIndex>(m->index);
    uint64_t index_scale = 1;
    // Cue times should be in ticks of time_scale nanoseconds. With time_scale 1000000 the limit is
    // 1E8 ticks, so a first time of 2E8 is taken as nanoseconds and every entry is divided by
    // 1000000. The first entry decides for all.
    if (static_cast<double>(index[0].time) > 1E14 / static_cast<double>(m->time_scale)) {
        mx_log(m->ctx, MX_LOG_WARNING, "Working around broken index.\n");
        index_scale = m->time_scale;
    }
    for (const MatroskaIndex &entry : list_span<MatroskaIndex>(m->index)) {
        for (const MatroskaIndexPos &pos : list_span<MatroskaIndexPos>(entry.pos)) {
            const MatroskaTrack *track = find_track_by_num(m, pos.track);
            if (track && track->stream && pos.pos <= static_cast<uint64_t>(INT64_MAX - m->segment_start))
                mx_add_index_entry(track->stream, m->segment_start + static_cast<int64_t>(pos.pos),
                                   static_cast<int64_t>(entry.time / index_scale), 0, 0, MXINDEX_KEYFRAME);
        }
    }
}

namespace {

// Uses the first seek entry for cues. Even when its parse fails, whatever reached m->index is
// still handed to the streams.
void parse_cues(MatroskaDemuxContext *m)
{
    int i = 0;
    for (; i < m->seekhead.nb_elem; i++)
        if (list_elems<MatroskaSeekhead>(m->seekhead)[i].id == MATROSKA_ID_CUES)
            break;
    if (i >= m->seekhead.nb_elem)
        return;
    if (parse_seekhead_entry(m, i) < 0)
        m->cues_parsing_deferred = -1;
    add_index_entries(m);
}

} // namespace

// Returns 0 once the reader stands at the chosen entry, or -1 with the reading state cleared when
// no usable entry was found.
int matroska_read_seek(MxFormatContext *s, int stream_index, int64_t timestamp, int flags)
{
    auto *m = static_cast<MatroskaDemuxContext *>(s->priv_data);
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return -1;
    MxStream *st = s->streams[stream_index];

    if (m->cues_parsing_deferred > 0) {
        // Cleared before the call, because parse_cues may set it to -1 and that must survive.
        m->cues_parsing_deferred = 0;
        parse_cues(m);
    }

    int index = -1;
    if (st->nb_index_entries) {
        // A target before the first entry moves up to it: with a first entry at 40, a request for
        // 0 becomes 40.
        timestamp = std::max(timestamp, st->index_entries[0].timestamp);
        index = mx_index_search_timestamp(st, timestamp, flags);
        if (index < 0) {
            // The target lies beyond the index, so clusters are read from the last known entry
            // until the search succeeds or the reading fails. Packets queued on the way are
            // dropped.
            mxio_seek(s->pb, st->index_entries[st->nb_index_entries - 1].pos, SEEK_SET);
            m->current_id = 0;
            while ((index = mx_index_search_timestamp(st, timestamp, flags)) < 0) {
                queue_clear(m);
                if (parse_cluster(m) < 0)
                    break;
            }
        }
    }
    queue_clear(m);
    // After a failed parse the last entry may merely be where the index stops, so a match on it
    // does not count.
    if (index >= 0 && !(m->cues_parsing_deferred < 0 && index == st->nb_index_entries - 1)) {
        const MxIndexEntry &entry = st->index_entries[index];
        int64_t seek_pos = entry.pos;
        for (MatroskaTrack &t : list_span<MatroskaTrack>(m->tracks)) {
            // Half-gathered audio blocks belong to the old position and must not mix with data
            // read after the seek.
            t.audio.pkt_cnt = 0;
            t.audio.sub_packet_cnt = 0;
            t.audio.buf_timecode = kNoTimecode;
            t.end_timecode = 0;
            if (t.type != MATROSKA_TRACK_TYPE_SUBTITLE || !t.stream)
                continue;
            // Subtitles that started up to 30 s before the target and are
            // still on screen are read from where they start.
            const int sub = mx_index_search_timestamp(t.stream, entry.timestamp, MXSEEK_FLAG_BACKWARD);
            if (sub >= 0) {
                // With time_scale 1000000 the window is 30000 ticks: for a target at 40000, a
                // subtitle at 15000 moves the start back if it lies earlier in the file.
                const MxIndexEntry &se = t.stream->index_entries[sub];
                if (se.pos < seek_pos &&
                    entry.timestamp - se.timestamp < static_cast<int64_t>(30000000000ULL / m->time_scale))
                    seek_pos = se.pos;
            }
        }
        mxio_seek(s->pb, seek_pos, SEEK_SET);
        m->current_id = 0;
        st->skip_to_keyframe = m->skip_to_keyframe = !(flags & MXSEEK_FLAG_ANY);
        // Stays the time of the chosen entry even when reading starts earlier for a subtitle.
        m->skip_to_timecode = static_cast<uint64_t>(entry.timestamp);
        m->done = 0;
        m->num_levels = 0;
        kv_update_cur_dts(s, st, entry.timestamp);
        return 0;
    }
    m->current_id = 0;
    st->skip_to_keyframe = m->skip_to_keyframe = 0;
    m->done = 0;
    m->num_levels = 0;
    return -1;
}

} // namespace kv::mkvdemux
