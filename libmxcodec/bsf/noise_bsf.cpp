// "noise": damages a copy of each packet pseudo-randomly, for testing how
// decoders cope. Argument: the amount (one byte in about that many).

#include <cstdlib>
#include <cstring>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf/bsf_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace kv {
namespace {

// Overwrites bytes in a padded copy of the packet wherever a running sum, kept in the filter's
// private data, is divisible by the amount. The sum carries over between packets, so the damage
// depends on earlier data.
int noise(MxBitStreamFilterContext *bsfc, MxCodecContext *avctx, const char *args, uint8_t **poutbuf,
          int *poutbuf_size, const uint8_t *buf, int buf_size, int)
{
    auto *state = static_cast<unsigned int *>(bsfc->priv_data);
    // Without an argument, each packet draws its own amount, 1 to 10001, from the sum; non-numeric
    // text parses as 0 and is rejected.
    const long amount = args ? std::strtol(args, nullptr, 10) : static_cast<long>(*state % 10001 + 1);
    if (amount < 1) {
        mx_log(avctx, MX_LOG_ERROR, "noise amount must be a positive number\n");
        return MXERROR(EINVAL);
    }
    uint8_t *out = kv_bsf_alloc_padded(static_cast<size_t>(buf_size));
    if (!out)
        return MXERROR(ENOMEM);
    if (buf_size)
        std::memcpy(out, buf, static_cast<size_t>(buf_size));
    // Adding 1 keeps the sum moving through zero bytes. With amount 100, sum 250 and byte 49 give
    // 300, so the byte becomes 44.
    for (int i = 0; i < buf_size; i++) {
        *state += out[i] + 1u;
        if (*state % static_cast<unsigned long>(amount) == 0)
            out[i] = static_cast<uint8_t>(*state);
    }
    *poutbuf = out;
    *poutbuf_size = buf_size;
    return 1;
}

} // namespace
} // namespace kv

extern constinit const MxBitStreamFilter kv_noise_bsf = {
    .name = "noise",
    .priv_data_size = sizeof(unsigned int),
    .filter = kv::noise,
    .close = nullptr,
    .next = nullptr,
};
