// Parser of DVB subtitles (ETSI EN 300 743 7.1): a PES data field holds
// data_identifier 0x20, subtitle_stream_id 0x00, then segments (sync byte
// 0x0F, type, page id, 16-bit length) up to the end marker 0xFF. A frame is
// one such data field: one display set or a part of one.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

constexpr uint8_t kDataIdentifier = 0x20;
constexpr uint8_t kSyncByte = 0x0F;
constexpr uint8_t kEndMarker = 0xFF;

// Bytes up to the next place where a data field may begin.
int to_next_field(const uint8_t *buf, int size)
{
    for (int i = 1; i + 1 < size; i++)
        if (buf[i] == kDataIdentifier && buf[i + 1] == 0x00)
            return i;
    return size > 1 ? size - 1 : size;
}

FrameCut size_frame(MxCodecParserContext *s, MxCodecContext *, const uint8_t *buf, int size, bool flush)
{
    s->key_frame = 1;
    if (size < 2)
        return {flush ? size : 0, 0};
    if (buf[0] != kDataIdentifier || buf[1] != 0x00)
        return {to_next_field(buf, size), 0};
    int pos = 2;
    while (pos < size) {
        if (buf[pos] == kEndMarker)
            return {0, pos + 1};
        if (buf[pos] != kSyncByte)
            return {to_next_field(buf, size), 0}; // no segment: not a data field
        if (pos + 6 > size)
            break;
        pos += 6 + static_cast<int>(MX_RB16(buf + pos + 4));
    }
    if (!flush || pos > size)
        return {0, 0}; // a segment cut short is dropped at the flush
    return {0, size};  // segments without the end marker
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_dvbsub_parser = {
    .codec_ids = {MX_CODEC_ID_DVB_SUBTITLE},
    .priv_data_size = sizeof(kv::CutParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::cut_parse<kv::size_frame>,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
