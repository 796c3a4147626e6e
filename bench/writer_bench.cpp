// The mesh writers alone: a 513^2 grid mesh with normals and texture
// coordinates (half a million triangles) in each format, and one level-14
// tile of the quantized-mesh pyramid to its bytes. The meshes go to
// /dev/null, written in place, so that the disk's sync does not hide the
// writers' own time.

#include "formats/quantized_mesh_writer.h"
#include "tiles/tile_surface.h"

#include "../tests/rough_terrain.h"

#include <heightmap/core/height_field.h>
#include <heightmap/formats/gltf_writer.h>
#include <heightmap/formats/obj_writer.h>
#include <heightmap/formats/stl_writer.h>
#include <heightmap/meshing/terrain_mesher.h>
#include <heightmap/model/mesh_model.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using namespace heightmap;

const MeshModel& gridModel()
{
    static const MeshModel model = [] {
        constexpr std::int32_t n = 513;
        HeightGrid grid = makeHeightGrid(n);
        synthesizeHeights(grid.samples(), n, 20.0f);
        const Terrain terrain = terrainFromGrid(std::move(grid));
        return buildMeshModel(terrain, gridMesh(terrain), MeshModelOptions{});
    }();
    return model;
}

template <WriteResult (*Write)(const std::string&, const MeshModel&, std::string_view)>
void writeMesh(benchmark::State& state)
{
    const MeshModel& model = gridModel();
    for (auto _ : state) {
        if (Write("/dev/null", model, "writer_bench") != WriteStatus::written) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["triangles"] = static_cast<double>(model.triangleCount());
}

void tileBytes(benchmark::State& state)
{
    constexpr int kTileSize = 256;
    const std::vector<float> grid = roughHeights(kTileSize + 3, 17);
    const int level = 14;
    const TileAddress tile{level, std::uint32_t{3} << level >> 1, (std::uint32_t{5} << level) >> 3};
    const TileSurface surface =
        meshTileSurface(tile, kTileSize, grid, 77067.34 / std::ldexp(1.0, level));
    QuantizedMeshTile written{};
    written.header = surface.header;
    written.vertices = surface.vertices;
    written.triangles = surface.triangles;
    written.normals = surface.normals;
    for (auto _ : state) {
        const std::vector<std::byte> bytes = quantizedMeshBytes(written);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["triangles"] = static_cast<double>(surface.triangles.size() / 3);
}

BENCHMARK(writeMesh<writeStl>)->Name("stl")->Unit(benchmark::kMillisecond);
BENCHMARK(writeMesh<writeObj>)->Name("obj")->Unit(benchmark::kMillisecond);
BENCHMARK(writeMesh<writeGlb>)->Name("glb")->Unit(benchmark::kMillisecond);
BENCHMARK(tileBytes)->Name("quantizedMesh")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
