// Parser of Vorbis: packets come whole from their container; the parser
// gives each audio packet its duration from the block sizes of its mode and
// the previous packet's (Vorbis I specification 1.3.2, 4.3.8). The header
// packets come from the extradata, Xiph-laced or with 16-bit lengths.

#include <cstring>

#include "libmxcodec/parsers/parser_internal.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

constexpr int kMaxModes = 64;

struct VorbisParseContext {
    int extradata_parsed;
    int valid;
    int blocksize[2];
    int mode_count;
    int mode_bits;          // bits of the mode number in an audio packet
    uint8_t mode_blockflag[kMaxModes];
    int previous_blocksize; // 0 before the first audio packet
};

// Splits the extradata into the three header packets.
bool split_headers(const uint8_t *p, int size, const uint8_t *hdr[3], int len[3])
{
    if (size >= 6 && MX_RB16(p) == 30) { // 16-bit lengths, identification header first
        int off = 0;
        for (int i = 0; i < 3; i++) {
            if (size - off < 2)
                return false;
            len[i] = static_cast<int>(MX_RB16(p + off));
            off += 2;
            if (len[i] > size - off)
                return false;
            hdr[i] = p + off;
            off += len[i];
        }
        return true;
    }
    if (size < 3 || p[0] != 2)
        return false;
    int off = 1;
    for (int i = 0; i < 2; i++) {
        len[i] = 0;
        while (off < size && p[off] == 0xFF) {
            len[i] += 0xFF;
            off++;
        }
        if (off >= size)
            return false;
        len[i] += p[off++];
    }
    if (len[0] + len[1] > size - off)
        return false;
    hdr[0] = p + off;
    hdr[1] = hdr[0] + len[0];
    hdr[2] = hdr[1] + len[1];
    len[2] = size - off - len[0] - len[1];
    return true;
}

// The modes are the last part of the setup header; they are found from
// its end: framing bit, then per mode blockflag(1), windowtype(16) = 0,
// transformtype(16) = 0, mapping(8), preceded by the count - 1 (6 bits).
bool read_modes(VorbisParseContext *v, const uint8_t *setup, int size)
{
    if (size < 7 || setup[0] != 5 || std::memcmp(setup + 1, "vorbis", 6) != 0)
        return false;
    auto bit_at = [&](long pos) { return (setup[pos >> 3] >> (pos & 7)) & 1; }; // LSB first
    long pos = static_cast<long>(size) * 8 - 1;
    while (pos >= 7 * 8 && !bit_at(pos))
        pos--;
    if (pos < 7 * 8)
        return false;
    pos--; // framing bit
    auto value = [&](long start, int bits) {
        unsigned v = 0;
        for (int i = 0; i < bits; i++)
            v |= static_cast<unsigned>(bit_at(start + i)) << i;
        return v;
    };
    // Collect the modes from the end while their zero fields hold.
    int found = 0;
    uint8_t flags[kMaxModes];
    long at = pos;
    while (found < kMaxModes && at - 40 >= 7 * 8) {
        const long start = at - 40; // first bit of this mode
        if (value(start + 1, 16) != 0 || value(start + 17, 16) != 0)
            break;
        flags[found++] = static_cast<uint8_t>(bit_at(start));
        at = start - 1;
        // The count field before the modes names exactly the modes found.
        if (at - 5 >= 7 * 8 && static_cast<int>(value(at - 5, 6)) + 1 == found) {
            v->mode_count = found;
            for (int i = 0; i < found; i++)
                v->mode_blockflag[i] = flags[found - 1 - i];
        }
    }
    if (!v->mode_count)
        return false;
    int bits = 0;
    while ((1 << bits) < v->mode_count)
        bits++;
    v->mode_bits = bits;
    return true;
}

void parse_extradata(VorbisParseContext *v, const MxCodecContext *avctx)
{
    v->extradata_parsed = 1;
    if (!avctx || !avctx->extradata || avctx->extradata_size <= 0)
        return;
    const uint8_t *hdr[3];
    int len[3];
    if (!split_headers(avctx->extradata, avctx->extradata_size, hdr, len))
        return;
    // Identification header: type 1, "vorbis", version, channels, rate, three bit rates, block sizes.
    if (len[0] < 30 || hdr[0][0] != 1 || std::memcmp(hdr[0] + 1, "vorbis", 6) != 0)
        return;
    v->blocksize[0] = 1 << (hdr[0][28] & 15);
    v->blocksize[1] = 1 << (hdr[0][28] >> 4);
    if (v->blocksize[0] < 64 || v->blocksize[1] < v->blocksize[0] || v->blocksize[1] > 8192)
        return;
    v->valid = read_modes(v, hdr[2], len[2]);
}

int parse(MxCodecParserContext *s, MxCodecContext *avctx, const uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size)
{
    auto *v = static_cast<VorbisParseContext *>(s->priv_data);
    if (!v->extradata_parsed)
        parse_extradata(v, avctx);
    s->duration = 0;
    s->key_frame = 1;
    if (v->valid && buf_size > 0) {
        if (buf[0] & 1) {
            // A header packet: the block size history starts again.
            v->previous_blocksize = 0;
        } else {
            // At most 64 modes: the mode number fits the first byte.
            const unsigned mode = (buf[0] >> 1) & ((1u << v->mode_bits) - 1);
            if (mode < static_cast<unsigned>(v->mode_count)) {
                const int current = v->blocksize[v->mode_blockflag[mode]];
                s->duration = v->previous_blocksize ? v->previous_blocksize / 4 + current / 4 : 0;
                v->previous_blocksize = current;
            }
        }
    }
    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return buf_size;
}

} // namespace
} // namespace kv

extern constinit const MxCodecParser kv_vorbis_parser = {
    .codec_ids = {MX_CODEC_ID_VORBIS},
    .priv_data_size = sizeof(kv::VorbisParseContext),
    .parser_init = nullptr,
    .parser_parse = kv::parse,
    .parser_close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
