// Lagged Fibonacci generator with lags 24 and 55 over 64 words.

#include "libmxutil/lfg.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "libmxutil/md5.h"

extern "C" void mx_lfg_init(MxLFG *c, unsigned int seed)
{
    for (int i = 8; i < 64; i += 4) {
        uint8_t block[16] = {uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24),
                             uint8_t(i)};
        uint8_t digest[16];
        mx_md5_sum(digest, block, sizeof(block));
        for (int k = 0; k < 4; k++)
            c->state[i + k] = uint32_t(digest[4 * k]) | uint32_t(digest[4 * k + 1]) << 8 |
                              uint32_t(digest[4 * k + 2]) << 16 | uint32_t(digest[4 * k + 3]) << 24;
    }
    // Words 0..7 are written by the first draws before they are read.
    std::memset(c->state, 0, 8 * sizeof(c->state[0]));
    c->index = 0;
}

extern "C" unsigned int mx_lfg_get(MxLFG *c)
{
    const unsigned i = unsigned(c->index);
    c->state[i & 63] = c->state[(i - 24) & 63] + c->state[(i - 55) & 63];
    c->index = int((i + 1) & 0x7FFFFFFF); // keeps the index non-negative; 64 divides 2^31
    return c->state[i & 63];
}

extern "C" void mx_bmg_get(MxLFG *c, double out[2])
{
    constexpr double kScale = 2.0 / 4294967295.0;
    double x1, x2, w;
    do {
        x1 = kScale * mx_lfg_get(c) - 1.0;
        x2 = kScale * mx_lfg_get(c) - 1.0;
        w = x1 * x1 + x2 * x2;
    } while (w >= 1.0 || w == 0.0); // w == 0 would make the logarithm infinite
    w = std::sqrt(-2.0 * std::log(w) / w);
    out[0] = x1 * w;
    out[1] = x2 * w;
}
