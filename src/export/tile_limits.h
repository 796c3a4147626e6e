#pragma once
// What a pyramid and its tiles can hold, and the lines that refuse the rest:
// the tile count beyond the terrain, heights beyond the format, bounds
// below what 16-bit heights resolve. Options are named as the caller names
// them (flags or keywords).

#include <heightmap/export/tile_export.h>

#include "core/geographic_tiles.h"

#include <span>
#include <string>

namespace heightmap {

// A pyramid beyond what the terrain supports, naming the finest level that is not.
std::string tooManyTiles(const GeoExtent& extent, int maxZoom, int terrainLevel,
                         const TileExportOptions& options);

// "(heights from LOW to HIGH m)", the range a tile holds.
std::string heightRange();
bool heightInRange(double height);

// A finest bound below what 16-bit heights resolve, with the scale that reaches it.
std::string boundTooFine(int maxZoom, const TileExportOptions& options);

// Heights the format does not hold, or a bound below half the tile's 16-bit
// height step (what a vertex's height may be rounded by); empty when neither.
// `grid` is the tile's (T + 3)^2 samples with their apron.
std::string heightsProblem(std::span<const float> grid, const TileAddress& tile, int maxZoom,
                           double bound, const TileExportOptions& options);

} // namespace heightmap
