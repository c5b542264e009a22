// "dump_extra": puts the codec context's extradata in front of packets.
// Argument: "e" every packet, "k" (default) key frames, "a" key frames when
// the context asks for local headers.

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxutil/error.h"

namespace kv {
namespace {

int dump_extradata(MxBitStreamFilterContext *, MxCodecContext *avctx, const char *args, uint8_t **poutbuf,
                   int *poutbuf_size, const uint8_t *buf, int buf_size, int keyframe)
{
    const int cmd = args ? *args : 0;
    if (!avctx->extradata || avctx->extradata_size <= 0)
        return 0;
    const bool dump = (keyframe && (avctx->flags2 & MX_CODEC_FLAG2_LOCAL_HEADER) && cmd == 'a') ||
                      (keyframe && (cmd == 'k' || !cmd)) || cmd == 'e';
    if (!dump)
        return 0;
    uint8_t *out = kv_bsf_concat(avctx->extradata, static_cast<size_t>(avctx->extradata_size), buf,
                                 static_cast<size_t>(buf_size), poutbuf_size);
    if (!out)
        return MXERROR(ENOMEM);
    *poutbuf = out;
    return 1;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_dump_extradata_bsf = {
    .name = "dump_extra",
    .priv_data_size = 0,
    .filter = kv::dump_extradata,
    .close = nullptr,
    .next = nullptr,
};
