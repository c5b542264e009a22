// DES (FIPS 46-3). Bits are numbered as in the standard: bit 1 is the most
// significant bit of the first byte. The S-boxes and the P permutation are
// merged into eight 64-entry tables at compile time.

#include "libmxutil/des.h"

#include "libmxutil/common.h"

#include <cstring>

namespace kv {
namespace {

// Encrypts and decrypts 64-bit blocks, held as big-endian integers, with single or three-key DES.
// mx_des_init expands each 8-byte key into sixteen 48-bit subkeys in the context and must succeed
// before the other entry points are used, since they read it unchecked. mx_des_crypt and
// mx_des_mac pass each block to crypt_any, which makes one or three passes of crypt_block, each of
// sixteen feistel rounds. The context is not modified after setup; chaining state lives in the
// caller's iv or in a local variable.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Inverse of kIP: the first entry is 40, and entry 40 of kIP is 1, so bit 1 returns to its place.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16, up to 64 of the key do not appear here, so the parity bits are neither checked nor
// used, and keys that differ only in them give equal subkeys.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each 28-bit half.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// Output bit j (1 = most significant of out_bits) is input bit table[j-1]
// (1 = most significant of in_bits).
constexpr uint64_t permute(uint64_t in, const uint8_t *table, int out_bits, int in_bits)
{
    // Table entries must lie in 1..in_bits. With 64 input bits, entry 58 selects the bit at shift
    // 6.
    uint64_t out = 0;
    for (int j = 0; j < out_bits; j++)
        out = (out << 1) | ((in >> (in_bits - table[j])) & 1);
    return out;
}

struct SpTables {
    uint32_t sp[8][64];
};

constexpr SpTables make_sp()
{
    SpTables t{};
    for (int box = 0; box < 8; box++)
        for (int v = 0; v < 64; v++) {
            // Row from the outer bits, column from the inner four.
            const int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
            // Each box's four bits go to their own nibble before P moves them, so the words of
            // different boxes never share a bit. For box 0 and v = 0, the value 14 becomes
            // 0xE0000000, and P turns it into 0x00808200.
            const uint32_t s = uint32_t(kS[box][row * 16 + col]) << (28 - 4 * box);
            t.sp[box][v] = uint32_t(permute(s, kP, 32, 32));
        }
    return t;
}

constinit const SpTables g_sp = make_sp();

uint32_t feistel(uint32_t r, uint64_t k)
{
    // E expansion: 34-bit window b32 b1 ... b32 b1, read as eight 6-bit groups
    // overlapping by two bits.
    const uint64_t x = (uint64_t(r & 1) << 33) | (uint64_t(r) << 1) | (r >> 31);
    uint32_t out = 0;
    for (int box = 0; box < 8; box++)
        out |= g_sp.sp[box][((x >> (28 - 4 * box)) ^ (k >> (42 - 6 * box))) & 0x3F];
    return out;
}

uint64_t crypt_block(const uint64_t *keys, uint64_t block, bool decrypt)
{
    block = permute(block, kIP, 64, 64);
    uint32_t l = uint32_t(block >> 32), r = uint32_t(block);
    for (int i = 0; i < 16; i++) {
        // Decryption is the same network with the subkeys taken in reverse order.
        const uint32_t t = l ^ feistel(r, keys[decrypt ? 15 - i : i]);
        l = r;
        r = t;
    }
    // The halves are joined swapped, r on top. This undoes the exchange of the last round and is
    // what lets the same routine invert itself with reversed subkeys.
    return permute(uint64_t(r) << 32 | l, kFP, 64, 64);
}

void key_schedule(uint64_t *keys, const uint8_t *key)
{
    uint64_t k = 0;
    for (int i = 0; i < 8; i++)
        k = k << 8 | key[i];
    const uint64_t cd = permute(k, kPC1, 56, 64);
    uint32_t c = uint32_t(cd >> 28) & 0xFFFFFFF, d = uint32_t(cd) & 0xFFFFFFF;
    for (int i = 0; i < 16; i++) {
        // c and d carry over from round to round, so the rotations accumulate. The mask removes
        // the bit that the shift pushes beyond the 28-bit half.
        for (int s = 0; s < kShifts[i]; s++) {
            c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
        }
        keys[i] = permute(uint64_t(c) << 28 | d, kPC2, 48, 56);
    }
}

// If keys 1 and 2 are equal, the first two encryption passes cancel and the result is single DES
// with key 3.
uint64_t crypt_any(const MxDES &ctx, uint64_t block, bool decrypt)
{
    if (!ctx.triple_des)
        return crypt_block(ctx.round_keys[0], block, decrypt);
    // Encrypt-decrypt-encrypt with keys 1, 2, 3; the inverse runs backwards.
    if (!decrypt) {
        block = crypt_block(ctx.round_keys[0], block, false);
        block = crypt_block(ctx.round_keys[1], block, true);
        return crypt_block(ctx.round_keys[2], block, false);
    }
    block = crypt_block(ctx.round_keys[2], block, true);
    block = crypt_block(ctx.round_keys[1], block, false);
    return crypt_block(ctx.round_keys[0], block, true);
}

} // namespace
} // namespace kv

extern "C" int mx_des_init(MxDES *ctx, const uint8_t *key, int key_bits, int decrypt)
{
    (void)decrypt; // the subkeys serve both directions
    // The key length includes the parity bits, so key must supply 8 or 24 bytes; a 128-bit two-key
    // form is rejected. A failed call leaves the context untouched.
    if (!ctx || !key || (key_bits != 64 && key_bits != 192))
        return -1;
    ctx->triple_des = key_bits == 192;
    for (int i = 0; i < (ctx->triple_des ? 3 : 1); i++)
        kv::key_schedule(ctx->round_keys[i], key + 8 * i);
    return 0;
}

// count is in blocks of 8 bytes, not in bytes. With an iv the blocks are chained (CBC); without
// one each block is processed independently (ECB).
extern "C" void mx_des_crypt(MxDES *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    if (!ctx)
        return;
    uint64_t chain = iv ? MX_RB64(iv) : 0;
    for (; count > 0; count--, src += 8, dst += 8) {
        // The input is read in full before dst is written, so dst may equal src; the decrypt
        // branch keeps it as the next chain value for the same reason.
        const uint64_t in = MX_RB64(src);
        uint64_t out;
        if (decrypt) {
            out = kv::crypt_any(*ctx, in, true);
            if (iv) {
                out ^= chain;
                chain = in;
            }
        } else {
            out = kv::crypt_any(*ctx, iv ? in ^ chain : in, false);
            chain = out;
        }
        MX_WB64(dst, out);
    }
    // Storing the last ciphertext block lets the next call continue the same chain. With count 0
    // the iv keeps its value.
    if (iv)
        MX_WB64(iv, chain);
}

// Chains like CBC encryption from a zero start but keeps only the last block, so dst receives 8
// bytes whatever count is. With count 0 or less it receives eight zero bytes.
extern "C" void mx_des_mac(MxDES *ctx, uint8_t *dst, const uint8_t *src, int count)
{
    if (!ctx)
        return;
    uint64_t chain = 0;
    for (; count > 0; count--, src += 8)
        chain = kv::crypt_any(*ctx, MX_RB64(src) ^ chain, false);
    MX_WB64(dst, chain);
}
