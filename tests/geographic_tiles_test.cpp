#include "core/geographic_tiles.h"

#include "occlusion_check.h"
#include "rough_terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace heightmap {
namespace {

constexpr double kA = 6378137.0;
constexpr double kB = 6356752.3142451793;

double norm(const Ecef& p)
{
    return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
}

// The textbook form, with the prime vertical radius and e^2.
Ecef textbookEcef(double lonDeg, double latDeg, double h)
{
    const double e2 = 1.0 - (kB * kB) / (kA * kA);
    const double lon = lonDeg * std::numbers::pi / 180.0;
    const double lat = latDeg * std::numbers::pi / 180.0;
    const double n = kA / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - e2) + h) * std::sin(lat)};
}

TEST(GeographicTiles, LevelsHaveTwiceAsManyColumnsAsRows)
{
    EXPECT_EQ(tilesAcross(0), 2u);
    EXPECT_EQ(tilesDown(0), 1u);
    EXPECT_EQ(tilesAcross(5), 64u);
    EXPECT_EQ(tilesDown(5), 32u);
    EXPECT_EQ(tilesAcross(30), 2u << 30);
}

TEST(GeographicTiles, ExtentsCountFromTheSouthWest)
{
    struct Case {
        TileAddress tile;
        GeoExtent extent;
    };
    const Case cases[] = {
        {{0, 0, 0}, {-180, -90, 0, 90}},
        {{0, 1, 0}, {0, -90, 180, 90}},
        {{1, 1, 0}, {-90, -90, 0, 0}},
        {{1, 2, 1}, {0, 0, 90, 90}},
        {{1, 3, 1}, {90, 0, 180, 90}},
        {{3, 15, 7}, {157.5, 67.5, 180, 90}},
        {{10, 1024, 511}, {0, -0.17578125, 0.17578125, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tileExtent(c.tile), c.extent)
            << c.tile.level << "/" << c.tile.x << "/" << c.tile.y;
    }
}

TEST(GeographicTiles, TilesOutsideTheirLevelAreRefused)
{
    for (const TileAddress tile :
         {TileAddress{0, 2, 0}, TileAddress{0, 0, 1}, TileAddress{3, 16, 0}, TileAddress{3, 0, 8},
          TileAddress{-1, 0, 0}, TileAddress{31, 0, 0}}) {
        EXPECT_THROW(tileExtent(tile), std::invalid_argument) << tile.level;
    }
}

// Longitudes 360 round land on the same tile edges: each turn is exact.
TEST(GeographicTiles, ExtentsWrapOntoTheGlobe)
{
    const struct {
        GeoExtent given;
        GeoExtent wrapped;
    } cases[] = {
        {{10, 40, 20, 50}, {10, 40, 20, 50}},
        {{179.2, -10, -178.5, 10}, {179.2, -10, -178.5, 10}}, // across, as GDAL gives a projected one
        {{-180, -90, 180, 90}, {-180, -90, 180, 90}},
        {{170, 8, 202, 40}, {170, 8, -158, 40}},
        {{179.6, 0, 180.4, 1}, {179.6, 0, 180.4 - 360.0, 1}},
        {{180, 0, 188, 1}, {-180, 0, -172, 1}},
        {{190, 0, 200, 1}, {-170, 0, -160, 1}},
        {{-190, 0, -170, 1}, {170, 0, -170, 1}},
        {{-200, 0, -185, 1}, {160, 0, 175, 1}},
        {{170, 0, 180, 1}, {170, 0, 180, 1}},
        {{0, -90, 360, 90}, {-180, -90, 180, 90}},
        {{-0.04, -90.04, 359.96, 90.04}, {-180, -90, 180, 90}},
        {{-182.5, -92.5, 182.5, 92.5}, {-180, -90, 180, 90}},
        {{540, 0, 560, 1}, {-180, 0, -160, 1}},
        {{10, 89.5, 20, 90.5}, {10, 89.5, 20, 90}},
    };
    for (const auto& c : cases) {
        const GeoExtent got = wrappedExtent(c.given);
        EXPECT_EQ(got, c.wrapped) << c.given.west << " " << c.given.east << ": " << got.west << " " << got.south
                                  << " " << got.east << " " << got.north;
    }
    // A tile edge past 180 is the edge 360 round, to the bit.
    for (int level = 1; level <= kMaxGeographicLevel; ++level) {
        const double size = std::ldexp(180.0, -level);
        const std::uint32_t across = tilesAcross(level);
        const GeoExtent east = wrappedExtent({180.0 + size, 0, 180.0 + 3 * size, 1});
        EXPECT_EQ(east.west, tileExtent({level, 1, 0}).west) << level;
        EXPECT_EQ(east.east, tileExtent({level, 3, 0}).west) << level;
        const GeoExtent west = wrappedExtent({-180.0 - 3 * size, 0, -180.0 - size, 1});
        EXPECT_EQ(west.west, tileExtent({level, across - 3, 0}).west) << level;
        EXPECT_EQ(west.east, tileExtent({level, across - 1, 0}).west) << level;
    }
}

TEST(GeographicTiles, GeodeticToEcefAtKnownPoints)
{
    struct Case {
        double lon, lat, h;
        Ecef expected;
    };
    const Case cases[] = {
        {0, 0, 0, {kA, 0, 0}},
        {90, 0, 0, {0, kA, 0}},
        {180, 0, 1000, {-(kA + 1000), 0, 0}},
        {-90, 0, -50, {0, -(kA - 50), 0}},
        {0, 90, 0, {0, 0, kB}},
        {123, -90, 100, {0, 0, -(kB + 100)}},
    };
    for (const Case& c : cases) {
        const Ecef p = geodeticToEcef(c.lon, c.lat, c.h);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], c.expected[k], 1e-6) << c.lon << ", " << c.lat << " axis " << k;
        }
    }
}

