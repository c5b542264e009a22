// Frame assembly for the parsers that find frame ends by start codes.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {

void mark_intra(MxCodecParserContext *s, MxCodecContext *, const uint8_t *, int)
{
    s->key_frame = 1;
    s->pict_type = MX_PICTURE_TYPE_I;
}

int startcode_parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
                    const uint8_t *buf, int buf_size, const StartCodeScanner &scanner)
{
    auto *pc = static_cast<MxParseContext *>(s->priv_data);
    *poutbuf = nullptr;
    *poutbuf_size = 0;
    int next = buf_size;
    if (!(s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES)) {
        next = scanner.find_end(s->priv_data, buf, buf_size);
        const int ret = kv_combine_frame(pc, next, &buf, &buf_size);
        if (ret == MXERROR(ENOMEM) || ret == MXERROR(EINVAL))
            return ret;
        if (ret < 0)
            return buf_size;
        // Bytes of the next frame that came with earlier input are scanned
        // here; the rest comes again with the next call.
        scanner.reset(s->priv_data);
        if (pc->overread > 0)
            scanner.find_end(s->priv_data, pc->buffer + pc->overread_index, pc->overread);
    }
    if (buf_size == 0)
        return 0;
    if (scanner.analyse)
        scanner.analyse(s, avctx, buf, buf_size);
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return next < 0 ? 0 : next;
}

} // namespace kv
