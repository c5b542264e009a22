// G.711 linear-to-companded tables of the A-law and mu-law encoders, built at
// compile time from the expansion functions, so that encoding a sample is one
// lookup and decoding then encoding a byte gives the byte back.
#include "libmxcodec/pcm/pcm_internal.h"

namespace kv {

namespace {

// Entry 8192 + j holds the code whose expansion is nearest to 4j from above,
// entry 8192 - j the code of the opposite sign; mask is 0xFF for mu-law and
// 0xD5 for A-law (the bits G.711 inverts on the line).
template <int (*Expand)(uint8_t)> constexpr std::array<uint8_t, kXlawTableSize> build_xlaw_table(unsigned mask)
{
    std::array<uint8_t, kXlawTableSize> t{};
    int j = 0;
    for (unsigned i = 0; i < 128; i++) {
        int v = 8192;
        if (i != 127) {
            const int v1 = Expand(static_cast<uint8_t>(i ^ mask));
            const int v2 = Expand(static_cast<uint8_t>((i + 1) ^ mask));
            v = (v1 + v2 + 4) >> 3;
        }
        for (; j < v; j++) {
            t[8192 + j] = static_cast<uint8_t>(i ^ mask);
            if (j > 0)
                t[8192 - j] = static_cast<uint8_t>(i ^ (mask ^ 0x80));
        }
    }
    t[0] = t[1];
    return t;
}

} // namespace

constinit const std::array<uint8_t, kXlawTableSize> kLinearToAlaw = build_xlaw_table<alaw_to_linear>(0xD5);
constinit const std::array<uint8_t, kXlawTableSize> kLinearToMulaw = build_xlaw_table<mulaw_to_linear>(0xFF);

void pcm_compand(const int16_t *src, uint8_t *dst, size_t n, const std::array<uint8_t, kXlawTableSize> &table)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = table[static_cast<unsigned>(src[i] + 32768) >> 2];
}

} // namespace kv
