#include "tiles/pyramid_plan.h"

#include "tiles/tile_curve.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace heightmap {

namespace {

// Tiles first .. last (inclusive) of `count` along one axis whose open span
// meets (low, high), axis starting at `origin`, tiles `size` wide; empty when
// first > last. Tile edges are exact in doubles (multiples of 45 / 2^k), so
// the comparisons decide, not the division's rounding.
// Clamped before the conversion, which a far coordinate would overflow.
std::int64_t clampedIndex(double index, std::int64_t count)
{
    return static_cast<std::int64_t>(std::clamp(index, 0.0, static_cast<double>(count - 1)));
}

TileRun axisRange(double low, double high, double origin, double size, std::int64_t count)
{
    std::int64_t first = clampedIndex(std::floor((low - origin) / size), count);
    while (first > 0 && origin + static_cast<double>(first) * size > low) {
        --first;
    }
    while (first < count && origin + static_cast<double>(first + 1) * size <= low) {
        ++first;
    }
    std::int64_t last = clampedIndex(std::ceil((high - origin) / size) - 1.0, count);
    while (last < count - 1 && origin + static_cast<double>(last + 1) * size < high) {
        ++last;
    }
    while (last >= 0 && origin + static_cast<double>(last) * size >= high) {
        --last;
    }
    return {first, last};
}

std::uint64_t runLength(TileRun run)
{
    return run.last < run.first ? 0 : static_cast<std::uint64_t>(run.last - run.first + 1);
}

} // namespace

double levelError(int level, double errorScale)
{
    return errorScale * kLevelZeroGeometricError / std::ldexp(1.0, level);
}

double levelBound(int level, int maxZoom, double errorScale, double finestErrorScale)
{
    const double bound = levelError(level, errorScale);
    return level == maxZoom ? bound * finestErrorScale : bound;
}

LevelLayout levelLayout(const GeoExtent& extent, int level)
{
    if (level < 0 || level > kMaxGeographicLevel) {
        throw std::invalid_argument("level outside the pyramid");
    }
    if (!std::isfinite(extent.west) || !std::isfinite(extent.east) || !std::isfinite(extent.south) ||
        !std::isfinite(extent.north)) {
        throw std::invalid_argument("levelTiles: extent not finite");
    }
    LevelLayout layout;
    layout.level = level;
    if (level == 0) {
        layout.rows = {0, 0};
        layout.columns[0] = {0, 1};
        layout.runs = 1;
    } else {
        const double size = 180.0 / std::ldexp(1.0, level);
        const std::int64_t across = tilesAcross(level);
        layout.rows = axisRange(extent.south, extent.north, -90.0, size, tilesDown(level));
        if (extent.west <= extent.east) {
            layout.columns[layout.runs++] =
                axisRange(extent.west, extent.east, -180.0, size, across);
        } else {
            layout.columns[layout.runs++] = axisRange(-180.0, extent.east, -180.0, size, across);
            layout.columns[layout.runs++] = axisRange(extent.west, 180.0, -180.0, size, across);
        }
    }
    for (int r = 0; r < layout.runs; ++r) {
        layout.perRow += runLength(layout.columns[r]);
    }
    layout.count = runLength(layout.rows) * layout.perRow;
    return layout;
}

std::vector<TileAddress> levelTiles(const GeoExtent& extent, int level)
{
    const LevelLayout layout = levelLayout(extent, level);
    std::vector<TileAddress> tiles;
    tiles.reserve(layout.count);
    for (std::int64_t y = layout.rows.first; y <= layout.rows.last; ++y) {
        for (int r = 0; r < layout.runs; ++r) {
            for (std::int64_t x = layout.columns[r].first; x <= layout.columns[r].last; ++x) {
                tiles.push_back(
                    {level, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
            }
        }
    }
    return tiles;
}

PyramidPlan planPyramid(const GeoExtent& extent, int maxZoom)
{
    PyramidPlan plan;
    for (int level = 0; level <= maxZoom; ++level) {
        plan.levels.push_back(levelLayout(extent, level));
        plan.count += plan.levels.back().count;
    }
    return plan;
}

TileAddress tileAt(const PyramidPlan& plan, std::uint64_t position)
{
    for (const LevelLayout& layout : plan.levels) {
        if (position >= layout.count) {
            position -= layout.count;
            continue;
        }
        const std::int64_t y =
            layout.rows.first + static_cast<std::int64_t>(position / layout.perRow);
        std::uint64_t along = position % layout.perRow;
        int r = 0;
        while (along >= runLength(layout.columns[r])) {
            along -= runLength(layout.columns[r]);
            ++r;
        }
        const std::int64_t x = layout.columns[r].first + static_cast<std::int64_t>(along);
        return {layout.level, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    }
    throw std::invalid_argument("position beyond the pyramid");
}

bool beyondTerrain(const GeoExtent& extent, int maxZoom, int terrainLevel)
{
    return maxZoom > terrainLevel + kLevelsBeyondTerrain &&
           planPyramid(extent, maxZoom).count > kTilesBeyondTerrain;
}

int finestWithinTerrain(const GeoExtent& extent, int maxZoom, int terrainLevel)
{
    while (beyondTerrain(extent, maxZoom, terrainLevel)) {
        --maxZoom;
    }
    return maxZoom;
}

namespace {

// floor(count * k / n) without overflowing: (count % n) * k < n * k < 2^64.
std::int64_t shardBoundary(std::uint64_t count, std::uint32_t k, std::uint32_t n)
{
    return static_cast<std::int64_t>(count / n * k + count % n * k / n);
}

} // namespace

TileRun shardRun(const LevelLayout& layout, const Shard& shard)
{
    return {shardBoundary(layout.count, shard.index - 1, shard.count),
            shardBoundary(layout.count, shard.index, shard.count) - 1};
}

std::uint64_t shardTileCount(const PyramidPlan& plan, const Shard& shard)
{
    std::uint64_t count = 0;
    for (const LevelLayout& layout : plan.levels) {
        count += runLength(shardRun(layout, shard));
    }
    return count;
}

TileAddress shardTile(const PyramidPlan& plan, const Shard& shard, std::uint64_t i)
{
    for (const LevelLayout& layout : plan.levels) {
        const TileRun run = shardRun(layout, shard);
        if (i < runLength(run)) {
            return tileAlongCurve(layout, static_cast<std::uint64_t>(run.first) + i);
        }
        i -= runLength(run);
    }
    throw std::invalid_argument("position beyond the shard");
}

} // namespace heightmap
