// Parser of AAC in ADTS frames: frames are found by their header.

#include "libmxcodec/parsers/adts_header.h"
#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

bool probe(uint64_t state, SyncFrameInfo *info)
{
    uint8_t bytes[KV_ADTS_HEADER_SIZE];
    for (int i = 0; i < KV_ADTS_HEADER_SIZE; i++)
        bytes[i] = static_cast<uint8_t>(state >> (8 * (KV_ADTS_HEADER_SIZE - 1 - i)));
    KvAdtsHeader h;
    if (kv_adts_header_parse(bytes, sizeof(bytes), &h) < 0)
        return false;
    // Channel configuration 0 is described in the frame; 7 means 8 channels.
    const int channels = h.chan_config == 7 ? 8 : h.chan_config;
    *info = {h.frame_length, h.samples, h.sample_rate, channels, 0, 0};
    return true;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_aac_parser = {
    .codec_ids = {MX_CODEC_ID_AAC},
    .priv_data_size = sizeof(kv::SyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::sync_parse<KV_ADTS_HEADER_SIZE, kv::probe>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
