#include <heightmap/reading/terrain_reader.h>

#include <heightmap/reading/gdal_plugin.h>
#include "reading/gdal/gdal_terrain_reader.h"
#include <heightmap/reading/heightmap_reader.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

namespace heightmap {

namespace {

bool isRegularFile(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

const char* encodingName(HeightEncoding encoding)
{
    return encoding == HeightEncoding::terrainRgb ? "terrain-rgb" : "terrarium";
}

// An encoding reads bands 1 to 3: another band beside it would be ignored.
std::string bandBesideEncoding(const std::string& path, const TerrainReadOptions& options)
{
    if (options.encoding == HeightEncoding::band || !options.band || *options.band == 1) {
        return {};
    }
    return "Band " + std::to_string(*options.band) + " beside encoding " + encodingName(options.encoding) +
           ": " + path + " (the encoding reads bands 1 to 3: give one of --band and --encoding)";
}

// A heightmap file is one band of float heights: the options that choose
// among bands are refused on it as on any other such raster.
std::string heightmapFileOptions(const std::string& path, const TerrainReadOptions& options)
{
    if (options.encoding != HeightEncoding::band) {
        return std::string("Encoding ") + encodingName(options.encoding) +
               " needs 8-bit RGB or RGBA bands: " + path + " has 1 band";
    }
    if (options.band && *options.band != 1) {
        return "Band " + std::to_string(*options.band) + " does not exist: " + path + " has 1 band";
    }
    return {};
}

// A spacing with one decimal from a metre up, below it with two significant
// digits, so that 0.0079 m does not read "0.0".
std::string metres(double value)
{
    int decimals = 1;
    while (decimals < 17 && value > 0.0 && value < std::pow(10.0, 1 - decimals)) {
        ++decimals;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

bool readsGdalRasters()
{
    return gdalPlugin() != nullptr;
}

TerrainReadResult readTerrain(const std::string& path, const TerrainReadOptions& options,
                              unsigned threads)
{
    if (std::string line = bandBesideEncoding(path, options); !line.empty()) {
        return {std::nullopt, std::move(line)};
    }
    HeightmapReadResult read = readHeightmapFile(path, threads);
    if (read.grid) {
        if (std::string line = heightmapFileOptions(path, options); !line.empty()) {
            return {std::nullopt, std::move(line)};
        }
        return {terrainFromGrid(std::move(*read.grid)), {}};
    }
    const std::string heightmapError = describeReadError(path, read.error);
    if (read.error.kind != HeightmapReadError::Kind::malformed) {
        return {std::nullopt, heightmapError, read.error.error};
    }
    if (!isRegularFile(path)) {
        return {std::nullopt, heightmapError};
    }
    std::string problem;
    const GdalPlugin* gdal = gdalPlugin(&problem);
    if (gdal == nullptr) {
        if (read.error.sizeInRange) {
            return {std::nullopt, heightmapError};
        }
        return {std::nullopt, "Not a terrain file: " + path + " (" + problem + ")"};
    }
    GdalTerrainRead raster = gdal->readRaster(path, options, threads);
    if (raster.terrain) {
        return {std::move(raster.terrain), {}};
    }
    if (!raster.opened && read.error.sizeInRange) {
        return {std::nullopt, heightmapError};
    }
    return {std::nullopt, raster.error};
}

std::optional<std::string> spacingReport(const Terrain& terrain)
{
    const Georeference& g = terrain.georeference;
    if (!g.degreesLatitude && !g.tileLatitude) {
        return std::nullopt;
    }
    char line[200];
    std::snprintf(line, sizeof line, "Spacing: %s x %s m at latitude %.2f (%s)",
                  metres(terrain.dx).c_str(), metres(terrain.dy).c_str(),
                  g.degreesLatitude ? *g.degreesLatitude : *g.tileLatitude,
                  g.degreesLatitude ? "from degrees" : "from the tile");
    return line;
}

} // namespace heightmap
