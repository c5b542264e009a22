// Parser of VP3, Theora and VP6: the container frames the packets; the
// first bit of a frame tells key frames apart. Theora (Theora I
// specification 7.1) and VP3 begin a frame with a zero bit, then the frame
// type (0 intra); Theora's header packets have the top bit set. VP6 begins
// with the frame mode (0 intra); VP6 with alpha puts a 24-bit offset first.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

void set_type(MxCodecParserContext *s, bool intra)
{
    s->pict_type = intra ? MX_PICTURE_TYPE_I : MX_PICTURE_TYPE_P;
    s->key_frame = intra;
}

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    const int id = avctx ? avctx->codec_id : MX_CODEC_ID_THEORA;
    if (id == MX_CODEC_ID_VP6 || id == MX_CODEC_ID_VP6F) {
        set_type(s, !(buf[0] & 0x80));
    } else if (id == MX_CODEC_ID_VP6A) {
        if (size > 3)
            set_type(s, !(buf[3] & 0x80));
    } else if (!(buf[0] & 0x80)) {
        set_type(s, !(buf[0] & 0x40));
    }
    // A Theora header packet is no picture: its fields stay as they were.
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_vp3_parser = {
    .codec_ids = {MX_CODEC_ID_THEORA, MX_CODEC_ID_VP3, MX_CODEC_ID_VP6, MX_CODEC_ID_VP6F, MX_CODEC_ID_VP6A},
    .priv_data_size = 0,
    .parser_init = nullptr,
    .parser_parse = kv::whole_packet_parse<kv::analyse>,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