TEST(GeographicTiles, GeodeticToEcefAgreesWithTheTextbookFormEverywhere)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lon(-180, 180);
    std::uniform_real_distribution<double> lat(-90, 90);
    std::uniform_real_distribution<double> height(-11000, 9000);
    for (int k = 0; k < 2000; ++k) {
        const double x = lon(random);
        const double y = lat(random);
        const double h = height(random);
        const Ecef p = geodeticToEcef(x, y, h);
        const Ecef q = textbookEcef(x, y, h);
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_NEAR(p[axis], q[axis], 1e-6) << x << ", " << y << ", " << h;
        }
    }
}

// The vertices of a tile: a grid of rough heights over its extent.
struct TilePoints {
    std::vector<Ecef> points;
    double minimumHeight = 0.0;
    Ecef centre{};
};

TilePoints roughTile(const TileAddress& tile, int n, double offset, std::uint64_t seed)
{
    const GeoExtent e = tileExtent(tile);
    const std::vector<float> heights = roughHeights(n, seed);
    TilePoints t;
    t.minimumHeight = INFINITY;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double h = heights[static_cast<std::size_t>(i * n + j)] + offset;
            t.minimumHeight = std::min(t.minimumHeight, h);
            t.points.push_back(geodeticToEcef(e.west + (e.east - e.west) * j / (n - 1),
                                              e.south + (e.north - e.south) * i / (n - 1), h));
        }
    }
    t.centre = tileCentre(e, t.minimumHeight);
    return t;
}

