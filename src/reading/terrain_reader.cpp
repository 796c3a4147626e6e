#include <heightmap/export/terrain_reader.h>

#include <heightmap/export/gdal_plugin.h>
#include "reading/gdal/gdal_terrain_reader.h"
#include <heightmap/heightmap_reader.h>

#include <sys/stat.h>

#include <cstdio>

namespace heightmap {

namespace {

bool isRegularFile(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

bool readsGdalRasters()
{
    return gdalPlugin() != nullptr;
}

TerrainReadResult readTerrain(const std::string& path, const TerrainReadOptions& options,
                              unsigned threads)
{
    HeightmapReadResult read = readHeightmapFile(path, threads);
    if (read.grid) {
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
    GdalTerrainRead raster = gdal->readRaster(path, options);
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
    char line[160];
    std::snprintf(line, sizeof line, "Spacing: %.1f x %.1f m at latitude %.2f (%s)", terrain.dx,
                  terrain.dy, g.degreesLatitude ? *g.degreesLatitude : *g.tileLatitude,
                  g.degreesLatitude ? "from degrees" : "from the tile");
    return line;
}

} // namespace heightmap
