/*
 * Checks the layer.json text of a tile pyramid and the rectangles of available tiles inside it.
 * The rectangles are obtained in two ways, by merging a list of tile addresses or directly from a
 * level's layout, and the tests require both to give the same ranges and the same text. Expected
 * text is compared literally, random tile sets check that the merging covers what it was given,
 * and calls with tiles, ranges, levels or bounds that do not fit must throw. The last test writes
 * a file and has Python parse it, so the format is also judged by a reader outside the library.
 */
#include "formats/layer_json.h"
#include "tiles/pyramid_plan.h"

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
    // The addresses are level, x, y, deliberately out of order and with a repeat, since neither
    // may affect the text. Level 3 has no tile and must still get an empty list, because a reader
    // finds a level by its position in "available".
    const std::vector<TileAddress> tiles = {
        {0, 1, 0},  {0, 0, 0},                       // both roots
        {1, 2, 0},  {1, 3, 1}, {1, 2, 1}, {1, 3, 0}, // one square
        {2, 5, 2},  {2, 4, 3}, {2, 4, 2}, {2, 4, 2}, // an L, one tile twice
        {4, 20, 9},
    };
    // The four tiles of level 1 join into one rectangle. The L at level 2 cannot: row 2 spans
    // columns 4 to 5 and row 3 only column 4, so it takes two ranges. The bound 45.0 is written as
    // 45, without a fraction.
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
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(4);
    for (const double density : {0.05, 0.5, 0.95}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::bernoulli_distribution present(density);
            std::vector<TileAddress> tiles;
            std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
            // 32 columns by 16 rows is the whole of level 4, which has 2^5 by 2^4 tiles.
            for (std::uint32_t y = 0; y < 16; ++y) {
                for (std::uint32_t x = 0; x < 32; ++x) {
                    if (present(random)) {
                        tiles.push_back({4, x, y});
                        wanted.insert({x, y});
                    }
                }
            }
            // The tiles were collected in row order, so without the shuffle the merging would
            // never be tested on unsorted input.
            std::shuffle(tiles.begin(), tiles.end(), random);
            // A multiset keeps repeats, so two overlapping ranges make it larger than wanted. A
            // plain set would hide the overlap.
            std::multiset<std::pair<std::uint32_t, std::uint32_t>> covered;
            const std::vector<TileRange> ranges = tileRanges(tiles);
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const TileRange& r = ranges[k];
                // An inverted range would cover nothing in the loops below, so it is caught here
                // by name.
                ASSERT_LE(r.startX, r.endX);
                ASSERT_LE(r.startY, r.endY);
                if (k > 0) {
                    // Ranges must come sorted by startY, then startX. The strict comparison also
                    // rules out two ranges with the same start.
                    ASSERT_LT(std::tie(ranges[k - 1].startY, ranges[k - 1].startX),
                              std::tie(r.startY, r.startX));
                }
                for (std::uint32_t y = r.startY; y <= r.endY; ++y) {
                    for (std::uint32_t x = r.startX; x <= r.endX; ++x) {
                        covered.insert({x, y});
                    }
                }
            }
            // The sizes are compared first because std::equal reads as many elements from wanted
            // as covered holds. Both containers sort by x, then y, so equal contents line up.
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
    // The range reads startX, startY, endX, endY with inclusive ends: 8 columns and 4 rows give 0,
    // 0, 7, 3.
    EXPECT_EQ(tileRanges(all), (std::vector<TileRange>{{0, 0, 7, 3}}));
}

TEST(LayerJson, TilesOutsideThePyramidAreRefused)
{
    const GeoExtent world = {-180, -90, 180, 90};
    // Level 3 lies above the maximum of 2 used below.
    const TileAddress above[] = {{3, 0, 0}};
    // Level 1 has columns 0 to 3, so column 4 is the first one outside.
    const TileAddress outside[] = {{1, 4, 0}};
    EXPECT_THROW(layerJson(world, 2, above), std::invalid_argument);
    EXPECT_THROW(layerJson(world, 2, outside), std::invalid_argument);
    const std::vector<TileAddress> none;
    // The tile list is empty here and in the next call, so only the level, and then the NaN bound,
    // can cause the refusal.
    EXPECT_THROW(layerJson(world, 31, none), std::invalid_argument);
    EXPECT_THROW(layerJson({NAN, -90, 180, 90}, 2, none), std::invalid_argument);
}

