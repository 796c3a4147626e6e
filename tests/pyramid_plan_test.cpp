// Which tiles a pyramid holds and which a shard makes: the levels' bounds,
// the tiles meeting an extent (on tile edges,
// across the antimeridian) and shards that split the pyramid exactly.

#include "tiles/pyramid_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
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

TEST(PyramidPlan, ShardsSplitThePyramidExactlyAndEvenly)
{
    const std::vector<TileAddress> all = listedPyramid({-98.49, 33.0, -98.45, 33.03}, 13);
    for (const std::uint32_t count : {1u, 3u, 7u}) {
        std::vector<int> owners(all.size(), 0);
        std::size_t fewest = all.size(), most = 0;
        for (std::uint32_t k = 1; k <= count; ++k) {
            std::size_t mine = 0;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (inShard(i, {k, count})) {
                    EXPECT_EQ(shardPosition(mine, {k, count}), i);
                    ++owners[i];
                    ++mine;
                }
            }
            EXPECT_EQ(shardTileCount(all.size(), {k, count}), mine);
            fewest = std::min(fewest, mine);
            most = std::max(most, mine);
        }
        EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](int n) { return n == 1; })) << count;
        EXPECT_LE(most - fewest, 1u) << count;
    }
}

} // namespace
