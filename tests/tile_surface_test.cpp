#include "tiles/tile_surface.h"

#include "formats/quantized_mesh_writer.h"

#include "tiles/edge_simplification.h"
#include "tiles/surface_mesher.h"

#include "quantized_tiles.h"
#include "rough_terrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace heightmap {
namespace {

// Largest distance in metres allowed between a sample and the surface at level 0; the deeper
// levels derive theirs from it.
constexpr double kBoundAtLevel0 = 77067.34;

// Halves the bound with each level, so level 12 gets 77067.34 / 4096, about 18.8 m, and level 16
// about 1.18 m. ldexp forms the power of two exactly.
double levelBound(int level)
{
    return kBoundAtLevel0 / std::ldexp(1.0, level);
}

// A square of heights, row-major from the north-west.
struct Heights {
    int side = 0;
    std::vector<float> values;

    // No range check: row and column must both lie in 0 to side - 1. The casts come before the
    // multiplication so that the index is computed in size_t.
    float at(int row, int column) const
    {
        return values[static_cast<std::size_t>(row) * static_cast<std::size_t>(side) +
                      static_cast<std::size_t>(column)];
    }
};

// The (T + 3)^2 grid, apron included, whose apron's north-west sample is at
// (row, column) of the larger square.
std::vector<float> cut(const Heights& from, int row, int column, int tileSize)
{
    std::vector<float> grid;
    for (int r = 0; r < tileSize + 3; ++r) {
        for (int c = 0; c < tileSize + 3; ++c) {
            // The larger square must reach tileSize + 2 samples past row and column. With T = 64 a
            // cut at 0 reads samples 0 to 66, and one at 64 reads 64 to 130, which needs a side of
            // at least 131.
            grid.push_back(from.at(row + r, column + c));
        }
    }
    return grid;
}

// The 16-bit height step of a tile spanning all of `heights`: the most any
// tile cut from them can have.
double largestStep(std::span<const float> heights)
{
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    return (double(*high) - double(*low)) / 32767.0;
}

constexpr double kUnknownStep = std::numeric_limits<double>::infinity();

// The same side and seed give the same shape, and scale only stretches its relief.
Heights rough(int side, std::uint64_t seed, float scale)
{
    Heights h{side, roughHeights(side, seed)};
    for (float& value : h.values) {
        value *= scale;
    }
    return h;
}

// matplotlib's USGS DEM of the Jacksboro fault, 403 x 344, with a flat
// rectangle at the fill height, as the sampler leaves a hole.
Heights jacksboroSquare(int side)
{
    std::vector<float> dem(403 * 344);
    std::FILE* file = std::fopen(JACKSBORO_F32_PATH, "rb");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one. If the file is absent the test is marked failed and goes on with a model of
    // zeros.
    EXPECT_NE(file, nullptr) << JACKSBORO_F32_PATH;
    if (file != nullptr) {
        EXPECT_EQ(std::fread(dem.data(), sizeof(float), dem.size(), file), dem.size());
        std::fclose(file);
    }
    Heights h{side, {}};
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            // All four limits are exclusive. For a side of 259 the hole covers rows 87 to 128 and
            // columns 65 to 128.
            const bool hole = r > side / 3 && r < side / 2 && c > side / 4 && c < side / 2;
            // The remainders repeat the model when the square is larger than it, so a big side
            // still reads inside the 403 x 344 values, at the price of a jump where the copies
            // meet.
            h.values.push_back(hole ? 0.0f
                                    : dem[static_cast<std::size_t>(r % 344) * 403 +
                                          static_cast<std::size_t>(c % 403)]);
        }
    }
    return h;
}

// Maps 0 to low and 32767 to high, linearly between. The same rule serves longitude, latitude and
// height, each with its own range.
double dequantize(std::uint16_t level, double low, double high)
{
    return low + (level / 32767.0) * (high - low);
}

// The three vectors run parallel to surface.vertices, so a triangle's index can be used in each of
// them directly.
struct Decoded {
    std::vector<Ecef> points; // as CesiumJS places the vertices
    // Rows count from the north and columns from the west, both 0 to tileSize, without the apron.
    std::vector<int> rows, columns;
};

