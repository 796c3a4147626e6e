// Nanoseconds per sample of the synthesis: the fast one against the literal
// one-sample-at-a-time evaluation.

#include <heightmap/core/height_field.h>
#include "literal_height.h"

#include <benchmark/benchmark.h>

namespace {

using namespace heightmap;

// Shown as seconds per sample with an SI prefix: "1.2n" is 1.2 ns.
void countSamples(benchmark::State& state, std::int32_t n)
{
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(n) * n,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void fastSynthesis(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    HeightGrid grid = makeHeightGrid(n);
    for (auto _ : state) {
        synthesizeHeights(grid.samples(), n, 10.0f);
        benchmark::DoNotOptimize(grid.heights.get());
        benchmark::ClobberMemory();
    }
    countSamples(state, n);
}

void literalSynthesis(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    HeightGrid grid = makeHeightGrid(n);
    for (auto _ : state) {
        float* out = grid.heights.get();
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = 0; j < n; ++j) {
                *out++ = literalHeight(i, j, n, 10.0f);
            }
        }
        benchmark::DoNotOptimize(grid.heights.get());
        benchmark::ClobberMemory();
    }
    countSamples(state, n);
}

BENCHMARK(literalSynthesis)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(fastSynthesis)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
