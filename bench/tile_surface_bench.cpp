// One tile's surface (257^2 grid samples, the apron beside) at levels 8 and
// 14, on rough noise and on the generator's smooth map: time per tile, the
// triangles it keeps, and those of the terrain mesher on the same grid at the
// same bound, measured vertically.

#include "tiles/tile_surface.h"

#include "../tests/rough_terrain.h"

#include <heightmap/core/height_field.h>
#include <heightmap/meshing/terrain_mesher.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace heightmap;

constexpr int kTileSize = 256;
constexpr int kSide = kTileSize + 3;

std::vector<float> roughGrid()
{
    return roughHeights(kSide, 17);
}

// The generator's map, its amplitude 20 stretched to about a kilometre.
std::vector<float> smoothGrid()
{
    HeightGrid grid = makeHeightGrid(kSide);
    synthesizeHeights(grid.samples(), kSide, 20.0f);
    std::vector<float> heights(grid.samples().begin(), grid.samples().end());
    for (float& h : heights) {
        h *= 50.0f;
    }
    return heights;
}

TileAddress tileAt(int level)
{
    // Mid-latitudes, north of the equator.
    return {level, std::uint32_t{3} << level >> 1, (std::uint32_t{5} << level) >> 3};
}

std::size_t terrainMesherTriangles(const std::vector<float>& grid, double bound)
{
    Terrain terrain = makeTerrain(kTileSize + 1, kTileSize + 1);
    for (int i = 0; i <= kTileSize; ++i) {
        std::memcpy(&terrain.samples()[static_cast<std::size_t>(i * (kTileSize + 1))],
                    &grid[static_cast<std::size_t>((i + 1) * kSide + 1)],
                    sizeof(float) * (kTileSize + 1));
    }
    MeshingLimits limits;
    limits.maxError = bound;
    limits.threads = 1;
    return meshTerrain(terrain, 1.0f, limits).triangles.size() / 3;
}

void meshTile(benchmark::State& state, bool rough)
{
    const int level = static_cast<int>(state.range(0));
    const std::vector<float> grid = rough ? roughGrid() : smoothGrid();
    const double bound = 77067.34 / std::ldexp(1.0, level);
    const TileAddress tile = tileAt(level);
    std::size_t triangles = 0;
    double reached = 0.0;
    for (auto _ : state) {
        const TileSurface surface = meshTileSurface(tile, kTileSize, grid, bound);
        triangles = surface.triangles.size() / 3;
        reached = surface.maxError;
        benchmark::DoNotOptimize(surface.maxError);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["maxError"] = reached;
    state.counters["bound"] = bound;
    state.counters["terrainMesher"] = static_cast<double>(terrainMesherTriangles(grid, bound));
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void roughTile(benchmark::State& state)
{
    meshTile(state, true);
}

void smoothTile(benchmark::State& state)
{
    meshTile(state, false);
}

BENCHMARK(roughTile)->Arg(8)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(smoothTile)->Arg(8)->Arg(14)->Unit(benchmark::kMillisecond);
// Eight tiles at once, as the tiler meshes them: they share the last-level
// cache. Time is wall time per tile of each thread. Run it unpinned
// (--benchmark_filter=threads): under taskset -c N the eight share a core.
BENCHMARK(roughTile)->Arg(14)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
