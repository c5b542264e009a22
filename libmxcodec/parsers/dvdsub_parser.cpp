// Parser of DVD subpictures (DVD-Video SPU): a unit begins with its 16-bit
// size and the offset of its control sequence table; a size of 0 announces
// the 32-bit size and offset of the HD-DVD extension.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

FrameCut size_frame(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size, bool)
{
    s->key_frame = 1;
    if (size < 4)
        return {0, 0};
    int64_t unit = MX_RB16(buf);
    int64_t control = MX_RB16(buf + 2);
    int header = 4;
    if (unit == 0) {
        if (size < 10)
            return {0, 0};
        unit = MX_RB32(buf + 2);
        control = MX_RB32(buf + 6);
        header = 10;
    }
    // The control sequence table lies after the header, inside the unit.
    if (control < header || control + 4 > unit || unit > (1 << 24))
        return {1, 0};
    if (unit > size)
        return {0, 0}; // a unit cut short is dropped at the flush
    return {0, static_cast<int>(unit)};
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dvdsub_parser = {
    .codec_ids = {MX_CODEC_ID_DVD_SUBTITLE},
    .priv_data_size = sizeof(kv::CutParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::cut_parse<kv::size_frame>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
