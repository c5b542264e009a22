// Fractions: reduction, arithmetic, comparison, conversion from double and
// nearest-element search.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "libmxutil/rational.h"

namespace {

using i128 = __int128;

MxRational q(int num, int den)
{
    // Brace-initialised tables further down skip this helper, so their terms reach the functions
    // under test exactly as written.
    return mx_make_q(num, den);
}

::testing::AssertionResult same(MxRational got, MxRational want)
{
    // The terms are compared, not the values: 2/4 is not the same as 1/2, and neither is -1/-2. A
    // result that is left unreduced, or that carries its sign in the denominator, therefore fails.
    // It also lets 1/0 and 0/0 be checked without dividing.
    if (got.num == want.num && got.den == want.den)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.num << "/" << got.den << " instead of " << want.num << "/" << want.den;
}

TEST(Reduce, ListedCases)
{
    int n, d;
    // The return value tells whether the result is exact. The terms of 30000/1001 share no factor
    // and exceed 255, so the nearest fraction within the limit is taken: 30/1, about 0.03 away,
    // with 0 returned.
    EXPECT_EQ(mx_reduce(&n, &d, 30000, 1001, 255), 0);
    EXPECT_EQ(n, 30);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(mx_reduce(&n, &d, 30000, 1001, 65535), 1);
    EXPECT_EQ(n, 30000);
    EXPECT_EQ(d, 1001);
    EXPECT_EQ(mx_reduce(&n, &d, -50, 100, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(-1, 2)));
    // The sign always ends up in the numerator, so 50/-100 becomes -1/2, and two negative terms
    // cancel to 1/2.
    EXPECT_EQ(mx_reduce(&n, &d, 50, -100, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(-1, 2)));
    EXPECT_EQ(mx_reduce(&n, &d, -50, -100, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(1, 2)));
    // A zero denominator with a numerator above max: infinity.
    EXPECT_EQ(mx_reduce(&n, &d, 1000, 0, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(1, 0)));
    EXPECT_EQ(mx_reduce(&n, &d, -1000, 0, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(-1, 0)));
    EXPECT_EQ(mx_reduce(&n, &d, 0, 0, 255), 1);
    EXPECT_TRUE(same(q(n, d), q(0, 0)));
    // A huge value saturates at max/1.
    EXPECT_EQ(mx_reduce(&n, &d, INT64_MAX, 1, 255), 0);
    EXPECT_TRUE(same(q(n, d), q(255, 1)));
    // The magnitude of INT64_MIN does not fit in int64_t, so it cannot simply be negated. The
    // limit is symmetric: the result stops at -INT_MAX, not at INT_MIN.
    EXPECT_EQ(mx_reduce(&n, &d, INT64_MIN, 1, INT_MAX), 0);
    EXPECT_TRUE(same(q(n, d), q(-INT_MAX, 1)));
    EXPECT_EQ(mx_reduce(&n, &d, 1, INT64_MIN, INT_MAX), 0);
    EXPECT_TRUE(same(q(n, d), q(0, 1)));
}

// Exact when the reduced terms fit, and otherwise never farther from the
// value than any fraction with terms within max (checked by brute force).
TEST(Reduce, ExactOrBestWithinBound)
{
    // The fixed seed repeats the same 3000 fractions on every run, so a failure can be reproduced.
    std::mt19937_64 rng(1);
    for (int i = 0; i < 3000; i++) {
        const int64_t num = static_cast<int64_t>(rng() % 100000) - 50000;
        const int64_t den = static_cast<int64_t>(rng() % 100000) + 1;
        const int64_t max = static_cast<int64_t>(rng() % 60) + 1;
        int n, d;
        const int exact = mx_reduce(&n, &d, num, den, max);
        // The divisor is at least 1 because den is, and std::gcd ignores the sign of num. For num
        // 0 it equals den, which makes the expected form 0/1.
        const int64_t g = std::gcd(num, den);
        const bool fits = std::abs(num / g) <= max && den / g <= max;
        ASSERT_EQ(exact, fits ? 1 : 0) << num << "/" << den << " max " << max;
        ASSERT_GE(d, 0);
        ASSERT_LE(std::abs(n), max);
        ASSERT_LE(d, max);
        // An exact result has only one reduced form, so it is compared term by term and needs no
        // search.
        if (fits) {
            ASSERT_TRUE(same(q(n, d), q(static_cast<int>(num / g), static_cast<int>(den / g))));
            continue;
        }
        // |n/d - num/den| compared by cross-multiplication; d may be 0 only
        // for values beyond max, where max/1 is the nearest choice.
        ASSERT_GT(d, 0) << num << "/" << den;
        // The error of p/r is distance(p, r) / (r * den). When two errors are compared den
        // cancels, leaving distance(n, d) * r against distance(p, r) * d. For 1/3 with max 2, the
        // result 1/2 has distance |1*3 - 1*2| = 1 and the candidate 0/1 also has 1, so the test is
        // 1*1 <= 1*2, which says 1/6 <= 1/3.
        auto distance = [&](int64_t p, int64_t r) { // |p/r - num/den| * r * den
            const i128 v = static_cast<i128>(p) * den - static_cast<i128>(num) * r;
            return v < 0 ? -v : v;
        };
        // At most 60 denominators times 121 numerators are tried for one value. Ties pass, because
        // several candidates can be equally near.
        for (int64_t r = 1; r <= max; r++)
            for (int64_t p = -max; p <= max; p++)
                ASSERT_LE(distance(n, d) * r, distance(p, r) * d)
                    << num << "/" << den << " max " << max << ": " << n << "/" << d << " vs " << p << "/" << r;
    }
}

TEST(Arithmetic, ReducesResults)
{
    EXPECT_TRUE(same(mx_mul_q(q(1, 2), q(2, 3)), q(1, 3)));
    EXPECT_TRUE(same(mx_div_q(q(1, 2), q(2, 3)), q(3, 4)));
    EXPECT_TRUE(same(mx_add_q(q(1, 2), q(1, 3)), q(5, 6)));
    EXPECT_TRUE(same(mx_sub_q(q(1, 2), q(1, 3)), q(1, 6)));
    EXPECT_TRUE(same(mx_sub_q(q(1, 3), q(1, 2)), q(-1, 6)));
    // The product is -6/-36, so reduction has to cancel both signs as well as the common factor 6.
    EXPECT_TRUE(same(mx_mul_q(q(-2, 4), q(3, -9)), q(1, 6)));
    // Dividing by zero gives infinity as 1/0 instead of failing.
    EXPECT_TRUE(same(mx_div_q(q(1, 2), q(0, 1)), q(1, 0)));
    EXPECT_TRUE(same(mx_mul_q(q(1001, 30000), q(30000, 1001)), q(1, 1)));
    // Products beyond 32 bits are approximated within INT_MAX.
    const MxRational big = mx_mul_q(q(INT_MAX, 3), q(INT_MAX, 7));
    // The exact value, INT_MAX squared over 21, is about 2.2e17. That is far beyond INT_MAX, so
    // the nearest fraction is the limit itself over 1.
    EXPECT_EQ(big.den, 1);
    EXPECT_EQ(big.num, INT_MAX);
    EXPECT_TRUE(same(mx_inv_q(q(3, 7)), q(7, 3)));
    EXPECT_DOUBLE_EQ(mx_q2d(q(30000, 1001)), 30000.0 / 1001.0);
}

TEST(CmpQ, OrderAndSpecialValues)
{
    struct Case {
        MxRational a, b;
        // 1, 0 and -1 give the order of a against b. INT_MIN means that no order exists, because
        // one side is 0/0.
        int want;
    };
    // Denominators may be negative here, so a plain cross-multiplication would give the wrong sign
    // for 1/-2 against 0/1. Infinities of one sign are equal whatever their numerator, as with 1/0
    // and 5/0. The INT_MAX rows differ by one unit in the cross products, which single precision
    // would lose.
    const Case cases[] = {
        { { 1, 2 }, { 1, 3 }, 1 },    { { 1, 3 }, { 1, 2 }, -1 },    { { 2, 4 }, { 1, 2 }, 0 },
        { { -1, 2 }, { 1, -2 }, 0 },  { { 1, -2 }, { 0, 1 }, -1 },   { { -1, -2 }, { 1, 3 }, 1 },
        { { 1, 0 }, { -1, 0 }, 1 },   { { -1, 0 }, { 1, 0 }, -1 },   { { 1, 0 }, { 5, 0 }, 0 },
        { { 1, 0 }, { INT_MAX, 1 }, 1 }, { { -1, 0 }, { INT_MIN, 1 }, -1 },
        { { 0, 0 }, { 1, 2 }, INT_MIN }, { { 0, 1 }, { 0, 0 }, INT_MIN }, { { 0, 1 }, { 1, 0 }, -1 },
        { { INT_MAX, 1 }, { INT_MAX - 1, 1 }, 1 }, { { INT_MIN, 1 }, { INT_MAX, 1 }, -1 },
        { { 1, INT_MAX }, { 1, INT_MAX - 1 }, -1 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_cmp_q(c.a, c.b), c.want) << c.a.num << "/" << c.a.den << " vs " << c.b.num << "/" << c.b.den;
}

TEST(D2Q, ListedAndSpecialValues)
{
    EXPECT_TRUE(same(mx_d2q(0.5, 255), q(1, 2)));
    EXPECT_TRUE(same(mx_d2q(25.0, 255), q(25, 1)));
    // 29.97 is 2997/100, whose numerator exceeds 1001. The nearest fraction that fits is 989/33,
    // about 29.9697.
    EXPECT_TRUE(same(mx_d2q(29.97, 1001), q(989, 33)));
    EXPECT_TRUE(same(mx_d2q(30000.0 / 1001.0, 100000), q(30000, 1001)));
    EXPECT_TRUE(same(mx_d2q(-0.75, 255), q(-3, 4)));
    EXPECT_TRUE(same(mx_d2q(0.0, 255), q(0, 1)));
    EXPECT_TRUE(same(mx_d2q(std::nan(""), 255), q(0, 0)));
    EXPECT_TRUE(same(mx_d2q(-std::numeric_limits<double>::infinity(), 255), q(-1, 0)));
    EXPECT_TRUE(same(mx_d2q(std::numeric_limits<double>::infinity(), 255), q(1, 0)));
    // Values too large to scale saturate instead of shifting by a negative
    // amount or converting out of range.
    EXPECT_TRUE(same(mx_d2q(1e30, 255), q(255, 1)));
    EXPECT_TRUE(same(mx_d2q(-1e300, INT_MAX), q(-INT_MAX, 1)));
    EXPECT_TRUE(same(mx_d2q(std::ldexp(1.0, 62), 1000), q(1000, 1)));
    EXPECT_TRUE(same(mx_d2q(1e-30, 255), q(0, 1)));
}

TEST(D2Q, RoundTripsFractionsWithinBound)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; i++) {
        const int num = static_cast<int>(rng() % 200000) - 100000;
        const int den = static_cast<int>(rng() % 100000) + 1;
        const int g = std::gcd(num, den);
        const MxRational r = mx_d2q(static_cast<double>(num) / den, 100000);
        // Two different fractions with terms up to 100000 lie much farther apart than the rounding
        // error of the division, so the original fraction, reduced, is the only right answer.
        ASSERT_TRUE(same(r, q(num / g, den / g))) << num << "/" << den;
    }
}

