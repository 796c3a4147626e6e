#pragma once
// Which tiles a pyramid holds, in which order, at what error, and which of
// them a shard makes: pure functions of the terrain's extent and the options,
// so that every process of a distributed run agrees without talking.

#include "core/geographic_tiles.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

// Deeper levels have tiles of centimetres, below any DEM's spacing.
inline constexpr int kMaxPyramidLevel = 24;

// The geometric error CesiumJS assumes for a level-0 heightmap tile of the
// geographic scheme (two root tiles, 65 samples across): WGS84's equatorial
// circumference * 0.25 / (65 * 2). Levels halve it.
inline constexpr double kLevelZeroGeometricError = 77067.34;

// The bound of level L: errorScale * kLevelZeroGeometricError / 2^L metres.
double levelError(int level, double errorScale);

// The tiles of one level whose interior meets `extent` (west > east: across
// the antimeridian), both level-0 tiles always; y from the south, row by
// row, west to east. Throws std::invalid_argument for an extent that is not
// finite.
std::vector<TileAddress> levelTiles(const GeoExtent& extent, int level);

// Every level 0 .. maxZoom, level by level.
std::vector<TileAddress> pyramidTiles(const GeoExtent& extent, int maxZoom);

// The K-th (1-based) of N parts: every N-th tile of the pyramid's order,
// starting at the K-th, so that each level's work is spread over the shards.
struct Shard {
    std::uint32_t index = 1;
    std::uint32_t count = 1;
};
bool inShard(std::size_t positionInPyramid, const Shard& shard);

} // namespace heightmap
