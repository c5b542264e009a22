// "imxdump": wraps MPEG-2 video packets of Sony IMX (SMPTE 356M D-10) in a
// KLV triplet: the D-10 picture element key and a 4-byte BER length.

#include <cstring>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv {
namespace {

// SMPTE 386M picture essence element key of the D-10 generic container.
constexpr uint8_t kImxKey[16] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01, 0x01,
                                 0x0d, 0x01, 0x03, 0x01, 0x05, 0x01, 0x01, 0x00};

int imx_dump_header(MxBitStreamFilterContext *, MxCodecContext *avctx, const char *, uint8_t **poutbuf,
                    int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    if (avctx->codec_id != MX_CODEC_ID_MPEG2VIDEO) {
        mx_log(avctx, MX_LOG_ERROR, "imx bitstream filter only applies to mpeg2video codec\n");
        return MXERROR(EINVAL);
    }
    // The BER length has 24 bits.
    if (buf_size > 0xFFFFFF)
        return MXERROR(EINVAL);
    uint8_t *out = kv_bsf_alloc_padded(static_cast<size_t>(buf_size) + 20);
    if (!out)
        return MXERROR(ENOMEM);
    std::memcpy(out, kImxKey, sizeof(kImxKey));
    out[16] = 0x83;
    MX_WB24(out + 17, static_cast<unsigned>(buf_size));
    if (buf_size)
        std::memcpy(out + 20, buf, static_cast<size_t>(buf_size));
    *poutbuf = out;
    *poutbuf_size = buf_size + 20;
    return 1;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_imx_dump_header_bsf = {
    .name = "imxdump",
    .priv_data_size = 0,
    .filter = kv::imx_dump_header,
    .close = nullptr,
    .next = nullptr,
};
