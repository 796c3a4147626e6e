// heightmap_to_tiles <terrain_file> <output_dir> [options]: a terrain as a
// quantized-mesh pyramid that web globes stream, each level within its error
// in metres, tiles sharing their edge vertices.

#include "tiles_arguments.h"
#include "progress.h"
#include "tool_process.h"

#include <heightmap/export/tile_export.h>
#include <heightmap/images/heightmap_image.h>

#include <iostream>
#include <new>
#include <string>

namespace {

using namespace heightmap;
using heightmap_tools::TilesRequest;

std::string metres(double value)
{
    return shortestDecimal(static_cast<float>(value)) + " m";
}

int convert(const TilesRequest& request)
{
    heightmap_tools::ProgressLine progress(heightmap_tools::progressWanted(request.quiet));
    progress.show(heightmap_tools::kTiling);
    TileExportOptions options = request.options;
    options.tilesTotal = &progress.total();
    options.tilesDone = &progress.counter();
    options.level = &progress.level();
    const TileExportResult result = exportTiles(request.inputFile, request.outputDir, options);
    progress.hide();
    if (!result.error.empty()) {
        std::cerr << result.error << "\n";
        return 1;
    }
    std::cout << "Wrote " << request.outputDir << " (" << result.tilesWritten << " tiles";
    if (result.tilesKept > 0) {
        std::cout << ", " << result.tilesKept << " kept from an earlier run";
    }
    if (!result.updatedList.empty()) {
        std::cout << ", " << result.tilesUnchanged << " unchanged";
    }
    if (options.updateRegion) {
        std::cout << ", " << result.tilesOutsideRegion << " away from the region";
    }
    if (options.shardCount > 1) {
        std::cout << " of " << result.tilesInPyramid << ", shard " << options.shardIndex << "/"
                  << options.shardCount;
    }
    std::cout << ", levels 0 to " << result.maxZoom << ")\n";
    std::cout << "Heights: " << result.heights << "\n";
    for (const TileLevelReport& level : result.levels) {
        std::cout << "Level " << level.level << ": " << level.tiles
                  << (level.tiles == 1 ? " tile, " : " tiles, ")
                  << level.triangles << " triangles, max error " << metres(level.maxError)
                  << " (bound " << metres(level.bound) << ")";
        if (level.kept > 0) {
            std::cout << "; " << level.kept << " kept, their error not measured";
        }
        std::cout << "\n";
    }
    if (!result.updatedList.empty()) {
        std::cout << "Listed " << result.tilesListed
                  << (result.tilesListed == 1 ? " tile in " : " tiles in ") << result.updatedList
                  << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace heightmap_tools;
    const ToolIdentity identity{"heightmap_to_tiles", HEIGHTMAP_VERSION};
    return runTool(argc, argv, parseTilesArguments, tilesUsage, identity,
                   [](const TilesRequest& request) {
                       try {
                           return convert(request);
                       } catch (const std::bad_alloc&) {
                           std::cerr << "Not enough memory to tile " << request.inputFile << "\n";
                           return 1;
                       }
                   });
}
