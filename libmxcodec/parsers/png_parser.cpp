// Parser of PNG picture sequences: a picture runs from its signature to the
// end of its IEND chunk (ISO/IEC 15948 5.2, 5.3).

#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

constexpr uint64_t kSignature = 0x89504E470D0A1A0AULL;
constexpr uint32_t kIend = 0x49454E44; // "IEND"

struct PngParseContext {
    MxParseContext pc;
    int header_bytes; // bytes of the current chunk's length and type seen
    uint32_t skip;    // chunk data and CRC bytes still to skip
    int last_chunk;   // the chunk being skipped is IEND
};

void reset(void *priv)
{
    auto *p = static_cast<PngParseContext *>(priv);
    p->pc.frame_start_found = 0;
    p->pc.state64 = 0;
    p->header_bytes = 0;
    p->skip = 0;
    p->last_chunk = 0;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *p = static_cast<PngParseContext *>(priv);
    MxParseContext *pc = &p->pc;
    for (int i = 0; i < size; i++) {
        if (p->skip) {
            const uint32_t left = static_cast<uint32_t>(size - i);
            const uint32_t n = p->skip < left ? p->skip : left;
            p->skip -= n;
            i += static_cast<int>(n) - 1;
            if (!p->skip && p->last_chunk)
                return i + 1;
            continue;
        }
        pc->state64 = pc->state64 << 8 | buf[i];
        if (!pc->frame_start_found) {
            pc->frame_start_found = pc->state64 == kSignature;
            continue;
        }
        if (++p->header_bytes < 8)
            continue;
        p->header_bytes = 0;
        const auto length = static_cast<uint32_t>(pc->state64 >> 32);
        // Chunk lengths are below 2^31 (5.3); a larger one is no PNG chunk.
        if (length > 0x7FFFFFFFu) {
            pc->frame_start_found = 0;
            continue;
        }
        p->last_chunk = static_cast<uint32_t>(pc->state64) == kIend;
        p->skip = length + 4;
    }
    return MX_END_NOT_FOUND;
}

constexpr StartCodeScanner kScanner = {find_end, reset, mark_intra};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_png_parser = {
    .codec_ids = {MX_CODEC_ID_PNG},
    .priv_data_size = sizeof(kv::PngParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
