// SHA-1 and SHA-224/256 (FIPS 180-2).

#include "libmxutil/sha.h"

#include "libmxutil/common.h"
#include "libmxutil/digest_internal.h"

#include <bit>
#include <cstring>
#include <utility>

#include "libmxutil/sha_internal.h"

// Hashes a byte stream with SHA-1, SHA-224 or SHA-256 through one context. Initialisation loads
// the starting state and picks a block transform, updates feed whole 64-byte blocks to it and hold
// back the remainder, and finishing pads the message and writes the state out big-endian. A
// context must be initialised first: while its word count is zero, updating and finishing return
// without doing anything. Each transform has a portable version and one using the x86 SHA
// instructions, chosen at run time.
struct MxSHA {
    int digest_words;   // 5, 7 or 8; 0 when not initialised
    uint64_t count;     // bytes hashed so far
    uint32_t state[8];
    uint8_t block[64];  // pending bytes: count % 64 of them
    // Set by mx_sha_init; takes whole 64-byte blocks and updates state in place.
    void (*transform)(uint32_t *state, const uint8_t *data, size_t blocks);
};

// MxSHA is opaque to callers, so they need this value to allocate one.
extern "C" const int mx_sha_size = sizeof(MxSHA);

namespace kv {
namespace {

void sha1_transform(uint32_t *state, const uint8_t *p, size_t blocks)
{
    for (; blocks; blocks--, p += 64) {
        // Only the last 16 schedule words are ever needed, so w is a ring that later rounds
        // overwrite in place.
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = MX_RB32(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        auto round = [&](int i, uint32_t f, uint32_t k) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                // Modulo 16 these are the words 3, 8, 14 and 16 rounds back; round 16 reads w[13],
                // w[8], w[2] and w[0], then replaces w[0].
                wi = std::rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            const uint32_t t = std::rotl(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = t;
        };
        // The second argument is computed from b, c and d before the lambda shifts the variables,
        // so it sees the values from the start of the round.
        for (int i = 0; i < 20; i++)
            round(i, d ^ (b & (c ^ d)), 0x5A827999);
        for (int i = 20; i < 40; i++)
            round(i, b ^ c ^ d, 0x6ED9EBA1);
        for (int i = 40; i < 60; i++)
            round(i, (b & c) | (d & (b | c)), 0x8F1BBCDC);
        for (int i = 60; i < 80; i++)
            round(i, b ^ c ^ d, 0xCA62C1D6);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}


// One round with the eight working variables renamed instead of moved:
// at round I, variable a lives in s[(-I) & 7], b in s[(1 - I) & 7], ...
template <int I>
inline void sha256_round(uint32_t (&s)[8], uint32_t (&w)[16])
{
    uint32_t wi;
    if constexpr (I < 16) {
        wi = w[I];
    } else {
        // The words 15 and 2 rounds back; for round 16 these are w[1] and w[14].
        const uint32_t w15 = w[(I + 1) & 15], w2 = w[(I + 14) & 15];
        const uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        // The slot still holds the word from 16 rounds back, so adding in place completes the sum.
        // Index I + 9 is the word 7 rounds back.
        wi = w[I & 15] += s0 + w[(I + 9) & 15] + s1;
    }
    // The constants start at 64 so that the index stays positive up to round 63. Round 0 has a in
    // s[0] and h in s[7]; round 1 finds its a in s[7], where round 0 left its result.
    const uint32_t a = s[(64 - I) & 7], b = s[(65 - I) & 7], c = s[(66 - I) & 7];
    uint32_t &d = s[(67 - I) & 7];
    const uint32_t e = s[(68 - I) & 7], f = s[(69 - I) & 7], g = s[(70 - I) & 7];
    uint32_t &h = s[(71 - I) & 7];
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) + kK256[I] + wi;
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
    // Only d and h change in a round, so they are references while the other six are copies. This
    // d is the next round's e.
    d += t1;
    h = t1 + t2; // h becomes the next round's a
}

template <int... I>
inline void sha256_rounds(uint32_t (&s)[8], uint32_t (&w)[16], std::integer_sequence<int, I...>)
{
    (sha256_round<I>(s, w), ...);
}

void sha256_transform_c(uint32_t *state, const uint8_t *p, size_t blocks)
{
    for (; blocks; blocks--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = MX_RB32(p + 4 * i);
        uint32_t s[8];
        for (int i = 0; i < 8; i++)
            s[i] = state[i];
        sha256_rounds(s, w, std::make_integer_sequence<int, 64>{});
        // 64 rounds turn the renaming through eight full cycles, so each variable is back in its
        // own slot and s[i] belongs to state[i].
        for (int i = 0; i < 8; i++)
            state[i] += s[i];
    }
}

void sha1_transform_best(uint32_t *state, const uint8_t *p, size_t blocks)
{
    // Both versions take and leave state in the same word order, so either can continue from the
    // other's result.
    if (sha_ni_usable())
        sha1_transform_ni(state, p, blocks);
    else
        sha1_transform(state, p, blocks);
}

void sha256_transform_best(uint32_t *state, const uint8_t *p, size_t blocks)
{
    if (sha_ni_usable())
        sha256_transform_ni(state, p, blocks);
    else
        sha256_transform_c(state, p, blocks);
}

constexpr uint32_t kInit1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                  0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

} // namespace
} // namespace kv

extern "C" int mx_sha_init(MxSHA *ctx, int bits)
{
    if (!ctx)
        return -1;
    // Cleared before the switch so that an unsupported size leaves the context inert even if it
    // was in use before.
    ctx->digest_words = 0;
    switch (bits) {
    case 160:
        std::memcpy(ctx->state, kv::kInit1, sizeof(kv::kInit1));
        ctx->transform = kv::sha1_transform_best;
        break;
    // SHA-224 shares the SHA-256 transform; only the starting state and the number of words
    // written differ.
    case 224:
        std::memcpy(ctx->state, kv::kInit224, sizeof(kv::kInit224));
        ctx->transform = kv::sha256_transform_best;
        break;
    case 256:
        std::memcpy(ctx->state, kv::kInit256, sizeof(kv::kInit256));
        ctx->transform = kv::sha256_transform_best;
        break;
    default:
        return -1;
    }
    ctx->digest_words = bits / 32;
    ctx->count = 0;
    return 0;
}

extern "C" void mx_sha_update(MxSHA *ctx, const uint8_t *data, unsigned len)
{
    if (!ctx || !ctx->digest_words || !len)
        return;
    kv::digest_absorb(ctx->block, ctx->count, data, len,
                      [ctx](const uint8_t *p, size_t blocks) { ctx->transform(ctx->state, p, blocks); });
}

extern "C" void mx_sha_final(MxSHA *ctx, uint8_t *digest)
{
    if (!ctx || !ctx->digest_words)
        return;
    // The padding ends with the message length in bits, hence the shift by 3. The swap gives the
    // big-endian byte order that the standard requires on a little-endian machine.
    kv::digest_pad(ctx->block, ctx->count, __builtin_bswap64(ctx->count << 3),
                   [ctx](const uint8_t *p, size_t blocks) { ctx->transform(ctx->state, p, blocks); });
    // SHA-224 writes 7 of the 8 state words, 28 bytes; SHA-1 writes 5, 20 bytes.
    for (int i = 0; i < ctx->digest_words; i++)
        MX_WB32(digest + 4 * i, ctx->state[i]);
}

void kv::sha1_digest(const uint8_t *data, size_t size, uint8_t *digest)
{
    MxSHA ctx;
    mx_sha_init(&ctx, 160);
    // mx_sha_update takes an unsigned length, so a larger size_t is fed in pieces of 1 GiB. A size
    // of 3 GiB takes two passes here and leaves 1 GiB for the call below. Size 0 yields the digest
    // of the empty message.
    for (; size > 0x40000000; size -= 0x40000000, data += 0x40000000)
        mx_sha_update(&ctx, data, 0x40000000);
    mx_sha_update(&ctx, data, unsigned(size));
    mx_sha_final(&ctx, digest);
}
