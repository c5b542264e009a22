// Parser of DTS coherent acoustics core frames in the 16-bit big-endian
// form (ETSI TS 102 114 5.3): frames are found by their frame header.

#include "libmxcodec/parser_internal.h"

namespace kv {
namespace {

constexpr int kHeaderLen = 8;
constexpr uint32_t kSync = 0x7FFE8001;

bool probe(uint64_t state, SyncFrameInfo *info)
{
    if (static_cast<uint32_t>(state >> 32) != kSync)
        return false;
    const auto b4 = static_cast<unsigned>(state >> 24) & 0xFF;
    const auto b5 = static_cast<unsigned>(state >> 16) & 0xFF;
    const auto b6 = static_cast<unsigned>(state >> 8) & 0xFF;
    const auto b7 = static_cast<unsigned>(state) & 0xFF;
    const int nblks = static_cast<int>((b4 & 1) << 6 | b5 >> 2) + 1;
    const int fsize = static_cast<int>((b5 & 3) << 12 | b6 << 4 | b7 >> 4) + 1;
    // Fewer than 6 blocks and frames under 96 bytes are invalid.
    if (nblks < 6 || fsize < 96)
        return false;
    *info = {fsize, nblks * 32, 0, 0, 0, 0};
    return true;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dca_parser = {
    .codec_ids = {MX_CODEC_ID_DTS},
    .priv_data_size = sizeof(kv::SyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::sync_parse<kv::kHeaderLen, kv::probe>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
