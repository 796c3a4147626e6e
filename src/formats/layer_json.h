#pragma once
// The layer.json of a quantized-mesh terrain in the geographic TMS pyramid:
// what CesiumJS reads before any tile (format, scheme, the tiles' address
// template, the levels, the extent, the extensions and which tiles exist).

#include "core/geographic_tiles.h"
#include "tiles/pyramid_plan.h"

#include <heightmap/core/output_file.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

// Inclusive, y from the south as the tiles' own addresses count.
struct TileRange {
    std::uint32_t startX = 0;
    std::uint32_t startY = 0;
    std::uint32_t endX = 0;
    std::uint32_t endY = 0;

    bool operator==(const TileRange&) const = default;
};

// Rectangles covering exactly the tiles given at one level (repeats are
// ignored): runs along each row, joined with the same run of the rows above;
// ordered by startY, then startX.
std::vector<TileRange> tileRanges(std::span<const TileAddress> tiles);

// tileRanges(levelTiles(...)) of the level, from its rows and column runs:
// a pyramid's layer.json without listing its tiles.
std::vector<TileRange> levelRanges(const LevelLayout& layout);

// The ranges as JSON objects between commas, {"startX": 1, ...} spaced as
// layer.json writes them or {"startX":1,...} as a tile's metadata does.
void appendRanges(std::string& text, std::span<const TileRange> ranges, bool spaced);

// What a pyramid has beyond its tiles' normals, as layer.json declares it.
struct LayerExtras {
    bool waterMask = false;       // "watermask" among the extensions
    int metadataAvailability = 0; // > 0: "metadata" too, and tiles at levels 0, M, 2M ... carry availability
    std::string parentUrl;        // "parentUrl": where a client takes tiles this pyramid lacks
};

// The text, a pure function of its inputs. `available` lists levels
// 0 .. maxZoom, each with the ranges of its tiles (none for a level without
// tiles); with metadata availability only the first levels (listedLevels in
// tile_availability.h), the tiles carrying the rest. Throws std::invalid_argument for a tile above maxZoom or outside its
// level, a maxZoom outside 0 .. kMaxGeographicLevel, or bounds that are not
// finite.
std::string layerJson(const GeoExtent& bounds, int maxZoom, std::span<const TileAddress> tiles);
// The same text from each level's ranges, `available[L]` for level L; throws
// std::invalid_argument as above, and for other than maxZoom + 1 levels or a
// range that is empty or outside its level.
std::string layerJson(const GeoExtent& bounds, int maxZoom,
                      std::span<const std::vector<TileRange>> available, const LayerExtras& extras = {});

// Through OutputFile.
WriteResult writeLayerJson(const std::string& path, const std::string& text);

} // namespace heightmap
