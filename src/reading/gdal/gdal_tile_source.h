#pragma once
// The plugin's side of the tile source (see reading/tile_source.h): GDALWarp
// of one tile's grid at a time, a dataset per thread.

#include "reading/tile_source.h"

#include <span>
#include <string>
#include <vector>

namespace heightmap {

struct GdalTileSourceOpen {
    GdalTileSource* source = nullptr; // set on success; closeGdalTileSource frees it
    TileSourceInfo info; // but defaultMaxZoom and the extent wrapped round, the core's
    bool opened = false; // GDAL recognised the file as a raster
    std::string error;
    bool systemError = false; // the error is the system's (TMPDIR), not the terrain's
};

GdalTileSourceOpen openGdalTileSource(const std::string& path, const TileSourceOptions& options);
int gdalTileOverview(GdalTileSource& source, const TileGridPlace& place);
std::vector<TileWarp> gdalTileWarps(GdalTileSource& source, const TileGridPlace& place, Resampling resampling);
void closeGdalTileSource(GdalTileSource* source);
std::string sampleGdalTileGrid(GdalTileSource& source, const TileGridPlace& place, Resampling resampling,
                               std::span<float> out);

} // namespace heightmap
