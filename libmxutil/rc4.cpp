// RC4: key scheduling, then the pseudo-random generation of the key stream.

#include "libmxutil/rc4.h"

#include <utility>

extern "C" int mx_rc4_init(MxRC4 *ctx, const uint8_t *key, int key_bits)
{
    // A zero-length key would make the schedule divide by zero.
    if (!ctx || !key || key_bits <= 0 || key_bits % 8)
        return -1;
    const int keylen = key_bits / 8;
    uint8_t *s = ctx->state;
    for (int i = 0; i < 256; i++)
        s[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = uint8_t(j + s[i] + key[i % keylen]);
        std::swap(s[i], s[j]);
    }
    ctx->x = ctx->y = 0;
    return 0;
}

extern "C" void mx_rc4_crypt(MxRC4 *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    (void)iv;
    (void)decrypt;
    if (!ctx)
        return;
    uint8_t *s = ctx->state;
    uint8_t x = ctx->x, y = ctx->y;
    for (; count > 0; count--) {
        x = uint8_t(x + 1);
        y = uint8_t(y + s[x]);
        std::swap(s[x], s[y]);
        const uint8_t k = s[uint8_t(s[x] + s[y])];
        *dst++ = src ? uint8_t(*src++ ^ k) : k;
    }
    ctx->x = x;
    ctx->y = y;
}
