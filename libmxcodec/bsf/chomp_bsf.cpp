// "chomp": drops the zero bytes at the end of a packet.

#include "libmxcodec/bsf.h"

namespace kv {
namespace {

int chomp(MxBitStreamFilterContext *, MxCodecContext *, const char *, uint8_t **poutbuf, int *poutbuf_size,
          const uint8_t *buf, int buf_size, int)
{
    while (buf_size > 0 && buf[buf_size - 1] == 0)
        buf_size--;
    *poutbuf = const_cast<uint8_t *>(buf);
    *poutbuf_size = buf_size;
    return 0;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_chomp_bsf = {
    .name = "chomp",
    .priv_data_size = 0,
    .filter = kv::chomp,
    .close = nullptr,
    .next = nullptr,
};
