#include <heightmap/export/image_export.h>

#include <stdexcept>

namespace heightmap {

ImageWriteResult writeImageFile(const std::string& path, ImageFormat format,
                                const Terrain& terrain, const ImageOptions& options)
{
    if (terrain.width < 1 || terrain.height < 1 || terrain.heights == nullptr) {
        throw std::invalid_argument("writeImageFile: a terrain without samples");
    }
    const HeightRange range = findHeightRange(terrain.samples(), terrain.noData, options.threads);
    return {imageFormatRow(format).write(path, terrain, options, range), range};
}

std::string imageFormatName(ImageFormat format, const ImageOptions& options)
{
    const ImageFormatRow& row = imageFormatRow(format);
    if (!row.normalConvention) {
        return std::string(row.name);
    }
    return std::string(row.name) + (options.directX ? ", DirectX" : ", OpenGL");
}

std::string noDataFate(ImageFormat format)
{
    return std::string(imageFormatRow(format).noDataFate);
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
