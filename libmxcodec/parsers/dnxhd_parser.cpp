// Parser of VC-3 / DNxHD (SMPTE ST 2019-1 8.1): every frame begins with the
// header prefix 0x000002800100 (0x000002800200 and 0x000002800300 in later
// revisions) and is intra coded; a frame runs to the next prefix.

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

struct DnxhdParseContext {
    MxParseContext pc;
};

// The last six bytes seen are a header prefix.
bool is_prefix(uint64_t state)
{
    const unsigned revision = static_cast<unsigned>(state >> 8) & 0xFF;
    return (state & 0xFFFFFFFF00FF) == 0x000002800000 && revision >= 1 && revision <= 3;
}

void reset(void *priv)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    pc->frame_start_found = 0;
    pc->state64 = ~uint64_t{0};
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *pc = static_cast<MxParseContext *>(priv);
    uint64_t state = pc->state64;
    for (int i = 0; i < size; i++) {
        state = state << 8 | buf[i];
        if (!is_prefix(state))
            continue;
        if (pc->frame_start_found) {
            pc->state64 = ~uint64_t{0};
            return i - 5;
        }
        pc->frame_start_found = 1;
    }
    pc->state64 = state;
    return MX_END_NOT_FOUND;
}

constexpr StartCodeScanner kScanner = {find_end, reset, mark_intra};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dnxhd_parser = {
    .codec_ids = {MX_CODEC_ID_DNXHD},
    .priv_data_size = sizeof(kv::DnxhdParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
