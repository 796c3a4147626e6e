#pragma once
// The one way the converters read terrain: the heightmap file by its own
// strict reader, every other raster through GDAL where the build has it.

#include <heightmap/core/terrain.h>

#include <optional>
#include <string>

namespace heightmap {

struct TerrainReadResult {
    std::optional<Terrain> terrain; // set on success
    std::string error;              // otherwise the one line to print, without its line feed
    int systemError = 0;            // the errno when the file could not be opened or read
};

// A file that the heightmap reader takes (header n >= 2 and exactly
// 4 + 4 n^2 bytes) is read by it; any other regular file goes to GDAL. Pipes
// and other streams are read as heightmap files only. Throws std::bad_alloc
// when the samples do not fit in memory. A heightmap file or a GeoTIFF is
// read on up to `threads` threads (0: every core), the same terrain for any
// count. A band other than 1 beside an encoding is refused, and so are a band
// other than 1 and an encoding on a heightmap file.
TerrainReadResult readTerrain(const std::string& path, const TerrainReadOptions& options,
                              unsigned threads = 1);

// Whether this build reads rasters through GDAL.
bool readsGdalRasters();

// The converters' report line for a spacing converted from degrees, e.g.
// "Spacing: 74.6 x 92.5 m at latitude 36.59 (from degrees)", or for a
// placed web tile "Spacing: 19.1 x 19.1 m at latitude 36.60 (from the
// tile)"; nothing for a projected CRS or none.
std::optional<std::string> spacingReport(const Terrain& terrain);

} // namespace heightmap
