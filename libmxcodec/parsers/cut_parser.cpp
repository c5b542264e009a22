// Frame assembly for the parsers that read each frame's size from its start.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/error.h"

namespace kv {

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
    if (kv_combine_all(pc, buf, buf_size) < 0)
        return MXERROR(ENOMEM);
    const bool flush = buf_size == 0;
    // Bytes to drop pile up first and leave the buffer in one move.
    int start = 0;
    FrameCut cut = {};
    while (start < pc->index) {
        cut = sizer(s, avctx, pc->buffer + start, pc->index - start, flush);
        if (cut.skip <= 0)
            break;
        start += cut.skip < pc->index - start ? cut.skip : pc->index - start;
    }
    if (start) {
        std::memmove(pc->buffer, pc->buffer + start, static_cast<size_t>(pc->index - start));
        pc->index -= start;
    }
    if (pc->index == 0)
        return buf_size;
    if (cut.size <= 0 || cut.size > pc->index) {
        if (flush)
            pc->index = 0; // a partial frame the sizer does not want
        return buf_size;
    }
    const uint8_t *out = buf;
    int out_size = 0;
    const int ret = kv_combine_cut(pc, cut.size, &out, &out_size);
    if (ret < 0)
        return ret;
    *poutbuf = out;
    *poutbuf_size = out_size;
    return buf_size;
}

} // namespace kv
