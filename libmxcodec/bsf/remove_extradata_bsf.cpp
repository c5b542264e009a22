// "remove_extra": cuts the global headers that the stream's parser finds in
// front of packets. Argument: "e" (default) every packet, "k" non-key
// packets, "a" every packet when the context asks for global or local headers.

#include "libmxcodec/bsf.h"

namespace kv {
namespace {

int remove_extradata(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *args, uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size, int keyframe)
{
    const int cmd = args ? *args : 0;
    if (!bsfc->parser)
        bsfc->parser = mx_parser_init(avctx->codec_id);
    if (bsfc->parser && bsfc->parser->parser->split) {
        const bool headers = (avctx->flags & MX_CODEC_FLAG_GLOBAL_HEADER) || (avctx->flags2 & MX_CODEC_FLAG2_LOCAL_HEADER);
        if ((headers && cmd == 'a') || (!keyframe && cmd == 'k') || cmd == 'e' || !cmd) {
            int cut = bsfc->parser->parser->split(avctx, buf, buf_size);
            cut = cut < 0 ? 0 : cut > buf_size ? buf_size : cut;
            buf += cut;
            buf_size -= cut;
        }
    }
    *poutbuf = const_cast<uint8_t *>(buf);
    *poutbuf_size = buf_size;
    return 0;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_remove_extradata_bsf = {
    .name = "remove_extra",
    .priv_data_size = 0,
    .filter = kv::remove_extradata,
    .close = nullptr,
    .next = nullptr,
};
