// AES (FIPS-197) with 32-bit lookup tables. Decryption uses the equivalent
// inverse cipher of section 5.3.5, so both directions share one round shape.

#include "libmxutil/aes.h"

#include "libmxutil/common.h"

#include <bit>
#include <cstring>

// One context holds both key schedules, so a single mx_aes_init serves encryption and decryption.
// The arrays are sized for the longest key: 14 rounds need 4 * (14 + 1) = 60 words, and shorter
// keys leave the tail unused.
struct MxAES {
    int rounds; // 10, 12 or 14; 0 when not initialised
    uint32_t enc[60];
    uint32_t dec[60];
};

extern "C" const int mx_aes_size = sizeof(MxAES);

namespace kv {
namespace {

// Doubles x in GF(2^8): when the shift pushes out bit 7, 0x1B folds it back in, so 0x80 becomes
// 0x1B.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1)
            r ^= a;
    return r;
}

struct Tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr Tables make_tables()
{
    Tables t{};
    // Inverses in GF(2^8) through powers of the generator 3: inv(3^k) = 3^(255-k).
    // (Cheap enough for every compiler's constant-evaluation budget.)
    uint8_t exp3[255] = {}, log3[256] = {};
    // p ^ xtime(p) multiplies by 3, giving 1, 3, 5, 15 and so on; the 255 steps reach each nonzero
    // byte once, so log3 is filled everywhere but at 0.
    for (int k = 0, p = 1; k < 255; k++, p = p ^ xtime(uint8_t(p))) {
        exp3[k] = uint8_t(p);
        log3[p] = uint8_t(k);
    }
    for (int i = 0; i < 256; i++) {
        // Zero has no inverse and maps to 0. The modulo matters for i = 1, where log3 is 0 and
        // index 255 would lie past the end of exp3.
        const uint8_t b = i ? exp3[(255 - log3[i]) % 255] : 0;
        // The affine step of the S-box: i = 0 gives 0x63, and i = 1 gives 0x1F ^ 0x63 = 0x7C.
        const uint8_t s = uint8_t(b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63);
        t.sbox[i] = s;
        t.inv_sbox[s] = uint8_t(i);
    }
    // A second loop is needed because inv_sbox is filled in the order of s and is complete only
    // after the first one ends.
    for (int i = 0; i < 256; i++) {
        const uint8_t s = t.sbox[i], si = t.inv_sbox[i];
        // SubBytes and MixColumns for one byte in a single word: i = 0 has s = 0x63 and yields
        // 0xC66363A5.
        const uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        const uint32_t d = uint32_t(gmul(si, 14)) << 24 | uint32_t(gmul(si, 9)) << 16 |
                           uint32_t(gmul(si, 13)) << 8 | gmul(si, 11);
        for (int k = 0; k < 4; k++) {
            // Tables 1 to 3 serve the bytes lower in the column, whose contribution is the same
            // word rotated right by 8 bits per row.
            t.te[k][i] = std::rotr(e, 8 * k);
            t.td[k][i] = std::rotr(d, 8 * k);
        }
    }
    return t;
}

constinit const Tables g_tab = make_tables();

uint32_t sub_word(uint32_t w)
{
    return uint32_t(g_tab.sbox[w >> 24]) << 24 | uint32_t(g_tab.sbox[(w >> 16) & 0xFF]) << 16 |
           uint32_t(g_tab.sbox[(w >> 8) & 0xFF]) << 8 | g_tab.sbox[w & 0xFF];
}

// InvMixColumns of one word: td[k][sbox[x]] is InvMixColumns of byte x alone.
uint32_t inv_mix(uint32_t w)
{
    return g_tab.td[0][g_tab.sbox[w >> 24]] ^ g_tab.td[1][g_tab.sbox[(w >> 16) & 0xFF]] ^
           g_tab.td[2][g_tab.sbox[(w >> 8) & 0xFF]] ^ g_tab.td[3][g_tab.sbox[w & 0xFF]];
}

// The whole input is loaded into s0 to s3 before the first write to out, so in and out may be the
// same block.
void encrypt_block(const MxAES &c, uint8_t *out, const uint8_t *in)
{
    const uint32_t *rk = c.enc;
    const auto &te = g_tab.te;
    uint32_t s0 = MX_RB32(in) ^ rk[0], s1 = MX_RB32(in + 4) ^ rk[1];
    uint32_t s2 = MX_RB32(in + 8) ^ rk[2], s3 = MX_RB32(in + 12) ^ rk[3];
    for (int r = 1; r < c.rounds; r++) {
        rk += 4;
        // ShiftRows is done by the choice of words: column 0 takes its bytes from s0, s1, s2 and
        // s3 in turn. The results go to separate t values because each s word feeds all four
        // columns.
        const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ rk[0];
        const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ rk[1];
        const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ rk[2];
        const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const uint8_t *sb = g_tab.sbox;
    auto last = [&](uint32_t a, uint32_t b, uint32_t cc, uint32_t d, uint32_t k) {
        return (uint32_t(sb[a >> 24]) << 24 | uint32_t(sb[(b >> 16) & 0xFF]) << 16 |
                uint32_t(sb[(cc >> 8) & 0xFF]) << 8 | sb[d & 0xFF]) ^ k;
    };
    MX_WB32(out, last(s0, s1, s2, s3, rk[0]));
    MX_WB32(out + 4, last(s1, s2, s3, s0, rk[1]));
    MX_WB32(out + 8, last(s2, s3, s0, s1, rk[2]));
    MX_WB32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void decrypt_block(const MxAES &c, uint8_t *out, const uint8_t *in)
{
    const uint32_t *rk = c.dec;
    const auto &td = g_tab.td;
    uint32_t s0 = MX_RB32(in) ^ rk[0], s1 = MX_RB32(in + 4) ^ rk[1];
    uint32_t s2 = MX_RB32(in + 8) ^ rk[2], s3 = MX_RB32(in + 12) ^ rk[3];
    for (int r = 1; r < c.rounds; r++) {
        rk += 4;
        // InvShiftRows goes the other way round, so column 0 draws from s0, s3, s2 and s1.
        const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^ td[3][s1 & 0xFF] ^ rk[0];
        const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^ td[3][s2 & 0xFF] ^ rk[1];
        const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^ td[3][s3 & 0xFF] ^ rk[2];
        const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^ td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const uint8_t *isb = g_tab.inv_sbox;
    auto last = [&](uint32_t a, uint32_t b, uint32_t cc, uint32_t d, uint32_t k) {
        return (uint32_t(isb[a >> 24]) << 24 | uint32_t(isb[(b >> 16) & 0xFF]) << 16 |
                uint32_t(isb[(cc >> 8) & 0xFF]) << 8 | isb[d & 0xFF]) ^ k;
    };
    MX_WB32(out, last(s0, s3, s2, s1, rk[0]));
    MX_WB32(out + 4, last(s1, s0, s3, s2, rk[1]));
    MX_WB32(out + 8, last(s2, s1, s0, s3, rk[2]));
    MX_WB32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

} // namespace
} // namespace kv

extern "C" int mx_aes_init(MxAES *ctx, const uint8_t *key, int key_bits, int decrypt)
{
    (void)decrypt; // both schedules are kept; crypt picks by its own flag
    if (!ctx)
        return -1;
    // Cleared before the key checks, so a failed call leaves a context that mx_aes_crypt ignores,
    // even if it held a valid key before.
    ctx->rounds = 0;
    if ((key_bits != 128 && key_bits != 192 && key_bits != 256) || !key)
        return -1;
    const int nk = key_bits / 32, rounds = nk + 6, total = 4 * (rounds + 1);
    uint32_t *w = ctx->enc;
    for (int i = 0; i < nk; i++)
        w[i] = MX_RB32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Each group of nk words starts from the previous word rotated by one byte,
            // substituted, and mixed with rcon in its top byte.
            t = kv::sub_word((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = kv::xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys (nk = 8) get this extra substitution, halfway through each group.
            t = kv::sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Equivalent inverse cipher: reversed round keys, InvMixColumns on the
    // inner ones.
    for (int r = 0; r <= rounds; r++)
        for (int c = 0; c < 4; c++) {
            const uint32_t k = w[4 * (rounds - r) + c];
            // The first and last keys are applied outside the table rounds of decrypt_block, so
            // they stay as they are.
            ctx->dec[4 * r + c] = (r == 0 || r == rounds) ? k : kv::inv_mix(k);
        }
    ctx->rounds = rounds;
    return 0;
}

extern "C" void mx_aes_crypt(MxAES *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    if (!ctx || !ctx->rounds)
        return;
    for (; count > 0; count--, src += 16, dst += 16) {
        if (decrypt) {
            // The ciphertext is kept aside because dst may overwrite src, and it is needed
            // afterwards as the next iv.
            uint8_t in[16];
            std::memcpy(in, src, 16);
            kv::decrypt_block(*ctx, dst, in);
            if (iv) {
                for (int i = 0; i < 16; i++)
                    dst[i] ^= iv[i];
                std::memcpy(iv, in, 16);
            }
        } else if (iv) {
            uint8_t in[16];
            for (int i = 0; i < 16; i++)
                in[i] = src[i] ^ iv[i];
            kv::encrypt_block(*ctx, dst, in);
            std::memcpy(iv, dst, 16);
        } else {
            kv::encrypt_block(*ctx, dst, src);
        }
    }
}
