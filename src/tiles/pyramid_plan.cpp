#include "tiles/pyramid_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace heightmap {

namespace {

// Tiles first .. last (inclusive) of `count` along one axis whose open span
// meets (low, high), axis starting at `origin`, tiles `size` wide; empty when
// first > last. Tile edges are exact in doubles (multiples of 45 / 2^k), so
// the comparisons decide, not the division's rounding.
struct AxisRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
};

// Clamped before the conversion, which a far coordinate would overflow.
std::int64_t clampedIndex(double index, std::int64_t count)
{
    return static_cast<std::int64_t>(std::clamp(index, 0.0, static_cast<double>(count - 1)));
}

AxisRange axisRange(double low, double high, double origin, double size, std::int64_t count)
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

void appendRows(std::vector<TileAddress>& tiles, int level, AxisRange rows,
                std::span<const AxisRange> columns)
{
    for (std::int64_t y = rows.first; y <= rows.last; ++y) {
        for (const AxisRange& run : columns) {
            for (std::int64_t x = run.first; x <= run.last; ++x) {
                tiles.push_back({level, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
            }
        }
    }
}

} // namespace

double levelError(int level, double errorScale)
{
    return errorScale * kLevelZeroGeometricError / std::ldexp(1.0, level);
}

std::vector<TileAddress> levelTiles(const GeoExtent& extent, int level)
{
    if (level < 0 || level > kMaxGeographicLevel) {
        throw std::invalid_argument("level outside the pyramid");
    }
    if (!std::isfinite(extent.west) || !std::isfinite(extent.east) || !std::isfinite(extent.south) ||
        !std::isfinite(extent.north)) {
        throw std::invalid_argument("levelTiles: extent not finite");
    }
    const double size = 180.0 / std::ldexp(1.0, level);
    const std::int64_t across = tilesAcross(level);
    const std::int64_t down = tilesDown(level);
    std::vector<TileAddress> tiles;
    if (level == 0) {
        tiles = {{0, 0, 0}, {0, 1, 0}};
        return tiles;
    }
    const AxisRange rows = axisRange(extent.south, extent.north, -90.0, size, down);
    AxisRange columns[2];
    std::size_t runs = 0;
    if (extent.west <= extent.east) {
        columns[runs++] = axisRange(extent.west, extent.east, -180.0, size, across);
    } else {
        columns[runs++] = axisRange(-180.0, extent.east, -180.0, size, across);
        columns[runs++] = axisRange(extent.west, 180.0, -180.0, size, across);
    }
    appendRows(tiles, level, rows, std::span(columns, runs));
    return tiles;
}

std::vector<TileAddress> pyramidTiles(const GeoExtent& extent, int maxZoom)
{
    std::vector<TileAddress> tiles;
    for (int level = 0; level <= maxZoom; ++level) {
        const std::vector<TileAddress> more = levelTiles(extent, level);
        tiles.insert(tiles.end(), more.begin(), more.end());
    }
    return tiles;
}

bool inShard(std::size_t positionInPyramid, const Shard& shard)
{
    return positionInPyramid % shard.count == shard.index - 1;
}

} // namespace heightmap