TEST(GeographicTiles, TheBoundingSphereHoldsEveryPointAndIsNoWiderThanTheBoxes)
{
    for (const TileAddress tile :
         {TileAddress{2, 5, 3}, TileAddress{9, 300, 100}, TileAddress{16, 70000, 40000}}) {
        const TilePoints t = roughTile(tile, 33, 0.0, 11);
        const BoundingSphere sphere = boundingSphere(t.points);
        Ecef low = t.points[0];
        Ecef high = t.points[0];
        for (const Ecef& p : t.points) {
            const Ecef d = {p[0] - sphere.centre[0], p[1] - sphere.centre[1],
                            p[2] - sphere.centre[2]};
            ASSERT_LE(norm(d), sphere.radius) << tile.level;
            for (int k = 0; k < 3; ++k) {
                low[k] = std::min(low[k], p[k]);
                high[k] = std::max(high[k], p[k]);
            }
        }
        const Ecef halfDiagonal = {0.5 * (high[0] - low[0]), 0.5 * (high[1] - low[1]),
                                   0.5 * (high[2] - low[2])};
        EXPECT_LE(sphere.radius, norm(halfDiagonal) * (1 + 1e-12)) << tile.level;
    }
    EXPECT_THROW(boundingSphere({}), std::invalid_argument);
    const Ecef two[] = {{0, 0, 0}, {10, 0, 0}};
    EXPECT_NEAR(boundingSphere(two).radius, 5.0, 1e-9);
}

// From cameras all round the tile, near and far, many behind it: whenever
// CesiumJS's test hides the occlusion point, no vertex can be in sight.
struct CullCount {
    int culled = 0;
    int wrong = 0;
    double farthestFromEdge = 0.0; // of a wrongly culled vertex: degrees off 90 from the centre
};