// The vertices as CesiumJS decodes them, and the grid sample each stands on.
Decoded decode(const TileAddress& tile, int tileSize, const TileSurface& surface)
{
    const GeoExtent e = tileExtent(tile);
    Decoded d;
    for (const QuantizedVertex& v : surface.vertices) {
        d.points.push_back(geodeticToEcef(
            dequantize(v.u, e.west, e.east), dequantize(v.v, e.south, e.north),
            dequantize(v.height, surface.header.minimumHeight, surface.header.maximumHeight)));
        // Undoes the quantization by rounding to the nearest grid step. With a tile size of 64, u
        // = 512 gives 512 * 64 / 32767 = 1.00003, hence column 1.
        d.columns.push_back(static_cast<int>(std::lround(v.u * double(tileSize) / 32767.0)));
        // v grows northward while rows grow southward, hence the subtraction: v = 32767 is row 0
        // and v = 0 is row tileSize.
        d.rows.push_back(tileSize -
                         static_cast<int>(std::lround(v.v * double(tileSize) / 32767.0)));
    }
    return d;
}

struct Check {
    double maxError = 0.0; // the larger of the two below
    double drawn = 0.0;    // metres, ECEF distance from the surface as drawn
    double queried = 0.0;  // metres, |height as queried - sample's height|
    std::size_t uncovered = 0; // grid samples in no triangle
    std::size_t notCounterClockwise = 0;
    long double area = 0.0; // twice the sum of u/v areas
    // Samples beyond the bound that are not vertices: refinement could have
    // taken them, or the edge's line missed them.
    std::size_t beyondAndNotVertex = 0;
};

// Each grid sample in each triangle that holds it at its unrounded u, v
// (i.e. j 32767 / T, as a client that queries the sample's own longitude
// finds it), barycentric in the quantized u/v triangle: its distance from
// the decoded corners' ECEF points so weighted, and its height's from the
// decoded heights so weighted, as CesiumJS interpolates a height.
Check check(const TileAddress& tile, int tileSize, std::span<const float> grid,
            const TileSurface& surface, double bound)
{
    const GeoExtent e = tileExtent(tile);
    const double step = (e.east - e.west) / tileSize;
    const Decoded d = decode(tile, tileSize, surface);
    const double low = surface.header.minimumHeight, high = surface.header.maximumHeight;
    const int side = tileSize + 1;
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(side * side), 0);
    std::vector<std::uint8_t> vertex(static_cast<std::size_t>(side * side), 0);
    for (std::size_t k = 0; k < d.rows.size(); ++k) {
        vertex[static_cast<std::size_t>(d.rows[k] * side + d.columns[k])] = 1;
    }
    Check out;
    const long long t = tileSize, q = 32767;
    for (std::size_t n = 0; n + 2 < surface.triangles.size(); n += 3) {
        const std::uint32_t k[3] = {surface.triangles[n], surface.triangles[n + 1],
                                    surface.triangles[n + 2]};
        double u[3], v[3];
        long long su[3], sv[3]; // times T: the samples at multiples of 32767
        for (int c = 0; c < 3; ++c) {
            u[c] = surface.vertices[k[c]].u;
            v[c] = surface.vertices[k[c]].v;
            su[c] = surface.vertices[k[c]].u * t;
            sv[c] = surface.vertices[k[c]].v * t;
        }
        const double twice = (u[1] - u[0]) * (v[2] - v[0]) - (u[2] - u[0]) * (v[1] - v[0]);
        out.area += twice;
        out.notCounterClockwise += !(twice > 0.0);
        const long long minX = (std::min({su[0], su[1], su[2]}) + q - 1) / q;
        const long long maxX = std::max({su[0], su[1], su[2]}) / q;
        const long long minY = (std::min({sv[0], sv[1], sv[2]}) + q - 1) / q;
        const long long maxY = std::max({sv[0], sv[1], sv[2]}) / q;
        for (long long y = minY; y <= maxY; ++y) {
            for (long long x = minX; x <= maxX; ++x) {
                bool inside = true;
                for (int c = 0; c < 3; ++c) {
                    const int m = (c + 1) % 3;
                    inside = inside && (su[m] - su[c]) * (y * q - sv[c]) -
                                               (sv[m] - sv[c]) * (x * q - su[c]) >=
                                           0;
                }
                if (!inside) {
                    continue;
                }
                const int i = tileSize - static_cast<int>(y), j = static_cast<int>(x);
                covered[static_cast<std::size_t>(i * side + j)] = 1;
                const double us = j * 32767.0 / tileSize, vs = (tileSize - i) * 32767.0 / tileSize;
                const double b1 =
                    ((us - u[0]) * (v[2] - v[0]) - (u[2] - u[0]) * (vs - v[0])) / twice;
                const double b2 =
                    ((u[1] - u[0]) * (vs - v[0]) - (us - u[0]) * (v[1] - v[0])) / twice;
                const double b0 = 1.0 - b1 - b2;
                const float h = grid[static_cast<std::size_t>((i + 1) * (tileSize + 3) + j + 1)];
                const Ecef s = geodeticToEcef(e.west + j * step, e.north - i * step, h);
                double squared = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double p =
                        b0 * d.points[k[0]][c] + b1 * d.points[k[1]][c] + b2 * d.points[k[2]][c];
                    squared += (s[c] - p) * (s[c] - p);
                }
                const double level = b0 * surface.vertices[k[0]].height / 32767.0 +
                                     b1 * surface.vertices[k[1]].height / 32767.0 +
                                     b2 * surface.vertices[k[2]].height / 32767.0;
                const double queried = std::fabs(low + level * (high - low) - h);
                const double drawn = std::sqrt(squared);
                out.drawn = std::max(out.drawn, drawn);
                out.queried = std::max(out.queried, queried);
                out.beyondAndNotVertex += std::max(drawn, queried) > bound &&
                                          vertex[static_cast<std::size_t>(i * side + j)] == 0;
            }
        }
    }
    out.maxError = std::max(out.drawn, out.queried);
    out.uncovered = static_cast<std::size_t>(std::count(covered.begin(), covered.end(), 0));
    return out;
}

