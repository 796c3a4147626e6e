#include <heightmap/export/image_export.h>

#include <heightmap/export/geotiff_writer.h>
#include <heightmap/export/normal_map.h>
#include <heightmap/export/png_writer.h>
#include <heightmap/export/raw_writer.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace heightmap {

namespace {

WriteResult writeFormat(const std::string& path, ImageFormat format, const Terrain& terrain,
                        const ImageOptions& options, const HeightRange& range)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto height = static_cast<std::uint32_t>(terrain.height);
    switch (format) {
    case ImageFormat::grayscalePng: {
        std::vector<PngText> texts;
        if (range.finiteCount > 0) {
            texts = {{"min_height", shortestDecimal(range.lowest)},
                     {"max_height", shortestDecimal(range.highest)}};
        }
        return writeGrayscalePng(path, width, height, 16, texts,
                                 [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                                     levelRow(terrain.row(static_cast<std::int32_t>(i)), range,
                                              bytes);
                                 },
                                 options.threads);
    }
    case ImageFormat::rawLevels:
        return writeRawLevels(path, terrain, range);
    case ImageFormat::floatGeoTiff:
        return writeFloatGeoTiff(path, terrain, options.threads);
    case ImageFormat::shadedRelief:
        return writeGrayscalePng(
            path, width, height, 8, {}, [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                shadeRow(terrain, static_cast<std::int32_t>(i), bytes, options.zScale);
            },
            options.threads);
    case ImageFormat::normalMap: {
        const NormalConvention convention =
            options.directX ? NormalConvention::directX : NormalConvention::openGl;
        return writeRgbPng(path, width, height,
                           [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
                               normalRow(terrain, static_cast<std::int32_t>(i), options.zScale,
                                         convention, bytes);
                           },
                           options.threads);
    }
    }
    return {WriteStatus::writeFailed, EINVAL};
}

} // namespace

ImageWriteResult writeImageFile(const std::string& path, ImageFormat format,
                                const Terrain& terrain, const ImageOptions& options)
{
    if (terrain.width < 1 || terrain.height < 1 || terrain.heights == nullptr) {
        throw std::invalid_argument("writeImageFile: a terrain without samples");
    }
    const HeightRange range = findHeightRange(terrain.samples(), terrain.noData, options.threads);
    return {writeFormat(path, format, terrain, options, range), range};
}

std::string imageFormatName(ImageFormat format, const ImageOptions& options)
{
    switch (format) {
    case ImageFormat::grayscalePng:
        return "16-bit grayscale";
    case ImageFormat::rawLevels:
        return "16-bit raw little-endian";
    case ImageFormat::floatGeoTiff:
        return "32-bit float GeoTIFF";
    case ImageFormat::shadedRelief:
        return "8-bit shaded relief";
    case ImageFormat::normalMap:
        return options.directX ? "normal map, DirectX" : "normal map, OpenGL";
    }
    return "";
}

std::string noDataFate(ImageFormat format)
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

std::vector<std::string> imageReport(const std::string& path, ImageFormat format,
                                     const ImageOptions& options, const Terrain& terrain,
                                     const HeightRange& range)
{
    std::vector<std::string> lines;
    lines.push_back("Wrote " + path + " (" + std::to_string(terrain.width) + "x" +
                    std::to_string(terrain.height) + ", " + imageFormatName(format, options) +
                    ")");
    if (range.finiteCount > 0) {
        lines.push_back("Heights: " + shortestDecimal(range.lowest) + " to " +
                        shortestDecimal(range.highest));
    } else {
        lines.push_back(terrain.noData ? "Heights: none with data" : "Heights: none finite");
    }
    if (range.nonFiniteCount > 0) {
        lines.push_back((terrain.noData ? "No data: " : "Not finite: ") +
                        std::to_string(range.nonFiniteCount) + " samples, " + noDataFate(format));
    }
    return lines;
}

} // namespace heightmap
