// Fractions: reduction by continued fractions, arithmetic, comparison and
// conversion from floating point.
#include "libmxutil/rational.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <algorithm>

#include "libmxutil/mathematics.h"

namespace kv {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t magnitude(int64_t v)
{
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// A convergent p/q of the continued fraction; both terms stay non-negative
// and, once accepted, at most max, so 128-bit products cannot overflow.
struct Convergent {
    u128 num;
    u128 den;
};

// Best approximation of num/den (both non-negative) with terms <= max.
// Returns true when the result is exact.
bool reduce_unsigned(Convergent &out, uint64_t num_in, uint64_t den_in, uint64_t max)
{
    uint64_t g = std::gcd(num_in, den_in);
    u128 num = num_in, den = den_in;
    if (g) {
        num /= g;
        den /= g;
    }
    Convergent a0 { 0, 1 };
    Convergent a1 { 1, 0 };
    if (num <= max && den <= max) {
        a1 = { num, den };
        den = 0;
    }
    while (den) {
        u128 x = num / den;
        u128 next_den = num - den * x;
        Convergent a2 { x * a1.num + a0.num, x * a1.den + a0.den };
        if (a2.num > max || a2.den > max) {
            // Largest partial quotient that keeps both terms within max; use
            // the semi-convergent when it is nearer than a1.
            if (a1.num)
                x = (max - a0.num) / a1.num;
            if (a1.den)
                x = std::min(x, (max - a0.den) / a1.den);
            if (den * (2 * x * a1.den + a0.den) > num * a1.den)
                a1 = { x * a1.num + a0.num, x * a1.den + a0.den };
            break;
        }
        a0 = a1;
        a1 = a2;
        num = den;
        den = next_den;
    }
    out = a1;
    return den == 0;
}

MxRational reduced(int64_t num, int64_t den)
{
    MxRational r;
    mx_reduce(&r.num, &r.den, num, den, INT_MAX);
    return r;
}

} // namespace
} // namespace kv

extern "C" {

int mx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max)
{
    bool negative = (num < 0) != (den < 0);
    kv::Convergent r;
    bool exact = kv::reduce_unsigned(r, kv::magnitude(num), kv::magnitude(den),
                                     max < 0 ? 0 : static_cast<uint64_t>(max));
    // The terms are at most max; a max beyond INT_MAX wraps like any other
    // conversion to int.
    int rn = static_cast<int>(static_cast<uint32_t>(r.num));
    *dst_num = negative ? static_cast<int>(0u - static_cast<uint32_t>(rn)) : rn;
    *dst_den = static_cast<int>(static_cast<uint32_t>(r.den));
    return exact ? 1 : 0;
}

int mx_cmp_q(MxRational a, MxRational b)
{
    const int64_t t = a.num * static_cast<int64_t>(b.den) - b.num * static_cast<int64_t>(a.den);
    if (t)
        return static_cast<int>((t ^ a.den ^ b.den) >> 63) | 1;
    if (a.den && b.den)
        return 0;
    if (a.num && b.num)
        return (a.num >> 31) - (b.num >> 31);
    return INT_MIN;
}

double mx_q2d(MxRational a)
{
    return a.num / static_cast<double>(a.den);
}

MxRational mx_inv_q(MxRational q)
{
    return MxRational { q.den, q.num };
}

MxRational mx_mul_q(MxRational b, MxRational c)
{
    return kv::reduced(b.num * static_cast<int64_t>(c.num), b.den * static_cast<int64_t>(c.den));
}

MxRational mx_div_q(MxRational b, MxRational c)
{
    return kv::reduced(b.num * static_cast<int64_t>(c.den), b.den * static_cast<int64_t>(c.num));
}

MxRational mx_add_q(MxRational b, MxRational c)
{
    return kv::reduced(b.num * static_cast<int64_t>(c.den) + c.num * static_cast<int64_t>(b.den),
                       b.den * static_cast<int64_t>(c.den));
}

MxRational mx_sub_q(MxRational b, MxRational c)
{
    return kv::reduced(b.num * static_cast<int64_t>(c.den) - c.num * static_cast<int64_t>(b.den),
                       b.den * static_cast<int64_t>(c.den));
}

MxRational mx_d2q(double d, int max)
{
    if (std::isnan(d))
        return MxRational { 0, 0 };
    if (std::isinf(d))
        return MxRational { d < 0 ? -1 : 1, 0 };
    // Scale so that the numerator keeps about 61 significant bits. Values of
    // 2^62 and more cannot be scaled down further: they keep den 1 and a
    // saturated numerator, which reduces to max/1.
    int exponent = std::max(0, static_cast<int>(std::log(std::fabs(d) + 1e-20) / std::numbers::ln2));
    exponent = std::min(exponent, 61);
    const int64_t den = int64_t(1) << (61 - exponent);
    const double scaled = d * static_cast<double>(den) + 0.5;
    int64_t num;
    if (scaled >= 0x1p63)
        num = INT64_MAX;
    else if (scaled <= -0x1p63)
        num = -INT64_MAX;
    else
        num = static_cast<int64_t>(scaled);
    MxRational r;
    mx_reduce(&r.num, &r.den, num, den, max);
    return r;
}

int mx_nearer_q(MxRational q, MxRational q1, MxRational q2)
{
    const int cmp = mx_cmp_q(q2, q1);
    // An undefined comparison (0/0 involved) means neither is nearer.
    if (cmp == INT_MIN)
        return 0;
    // m = a/b is the midpoint of q1 and q2; the products wrap instead of
    // overflowing for denominators no producer returns.
    const int64_t a = static_cast<int64_t>(static_cast<uint64_t>(q1.num * static_cast<int64_t>(q2.den)) +
                                           static_cast<uint64_t>(q2.num * static_cast<int64_t>(q1.den)));
    const int64_t b = static_cast<int64_t>(2 * static_cast<uint64_t>(q1.den * static_cast<int64_t>(q2.den)));
    const int64_t up = mx_rescale_rnd(a, q.den, b, MX_ROUND_UP);
    const int64_t down = mx_rescale_rnd(a, q.den, b, MX_ROUND_DOWN);
    return ((up > q.num) - (down < q.num)) * cmp;
}

int mx_find_nearest_q_idx(MxRational q, const MxRational *list)
{
    int nearest = 0;
    for (int i = 0; list[i].den; i++)
        if (mx_nearer_q(q, list[i], list[nearest]) > 0)
            nearest = i;
    return nearest;
}

} // extern "C"
