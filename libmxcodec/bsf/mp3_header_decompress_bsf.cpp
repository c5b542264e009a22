// "mp3decomp": rebuilds the headers that "mp3comp" dropped, choosing the bit
// rate by the frame size.

#include <cstring>
#include <utility>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxcodec/bsf/mp3_header_compress_internal.h"
#include "libmxcodec/parsers/mpegaudio_header.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv {
namespace {

// The error check of a protected frame (ISO/IEC 11172-3 2.4.3.1): CRC-16 with
// the generator x^16 + x^15 + x^2 + 1, register preset to all ones, over the
// last two header bytes and the side information.
uint16_t mpa_crc16(uint16_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

int mp3_header_decompress(MxBitStreamFilterContext *, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
                          int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    if (avctx->extradata_size != KV_MP3COMP_EXTRADATA_SIZE || !avctx->extradata ||
        std::memcmp(avctx->extradata, KV_MP3COMP_MAGIC, sizeof(KV_MP3COMP_MAGIC)) != 0) {
        mx_log(avctx, MX_LOG_ERROR, "Extradata invalid %d\n", avctx->extradata_size);
        return -1;
    }
    uint32_t header = MX_RB32(avctx->extradata + sizeof(KV_MP3COMP_MAGIC)) & KV_MP3COMP_MASK;
    // The version comes from the stored header's ID bits.
    const int lsf = (header & (1u << 19)) ? 0 : 1;
    const int mpeg25 = (header & (1u << 20)) ? 0 : 1;
    const int sample_rate_index = static_cast<int>((header >> 10) & 3);
    int bitrate_index = 2;
    int frame_size = 0;
    for (; bitrate_index < 30; bitrate_index++) {
        frame_size = kv_mpa_frame_size(lsf, mpeg25, 3, bitrate_index >> 1, sample_rate_index, bitrate_index & 1);
        if (frame_size == buf_size + 4 || frame_size == buf_size + 6)
            break;
    }
    if (bitrate_index == 30 || buf_size < 3) {
        mx_log(avctx, MX_LOG_ERROR, "Could not find bitrate_index.\n");
        return -1;
    }
    header |= static_cast<uint32_t>(bitrate_index & 1) << 9;
    header |= static_cast<uint32_t>(bitrate_index >> 1) << 12;
    const bool protected_frame = frame_size == buf_size + 6;
    header |= static_cast<uint32_t>(!protected_frame) << 16;
    uint8_t *out = kv_bsf_alloc_padded(static_cast<size_t>(frame_size));
    if (!out)
        return MXERROR(ENOMEM);
    std::memset(out, 0, static_cast<size_t>(frame_size - buf_size));
    uint8_t *p = out + frame_size - buf_size;
    std::memcpy(p, buf, static_cast<size_t>(buf_size));
    if (avctx->channels == 2) {
        if (lsf) {
            std::swap(p[1], p[2]);
            header |= static_cast<uint32_t>(p[1] & 0xC0) >> 2;
            p[1] &= 0x3F;
        } else {
            header |= p[1] & 0x30u;
            p[1] &= 0xCF;
        }
    }
    MX_WB32(out, header);
    if (protected_frame) {
        // Layer III side information: 17 or 32 bytes for MPEG-1, 9 or 17 for
        // the lower sampling frequencies, the smaller for a single channel.
        const bool mono = ((header >> 6) & 3) == 3;
        const size_t side_info = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
        if (static_cast<size_t>(buf_size) >= side_info) {
            const uint16_t crc = mpa_crc16(mpa_crc16(0xFFFF, out + 2, 2), out + 6, side_info);
            MX_WB16(out + 4, crc);
        }
    }
    *poutbuf = out;
    *poutbuf_size = frame_size;
    return 1;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_mp3_header_decompress_bsf = {
    .name = "mp3decomp",
    .priv_data_size = 0,
    .filter = kv::mp3_header_decompress,
    .close = nullptr,
    .next = nullptr,
};
