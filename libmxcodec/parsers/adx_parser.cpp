// Parser of CRI ADX ADPCM: the stream header (0x80 0x00, the 16-bit offset
// of the "(c)CRI" copyright string that ends it) comes out as the first
// frame, then one frame holds a block of every channel; the end marker
// (0x80 0x01) and what follows it end the stream.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

struct AdxParseContext {
    MxParseContext pc;
    int block_size; // bytes of one frame: block bytes times channels; 0 before the header
    int channels;
    int sample_rate;
    int samples;    // per channel in a block
    int ended;      // the end marker was seen
};

FrameCut size_frame(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t *buf, int size, bool)
{
    auto *ctx = static_cast<AdxParseContext *>(s->priv_data);
    s->key_frame = 1;
    if (ctx->block_size == 0) {
        // Header: 0x8000, offset, encoding, block size, sample bits, channels, rate (32 bits).
        if (size < 2)
            return {0, 0};
        if (buf[0] != 0x80 || buf[1] != 0x00)
            return {1, 0};
        if (size < 12)
            return {0, 0};
        const int header_size = static_cast<int>(MX_RB16(buf + 2)) + 4;
        const int block = buf[5], channels = buf[7];
        const auto rate = MX_RB32(buf + 8);
        if (header_size < 12 || block < 3 || channels < 1 || channels > 8 || rate == 0 || rate > 1000000 ||
            buf[6] != 4)
            return {1, 0};
        if (size < header_size)
            return {0, 0};
        // The header ends in "(c)CRI".
        if (header_size < 16 || std::memcmp(buf + header_size - 6, "(c)CRI", 6) != 0)
            return {1, 0};
        ctx->block_size = block * channels;
        ctx->channels = channels;
        ctx->sample_rate = static_cast<int>(rate);
        ctx->samples = (block - 2) * 2; // a 2-byte scale, then two 4-bit samples a byte
        s->duration = 0;
        if (avctx) {
            avctx->channels = channels;
            avctx->sample_rate = ctx->sample_rate;
        }
        return {0, header_size};
    }
    // A block begins with its 15-bit scale; 0x8001 is the end marker, and
    // nothing after it is audio.
    if (size >= 2 && buf[0] == 0x80 && buf[1] == 0x01)
        ctx->ended = 1;
    if (ctx->ended)
        return {size, 0};
    s->duration = ctx->samples;
    if (size < ctx->block_size)
        return {0, 0}; // a block cut short does not decode
    return {0, ctx->block_size};
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_adx_parser = {
    .codec_ids = {MX_CODEC_ID_ADPCM_ADX},
    .priv_data_size = sizeof(kv::AdxParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::cut_parse<kv::size_frame>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
