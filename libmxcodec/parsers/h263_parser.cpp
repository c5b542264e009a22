// Parser of H.263 (ITU-T H.263 5.1): a picture begins with the byte-aligned
// 22-bit picture start code 0000 0000 0000 0000 1000 00; a frame runs to
// the next one. PTYPE (or PLUSPTYPE) gives the coding type and size.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

struct H263ParseContext {
    MxParseContext pc;
};

bool is_psc(uint32_t state)
{
    return (state & 0xFFFFFC) == 0x000080;
}

void reset(void *priv)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    pc->frame_start_found = 0;
    pc->state = 0xFFFFFFFF;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    uint32_t state = pc->state;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if (!is_psc(state))
            continue;
        if (pc->frame_start_found) {
            pc->state = 0xFFFFFFFF;
            return i - 2;
        }
        pc->frame_start_found = 1;
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

void analyse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    // Table 6/H.263: source formats 1 to 5.
    static constexpr int kSizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    if (size < 3 || !is_psc(static_cast<uint32_t>(buf[0]) << 16 | buf[1] << 8 | buf[2]))
        return;
    BitReader br(buf, static_cast<size_t>(size));
    br.skip(22 + 8);                 // PSC, TR
    if (br.bits(2) != 2)             // PTYPE bits 1 and 2 are "1" and "0"
        return;
    br.skip(3);                      // split screen, document camera, freeze release
    const unsigned format = br.bits(3);
    int type;
    if (format != 7) {
        type = br.bit() ? MX_PICTURE_TYPE_P : MX_PICTURE_TYPE_I;
        if (avctx && format >= 1 && format <= 5) {
            avctx->width = kSizes[format][0];
            avctx->height = kSizes[format][1];
        }
    } else {
        // PLUSPTYPE (5.1.4): UFEP, the optional part when UFEP is 001, then
        // MPPTYPE whose first three bits are the picture type code.
        const unsigned ufep = br.bits(3);
        if (ufep == 1)
            br.skip(18);
        static constexpr int kTypes[8] = {MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_P, MX_PICTURE_TYPE_B,
                                          MX_PICTURE_TYPE_I, MX_PICTURE_TYPE_P, 0, 0};
        type = kTypes[br.bits(3)];
        if (!type)
            return;
    }
    if (br.overrun())
        return;
    s->pict_type = type;
    s->key_frame = type == MX_PICTURE_TYPE_I;
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_h263_parser = {
    .codec_ids = {MX_CODEC_ID_H263},
    .priv_data_size = sizeof(kv::H263ParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
