// CRC tables and updates. Every table uses one update rule,
// value = entry[(value ^ byte) & 0xFF] ^ (value >> 8), so the most-significant
// bit first variants keep their state byte-reversed in the low bits.

#include "libmxutil/crc.h"

#include <array>
#include <cstring>

#include "libmxutil/crc_internal.h"

namespace kv {
namespace {

// Computes CRCs 8 to 32 bits wide from 256-entry tables. table_entry supplies the first 256 words
// both for the compile-time tables and for those mx_crc_init fills, and the further slices are
// derived from these. mx_crc picks a kernel from the table's address: built-in tables take sixteen
// bytes per step, while a caller's table takes one or four, depending on its word 256. Every
// kernel leaves the state in the same form, so data may be split across calls.
struct CrcParams {
    bool le;
    int bits;
    uint32_t poly;
};

// The order must match the MX_CRC_ identifiers, because crc_id indexes g_builtin directly. A new
// row also needs its own make_builtin entry there, or its table stays zero.
constexpr CrcParams kBuiltinParams[] = {
    {false, 8, 0x07},        // MX_CRC_8_ATM
    {false, 16, 0x8005},     // MX_CRC_16_ANSI
    {false, 16, 0x1021},     // MX_CRC_16_CCITT
    {false, 32, 0x04C11DB7}, // MX_CRC_32_IEEE
    {true, 32, 0xEDB88320},  // MX_CRC_32_IEEE_LE
};
constexpr int kBuiltinCount = sizeof(kBuiltinParams) / sizeof(kBuiltinParams[0]);

constexpr uint32_t bswap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00) | ((x << 8) & 0xFF0000) | (x << 24);
}

// Runs the byte i through eight single-bit steps. For width 8, poly 0x07 and i = 1, p is
// 0x07000000, the set bit leaves the top on the eighth shift, and the swapped result is
// 0x00000007.
constexpr uint32_t table_entry(bool le, int bits, uint32_t poly, uint32_t i)
{
    uint32_t c;
    if (le) {
        c = i;
        for (int j = 0; j < 8; j++)
            c = (c >> 1) ^ (poly & (0u - (c & 1)));
        return c;
    }
    const uint32_t p = poly << (32 - bits);
    c = i << 24;
    for (int j = 0; j < 8; j++)
        c = (c << 1) ^ (p & (0u - (c >> 31)));
    return bswap32(c);
}

// Slice-by-16: table k gives the contribution of a byte followed by k zero
// bytes. Table 0 starts with the public 257-word form.
constexpr int kSlices = 16;

struct BuiltinCrc {
    MxCRC table[257];
    uint32_t slice[kSlices][256];
};

constexpr BuiltinCrc make_builtin(const CrcParams &p)
{
    BuiltinCrc b{};
    for (uint32_t i = 0; i < 256; i++)
        b.table[i] = b.slice[0][i] = table_entry(p.le, p.bits, p.poly, i);
    b.table[256] = 1;
    for (int k = 1; k < kSlices; k++)
        for (int i = 0; i < 256; i++) {
            // Feeds one more zero byte through the update rule, which turns the entry for k - 1
            // trailing zeros into the one for k.
            const uint32_t prev = b.slice[k - 1][i];
            b.slice[k][i] = b.slice[0][prev & 0xFF] ^ (prev >> 8);
        }
    return b;
}

// Built at compile time: no lazy construction, no race between first users.
constinit const BuiltinCrc g_builtin[kBuiltinCount] = {
    make_builtin(kBuiltinParams[0]), make_builtin(kBuiltinParams[1]), make_builtin(kBuiltinParams[2]),
    make_builtin(kBuiltinParams[3]), make_builtin(kBuiltinParams[4]),
};

inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v; // x86-64 is little-endian
}

inline uint32_t update_bytes(const MxCRC *t, uint32_t crc, const uint8_t *p, const uint8_t *end)
{
    while (p < end)
        crc = t[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t update_slice16(const uint32_t (*t)[256], uint32_t crc, const uint8_t *p, size_t length)
{
    const uint8_t *end = p + length;
    while (end - p >= 16) {
        // The state overlaps only the first four bytes. Byte 0 has fifteen bytes after it in the
        // step and so uses table 15, down to table 0 for the last.
        const uint32_t a = load_le32(p) ^ crc, b = load_le32(p + 4);
        const uint32_t c = load_le32(p + 8), d = load_le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
    }
    return update_bytes(t[0], crc, p, end);
}

// The caller's four-table form: align, then four bytes per step.
uint32_t update_slice4(const MxCRC *ctx, uint32_t crc, const uint8_t *p, size_t length)
{
    const uint8_t *end = p + length;
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 3))
        crc = ctx[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    while (end - p >= 4) {
        crc ^= load_le32(p);
        crc = ctx[3 * 256 + (crc & 0xFF)] ^ ctx[2 * 256 + ((crc >> 8) & 0xFF)] ^
              ctx[1 * 256 + ((crc >> 16) & 0xFF)] ^ ctx[crc >> 24];
        p += 4;
    }
    return update_bytes(ctx, crc, p, end);
}

} // namespace
} // namespace kv

extern "C" int mx_crc_init(MxCRC *ctx, int le, int bits, uint32_t poly, int ctx_size)
{
    // Testing bits < 32 first keeps the shift by 32, which is undefined, from being evaluated.
    if (!ctx || bits < 8 || bits > 32 || (bits < 32 && poly >= (1u << bits)))
        return -1;
    if (ctx_size != int(sizeof(MxCRC) * 257) && ctx_size != int(sizeof(MxCRC) * 1024))
        return -1;
    for (uint32_t i = 0; i < 256; i++)
        ctx[i] = kv::table_entry(le != 0, bits, poly, i);
    // Marks the one-table form for mx_crc. In the four-table form the loop below overwrites this
    // word with the entry for byte 0, which is 0, so the two forms stay distinguishable.
    ctx[256] = 1;
    if (ctx_size >= int(sizeof(MxCRC) * 1024))
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < 256; i++) {
                const uint32_t prev = ctx[256 * k + i];
                ctx[256 * (k + 1) + i] = ctx[prev & 0xFF] ^ (prev >> 8);
            }
    return 0;
}

extern "C" const MxCRC *mx_crc_get_table(int crc_id)
{
    if (crc_id < 0 || crc_id >= kv::kBuiltinCount)
        return nullptr;
    return kv::g_builtin[crc_id].table;
}

extern "C" uint32_t mx_crc(const MxCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length)
{
    if (!ctx || !length)
        return crc;
    for (int id = 0; id < kv::kBuiltinCount; id++) {
        const kv::BuiltinCrc &b = kv::g_builtin[id];
        // Matching is by address, so a copy of a built-in table gives the same result through the
        // bytewise path.
        if (ctx != b.table)
            continue;
        if (id == MX_CRC_32_IEEE_LE && length >= 64 && kv::crc32_le_clmul_usable()) {
            // The folding kernel needs a multiple of 16: of 100 bytes it takes 96, and the last 4
            // go to update_slice16.
            const size_t bulk = length & ~size_t(15);
            crc = kv::crc32_le_clmul(crc, buffer, bulk);
            buffer += bulk;
            length -= bulk;
        }
        return kv::update_slice16(b.slice, crc, buffer, length);
    }
    if (ctx[256] != 1)
        return kv::update_slice4(ctx, crc, buffer, length);
    return kv::update_bytes(ctx, crc, buffer, buffer + length);
}
