// Rescaling against exact 128-bit arithmetic, and the timestamp comparisons.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "libmxutil/mathematics.h"

namespace {

using i128 = __int128;

constexpr int kModes[] = { MX_ROUND_ZERO, MX_ROUND_INF, MX_ROUND_DOWN, MX_ROUND_UP, MX_ROUND_NEAR_INF };

// a*b/c rounded by mode, from the exact quotient and remainder.
i128 exact_rescale(int64_t a, int64_t b, int64_t c, int mode)
{
    // The product cannot overflow: both factors are at most 2^63 in magnitude and b is never
    // INT64_MIN here. c must be positive, because the nearest mode compares it with a magnitude.
    const i128 n = static_cast<i128>(a) * b;
    i128 q = n / c; // truncated toward zero
    const i128 r = n % c;
    if (r == 0)
        return q;
    // The sign comes from n, as q may already be 0. For -1 * 1 / 2, q is 0 and r is -1: rounding
    // down or away from zero gives -1, rounding up or toward zero gives 0.
    const bool negative = n < 0;
    switch (mode) {
    case MX_ROUND_ZERO:
        return q;
    case MX_ROUND_INF:
        return negative ? q - 1 : q + 1;
    case MX_ROUND_DOWN:
        return negative ? q - 1 : q;
    case MX_ROUND_UP:
        return negative ? q : q + 1;
    default: {
        // Doubling the remainder avoids halving c, which would lose a half when c is odd. Ties go
        // away from zero, so 1/2 gives 1 and -1/2 gives -1.
        const i128 twice = 2 * (r < 0 ? -r : r);
        if (twice >= c)
            return negative ? q - 1 : q + 1;
        return q;
    }
    }
}

std::string describe(int64_t a, int64_t b, int64_t c, int mode)
{
    return "a=" + std::to_string(a) + " b=" + std::to_string(b) + " c=" + std::to_string(c) +
           " rnd=" + std::to_string(mode);
}

// A failed ASSERT leaves only this function, so callers must test HasFatalFailure() to stop their
// loops. checked counts real comparisons, which lets them notice if too many cases were skipped as
// not fitting.
void expect_exact(int64_t a, int64_t b, int64_t c, int &checked)
{
    for (int mode : kModes) {
        const i128 want = exact_rescale(a, b, c, mode);
        if (want < INT64_MIN || want > INT64_MAX)
            continue; // the result does not fit; nothing to compare
        ASSERT_EQ(mx_rescale_rnd(a, b, c, mode), static_cast<int64_t>(want)) << describe(a, b, c, mode);
        checked++;
    }
}

TEST(Rescale, ListedCases)
{
    EXPECT_EQ(mx_rescale_q(1, mx_make_q(1, 25), mx_make_q(1, 90000)), 3600);
    EXPECT_EQ(mx_rescale_rnd(1, 1, 2, MX_ROUND_NEAR_INF), 1);
    EXPECT_EQ(mx_rescale_rnd(-1, 1, 2, MX_ROUND_NEAR_INF), -1);
    EXPECT_EQ(mx_rescale_rnd(-1, 1, 2, MX_ROUND_DOWN), -1);
    EXPECT_EQ(mx_rescale_rnd(-1, 1, 2, MX_ROUND_UP), 0);
    EXPECT_EQ(mx_rescale_rnd(-1, 1, 2, MX_ROUND_ZERO), 0);
    EXPECT_EQ(mx_rescale_rnd(-1, 1, 2, MX_ROUND_INF), -1);
    // INT64_MIN has no positive counterpart in 64 bits, so code that works on the magnitude has to
    // treat it specially. The table of extremes below starts at INT64_MIN + 1.
    for (int mode : kModes)
        EXPECT_EQ(mx_rescale_rnd(INT64_MIN, 1, 1, mode), INT64_MIN) << mode;
    // 2^62 * 3 / (2^40 + 1) needs the wide product.
    const int64_t c = (int64_t(1) << 40) + 1;
    EXPECT_EQ(mx_rescale(int64_t(1) << 62, 3, c),
              static_cast<int64_t>(exact_rescale(int64_t(1) << 62, 3, c, MX_ROUND_NEAR_INF)));
    EXPECT_EQ(mx_rescale(int64_t(1) << 62, 3, c), 12582912); // python3: (2**62*3 + (2**40+1)//2)//(2**40+1)
    // 1001/30000 of a second is 33366.67 microseconds, so the two modes must land on either side.
    EXPECT_EQ(mx_rescale_q_rnd(1001, mx_make_q(1, 30000), MX_TIME_BASE_Q, MX_ROUND_DOWN), 33366);
    EXPECT_EQ(mx_rescale_q_rnd(1001, mx_make_q(1, 30000), MX_TIME_BASE_Q, MX_ROUND_UP), 33367);
}

// Every mode over the extremes, zero, negative values and both paths (b
// and c on each side of INT_MAX).
TEST(Rescale, AgreesWithExactArithmeticOnExtremes)
{
    const int64_t as[] = { 0, 1, -1, 2, -2, 3, 7, -7, 1000, -1001, INT_MAX, -INT_MAX, int64_t(INT_MAX) + 1,
                           -(int64_t(INT_MAX) + 1), int64_t(INT_MAX) * 3 + 2, int64_t(1) << 40, -(int64_t(1) << 40),
                           (int64_t(1) << 62) + 12345, INT64_MAX, INT64_MAX - 1, INT64_MIN + 1, INT64_MIN + 2,
                           -(INT64_MAX / 3), 90000LL * 3600 * 24 * 365 };
    const int64_t bs[] = { 0, 1, 2, 3, 25, 1001, 90000, 1000000, INT_MAX - 1, INT_MAX, int64_t(INT_MAX) + 1,
                           int64_t(1) << 40, (int64_t(1) << 40) + 1, int64_t(1) << 62, INT64_MAX };
    const int64_t cs[] = { 1, 2, 3, 25, 1001, 90000, 1000000, INT_MAX - 1, INT_MAX, int64_t(INT_MAX) + 1,
                           (int64_t(1) << 40) + 1, int64_t(1) << 61, INT64_MAX - 1, INT64_MAX };
    // 24 * 15 * 14 triples in five modes give 25200 comparisons at most; the bound at the end
    // allows for results that do not fit.
    int checked = 0;
    for (int64_t a : as)
        for (int64_t b : bs)
            for (int64_t c : cs) {
                expect_exact(a, b, c, checked);
                if (HasFatalFailure())
                    return;
            }
    EXPECT_GT(checked, 20000);
}

TEST(Rescale, AgreesWithExactArithmeticOnRandomValues)
{
    std::mt19937_64 rng(20261221);
    // Magnitudes of 1 to 63 bits, so that both paths and every carry show up.
    auto draw = [&rng](bool allow_negative) {
        // The shift is between 1 and 63, so the value is never negative and can be negated without
        // overflow. With bits = 1 it is 0 or 1, which is why the divisor needs a check for zero
        // below.
        const int bits = static_cast<int>(rng() % 63) + 1;
        int64_t v = static_cast<int64_t>(rng() >> (64 - bits));
        if (allow_negative && (rng() & 1))
            v = -v;
        return v;
    };
    int checked = 0;
    for (int i = 0; i < 200000; i++) {
        const int64_t a = draw(true);
        const int64_t b = draw(false);
        int64_t c = draw(false);
        if (c == 0)
            c = 1;
        expect_exact(a, b, c, checked);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(checked, 300000);
}

TEST(Rescale, OutsideTheContractGivesNoTimestamp)
{
    // A zero or negative divisor (a zero time base term) must not trap.
    EXPECT_EQ(mx_rescale_rnd(5, 1, 0, MX_ROUND_NEAR_INF), MX_NOPTS_VALUE);
    EXPECT_EQ(mx_rescale_rnd(5, 1, -3, MX_ROUND_NEAR_INF), MX_NOPTS_VALUE);
    EXPECT_EQ(mx_rescale_rnd(5, -1, 3, MX_ROUND_NEAR_INF), MX_NOPTS_VALUE);
    // Rescaling between time bases divides by the source denominator times the target numerator,
    // so a zero in either place makes the divisor zero.
    EXPECT_EQ(mx_rescale_q(5, mx_make_q(1, 25), mx_make_q(0, 1)), MX_NOPTS_VALUE);
    EXPECT_EQ(mx_rescale_q(5, mx_make_q(1, 0), mx_make_q(1, 1)), MX_NOPTS_VALUE);
}

TEST(Gcd, MatchesEuclid)
{
    EXPECT_EQ(mx_gcd(0, 0), 0);
    EXPECT_EQ(mx_gcd(12, 0), 12);
    EXPECT_EQ(mx_gcd(0, 12), 12);
    EXPECT_EQ(mx_gcd(30000, 1001), 1);
    EXPECT_EQ(mx_gcd(90000, 1000000), 10000);
    // The sign is whatever the chain of remainders leaves: (4, -6) goes to (-6, 4), (4, -2) and
    // ends at -2, while (-4, 6) ends at 2.
    EXPECT_EQ(mx_gcd(-4, 6), 2);
    EXPECT_EQ(mx_gcd(4, -6), -2);
    // INT64_MIN % -1 traps on x86; Euclid gives -1.
    EXPECT_EQ(mx_gcd(INT64_MIN, -1), -1);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; i++) {
        // Both shifts are at least 1, which keeps the operands non-negative. std::gcd never
        // returns a negative value, so it could not serve as reference for the signed cases above.
        const int64_t a = static_cast<int64_t>(rng() >> 1), b = static_cast<int64_t>(rng() >> (1 + rng() % 62));
        ASSERT_EQ(mx_gcd(a, b), std::gcd(a, b)) << a << " " << b;
    }
}

TEST(CompareTs, AcrossTimeBases)
{
    // want is -1, 0 or 1 as the first time is earlier than, equal to or later than the second. For
    // example, 3600/25 and 12960000/90000 are both 144 seconds.
    struct Case {
        int64_t ts_a;
        MxRational tb_a;
        int64_t ts_b;
        MxRational tb_b;
        int want;
    };
    const Case cases[] = {
        { 1, { 1, 1 }, 1000, { 1, 1000 }, 0 },
        { 1, { 1, 1 }, 1001, { 1, 1000 }, -1 },
        { 1, { 1, 1 }, 999, { 1, 1000 }, 1 },
        { 3600, { 1, 25 }, 12960000, { 1, 90000 }, 0 },
        { 3600, { 1, 25 }, 12960001, { 1, 90000 }, -1 },
        { -5, { 1, 1 }, -4, { 1, 1 }, -1 },
        // Large values take the rescaling path.
        { INT64_MAX / 2, { 1, 90000 }, INT64_MAX / 2, { 1, 90000 }, 0 },
        { INT64_MAX / 2, { 1, 90000 }, INT64_MAX / 2 - 1, { 1, 90000 }, 1 },
        { int64_t(1) << 40, { 1, 1000 }, (int64_t(1) << 40) * 90, { 1, 90000 }, 0 },
        { int64_t(1) << 40, { 1, 1000 }, (int64_t(1) << 40) * 90 + 1, { 1, 90000 }, -1 },
        { -(int64_t(1) << 40), { 1, 1000 }, -(int64_t(1) << 40) * 90 + 1, { 1, 90000 }, -1 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_compare_ts(c.ts_a, c.tb_a, c.ts_b, c.tb_b), c.want)
            << c.ts_a << "*" << c.tb_a.num << "/" << c.tb_a.den << " vs " << c.ts_b << "*" << c.tb_b.num << "/"
            << c.tb_b.den;
}

TEST(CompareMod, SignedDistanceOnAWrappingCounter)
{
    // The difference is taken modulo the counter size and folded around zero: 1 - 0xFFFF wraps to
    // 2. Exactly half the range stays positive, and one more, 0x8001, becomes 0x8001 - 0x10000 =
    // -0x7FFF.
    EXPECT_EQ(mx_compare_mod(1, 0xFFFF, 0x10000), 2);
    EXPECT_EQ(mx_compare_mod(0xFFFF, 1, 0x10000), -2);
    EXPECT_EQ(mx_compare_mod(5, 5, 0x10000), 0);
    EXPECT_EQ(mx_compare_mod(0x8000, 0, 0x10000), 0x8000);
    EXPECT_EQ(mx_compare_mod(0x8001, 0, 0x10000), -0x7FFF);
    // 33-bit MPEG timestamps
    EXPECT_EQ(mx_compare_mod(10, (uint64_t(1) << 33) - 10, uint64_t(1) << 33), 20);
}

} // namespace
