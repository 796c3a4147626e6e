/*
 * Checks how a list of tiles becomes the text of a layer description. The tiles are grouped by
 * level, and tileRanges joins those of one level into rectangles, which layerJson prints under
 * "available" and writeLayerJson saves. One test compares a whole text, one rebuilds random tile
 * sets from their ranges, one passes arguments that must throw, and the last has Python parse the
 * saved file.
 */
#include "formats/layer_json.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace heightmap {
namespace {

TEST(LayerJson, ASmallPyramidGivesItsText)
{
    // Given out of order and with a repeat, which the ranges must absorb. On level 2, row 2 spans
    // columns 4 to 5 and row 3 only column 4, so the rows cannot join and give two ranges. Level 3
    // has no tiles but keeps its place as an empty list, since the position in "available" is the
    // level.
    const std::vector<TileAddress> tiles = {
        {0, 1, 0},  {0, 0, 0},                       // both roots
        {1, 2, 0},  {1, 3, 1}, {1, 2, 1}, {1, 3, 0}, // one square
        {2, 5, 2},  {2, 4, 3}, {2, 4, 2}, {2, 4, 2}, // an L, one tile twice
        {4, 20, 9},
    };
    const std::string expected = R"({
  "tilejson": "2.1.0",
  "format": "quantized-mesh-1.0",
  "version": "1.0.0",
  "scheme": "tms",
  "projection": "EPSG:4326",
  "tiles": ["{z}/{x}/{y}.terrain?v={version}"],
  "minzoom": 0,
  "maxzoom": 4,
  "bounds": [0.1, -45.5, 90.25, 45],
  "extensions": ["octvertexnormals"],
  "available": [
    [{"startX": 0, "startY": 0, "endX": 1, "endY": 0}],
    [{"startX": 2, "startY": 0, "endX": 3, "endY": 1}],
    [{"startX": 4, "startY": 2, "endX": 5, "endY": 2}, {"startX": 4, "startY": 3, "endX": 4, "endY": 3}],
    [],
    [{"startX": 20, "startY": 9, "endX": 20, "endY": 9}]
  ]
}
)";
    EXPECT_EQ(layerJson({0.1, -45.5, 90.25, 45.0}, 4, tiles), expected);
}

// Random sets of tiles, sparse and dense: the ranges cover each tile once
// and nothing else.
TEST(LayerJson, RangesCoverExactlyTheTilesGiven)
{
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937 random(4);
    for (const double density : {0.05, 0.5, 0.95}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::bernoulli_distribution present(density);
            std::vector<TileAddress> tiles;
            std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
            for (std::uint32_t y = 0; y < 16; ++y) {
                for (std::uint32_t x = 0; x < 32; ++x) {
                    if (present(random)) {
                        tiles.push_back({4, x, y});
                        wanted.insert({x, y});
                    }
                }
            }
            std::shuffle(tiles.begin(), tiles.end(), random);
            // A multiset keeps repeats, so a tile covered by two ranges raises the count; a set
            // would hide it.
            std::multiset<std::pair<std::uint32_t, std::uint32_t>> covered;
            const std::vector<TileRange> ranges = tileRanges(tiles);
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const TileRange& r = ranges[k];
                ASSERT_LE(r.startX, r.endX);
                ASSERT_LE(r.startY, r.endY);
                if (k > 0) {
                    // Strictly ascending by row and then column, which also rules out two ranges
                    // with the same start.
                    ASSERT_LT(std::tie(ranges[k - 1].startY, ranges[k - 1].startX),
                              std::tie(r.startY, r.startX));
                }
                for (std::uint32_t y = r.startY; y <= r.endY; ++y) {
                    for (std::uint32_t x = r.startX; x <= r.endX; ++x) {
                        covered.insert({x, y});
                    }
                }
            }
            // The sizes must match first, because std::equal below is given no end for the second
            // sequence.
            ASSERT_EQ(covered.size(), wanted.size()) << density;
            ASSERT_TRUE(std::equal(covered.begin(), covered.end(), wanted.begin())) << density;
        }
    }
    // A full level is one range.
    std::vector<TileAddress> all;
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x)
            all.push_back({2, x, y});
    }
    EXPECT_EQ(tileRanges(all), (std::vector<TileRange>{{0, 0, 7, 3}}));
}

TEST(LayerJson, TilesOutsideThePyramidAreRefused)
{
    const GeoExtent world = {-180, -90, 180, 90};
    // Level 3 lies above the maximum of 2. Level 1 has columns 0 to 3, so column 4 is the first
    // one outside.
    const TileAddress above[] = {{3, 0, 0}};
    const TileAddress outside[] = {{1, 4, 0}};
    EXPECT_THROW(layerJson(world, 2, above), std::invalid_argument);
    EXPECT_THROW(layerJson(world, 2, outside), std::invalid_argument);
    EXPECT_THROW(layerJson(world, 31, {}), std::invalid_argument);
    // JSON has no way to write NaN, so such a bound must be refused.
    EXPECT_THROW(layerJson({NAN, -90, 180, 90}, 2, {}), std::invalid_argument);
}

// JSON that a strict parser reads, with the fields CesiumJS looks at.
TEST(LayerJson, PythonsParserReadsIt)
{
    TemporaryDirectory dir;
    const TileAddress tiles[] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    const std::string path = (dir.path() / "layer.json").string();
    ASSERT_EQ(writeLayerJson(path, layerJson({-180, -90, 180, 90}, 1, tiles)),
              WriteStatus::written);
    // With -c, Python puts "-c" in sys.argv[0], so the path arrives as sys.argv[1].
    const ProcessResult run = runProcess(
        GDAL_PYTHON_PATH,
        {"python3", "-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "print(d['format'], d['scheme'], d['projection'], d['maxzoom'], d['extensions'][0],\n"
         "      d['bounds'], [[(r['startX'], r['startY'], r['endX'], r['endY']) for r in l] for l "
         "in d['available']])",
         path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "quantized-mesh-1.0 tms EPSG:4326 1 octvertexnormals [-180, -90, 180, 90] "
                       "[[(0, 0, 1, 0)], [(1, 1, 1, 1)]]\n");
}

} // namespace
} // namespace heightmap
