// The mesher alone on the generator's terrain (amplitude 20): time per mesh
// and the triangles it keeps, by map size and vertical bound; the same map
// with a round lake of NaN samples (a quarter of the side across) in the
// middle, for what holes cost.

#include <heightmap/core/height_field.h>
#include <heightmap/meshing/terrain_mesher.h>

#include <benchmark/benchmark.h>

#include <limits>
#include <utility>

namespace {

using namespace heightmap;

void meshMap(benchmark::State& state, bool lake)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const double maxError = static_cast<double>(state.range(1)) / 1000.0;
    HeightGrid grid = makeHeightGrid(n);
    synthesizeHeights(grid.samples(), n, 20.0f);
    Terrain terrain = terrainFromGrid(std::move(grid));
    if (lake) {
        const std::int64_t middle = n / 2, radius = n / 8;
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                if ((i - middle) * (i - middle) + (j - middle) * (j - middle) < radius * radius) {
                    terrain.samples()[static_cast<std::size_t>(i * n + j)] =
                        std::numeric_limits<float>::quiet_NaN();
                }
            }
        }
    }
    const MeshingLimits limits{maxError, std::numeric_limits<std::uint64_t>::max()};
    std::size_t triangles = 0;
    for (auto _ : state) {
        const TerrainMesh mesh = meshTerrain(terrain, 1.0f, limits);
        triangles = mesh.triangles.size() / 3;
        benchmark::DoNotOptimize(mesh.maxError);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}

void meshSynthesized(benchmark::State& state)
{
    meshMap(state, false);
}

void meshWithLake(benchmark::State& state)
{
    meshMap(state, true);
}

// Size, then the bound in thousandths.
BENCHMARK(meshSynthesized)
    ->ArgsProduct({{1025, 4097, 8193}, {10, 50, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(meshWithLake)
    ->ArgsProduct({{1025, 4097}, {10, 50, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
