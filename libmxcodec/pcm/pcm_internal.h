/* Pieces shared by the PCM codecs: the G.711 companding tables, the 8-bit
 * bit reversal used by the AES3-derived layouts, and the unpackers of the
 * DVD and LXF layouts that the common decoder calls. */
#ifndef LIBMXCODEC_PCM_INTERNAL_H
#define LIBMXCODEC_PCM_INTERNAL_H

#ifndef __cplusplus
#error "pcm_internal.h is C++ only"
#endif

#include <array>
#include <cstddef>
#include <cstdint>

#include "libmxcodec/codec.h"

namespace kv {

// ITU-T G.711 A-law expansion of one byte to a 16-bit linear sample.
constexpr int alaw_to_linear(uint8_t b)
{
    const unsigned a = b ^ 0x55u;
    int t = static_cast<int>(a & 0x0F);
    const int seg = static_cast<int>((a & 0x70) >> 4);
    t = seg ? (2 * t + 33) << (seg + 2) : (2 * t + 1) << 3;
    return (a & 0x80) ? t : -t;
}

// ITU-T G.711 mu-law expansion of one byte to a 16-bit linear sample.
constexpr int mulaw_to_linear(uint8_t b)
{
    constexpr int kBias = 0x84; // 132, the G.711 mu-law bias
    const unsigned c = static_cast<uint8_t>(~b);
    int t = static_cast<int>(((c & 0x0F) << 3) + kBias);
    t <<= (c & 0x70) >> 4;
    return (b & 0x80) ? t - kBias : kBias - t;
}

// The bits of x in reverse order.
constexpr uint8_t bit_reverse8(unsigned x)
{
    unsigned r = 0;
    for (int i = 0; i < 8; i++)
        r |= ((x >> i) & 1u) << (7 - i);
    return static_cast<uint8_t>(r);
}

inline constexpr std::array<uint8_t, 256> kBitReverse = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++)
        t[i] = bit_reverse8(i);
    return t;
}();

// Linear-to-companded tables of 16384 entries, indexed by (sample + 32768) >> 2.
inline constexpr size_t kXlawTableSize = 16384;
extern const std::array<uint8_t, kXlawTableSize> kLinearToAlaw;
extern const std::array<uint8_t, kXlawTableSize> kLinearToMulaw;

// Converts the interleaved 16-bit samples of src into companded bytes.
void pcm_compand(const int16_t *src, uint8_t *dst, size_t n, const std::array<uint8_t, kXlawTableSize> &table);

// Where a PCM unpacker writes: the frame's planes and its geometry.
struct PcmUnpackJob {
    const uint8_t *src; // whole units only
    int units;          // units in src (a unit holds samples_per_unit samples)
    int channels;
    uint8_t **planes;   // frame->extended_data
};

// Unpackers of the common decoder's special layouts.
void pcm_dvd_unpack(const PcmUnpackJob &job, int bits_per_coded_sample);
void pcm_lxf_unpack(const PcmUnpackJob &job);

// The open check every PCM decoder shares: 1..64 channels.
int pcm_check_channels(MxCodecContext *ctx);

} // namespace kv

#endif
