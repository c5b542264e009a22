// Frame assembly for the parsers that read each frame's size from its start.

#include <algorithm>
#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/error.h"

namespace kv {

namespace {

// Drops what the sizer skips (*dropped bytes) and cuts a frame from the
// buffer's start when one is complete; 0 or a negative error.
int cut_buffered(MxCodecParserContext *s, MxCodecContext *avctx, FrameSizer sizer, const uint8_t **poutbuf,
                 int *poutbuf_size, bool flush, int *dropped)
{
    auto *pc = static_cast<MxParseContext *>(s->priv_data);
    // Bytes to drop pile up first and leave the buffer in one move.
    int start = 0;
    FrameCut cut = {};
    while (start < pc->index) {
        cut = sizer(s, avctx, pc->buffer + start, pc->index - start, flush);
        if (cut.skip <= 0)
            break;
        start += cut.skip < pc->index - start ? cut.skip : pc->index - start;
    }
    *dropped = start;
    if (start) {
        std::memmove(pc->buffer, pc->buffer + start, static_cast<size_t>(pc->index - start));
        pc->index -= start;
    }
    if (pc->index == 0)
        return 0;
    if (cut.size <= 0 || cut.size > pc->index) {
        if (flush)
            pc->index = 0; // a partial frame the sizer does not want
        return 0;
    }
    const uint8_t *out = nullptr;
    int out_size = 0;
    const int ret = kv_combine_cut(pc, cut.size, &out, &out_size);
    if (ret < 0)
        return ret;
    *poutbuf = out;
    *poutbuf_size = out_size;
    return 0;
}

} // namespace

int cut_frame_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                    const uint8_t *buf, int buf_size, FrameSizer sizer)
{
    auto *pc = static_cast<MxParseContext *>(s->priv_data);
    *poutbuf = nullptr;
    *poutbuf_size = 0;
    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        if (buf_size > 0)
            sizer(s, avctx, buf, buf_size, true);
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }
    // A frame complete in the buffer comes out before more input goes in.
    if (kv_combine_all(pc, nullptr, 0) < 0)
        return MXERROR(ENOMEM);
    int dropped = 0;
    if (buf_size > 0 && pc->index == 0) {
        // Nothing buffered: a frame whole in the input is handed out from
        // there, and bytes before a frame are consumed, without a copy.
        const FrameCut cut = sizer(s, avctx, buf, buf_size, false);
        if (cut.skip > 0) {
            // The next frame begins after the skipped bytes: its timestamps
            // are those of the input there.
            s->fetch_timestamp = 1;
            return std::min(cut.skip, buf_size);
        }
        if (cut.size > 0 && cut.size <= buf_size) {
            *poutbuf = buf;
            *poutbuf_size = cut.size;
            return cut.size;
        }
    }
    if (buf_size > 0 && pc->index > 0) {
        const int ret = cut_buffered(s, avctx, sizer, poutbuf, poutbuf_size, false, &dropped);
        if (ret < 0 || *poutbuf_size)
            return ret < 0 ? ret : 0;
    }
    const int buffered = pc->index;
    if (kv_combine_all(pc, buf, buf_size) < 0)
        return MXERROR(ENOMEM);
    const int ret = cut_buffered(s, avctx, sizer, poutbuf, poutbuf_size, buf_size == 0, &dropped);
    if (ret < 0)
        return ret;
    if (buf_size == 0)
        return 0;
    if (!*poutbuf_size) {
        // Bytes were dropped: what is buffered now is the start of the next
        // frame and takes the timestamps of the input it came with (maybe
        // an earlier one: the offset from this input's start is negative).
        if (dropped > 0 && pc->index > 0)
            kv_fetch_timestamp(s, dropped - buffered, 0);
        return buf_size;
    }
    // Only the input up to the frame's end is consumed: the bytes after it
    // leave the buffer again and come back with the next call.
    const int used = std::max(0, dropped + *poutbuf_size - buffered);
    pc->overread -= buf_size - used;
    return used;
}

} // namespace kv
