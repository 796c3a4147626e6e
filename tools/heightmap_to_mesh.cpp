// heightmap_to_mesh <terrain_file> <mesh_file> [options]: a terrain as a
// triangle mesh (.glb, .obj or .stl) within a stated vertical error of every
// sample with data, optionally closed into a solid.

#include "mesh_arguments.h"
#include "converter_options.h"
#include "progress.h"
#include "tool_process.h"

#include <heightmap/export/mesh_export.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/reading/terrain_reader.h>

#include <iostream>
#include <new>
#include <optional>
#include <string>

namespace {

using namespace heightmap;
using heightmap_tools::MeshRequest;

constexpr const char* kGenerator = "heightmap_to_mesh " HEIGHTMAP_VERSION;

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
    TerrainReadResult read = readTerrain(input, request.read, request.threads);
    progress.hide();
    if (!read.terrain) {
        std::cerr << read.error << "\n";
        return 1;
    }
    Terrain& terrain = *read.terrain;
    if (const auto refused = heightmap_tools::placeTile(terrain, request.tile, input)) {
        std::cerr << *refused << "\n";
        return 1;
    }
    if (request.spacing) {
        setSpacing(terrain, (*request.spacing)[0], (*request.spacing)[1]);
    }
    const std::optional<std::string> spacingLine = spacingReport(terrain);

    MeshExportOptions options;
    options.format = request.format;
    options.zScale = request.zScale;
    options.maxError = request.maxError;
    options.maxTriangles = request.maxTriangles;
    options.base = request.base;
    options.fit = request.fit;
    options.generator = kGenerator;
    options.terrainName = input;
    options.progress = &progress.counter();
    options.threads = request.threads;
    progress.show(heightmap_tools::kMeshing);
    TerrainModelResult built = buildTerrainModel(terrain, options);
    progress.hide();
    read.terrain.reset();
    if (!built.model) {
        std::cerr << built.error << "\n";
        return 1;
    }
    const MeshModel& model = *built.model;
    progress.show(heightmap_tools::kWriting);
    const WriteResult written = saveMesh(output, model, options.format, options.generator);
    progress.hide();
    if (!heightmap_tools::reportWrite(output, written)) {
        return 1;
    }

    const MeshStatistics& statistics = built.statistics;
    std::cout << "Wrote " << output << " (" << model.vertexCount() << " vertices, "
              << model.triangleCount() << " triangles)\n"
              << "Max error: " << shortestDecimal(statistics.maxError) << "\n";
    if (statistics.fitScale) {
        std::cout << "Scale: " << shortestDecimal(*statistics.fitScale) << " (fit to "
                  << shortestDecimal(*request.fit) << ")\n";
    }
    if (statistics.leftOut > 0) {
        std::cout << "Left out: " << statistics.leftOut << " samples with data in no land cell\n";
    }
    if (spacingLine) {
        std::cout << *spacingLine << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace heightmap_tools;
    const ToolIdentity identity{"heightmap_to_mesh", HEIGHTMAP_VERSION};
    return runTool(argc, argv, parseMeshArguments, meshUsage, identity,
                   [](const MeshRequest& request) {
                       const ReportAwayFromData report(request.meshFile);
                       try {
                           return convert(request);
                       } catch (const std::bad_alloc&) {
                           std::cerr << "Not enough memory to mesh " << request.inputFile << "\n";
                           return 1;
                       }
                   });
}
