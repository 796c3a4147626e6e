#pragma once
// Which tiles lie below a tile, as quantized-mesh's metadata extension
// carries them: a tile at level 0, M, 2M ... lists the ranges of levels
// L+1 .. L+M within its own subtree, so that layer.json need not list the
// deep levels and a client learns them as it descends.

#include "formats/layer_json.h"

#include <span>
#include <string>
#include <vector>

namespace heightmap {

// The default M: what Cesium ion serves, so that a level-0 tile tells a
// client ten levels and every tenth level the next ten.
inline constexpr int kDefaultMetadataAvailability = 10;

// `ranges` of level `level` cut to the tiles below `root` (root.level < level).
std::vector<TileRange> rangesBelow(std::span<const TileRange> ranges, int level,
                                   const TileAddress& root);

// Whether a tile at `level` of a pyramid to maxZoom carries availability:
// levels 0, M, 2M ... above maxZoom (the finest level has nothing below).
// M = 0: none.
bool carriesAvailability(int level, int maxZoom, int metadataAvailability);

// The metadata text of `tile`: {"available":[[ranges of level L+1], ...,
// [ranges of level min(L+M, maxZoom)]]}, y from the south as the addresses
// count, from `available` (each level's ranges, levels 0 .. maxZoom); empty
// for a tile that carries none.
std::string availabilityMetadata(const TileAddress& tile,
                                 std::span<const std::vector<TileRange>> available,
                                 int metadataAvailability);

// How many of the first levels layer.json lists: every level without
// metadata; with it, levels 0 .. min(M, 10, maxZoom), what the level-0 tiles
// also say (CesiumJS reads only the tiles, cesium-native and 3d-tiles-renderer
// layer.json's too), at most 11 levels of at most 2 ranges each.
int listedLevels(int maxZoom, int metadataAvailability);

} // namespace heightmap
