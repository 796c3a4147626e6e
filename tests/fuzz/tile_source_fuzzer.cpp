// libFuzzer target: arbitrary bytes opened as the tiler opens its terrain (a
// GeoTIFF, VRT, netCDF... as GDAL's own in-memory file), then the grids of
// the tiles at the terrain's centre on levels 0 to 2 warped, each result
// checked against what the tile source promises. The input's length picks
// the encoding, so that the first bytes stay the raster's own.

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"
#include "reading/gdal/gdal_tile_source.h"

#include <cpl_vsi.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Rasters larger than this are left unopened: the tiler reads terrains of
// any size, and the overviews it builds at open read a terrain whole, which
// for a 4 KiB file declaring billions of compressed samples is GDAL's time,
// not a fault.
constexpr std::uint64_t kLargestRaster = std::uint64_t{1} << 20;
constexpr int kTileSize = 16;

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "tile source fuzzer: %s\n", what);
        std::abort();
    }
}

void requireOneLine(const std::string& line)
{
    require(!line.empty(), "a refusal without a line");
    require(line.find('\n') == std::string::npos, "a refusal of more than one line");
}

heightmap::TileSourceOptions optionsFor(std::size_t size)
{
    heightmap::TileSourceOptions options;
    options.tileSize = kTileSize;
    options.threads = 1;
    switch (size % 4) {
    case 1: options.read = {2, heightmap::HeightEncoding::band}; break;
    case 2: options.read = {1, heightmap::HeightEncoding::terrainRgb}; break;
    case 3: options.read = {1, heightmap::HeightEncoding::terrarium}; break;
    default: break;
    }
    return options;
}

bool small(const std::string& path)
{
    const heightmap::QuietGdal quiet;
    const heightmap::Dataset dataset = heightmap::openRaster(path);
    return !dataset || static_cast<std::uint64_t>(dataset->GetRasterXSize()) *
                               static_cast<std::uint64_t>(dataset->GetRasterYSize()) <=
                           kLargestRaster;
}

// The tile of `level` holding (longitude, latitude), west and south first.
heightmap::TileAddress tileAt(int level, double longitude, double latitude)
{
    const double degrees = 180.0 / std::ldexp(1.0, level);
    const auto index = [&](double from, double count) {
        const double k = std::floor(from / degrees);
        return static_cast<std::uint32_t>(std::fmin(std::fmax(k, 0.0), count - 1));
    };
    return {level, index(longitude + 180.0, std::ldexp(2.0, level)), index(latitude + 90.0, std::ldexp(1.0, level))};
}

void sampleTiles(heightmap::GdalTileSource& source, const heightmap::TileSourceInfo& info)
{
    const heightmap::GeoExtent& e = info.extent;
    require(std::isfinite(e.west) && std::isfinite(e.east) && std::isfinite(e.south) && std::isfinite(e.north),
            "an extent that is not finite");
    require(e.south <= e.north, "an extent south of its south");
    // Half a pixel beyond the globe at most, a pixel as tall as the globe
    // or as wide.
    require(e.south >= -270.0 && e.north <= 270.0 && e.west >= -720.0 && e.east <= 1080.0,
            "an extent that is no place on Earth");
    require(std::isfinite(info.finestSpacingMetres) && info.finestSpacingMetres > 0.0,
            "a spacing that is not finite and positive");
    double east = e.east;
    if (e.west > east) {
        east += 360.0; // across the antimeridian
    }
    double longitude = (e.west + east) / 2.0;
    if (longitude >= 180.0) {
        longitude -= 360.0;
    }
    const double latitude = std::fmin(std::fmax((e.south + e.north) / 2.0, -90.0), 90.0);
    for (int level = 0; level <= 2; ++level) {
        const heightmap::TileGridPlace place = heightmap::tileGridPlace(tileAt(level, longitude, latitude), kTileSize);
        std::vector<float> grid(static_cast<std::size_t>(place.samples) * static_cast<std::size_t>(place.samples));
        const std::string error = heightmap::sampleGdalTileGrid(source, place, heightmap::Resampling::average, grid);
        if (!error.empty()) {
            requireOneLine(error);
            continue;
        }
        // Every sample is read: touching them all lets the sanitizers see uninitialised ones.
        volatile float sum = 0;
        for (const float h : grid) {
            sum = sum + h;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "/vsimem/tile_source_fuzzer/input";
    VSILFILE* file = VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(data),
                                          static_cast<vsi_l_offset>(size), FALSE);
    require(file != nullptr, "VSIFileFromMemBuffer failed");
    VSIFCloseL(file);
    if (small(path)) {
        const heightmap::GdalTileSourceOpen opened = heightmap::openGdalTileSource(path, optionsFor(size));
        if (opened.source != nullptr) {
            require(opened.error.empty(), "an error beside a source");
            sampleTiles(*opened.source, opened.info);
            heightmap::closeGdalTileSource(opened.source);
        } else {
            requireOneLine(opened.error);
        }
    }
    VSIUnlink(path.c_str());
    return 0;
}