// reachable: false where the u/v quantization alone puts samples beyond the
// bound (a cliff a few grid steps high at the deepest levels); those must
// then be vertices, and the tile says how far it reaches. The tile's own
// maxError is the checker's worst, but for rounding.
Check expectSound(const TileAddress& tile, int tileSize, std::span<const float> grid,
                  const TileSurface& surface, double bound, bool reachable = true)
{
    EXPECT_EQ(surface.normals.size(), surface.vertices.size());
    const Check c = check(tile, tileSize, grid, surface, bound);
    EXPECT_EQ(c.beyondAndNotVertex, 0u);
    EXPECT_EQ(c.uncovered, 0u);
    EXPECT_EQ(c.notCounterClockwise, 0u);
    EXPECT_EQ(c.area, 2.0L * 32767.0L * 32767.0L);
    EXPECT_NEAR(c.maxError, surface.maxError, 1e-6 + 1e-12 * bound);
    // What a client sees is within what quantization explains.
    EXPECT_LE(c.maxError, surface.explainedError + 1e-6);
    EXPECT_LE(surface.maxError, surface.explainedError);
    EXPECT_EQ(unexplainedError(tile, surface, bound), "");
    if (reachable) {
        EXPECT_LE(c.drawn, bound * (1.0 + 1e-9));
        EXPECT_LE(c.queried, bound * (1.0 + 1e-9));
        EXPECT_LE(surface.maxError, bound);
    } else {
        EXPECT_GT(surface.maxError, bound);
        EXPECT_GT(surface.explainedError, bound);
    }
    for (const Ecef& n : surface.normals) {
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        EXPECT_NEAR(length, 1.0, 1e-12);
    }
    const auto side = static_cast<std::size_t>(tileSize + 1);
    EXPECT_LT(surface.triangles.size() / 3, 2 * (side - 1) * (side - 1) + 1);
    return c;
}

struct BoundCase {
    const char* name;
    TileAddress tile;
    int tileSize;
    float scale; // of the rough heights
    bool real;   // Jacksboro instead of noise
    // Passed on to expectSound; a row that leaves it out expects the bound to be met.
    bool reachable = true;
};

