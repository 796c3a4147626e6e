// meshTerrain and gridMesh against checks of their own: the vertical bound at
// every sample, found by locating each sample's triangles and interpolating
// there; the triangle cap; and that the triangles tile the square without
// gap, overlap or T-junction.

#include <heightmap/core/height_field.h>
#include <heightmap/meshing/terrain_mesher.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace heightmap;

constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

std::vector<float> synthesized(std::int32_t size, float amplitude)
{
    HeightGrid grid = makeHeightGrid(size);
    synthesizeHeights(grid.samples(), size, amplitude);
    return {grid.samples().begin(), grid.samples().end()};
}

Terrain terrainOf(const std::vector<float>& heights, std::int32_t width, std::int32_t height,
                  std::optional<float> noData = std::nullopt)
{
    Terrain terrain = makeTerrain(width, height);
    std::copy(heights.begin(), heights.end(), terrain.samples().begin());
    terrain.noData = noData;
    return terrain;
}

TerrainMesh meshSquare(const std::vector<float>& heights, std::int32_t size, float zScale,
                       const MeshingLimits& limits)
{
    return meshTerrain(terrainOf(heights, size, size), zScale, limits);
}

struct Vertex {
    std::int64_t x, y;
};

Vertex position(std::uint32_t sample, std::int32_t size)
{
    const std::int64_t s = sample, n = size;
    return {s % n, n - 1 - s / n};
}

std::int64_t twiceArea(Vertex a, Vertex b, Vertex c)
{
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

struct Measured {
    double maxError = 0.0;
    std::int64_t uncovered = 0; // samples in no triangle
};

// The largest |height * zScale - surface| over all samples, each sample
// taken in every triangle that holds it, by barycentric weights.
Measured measure(const std::vector<float>& heights, std::int32_t size, float zScale,
                 const TerrainMesh& mesh)
{
    Measured result;
    std::vector<char> covered(heights.size(), 0);
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        Vertex v[3];
        double z[3];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t sample = mesh.vertices.at(mesh.triangles[t + k]);
            v[k] = position(sample, size);
            z[k] = static_cast<double>(heights[sample] * zScale);
        }
        const std::int64_t area = twiceArea(v[0], v[1], v[2]);
        if (area <= 0) {
            continue; // reported by expectTiling
        }
        for (std::int64_t y = std::min({v[0].y, v[1].y, v[2].y});
             y <= std::max({v[0].y, v[1].y, v[2].y}); ++y) {
            for (std::int64_t x = std::min({v[0].x, v[1].x, v[2].x});
                 x <= std::max({v[0].x, v[1].x, v[2].x}); ++x) {
                const Vertex p{x, y};
                const std::int64_t w0 = twiceArea(p, v[1], v[2]);
                const std::int64_t w1 = twiceArea(v[0], p, v[2]);
                const std::int64_t w2 = twiceArea(v[0], v[1], p);
                if (w0 < 0 || w1 < 0 || w2 < 0) {
                    continue;
                }
                const std::size_t sample = static_cast<std::size_t>((size - 1 - y) * size + x);
                covered[sample] = 1;
                const double surface =
                    (static_cast<double>(w0) * z[0] + static_cast<double>(w1) * z[1] +
                     static_cast<double>(w2) * z[2]) /
                    static_cast<double>(area);
                result.maxError =
                    std::max(result.maxError,
                             std::fabs(static_cast<double>(heights[sample] * zScale) - surface));
            }
        }
    }
    result.uncovered = std::count(covered.begin(), covered.end(), 0);
    return result;
}

// Distinct sample vertices, all used, the four corners among them; every
// triangle counter-clockwise, together exactly the square's area; every edge
// once each way or on the square's side; no vertex inside an edge.
void expectTiling(const TerrainMesh& mesh, std::int32_t size)
{
    const auto n = static_cast<std::uint32_t>(size);
    ASSERT_EQ(mesh.triangles.size() % 3, 0u);
    std::set<std::uint32_t> samples(mesh.vertices.begin(), mesh.vertices.end());
    ASSERT_EQ(samples.size(), mesh.vertices.size()) << "a sample is two vertices";
    ASSERT_LT(*samples.rbegin(), n * n);
    for (const std::uint32_t corner : {0u, n - 1, (n - 1) * n, n * n - 1}) {
        EXPECT_TRUE(samples.count(corner)) << "corner " << corner << " is no vertex";
    }
    std::vector<char> used(mesh.vertices.size(), 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::int64_t area = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
        std::uint32_t s[3];
        for (int k = 0; k < 3; ++k) {
            ASSERT_LT(mesh.triangles[t + k], mesh.vertices.size());
            used[mesh.triangles[t + k]] = 1;
            s[k] = mesh.vertices[mesh.triangles[t + k]];
        }
        const std::int64_t twice =
            twiceArea(position(s[0], size), position(s[1], size), position(s[2], size));
        EXPECT_GT(twice, 0) << "triangle " << t / 3 << " is not counter-clockwise";
        area += twice;
        for (int k = 0; k < 3; ++k) {
            edges.emplace_back(s[k], s[(k + 1) % 3]);
        }
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << "unused vertices";
    EXPECT_EQ(area, 2 * std::int64_t{size - 1} * (size - 1));

    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end()) << "an edge twice";
    for (const auto& [from, to] : edges) {
        const Vertex a = position(from, size), b = position(to, size);
        if (std::binary_search(edges.begin(), edges.end(), std::pair{to, from})) {
            continue;
        }
        const bool onSide = (a.x == b.x && (a.x == 0 || a.x == size - 1)) ||
                            (a.y == b.y && (a.y == 0 || a.y == size - 1));
        EXPECT_TRUE(onSide) << "edge " << from << " -> " << to << " has one triangle";
    }
    for (const auto& [from, to] : edges) {
        const Vertex a = position(from, size), b = position(to, size);
        const std::int64_t steps = std::gcd(b.x - a.x, b.y - a.y);
        for (std::int64_t k = 1; k < steps; ++k) {
            const std::int64_t x = a.x + (b.x - a.x) / steps * k, y = a.y + (b.y - a.y) / steps * k;
            EXPECT_FALSE(samples.count(static_cast<std::uint32_t>((size - 1 - y) * size + x)))
                << "vertex inside edge " << from << " -> " << to;
        }
    }
}

