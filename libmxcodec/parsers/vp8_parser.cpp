// Parser of VP8: packets are whole frames; the frame tag (RFC 6386 9.1)
// tells key frames apart.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

int parse(MxCodecParserContext *s, MxCodecContext *, const uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size)
{
    if (buf_size > 0) {
        const bool key = !(buf[0] & 1);
        s->key_frame = key;
        s->pict_type = key ? MX_PICTURE_TYPE_I : MX_PICTURE_TYPE_P;
    }
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return buf_size;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_vp8_parser = {
    .codec_ids = {MX_CODEC_ID_VP8},
    .priv_data_size = 0,
    .parser_init = nullptr,
    .parser_parse = kv::parse,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
