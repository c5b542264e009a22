// "mp3comp": drops the headers of MPEG audio layer III frames that repeat
// the first frame's header but for bit rate, padding and CRC; the first
// header is kept in the extradata. Not a standard format.

#include <cstring>
#include <utility>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxcodec/bsf/mp3_header_compress_internal.h"
#include "libmxcodec/parsers/mpegaudio_header.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// Removes the header, and the CRC if there is one, from layer III frames that match a reference
// header. The first suitable frame stores that reference in the extradata behind a magic marker;
// later frames are compared with it under a mask. Frames that do not fit pass through unchanged
// with result 0, while a match returns a new padded block. In two-channel streams the mode
// extension, which may differ from frame to frame, is saved inside the side information.
int mp3_header_compress(MxBitStreamFilterContext *, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
                        int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    if (avctx->strict_std_compliance > MX_COMPLIANCE_EXPERIMENTAL) {
        mx_log(avctx, MX_LOG_ERROR, "not standards compliant\n");
        return -1;
    }
    // A packet too short for a header yields 0, which then fails the layer test.
    const uint32_t header = buf_size >= 4 ? MX_RB32(buf) : 0;
    KvMpaHeader h;
    const bool layer3 = (header & 0x60000) == 0x20000;
    // A set protection bit means no CRC; otherwise two CRC bytes follow the four header bytes.
    const int header_size = (header & 0x10000) ? 4 : 6;
    // The 3 spare bytes guarantee that out[1] and out[2] exist further down.
    if (kv_mpa_decode_header(header, &h) < 0 || !layer3 || buf_size < header_size + 3) {
        mx_log(avctx, MX_LOG_INFO, "cannot compress %08X\n", header);
        return 0;
    }
    if (avctx->extradata_size == 0) {
        uint8_t *extradata = kv_bsf_alloc_padded(KV_MP3COMP_EXTRADATA_SIZE);
        if (!extradata)
            return MXERROR(ENOMEM);
        std::memcpy(extradata, KV_MP3COMP_MAGIC, sizeof(KV_MP3COMP_MAGIC));
        std::memcpy(extradata + sizeof(KV_MP3COMP_MAGIC), buf, 4);
        mx_free(avctx->extradata);
        avctx->extradata = extradata;
        avctx->extradata_size = KV_MP3COMP_EXTRADATA_SIZE;
    }
    if (avctx->extradata_size != KV_MP3COMP_EXTRADATA_SIZE || !avctx->extradata) {
        mx_log(avctx, MX_LOG_ERROR, "Extradata invalid\n");
        return -1;
    }
    const uint32_t first = MX_RB32(avctx->extradata + sizeof(KV_MP3COMP_MAGIC));
    // The packet must also be exactly one frame long; a truncated frame or one with trailing data
    // is left alone.
    if ((header & KV_MP3COMP_MASK) != (first & KV_MP3COMP_MASK) || buf_size != h.frame_size) {
        mx_log(avctx, MX_LOG_INFO, "cannot compress %08X\n", header);
        return 0;
    }
    // The empty second part makes this a plain padded copy, which can be modified where the input
    // cannot.
    uint8_t *out = kv_bsf_concat(buf + header_size, static_cast<size_t>(buf_size - header_size), nullptr, 0,
                                 poutbuf_size);
    if (!out)
        return MXERROR(ENOMEM);
    // The mode extension moves into the private bits of the side information
    // (ISO/IEC 11172-3 2.4.1.7).
    const unsigned mode_extension = (header >> 4) & 3;
    if (avctx->channels == 2) {
        // The private bits follow an 8-bit field in low sampling rate streams and a 9-bit one
        // otherwise, hence the different shifts. Extension 2 becomes 0x80 in the first case, which
        // the swap then moves to out[2], and 0x20 in the second.
        if (h.lsf) {
            out[1] = static_cast<uint8_t>((out[1] & 0x3F) | mode_extension << 6);
            std::swap(out[1], out[2]);
        } else {
            out[1] = static_cast<uint8_t>((out[1] & 0x8F) | mode_extension << 4);
        }
    }
    *poutbuf = out;
    return 1;
}

} // namespace
} // namespace kv

// Needs no private data, because the reference header lives in the codec context's extradata.
extern constinit const MxBitStreamFilter kv_mp3_header_compress_bsf = {
    .name = "mp3comp",
    .priv_data_size = 0,
    .filter = kv::mp3_header_compress,
    .close = nullptr,
    .next = nullptr,
};
