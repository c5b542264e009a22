// Wall clock and sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "libmxutil/mxtime.h"

namespace {

int64_t system_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(MxTime, GettimeIsTheWallClockInMicroseconds)
{
    const int64_t before = system_us();
    const int64_t now = mx_gettime();
    const int64_t after = system_us();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(MxTime, UsleepPausesAtLeastTheWholeMilliseconds)
{
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    ASSERT_EQ(mx_usleep(20999), 0);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(20));
    // Below one millisecond there is nothing to wait for.
    EXPECT_EQ(mx_usleep(999), 0);
    EXPECT_EQ(mx_usleep(0), 0);
    // One second and more is honoured, not refused.
    t0 = clock::now();
    ASSERT_EQ(mx_usleep(1000000), 0);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(1000));
}

} // namespace