const BoundCase kBoundCases[] = {
    {"Level0Rough", {0, 0, 0}, 64, 20.0f, false},
    {"Level0East", {0, 1, 0}, 64, 20.0f, false},
    {"Level3Rough", {3, 5, 2}, 64, 5.0f, false},
    {"Level7Rough", {7, 100, 90}, 64, 1.0f, false},
    {"Level12Rough", {12, 3000, 1500}, 64, 1.0f, false},
    {"Level16Rough", {16, 70000, 40000}, 64, 0.2f, false},
    {"Level7Jacksboro", {7, 70, 80}, 256, 1.0f, true},
    {"Level12Jacksboro", {12, 1100, 2900}, 256, 1.0f, true},
    // The hole's wall: hundreds of metres in one step of 1.2 m, where half a
    // u step moves the surface metres.
    {"Level16Jacksboro", {16, 17700, 46000}, 256, 1.0f, true, false},
    // Far north, where the long triangles' chords sag under the ground and
    // a height as queried strays farther than the point as drawn.
    {"Level4ToThePoleRough", {4, 10, 15}, 64, 20.0f, false},
    {"Level6HighLatitudeRough", {6, 70, 56}, 64, 10.0f, false},
    {"Level9HighLatitudeJacksboro", {9, 300, 460}, 256, 1.0f, true},
};

class TileSurfaceBound : public testing::TestWithParam<BoundCase> {};

