// Parser of RealVideo 3 and 4: the container frames the packets, which hold
// the slice count less one, a table of eight bytes per slice (a flag and
// the slice's offset, 32 bits little-endian each), then the slices. The
// picture type is in the first slice header: RV40 starts with a zero bit,
// RV30 with three bits, then two bits 0 or 1 intra, 2 inter, 3 bidirectional.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

template <int LeadBits> void analyse(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size)
{
    static constexpr int kTypes[4] = {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B};
    const int64_t table = 1 + 8 * (static_cast<int64_t>(buf[0]) + 1);
    if (size < 9 || table > size)
        return;
    const int64_t first = table + MX_RL32(buf + 5);
    if (first + 1 > size)
        return;
    const int type = kTypes[(buf[first] >> (6 - LeadBits)) & 3];
    s->pict_type = type;
    s->key_frame = type == MX_PICTURE_TYPE_I;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_rv30_parser = {
    .codec_ids = {MX_CODEC_ID_RV30},
    .priv_data_size = 0,
    .parser_init = nullptr,
    .parser_parse = kv::whole_packet_parse<kv::analyse<3>>,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};

extern constinit const MxCodecParser kv_rv40_parser = {
    .codec_ids = {MX_CODEC_ID_RV40},
    .priv_data_size = 0,
    .parser_init = nullptr,
    .parser_parse = kv::whole_packet_parse<kv::analyse<1>>,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
