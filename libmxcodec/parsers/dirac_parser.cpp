// Parser of Dirac / VC-2 (SMPTE ST 2042-1 10.5.1): data units begin with a
// 13-byte parse info header: "BBCD", the parse code, the offsets of the
// next and the previous parse info header. A frame holds the units up to
// and including a picture, and an end of sequence right after it.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/frame.h"

namespace kv {
namespace {

constexpr int kParseInfoSize = 13;
constexpr uint8_t kEndOfSequence = 0x10;

bool is_prefix(const uint8_t *p)
{
    return p[0] == 'B' && p[1] == 'B' && p[2] == 'C' && p[3] == 'D';
}

// Bytes up to the next "BBCD" after the one at buf, -1 when there is none.
int to_next_prefix(const uint8_t *buf, int size)
{
    for (int i = 1; i + 4 <= size; i++)
        if (is_prefix(buf + i))
            return i;
    return -1;
}

void report_picture(MxCodecParserContext *s, uint8_t code)
{
    // Bits 0-1: reference count; bit 2: used as reference.
    const int refs = code & 3;
    s->pict_type = refs == 0 ? MX_PICTURE_TYPE_I : (code & 4) ? MX_PICTURE_TYPE_P : MX_PICTURE_TYPE_B;
    s->key_frame = refs == 0;
}

FrameCut size_frame(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size, bool flush)
{
    if (size < 4)
        return {flush ? size : 0, 0}; // too short for a header: dropped at the flush
    if (!is_prefix(buf)) {
        // Keep the last three bytes: they may begin a prefix.
        const int next = to_next_prefix(buf, size);
        return {next > 0 ? next : size - 3, 0};
    }
    int pos = 0;
    bool picture = false;
    while (pos + kParseInfoSize <= size) {
        const uint8_t *unit = buf + pos;
        if (!is_prefix(unit))
            return {0, pos}; // damage: what came before is the frame
        if (picture) {
            // After a picture, an end of sequence joins the frame.
            if (unit[4] == kEndOfSequence)
                return {0, pos + kParseInfoSize};
            return {0, pos};
        }
        const uint8_t code = unit[4];
        uint32_t next = MX_RB32(unit + 5);
        if (code == kEndOfSequence) {
            next = kParseInfoSize;
        } else if (next == 0) {
            // Unknown length (allowed for the last unit): up to the next header.
            const int found = to_next_prefix(unit, size - pos);
            if (found < 0 && !flush)
                return {0, 0};
            next = static_cast<uint32_t>(found < 0 ? size - pos : found);
        }
        if (next < kParseInfoSize)
            return {pos ? 0 : 4, pos}; // no header states a shorter unit
        if (next > static_cast<uint32_t>(size - pos))
            return {0, flush ? size : 0};
        pos += static_cast<int>(next);
        if (code & 0x08) {
            report_picture(s, code);
            picture = true;
        } else if (code == kEndOfSequence) {
            return {0, pos};
        }
    }
    if (flush)
        return {0, size};
    return {0, 0};
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dirac_parser = {
    .codec_ids = {MX_CODEC_ID_DIRAC},
    .priv_data_size = sizeof(kv::CutParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::cut_parse<kv::size_frame>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
