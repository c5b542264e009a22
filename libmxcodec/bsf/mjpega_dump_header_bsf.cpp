// "mjpegadump": puts the "mjpg" APP1 header of QuickTime Motion-JPEG
// format A in front of a JPEG frame, with the offsets of its tables, frame
// header, scan header and scan data.

#include <cstring>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

// JPEG markers (ITU-T T.81 table B.1).
constexpr uint8_t kSof0 = 0xC0, kDht = 0xC4, kSos = 0xDA, kDqt = 0xDB, kApp1 = 0xE1;
// SOI and the APP1 segment written in front; the frame's own SOI is dropped.
constexpr int kHeaderSize = 46;

void put_be32(uint8_t *p, uint32_t v)
{
    MX_WB32(p, v);
}

int mjpega_dump_header(MxBitStreamFilterContext *, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
                       int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    if (avctx->codec_id != MX_CODEC_ID_MJPEG) {
        mx_log(avctx, MX_LOG_ERROR, "mjpega bitstream filter only applies to mjpeg codec\n");
        return MXERROR(EINVAL);
    }
    // Offsets point past the marker, counted in the output.
    uint32_t quant = 0, huff = 0, image = 0;
    for (int i = 0; i + 1 < buf_size; i++) {
        if (buf[i] != 0xFF)
            continue;
        const uint8_t marker = buf[i + 1];
        const auto at = static_cast<uint32_t>(i + kHeaderSize);
        if (marker == kDqt && !quant) {
            quant = at;
        } else if (marker == kDht && !huff) {
            huff = at;
        } else if (marker == kSof0 && !image) {
            image = at;
        } else if (marker == kApp1 && i + 12 <= buf_size && std::memcmp(buf + i + 8, "mjpg", 4) == 0) {
            mx_log(avctx, MX_LOG_ERROR, "bitstream already formatted\n");
            uint8_t *out = kv_bsf_concat(buf, static_cast<size_t>(buf_size), nullptr, 0, poutbuf_size);
            if (!out)
                return MXERROR(ENOMEM);
            *poutbuf = out;
            return 1;
        } else if (marker == kSos && i + 3 < buf_size && buf_size >= 2) {
            const uint32_t field = static_cast<uint32_t>(buf_size) + kHeaderSize - 2;
            uint8_t *out = kv_bsf_alloc_padded(field);
            if (!out)
                return MXERROR(ENOMEM);
            out[0] = 0xFF;
            out[1] = 0xD8;
            out[2] = 0xFF;
            out[3] = kApp1;
            out[4] = 0;
            out[5] = kHeaderSize - 4; // segment length
            put_be32(out + 6, 0);    // reserved
            std::memcpy(out + 10, "mjpg", 4);
            put_be32(out + 14, field); // field size
            put_be32(out + 18, field); // padded field size
            put_be32(out + 22, 0);     // offset of the second field
            put_be32(out + 26, quant);
            put_be32(out + 30, huff);
            put_be32(out + 34, image);
            put_be32(out + 38, at); // scan header
            put_be32(out + 42, at + MX_RB16(buf + i + 2)); // scan data
            std::memcpy(out + kHeaderSize, buf + 2, static_cast<size_t>(buf_size - 2));
            *poutbuf = out;
            *poutbuf_size = static_cast<int>(field);
            return 1;
        }
    }
    mx_log(avctx, MX_LOG_ERROR, "could not find SOS marker in bitstream\n");
    return MXERROR_INVALIDDATA;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_mjpega_dump_header_bsf = {
    .name = "mjpegadump",
    .priv_data_size = 0,
    .filter = kv::mjpega_dump_header,
    .close = nullptr,
    .next = nullptr,
};
