// Parser of AAC in LATM/LOAS (ISO/IEC 14496-3 1.7.2, AudioSyncStream): each
// AudioMuxElement follows the 11-bit sync word 0x2B7 and a 13-bit length.

#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

constexpr int kHeaderSize = 3;
constexpr uint32_t kSyncWord = 0x2B7;

bool probe(uint64_t state, SyncFrameInfo *info)
{
    const auto header = static_cast<uint32_t>(state & 0xFFFFFF);
    if (header >> 13 != kSyncWord)
        return false;
    const int length = static_cast<int>(header & 0x1FFF);
    if (length == 0)
        return false;
    // An AudioMuxElement carries one AAC frame of 1024 samples in the
    // common configuration; its StreamMuxConfig is left to the decoder.
    *info = {kHeaderSize + length, 1024, 0, 0, 0, 0};
    return true;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_aac_latm_parser = {
    .codec_ids = {MX_CODEC_ID_AAC_LATM},
    .priv_data_size = sizeof(kv::SyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::sync_parse<kv::kHeaderSize, kv::probe>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
