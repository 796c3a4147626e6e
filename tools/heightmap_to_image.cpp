// heightmap_to_image <terrain_file> <image_file> [--shade | --normals [--directx]]
// [--z-scale S] [options]: the images that engines, terrain editors and GIS tools import,
// in the format that the image file's extension names.

#include "image_arguments.h"
#include "converter_options.h"
#include "progress.h"
#include "tool_process.h"

#include <heightmap/export/image_export.h>
#include <heightmap/reading/terrain_reader.h>

#include <iostream>
#include <new>
#include <optional>
#include <string>

namespace {

using namespace heightmap;
using heightmap_tools::ImageRequest;

int convert(const ImageRequest& request)
{
    if (isSameRegularFile(request.inputFile, request.outputFile)) {
        std::cerr << "Input and output are the same file: " << request.outputFile << "\n";
        return 1;
    }
    heightmap_tools::ProgressLine progress(heightmap_tools::progressWanted(request.quiet));
    progress.show(heightmap_tools::kReading);
    TerrainReadResult read = readTerrain(request.inputFile, request.read, request.threads);
    progress.hide();
    if (!read.terrain) {
        std::cerr << read.error << "\n";
        return 1;
    }
    Terrain& terrain = *read.terrain;
    if (const auto refused = heightmap_tools::placeTile(terrain, request.tile, request.inputFile)) {
        std::cerr << *refused << "\n";
        return 1;
    }
    if (request.spacing) {
        setSpacing(terrain, (*request.spacing)[0], (*request.spacing)[1]);
    }
    const std::optional<std::string> spacingLine = spacingReport(terrain);

    const ImageFormat format = request.format;
    const ImageOptions options{request.zScale, request.directX, request.threads};
    progress.show(heightmap_tools::kWriting);
    const ImageWriteResult written = writeImageFile(request.outputFile, format, terrain, options);
    progress.hide();
    if (!heightmap_tools::reportWrite(request.outputFile, written.written)) {
        return 1;
    }
    for (const std::string& line :
         imageReport(request.outputFile, format, options, terrain, written.range)) {
        std::cout << line << "\n";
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
    const ToolIdentity identity{"heightmap_to_image", HEIGHTMAP_VERSION};
    return runTool(argc, argv, parseImageArguments, imageUsage, identity,
                   [](const ImageRequest& request) {
                       const ReportAwayFromData report(request.outputFile);
                       try {
                           return convert(request);
                       } catch (const std::bad_alloc&) {
                           std::cerr << "Not enough memory to convert " << request.inputFile
                                     << "\n";
                           return 1;
                       }
                   });
}