CullCount cullFromEverywhere(const TilePoints& t, const Ecef& point, double minimumHeight)
{
    const occlusion_check::Radii radii = occlusion_check::cullingEllipsoid(minimumHeight);
    std::mt19937_64 random(3);
    std::normal_distribution<double> axis(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double toCentre = norm(t.centre);
    CullCount count;
    for (int s = 0; s < 3000; ++s) {
        Ecef d = {axis(random), axis(random), axis(random)};
        if (s % 2 == 0) {
            for (int k = 0; k < 3; ++k) {
                d[k] -= 1.2 * t.centre[k] / toCentre;
            }
        }
        const double length = norm(d);
        const double r = kA * (1.00001 + 3.0 * std::pow(unit(random), 2.0));
        const Ecef camera = {d[0] / length * r, d[1] / length * r, d[2] / length * r};
        if (occlusion_check::visibleInScaledSpace(radii, camera, point)) {
            continue;
        }
        ++count.culled;
        bool wrong = false;
        for (const Ecef& p : t.points) {
            if (occlusion_check::visibleInScaledSpace(radii, camera,
                                                      occlusion_check::scaled(radii, p))) {
                wrong = true;
                const double cosine =
                    (p[0] * t.centre[0] + p[1] * t.centre[1] + p[2] * t.centre[2]) /
                    (norm(p) * toCentre);
                count.farthestFromEdge =
                    std::max(count.farthestFromEdge,
                             std::abs(std::acos(cosine) * 180 / std::numbers::pi - 90));
            }
        }
        count.wrong += wrong ? 1 : 0;
    }
    return count;
}

TEST(GeographicTiles, TheOcclusionPointHidesTheTileOnlyWhenEveryVertexIsHidden)
{
    struct Case {
        TileAddress tile;
        double offset; // added to heights of about 0 .. 1000 m
    };
    const Case cases[] = {
        {{1, 2, 1}, 0.0},          {{3, 4, 2}, 8000.0},      {{6, 10, 50}, -6000.0},
        {{10, 1500, 700}, -480.0}, {{14, 20000, 8000}, 0.0}, {{2, 0, 0}, -11000.0},
    };
    for (const Case& c : cases) {
        const TilePoints t = roughTile(c.tile, 17, c.offset, 5);
        const Ecef point = horizonOcclusionPoint(t.centre, t.points, t.minimumHeight);
        // A computed point, not the far one.
        EXPECT_LT(norm(point), 10.0) << c.tile.level;
        EXPECT_GE(norm(point), 1.0) << c.tile.level;
        const CullCount count = cullFromEverywhere(t, point, t.minimumHeight);
        EXPECT_EQ(count.wrong, 0) << c.tile.level << "/" << c.tile.x << "/" << c.tile.y;
        EXPECT_GT(count.culled, 100) << c.tile.level;
    }
}

// A point along the centre, however far, is culled from a camera within a
// radius of the axis behind the Earth: right for a tile whose edge lies on
// the culling ellipsoid, a sliver short at the limb for one with hills there.
TEST(GeographicTiles, AHemisphereGetsAFarPointThatNoCameraOverItCulls)
{
    struct Case {
        TileAddress tile;
        double offset;
        bool flat;
    };
    for (const Case c : {Case{{0, 0, 0}, 0.0, true}, Case{{0, 1, 0}, -200.0, true},
                         Case{{0, 0, 0}, -200.0, false}, Case{{0, 1, 0}, 300.0, false}}) {
        TilePoints t = roughTile(c.tile, 33, c.offset, 9);
        if (c.flat) {
            const GeoExtent e = tileExtent(c.tile);
            for (std::size_t k = 0; k < t.points.size(); ++k) {
                const int i = static_cast<int>(k / 33);
                const int j = static_cast<int>(k % 33);
                t.points[k] = geodeticToEcef(e.west + (e.east - e.west) * j / 32,
                                             e.south + (e.north - e.south) * i / 32, c.offset);
            }
            t.minimumHeight = c.offset;
        }
        const Ecef point = horizonOcclusionPoint(t.centre, t.points, t.minimumHeight);
        // Along the tile's centre, 10^6 radii out or (a flat edge just short
        // of the limb) farther.
        const double length = norm(point);
        EXPECT_GE(length, 1e6 - 1.0);
        const Ecef toCentre = t.centre;
        const double cosine =
            (point[0] * toCentre[0] + point[1] * toCentre[1] + point[2] * toCentre[2]) /
            (length * norm(toCentre));
        EXPECT_GT(cosine, 1.0 - 1e-12);
        const CullCount count = cullFromEverywhere(t, point, t.minimumHeight);
        EXPECT_GT(count.culled, 100);
        if (c.flat) {
            EXPECT_EQ(count.wrong, 0) << c.tile.x;
        } else {
            // Hills of about a kilometre rise over the horizon a degree beyond it.
            EXPECT_LT(count.farthestFromEdge, 1.5) << c.tile.x;
        }
        // Above any of its vertices, even one on its edge, the tile is drawn.
        const occlusion_check::Radii radii = occlusion_check::cullingEllipsoid(t.minimumHeight);
        for (std::size_t k = 0; k < t.points.size(); k += 7) {
            const Ecef& p = t.points[k];
            const double up = 1.0 + 20000.0 / norm(p);
            const Ecef camera = {p[0] * up, p[1] * up, p[2] * up};
            ASSERT_TRUE(occlusion_check::visibleInScaledSpace(radii, camera, point)) << k;
        }
    }
    EXPECT_THROW(horizonOcclusionPoint({0, 0, 0}, {}, 0.0), std::invalid_argument);
}

TEST(GeographicTiles, OctEncodingGivesCesiumsBytes)
{
    struct Case {
        Ecef vector;
        std::array<std::uint8_t, 2> bytes;
    };
    const double third = 1.0 / std::sqrt(3.0);
    const Case cases[] = {
        {{0, 0, 1}, {128, 128}},
        {{1, 0, 0}, {255, 128}},
        {{-1, 0, 0}, {0, 128}},
        {{0, 1, 0}, {128, 255}},
        {{0, -1, 0}, {128, 0}},
        {{0, 0, -1}, {255, 255}},
        {{third, third, third}, {170, 170}},
        {{-third, third, -third}, {42, 213}}, // the second from 212.5
        // x / (|x| + |y| + |z|) gives 32.5 exactly: halves go up.
        {{-114, 38, 1}, {33, 159}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(octEncode(c.vector), c.bytes)
            << c.vector[0] << ", " << c.vector[1] << ", " << c.vector[2];
    }
    EXPECT_THROW(octEncode({0, 0, 0}), std::invalid_argument);
    EXPECT_THROW(octEncode({NAN, 0, 1}), std::invalid_argument);
}

} // namespace
} // namespace heightmap
