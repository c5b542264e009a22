// MD5 (RFC 1321), with the 64 steps unrolled at compile time.

#include "libmxutil/md5.h"

#include "libmxutil/digest_internal.h"

#include <bit>
#include <cstring>
#include <utility>

struct MxMD5 {
    uint64_t len;       // bytes hashed so far
    uint32_t abcd[4];
    uint8_t block[64];  // pending bytes: len % 64 of them
};

extern "C" const int mx_md5_size = sizeof(MxMD5);

namespace kv {
namespace {

// RFC 1321 section 3.4: T[i] = floor(2^32 * |sin(i + 1)|) and the shifts.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr int message_index(int i)
{
    switch (i / 16) {
    case 0: return i;
    case 1: return (5 * i + 1) & 15;
    case 2: return (3 * i + 5) & 15;
    default: return (7 * i) & 15;
    }
}

template <int I>
inline void step(uint32_t (&s)[4], const uint32_t (&x)[16])
{
    // The four state words rotate roles each step: a = s[-I], b = s[1-I], ...
    uint32_t &a = s[(64 - I) & 3];
    const uint32_t b = s[(65 - I) & 3], c = s[(66 - I) & 3], d = s[(67 - I) & 3];
    // The message word and constant do not depend on the previous step:
    // add them first so that only the round function sits on the chain. G
    // is split into two adds of disjoint bit sets for the same reason.
    a += x[message_index(I)] + kT[I];
    if constexpr (I < 16) {
        a += d ^ (b & (c ^ d));
    } else if constexpr (I < 32) {
        a += ~d & c;
        a += d & b;
    } else if constexpr (I < 48) {
        a += b ^ c ^ d;
    } else {
        a += c ^ (b | ~d);
    }
    a = b + std::rotl(a, kShift[I / 16][I & 3]);
}

template <int... I>
inline void all_steps(uint32_t (&s)[4], const uint32_t (&x)[16], std::integer_sequence<int, I...>)
{
    (step<I>(s, x), ...);
}

void transform(uint32_t *abcd, const uint8_t *p, size_t blocks)
{
    for (; blocks; blocks--, p += 64) {
        uint32_t x[16];
        std::memcpy(x, p, 64); // little-endian words on x86-64
        uint32_t s[4] = {abcd[0], abcd[1], abcd[2], abcd[3]};
        all_steps(s, x, std::make_integer_sequence<int, 64>{});
        for (int i = 0; i < 4; i++)
            abcd[i] += s[i];
    }
}

} // namespace
} // namespace kv

extern "C" void mx_md5_init(MxMD5 *ctx)
{
    ctx->len = 0;
    ctx->abcd[0] = 0x67452301;
    ctx->abcd[1] = 0xefcdab89;
    ctx->abcd[2] = 0x98badcfe;
    ctx->abcd[3] = 0x10325476;
}

extern "C" void mx_md5_update(MxMD5 *ctx, const uint8_t *src, int len)
{
    if (len <= 0)
        return;
    kv::digest_absorb(ctx->block, ctx->len, src, size_t(len),
                      [ctx](const uint8_t *p, size_t blocks) { kv::transform(ctx->abcd, p, blocks); });
}

extern "C" void mx_md5_final(MxMD5 *ctx, uint8_t *dst)
{
    // Little-endian bit count on x86-64.
    kv::digest_pad(ctx->block, ctx->len, ctx->len << 3,
                   [ctx](const uint8_t *p, size_t blocks) { kv::transform(ctx->abcd, p, blocks); });
    std::memcpy(dst, ctx->abcd, 16);
}

extern "C" void mx_md5_sum(uint8_t *dst, const uint8_t *src, int len)
{
    MxMD5 ctx;
    mx_md5_init(&ctx);
    mx_md5_update(&ctx, src, len);
    mx_md5_final(&ctx, dst);
}
