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

TEST(PyramidPlan, ShardsSplitThePyramidExactlyAndEvenly)
{
    const std::vector<TileAddress> all = pyramidTiles({-98.49, 33.0, -98.45, 33.03}, 13);
    for (const std::uint32_t count : {1u, 3u, 7u}) {
        std::vector<int> owners(all.size(), 0);
        std::size_t fewest = all.size(), most = 0;
        for (std::uint32_t k = 1; k <= count; ++k) {
            std::size_t mine = 0;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (inShard(i, {k, count})) {
                    ++owners[i];
                    ++mine;
                }
            }
            fewest = std::min(fewest, mine);
            most = std::max(most, mine);
        }
        EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](int n) { return n == 1; })) << count;
        EXPECT_LE(most - fewest, 1u) << count;
    }
}

} // namespace
