// Parser of Motion-JPEG streams: a frame runs from its SOI to its EOI
// marker (ITU-T T.81 B.1.1.3); marker segments are skipped by their length,
// so markers inside them (an embedded thumbnail) do not end the frame.

#include "libmxcodec/parsers/parser_internal.h"

namespace kv {
namespace {

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9;

struct MjpegParseContext {
    MxParseContext pc;
    int after_ff;   // the last byte was 0xFF
    int length_bytes; // bytes of a segment length still to read (0..2)
    int length;
    int skip;       // segment bytes still to skip
};

// Markers without a length: TEM, RSTn, SOI, EOI (T.81 table B.1).
bool standalone(uint8_t m)
{
    return m == 0x01 || (m >= 0xD0 && m <= 0xD9);
}

void reset(void *priv)
{
    auto *m = static_cast<MjpegParseContext *>(priv);
    m->pc.frame_start_found = 0;
    m->after_ff = 0;
    m->length_bytes = 0;
    m->skip = 0;
}

int find_end(void *priv, const uint8_t *buf, int size)
{
    auto *m = static_cast<MjpegParseContext *>(priv);
    MxParseContext *pc = &m->pc;
    for (int i = 0; i < size; i++) {
        const uint8_t b = buf[i];
        if (m->skip) {
            const int n = m->skip < size - i ? m->skip : size - i;
            m->skip -= n;
            i += n - 1;
            continue;
        }
        if (m->length_bytes) {
            m->length = m->length << 8 | b;
            if (--m->length_bytes == 0)
                m->skip = m->length > 2 ? m->length - 2 : 0;
            continue;
        }
        if (!m->after_ff) {
            m->after_ff = b == 0xFF;
            continue;
        }
        m->after_ff = b == 0xFF;
        if (b == 0x00 || b == 0xFF)
            continue; // stuffed byte or fill
        if (!pc->frame_start_found) {
            pc->frame_start_found = b == kSoi;
            continue;
        }
        if (b == kEoi)
            return i + 1;
        if (b == kSoi)
            return i - 1; // a frame without EOI ends where the next begins
        if (!standalone(b)) {
            // SOS too: its header is skipped, the entropy-coded data scanned.
            m->length_bytes = 2;
            m->length = 0;
        }
    }
    return MX_END_NOT_FOUND;
}

constexpr StartCodeScanner kScanner = {find_end, reset, mark_intra};

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_mjpeg_parser = {
    .codec_ids = {MX_CODEC_ID_MJPEG},
    .priv_data_size = sizeof(kv::MjpegParseContext),
    .parser_init = kv::startcode_init<kv::kScanner>,
    .parser_parse = kv::startcode_parse<kv::kScanner>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