struct MapCase {
    std::int32_t size;
    float amplitude;
    float zScale;
};

// Size 257, amplitude -7.25, z scale 0.375 as n257_aMinus7_25_z0_375.
std::string caseName(const MapCase& map)
{
    std::string name = "n" + std::to_string(map.size);
    for (const auto& [tag, value] : {std::pair{"_a", map.amplitude}, {"_z", map.zScale}}) {
        std::ostringstream text;
        text << value;
        name += tag;
        for (const char c : text.str()) {
            name += c == '-'   ? std::string("Minus")
                    : c == '.' ? std::string("_")
                               : std::string(1, c);
        }
    }
    return name;
}

void PrintTo(const MapCase& map, std::ostream* out)
{
    *out << caseName(map);
}

class TerrainMeshBound : public testing::TestWithParam<MapCase> {};

// For each map, a small and a large bound, without and with a small cap.
TEST_P(TerrainMeshBound, EverySampleWithinBoundOrCapReached)
{
    const MapCase& map = GetParam();
    const std::vector<float> heights = synthesized(map.size, map.amplitude);
    const double span = std::max(1.0, std::fabs(static_cast<double>(map.amplitude * map.zScale)));
    const auto cells = static_cast<std::uint64_t>(map.size - 1);
    for (const double error : {span * 5e-4, span * 2e-2}) {
        for (const std::uint64_t cap : {kNoCap, std::uint64_t{40}}) {
            SCOPED_TRACE("max error " + std::to_string(error) + ", cap " + std::to_string(cap));
            const TerrainMesh mesh = meshSquare(heights, map.size, map.zScale, {error, cap});
            expectTiling(mesh, map.size);
            const Measured measured = measure(heights, map.size, map.zScale, mesh);
            EXPECT_EQ(measured.uncovered, 0);
            EXPECT_NEAR(mesh.maxError, measured.maxError, 1e-12 * span);
            const std::uint64_t triangles = mesh.triangles.size() / 3;
            EXPECT_LE(triangles, std::max<std::uint64_t>(2 * cells * cells, 2));
            if (measured.maxError > error) {
                // Only the cap stops short of the bound, and it stops at once.
                EXPECT_TRUE(triangles == cap || triangles == cap + 1) << triangles;
            } else if (cap != kNoCap) {
                EXPECT_LE(triangles, cap + 1);
            }
            if (map.amplitude == 0.0f) {
                EXPECT_EQ(triangles, 2u);
                EXPECT_EQ(mesh.maxError, 0.0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, TerrainMeshBound,
                         testing::Values(MapCase{2, 20.0f, 1.0f}, MapCase{3, 20.0f, 1.0f},
                                         MapCase{3, -7.25f, 2.5f}, MapCase{17, 20.0f, 1.0f},
                                         MapCase{17, -7.25f, 1.0f}, MapCase{17, 0.0f, 1.0f},
                                         MapCase{257, 20.0f, 1.0f}, MapCase{257, -7.25f, 0.375f},
                                         MapCase{257, 0.0f, 3.0f}, MapCase{300, 20.0f, 1.0f}),
                         [](const auto& info) { return caseName(info.param); });

TEST(TerrainMesh, CapGivesCapOrOneMoreTriangles)
{
    const std::vector<float> heights = synthesized(129, 20.0f);
    for (const std::uint64_t cap : {2u, 3u, 4u, 5u, 100u, 1001u}) {
        const TerrainMesh mesh = meshSquare(heights, 129, 1.0f, {1e-4, cap});
        const std::uint64_t triangles = mesh.triangles.size() / 3;
        EXPECT_TRUE(triangles == cap || triangles == cap + 1) << cap << ": " << triangles;
        expectTiling(mesh, 129);
        EXPECT_NEAR(mesh.maxError, measure(heights, 129, 1.0f, mesh).maxError, 1e-10);
        EXPECT_GT(mesh.maxError, 1e-4);
    }
}

TEST(TerrainMesh, MoreLeewayFewerTriangles)
{
    const std::vector<float> heights = synthesized(257, 20.0f);
    std::size_t previous = std::numeric_limits<std::size_t>::max();
    for (const double error : {0.01, 0.1, 1.0, 10.0}) {
        const TerrainMesh mesh = meshSquare(heights, 257, 1.0f, {error, kNoCap});
        EXPECT_LT(mesh.triangles.size(), previous) << error;
        EXPECT_LE(measure(heights, 257, 1.0f, mesh).maxError, error);
        previous = mesh.triangles.size();
    }
}

// Planes are exact with the square's two triangles; tilted and level ones,
// and a level one at a height other than zero.
TEST(TerrainMesh, PlaneGivesTwoTriangles)
{
    struct Plane {
        float slopeX, slopeY, offset;
    };
    const std::int32_t size = 33;
    for (const Plane plane :
         {Plane{0.0f, 0.0f, 3.5f}, Plane{0.25f, -0.5f, 2.0f}, Plane{-1.0f, 0.125f, -40.0f}}) {
        std::vector<float> heights(size * size);
        for (std::int32_t i = 0; i < size; ++i) {
            for (std::int32_t j = 0; j < size; ++j) {
                heights[i * size + j] = plane.offset + plane.slopeX * static_cast<float>(j) +
                                        plane.slopeY * static_cast<float>(size - 1 - i);
            }
        }
        const TerrainMesh mesh = meshSquare(heights, size, 1.0f, {1e-6, kNoCap});
        EXPECT_EQ(mesh.triangles.size(), 6u);
        EXPECT_LE(mesh.maxError, 1e-6);
        expectTiling(mesh, size);
    }
}

// With no leeway every sample that is off the surface becomes a vertex.
TEST(TerrainMesh, ZeroErrorIsExact)
{
    const std::vector<float> heights = synthesized(33, 20.0f);
    const TerrainMesh mesh = meshSquare(heights, 33, 1.0f, {0.0, kNoCap});
    expectTiling(mesh, 33);
    EXPECT_EQ(mesh.maxError, 0.0);
    EXPECT_LE(measure(heights, 33, 1.0f, mesh).maxError, 1e-12);
}

// A sharp step: a cliff along a line no edge of the first two triangles follows.
TEST(TerrainMesh, CliffIsFollowed)
{
    const std::int32_t size = 65;
    std::vector<float> heights(size * size);
    for (std::int32_t i = 0; i < size; ++i) {
        for (std::int32_t j = 0; j < size; ++j) {
            heights[i * size + j] = 3 * j + i < 100 ? 0.0f : 10.0f;
        }
    }
    const TerrainMesh mesh = meshSquare(heights, size, 1.0f, {0.5, kNoCap});
    expectTiling(mesh, size);
    EXPECT_LE(measure(heights, size, 1.0f, mesh).maxError, 0.5);
}

TEST(TerrainMesh, SameArgumentsSameMesh)
{
    const std::vector<float> heights = synthesized(200, 20.0f);
    const TerrainMesh first = meshSquare(heights, 200, 1.5f, {0.02, kNoCap});
    const TerrainMesh second = meshSquare(heights, 200, 1.5f, {0.02, kNoCap});
    EXPECT_EQ(first.vertices, second.vertices);
    EXPECT_EQ(first.triangles, second.triangles);
    EXPECT_EQ(first.maxError, second.maxError);
}

TEST(TerrainMesh, DefaultLimitsHaveNoCap)
{
    const std::vector<float> heights = synthesized(65, 20.0f);
    MeshingLimits limits;
    limits.maxError = 0.01;
    const TerrainMesh mesh = meshSquare(heights, 65, 1.0f, limits);
    EXPECT_GT(mesh.triangles.size(), 3 * 100u);
    EXPECT_LE(measure(heights, 65, 1.0f, mesh).maxError, 0.01);
}

TEST(TerrainMesh, RefusesBadArguments)
{
    const std::vector<float> heights(9, 1.0f);
    const MeshingLimits ok{0.1, kNoCap};
    for (const auto& [width, height] : {std::pair{1, 9}, {9, 1}, {1, 1}}) {
        const std::vector<float> flat(static_cast<std::size_t>(width * height), 1.0f);
        EXPECT_THROW(meshTerrain(terrainOf(flat, width, height), 1.0f, ok), std::invalid_argument)
            << width << "x" << height;
        EXPECT_THROW(gridMesh(terrainOf(flat, width, height)), std::invalid_argument);
    }
    EXPECT_THROW(meshTerrain(Terrain{}, 1.0f, ok), std::invalid_argument);
    const Terrain terrain = terrainOf(heights, 3, 3);
    for (const float zScale : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(meshTerrain(terrain, zScale, ok), std::invalid_argument) << zScale;
    }
    for (const double error : {-1e-9, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(meshTerrain(terrain, 1.0f, {error, kNoCap}), std::invalid_argument)
            << error;
    }
    for (const std::uint64_t cap : {0u, 1u}) {
        EXPECT_THROW(meshTerrain(terrain, 1.0f, {0.1, cap}), std::invalid_argument) << cap;
    }
    EXPECT_NO_THROW(meshTerrain(terrain, 1.0f, {0.0, 2}));
}

TEST(GridMesh, EverySampleTwoTrianglesPerCell)
{
    for (const std::int32_t size : {2, 3, 17, 64}) {
        const std::vector<float> heights = synthesized(size, 20.0f);
        const TerrainMesh mesh = gridMesh(terrainOf(heights, size, size));
        const auto samples = static_cast<std::uint32_t>(size * size);
        ASSERT_EQ(mesh.vertices.size(), samples);
        for (std::uint32_t k = 0; k < samples; ++k) {
            ASSERT_EQ(mesh.vertices[k], k);
        }
        EXPECT_EQ(mesh.triangles.size(), 6u * (size - 1) * (size - 1));
        EXPECT_EQ(mesh.maxError, 0.0);
        expectTiling(mesh, size);
        EXPECT_EQ(measure(heights, size, 1.0f, mesh).maxError, 0.0);
    }
}

// ---------------------------------------------------------------------------
// Rectangles and holes, checked against a count of land cells of the test's
// own and an exact overlap test of each triangle with each cell.

struct Map {
    std::int32_t width, height;
    std::vector<float> heights;
    std::optional<float> noData;

    float& at(std::int32_t i, std::int32_t j)
    {
        return heights[static_cast<std::size_t>(i) * width + j];
    }
};

bool sampleHasData(const Map& map, std::int64_t i, std::int64_t j)
{
    return hasData(map.heights[static_cast<std::size_t>(i * map.width + j)], map.noData);
}

// Cell (c, r) of the frame x = column, y = height - 1 - row: corners at
// rows height - 1 - r and height - 2 - r.
bool landCell(const Map& map, std::int64_t c, std::int64_t r)
{
    const std::int64_t south = map.height - 1 - r, north = south - 1;
    return sampleHasData(map, south, c) && sampleHasData(map, south, c + 1) &&
           sampleHasData(map, north, c) && sampleHasData(map, north, c + 1);
}

// Whether the open triangle (counter-clockwise) and the open unit cell at
// (c, r) meet: no separating axis among the box's and the triangle's sides.
bool meetsCell(const Vertex v[3], std::int64_t c, std::int64_t r)
{
    if (std::max({v[0].x, v[1].x, v[2].x}) <= c || std::min({v[0].x, v[1].x, v[2].x}) >= c + 1 ||
        std::max({v[0].y, v[1].y, v[2].y}) <= r || std::min({v[0].y, v[1].y, v[2].y}) >= r + 1) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        bool allOutside = true;
        for (const Vertex q : {Vertex{c, r}, Vertex{c + 1, r}, Vertex{c, r + 1}, Vertex{c + 1, r + 1}}) {
            allOutside &= twiceArea(v[k], v[(k + 1) % 3], q) <= 0;
        }
        if (allOutside) {
            return false;
        }
    }
    return true;
}

struct Checked {
    double maxError = 0.0; // over the samples with data in land cells
    std::uint64_t landCells = 0;
    std::uint64_t leftOut = 0;
};

// Every check on a mesh of a map with holes: triangles counter-clockwise,
// over land cells only, together as large as the land; each land cell's
// probe point in exactly one triangle; no edge used twice the same way or
// by more than two triangles, no vertex inside an edge; every sample with
// data in a land cell in some triangle, and the bound there.
Checked checkMesh(const Map& map, float zScale, const TerrainMesh& mesh)
{
    const std::int64_t w = map.width, h = map.height;
    const auto position = [&](std::uint32_t sample) {
        return Vertex{sample % w, h - 1 - sample / w};
    };
    Checked result;
    std::vector<char> land(static_cast<std::size_t>((w - 1) * (h - 1)));
    for (std::int64_t r = 0; r + 1 < h; ++r) {
        for (std::int64_t c = 0; c + 1 < w; ++c) {
            land[static_cast<std::size_t>(r * (w - 1) + c)] = landCell(map, c, r);
            result.landCells += landCell(map, c, r);
        }
    }
    const auto isLand = [&](std::int64_t c, std::int64_t r) {
        return land[static_cast<std::size_t>(r * (w - 1) + c)] != 0;
    };
    std::vector<char> inLand(static_cast<std::size_t>(w * h), 0); // sample in a land cell
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            bool any = false;
            for (std::int64_t r = std::max<std::int64_t>(y - 1, 0); r <= std::min(y, h - 2); ++r) {
                for (std::int64_t c = std::max<std::int64_t>(x - 1, 0); c <= std::min(x, w - 2);
                     ++c) {
                    any |= isLand(c, r);
                }
            }
            const std::int64_t sample = (h - 1 - y) * w + x;
            inLand[static_cast<std::size_t>(sample)] = any;
            result.leftOut += !any && sampleHasData(map, h - 1 - y, x);
        }
    }

    EXPECT_EQ(mesh.triangles.size() % 3, 0u);
    std::set<std::uint32_t> vertexSamples(mesh.vertices.begin(), mesh.vertices.end());
    EXPECT_EQ(vertexSamples.size(), mesh.vertices.size()) << "a sample is two vertices";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::vector<std::int32_t> probeHits(land.size(), 0);
    std::vector<char> covered(static_cast<std::size_t>(w * h), 0);
    std::int64_t twiceTotal = 0;
    // Probe points at (c + 1 / 2^22, r + 2^11 / 2^22) lie on no line through
    // two samples of a map below 2^10 a side.
    constexpr std::int64_t kScale = std::int64_t{1} << 22;
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        Vertex v[3];
        std::uint32_t s[3];
        double z[3];
        for (int k = 0; k < 3; ++k) {
            s[k] = mesh.vertices.at(mesh.triangles[t + k]);
            v[k] = position(s[k]);
            z[k] = static_cast<double>(map.heights[s[k]] * zScale);
            edges.emplace_back(0, 0);
        }
        for (int k = 0; k < 3; ++k) {
            edges[edges.size() - 3 + k] = {s[k], s[(k + 1) % 3]};
        }
        const std::int64_t area = twiceArea(v[0], v[1], v[2]);
        EXPECT_GT(area, 0) << "triangle " << t / 3 << " is not counter-clockwise";
        if (area <= 0) {
            continue;
        }
        twiceTotal += area;
        const std::int64_t minX = std::min({v[0].x, v[1].x, v[2].x});
        const std::int64_t maxX = std::max({v[0].x, v[1].x, v[2].x});
        const std::int64_t minY = std::min({v[0].y, v[1].y, v[2].y});
        const std::int64_t maxY = std::max({v[0].y, v[1].y, v[2].y});
        Vertex scaled[3];
        for (int k = 0; k < 3; ++k) {
            scaled[k] = {v[k].x * kScale, v[k].y * kScale};
        }
        for (std::int64_t r = minY; r < maxY; ++r) {
            for (std::int64_t c = minX; c < maxX; ++c) {
                if (meetsCell(v, c, r)) {
                    EXPECT_TRUE(isLand(c, r))
                        << "triangle " << t / 3 << " over cell " << c << ", " << r;
                }
                const Vertex probe{c * kScale + 1, r * kScale + 2048};
                if (twiceArea(scaled[0], scaled[1], probe) > 0 &&
                    twiceArea(scaled[1], scaled[2], probe) > 0 &&
                    twiceArea(scaled[2], scaled[0], probe) > 0) {
                    ++probeHits[static_cast<std::size_t>(r * (w - 1) + c)];
                }
            }
        }
        for (std::int64_t y = minY; y <= maxY; ++y) {
            for (std::int64_t x = minX; x <= maxX; ++x) {
                const Vertex p{x, y};
                const std::int64_t w0 = twiceArea(p, v[1], v[2]);
                const std::int64_t w1 = twiceArea(v[0], p, v[2]);
                const std::int64_t w2 = twiceArea(v[0], v[1], p);
                if (w0 < 0 || w1 < 0 || w2 < 0) {
                    continue;
                }
                const auto sample = static_cast<std::size_t>((h - 1 - y) * w + x);
                covered[sample] = 1;
                const double surface =
                    (static_cast<double>(w0) * z[0] + static_cast<double>(w1) * z[1] +
                     static_cast<double>(w2) * z[2]) /
                    static_cast<double>(area);
                const double error =
                    std::fabs(static_cast<double>(map.heights[sample] * zScale) - surface);
                EXPECT_TRUE(std::isfinite(error)) << "sample " << sample << " without data";
                result.maxError = std::max(result.maxError, error);
            }
        }
    }
    EXPECT_EQ(twiceTotal, 2 * static_cast<std::int64_t>(result.landCells));
    for (std::size_t cell = 0; cell < land.size(); ++cell) {
        EXPECT_EQ(probeHits[cell], land[cell] ? 1 : 0) << "cell " << cell;
    }
    for (std::size_t sample = 0; sample < inLand.size(); ++sample) {
        if (inLand[sample]) {
            EXPECT_TRUE(covered[sample]) << "sample " << sample << " uncovered";
        }
    }
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end()) << "an edge twice";
    for (const auto& [from, to] : edges) {
        const Vertex a = position(from), b = position(to);
        const std::int64_t steps = std::gcd(b.x - a.x, b.y - a.y);
        for (std::int64_t k = 1; k < steps; ++k) {
            const std::int64_t x = a.x + (b.x - a.x) / steps * k, y = a.y + (b.y - a.y) / steps * k;
            EXPECT_FALSE(vertexSamples.count(static_cast<std::uint32_t>((h - 1 - y) * w + x)))
                << "vertex inside edge " << from << " -> " << to;
        }
    }
    std::vector<std::uint8_t> used(mesh.vertices.size(), 0);
    for (const std::uint32_t i : mesh.triangles) {
        used[i] = 1;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << "unused vertices";
    return result;
}

// A seeded fractal value noise: octaves of bilinear lattice noise, rough
// down to single samples.
std::vector<float> fractalNoise(std::int32_t width, std::int32_t height, std::uint32_t seed,
                                float amplitude)
{
    const auto lattice = [&](std::int64_t x, std::int64_t y, int octave) {
        std::uint64_t k = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15u ^
                          static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Fu ^
                          (static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(octave);
        k ^= k >> 31;
        k *= 0xBF58476D1CE4E5B9u;
        k ^= k >> 29;
        return static_cast<double>(k >> 11) / static_cast<double>(std::uint64_t{1} << 53) - 0.5;
    };
    std::vector<float> heights(static_cast<std::size_t>(width) * height);
    for (std::int32_t i = 0; i < height; ++i) {
        for (std::int32_t j = 0; j < width; ++j) {
            double sum = 0.0, scale = amplitude;
            for (int octave = 0; octave < 7; ++octave) {
                const double period = static_cast<double>(64 >> octave);
                const double u = j / period, v = i / period;
                const auto x = static_cast<std::int64_t>(std::floor(u));
                const auto y = static_cast<std::int64_t>(std::floor(v));
                const double fx = u - static_cast<double>(x), fy = v - static_cast<double>(y);
                const double top = lattice(x, y, octave) * (1 - fx) + lattice(x + 1, y, octave) * fx;
                const double bottom =
                    lattice(x, y + 1, octave) * (1 - fx) + lattice(x + 1, y + 1, octave) * fx;
                sum += scale * (top * (1 - fy) + bottom * fy);
                scale *= 0.55;
            }
            heights[static_cast<std::size_t>(i) * width + j] = static_cast<float>(sum);
        }
    }
    return heights;
}

// Independent samples of a seeded standard normal distribution (Box-Muller
// over a hash, the same on every library): what no refinement can simplify.
std::vector<float> normalNoise(std::int32_t width, std::int32_t height, std::uint64_t seed)
{
    const auto uniform = [&](std::uint64_t k) {
        k = k * 0x9E3779B97F4A7C15u + seed;
        k ^= k >> 30;
        k *= 0xBF58476D1CE4E5B9u;
        k ^= k >> 27;
        k *= 0x94D049BB133111EBu;
        k ^= k >> 31;
        return (static_cast<double>(k >> 11) + 0.5) / static_cast<double>(std::uint64_t{1} << 53);
    };
    std::vector<float> heights(static_cast<std::size_t>(width) * height);
    for (std::size_t k = 0; k < heights.size(); ++k) {
        heights[k] = static_cast<float>(std::sqrt(-2.0 * std::log(uniform(2 * k))) *
                                        std::cos(6.283185307179586 * uniform(2 * k + 1)));
    }
    return heights;
}

// matplotlib's USGS DEM of the Jacksboro fault, 403 x 344, converted to raw
// float32 at configure time.
Map jacksboro()
{
    Map map{403, 344, std::vector<float>(403 * 344), std::nullopt};
    FILE* file = std::fopen(JACKSBORO_F32_PATH, "rb");
    EXPECT_NE(file, nullptr) << JACKSBORO_F32_PATH;
    if (file != nullptr) {
        EXPECT_EQ(std::fread(map.heights.data(), sizeof(float), map.heights.size(), file),
                  map.heights.size());
        std::fclose(file);
    }
    return map;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct HoleCase {
    const char* name;
    Map (*make)();
    float zScale;
    double maxError;
};

const HoleCase kHoleCases[] = {
    {"WideRectangle", [] { return Map{97, 33, fractalNoise(97, 33, 1, 50.0f), {}}; }, 1.0f, 0.5},
    {"TallRectangle", [] { return Map{5, 130, fractalNoise(5, 130, 2, 50.0f), {}}; }, 2.0f, 0.25},
    {"TwoRows", [] { return Map{41, 2, fractalNoise(41, 2, 3, 50.0f), {}}; }, 1.0f, 0.1},
    {"Lake",
     [] {
         Map map{120, 90, fractalNoise(120, 90, 4, 80.0f), {}};
         for (std::int32_t i = 0; i < 90; ++i) {
             for (std::int32_t j = 0; j < 120; ++j) {
                 if ((i - 45) * (i - 45) + (j - 60) * (j - 60) < 25 * 25) {
                     map.at(i, j) = kNaN;
                 }
             }
         }
         return map;
     },
     1.0f, 0.5},
    {"NoDataBandAlongNorthEdge",
     [] {
         Map map{70, 60, fractalNoise(70, 60, 5, 30.0f), -9999.0f};
         for (std::int32_t i = 0; i < 11; ++i) {
             for (std::int32_t j = 0; j < 70; ++j) {
                 map.at(i, j) = -9999.0f;
             }
         }
         return map;
     },
     1.0f, 0.2},
    {"RaggedDiagonal",
     [] {
         Map map{64, 64, fractalNoise(64, 64, 6, 40.0f), {}};
         for (std::int32_t i = 0; i < 64; ++i) {
             for (std::int32_t j = 0; j < 64; ++j) {
                 if (i + j + static_cast<std::int32_t>((i * 7 + j * 13) % 5) > 66) {
                     map.at(i, j) = (i + j) % 2 ? kNaN : std::numeric_limits<float>::infinity();
                 }
             }
         }
         return map;
     },
     1.0f, 0.3},
    {"SampleInsideHole",
     [] {
         Map map{40, 40, fractalNoise(40, 40, 7, 20.0f), {}};
         for (std::int32_t i = 10; i < 30; ++i) {
             for (std::int32_t j = 10; j < 30; ++j) {
                 if (i != 20 || j != 20) {
                     map.at(i, j) = kNaN;
                 }
             }
         }
         return map;
     },
     1.0f, 0.2},
    {"OneLandCell",
     [] {
         Map map{9, 7, std::vector<float>(63, kNaN), {}};
         map.at(3, 4) = 1.0f;
         map.at(3, 5) = 2.0f;
         map.at(4, 4) = 3.0f;
         map.at(4, 5) = 5.0f;
         map.at(0, 0) = 7.0f;
         return map;
     },
     1.0f, 0.0},
    {"NoLandCell",
     [] {
         Map map{12, 10, fractalNoise(12, 10, 8, 10.0f), {}};
         for (std::int32_t i = 0; i < 10; ++i) {
             for (std::int32_t j = 0; j < 12; ++j) {
                 if ((i + j) % 2 == 0) {
                     map.at(i, j) = kNaN;
                 }
             }
         }
         return map;
     },
     1.0f, 0.1},
    {"Jacksboro", [] { return jacksboro(); }, 1.0f, 2.0},
    // Coarse: the tile borders hold many of the vertices, and the joined
    // mesh is decimated again across them.
    {"JacksboroCoarse", [] { return jacksboro(); }, 1.0f, 20.0},
    // Maps of several tiles: borders meshed first, tiles apart, some of them
    // through their whole grid.
    {"RoughTiles", [] { return Map{700, 530, fractalNoise(700, 530, 9, 300.0f), {}}; }, 1.0f, 0.3},
    {"RoughTilesFine", [] { return Map{450, 400, fractalNoise(450, 400, 10, 300.0f), {}}; },
     1.0f, 0.02},
    {"RoughTilesZeroError", [] { return Map{400, 390, fractalNoise(400, 390, 11, 30.0f), {}}; },
     1.0f, 0.0},
    // A thousandth of its range, the tool's default: refinement cannot pay.
    {"NormalNoise513", [] { return Map{513, 513, normalNoise(513, 513, 12), {}}; }, 1.0f, 0.0095},
    // Holes in maps of several tiles: the land's edge crosses the tile
    // borders, runs along them and pinches at corners on them.
    {"RoughTilesIsland",
     [] {
         Map map{700, 530, fractalNoise(700, 530, 13, 300.0f), -9999.0f};
         for (std::int32_t i = 0; i < 530; ++i) {
             for (std::int32_t j = 0; j < 700; ++j) {
                 const std::int64_t di = i - 265, dj = j - 350;
                 const std::int64_t r2 = di * di + dj * dj;
                 if (r2 > 250 * 250 || (r2 < 60 * 60 && r2 > 20 * 20)) {
                     map.at(i, j) = -9999.0f;
                 }
             }
         }
         // Land right up to the tile border x = 139 on its west side only.
         for (std::int32_t i = 200; i < 330; ++i) {
             for (std::int32_t j = 140; j < 150; ++j) {
                 map.at(i, j) = -9999.0f;
             }
         }
         return map;
     },
     1.0f, 0.3},
    {"ScatteredHolesEveryTile",
     [] {
         Map map{450, 400, fractalNoise(450, 400, 14, 200.0f), {}};
         std::uint64_t state = 15;
         for (float& h : map.heights) {
             state = state * 6364136223846793005ull + 1442695040888963407ull;
             if ((state >> 33) % 100 < 12) {
                 h = kNaN;
             }
         }
         return map;
     },
     1.0f, 0.5},
    {"NormalNoiseOneNan",
     [] {
         Map map{513, 513, normalNoise(513, 513, 16), {}};
         map.at(200, 300) = kNaN;
         return map;
     },
     1.0f, 0.0095},
    // Noise whose tiles go to their grid, the land's edge crossing them.
    {"NormalNoiseIsland",
     [] {
         Map map{513, 513, normalNoise(513, 513, 17), {}};
         for (std::int32_t i = 0; i < 513; ++i) {
             for (std::int32_t j = 0; j < 513; ++j) {
                 const std::int64_t di = i - 250, dj = j - 270;
                 if (di * di + dj * dj > 220 * 220 || (i == 128 && j % 7 == 0)) {
                     map.at(i, j) = kNaN;
                 }
             }
         }
         return map;
     },
     1.0f, 0.0095},
    {"JacksboroLowlandsCut",
     [] {
         Map map = jacksboro();
         for (float& h : map.heights) {
             if (h < 420.0f) {
                 h = kNaN;
             }
         }
         return map;
     },
     1.0f, 1.0},
    {"JacksboroZeroError",
     [] {
         Map map = jacksboro();
         for (float& h : map.heights) {
             if (h > 700.0f) {
                 h = -32768.0f;
             }
         }
         map.noData = -32768.0f;
         return map;
     },
     1.0f, 0.0},
};

class TerrainMeshHoles : public testing::TestWithParam<HoleCase> {};

TEST_P(TerrainMeshHoles, CoversTheLandWithinBound)
{
    const HoleCase& which = GetParam();
    const Map map = which.make();
    const Terrain terrain = terrainOf(map.heights, map.width, map.height, map.noData);
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "gridMesh" : "meshTerrain");
        const TerrainMesh mesh =
            grid ? gridMesh(terrain) : meshTerrain(terrain, which.zScale, {which.maxError, kNoCap});
        const Checked checked = checkMesh(map, which.zScale, mesh);
        if (!grid) {
            // The same mesh on one thread as on every core, and never more
            // triangles than the land cells' grid.
            MeshingLimits oneThread{which.maxError, kNoCap};
            oneThread.threads = 1;
            const TerrainMesh single = meshTerrain(terrain, which.zScale, oneThread);
            EXPECT_EQ(single.vertices, mesh.vertices);
            EXPECT_EQ(single.triangles, mesh.triangles);
            EXPECT_EQ(single.maxError, mesh.maxError);
            EXPECT_LE(mesh.triangles.size(), 6 * checked.landCells);
        }
        EXPECT_LE(checked.maxError, which.maxError);
        EXPECT_NEAR(mesh.maxError, checked.maxError, 1e-9 * std::max(1.0, which.maxError));
        EXPECT_EQ(mesh.leftOut, checked.leftOut);
        if (checked.landCells == 0) {
            EXPECT_TRUE(mesh.triangles.empty());
            EXPECT_TRUE(mesh.vertices.empty());
        }
        if (grid) {
            EXPECT_EQ(mesh.triangles.size(), 6 * checked.landCells);
        } else if (checked.landCells == (map.width - 1u) * (map.height - 1u)) {
            // Without holes the rectangle's corners are vertices.
            const auto w = static_cast<std::uint32_t>(map.width);
            const auto h = static_cast<std::uint32_t>(map.height);
            const std::set<std::uint32_t> samples(mesh.vertices.begin(), mesh.vertices.end());
            for (const std::uint32_t corner : {0u, w - 1, (h - 1) * w, h * w - 1}) {
                EXPECT_TRUE(samples.count(corner)) << "corner " << corner;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, TerrainMeshHoles, testing::ValuesIn(kHoleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Meshing NaN heights once gave 2 triangles and a max error of 0.
TEST(TerrainMesh, OneNanSampleIsAHole)
{
    Map map{4, 4, std::vector<float>(16, 1.0f), {}};
    map.at(1, 2) = kNaN;
    const TerrainMesh mesh = meshTerrain(terrainOf(map.heights, 4, 4), 1.0f, {0.1, kNoCap});
    const Checked checked = checkMesh(map, 1.0f, mesh);
    // The NaN is a corner of 4 of the 9 cells; the 3 samples north-east of
    // it are corners of those only.
    EXPECT_EQ(checked.landCells, 5u);
    EXPECT_GT(mesh.triangles.size(), 3 * 2u);
    EXPECT_EQ(mesh.leftOut, 3u);
    EXPECT_EQ(checked.leftOut, 3u);
}

// With holes the cap counts triangles over land, and the land is covered
// whatever the cap.
TEST(TerrainMesh, CapWithHolesStillCoversTheLand)
{
    Map map = kHoleCases[3].make();
    const Terrain terrain = terrainOf(map.heights, map.width, map.height);
    for (const std::uint64_t cap : {2u, 50u, 400u}) {
        const TerrainMesh mesh = meshTerrain(terrain, 1.0f, {0.01, cap});
        const Checked checked = checkMesh(map, 1.0f, mesh);
        EXPECT_GT(mesh.maxError, 0.01);
        EXPECT_NEAR(mesh.maxError, checked.maxError, 1e-9);
        if (cap == 400u) {
            EXPECT_LE(mesh.triangles.size() / 3, cap + 1);
        }
    }
}

void PrintTo(const HoleCase& which, std::ostream* out)
{
    *out << which.name;
}

} // namespace
