#include "reading/tile_source.h"

#include <heightmap/reading/gdal_plugin.h>
#include "reading/gdal/gdal_tile_source.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>

namespace heightmap {

namespace {

// What the heightmap reader would take, judged by the header and length
// alone: such a file has no CRS, and reading it whole to say so would cost
// its size.
bool looksLikeHeightmapFile(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    unsigned char header[4] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) {
        return false;
    }
    const std::uint64_t n = header[0] | header[1] << 8 | header[2] << 16 | std::uint64_t{header[3]} << 24;
    return n >= 2 && n <= 46340 && static_cast<std::uint64_t>(status.st_size) == 4 + 4 * n * n;
}

} // namespace

int defaultMaxZoom(double finestSpacingMetres, int tileSize)
{
    for (int level = 0; level < 24; ++level) {
        if (std::ldexp(180.0, -level) / tileSize * 111320.0 <= finestSpacingMetres) {
            return level;
        }
    }
    return 24;
}

TileGridPlace tileGridPlace(const TileAddress& tile, int tileSize)
{
    const GeoExtent extent = tileExtent(tile);
    const double step = (extent.east - extent.west) / tileSize;
    return {tile, extent.west - step, extent.north + step, step, tileSize + 3};
}

TileSourceOpen openTileSource(const std::string& path, const TileSourceOptions& options)
{
    // Every thread reopens the terrain: a pipe or a device would give each
    // a different stream.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return {nullptr, {}, "Not a terrain file: " + path + " (not a regular file)"};
    }
    if (looksLikeHeightmapFile(path)) {
        return {nullptr, {},
                "The terrain has no coordinate reference system: " + path +
                    " (give it one with gdal_translate -a_srs EPSG:CODE " + path + " OUT.tif)"};
    }
    std::string problem;
    const GdalPlugin* gdal = gdalPlugin(&problem);
    if (gdal == nullptr) {
        return {nullptr, {}, "Not a terrain file: " + path + " (" + problem + ")"};
    }
    GdalTileSourceOpen opened = gdal->openTileSource(path, options);
    if (opened.source == nullptr) {
        return {nullptr, {}, std::move(opened.error), opened.systemError};
    }
    // A height is its longitude's modulo 360: GDAL's warp reads a terrain in
    // degrees past 180 E at the longitude 360 round (its CENTER_LONG), so
    // the plan and the bounds take the extent there too.
    opened.info.extent = wrappedExtent(opened.info.extent);
    opened.info.defaultMaxZoom = defaultMaxZoom(opened.info.finestSpacingMetres, options.tileSize);
    return {std::make_unique<TileSource>(opened.source, gdal->closeTileSource, options.tileSize), opened.info, {}};
}

std::string sampleTileGrid(TileSource& source, const TileAddress& tile, Resampling resampling,
                           std::span<float> out)
{
    const GdalPlugin* gdal = gdalPlugin();
    return gdal->sampleTileGrid(source.gdal(), tileGridPlace(tile, source.tileSize()), resampling, out.data(),
                                out.size());
}

void fillNoData(std::span<float> grid, float fill)
{
    for (float& height : grid) {
        height = std::isfinite(height) ? height : fill;
    }
}

} // namespace heightmap

namespace heightmap {

std::vector<TileWarp> tileWarps(TileSource& source, const TileAddress& tile, Resampling resampling)
{
    return gdalPlugin()->tileWarps(source.gdal(), tileGridPlace(tile, source.tileSize()), resampling);
}

int tileOverview(TileSource& source, const TileAddress& tile)
{
    return gdalPlugin()->tileOverview(source.gdal(), tileGridPlace(tile, source.tileSize()));
}

} // namespace heightmap