// The ranges the plan's layout gives are the listed tiles' ranges, tile for
// tile, wherever the runs of a row fall.
TEST(LayerJson, LevelRangesAreTheListedTilesRanges)
{
    // Extents are west, south, east, north, and a west greater than east means crossing the
    // antimeridian. That splits a row into two runs: 170 to -170 at level 2 touches columns 7 and
    // 0, which stay two ranges. From -80 to -100 at level 2 the runs are 2 to 7 and 0 to 1, which
    // must join into 0 to 7. From 177.5 to 172.5 at level 3 column 15 is in both runs and must be
    // covered once.
    const struct {
        GeoExtent extent;
        std::vector<int> levels;
    } cases[] = {
        {{10, 10, 20, 20}, {0, 1, 5}},
        {{0, 0, 90, 45}, {1, 3, 6}},                      // on tile edges
        {{-0.5, -0.5, 0.5, 0.5}, {1, 4}},                 // around a corner of four tiles
        {{170, -10, -170, 10}, {1, 2, 7}},                // across the antimeridian, apart
        {{179, -10, -179, 10}, {1, 8, 9}},                // across, the runs at the two ends
        {{-80, -10, -100, 10}, {2}},                      // across, the runs touching
        {{170, -10, -180, 10}, {3}},                      // east on the antimeridian
        {{180, -10, 10, 10}, {3}},                        // west on the antimeridian
        {{-180, -90, 180, 90}, {0, 1, 2, 5}},             // the whole globe
        {{-179, -89, 179.5, 89}, {1, 4, 9}},              // 358.5 degrees, one run
        {{177.5, -30, 172.5, 30}, {3, 7}},                // 355 degrees across: overlapping
        {{-179.5, -1, -179.9, 1}, {8, 9, 10}},            // 359.6 across: nested, touching, apart
        {{-179, -1, -179.5, 1}, {8}},                     // touching at level 8
        {{100, -1e300, 1e300, 10}, {1, 3}},               // clamped far edges
        {{10, 10, 10, 20}, {2, 5}},                       // no width: no tiles
        {{-98.49, 33.0, -98.45, 33.03}, {9, 13, 18, 21}}, // high levels
        {{10, 10, 10.00001, 10.00001}, {30}},             // the deepest level
        {{179.99999, -10.00001, -179.99999, -10}, {30}},
    };
    for (const auto& c : cases) {
        for (const int level : c.levels) {
            const std::vector<TileAddress> tiles = levelTiles(c.extent, level);
            // The left side works from the layout alone, while the right side lists the tiles and
            // merges them. The comparison includes the order of the ranges.
            EXPECT_EQ(levelRanges(levelLayout(c.extent, level)), tileRanges(tiles))
                << c.extent.west << " " << c.extent.east << " at level " << level << ", "
                << tiles.size() << " tiles";
        }
    }
}

// A pyramid's layer.json from the layouts is the text from its listed tiles.
TEST(LayerJson, PyramidTextFromLayoutsIsTheTextFromTiles)
{
    const struct {
        GeoExtent extent;
        int maxZoom;
    } cases[] = {
        {{-98.49, 33.0, -98.45, 33.03}, 15},
        {{-98.9, 32.6, -98.1, 33.4}, 12},
        {{0, 0, 90, 45}, 6},
        {{170, -10, -170, 10}, 7},
        {{177.5, -30, 172.5, 30}, 6},
        {{-180, -90, 180, 90}, 5},
        {{10, 10, 20, 20}, 0},
    };
    for (const auto& c : cases) {
        // The plan is made once for the whole pyramid, and its levels are indexed by zoom starting
        // at 0, so the loop runs through maxZoom inclusive.
        const PyramidPlan plan = planPyramid(c.extent, c.maxZoom);
        std::vector<TileAddress> tiles;
        std::vector<std::vector<TileRange>> available;
        for (int level = 0; level <= c.maxZoom; ++level) {
            const std::vector<TileAddress> more = levelTiles(c.extent, level);
            tiles.insert(tiles.end(), more.begin(), more.end());
            available.push_back(levelRanges(plan.levels[static_cast<std::size_t>(level)]));
        }
        // Two overloads meet here: one takes ranges already grouped by level, the other a flat
        // list that it has to group and merge itself.
        EXPECT_EQ(layerJson(c.extent, c.maxZoom, available), layerJson(c.extent, c.maxZoom, tiles))
            << c.extent.west << " to level " << c.maxZoom;
    }
}

