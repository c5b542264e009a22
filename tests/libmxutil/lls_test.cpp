#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libmxutil/lls.h"

namespace {

// y = 0.5 x1 - 2 x2 + 0.25 x3 + small noise: the full order recovers the
// coefficients, its residual variance is the noise's, and lower orders fit
// worse.
TEST(Lls, RecoversALinearModel)
{
    MxLLS m;
    ASSERT_EQ(mx_init_lls(&m, 3), 0);
    std::mt19937 rng(3);
    std::normal_distribution<double> x(0, 1), noise(0, 0.01);
    const int n = 5000;
    for (int i = 0; i < n; i++) {
        double var[4];
        var[1] = x(rng);
        var[2] = x(rng);
        var[3] = x(rng);
        var[0] = 0.5 * var[1] - 2 * var[2] + 0.25 * var[3] + noise(rng);
        mx_update_lls(&m, var, 1.0);
    }
    mx_solve_lls(&m, 1e-9, 0);
    EXPECT_NEAR(m.coeff[2][0], 0.5, 1e-3);
    EXPECT_NEAR(m.coeff[2][1], -2.0, 1e-3);
    EXPECT_NEAR(m.coeff[2][2], 0.25, 1e-3);
    EXPECT_NEAR(m.variance[2] / n, 1e-4, 2e-5);
    EXPECT_GT(m.variance[1], m.variance[2]);
    EXPECT_GT(m.variance[0], m.variance[1]);

    const double param[3] = {1, 1, 1};
    EXPECT_NEAR(mx_evaluate_lls(&m, param, 2), 0.5 - 2 + 0.25, 3e-3);
}

TEST(Lls, InitRefusesCountsOutOfRange)
{
    MxLLS m;
    EXPECT_EQ(mx_init_lls(&m, 0), -1);
    EXPECT_EQ(mx_init_lls(&m, 33), -1);
    EXPECT_EQ(mx_init_lls(&m, 32), 0);
}

// A variable that never varies gives a zero pivot; the threshold keeps the
// solution finite.
TEST(Lls, DegenerateVariableStaysFinite)
{
    MxLLS m;
    ASSERT_EQ(mx_init_lls(&m, 2), 0);
    for (int i = 0; i < 100; i++) {
        double var[3] = {double(i), double(i), 0.0};
        mx_update_lls(&m, var, 0.99);
    }
    mx_solve_lls(&m, 1e-6, 0);
    EXPECT_TRUE(std::isfinite(m.coeff[1][0]));
    EXPECT_TRUE(std::isfinite(m.coeff[1][1]));
    EXPECT_NEAR(m.coeff[1][0], 1.0, 1e-9);
}

} // namespace
