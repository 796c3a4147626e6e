// heightmap_to_mesh <terrain_file> <mesh_file> [options]: the terrain as a
// triangle mesh (.glb, .obj or .stl) within a stated vertical error of every
// sample, optionally closed into a solid.

#include "mesh_arguments.h"
#include "progress.h"
#include "tool_process.h"

#include <heightmap/export/gltf_writer.h>
#include <heightmap/export/heightmap_image.h>
#include <heightmap/export/mesh_model.h>
#include <heightmap/export/obj_writer.h>
#include <heightmap/export/stl_writer.h>
#include <heightmap/export/terrain_mesher.h>
#include <heightmap/heightmap_reader.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace heightmap;
using heightmap_tools::MeshFormat;
using heightmap_tools::MeshRequest;

constexpr const char* kGenerator = "heightmap_to_mesh " HEIGHTMAP_VERSION;

std::size_t countNotFinite(std::span<const float> heights, float zScale)
{
    std::size_t count = 0;
    for (const float height : heights) {
        count += !std::isfinite(scaledHeight(height, zScale));
    }
    return count;
}

TerrainMesh makeMesh(HeightGrid& grid, const MeshRequest& request, double maxError,
                     std::atomic<std::uint64_t>& progress)
{
    const auto cells = static_cast<std::uint64_t>(grid.size - 1);
    const std::uint64_t gridTriangles = 2 * cells * cells;
    const std::uint64_t cap =
        request.maxTriangles.value_or(std::numeric_limits<std::uint64_t>::max());
    // An explicit zero keeps every sample: the regular grid, unless a
    // triangle cap asks for fewer.
    // The mesher takes the terrain value: it borrows the grid's samples.
    Terrain terrain = terrainFromGrid(std::move(grid));
    TerrainMesh mesh = request.maxError == 0.0 && cap >= gridTriangles
                           ? gridMesh(terrain)
                           : meshTerrain(terrain, request.zScale, {maxError, cap, &progress});
    grid.size = terrain.width;
    grid.heights = std::move(terrain.heights);
    return mesh;
}

WriteResult writeMesh(const MeshRequest& request, const MeshModel& model)
{
    switch (request.format) {
    case MeshFormat::glb:
        return writeGlb(request.meshFile, model, kGenerator);
    case MeshFormat::obj:
        return writeObj(request.meshFile, model, kGenerator);
    case MeshFormat::stl:
        break;
    }
    return writeStl(request.meshFile, model, kGenerator);
}

int convert(const MeshRequest& request)
{
    const std::string& input = request.inputFile;
    const std::string& output = request.meshFile;
    if (isSameRegularFile(input, output)) {
        std::cerr << "Input and output are the same file: " << output << "\n";
        return 1;
    }
    heightmap_tools::ProgressLine progress(heightmap_tools::progressWanted(request.quiet));
    progress.show(heightmap_tools::kReading);
    HeightmapReadResult read = readHeightmapFile(input);
    progress.hide();
    if (!read.grid) {
        std::cerr << describeReadError(input, read.error) << "\n";
        return 1;
    }
    HeightGrid& grid = *read.grid;
    const HeightRange range = findHeightRange(grid.samples());
    if (range.nonFiniteCount > 0) {
        std::cerr << "Cannot mesh " << input << ": " << range.nonFiniteCount
                  << " samples are not finite\n";
        return 1;
    }
    // Multiplying by S > 0 keeps the order, so the range's ends scale to the
    // scaled range's ends: only when an end overflows can any sample, and
    // only then are they counted.
    const float lowest = scaledHeight(range.lowest, request.zScale);
    const float highest = scaledHeight(range.highest, request.zScale);
    if (!std::isfinite(lowest) || !std::isfinite(highest)) {
        std::cerr << "Cannot mesh " << input << ": "
                  << countNotFinite(grid.samples(), request.zScale)
                  << " samples are not finite at z scale " << shortestDecimal(request.zScale)
                  << "\n";
        return 1;
    }

    MeshModelOptions options;
    options.frame = request.format == MeshFormat::stl ? MeshFrame::zUp : MeshFrame::yUp;
    options.zScale = request.zScale;
    options.attributes = request.format != MeshFormat::stl;
    if (request.base) {
        const auto bottom = static_cast<float>(static_cast<double>(lowest) - *request.base);
        if (!(std::isfinite(bottom) && bottom < lowest)) {
            std::cerr << "Cannot mesh " << input << ": a base of " << shortestDecimal(*request.base)
                      << " puts the bottom at " << shortestDecimal(bottom)
                      << ", not below the lowest height " << shortestDecimal(lowest) << "\n";
            return 1;
        }
        options.bottom = bottom;
    }

    const double maxError = request.maxError.value_or(
        (static_cast<double>(highest) - static_cast<double>(lowest)) / 1000.0);
    progress.show(heightmap_tools::kMeshing);
    TerrainMesh mesh = makeMesh(grid, request, maxError, progress.counter());
    const MeshSummary summary = summarizeMeshModel(grid, mesh, options);
    const std::optional<std::string> tooLarge =
        request.format == MeshFormat::glb   ? glbSizeProblem(summary, kGenerator)
        : request.format == MeshFormat::stl ? stlSizeProblem(summary.triangles)
                                            : std::nullopt;
    if (tooLarge) {
        progress.hide();
        std::cerr << *tooLarge << "\n";
        return 1;
    }
    MeshModel model = buildMeshModel(grid, mesh, options);
    const double measuredError = mesh.maxError;
    mesh = {};
    if (request.format != MeshFormat::stl) {
        orderForGpu(model);
    }

    progress.show(heightmap_tools::kWriting);
    const WriteResult written = writeMesh(request, model);
    progress.hide();
    if (!heightmap_tools::reportWrite(output, written)) {
        return 1;
    }

    std::cout << "Wrote " << output << " (" << model.vertexCount() << " vertices, "
              << model.triangleCount() << " triangles)\n"
              << "Max error: " << shortestDecimal(measuredError) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace heightmap_tools;
    const ToolIdentity identity{"heightmap_to_mesh", HEIGHTMAP_VERSION};
    return runTool(argc, argv, parseMeshArguments, meshUsage, identity,
                   [](const MeshRequest& request) {
                       try {
                           return convert(request);
                       } catch (const std::bad_alloc&) {
                           std::cerr << "Not enough memory to mesh " << request.inputFile << "\n";
                           return 1;
                       }
                   });
}
