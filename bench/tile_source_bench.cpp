// sampleTileGrid's tiles a second, filled, at the terrain's default max
// zoom (and coarser), on 1 to 8 threads sharing one source: the tiler's
// reading stage.
// The terrain is a GeoTIFF with a CRS, e.g. from bench/utm_terrain.py:
//
//   build/bench/generate_heightmap 4097 /tmp/map.heightmap
//   /usr/bin/python3 bench/utm_terrain.py /tmp/map.heightmap 10 /tmp/map_utm.tif
//   build/bench/bench/tile_source_bench --terrain=/tmp/map_utm.tif

#include "reading/tile_source.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

std::string terrainPath;
std::unique_ptr<TileSource> source;
TileSourceInfo info;
constexpr int kTileSize = 256;

// The level's tiles that meet the terrain, row by row.
std::vector<TileAddress> tilesOf(int level)
{
    const double s = std::ldexp(180.0, -level);
    const auto first = [&](double v, double origin) { return static_cast<std::uint32_t>(std::floor((v - origin) / s)); };
    std::vector<TileAddress> tiles;
    for (std::uint32_t y = first(info.extent.south, -90.0); y <= first(info.extent.north, -90.0); ++y) {
        for (std::uint32_t x = first(info.extent.west, -180.0); x <= first(info.extent.east, -180.0); ++x) {
            tiles.push_back({level, x, y});
        }
    }
    return tiles;
}

void sampleTiles(benchmark::State& state)
{
    const int level = info.defaultMaxZoom - static_cast<int>(state.range(0));
    const Resampling resampling = state.range(0) == 0 ? Resampling::bilinear : Resampling::average;
    static std::vector<TileAddress> tiles;
    static std::atomic<std::size_t> next{0};
    if (state.thread_index() == 0) {
        tiles = tilesOf(level);
        next = 0;
    }
    std::vector<float> grid(static_cast<std::size_t>(kTileSize + 3) * (kTileSize + 3));
    for (auto _ : state) {
        const TileAddress tile = tiles[next.fetch_add(1) % tiles.size()];
        const std::string error = sampleTileGrid(*source, tile, resampling, grid);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        // The tiles stage's fill too: the work that the source once did.
        fillNoData(grid, 0.0f);
        benchmark::DoNotOptimize(grid.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (kTileSize + 1) * (kTileSize + 1), benchmark::Counter::kIsRate);
    state.counters["level"] = benchmark::Counter(level, benchmark::Counter::kAvgThreads);
}

BENCHMARK(sampleTiles)->ArgName("coarser")->Arg(0)->Arg(1)->Arg(3)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], "--terrain=", 10) == 0) {
            terrainPath = argv[k] + 10;
        }
    }
    if (terrainPath.empty()) {
        std::fprintf(stderr, "tile_source_bench: give --terrain=PATH (a GeoTIFF with a CRS)\n");
        return 2;
    }
    TileSourceOptions options;
    options.tileSize = kTileSize;
    TileSourceOpen opened = openTileSource(terrainPath, options);
    if (!opened.source) {
        std::fprintf(stderr, "%s\n", opened.error.c_str());
        return 1;
    }
    source = std::move(opened.source);
    info = opened.info;
    std::printf("%s: default max zoom %d, finest spacing %.3f m\n", terrainPath.c_str(), info.defaultMaxZoom,
                info.finestSpacingMetres);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    source.reset();
    return 0;
}
