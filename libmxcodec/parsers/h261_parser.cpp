// Parser of H.261 (ITU-T H.261 4.2.1): a picture begins with the 20-bit
// picture start code 0000 0000 0000 0001 0000, which need not be byte
// aligned; a frame runs from the byte holding its first bit to the byte
// holding the first bit of the next one.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

constexpr uint32_t kPsc = 0x00010;

struct H261ParseContext {
    MxParseContext pc;
};

// The bit offset (0 to 7) in the oldest of the four bytes of window at
// which a start code begins, or -1.
int psc_offset(uint32_t window)
{
    for (int k = 0; k < 8; k++)
        if (((window >> (12 - k)) & 0xFFFFF) == kPsc)
            return k;
    return -1;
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
        if (psc_offset(state) < 0)
            continue;
        // The code begins in the byte three before this one.
        if (pc->frame_start_found) {
            pc->state = 0xFFFFFFFF;
            return i - 3;
        }
        pc->frame_start_found = 1;
    }
    pc->state = state;
    return MX_END_NOT_FOUND;
}

// Picture size from PTYPE: after the start code TR (5 bits), then six
// flags of which the fourth is the source format (0 QCIF, 1 CIF).
void analyse(MxCodecParserContext *, MxCodecContext *avctx, const uint8_t *buf, int size)
{
    if (size < 5 || !avctx)
        return;
    const int k = psc_offset(MX_RB32(buf));
    if (k < 0)
        return;
    BitReader br(buf, static_cast<size_t>(size));
    br.skip(k + 20 + 5 + 3);
    const bool cif = br.bit();
    avctx->width = cif ? 352 : 176;
    avctx->height = cif ? 288 : 144;
}

constexpr StartCodeScanner kScanner = {find_end, reset, analyse};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_h261_parser = {
    .codec_ids = {MX_CODEC_ID_H261},
    .priv_data_size = sizeof(kv::H261ParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
