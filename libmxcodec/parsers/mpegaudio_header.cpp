// Decoding of the MPEG audio frame header.

#include "libmxcodec/parsers/mpegaudio_header.h"

#include <array>
#include <cstddef>

namespace kv {
namespace {

// Bit rates in kbit/s by [lsf][layer - 1][bitrate_index], ISO/IEC 11172-3
// table 2.4.2.3 and ISO/IEC 13818-3 table 2.4.2.3.
constexpr std::array<std::array<std::array<int, 15>, 3>, 2> kBitRates = {{
    {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}},
    {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}},
}};

// Indexed by the two-bit rate field, whose value 3 would read past the end; both callers rule it
// out first.
constexpr std::array<int, 3> kSampleRates = {44100, 48000, 32000};

// The table holds MPEG-1 rates. Each flag halves them once, so index 0 gives 44100, 22050 with lsf
// alone, and 11025 with lsf and mpeg25 both set.
int sample_rate_of(int lsf, int mpeg25, int index)
{
    return kSampleRates[static_cast<std::size_t>(index)] >> (lsf + mpeg25);
}

} // namespace
} // namespace kv

extern "C" int kv_mpa_frame_size(int lsf, int mpeg25, int layer, int bitrate_index, int sample_rate_index,
                                 int padding)
{
    // Keeps every table index in range. Bit rate index 0 is refused too, because its table entry
    // is 0 and would yield a size of just the padding.
    if (layer < 1 || layer > 3 || bitrate_index <= 0 || bitrate_index > 14 || sample_rate_index < 0 ||
        sample_rate_index > 2 || lsf < 0 || lsf > 1)
        return 0;
    const int kbps = kv::kBitRates[static_cast<std::size_t>(lsf)][static_cast<std::size_t>(layer - 1)]
                                  [static_cast<std::size_t>(bitrate_index)];
    const int rate = kv::sample_rate_of(lsf, mpeg25, sample_rate_index);
    switch (layer) {
    case 1:
        return (kbps * 12000 / rate + padding) * 4;
    case 2:
        return kbps * 144000 / rate + padding;
    default:
        // With lsf a layer III frame has 576 samples instead of 1152, so doubling the divisor
        // halves the size. 128 kbit/s at 44100 Hz gives 417 bytes, 418 with padding.
        return kbps * 144000 / (rate << lsf) + padding;
    }
}

extern "C" int kv_mpa_decode_header(uint32_t header, KvMpaHeader *out)
{
    // 11-bit sync, version 01 (reserved), layer 00 (reserved), bit rate 1111
    // (forbidden) and sample rate 11 (reserved) rule a header out.
    if ((header & 0xFFE00000u) != 0xFFE00000u || ((header >> 19) & 3) == 1 || ((header >> 17) & 3) == 0 ||
        ((header >> 12) & 15) == 15 || ((header >> 10) & 3) == 3)
        return -1;
    // Filled locally, so *out stays untouched when the header is refused.
    KvMpaHeader h = {};
    // Bits 20 and 19 together select the version: 11 is MPEG-1, 10 MPEG-2 and 00 MPEG-2.5; 01 was
    // refused above.
    if (header & (1u << 20)) {
        h.lsf = (header & (1u << 19)) ? 0 : 1;
        h.mpeg25 = 0;
    } else {
        h.lsf = 1;
        h.mpeg25 = 1;
    }
    h.layer = 4 - static_cast<int>((header >> 17) & 3);
    h.protection = ((header >> 16) & 1) ? 0 : 1;
    h.bitrate_index = static_cast<int>((header >> 12) & 15);
    h.sample_rate_index = static_cast<int>((header >> 10) & 3);
    h.padding = static_cast<int>((header >> 9) & 1);
    h.mode = static_cast<int>((header >> 6) & 3);
    h.channels = h.mode == 3 ? 1 : 2;
    // Index 0 marks free format, for which the tables give no rate to compute a size from.
    if (h.bitrate_index == 0)
        return -1;
    h.sample_rate = kv::sample_rate_of(h.lsf, h.mpeg25, h.sample_rate_index);
    h.bit_rate = kv::kBitRates[static_cast<std::size_t>(h.lsf)][static_cast<std::size_t>(h.layer - 1)]
                              [static_cast<std::size_t>(h.bitrate_index)] * 1000;
    h.frame_size = kv_mpa_frame_size(h.lsf, h.mpeg25, h.layer, h.bitrate_index, h.sample_rate_index, h.padding);
    h.samples = h.layer == 1 ? 384 : (h.layer == 2 || !h.lsf) ? 1152 : 576;
    *out = h;
    return 0;
}
