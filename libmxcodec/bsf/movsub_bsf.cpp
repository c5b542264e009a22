// "mov2textsub": strips the 16-bit big-endian length in front of a
// QuickTime text sample and keeps at most that many bytes.

#include "libmxcodec/bsf.h"
#include "libmxutil/common.h"

namespace kv {
namespace {

int mov2textsub(MxBitStreamFilterContext *, MxCodecContext *, const char *, uint8_t **poutbuf, int *poutbuf_size,
                const uint8_t *buf, int buf_size, int)
{
    if (buf_size < 2) {
        *poutbuf_size = 0;
        return 0;
    }
    const int len = static_cast<int>(MX_RB16(buf));
    *poutbuf = const_cast<uint8_t *>(buf + 2);
    *poutbuf_size = len < buf_size - 2 ? len : buf_size - 2;
    return 0;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_mov2textsub_bsf = {
    .name = "mov2textsub",
    .priv_data_size = 0,
    .filter = kv::mov2textsub,
    .close = nullptr,
    .next = nullptr,
};
