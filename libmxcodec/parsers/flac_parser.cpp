// Parser of FLAC frames (RFC 9639 9.1): a frame runs from one frame header
// to the next. A candidate header counts when its CRC-8 matches and the
// frame before it ends in a matching CRC-16, so sync codes inside coded
// data do not cut frames.

#include <algorithm>
#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/crc.h"

namespace kv {
namespace {

constexpr int kMaxHeaderSize = 16;
constexpr int kMinFrameSize = 10; // header of 6 bytes, a subframe byte, CRC-16 and more

struct FlacParseContext {
    MxParseContext pc;
    int scan;   // buffer position where the search for the next header goes on
};

// Reads the frame header at p (n bytes at hand); returns its samples per
// channel, 0 when more bytes are needed, -1 when it is no header.
int header_samples(const uint8_t *p, int n, int *sample_rate, int *channels)
{
    if (n < 2)
        return 0;
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return -1;
    if (n < 5)
        return 0;
    const int bs_code = p[2] >> 4, sr_code = p[2] & 15, ch_code = p[3] >> 4, ss_code = (p[3] >> 1) & 7;
    if (bs_code == 0 || sr_code == 15 || ch_code > 10 || ss_code == 3 || (p[3] & 1))
        return -1;
    // The coded frame or sample number: UTF-8-like, 1 to 7 bytes.
    int pos = 4;
    int extra = 0;
    if (p[pos] < 0x80)
        extra = 0;
    else if ((p[pos] & 0xE0) == 0xC0)
        extra = 1;
    else if ((p[pos] & 0xF0) == 0xE0)
        extra = 2;
    else if ((p[pos] & 0xF8) == 0xF0)
        extra = 3;
    else if ((p[pos] & 0xFC) == 0xF8)
        extra = 4;
    else if ((p[pos] & 0xFE) == 0xFC)
        extra = 5;
    else if (p[pos] == 0xFE)
        extra = 6;
    else
        return -1;
    pos++;
    for (int i = 0; i < extra; i++, pos++) {
        if (pos >= n)
            return 0;
        if ((p[pos] & 0xC0) != 0x80)
            return -1;
    }
    const int bs_bytes = bs_code == 6 ? 1 : bs_code == 7 ? 2 : 0;
    const int sr_bytes = sr_code == 12 ? 1 : (sr_code == 13 || sr_code == 14) ? 2 : 0;
    if (pos + bs_bytes + sr_bytes + 1 > n)
        return 0;
    int samples;
    if (bs_code == 1)
        samples = 192;
    else if (bs_code <= 5)
        samples = 576 << (bs_code - 2);
    else if (bs_code == 6)
        samples = p[pos] + 1;
    else if (bs_code == 7)
        samples = static_cast<int>(MX_RB16(p + pos)) + 1;
    else
        samples = 256 << (bs_code - 8);
    pos += bs_bytes;
    static constexpr int kRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    if (sr_code < 12)
        *sample_rate = kRates[sr_code];
    else if (sr_code == 12)
        *sample_rate = p[pos] * 1000;
    else if (sr_code == 13)
        *sample_rate = static_cast<int>(MX_RB16(p + pos));
    else
        *sample_rate = static_cast<int>(MX_RB16(p + pos)) * 10;
    pos += sr_bytes;
    *channels = ch_code < 8 ? ch_code + 1 : 2;
    if (mx_crc(mx_crc_get_table(MX_CRC_8_ATM), 0, p, static_cast<size_t>(pos)) != p[pos])
        return -1;
    return samples;
}

bool frame_crc_ok(const uint8_t *p, int size)
{
    if (size < kMinFrameSize)
        return false;
    // The MSB-first 16-bit table gives its result with the bytes swapped.
    const uint32_t v = mx_crc(mx_crc_get_table(MX_CRC_16_ANSI), 0, p, static_cast<size_t>(size - 2));
    const uint32_t crc = (v & 0xFF) << 8 | (v >> 8 & 0xFF);
    return crc == MX_RB16(p + size - 2);
}

int parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size)
{
    auto *ctx = static_cast<FlacParseContext *>(s->priv_data);
    MxParseContext *pc = &ctx->pc;
    *poutbuf = nullptr;
    *poutbuf_size = 0;
    if (s->flags & MX_PARSER_FLAG_COMPLETE_FRAMES) {
        int rate = 0, channels = 0;
        const int samples = header_samples(buf, buf_size, &rate, &channels);
        s->duration = samples > 0 ? samples : 0;
        *poutbuf = buf;
        *poutbuf_size = buf_size;
        return buf_size;
    }
    // The input goes into the buffer, which always starts at a header.
    if (kv_combine_all(pc, nullptr, 0) < 0)
        return MXERROR(ENOMEM);
    const int buffered = pc->index;
    if (kv_combine_all(pc, buf, buf_size) < 0)
        return MXERROR(ENOMEM);
    const uint8_t *b = pc->buffer;
    int rate = 0, channels = 0;
    // Drop what lies before the first header.
    int start = 0;
    for (; start < pc->index; start++) {
        const int r = header_samples(b + start, pc->index - start, &rate, &channels);
        if (r != -1)
            break;
    }
    if (start) {
        std::memmove(pc->buffer, pc->buffer + start, static_cast<size_t>(pc->index - start));
        pc->index -= start;
        ctx->scan = 0;
    }
    const int samples = header_samples(b, pc->index, &rate, &channels);
    int end = -1;
    if (samples > 0) {
        for (int i = ctx->scan > kMinFrameSize ? ctx->scan : kMinFrameSize; i < pc->index; i++) {
            if (b[i] != 0xFF)
                continue;
            int r2 = 0, c2 = 0;
            const int next = header_samples(b + i, pc->index - i, &r2, &c2);
            if (next == 0 && buf_size > 0) {
                ctx->scan = i; // decide once more bytes are in
                return buf_size;
            }
            if (next > 0 && r2 == rate && c2 == channels && frame_crc_ok(b, i)) {
                end = i;
                break;
            }
        }
        if (end < 0)
            ctx->scan = pc->index > kMaxHeaderSize ? pc->index - kMaxHeaderSize : 0;
    }
    if (end < 0 && buf_size > 0)
        return buf_size;
    if (end < 0 && pc->index == 0)
        return 0;
    // A frame, or at the flush whatever is left.
    const uint8_t *p = buf;
    int n = 0;
    const int ret = kv_combine_cut(pc, end < 0 ? pc->index : end, &p, &n);
    if (ret < 0)
        return ret;
    ctx->scan = 0;
    s->duration = samples > 0 ? samples : 0;
    s->key_frame = 1;
    if (avctx && samples > 0) {
        if (rate > 0)
            avctx->sample_rate = rate;
        avctx->channels = channels;
    }
    *poutbuf = p;
    *poutbuf_size = n;
    if (buf_size == 0)
        return 0;
    // Only the input up to the frame's end is consumed; the bytes after it
    // leave the buffer and come again with the next call, so that a packet
    // of many frames gives them one by one.
    const int used = std::max(0, start + n - buffered);
    pc->overread -= buf_size - used;
    return used;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_flac_parser = {
    .codec_ids = {MX_CODEC_ID_FLAC},
    .priv_data_size = sizeof(kv::FlacParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::parse,
    .parser_close = kv_parse_close,
    .split = nullptr,
    .next = nullptr,
};