TEST(NearerQ, PicksTheCloserFraction)
{
    EXPECT_EQ(mx_nearer_q(q(1, 2), q(1, 3), q(2, 3)), 0);
    EXPECT_EQ(mx_nearer_q(q(1, 2), q(2, 5), q(2, 3)), 1);
    EXPECT_EQ(mx_nearer_q(q(1, 2), q(2, 3), q(2, 5)), -1);
    EXPECT_EQ(mx_nearer_q(q(-1, 2), q(-2, 5), q(-2, 3)), 1);
    // An undefined comparison (0/0 involved) decides nothing and must not
    // overflow.
    EXPECT_EQ(mx_nearer_q(q(1, 2), q(0, 0), q(1, 3)), 0);
    EXPECT_EQ(mx_nearer_q(q(1, 2), q(1, 3), q(0, 0)), 0);
}

TEST(FindNearestQ, ListOfRates)
{
    // No length is passed to the search, so the list must end with 0/0.
    const MxRational rates[] = { { 24000, 1001 }, { 24, 1 }, { 25, 1 }, { 30000, 1001 }, { 30, 1 }, { 50, 1 },
                                 { 60000, 1001 }, { 60, 1 }, { 0, 0 } };
    EXPECT_EQ(mx_find_nearest_q_idx(q(30000, 1001), rates), 3);
    EXPECT_EQ(mx_find_nearest_q_idx(q(2997, 100), rates), 3);
    EXPECT_EQ(mx_find_nearest_q_idx(q(26, 1), rates), 2);
    // A value outside the list is clamped to the nearest end: 1000 gives 60/1 at index 7, and 1
    // gives 24000/1001 at index 0.
    EXPECT_EQ(mx_find_nearest_q_idx(q(1000, 1), rates), 7);
    EXPECT_EQ(mx_find_nearest_q_idx(q(1, 1), rates), 0);
    // A tie keeps the earlier element.
    const MxRational tie[] = { { 1, 1 }, { 3, 1 }, { 0, 0 } };
    EXPECT_EQ(mx_find_nearest_q_idx(q(2, 1), tie), 0);
    const MxRational empty[] = { { 0, 0 } };
    // An empty list also gives 0, which is then the index of the terminator, so a caller cannot
    // tell it from a match by the index alone.
    EXPECT_EQ(mx_find_nearest_q_idx(q(2, 1), empty), 0);
}

} // namespace
