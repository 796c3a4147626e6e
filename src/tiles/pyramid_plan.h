#pragma once
// Which tiles a pyramid holds, in which order, at what error, and which of
// them a shard makes: pure functions of the terrain's extent and the options,
// so that every process of a distributed run agrees without talking.

#include "core/geographic_tiles.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace heightmap {

// Deeper levels have tiles of centimetres, below any DEM's spacing.
inline constexpr int kMaxPyramidLevel = 24;

// The geometric error CesiumJS assumes for a level-0 heightmap tile of the
// geographic scheme (two root tiles, 65 samples across): WGS84's equatorial
// circumference * 0.25 / (65 * 2). Levels halve it.
inline constexpr double kLevelZeroGeometricError = 77067.34;

// The finest bound a pyramid may ask for, in metres: float32 heights near
// the Earth's highest are 1 mm apart, and 1 mm is the 16-bit height step of
// a tile with only 33 m of relief. Below it the bound measures rounding,
// and a tile ends with every sample a vertex (2 T^2 triangles).
inline constexpr double kFinestBound = 0.001;

// The bound of level L: errorScale * kLevelZeroGeometricError / 2^L metres.
double levelError(int level, double errorScale);

// The fraction of levelError that the finest level of a pyramid keeps to
// unless asked: there levelError is about one sample's spacing, the whole
// relief of a gentle DEM, and a tile within it is nearly flat.
inline constexpr double kFinestErrorScale = 0.25;

// The bound of level L of a pyramid whose finest level is maxZoom:
// levelError, times finestErrorScale at maxZoom.
double levelBound(int level, int maxZoom, double errorScale, double finestErrorScale);

// The tiles of one level whose interior meets `extent` (west > east: across
// the antimeridian), both level-0 tiles always; y from the south, row by
// row, west to east. Throws std::invalid_argument for an extent that is not
// finite.
std::vector<TileAddress> levelTiles(const GeoExtent& extent, int level);

// One level's tiles as levelTiles orders them, without listing them: rows
// first .. last, each row the columns of one run, then of the other (across
// the antimeridian). Empty runs have first > last.
struct TileRun {
    std::int64_t first = 0;
    std::int64_t last = -1;
};
struct LevelLayout {
    int level = 0;
    TileRun rows;
    TileRun columns[2];
    int runs = 0;
    std::uint64_t perRow = 0; // tiles in each row
    std::uint64_t count = 0;
};
LevelLayout levelLayout(const GeoExtent& extent, int level);

// Levels 0 .. maxZoom, level by level, as addresses worked out from a
// position: the plan's memory is the levels', whatever the tile count.
struct PyramidPlan {
    std::vector<LevelLayout> levels;
    std::uint64_t count = 0;
};
PyramidPlan planPyramid(const GeoExtent& extent, int maxZoom);
// position < plan.count.
TileAddress tileAt(const PyramidPlan& plan, std::uint64_t position);

// Levels beyond the terrain's own finest level interpolate its samples:
// more than 4 of them (tiles 16 times finer than its samples) and more than
// a million tiles is refused unless the caller insists, as a typo's cost
// (--max-zoom 24 on a small DEM: 10^13 tiles) rather than a pyramid anyone
// uses. A terrain's own pyramid, however large, is never refused.
inline constexpr int kLevelsBeyondTerrain = 4;
inline constexpr std::uint64_t kTilesBeyondTerrain = 1'000'000;
bool beyondTerrain(const GeoExtent& extent, int maxZoom, int terrainLevel);
// The finest level up to maxZoom that is not beyond the terrain.
int finestWithinTerrain(const GeoExtent& extent, int maxZoom, int terrainLevel);

// The K-th (1-based) of N parts: at every level, the K-th of N equal runs
// of the level's tiles along its Hilbert curve (tile_curve.h). A shard thus
// holds one patch of the terrain, about the same at every level, and reads
// about 1/N of it; every level's work is spread over the shards, within one
// tile of an equal share.
struct Shard {
    std::uint32_t index = 1;
    std::uint32_t count = 1;
};
// The ranks along the level's curve that the shard takes.
TileRun shardRun(const LevelLayout& layout, const Shard& shard);
std::uint64_t shardTileCount(const PyramidPlan& plan, const Shard& shard);
// The shard's i-th tile (i < shardTileCount), level by level, each level's
// along its curve. Throws std::invalid_argument beyond them.
TileAddress shardTile(const PyramidPlan& plan, const Shard& shard, std::uint64_t i);

} // namespace heightmap
