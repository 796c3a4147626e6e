// heightmap_to_image <terrain_file> <image_file> [--shade | --normals [--directx]]
// [--z-scale S] [options]: the images that engines, terrain editors and GIS tools import,
// in the format that the image file's extension names.

#include "image_arguments.h"
#include "progress.h"
#include "tool_process.h"

#include <heightmap/export/geotiff_writer.h>
#include <heightmap/export/heightmap_image.h>
#include <heightmap/export/normal_map.h>
#include <heightmap/export/png_writer.h>
#include <heightmap/export/raw_writer.h>
#include <heightmap/heightmap_reader.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <new>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace heightmap;
using heightmap_tools::ImageFormat;
using heightmap_tools::ImageRequest;

WriteResult writeImage(const ImageRequest& request, const HeightGrid& grid,
                       const HeightRange& range)
{
    const auto n = static_cast<std::size_t>(grid.size);
    const auto size = static_cast<std::uint32_t>(grid.size);
    switch (request.format) {
    case ImageFormat::grayscalePng: {
        std::vector<PngText> texts;
        if (range.finiteCount > 0) {
            texts = {{"min_height", shortestDecimal(range.lowest)},
                     {"max_height", shortestDecimal(range.highest)}};
        }
        return writeGrayscalePng(request.outputFile, size, 16, texts,
                                 [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                                     levelRow(grid.samples().subspan(i * n, n), range, bytes);
                                 });
    }
    case ImageFormat::rawLevels:
        return writeRawLevels(request.outputFile, grid, range);
    case ImageFormat::floatGeoTiff:
        return writeFloatGeoTiff(request.outputFile, grid);
    case ImageFormat::shadedRelief:
        return writeGrayscalePng(
            request.outputFile, size, 8, {}, [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                shadeRow(grid, static_cast<std::int32_t>(i), bytes, request.zScale);
            });
    case ImageFormat::normalMap: {
        const NormalConvention convention =
            request.directX ? NormalConvention::directX : NormalConvention::openGl;
        return writeRgbPng(
            request.outputFile, size, [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                normalRow(grid, static_cast<std::int32_t>(i), request.zScale, convention, bytes);
            });
    }
    }
    return {WriteStatus::writeFailed, EINVAL};
}

const char* formatName(const ImageRequest& request)
{
    switch (request.format) {
    case ImageFormat::grayscalePng:
        return "16-bit grayscale";
    case ImageFormat::rawLevels:
        return "16-bit raw little-endian";
    case ImageFormat::floatGeoTiff:
        return "32-bit float GeoTIFF";
    case ImageFormat::shadedRelief:
        return "8-bit shaded relief";
    case ImageFormat::normalMap:
        return request.directX ? "normal map, DirectX" : "normal map, OpenGL";
    }
    return "";
}

// What became of the NaN and infinite samples in this format.
const char* nonFiniteFate(ImageFormat format)
{
    switch (format) {
    case ImageFormat::floatGeoTiff:
        return "kept as they are";
    case ImageFormat::normalMap:
        return "given the flat normal";
    default:
        return "written as 0";
    }
}

int convert(const ImageRequest& request)
{
    if (isSameRegularFile(request.inputFile, request.outputFile)) {
        std::cerr << "Input and output are the same file: " << request.outputFile << "\n";
        return 1;
    }
    heightmap_tools::ProgressLine progress(heightmap_tools::progressWanted(request.quiet));
    progress.show(heightmap_tools::kReading);
    const HeightmapReadResult read = readHeightmapFile(request.inputFile);
    progress.hide();
    if (!read.grid) {
        std::cerr << describeReadError(request.inputFile, read.error) << "\n";
        return 1;
    }
    const HeightGrid& grid = *read.grid;
    const HeightRange range = findHeightRange(grid.samples());

    progress.show(heightmap_tools::kWriting);
    const WriteResult written = writeImage(request, grid, range);
    progress.hide();
    if (!heightmap_tools::reportWrite(request.outputFile, written)) {
        return 1;
    }

    std::cout << "Wrote " << request.outputFile << " (" << grid.size << "x" << grid.size << ", "
              << formatName(request) << ")\n";
    if (range.finiteCount > 0) {
        std::cout << "Heights: " << shortestDecimal(range.lowest) << " to "
                  << shortestDecimal(range.highest) << "\n";
    } else {
        std::cout << "Heights: none finite\n";
    }
    if (range.nonFiniteCount > 0) {
        std::cout << "Not finite: " << range.nonFiniteCount << " samples, "
                  << nonFiniteFate(request.format) << "\n";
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
                       try {
                           return convert(request);
                       } catch (const std::bad_alloc&) {
                           std::cerr << "Not enough memory to convert " << request.inputFile
                                     << "\n";
                           return 1;
                       }
                   });
}
