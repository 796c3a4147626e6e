#include <heightmap/export/image_export.h>

#include <heightmap/export/geotiff_writer.h>
#include <heightmap/export/normal_map.h>
#include <heightmap/export/png_writer.h>
#include <heightmap/export/raw_writer.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

namespace heightmap {

namespace {

// Rows of `colorBytes` a pixel, and where the map has holes, as many bytes
// of alpha after each colour, opaque on data and transparent on the holes.
PngRowSource withHoles(const Terrain& terrain, bool holes, std::size_t colorBytes,
                       std::size_t alphaBytes,
                       std::function<void(std::int32_t row, std::span<std::uint8_t>)> colors)
{
    if (!holes) {
        return [colors](std::uint32_t i, std::span<std::uint8_t> bytes) {
            colors(static_cast<std::int32_t>(i), bytes);
        };
    }
    return [&terrain, colors, colorBytes, alphaBytes](std::uint32_t i,
                                                      std::span<std::uint8_t> bytes) {
        const auto row = static_cast<std::int32_t>(i);
        colors(row, bytes.first(colorBytes * static_cast<std::size_t>(terrain.width)));
        appendAlpha(bytes, colorBytes, alphaBytes, terrain.row(row), terrain.noData);
    };
}

WriteResult writeFormat(const std::string& path, ImageFormat format, const Terrain& terrain,
                        const ImageOptions& options, const HeightRange& range)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto height = static_cast<std::uint32_t>(terrain.height);
    // A map without holes keeps the plain colour types, byte for byte.
    const bool holes = range.nonFiniteCount > 0;
    switch (format) {
    case ImageFormat::grayscalePng: {
        std::vector<PngText> texts;
        if (range.finiteCount > 0) {
            texts = {{"min_height", shortestDecimal(range.lowest)},
                     {"max_height", shortestDecimal(range.highest)}};
        }
        const auto levels = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
            levelRow(terrain.row(i), range, bytes);
        };
        return writePngImage(path, width, height, holes ? PngColor::grayAlpha : PngColor::gray, 16,
                             texts, withHoles(terrain, holes, 2, 2, levels), options.threads);
    }
    case ImageFormat::rawLevels:
        return writeRawLevels(path, terrain, range);
    case ImageFormat::floatGeoTiff:
        return writeFloatGeoTiff(path, terrain, options.threads);
    case ImageFormat::shadedRelief: {
        const auto relief = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
            shadeRow(terrain, i, bytes, options.zScale);
        };
        return writePngImage(path, width, height, holes ? PngColor::grayAlpha : PngColor::gray, 8,
                             {}, withHoles(terrain, holes, 1, 1, relief), options.threads);
    }
    case ImageFormat::normalMap: {
        const NormalConvention convention =
            options.directX ? NormalConvention::directX : NormalConvention::openGl;
        const auto normals = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
            normalRow(terrain, i, options.zScale, convention, bytes);
        };
        return writePngImage(path, width, height, holes ? PngColor::rgba : PngColor::rgb, 8, {},
                             withHoles(terrain, holes, 3, 1, normals), options.threads);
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
    case ImageFormat::rawLevels:
        return "written as 0";
    default:
        return "made transparent";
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