// The extras as CesiumJS reads them; a parent's URL stays one JSON string.
TEST(LayerJson, ExtrasNameTheirExtensionsAndTheParent)
{
    const std::vector<std::vector<TileRange>> available = {{{0, 0, 1, 0}}};
    LayerExtras extras;
    extras.waterMask = true;
    extras.metadataAvailability = 10;
    extras.parentUrl = "https://example.org/world/\"a\"\n";
    const std::string text = layerJson({-180, -90, 180, 90}, 0, available, extras);
    EXPECT_NE(text.find(R"("extensions": ["octvertexnormals", "watermask", "metadata"],)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("metadataAvailability": 10,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("parentUrl": "https://example.org/world/\"a\"\u000a",)"), std::string::npos) << text;
    LayerExtras waterOnly;
    waterOnly.waterMask = true;
    const std::string plain = layerJson({-180, -90, 180, 90}, 0, available, waterOnly);
    EXPECT_NE(plain.find(R"("extensions": ["octvertexnormals", "watermask"],)"), std::string::npos) << plain;
    // Extras that are not set must leave no field behind, not even an empty one.
    EXPECT_EQ(plain.find("metadataAvailability"), std::string::npos);
    EXPECT_EQ(plain.find("parentUrl"), std::string::npos);
}

TEST(LayerJson, RangesOutsideTheirLevelAreRefused)
{
    const GeoExtent world = {-180, -90, 180, 90};
    using Levels = std::vector<std::vector<TileRange>>;
    // Level 0 has 2 columns and 1 row, level 1 has 4 columns and 2 rows, so these ranges fill both
    // levels exactly.
    const Levels fits = {{{0, 0, 1, 0}}, {{0, 0, 3, 1}}};
    // This shows the starting point is accepted, so the refusals below come from what was changed
    // in it.
    EXPECT_NO_THROW(layerJson(world, 1, fits));
    // There must be one list per level from 0 to the maximum, two here, even if a list is empty.
    // Ends are inclusive, so an endX of 2 at level 0 is already one column too far.
    const Levels refused[] = {
        {{{0, 0, 1, 0}}},                 // a level short
        {{{0, 0, 1, 0}}, {}, {}},         // a level more
        {{{0, 0, 2, 0}}, {}},             // beyond level 0's columns
        {{{0, 0, 1, 0}}, {{0, 0, 3, 2}}}, // beyond level 1's rows
        {{{1, 0, 0, 0}}, {}},             // empty across
        {{{0, 0, 1, 0}}, {{0, 1, 3, 0}}}, // empty down
    };
    for (const Levels& available : refused) {
        EXPECT_THROW(layerJson(world, 1, available), std::invalid_argument);
    }
    // The ranges fit, which leaves the infinite east bound as the only reason to refuse.
    EXPECT_THROW(layerJson({0, 0, INFINITY, 1}, 1, fits), std::invalid_argument);
}

// JSON that a strict parser reads, with the fields CesiumJS looks at.
TEST(LayerJson, PythonsParserReadsIt)
{
    TemporaryDirectory dir;
    const TileAddress tiles[] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    const std::string path = (dir.path() / "layer.json").string();
    ASSERT_EQ(writeLayerJson(path, layerJson({-180, -90, 180, 90}, 1, tiles)),
              WriteStatus::written);
    // The first argument is the program's own name. With -c, Python puts the path that follows the
    // code in sys.argv[1].
    const ProcessResult run = runProcess(
        GDAL_PYTHON_PATH,
        {"python3", "-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "print(d['format'], d['scheme'], d['projection'], d['maxzoom'], d['extensions'][0],\n"
         "      d['bounds'], [[(r['startX'], r['startY'], r['endX'], r['endY']) for r in l] for l "
         "in d['available']])",
         path});
    // A parse error ends Python with a nonzero status, and its message on stderr is then shown in
    // place of a bare text mismatch.
    ASSERT_EQ(run.status, 0) << run.err;
    // The bounds print as -180, not -180.0, because the text holds them without a fraction and
    // Python reads them as integers. The two root tiles appear as one range, and the single tile
    // of level 1 starts and ends at 1, 1.
    EXPECT_EQ(run.out, "quantized-mesh-1.0 tms EPSG:4326 1 octvertexnormals [-180, -90, 180, 90] "
                       "[[(0, 0, 1, 0)], [(1, 1, 1, 1)]]\n");
}

} // namespace
} // namespace heightmap
