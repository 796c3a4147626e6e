/*
 * Checks which tile ranges a tile's metadata lists, which levels carry such metadata, its exact
 * JSON text and the size of layer.json. plannedRanges turns a planned pyramid into ranges indexed
 * by level, which go to both availabilityMetadata and layerJson. The central test plays a client:
 * it starts from the first listed levels, parses each known tile's text with parseAvailable, adds
 * the ranges with addRange and compares the outcome with the planned tiles. That walk depends on
 * the Tiles set sorting by level first.
 */
#include "formats/tile_availability.h"
#include "formats/layer_json.h"
#include "tiles/pyramid_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace heightmap {
namespace {

using Tiles = std::set<std::tuple<int, std::uint32_t, std::uint32_t>>;

// The outer index is the level, so planPyramid's levels must run upward from 0 without gaps.
std::vector<std::vector<TileRange>> plannedRanges(const GeoExtent& extent, int maxZoom)
{
    std::vector<std::vector<TileRange>> available;
    for (const LevelLayout& layout : planPyramid(extent, maxZoom).levels) {
        available.push_back(levelRanges(layout));
    }
    return available;
}

void addRange(Tiles& tiles, int level, const TileRange& r)
{
    // Both ends are inclusive: {5, 2, 7, 3} is 3 columns by 2 rows, 6 tiles.
    for (std::uint32_t y = r.startY; y <= r.endY; ++y) {
        for (std::uint32_t x = r.startX; x <= r.endX; ++x) {
            tiles.insert({level, x, y});
        }
    }
}

// A reader of the metadata text, just enough for the writer's own.
std::vector<std::vector<TileRange>> parseAvailable(const std::string& text)
{
    std::vector<std::vector<TileRange>> levels;
    const std::string head = "{\"available\":[";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(text.substr(0, head.size()), head);
    std::size_t at = head.size();
    while (at < text.size() && text[at] == '[') {
        levels.emplace_back();
        ++at;
        // Reading text[size()] of a const string gives a null character, so the loop also stops
        // when the text ends early.
        while (text[at] == '{') {
            TileRange r;
            const int read = std::sscanf(text.c_str() + at,
                                         "{\"startX\":%u,\"startY\":%u,\"endX\":%u,\"endY\":%u}",
                                         &r.startX, &r.startY, &r.endX, &r.endY);
            EXPECT_EQ(read, 4) << text.substr(at, 60);
            levels.back().push_back(r);
            // Steps past the closing brace and then past a comma if there is one, which leaves the
            // position on the next range or on the closing bracket.
            at = text.find('}', at) + 1;
            at += text[at] == ',' ? 1 : 0;
        }
        EXPECT_EQ(text[at], ']');
        ++at;
        at += text[at] == ',' ? 1 : 0;
    }
    // Compares the whole remainder, so trailing text fails too.
    EXPECT_EQ(text.substr(at), "]}");
    return levels;
}

// A root's subtree d levels down spans x * 2^d to (x + 1) * 2^d - 1, and likewise in y. Root 1/1/0
// at level 3 has d = 2, hence columns 4 to 7 and rows 0 to 3. The last case does the same at level
// 24, where 16777215 * 2 = 33554430 must not overflow.
TEST(TileAvailability, RangesAreCutToTheSubtree)
{
    const struct {
        TileRange range;
        int level;
        TileAddress root;
        std::vector<TileRange> expected;
    } cases[] = {
        {{0, 0, 15, 7}, 3, {1, 1, 0}, {{4, 0, 7, 3}}},         // the whole level, one quarter kept
        {{5, 2, 9, 6}, 3, {1, 1, 0}, {{5, 2, 7, 3}}},          // the part inside
        {{8, 0, 15, 7}, 3, {1, 1, 0}, {}},                     // beside it
        {{6, 3, 6, 3}, 3, {0, 0, 0}, {{6, 3, 6, 3}}},          // one tile, the root a level-0 tile
        {{6, 3, 6, 3}, 3, {0, 1, 0}, {}},                      // in the other root
        {{0, 0, 33554431, 16777215}, 24, {23, 16777215, 8388607}, {{33554430, 16777214, 33554431, 16777215}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rangesBelow(std::span(&c.range, 1), c.level, c.root), c.expected)
            << c.root.level << "/" << c.root.x << "/" << c.root.y << " at level " << c.level;
    }
}

// The arguments are the level, the finest level and M. A level carries metadata when M is not 0,
// it is a multiple of M and it lies above the finest; an M beyond the finest level leaves level 0
// alone.
TEST(TileAvailability, LevelsZeroMTwoMAboveTheFinestCarryIt)
{
    EXPECT_TRUE(carriesAvailability(0, 5, 2));
    EXPECT_FALSE(carriesAvailability(1, 5, 2));
    EXPECT_TRUE(carriesAvailability(4, 5, 2));
    EXPECT_FALSE(carriesAvailability(4, 4, 2)); // the finest: nothing below
    EXPECT_FALSE(carriesAvailability(0, 5, 0)); // off
    EXPECT_TRUE(carriesAvailability(0, 1, 10));
    EXPECT_FALSE(carriesAvailability(10, 10, 10));
}

// A small pyramid's metadata, as a client reads it: offset 0 is level L+1, y from the south.
TEST(TileAvailability, ASmallPyramidsMetadataText)
{
    const GeoExtent extent{5.74, 49.44, 6.53, 50.19}; // Luxembourg
    const auto available = plannedRanges(extent, 8);
    // At level 1 tiles are 90 degrees wide: (5.74 + 180) / 90 = 2.06 gives column 2 and (49.44 +
    // 90) / 90 = 1.55 gives row 1. M is 3, so levels 1 to 3 are listed.
    EXPECT_EQ(availabilityMetadata({0, 1, 0}, available, 3),
              "{\"available\":[[{\"startX\":2,\"startY\":1,\"endX\":2,\"endY\":1}],"
              "[{\"startX\":4,\"startY\":3,\"endX\":4,\"endY\":3}],"
              "[{\"startX\":8,\"startY\":6,\"endX\":8,\"endY\":6}]]}");
    // The western root has nothing below it: M empty levels.
    EXPECT_EQ(availabilityMetadata({0, 0, 0}, available, 3), "{\"available\":[[],[],[]]}");
    // Only the levels down to the finest.
    EXPECT_EQ(availabilityMetadata({6, 66, 49}, available, 3),
              "{\"available\":[[{\"startX\":132,\"startY\":99,\"endX\":132,\"endY\":99}],"
              "[{\"startX\":264,\"startY\":198,\"endX\":265,\"endY\":199}]]}");
    // Level 5 is no multiple of 3, and M 0 turns metadata off; both give an empty text rather than
    // empty levels.
    EXPECT_EQ(availabilityMetadata({5, 33, 24}, available, 3), "");
    EXPECT_EQ(availabilityMetadata({0, 1, 0}, available, 0), "");
}

// Walked as a client descends (layer.json's first levels, then each known
// tile's metadata), the pyramid's every tile is learned, and nothing else.
TEST(TileAvailability, TheFirstLevelsAndTheMetadataGiveExactlyThePlannedTiles)
{
    const struct {
        GeoExtent extent;
        int maxZoom;
    } pyramids[] = {
        {{-98.49, 33.0, -98.45, 33.03}, 14},
        {{170, -10, -170, 10}, 8},      // across the antimeridian
        {{177.5, -30, 172.5, 30}, 6},   // nearly round: two runs that meet
        {{-180, -90, 180, 90}, 5},
        {{10, 10, 20, 20}, 0},
    };
    for (const auto& p : pyramids) {
        const auto available = plannedRanges(p.extent, p.maxZoom);
        Tiles planned;
        for (int level = 0; level <= p.maxZoom; ++level) {
            // The expected set is listed tile by tile, not expanded from the ranges under test.
            for (const TileAddress& t : levelTiles(p.extent, level)) {
                planned.insert({t.level, t.x, t.y});
            }
        }
        // M 10 lies beyond the finest level of four of the five pyramids; in the one to level 14,
        // level 10 carries metadata as well as level 0.
        for (const int m : {1, 2, 3, 10}) {
            SCOPED_TRACE(std::to_string(p.extent.west) + " to level " + std::to_string(p.maxZoom) +
                         ", M " + std::to_string(m));
            Tiles known;
            const int listed = listedLevels(p.maxZoom, m);
            // Level 0 up to the first level that carries more: to level 14 with M 3 that is 4
            // levels, 0 to 3.
            EXPECT_EQ(listed, std::min({m, 10, p.maxZoom}) + 1);
            for (int level = 0; level < listed; ++level) {
                for (const TileRange& r : available[static_cast<std::size_t>(level)]) {
                    addRange(known, level, r);
                }
            }
            for (const auto& [level, x, y] : planned) { // by level: parents before children
                const std::string text = availabilityMetadata({level, x, y}, available, m);
                ASSERT_EQ(text.empty(), !carriesAvailability(level, p.maxZoom, m));
                if (text.empty()) {
                    continue;
                }
                // A client fetches only tiles it has learned of, so metadata on a tile not yet
                // known would never be read.
                ASSERT_TRUE(known.count({level, x, y})) << "a tile read before it is known";
                const auto below = parseAvailable(text);
                // Near the bottom fewer than M levels remain: at level 12 of 14 with M 3, two.
                ASSERT_EQ(below.size(), static_cast<std::size_t>(std::min(m, p.maxZoom - level)));
                for (std::size_t offset = 0; offset < below.size(); ++offset) {
                    for (const TileRange& r : below[offset]) {
                        addRange(known, level + 1 + static_cast<int>(offset), r);
                    }
                }
            }
            // Equality of the sets catches a tile never announced as well as one announced but not
            // planned.
            EXPECT_EQ(known, planned);
        }
    }
}

// However deep, across the antimeridian (two ranges a level) and with the
// longest parent URL, every character one that JSON escapes.
TEST(TileAvailability, LayerJsonStaysUnderFourKilobytesAtAnyDepth)
{
    LayerExtras extras;
    // 512 quotes take at least 1024 bytes once escaped, a quarter of the limit.
    extras.parentUrl = std::string(512, '"');
    // M 24 goes beyond the 10 at which the number of listed levels is capped.
    for (const int m : {1, 10, 24}) {
        extras.metadataAvailability = m;
        for (int maxZoom = 0; maxZoom <= kMaxPyramidLevel; ++maxZoom) {
            for (const GeoExtent& extent : {GeoExtent{179.9999, -89.9, -179.9999, 89.9},
                                            GeoExtent{-180, -90, 180, 90},
                                            GeoExtent{5.74, 49.44, 6.53, 50.19}}) {
                const auto available = plannedRanges(extent, maxZoom);
                EXPECT_LT(layerJson(extent, maxZoom, available, extras).size(), 4096u)
                    << "M " << m << ", level " << maxZoom;
            }
        }
    }
}

} // namespace
} // namespace heightmap
