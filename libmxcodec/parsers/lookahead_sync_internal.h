// Frame search for sync-word streams whose header is longer than the
// 8-byte shift register of sync_frame_parse (DTS in its 14-bit forms), or
// whose frames are built from several sync frames (E-AC-3 substreams).
// Like sync_frame_parse it drops bytes between frames and buffers nothing
// until a header is found; the header bytes seen so far live in a window.
#ifndef LIBMXCODEC_LOOKAHEAD_SYNC_INTERNAL_H
#define LIBMXCODEC_LOOKAHEAD_SYNC_INTERNAL_H

#include <algorithm>
#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"

namespace kv {

constexpr int kMaxWindowHeader = 16;

// Reads the header in hdr (header_len bytes); false when it is none.
using WindowHeaderProbe = bool (*)(const uint8_t *hdr, SyncFrameInfo *info);
// Whether the sync frame described by next continues the frame that began
// with first (then its bytes join that frame). May be null: never.
using WindowJoinProbe = bool (*)(const uint8_t *next_hdr, const SyncFrameInfo &first, const SyncFrameInfo &next);

struct WindowSyncParseContext {
    MxParseContext pc;
    uint8_t window[kMaxWindowHeader]; // the last bytes seen, newest at window[seen - 1]
    int seen;                         // bytes held in window
    int remaining;                    // bytes of the current sync frame still to come
    int in_frame;                     // a frame is being assembled
    int peeking;                      // its last sync frame is complete; reading the next header
    SyncFrameInfo info;               // of the frame's first sync frame
    // Timestamps of the next frame when its header began in input that is
    // consumed before the frame in progress comes out; ts_carried bytes of
    // that header are in the window then, 0 when nothing is kept.
    int ts_carried;
    int64_t next_pts, next_dts, next_pos, next_offset;
};

// Looks up the timestamps the frame beginning at byte off of the current
// input gets once the frame in progress is out, and keeps them in ctx.
inline void window_keep_next_timestamps(MxCodecParserContext *s, WindowSyncParseContext *ctx, int off)
{
    const int64_t pts = s->pts, dts = s->dts, pos = s->pos, offset = s->offset;
    const int64_t frame_offset = s->frame_offset, next_frame_offset = s->next_frame_offset;
    // As the lookup after the frame in progress would see them.
    s->frame_offset = s->next_frame_offset;
    s->next_frame_offset = s->cur_offset + off;
    kv_fetch_timestamp(s, off, 0);
    ctx->next_pts = s->pts;
    ctx->next_dts = s->dts;
    ctx->next_pos = s->pos;
    ctx->next_offset = s->offset;
    s->pts = pts;
    s->dts = dts;
    s->pos = pos;
    s->offset = offset;
    s->frame_offset = frame_offset;
    s->next_frame_offset = next_frame_offset;
}

inline void window_push(WindowSyncParseContext *ctx, uint8_t byte, int header_len)
{
    if (ctx->seen == header_len) {
        std::memmove(ctx->window, ctx->window + 1, static_cast<size_t>(header_len - 1));
        ctx->seen--;
    }
    ctx->window[ctx->seen++] = byte;
}

inline int window_sync_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf,
                             int *poutbuf_size, const uint8_t *buf, int buf_size, int header_len,
                             WindowHeaderProbe probe, WindowJoinProbe joins)
{
    auto *ctx = static_cast<WindowSyncParseContext *>(s->priv_data);
    MxParseContext *pc = &ctx->pc;
    *poutbuf = nullptr;
    *poutbuf_size = 0;

    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        SyncFrameInfo info = {};
        if (buf_size >= header_len && probe(buf, &info))
            export_frame_info(s, avctx, info);
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }

    if (buf_size == 0) {
        // Flush: hand out what is left of the frame; a partial header after
        // it is dropped.
        const bool had_frame = ctx->in_frame;
        ctx->in_frame = ctx->peeking = 0;
        ctx->remaining = ctx->seen = ctx->ts_carried = 0;
        if (!had_frame || kv_combine_frame(pc, MX_END_NOT_FOUND, &buf, &buf_size) < 0 || buf_size == 0)
            return 0;
        export_frame_info(s, avctx, ctx->info);
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return 0;
    }

    auto append = [pc](const uint8_t *p, int n) {
        int size = n;
        return kv_combine_frame(pc, MX_END_NOT_FOUND, &p, &size) == MXERROR(ENOMEM) ? MXERROR(ENOMEM) : 0;
    };

    int pos = 0;
    if (!ctx->in_frame) {
        // Searching: the header is complete when its last byte comes in.
        SyncFrameInfo info = {};
        int i = 0;
        for (; i < buf_size; i++) {
            window_push(ctx, buf[i], header_len);
            if (ctx->seen < header_len)
                continue;
            if (probe(ctx->window, &info) && info.frame_size >= header_len)
                break;
            ctx->ts_carried = 0; // the header read after the last frame was none
        }
        if (i == buf_size)
            return buf_size;
        const int start = i - (header_len - 1);
        if (start > 0) {
            ctx->seen = ctx->ts_carried = 0;
            return start; // drop the bytes before the header; it is read again
        }
        // The first -start bytes of the header came with earlier input.
        const int carried = -start;
        if (carried && carried == ctx->ts_carried) {
            // It is the header read after the last frame: its timestamps
            // are those of the input it began in.
            s->pts = ctx->next_pts;
            s->dts = ctx->next_dts;
            s->pos = ctx->next_pos;
            s->offset = ctx->next_offset;
        }
        ctx->ts_carried = 0;
        ctx->seen = 0;
        pc->index = 0;
        if (carried && append(ctx->window, carried) < 0)
            return MXERROR(ENOMEM);
        ctx->info = info;
        ctx->remaining = info.frame_size - carried;
        ctx->in_frame = 1;
        ctx->peeking = 0;
    }

    while (pos < buf_size) {
        if (!ctx->peeking) {
            if (ctx->remaining > buf_size - pos) {
                if (append(buf + pos, buf_size - pos) < 0)
                    return MXERROR(ENOMEM);
                ctx->remaining -= buf_size - pos;
                return buf_size;
            }
            const int end = pos + ctx->remaining;
            ctx->remaining = 0;
            if (!joins) {
                // The frame ends with this sync frame; pos is 0 here.
                const uint8_t *out = buf;
                int out_size = buf_size;
                const int ret = kv_combine_frame(pc, end, &out, &out_size);
                if (ret < 0)
                    return ret;
                ctx->in_frame = 0;
                export_frame_info(s, avctx, ctx->info);
                *poutbuf = out;
                *poutbuf_size = out_size;
                return end;
            }
            if (append(buf + pos, end - pos) < 0)
                return MXERROR(ENOMEM);
            pos = end;
            ctx->peeking = 1;
            ctx->seen = 0;
            continue;
        }
        // Reading the header after the last sync frame of the frame.
        if (ctx->seen == 0)
            window_keep_next_timestamps(s, ctx, pos);
        window_push(ctx, buf[pos++], header_len);
        if (ctx->seen < header_len)
            continue;
        SyncFrameInfo next = {};
        if (probe(ctx->window, &next) && next.frame_size >= header_len && joins(ctx->window, ctx->info, next)) {
            if (append(ctx->window, header_len) < 0)
                return MXERROR(ENOMEM);
            ctx->seen = 0;
            ctx->remaining = next.frame_size - header_len;
            ctx->peeking = 0;
            continue;
        }
        // The frame is what is buffered; the header bytes are read again,
        // those of earlier input from the window.
        const int first = pos - header_len; // the header's first byte in buf
        ctx->seen = first >= 0 ? 0 : -first;
        ctx->ts_carried = ctx->seen;
        const uint8_t *out = buf;
        int out_size = 0;
        if (kv_combine_frame(pc, 0, &out, &out_size) < 0)
            return MXERROR(ENOMEM);
        ctx->in_frame = ctx->peeking = 0;
        export_frame_info(s, avctx, ctx->info);
        *poutbuf = out;
        *poutbuf_size = out_size;
        return std::max(first, 0);
    }
    return buf_size;
}

// The parse callback of such a parser, as a record field.
template <int HeaderLen, WindowHeaderProbe Probe, WindowJoinProbe Joins>
int window_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                 const uint8_t *buf, int buf_size)
{
    static_assert(HeaderLen > 0 && HeaderLen <= kMaxWindowHeader);
    return window_sync_parse(s, avctx, poutbuf, poutbuf_size, buf, buf_size, HeaderLen, Probe, Joins);
}

} // namespace kv

#endif
