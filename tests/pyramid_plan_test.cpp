// Which tiles a pyramid holds and which a shard makes: the levels' bounds,
// the tiles meeting an extent (on tile edges,
// across the antimeridian), the levels' curve and shards that split the
// pyramid exactly, each a patch of the terrain.

#include "tiles/pyramid_plan.h"
#include "tiles/tile_curve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace heightmap;

TEST(PyramidPlan, LevelBoundHalvesFromCesiumsLevelZeroError)
{
    EXPECT_DOUBLE_EQ(levelError(0, 1.0), 77067.34);
    EXPECT_DOUBLE_EQ(levelError(7, 1.0), 77067.34 / 128.0);
    EXPECT_DOUBLE_EQ(levelError(12, 0.5), 77067.34 / 8192.0);
}

std::vector<std::array<std::uint32_t, 2>> columnsAndRows(const std::vector<TileAddress>& tiles)
{
    std::vector<std::array<std::uint32_t, 2>> out;
    for (const TileAddress& t : tiles) {
        out.push_back({t.x, t.y});
    }
    return out;
}

TEST(PyramidPlan, LevelTilesAreThoseWhoseInteriorMeetsTheExtent)
{
    using XY = std::vector<std::array<std::uint32_t, 2>>;
    const struct {
        GeoExtent extent;
        int level;
        XY tiles;
    } cases[] = {
        // Level 1 has 4 x 2 tiles of 90 degrees.
        {{10, 10, 20, 20}, 1, {{2, 1}}},
        // On tile edges: the tile beyond an edge does not meet the interior.
        {{0, 0, 90, 45}, 1, {{2, 1}}},
        {{-0.5, -0.5, 0.5, 0.5}, 1, {{1, 0}, {2, 0}, {1, 1}, {2, 1}}},
        // Across the antimeridian, row by row, west to east.
        {{170, -10, -170, 10}, 1, {{0, 0}, {3, 0}, {0, 1}, {3, 1}}},
        // Both root tiles, whatever the extent.
        {{10, 10, 20, 20}, 0, {{0, 0}, {1, 0}}},
        // A county at level 9 (tiles of 0.3515625 degrees), checked below.
        {{-98.9, 32.6, -98.1, 33.4}, 9, {}},
    };
    for (const auto& c : cases) {
        const std::vector<TileAddress> tiles = levelTiles(c.extent, c.level);
        if (!c.tiles.empty()) {
            EXPECT_EQ(columnsAndRows(tiles), c.tiles) << c.extent.west << " at level " << c.level;
            continue;
        }
        // Checked against each tile's own extent instead.
        std::size_t meeting = 0;
        for (std::uint32_t y = 0; y < tilesDown(c.level); ++y) {
            for (std::uint32_t x = 0; x < tilesAcross(c.level); ++x) {
                const GeoExtent e = tileExtent({c.level, x, y});
                const bool meets = e.west < c.extent.east && e.east > c.extent.west &&
                                   e.south < c.extent.north && e.north > c.extent.south;
                const bool listed = std::find(tiles.begin(), tiles.end(), TileAddress{c.level, x, y}) != tiles.end();
                EXPECT_EQ(meets, listed) << x << "/" << y;
                meeting += meets;
            }
        }
        EXPECT_EQ(meeting, tiles.size());
        EXPECT_GT(meeting, 1u);
    }
}

// Coordinates far off the globe clamp to the level's edge tiles; one that
// is not a number is refused.
TEST(PyramidPlan, FarExtentsClampAndNonFiniteOnesAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using XY = std::vector<std::array<std::uint32_t, 2>>;
    EXPECT_EQ(columnsAndRows(levelTiles({100, -1e300, 1e300, 10}, 1)), (XY{{3, 0}, {3, 1}}));
    EXPECT_EQ(levelTiles({-1e300, -1e300, 1e300, 1e300}, 3).size(), 16u * 8u);
    const GeoExtent refused[] = {{nan, 0, 1, 1}, {0, nan, 1, 1}, {0, 0, nan, 1}, {0, 0, 1, nan},
                                 {-inf, 0, 1, 1}, {0, 0, inf, 1}};
    for (const GeoExtent& e : refused) {
        EXPECT_THROW(levelTiles(e, 2), std::invalid_argument);
    }
}

// Every level's tiles, level by level: the order the plan walks.
std::vector<TileAddress> listedPyramid(const GeoExtent& extent, int maxZoom)
{
    std::vector<TileAddress> tiles;
    for (int level = 0; level <= maxZoom; ++level) {
        const std::vector<TileAddress> more = levelTiles(extent, level);
        tiles.insert(tiles.end(), more.begin(), more.end());
    }
    return tiles;
}

