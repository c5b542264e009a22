// Parser of MPEG-1/2 audio layers I to III: frames are found by their header.

#include "libmxcodec/parsers/mpegaudio_header.h"
#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

bool probe(uint64_t state, SyncFrameInfo *info)
{
    KvMpaHeader h;
    if (kv_mpa_decode_header(static_cast<uint32_t>(state), &h) < 0)
        return false;
    constexpr int kIds[] = {MX_CODEC_ID_MP1, MX_CODEC_ID_MP2, MX_CODEC_ID_MP3};
    *info = {h.frame_size, h.samples, h.sample_rate, h.channels, h.bit_rate, kIds[h.layer - 1]};
    return true;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_mpegaudio_parser = {
    .codec_ids = {MX_CODEC_ID_MP1, MX_CODEC_ID_MP2, MX_CODEC_ID_MP3},
    .priv_data_size = sizeof(kv::SyncParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::sync_parse<4, kv::probe>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
