// Timestamp rescaling with exact rounding, and timestamp comparisons.
#include "libmxutil/mathematics.h"

#include <climits>
#include <cstdint>

namespace kv {
namespace {

using u128 = unsigned __int128;

// The magnitude path: a >= 0 (or INT64_MIN, taken as its unsigned value),
// 0 <= b, 0 < c. Results that do not fit 64 bits keep their low 64 bits.
uint64_t rescale_magnitude(uint64_t a, uint64_t b, uint64_t c, int rnd)
{
    uint64_t r = 0;
    if (rnd == MX_ROUND_NEAR_INF)
        r = c / 2;
    else if (rnd & 1)
        r = c - 1;

    if (b <= INT_MAX && c <= INT_MAX) {
        // Both factors fit 31 bits: 64-bit arithmetic is exact.
        if (a <= INT_MAX)
            return (a * b + r) / c;
        return a / c * b + (a % c * b + r) / c;
    }
    // The product needs up to 126 bits; one hardware division of the exact
    // 128-bit value gives the same quotient as a shift-and-subtract loop.
    const u128 t = static_cast<u128>(a) * b + r;
    return static_cast<uint64_t>(t / c);
}

} // namespace
} // namespace kv

extern "C" {

int64_t mx_gcd(int64_t a, int64_t b)
{
    while (b) {
        // x % -1 is 0; written out because INT64_MIN % -1 traps.
        int64_t m = b == -1 ? 0 : a % b;
        a = b;
        b = m;
    }
    return a;
}

int64_t mx_rescale_rnd(int64_t a, int64_t b, int64_t c, int rnd)
{
    // Outside the caller's contract (b >= 0, c > 0): a division by zero or a
    // meaningless result. Answer "no timestamp" instead.
    if (c <= 0 || b < 0)
        return MX_NOPTS_VALUE;
    // The same time base on both sides, and zero, come out unchanged with
    // every rounding: no division needed.
    if ((b == c && a != INT64_MIN) || a == 0)
        return a;
    if (a < 0 && a != INT64_MIN) {
        // Round the magnitude with DOWN and UP exchanged, then negate.
        const uint64_t m = kv::rescale_magnitude(0 - static_cast<uint64_t>(a), static_cast<uint64_t>(b),
                                                 static_cast<uint64_t>(c), rnd ^ ((rnd >> 1) & 1));
        return static_cast<int64_t>(0 - m);
    }
    if (a == INT64_MIN && b <= INT_MAX && c <= INT_MAX) {
        // Only rescale(INT64_MIN, 1, 1) is meaningful; keep the signed
        // arithmetic of the 64-bit path, with wrapping products.
        uint64_t r = rnd == MX_ROUND_NEAR_INF ? static_cast<uint64_t>(c / 2) : (rnd & 1) ? static_cast<uint64_t>(c - 1) : 0;
        return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b) + r) / c;
    }
    return static_cast<int64_t>(kv::rescale_magnitude(static_cast<uint64_t>(a), static_cast<uint64_t>(b),
                                                      static_cast<uint64_t>(c), rnd));
}

int64_t mx_rescale(int64_t a, int64_t b, int64_t c)
{
    return mx_rescale_rnd(a, b, c, MX_ROUND_NEAR_INF);
}

int64_t mx_rescale_q_rnd(int64_t a, MxRational bq, MxRational cq, int rnd)
{
    const int64_t b = bq.num * static_cast<int64_t>(cq.den);
    const int64_t c = cq.num * static_cast<int64_t>(bq.den);
    return mx_rescale_rnd(a, b, c, rnd);
}

int64_t mx_rescale_q(int64_t a, MxRational bq, MxRational cq)
{
    return mx_rescale_q_rnd(a, bq, cq, MX_ROUND_NEAR_INF);
}

int mx_compare_ts(int64_t ts_a, MxRational tb_a, int64_t ts_b, MxRational tb_b)
{
    const int64_t a = tb_a.num * static_cast<int64_t>(tb_b.den);
    const int64_t b = tb_b.num * static_cast<int64_t>(tb_a.den);
    auto magnitude = [](int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
    if ((magnitude(ts_a) | magnitude(a) | magnitude(ts_b) | magnitude(b)) <= INT_MAX)
        return (ts_a * a > ts_b * b) - (ts_a * a < ts_b * b);
    if (mx_rescale_rnd(ts_a, a, b, MX_ROUND_DOWN) < ts_b)
        return -1;
    if (mx_rescale_rnd(ts_b, b, a, MX_ROUND_DOWN) < ts_a)
        return 1;
    return 0;
}

int64_t mx_compare_mod(uint64_t a, uint64_t b, uint64_t mod)
{
    uint64_t c = (a - b) & (mod - 1);
    if (c > (mod >> 1))
        c -= mod;
    return static_cast<int64_t>(c);
}

} // extern "C"