TEST_P(TileSurfaceBound, EverySampleWithinTheLevelsBound)
{
    const BoundCase& c = GetParam();
    const Heights h =
        c.real ? jacksboroSquare(c.tileSize + 3) : rough(c.tileSize + 3, 7 + c.tile.level, c.scale);
    const std::vector<float> grid = cut(h, 0, 0, c.tileSize);
    const double bound = levelBound(c.tile.level);
    // Edges at half the bound, and at what the tile's own step leaves.
    for (const double step : {kUnknownStep, largestStep(grid)}) {
        SCOPED_TRACE(step);
        const TileSurface surface = meshTileSurface(c.tile, c.tileSize, grid, bound, step);
        expectSound(c.tile, c.tileSize, grid, surface, bound, c.reachable);
        // Fewer vertices than the grid's: the bound was used.
        EXPECT_LT(surface.vertices.size(),
                  static_cast<std::size_t>((c.tileSize + 1) * (c.tileSize + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TileSurfaceBound, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                             // GoogleTest takes these as the test names, so they must be unique
                             // within the table and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The vertices on one edge of a tile: v (or u) along it, to the vertex.
std::map<std::uint16_t, std::uint32_t> edgeVertices(const TileSurface& s, bool vertical,
                                                    std::uint16_t at)
{
    // Ordered by the coordinate along the edge, whatever order the mesher numbered its vertices
    // in, so that two tiles' edges can be walked side by side.
    std::map<std::uint16_t, std::uint32_t> out;
    for (std::uint32_t k = 0; k < s.vertices.size(); ++k) {
        const QuantizedVertex& v = s.vertices[k];
        if ((vertical ? v.u : v.v) == at) {
            out[vertical ? v.v : v.u] = k;
        }
    }
    return out;
}

// The height that one quantized level stands for. It differs between neighbours, because each tile
// spreads its own height range over 32767 steps.
double heightStep(const TileSurface& s)
{
    return (double(s.header.maximumHeight) - double(s.header.minimumHeight)) / 32767.0;
}

// The edge of a against the edge of b: the same vertices at the same places,
// each height within its tile's step of the sample's, normals bit for bit;
// with inner vertices unless a straight edge may do.
void expectSharedEdge(const TileSurface& a, std::uint16_t atA, const TileSurface& b,
                      std::uint16_t atB, bool vertical, bool inner = true)
{
    const auto ea = edgeVertices(a, vertical, atA);
    const auto eb = edgeVertices(b, vertical, atB);
    ASSERT_EQ(ea.size(), eb.size());
    if (inner) {
        EXPECT_GT(ea.size(), 2u);
    }
    for (auto ia = ea.begin(), ib = eb.begin(); ia != ea.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        const double ha = dequantize(a.vertices[ia->second].height, a.header.minimumHeight,
                                     a.header.maximumHeight);
        const double hb = dequantize(b.vertices[ib->second].height, b.header.minimumHeight,
                                     b.header.maximumHeight);
        EXPECT_LE(std::fabs(ha - hb), heightStep(a) + heightStep(b) + 1e-9);
        EXPECT_EQ(a.normals[ia->second], b.normals[ib->second]);
    }
}

struct CornerCase {
    const char* name;
    int level;
    std::uint32_t x, y; // the south-west tile of four
    int tileSize;
    bool real;
};

const CornerCase kCornerCases[] = {
    {"Level3Rough", 3, 4, 2, 64, false},
    {"Level7Rough", 7, 100, 60, 64, false},
    {"Level12Jacksboro", 12, 1100, 2900, 128, true},
    {"Level16Rough", 16, 70000, 40000, 64, false},
};

class TileSurfaceSeams : public testing::TestWithParam<CornerCase> {};

TEST_P(TileSurfaceSeams, FourTilesAroundACornerShareTheirEdges)
{
    const CornerCase& c = GetParam();
    const int t = c.tileSize;
    const Heights h = c.real ? jacksboroSquare(2 * t + 3) : rough(2 * t + 3, 11, 1.0f);
    // Half the bound on the edges, then what the largest step of the four
    // leaves, which each tile knows alike: the same edges either way.
    std::size_t triangles[2] = {0, 0};
    const double steps[2] = {kUnknownStep, largestStep(h.values)};
    for (int rule = 0; rule < 2; ++rule) {
        SCOPED_TRACE(steps[rule]);
        TileSurface s[2][2]; // [north][east]
        for (int north = 0; north < 2; ++north) {
            for (int east = 0; east < 2; ++east) {
                const TileAddress tile{c.level, c.x + static_cast<std::uint32_t>(east),
                                       c.y + static_cast<std::uint32_t>(north)};
                const std::vector<float> grid = cut(h, north != 0 ? 0 : t, east != 0 ? t : 0, t);
                s[north][east] = meshTileSurface(tile, t, grid, levelBound(c.level), steps[rule]);
                expectSound(tile, t, grid, s[north][east], levelBound(c.level));
                triangles[rule] += s[north][east].triangles.size() / 3;
            }
        }
        // At nearly the whole bound a coarse level's edges may be straight.
        for (int north = 0; north < 2; ++north) {
            SCOPED_TRACE(north);
            expectSharedEdge(s[north][0], 32767, s[north][1], 0, true, rule == 0);
        }
        for (int east = 0; east < 2; ++east) {
            SCOPED_TRACE(east);
            expectSharedEdge(s[0][east], 32767, s[1][east], 0, false, rule == 0);
        }
    }
    // The edges' wider bound is used.
    EXPECT_LT(triangles[1], triangles[0]);
}

INSTANTIATE_TEST_SUITE_P(Levels, TileSurfaceSeams, testing::ValuesIn(kCornerCases),
                         [](const testing::TestParamInfo<CornerCase>& info) {
                             return std::string(info.param.name);
                         });

// The two tiles of level 0 from one grid around the globe: they share the
// prime meridian and the antimeridian, and each has both poles on its edges.
TEST(TileSurface, LevelZeroTilesShareBothMeridiansAndHaveNormalsAtThePoles)
{
    const int t = 64;
    const Heights h = rough(2 * t + 3, 5, 20.0f);
    // Column c of the globe's grid, c = 0 at 180 W, wrapping.
    const auto globe = [&](int row, int column) {
        // Adding 2t before the second remainder handles column -1, where C++ gives a negative
        // remainder: with t = 64, -1 becomes 127 and 129 becomes 1.
        return h.at(row, ((column % (2 * t)) + 2 * t) % (2 * t));
    };
    TileSurface s[2];
    for (int x = 0; x < 2; ++x) {
        std::vector<float> grid;
        for (int r = 0; r < t + 3; ++r) {
            for (int c = 0; c < t + 3; ++c) {
                // The -1 places the apron one column west of the tile. Tile 0 starts at column 127
                // by wrapping, and tile 1 ends at column 1, so each apron holds the neighbour's
                // samples.
                grid.push_back(globe(r, x * t + c - 1));
            }
        }
        const TileAddress tile{0, static_cast<std::uint32_t>(x), 0};
        s[x] = meshTileSurface(tile, t, grid, levelBound(0));
        expectSound(tile, t, grid, s[x], levelBound(0));
        for (const Ecef& n : s[x].normals) {
            EXPECT_TRUE(std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]));
        }
    }
    expectSharedEdge(s[0], 32767, s[1], 0, true);
    // The antimeridian: the eastern tile's last column wraps to column 0, which is the western
    // tile's first.
    expectSharedEdge(s[1], 32767, s[0], 0, true);
}

// An edge of 65 samples: points on a line in the coordinate, plus a profile
// off it; and heights of their own, as the chord of a long edge sags below
// the ground while the heights stay level.
struct Edge {
    std::vector<Ecef> samples, vertices;
    std::vector<double> heights;
};

Edge edgeWith(const std::vector<double>& offsets, const std::vector<double>& heights)
{
    const int t = static_cast<int>(offsets.size()) - 1;
    Edge e;
    const auto at = [](double w, double offset) {
        return Ecef{1000.0 + 0.5 * w, -2.0 * w, 6.0e6 + offset};
    };
    for (int k = 0; k <= t; ++k) {
        e.samples.push_back(at(unroundedCoordinate(k, t), offsets[static_cast<std::size_t>(k)]));
        e.vertices.push_back(at(quantizedCoordinate(k, t), offsets[static_cast<std::size_t>(k)]));
    }
    e.heights = heights;
    return e;
}

TEST(EdgeSimplification, EdgesKeepTheBoundLessHalfTheLargestStep)
{
    const struct {
        double bound, largestStep, edges;
    } cases[] = {
        {10.0, kUnknownStep, 5.0}, // unknown: half, as either tile's step may be the bound's
        {10.0, 0.0, 10.0},         // flat tiles round nothing
        {10.0, 2.0, 9.0},
        {2.0, 0.001, 1.9995},
        {10.0, 10.0, 5.0},         // never below half
        {10.0, 30.0, 5.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(edgeBound(c.bound, c.largestStep), c.edges)
            << c.bound << " " << c.largestStep;
    }
}

TEST(EdgeSimplification, LineKeepsOnlyItsEnds)
{
    const std::vector<double> level(65, 0.0);
    const Edge e = edgeWith(level, level);
    EXPECT_EQ(simplifyEdge(e.samples, e.vertices, e.heights, 64, 1e-6),
              (std::vector<std::uint32_t>{0, 64}));
}

TEST(EdgeSimplification, EverySampleWithinTheBoundOfItsSegmentDrawnAndQueried)
{
    const std::vector<float> noise = roughHeights(65, 4);
    const std::vector<double> rough(noise.begin(), noise.begin() + 65);
    const std::vector<double> level(65, 0.0);
    struct Case {
        const char* name;
        std::vector<double> offsets, heights;
    };
    // The points off their line and the heights level, then the points on
    // their line and the heights rough: either alone keeps samples.
    const Case cases[] = {{"Drawn", rough, level}, {"Queried", level, rough}};
    for (const Case& c : cases) {
        const Edge e = edgeWith(c.offsets, c.heights);
        for (const double bound : {0.5, 2.0, 10.0}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bound));
            const std::vector<std::uint32_t> kept =
                simplifyEdge(e.samples, e.vertices, e.heights, 64, bound);
            ASSERT_GE(kept.size(), 2u);
            EXPECT_EQ(kept.front(), 0u);
            EXPECT_EQ(kept.back(), 64u);
            EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
            for (std::size_t s = 0; s + 1 < kept.size(); ++s) {
                const std::uint32_t a = kept[s], b = kept[s + 1];
                for (std::uint32_t k = a + 1; k < b; ++k) {
                    const double t =
                        (k * 32767.0 / 64 - quantizedCoordinate(static_cast<int>(a), 64)) /
                        (quantizedCoordinate(static_cast<int>(b), 64) -
                         quantizedCoordinate(static_cast<int>(a), 64));
                    double squared = 0.0;
                    for (int d = 0; d < 3; ++d) {
                        const double p =
                            e.vertices[a][d] + t * (e.vertices[b][d] - e.vertices[a][d]);
                        squared += (e.samples[k][d] - p) * (e.samples[k][d] - p);
                    }
                    EXPECT_LE(std::sqrt(squared), bound) << k;
                    const double h = e.heights[a] + t * (e.heights[b] - e.heights[a]);
                    EXPECT_LE(std::abs(e.heights[k] - h), bound) << k;
                }
            }
            // A bound below the relief keeps samples between the ends.
            EXPECT_GT(kept.size(), 2u);
        }
    }
}

// CesiumJS misreads a tile of exactly 65536 vertices: the collapses stop one
// above such a count instead of reaching it.
TEST(SurfaceMesher, CollapsesStopShortOfTheCountToAvoid)
{
    const int t = 64;
    const Heights h = rough(t + 3, 9, 1.0f);
    const TileAddress tile{12, 3000, 1500};
    // Places the tile in the grid of its whole level, counted from the west and the south: here
    // the first column is 3000 * 64 = 192000 and the southern row 1500 * 64 = 96000.
    LevelGrid level;
    level.step = std::ldexp(180.0, -tile.level) / t;
    level.columns = std::int64_t{tilesAcross(tile.level)} * t;
    level.rows = std::int64_t{tilesDown(tile.level)} * t;
    level.firstColumn = std::int64_t{tile.x} * t;
    level.southernRow = std::int64_t{tile.y} * t;
    const SampledTile grid(t, h.values, level);
    const auto kept = [&](std::uint32_t avoided) {
        // A new mesher for each count, because the stages change its state; the grid is shared and
        // the runs differ only in the count to avoid.
        SurfaceMesher mesher(grid, tileExtent(tile), 0.0f, 1000.0f, levelBound(tile.level));
        mesher.meshBorder({});
        mesher.refine();
        mesher.decimate(3, avoided);
        const std::vector<std::uint32_t> index = mesher.keptVertices();
        // Entries equal to kNoSample do not stand for a kept vertex, so the size of the index
        // would be too large.
        return static_cast<std::uint32_t>(std::count_if(
            index.begin(), index.end(), [](std::uint32_t k) { return k != kNoSample; }));
    };
    // No mesh shrinks to zero vertices, so avoiding 0 lets the collapses run to their natural end.
    // The next two runs depend on this count: avoiding it must leave one vertex more, and avoiding
    // the one below must change nothing.
    const std::uint32_t free = kept(0);
    EXPECT_GT(free, 4u);
    EXPECT_EQ(kept(free), free + 1);
    EXPECT_EQ(kept(free - 1), free);
}

TEST(TileSurface, FlatTileAtLevelZeroFollowsTheEllipsoid)
{
    const int t = 64;
    const std::vector<float> grid(static_cast<std::size_t>((t + 3) * (t + 3)), 0.0f);
    const TileAddress tile{0, 1, 0};
    const TileSurface s = meshTileSurface(tile, t, grid, levelBound(0));
    expectSound(tile, t, grid, s, levelBound(0));
    EXPECT_EQ(s.header.minimumHeight, 0.0f);
    EXPECT_EQ(s.header.maximumHeight, 0.0f);
    // A hemisphere's curve needs vertices inside, not two triangles.
    EXPECT_GT(s.vertices.size(), 8u);
    const GeoExtent e = tileExtent(tile);
    for (std::size_t k = 0; k < s.vertices.size(); ++k) {
        const double lon = dequantize(s.vertices[k].u, e.west, e.east) * std::numbers::pi / 180.0;
        const double lat = dequantize(s.vertices[k].v, e.south, e.north) * std::numbers::pi / 180.0;
        // The ellipsoid's outward normal at a geodetic longitude and latitude. A dot product above
        // 0.999 keeps the mesh normal within about 2.6 degrees of it.
        const Ecef up = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                         std::sin(lat)};
        const Ecef& n = s.normals[k];
        EXPECT_GT(n[0] * up[0] + n[1] * up[1] + n[2] * up[2], 0.999) << k;
    }
}

TEST(TileSurface, SameInputSameBytes)
{
    const int t = 64;
    const Heights h = rough(t + 3, 3, 1.0f);
    const TileAddress tile{9, 300, 200};
    const TileSurface a = meshTileSurface(tile, t, h.values, levelBound(9));
    const TileSurface b = meshTileSurface(tile, t, h.values, levelBound(9));
    const auto bytes = [](const TileSurface& s) {
        return quantizedMeshBytes(quantizedTile(s.header, s.vertices, s.triangles, s.normals));
    };
    EXPECT_EQ(bytes(a), bytes(b));
}

// The AVX2 scans and the SSE2 ones pick the same samples: the same bytes
// whichever processor meshes the tile. Rough, cliffed and flat-topped tiles
// at coarse and fine levels, near the equator and near a pole.
TEST(TileSurface, WideAndBaselineScansGiveTheSameBytes)
{
    struct Case {
        int tileSize;
        std::uint64_t seed;
        float scale;
        TileAddress tile;
    };
    const Case cases[] = {
        {64, 3, 1.0f, {9, 300, 200}},    {64, 11, 40.0f, {14, 9000, 8000}},
        {128, 5, 8.0f, {12, 4000, 2047}}, {32, 7, 200.0f, {3, 1, 7}},
        {256, 17, 1.0f, {14, 24576, 10240}},
    };
    const auto bytes = [](const TileSurface& s) {
        return quantizedMeshBytes(quantizedTile(s.header, s.vertices, s.triangles, s.normals));
    };
    for (const Case& c : cases) {
        Heights h = rough(c.tileSize + 3, c.seed, c.scale);
        // Every third row raised to 500 m: cliffs beside flat spans.
        for (std::size_t k = 0; k < h.values.size(); ++k) {
            if (k / static_cast<std::size_t>(h.side) % 3 == 0) {
                h.values[k] = 500.0f;
            }
        }
        const double bound = levelBound(c.tile.level);
        const TileSurface wide =
            meshTileSurface(c.tile, c.tileSize, h.values, bound, kUnknownStep, true);
        const TileSurface baseline =
            meshTileSurface(c.tile, c.tileSize, h.values, bound, kUnknownStep, false);
        EXPECT_EQ(bytes(wide), bytes(baseline)) << c.tile.level << " " << c.tileSize;
        EXPECT_EQ(wide.maxError, baseline.maxError);
        EXPECT_GT(wide.triangles.size(), 6u);
    }
}

TEST(TileSurface, ExplainedErrorIsTheBoundOrWhatRoundingCosts)
{
    const struct {
        double bound, edges, corner;
        float minimum, maximum;
        double explained;
    } cases[] = {
        {10.0, 5.0, 0.0, 0.0f, 0.0f, 10.0},      // flat: the bound
        {10.0, 5.0, 12.5, 0.0f, 100.0f, 12.5},   // a vertex's own sample on a cliff
        {1.0, 0.5, 0.0, 0.0f, 32767.0f, 1.5},    // border samples: half the bound and a step
        {1.0, 0.5, 2.0, 0.0f, 32767.0f, 2.0},
        {1.0, 0.75, 0.0, 0.0f, 16383.5f, 1.25},  // edges at the bound less half the step
        {10.0, 9.5, 0.0, 0.0f, 32767.0f, 10.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(explainedError(c.bound, c.edges, c.corner, c.minimum, c.maximum),
                         c.explained)
            << c.bound << " " << c.edges << " " << c.corner << " " << c.maximum;
    }
}

TEST(TileSurface, AnErrorBeyondWhatQuantizationExplainsIsAFault)
{
    TileSurface surface;
    const struct {
        double maxError, explained;
        std::string line;
    } cases[] = {
        {5.0, 10.0, ""},
        {10.0, 10.0, ""},
        {12.5, 12.5, ""}, // beyond the bound, all of it explained
        {10.5, 10.0, "Tile 3/5/2 is off its grid by 10.5 m, beyond its bound of 8 m and what "
                     "quantization explains (10 m): a fault of the tiler"},
    };
    for (const auto& c : cases) {
        surface.maxError = c.maxError;
        surface.explainedError = c.explained;
        EXPECT_EQ(unexplainedError({3, 5, 2}, surface, 8.0), c.line) << c.maxError;
    }
}

TEST(TileSurface, RefusesBadInput)
{
    const std::vector<float> grid(67 * 67, 1.0f);
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 64, std::span(grid).first(66 * 67), 10.0),
                 std::invalid_argument);
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 65, grid, 10.0), std::invalid_argument);
    EXPECT_THROW(meshTileSurface({0, 2, 0}, 64, grid, 10.0), std::invalid_argument);
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 64, grid, 0.0), std::invalid_argument);
    std::vector<float> holed = grid;
    holed[500] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 64, holed, 10.0), std::invalid_argument);
    // A step beyond the one its neighbours assume would take its edges beyond the bound.
    std::vector<float> cliff = grid;
    cliff[500] = 32768.0f;
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 64, cliff, 10.0, 0.5), std::invalid_argument);
    EXPECT_NO_THROW(meshTileSurface({0, 0, 0}, 64, cliff, 10.0, 1.0));
    EXPECT_THROW(meshTileSurface({0, 0, 0}, 64, grid, 10.0, std::nan("")), std::invalid_argument);
}

} // namespace
} // namespace heightmap
