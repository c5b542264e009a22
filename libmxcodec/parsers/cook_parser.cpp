// Parser of RealAudio Cook: the container frames the packets; the duration
// comes from the codec's extradata (RealAudio "cook" info: major and minor
// version, then samples per frame over all channels, 16 bits big-endian).

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *, int)
{
    s->key_frame = 1;
    if (avctx && avctx->extradata && avctx->extradata_size >= 8 && avctx->channels > 0)
        s->duration = static_cast<int>(MX_RB16(avctx->extradata + 4)) / avctx->channels;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_cook_parser = {
    .codec_ids = {MX_CODEC_ID_COOK},
    .priv_data_size = 0,
    .parser_init = nullptr,
    .parser_parse = kv::whole_packet_parse<kv::analyse>,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
