// mx_rescale_rnd per call: the 64-bit path (both factors within 31 bits) and
// the exact 128-bit path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libmxutil/mathematics.h"

namespace {

struct Case {
    int64_t a, b, c;
};

std::vector<Case> make_cases(bool wide)
{
    // The fixed seed gives every run the same 1024 cases, so figures can be compared.
    std::mt19937_64 rng(1);
    std::vector<Case> cases(1024);
    for (Case &k : cases) {
        // The shift leaves 44 random bits, and subtracting 2^43 centres them: -2^43 up to 2^43 -
        // 1.
        k.a = static_cast<int64_t>(rng() >> 20) - (int64_t(1) << 43); // timestamps of either sign
        if (wide) {
            // Values stay below 2^62, and the forced bit 40 keeps both factors at 2^40 or more,
            // far past 31 bits.
            k.b = static_cast<int64_t>(rng() >> 2) | (int64_t(1) << 40);
            k.c = static_cast<int64_t>(rng() >> 2) | (int64_t(1) << 40);
        } else {
            // The + 1 gives 1 to 1000000, so the divisor c is never zero.
            k.b = static_cast<int64_t>(rng() % 1000000) + 1; // time base terms
            k.c = static_cast<int64_t>(rng() % 1000000) + 1;
        }
    }
    return cases;
}

void run(benchmark::State &state, bool wide, int rnd)
{
    const std::vector<Case> cases = make_cases(wide);
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division and works because the table holds 1024
        // cases, a power of two.
        const Case &k = cases[i++ & 1023];
        benchmark::DoNotOptimize(mx_rescale_rnd(k.a, k.b, k.c, rnd));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RescaleFast(benchmark::State &state)
{
    run(state, false, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RescaleFast)->Arg(MX_ROUND_NEAR_INF)->Arg(MX_ROUND_DOWN);

void BM_Rescale128(benchmark::State &state)
{
    run(state, true, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Rescale128)->Arg(MX_ROUND_NEAR_INF)->Arg(MX_ROUND_DOWN);

void BM_RescaleQ(benchmark::State &state)
{
    const MxRational from = mx_make_q(1, 90000), to = MX_TIME_BASE_Q;
    int64_t ts = 123456789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mx_rescale_q(ts, from, to));
        ts += 3003;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RescaleQ);

} // namespace