TEST(PyramidPlan, WalkGivesTheListedTilesInTheirOrder)
{
    const struct {
        GeoExtent extent;
        int maxZoom;
    } cases[] = {
        {{-98.49, 33.0, -98.45, 33.03}, 13},
        {{0, 0, 90, 45}, 6},               // on tile edges
        {{170, -10, -170, 10}, 7},         // across the antimeridian: two runs a row
        {{-180, -90, 180, 90}, 5},         // the whole globe
        {{10, 10, 20, 20}, 0},             // the root tiles only
    };
    for (const auto& c : cases) {
        const std::vector<TileAddress> listed = listedPyramid(c.extent, c.maxZoom);
        const PyramidPlan plan = planPyramid(c.extent, c.maxZoom);
        ASSERT_EQ(plan.count, listed.size()) << c.extent.west;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            ASSERT_EQ(tileAt(plan, i), listed[i]) << c.extent.west << " at " << i;
        }
        EXPECT_THROW(tileAt(plan, plan.count), std::invalid_argument);
    }
}

TEST(PyramidPlan, CountsAPyramidTooLargeToList)
{
    // A county at level 24: 5.6 10^9 tiles, counted from its rows and columns.
    const PyramidPlan plan = planPyramid({-98.9, 32.6, -98.1, 33.4}, 24);
    const LevelLayout& finest = plan.levels.back();
    EXPECT_EQ(plan.levels.size(), 25u);
    EXPECT_GT(finest.count, 5'000'000'000u);
    EXPECT_EQ(finest.count, finest.perRow * static_cast<std::uint64_t>(finest.rows.last -
                                                                     finest.rows.first + 1));
    const TileAddress last = tileAt(plan, plan.count - 1);
    EXPECT_EQ(last.level, 24);
    EXPECT_EQ(last.x, finest.columns[0].last);
    EXPECT_EQ(last.y, finest.rows.last);
}

TEST(PyramidPlan, RefusesOnlyPyramidsFarBeyondTheTerrainAndLarge)
{
    const GeoExtent county{-98.9, 32.6, -98.1, 33.4}; // 2 x 2 tiles at level 9
    const GeoExtent globe{-180, -90, 180, 90};
    const struct {
        GeoExtent extent;
        int maxZoom, terrainLevel;
        bool beyond;
        int finest;
    } cases[] = {
        {county, 24, 11, true, 17},   // 7 10^9 tiles
        {county, 15, 11, false, 15},  // 4 levels beyond: never refused
        {county, 16, 11, false, 16},  // 5 beyond, but some 10^5 tiles
        {county, 18, 11, true, 17},
        {globe, 9, 9, false, 9},      // a terrain's own pyramid, however large
        {globe, 14, 9, true, 13},
        {globe, 13, 9, false, 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(beyondTerrain(c.extent, c.maxZoom, c.terrainLevel), c.beyond)
            << c.maxZoom << " on " << c.terrainLevel;
        EXPECT_EQ(finestWithinTerrain(c.extent, c.maxZoom, c.terrainLevel), c.finest)
            << c.maxZoom << " on " << c.terrainLevel;
    }
}

// The curve steps to an edge neighbour every time, across the meridian too,
// and visits each tile's four children one after another.
TEST(TileCurve, StepsToNeighboursAndNestsAcrossLevels)
{
    const GeoExtent globe{-180, -90, 180, 90};
    for (int level = 0; level <= 6; ++level) {
        const LevelLayout layout = levelLayout(globe, level);
        const LevelLayout finer = levelLayout(globe, level + 1);
        std::vector<TileAddress> seen;
        for (std::uint64_t rank = 0; rank < layout.count; ++rank) {
            const TileAddress tile = tileAlongCurve(layout, rank);
            if (rank > 0) {
                const TileAddress& before = seen.back();
                const auto dx = static_cast<std::int64_t>(tile.x) - before.x;
                const auto dy = static_cast<std::int64_t>(tile.y) - before.y;
                ASSERT_EQ(std::abs(dx) + std::abs(dy), 1) << "level " << level << " rank " << rank;
            }
            for (std::uint64_t child = 0; child < 4; ++child) {
                const TileAddress below = tileAlongCurve(finer, rank * 4 + child);
                ASSERT_EQ(below.x / 2, tile.x) << "level " << level << " rank " << rank;
                ASSERT_EQ(below.y / 2, tile.y) << "level " << level << " rank " << rank;
            }
            seen.push_back(tile);
        }
        std::sort(seen.begin(), seen.end(), [](const TileAddress& a, const TileAddress& b) {
            return std::pair(a.y, a.x) < std::pair(b.y, b.x);
        });
        EXPECT_EQ(seen, levelTiles(globe, level)) << level;
        EXPECT_THROW(tileAlongCurve(layout, layout.count), std::invalid_argument);
    }
}

bool tileBefore(const TileAddress& a, const TileAddress& b)
{
    return std::tuple(a.level, a.y, a.x) < std::tuple(b.level, b.y, b.x);
}

// Every shard's tiles, shard by shard.
std::vector<std::vector<TileAddress>> shardTiles(const PyramidPlan& plan, std::uint32_t count)
{
    std::vector<std::vector<TileAddress>> shards;
    for (std::uint32_t k = 1; k <= count; ++k) {
        std::vector<TileAddress>& tiles = shards.emplace_back();
        const std::uint64_t mine = shardTileCount(plan, {k, count});
        for (std::uint64_t i = 0; i < mine; ++i) {
            tiles.push_back(shardTile(plan, {k, count}, i));
        }
        EXPECT_THROW(shardTile(plan, {k, count}, mine), std::invalid_argument);
    }
    return shards;
}

const struct {
    GeoExtent extent;
    int maxZoom;
} kShardedPyramids[] = {
    {{-98.49, 33.0, -98.45, 33.03}, 13},   // a few tiles a level
    {{6.0, 49.4, 6.6, 50.2}, 14},          // Luxembourg: 56 x 38 at level 12
    {{170, -10, -170, 10}, 8},             // across the antimeridian: two runs a row
    {{0, 80, 60, 87.5}, 9},                // Svalbard's crop, a wide strip
};

TEST(PyramidPlan, ShardsSplitThePyramidExactlyAndEvenly)
{
    for (const auto& p : kShardedPyramids) {
        std::vector<TileAddress> all = listedPyramid(p.extent, p.maxZoom);
        std::sort(all.begin(), all.end(), tileBefore);
        const PyramidPlan plan = planPyramid(p.extent, p.maxZoom);
        for (const std::uint32_t count : {1u, 2u, 3u, 7u, 24u, 1000u}) {
            const std::vector<std::vector<TileAddress>> shards = shardTiles(plan, count);
            std::vector<TileAddress> joined;
            for (std::uint32_t k = 0; k < count; ++k) {
                // Within one tile of an equal share at every level.
                for (const LevelLayout& layout : plan.levels) {
                    const auto mine = static_cast<std::uint64_t>(
                        std::count_if(shards[k].begin(), shards[k].end(),
                                      [&](const TileAddress& t) { return t.level == layout.level; }));
                    EXPECT_LE(mine, layout.count / count + 1) << count << " level " << layout.level;
                    EXPECT_GE(mine, layout.count / count) << count << " level " << layout.level;
                }
                joined.insert(joined.end(), shards[k].begin(), shards[k].end());
            }
            // Every tile in exactly one shard.
            std::sort(joined.begin(), joined.end(), tileBefore);
            EXPECT_EQ(joined, all) << p.extent.west << " in " << count;
        }
    }
}

// A shard of N reads about 1/N of the terrain: its tiles of the finest three
// levels lie in about 1/N of the blocks of 4 x 4 finest tiles (a DEM's
// blocks of a few tiles each) that the terrain meets. Every N-th tile would
// meet nearly all of them.
TEST(PyramidPlan, ShardsCoverAboutTheirShareOfTheTerrain)
{
    for (const auto& p : kShardedPyramids) {
        const PyramidPlan plan = planPyramid(p.extent, p.maxZoom);
        const int blockLevel = p.maxZoom - 2;
        const std::uint64_t blocks = plan.levels[static_cast<std::size_t>(blockLevel)].count;
        if (blocks < 64) {
            continue;
        }
        for (const std::uint32_t count : {2u, 4u, 7u, 24u}) {
            std::vector<std::uint64_t> covered;
            for (const std::vector<TileAddress>& tiles : shardTiles(plan, count)) {
                std::vector<std::array<std::uint32_t, 2>> met;
                for (const TileAddress& t : tiles) {
                    if (t.level >= blockLevel) {
                        met.push_back({t.x >> (t.level - blockLevel), t.y >> (t.level - blockLevel)});
                    }
                }
                std::sort(met.begin(), met.end());
                covered.push_back(static_cast<std::uint64_t>(std::unique(met.begin(), met.end()) - met.begin()));
            }
            // The share, and a patch's rim: blocks shared with the neighbouring shards.
            const double share = static_cast<double>(blocks) / count;
            const double rim = 2.0 * std::sqrt(share) + 2.0;
            std::uint64_t sum = 0;
            for (const std::uint64_t c : covered) {
                EXPECT_LE(static_cast<double>(c), share + rim) << p.extent.west << ", " << count << " shards of " << blocks;
                sum += c;
            }
            // Together not much more than the terrain once.
            EXPECT_LE(static_cast<double>(sum), 1.5 * static_cast<double>(blocks)) << p.extent.west << ", " << count;
        }
    }
}

} // namespace
