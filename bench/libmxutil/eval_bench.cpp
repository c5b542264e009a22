// Evaluation of an already parsed expression of eleven nodes next to the
// same formula compiled as a C++ lambda.

#include <benchmark/benchmark.h>

#include "libmxutil/eval.h"

namespace {

// Three variables and three constants are the leaves, and five operators join them, which makes
// the eleven nodes.
constexpr const char *kFormula = "(x+1)*(y-2)/(z+3)";
// The order must match the values arrays below: x is slot 0, y slot 1, z slot 2. The null entry
// ends the list.
const char *const kNames[] = {"x", "y", "z", nullptr};

void BM_EvalParsed(benchmark::State &state)
{
    MxExpr *e = nullptr;
    if (mx_expr_parse(&e, kFormula, kNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr) < 0) {
        state.SkipWithError("parse failed");
        return;
    }
    double values[3] = {0.5, 7.0, 1.25};
    for (auto _ : state) {
        // The compiler has to assume that the array may have changed here, so it reloads the
        // inputs on every pass instead of reusing the last result.
        benchmark::DoNotOptimize(values);
        double r = mx_expr_eval(e, values, nullptr);
        benchmark::DoNotOptimize(r);
        values[0] += 1.0;
    }
    mx_expr_free(e);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalParsed);

void BM_EvalLambda(benchmark::State &state)
{
    auto formula = [](double x, double y, double z) { return (x + 1) * (y - 2) / (z + 3); };
    double values[3] = {0.5, 7.0, 1.25};
    for (auto _ : state) {
        benchmark::DoNotOptimize(values);
        double r = formula(values[0], values[1], values[2]);
        benchmark::DoNotOptimize(r);
        values[0] += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalLambda);

void BM_ParseFormula(benchmark::State &state)
{
    for (auto _ : state) {
        MxExpr *e = nullptr;
        // Parsing and freeing are timed as a pair, since each pass builds its own tree and must
        // release it.
        mx_expr_parse(&e, kFormula, kNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(e);
        mx_expr_free(e);
    }
}
BENCHMARK(BM_ParseFormula);

} // namespace
