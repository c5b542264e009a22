// Frame search for streams whose frames begin with a sync word and a header
// that states the frame size (MPEG audio, ADTS, AC-3, DTS). Bytes between
// frames are dropped; the search keeps the last header bytes in the shift
// register only, so nothing is buffered until a header is found.

#include <algorithm>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"

namespace kv {

void export_frame_info(MxCodecParserContext *s, MxCodecContext *avctx, const SyncFrameInfo &info)
{
    s->duration = info.samples;
    s->key_frame = 1;
    if (!avctx)
        return;
    if (info.sample_rate > 0)
        avctx->sample_rate = info.sample_rate;
    if (info.channels > 0)
        avctx->channels = info.channels;
    if (info.bit_rate > 0)
        avctx->bit_rate = info.bit_rate;
    if (info.codec_id)
        avctx->codec_id = static_cast<MxCodecID>(info.codec_id);
    if (info.samples > 0)
        avctx->frame_size = info.samples;
}

namespace {

// The frame whose header began off bytes from this input's start (0 or
// less) followed dropped bytes: it takes the timestamps of the input its
// header began in, as long as the ring still holds that input.
void refetch_timestamp(MxCodecParserContext *s, int off)
{
    const int64_t pts = s->pts, dts = s->dts, pos = s->pos, offset = s->offset;
    kv_fetch_timestamp(s, off, 0);
    if (s->pts == MX_NOPTS_VALUE && s->dts == MX_NOPTS_VALUE && s->pos < 0) {
        s->pts = pts;
        s->dts = dts;
        s->pos = pos;
        s->offset = offset;
    }
}

} // namespace

int sync_frame_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                     const uint8_t *buf, int buf_size, int header_len, SyncHeaderProbe probe)
{
    auto *ctx = static_cast<SyncParseContext *>(s->priv_data);
    MxParseContext *pc = &ctx->pc;
    *poutbuf = nullptr;
    *poutbuf_size = 0;

    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        SyncFrameInfo info = {};
        uint64_t state = 0;
        for (int i = 0; i < std::min(buf_size, header_len); i++)
            state = state << 8 | buf[i];
        if (buf_size >= header_len && probe(state, &info))
            export_frame_info(s, avctx, info);
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }

    if (buf_size == 0) {
        // Flush: hand out what is left of a cut frame.
        ctx->remaining = 0;
        ctx->seen = 0;
        if (kv_combine_frame(pc, MX_END_NOT_FOUND, &buf, &buf_size) < 0 || buf_size == 0)
            return 0;
        export_frame_info(s, avctx, ctx->info);
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return 0;
    }

    if (ctx->remaining == 0) {
        // Searching: the header is complete when its last byte is shifted in.
        int i = 0;
        for (; i < buf_size; i++) {
            pc->state64 = pc->state64 << 8 | buf[i];
            if (++ctx->seen < header_len)
                continue;
            SyncFrameInfo info = {};
            if (probe(pc->state64, &info) && info.frame_size >= header_len)
                break;
        }
        if (i == buf_size)
            return buf_size;
        const uint64_t header = pc->state64;
        const int start = i - (header_len - 1);
        const bool after_junk = ctx->seen > header_len;
        ctx->seen = 0;
        pc->state64 = 0;
        if (start > 0) {
            // Drop the bytes before the header; it is read again, and the
            // frame takes the timestamps of the input it begins.
            s->fetch_timestamp = 1;
            return start;
        }
        if (after_junk)
            refetch_timestamp(s, start);
        probe(header, &ctx->info);
        ctx->remaining = ctx->info.frame_size;
        pc->index = 0;
        if (start < 0) {
            // The first bytes of the header came with earlier input.
            const int carried = -start;
            uint8_t head[8];
            for (int k = 0; k < carried; k++)
                head[k] = static_cast<uint8_t>(header >> (8 * (header_len - 1 - k)));
            const uint8_t *p = head;
            int n = carried;
            if (kv_combine_frame(pc, MX_END_NOT_FOUND, &p, &n) == MXERROR(ENOMEM))
                return MXERROR(ENOMEM);
            ctx->remaining -= carried;
        }
    }

    // The input from its first byte belongs to the current frame.
    const int next = ctx->remaining <= buf_size ? ctx->remaining : MX_END_NOT_FOUND;
    const int ret = kv_combine_frame(pc, next, &buf, &buf_size);
    if (ret == MXERROR(ENOMEM) || ret == MXERROR(EINVAL))
        return ret;
    if (ret < 0) {
        ctx->remaining -= buf_size;
        return buf_size;
    }
    ctx->remaining = 0;
    export_frame_info(s, avctx, ctx->info);
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return next;
}

} // namespace kv
