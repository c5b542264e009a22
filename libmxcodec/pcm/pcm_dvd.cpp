// The DVD-Video LPCM layout: per block of one unit per channel, the high 16
// bits of every channel's two samples first (big-endian), then their low bits
// (one byte per sample at 24 bits, one byte of two nibbles at 20 bits).
#include "libmxcodec/pcm/pcm_internal.h"

namespace kv {

void pcm_dvd_unpack(const PcmUnpackJob &job, int bits_per_coded_sample)
{
    const uint8_t *src = job.src;
    auto *dst = reinterpret_cast<uint32_t *>(job.planes[0]);
    const int blocks = job.units / job.channels;
    const auto high = [](const uint8_t *p) { return (uint32_t{p[0]} << 8 | p[1]) << 16; };
    for (int b = 0; b < blocks; b++) {
        const uint8_t *low = src + 4 * job.channels;
        for (int c = 0; c < job.channels; c++, src += 4) {
            if (bits_per_coded_sample == 24) {
                *dst++ = high(src) | uint32_t{low[0]} << 8;
                *dst++ = high(src + 2) | uint32_t{low[1]} << 8;
                low += 2;
            } else {
                *dst++ = high(src) | uint32_t{low[0] & 0xF0u} << 8;
                *dst++ = high(src + 2) | uint32_t{low[0] & 0x0Fu} << 12;
                low += 1;
            }
        }
        src = low;
    }
}

} // namespace kv
