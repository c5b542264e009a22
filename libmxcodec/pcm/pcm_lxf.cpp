// The LXF layout: planar 20-bit samples, two per 5-byte unit, expanded to 32
// bits by repeating their top bits below them.
#include "libmxcodec/pcm/pcm_internal.h"

namespace kv {

void pcm_lxf_unpack(const PcmUnpackJob &job)
{
    const uint8_t *src = job.src;
    const int per_channel = job.units / job.channels;
    for (int c = 0; c < job.channels; c++) {
        auto *dst = reinterpret_cast<uint32_t *>(job.planes[c]);
        for (int i = 0; i < per_channel; i++, src += 5) {
            const uint32_t p0 = src[0], p1 = src[1], p2 = src[2], p3 = src[3], p4 = src[4];
            *dst++ = p2 << 28 | p1 << 20 | p0 << 12 | (p2 & 0x0F) << 8 | p1;
            *dst++ = p4 << 24 | p3 << 16 | (p2 & 0xF0) << 8 | p4 << 4 | p3 >> 4;
        }
    }
}

} // namespace kv
