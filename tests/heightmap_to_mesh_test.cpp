// heightmap_to_mesh through its argument parser, its units and the built
// executable: every format read back, the frames, normals and texture
// coordinates, the surface and the solid of --base, the vertical bound in the
// written files, the size limits, and every refusal and failure.

#include "literal_height.h"
#include "mesh_arguments.h"
#include "mesh_readback.h"
#include "test_support.h"

#include <heightmap/core/heightmap_file.h>
#include <heightmap/formats/gltf_writer.h>
#include <heightmap/formats/stl_writer.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/meshing/terrain_mesher.h>
#include <heightmap/model/mesh_model.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

namespace {

using namespace heightmap;
using heightmap_tools::MeshRequest;
using heightmap_tools::Refusal;
namespace fs = std::filesystem;
using Point = std::array<float, 3>;

// Compared with the first line of standard output only, so the text keeps its final newline: the
// process test cuts the output up to and including the first line break before comparing.
constexpr const char* kUsageLine = "Usage: heightmap_to_mesh <terrain_file> <mesh_file> "
                                   "[--max-error E] [--triangles N] [--z-scale S] [--base D]\n";

// Runs the built executable with the given arguments and returns its exit status and captured
// streams. The options let a test cap the file size or address space, or send standard output to a
// file.
ProcessResult meshTool(const std::vector<std::string>& args, const ProcessOptions& options = {})
{
    // runProcess takes the whole argument vector, so the program name has to fill the first slot;
    // without it the terrain path would be taken as the program's name.
    std::vector<std::string> argv = {"heightmap_to_mesh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(HEIGHTMAP_TO_MESH_PATH, argv, options);
}

// A square map in row-major order. Row 0 is the northern edge and column 0 the western one, and
// heights must hold exactly size * size values, because at does no range check.
struct Map {
    std::int32_t size = 0;
    std::vector<float> heights;

    float at(std::int32_t row, std::int32_t column) const
    {
        // Both factors are widened before multiplying, so the index is not computed in 32 bits.
        // With size 5, row 2 and column 3 give 2 * 5 + 3 = 13.
        return heights[static_cast<std::size_t>(row) * static_cast<std::size_t>(size) +
                       static_cast<std::size_t>(column)];
    }
};

Map literalMap(std::int32_t size, float amplitude)
{
    return {size, literalHeights(size, amplitude)};
}

// A rough map: the terrain plus a deterministic ripple in every sample, so
// that no two neighbours line up.
Map roughMap(std::int32_t size)
{
    Map map = literalMap(size, 20.0f);
    for (std::size_t k = 0; k < map.heights.size(); ++k) {
        // The remainder lies in 0 to 999, so the ripple adds between 0 and 2.4975. With a 64-bit
        // size_t, sample 1 gives 2654435761 % 1000 = 761, which adds 1.9025, and sample 2 gives
        // 522, which adds 1.305.
        map.heights[k] += static_cast<float>((k * 2654435761u) % 1000) / 400.0f;
    }
    return map;
}

// Returns the path it wrote. Calls that keep the default name share one file per directory, so a
// test that needs two maps at once has to name them.
std::string writeMap(const TemporaryDirectory& dir, const Map& map,
                     const std::string& name = "map.bin")
{
    const std::string path = dir.path() / name;
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions return without a value
    // and cannot be used in a function that returns one. After a failed write the path still goes
    // back to the caller.
    EXPECT_EQ(writeHeightmapFile(path, map.size, map.heights), WriteStatus::written);
    return path;
}

// Copies the samples into a library terrain, so the map may change or go away afterwards. The copy
// relies on both being size * size floats in the same row-major order.
Terrain terrainOf(const Map& map)
{
    Terrain terrain = makeTerrain(map.size, map.size);
    std::copy(map.heights.begin(), map.heights.end(), terrain.heights.get());
    return terrain;
}

// The lowest and highest height after scaling. Scaling the two extremes is enough because the z
// scales in use are positive and keep the order of the samples; a negative one would swap the
// pair.
std::pair<float, float> scaledRange(const Map& map, float zScale)
{
    // The iterators are dereferenced unconditionally, so the map must not be empty. The samples
    // must not be NaN either, since NaN breaks the ordering that the search depends on.
    const auto [lowest, highest] = std::minmax_element(map.heights.begin(), map.heights.end());
    return {scaledHeight(*lowest, zScale), scaledHeight(*highest, zScale)};
}

// Positions in the Z-up frame (x = column, y = n - 1 - row, z = height),
// whatever the file's frame.
std::vector<Point> zUpPositions(const ReadMesh& mesh, MeshFormat format, std::int32_t n)
{
    std::vector<Point> points;
    for (const Point& p : mesh.positions) {
        // STL files are already Z-up. In the other two formats the second coordinate is the height
        // and the third the row, so with n = 33 the point (4, 7.5, 10) becomes (4, 22, 7.5). The
        // mapping is a rotation and not a mirror image, so the winding of the triangles survives
        // and orientation can be used on the result.
        points.push_back(
            format == MeshFormat::stl ? p : Point{p[0], static_cast<float>(n - 1) - p[2], p[1]});
    }
    return points;
}

// Twice the signed area of abc seen from above: positive when counter-clockwise.
double orientation(const Point& a, const Point& b, const Point& c)
{
    // For a = (0, 0), b = (1, 0), c = (0, 1) this is 1 * 1 - 0 * 0 = 1. Corners on whole grid
    // coordinates make the result exact in double, which is why callers may compare areas and test
    // for zero without a tolerance. A vertical triangle gives zero.
    return (static_cast<double>(b[0]) - a[0]) * (static_cast<double>(c[1]) - a[1]) -
           (static_cast<double>(b[1]) - a[1]) * (static_cast<double>(c[0]) - a[0]);
}

using Triangle = std::array<std::uint32_t, 3>;

// The unit normal that follows from the winding, taken as the cross product of two edges. The
// triangle must have an area: a degenerate one has length 0 and would yield NaN.
Point faceNormal(const std::vector<Point>& points, const Triangle& t)
{
    const Point &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
    // Heights are widened before subtracting so that close values keep their difference; the
    // horizontal differences are between small whole numbers and are exact in float already.
    const std::array<double, 3> u = {b[0] - a[0], b[1] - a[1], static_cast<double>(b[2]) - a[2]};
    const std::array<double, 3> v = {c[0] - a[0], c[1] - a[1], static_cast<double>(c[2]) - a[2]};
    const std::array<double, 3> n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                     u[0] * v[1] - u[1] * v[0]};
    const double length = std::hypot(n[0], n[1], n[2]);
    return {static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
            static_cast<float>(n[2] / length)};
}

// Triangles by their corners' positions, each rotated to start at its least
// corner, sorted: equal when two files hold the same triangles, in any order.
std::vector<std::array<Point, 3>> triangleSet(const std::vector<Point>& points,
                                              const std::vector<Triangle>& triangles)
{
    // A vector and not a std::set, so a triangle written twice stays twice and makes the
    // comparison fail.
    std::vector<std::array<Point, 3>> set;
    for (const Triangle& t : triangles) {
        std::array<Point, 3> corners = {points[t[0]], points[t[1]], points[t[2]]};
        // Rotating, unlike sorting the corners, keeps the winding: (C, A, B) becomes (A, B, C),
        // but the flipped (C, B, A) becomes (A, C, B) and stays different.
        std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()),
                    corners.end());
        set.push_back(corners);
    }
    std::sort(set.begin(), set.end());
    return set;
}

// The pieces of a mesh by where their corners lie: the surface above the
// bottom, the walls reaching down to it, and the bottom itself.
struct Pieces {
    std::vector<Triangle> surface;
    std::vector<Triangle> walls;
    std::vector<Triangle> bottom;
};

// Without a bottom, every triangle counts as surface. With one, a corner belongs to the bottom
// when its height equals that float exactly, so callers have to compute the bottom with the same
// rounding as the file, and the surface must lie strictly above it.
Pieces splitPieces(const std::vector<Point>& points, const std::vector<Triangle>& triangles,
                   std::optional<float> bottom)
{
    Pieces pieces;
    for (const Triangle& t : triangles) {
        // Counts the corners on the bottom: none means surface, three means bottom, one or two
        // means wall. A wall rectangle cut along its diagonal gives one triangle of each of the
        // last two kinds.
        int low = 0;
        for (const std::uint32_t v : t) {
            low += bottom && points[v][2] == *bottom;
        }
        (low == 0 ? pieces.surface : low == 3 ? pieces.bottom : pieces.walls).push_back(t);
    }
    return pieces;
}

// The surface is a triangulation of the square: every triangle counter-
// clockwise from above, the areas adding up to the square's, every inner edge
// shared by exactly two triangles in opposite directions (so no T-junction),
// and the unshared edges running along the border, its whole length once.
void expectSurfaceCoversTheSquare(const std::vector<Point>& points,
                                  const std::vector<Triangle>& surface, std::int32_t n)
{
    // The ASSERTs below leave only this helper, not the test that called it, so a caller goes on
    // to its next check after a failure here.
    const double side = n - 1;
    double area = 0.0;
    // Edges are keyed by the positions of their ends and not by vertex index, so vertices that a
    // file repeats still match up. The direction is part of the key.
    std::map<std::pair<Point, Point>, int> edges;
    for (const Triangle& t : surface) {
        const double twice = orientation(points[t[0]], points[t[1]], points[t[2]]);
        ASSERT_GT(twice, 0.0) << "a triangle not facing up";
        area += twice / 2;
        for (int k = 0; k < 3; ++k) {
            // Each triangle enters its three edges in winding order. Two neighbours that both face
            // up run along their common edge in opposite directions and so fill two different
            // keys.
            ++edges[{points[t[k]], points[t[(k + 1) % 3]]}];
        }
    }
    // Exact equality is right here: with whole-number corners each area is a multiple of one half.
    // A map of size 2 gives 0.5 + 0.5 = 1.
    EXPECT_EQ(area, side * side);
    double border = 0.0;
    for (const auto& [edge, count] : edges) {
        // A second use in the same direction means that two triangles overlap or that one is wound
        // the wrong way.
        ASSERT_EQ(count, 1) << "an edge used twice in one direction";
        const auto& [a, b] = edge;
        // The opposite edge exists, so this one is shared and inside the surface. Where a long
        // edge meets two shorter ones, none of the three finds its opposite, and they fall through
        // to the border check and fail there.
        if (edges.count({b, a}) == 1) {
            continue;
        }
        // Both ends must lie on the same side of the square. Testing each end alone would accept a
        // cut across a corner.
        const bool alongBorder = (a[0] == b[0] && (a[0] == 0 || a[0] == side)) ||
                                 (a[1] == b[1] && (a[1] == 0 || a[1] == side));
        ASSERT_TRUE(alongBorder) << "an unshared edge inside the square: (" << a[0] << ", " << a[1]
                                 << ") to (" << b[0] << ", " << b[1] << ")";
        // Edges that got this far run along one axis, so one of the two terms is zero and the sum
        // is the edge's length. For size 2, four edges of length 1 give the perimeter of 4.
        border += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]);
    }
    EXPECT_EQ(border, 4 * side);
}

// A closed solid: with corners welded by position, every edge in exactly two
// triangles, once in each direction; the volume positive (outward faces) and
// equal to the volume between the surface and the bottom.
void expectClosedOutwardSolid(const std::vector<Point>& points,
                              const std::vector<Triangle>& triangles, float bottom)
{
    std::map<Point, std::uint32_t> weld;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    double volume = 0.0;
    for (const Triangle& t : triangles) {
        std::array<std::uint32_t, 3> ids{};
        for (int k = 0; k < 3; ++k) {
            // The map's size is read before the insertion, so a new position gets the next free
            // number, while a known position keeps its old one and first->second returns that. STL
            // corners and split vertices at one place thereby become a single id.
            ids[k] =
                weld.emplace(points[t[k]], static_cast<std::uint32_t>(weld.size())).first->second;
        }
        for (int k = 0; k < 3; ++k) {
            ++edges[{ids[k], ids[(k + 1) % 3]}];
        }
        const Point &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
        // Relative to the bottom plane, so that the sum does not lose digits.
        const double az = a[2] - static_cast<double>(bottom),
                     bz = b[2] - static_cast<double>(bottom),
                     cz = c[2] - static_cast<double>(bottom);
        // The signed volume of the tetrahedron between the triangle and the origin on the bottom
        // plane, a . (b x c) / 6. Triangles lying in the bottom contribute nothing, and a solid
        // wound inside out sums to a negative volume.
        volume += (a[0] * (static_cast<double>(b[1]) * cz - bz * c[1]) -
                   a[1] * (static_cast<double>(b[0]) * cz - bz * c[0]) +
                   az * (static_cast<double>(b[0]) * c[1] - static_cast<double>(b[1]) * c[0])) /
                  6.0;
    }
    for (const auto& [edge, count] : edges) {
        // Checked before the opposite edge, since the lookup below only asks whether that edge
        // exists and not how often it was used.
        ASSERT_EQ(count, 1) << "an edge used twice in one direction";
        ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << "an open edge";
    }
    // The same volume found a second way, from the surface alone: the ground area of each triangle
    // times its mean height above the bottom. Walls or a bottom in the wrong place make the two
    // results disagree.
    double prism = 0.0;
    for (const Triangle& t : splitPieces(points, triangles, bottom).surface) {
        const Point &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
        prism +=
            orientation(a, b, c) / 2 * ((a[2] + static_cast<double>(b[2]) + c[2]) / 3 - bottom);
    }
    EXPECT_GT(volume, 0.0);
    // The tolerance is relative, so it works for tiny and large solids alike. It supposes a
    // positive prism, which holds when the surface lies above the bottom.
    EXPECT_NEAR(volume, prism, 1e-9 * prism);
}

// The largest vertical distance between each sample's scaled height and the
// written surface, found by locating the sample in a surface triangle
// (integer barycentric weights, exact) and interpolating its corners.
double measuredError(const Map& map, float zScale, const std::vector<Point>& points,
                     const std::vector<Triangle>& surface)
{
    const std::int32_t n = map.size;
    // -1 marks a sample that no triangle has reached. Real deviations are absolute values and
    // cannot be negative, so the marker is unambiguous.
    std::vector<double> deviation(map.heights.size(), -1.0);
    for (const Triangle& t : surface) {
        const Point &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
        // Truncation loses nothing because surface vertices sit on samples and have whole-number x
        // and y. Callers pass the surface piece only; walls have no ground area, and dividing by
        // that would fail.
        const auto corner = [](const Point& p) {
            return std::array<std::int64_t, 2>{static_cast<std::int64_t>(p[0]),
                                               static_cast<std::int64_t>(p[1])};
        };
        const auto pa = corner(a), pb = corner(b), pc = corner(c);
        // Twice the signed area of the triangle u, v, (x, y) in integers: positive to the left of
        // the line from u to v, zero on it.
        const auto weight = [](const std::array<std::int64_t, 2>& u,
                               const std::array<std::int64_t, 2>& v, std::int64_t x,
                               std::int64_t y) {
            return (v[0] - u[0]) * (y - u[1]) - (v[1] - u[1]) * (x - u[0]);
        };
        // The three weights of a point add up to this total. For a = (0, 0), b = (2, 0), c = (0,
        // 2) it is 4, and the point (1, 0) gets wa = 2, wb = 2, wc = 0, so its height is the mean
        // of a and b.
        const std::int64_t total = weight(pa, pb, pc[0], pc[1]);
        // Visits the samples in the triangle's bounding box and keeps those inside. The cost is
        // the sum of the box areas, which is acceptable for the small maps that are measured this
        // way.
        for (std::int64_t x = std::min({pa[0], pb[0], pc[0]}); x <= std::max({pa[0], pb[0], pc[0]});
             ++x) {
            for (std::int64_t y = std::min({pa[1], pb[1], pc[1]});
                 y <= std::max({pa[1], pb[1], pc[1]}); ++y) {
                // Each weight comes from the edge opposite its corner, taken in winding order, so
                // the three are non-negative together only inside a counter-clockwise triangle or
                // on its edge.
                const std::int64_t wa = weight(pb, pc, x, y), wb = weight(pc, pa, x, y),
                                   wc = weight(pa, pb, x, y);
                // Zero is let through, so samples on an edge or a corner are measured in every
                // triangle that touches them and do not fall between two.
                if (wa < 0 || wb < 0 || wc < 0) {
                    continue;
                }
                const double surfaceHeight =
                    (static_cast<double>(wa) * a[2] + static_cast<double>(wb) * b[2] +
                     static_cast<double>(wc) * c[2]) /
                    static_cast<double>(total);
                const auto row = static_cast<std::int32_t>(n - 1 - y);
                // Uses the scaled float that the mesh is built from, so rounding the height to
                // float does not count as simplification error.
                const double sample =
                    scaledHeight(map.at(row, static_cast<std::int32_t>(x)), zScale);
                double& d = deviation[static_cast<std::size_t>(row) * static_cast<std::size_t>(n) +
                                      static_cast<std::size_t>(x)];
                // A sample on a shared edge is met more than once; the largest deviation found is
                // the one that counts.
                d = std::max(d, std::abs(surfaceHeight - sample));
            }
        }
    }
    // Exact comparison works because the marker is either untouched or replaced by a value of at
    // least zero. This also catches a surface that leaves part of the map bare, which the maximum
    // alone would hide.
    EXPECT_EQ(std::count(deviation.begin(), deviation.end(), -1.0), 0)
        << "samples outside the mesh";
    return *std::max_element(deviation.begin(), deviation.end());
}

// Horn's slopes written out again, apart from the library: the normal that a
// surface vertex of sample (row, column) must carry, in the Y-up frame.
Point expectedNormal(const Map& map, std::int32_t row, std::int32_t column, float zScale)
{
    // Indices beyond the edge are clamped, so a border sample stands in for its missing neighbour.
    // On a plane rising 1 per column, column 0 then gives 4 * (1 - 0) / 8 = 0.5, half the true
    // slope.
    const auto z = [&](std::int32_t i, std::int32_t j) {
        return static_cast<double>(
                   map.at(std::clamp(i, 0, map.size - 1), std::clamp(j, 0, map.size - 1))) *
               zScale;
    };
    const std::int32_t i = row, j = column;
    // The weights 1, 2, 1 add up to 4 and the two columns lie 2 apart, hence the division by 8. A
    // plane rising 1 per column gives (4 * 1 + 4 * 1) / 8 = 1 away from the border.
    const double east = (z(i - 1, j + 1) + 2 * z(i, j + 1) + z(i + 1, j + 1) - z(i - 1, j - 1) -
                         2 * z(i, j - 1) - z(i + 1, j - 1)) /
                        8;
    // Rows grow southwards, so this is the rise towards the south; ground rising to the north
    // gives a negative value.
    const double south = (z(i + 1, j - 1) + 2 * z(i + 1, j) + z(i + 1, j + 1) - z(i - 1, j - 1) -
                          2 * z(i - 1, j) - z(i - 1, j + 1)) /
                         8;
    const double length = std::sqrt(1 + east * east + south * south);
    // In this frame x points east, y up and z south. Slopes of 1 east and -0.5 south have length
    // 1.5 and give (-1, 1, 0.5) / 1.5.
    return {static_cast<float>(-east / length), static_cast<float>(1 / length),
            static_cast<float>(-south / length)};
}

// One run of the tool with what it wrote: mesh is in the file's own frame, points holds the same
// vertices in the same order turned to Z-up, so the triangle indices fit both.
struct Written {
    ProcessResult run;
    ReadMesh mesh;
    std::vector<Point> points; // Z-up
};

// Writes the map, runs the tool on it and reads the result back. A failed run is recorded as a
// test failure and returns with mesh and points empty.
Written meshMap(const TemporaryDirectory& dir, const Map& map, const std::string& name,
                std::vector<std::string> options = {})
{
    const std::string input = writeMap(dir, map);
    const std::string output = dir.path() / name;
    std::vector<std::string> args = {input, output};
    args.insert(args.end(), options.begin(), options.end());
    Written written;
    written.run = meshTool(args);
    EXPECT_EQ(written.run.status, 0) << written.run.err;
    // A successful run has to be silent on standard error, so a stray warning fails every test
    // that comes through here.
    EXPECT_EQ(written.run.err, "");
    if (written.run.status == 0) {
        written.mesh = readMeshFile(output);
        // The name must carry one of the known extensions, because the looked-up format is
        // dereferenced without a check. The conversion takes one unit per sample; under another
        // spacing only STL positions, which it leaves untouched, still make sense.
        written.points = zUpPositions(written.mesh, *meshFormatOfExtension(name), map.size);
    }
    return written;
}

// Reads the error that the run reported. A missing line gives -1, which no real error can equal,
// so comparisons with a measured error fail and do not pass by accident.
double reportedError(const ProcessResult& run)
{
    const std::size_t at = run.out.find("Max error: ");
    // 11 is the length of the label with its trailing space. The number parser stops at the line
    // break, so later lines of the report do no harm.
    return at == std::string::npos ? -1.0 : std::stod(run.out.substr(at + 11));
}

// ---------------------------------------------------------------------------
// The argument parser, without a process.

std::variant<MeshRequest, Refusal> parse(std::vector<std::string> args)
{
    // Taking the vector by value lets the tests pass a braced list of strings directly.
    return heightmap_tools::parseMeshArguments(args);
}

TEST(MeshArguments, UsageForMissingOrExtraPaths)
{
    // The last case shows that "--" ends the options: what follows counts as paths, which makes
    // four of them. Read as an option, --base 1 would have left two paths and a valid request.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"map.bin"},
        {"map.bin", "a.glb", "b.glb"},
        {"map.bin", "--triangles", "a.glb"}, // the value taken, one path left
        {"map.bin", "--", "a.glb", "--base", "1"},
    };
    for (const auto& args : cases) {
        const auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << ::testing::PrintToString(args);
        // The usage flag separates a wrong number of paths, which prints the usage text, from a
        // bad value, which has a message of its own.
        EXPECT_TRUE(std::get<Refusal>(parsed).usage) << ::testing::PrintToString(args);
    }
}

TEST(MeshArguments, EveryValueParsedInFull)
{
    struct Case {
        std::string option;
        std::string text;
        std::string message;
    };
    std::vector<Case> cases;
    // Besides signs, words and trailing text this tries the limits of double: 1e999 overflows,
    // 1e-400 underflows to nothing and 1e-310 is subnormal. Zero is missing from the list because
    // it is a valid bound.
    for (const std::string text :
         {"-1", "-0.001", "nan", "inf", "-inf", "1e999", "1e-400", "1e-310", "0.5x", "", " 1",
          "+-1", "0x10", "abc"}) {
        cases.push_back({"--max-error", text, "Invalid max error: " + text});
    }
    // The smallest count accepted is 2, so 0 and 1 are refused. 18446744073709551616 is 2^64, one
    // more than 64 bits can hold, and must not wrap round to 0.
    for (const std::string text :
         {"0", "1", "-2", "2.5", "1e3", "18446744073709551616", "++5", "-0", " 7", "7 ", ""}) {
        cases.push_back({"--triangles", text, "Invalid triangle count: " + text});
    }
    // The z scale is stored as a float, so the limits tried are those of float: 1e39 overflows,
    // 1e-50 becomes zero and 1e-40 is subnormal, although a double holds all three.
    for (const std::string text :
         {"0", "-0", "-2", "nan", "inf", "1e39", "1e-50", "1e-40", "0x1p-3", "2x", ""}) {
        cases.push_back({"--z-scale", text, "Invalid z scale: " + text});
    }
    // A base must have a positive depth, so both zeros are refused here, whereas --max-error takes
    // them.
    for (const std::string text : {"0", "-0", "-1", "nan", "inf", "1e400", "1m", ""}) {
        cases.push_back({"--base", text, "Invalid base: " + text});
    }
    for (const Case& c : cases) {
        // Both paths are valid and the option comes last, so the value is the only thing left to
        // refuse. The message must repeat the text as typed, including leading spaces and the
        // empty string.
        const auto parsed = parse({"map.bin", "out.glb", c.option, c.text});
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << c.option << " " << c.text;
        EXPECT_FALSE(std::get<Refusal>(parsed).usage);
        EXPECT_EQ(std::get<Refusal>(parsed).message, c.message);
    }
}

TEST(MeshArguments, OptionsAnywhereAndTheFormatFromTheExtensionInAnyCase)
{
    // Options stand before, between and after the paths, the extension is in capitals, and
    // --max-error comes twice.
    const auto parsed = parse({"--z-scale", "2.5", "map.bin", "--triangles", "100", "Terrain.GLB",
                               "--max-error", "0.05", "--base", "3", "--max-error", "-0"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(parsed));
    const MeshRequest& request = std::get<MeshRequest>(parsed);
    EXPECT_EQ(request.inputFile, "map.bin");
    EXPECT_EQ(request.meshFile, "Terrain.GLB");
    EXPECT_EQ(request.format, MeshFormat::glb);
    EXPECT_EQ(request.zScale, 2.5f);
    EXPECT_EQ(request.maxTriangles, 100u);
    ASSERT_TRUE(request.maxError.has_value()); // the later one wins, -0 as 0
    EXPECT_EQ(*request.maxError, 0.0);
    // Needed beside the comparison above, because -0.0 == 0.0 is true and a kept minus sign would
    // go unnoticed.
    EXPECT_FALSE(std::signbit(*request.maxError));
    EXPECT_EQ(request.base, 3.0);

    // The directory has a dot in its name too; only the one in the file name decides the format.
    const auto defaults = parse({"map.bin", "dir.v2/out.Stl"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(defaults));
    EXPECT_EQ(std::get<MeshRequest>(defaults).format, MeshFormat::stl);
    // Options not given stay empty and are not filled with a default here, so "no bound given" can
    // be told from an explicit zero.
    EXPECT_FALSE(std::get<MeshRequest>(defaults).maxError);
    EXPECT_FALSE(std::get<MeshRequest>(defaults).maxTriangles);
    EXPECT_FALSE(std::get<MeshRequest>(defaults).base);
    EXPECT_EQ(std::get<MeshRequest>(defaults).zScale, 1.0f);
    // 18446744073709551615 is 2^64 - 1, the largest count that fits, just below the value refused
    // in the test above.
    const auto obj = parse({"map.bin", "m.obj", "--triangles", "18446744073709551615"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(obj));
    EXPECT_EQ(std::get<MeshRequest>(obj).format, MeshFormat::obj);
    EXPECT_EQ(std::get<MeshRequest>(obj).maxTriangles, std::numeric_limits<std::uint64_t>::max());
}

TEST(MeshArguments, UnknownFormats)
{
    // Only the last extension of the file name counts, so "dir.glb/out" and "out.glb.bak" are
    // refused, as is a bare "glb". The bad --max-error value shows the precedence: the format is
    // reported first.
    for (const std::string path :
         {"out.ply", "out", "out.glb.bak", "out.", "out.gltf", "glb", "dir.glb/out", "out.stla"}) {
        const auto parsed = parse({"map.bin", path, "--max-error", "nonsense"});
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << path;
        EXPECT_EQ(std::get<Refusal>(parsed).message,
                  "Unknown mesh format: " + path + " (use .glb, .obj or .stl)");
    }
}

// ---------------------------------------------------------------------------
// The mesh model and the writers, without a process.

TEST(MeshModel, PlaneNormalsAndPixelCentreTexcoords)
{
    // h = 0.5 column - 0.25 row: rising eastwards and northwards.
    Map plane{5, {}};
    // Filled row by row, the order that Map::at expects. The heights run from -1 in the south-west
    // corner to 2 in the north-east.
    for (std::int32_t i = 0; i < 5; ++i) {
        for (std::int32_t j = 0; j < 5; ++j) {
            plane.heights.push_back(0.5f * static_cast<float>(j) - 0.25f * static_cast<float>(i));
        }
    }
    const Terrain terrain = terrainOf(plane);
    const MeshModel model =
        buildMeshModel(terrain, gridMesh(terrain), {MeshFrame::yUp, 2.0f, true, {}});
    ASSERT_EQ(model.vertexCount(), 25u);
    for (std::size_t v = 0; v < 25; ++v) {
        const float x = model.positions[3 * v], y = model.positions[3 * v + 1],
                    z = model.positions[3 * v + 2];
        // Row and column are recovered from the vertex itself, so the test does not depend on the
        // order in which the model stores its vertices.
        const auto row = static_cast<std::int32_t>(z), column = static_cast<std::int32_t>(x);
        EXPECT_EQ(y, scaledHeight(plane.at(row, column), 2.0f));
        // Texture coordinates point at the middle of a pixel: of five columns, the first gets 0.1
        // and the last 0.9, not 0 and 1.
        EXPECT_EQ(model.texcoords[2 * v], static_cast<float>((column + 0.5) / 5));
        EXPECT_EQ(model.texcoords[2 * v + 1], static_cast<float>((row + 0.5) / 5));
        // Border vertices are left out because clamped neighbours flatten the slope there, so
        // their normals are not those of the plane.
        if (row > 0 && row < 4 && column > 0 && column < 4) {
            // Slope 1 eastwards and 0.5 northwards: the normal (-1, -0.5, 1) / 1.5, turned to y up.
            EXPECT_NEAR(model.normals[3 * v], -1 / 1.5, 1e-7);
            EXPECT_NEAR(model.normals[3 * v + 1], 1 / 1.5, 1e-7);
            EXPECT_NEAR(model.normals[3 * v + 2], 0.5 / 1.5, 1e-7);
        }
    }
    // At a z scale of 2 the heights -1 and 2 become -2 and 4; x and z run from 0 to 4 over the
    // five samples.
    EXPECT_EQ(model.bounds.min, (std::array<float, 3>{0.0f, -2.0f, 0.0f}));
    EXPECT_EQ(model.bounds.max, (std::array<float, 3>{4.0f, 4.0f, 4.0f}));
}

TEST(MeshModel, GpuOrderKeepsEveryTriangle)
{
    const Map map = roughMap(33);
    const Terrain terrain = terrainOf(map);
    const MeshModelOptions options{MeshFrame::yUp, 1.0f, true, -30.0f};
    const MeshModel plain = buildMeshModel(terrain, gridMesh(terrain), options);
    // orderForGpu rearranges the model in place, so the original is kept for the comparison.
    MeshModel ordered = plain;
    orderForGpu(ordered);
    ASSERT_EQ(ordered.vertexCount(), plain.vertexCount());
    // Guards the test itself: if the order did not change, the comparison below would hold without
    // proving anything.
    EXPECT_NE(ordered.indices, plain.indices);
    // The same triangles with the same corners, positions, normals and uvs.
    const auto corners = [](const MeshModel& m) {
        // Each corner is spelled out as eight floats, three of position, three of normal and two
        // of texture coordinate, so renumbered vertices still compare equal, while a normal or uv
        // attached to the wrong vertex does not.
        std::vector<std::array<std::array<float, 8>, 3>> set;
        for (std::size_t t = 0; t < m.triangleCount(); ++t) {
            std::array<std::array<float, 8>, 3> triangle{};
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t v = m.indices[3 * t + k];
                triangle[k] = {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2],
                               m.normals[3 * v],   m.normals[3 * v + 1],   m.normals[3 * v + 2],
                               m.texcoords[2 * v], m.texcoords[2 * v + 1]};
            }
            // The corners are rotated to a fixed start and not sorted, so a triangle whose winding
            // was reversed would be noticed.
            std::rotate(triangle.begin(), std::min_element(triangle.begin(), triangle.end()),
                        triangle.end());
            set.push_back(triangle);
        }
        std::sort(set.begin(), set.end());
        return set;
    };
    EXPECT_EQ(corners(ordered), corners(plain));
}

// A two-row strip of `vertices` vertices, one unit apart, as a model.
MeshModel strip(std::uint32_t vertices)
{
    MeshModel model;
    // The upper row takes the odd vertex. Five vertices give three above, numbered 0 to 2, and two
    // below, numbered 3 and 4.
    const std::uint32_t top = vertices / 2 + vertices % 2;
    for (std::uint32_t v = 0; v < vertices; ++v) {
        const bool upper = v < top;
        const auto x = static_cast<float>(upper ? v : v - top);
        model.positions.insert(model.positions.end(), {x, 0.0f, upper ? 0.0f : 1.0f});
        model.normals.insert(model.normals.end(), {0.0f, 1.0f, 0.0f});
        model.texcoords.insert(model.texcoords.end(),
                               {x / static_cast<float>(top), upper ? 0.0f : 1.0f});
    }
    const std::uint32_t bottomCount = vertices - top;
    for (std::uint32_t k = 0; k + 1 < top; ++k) {
        // The two conditions stop the lower row from being overrun when it is one shorter. Five
        // vertices give (0, 3, 1), (1, 3, 4) and (1, 4, 2): two triangles fewer than vertices,
        // wound so that they face up like the normals.
        if (k < bottomCount) {
            model.indices.insert(model.indices.end(), {k, top + k, k + 1});
        }
        if (k + 1 < bottomCount) {
            model.indices.insert(model.indices.end(), {k + 1, top + k, top + k + 1});
        }
    }
    // Written by hand, so it must follow the positions above: x ends at top - 1, y is flat and z
    // runs from 0 to 1.
    model.bounds = {{0.0f, 0.0f, 0.0f}, {static_cast<float>(top - 1), 0.0f, 1.0f}};
    return model;
}

TEST(GlbWriter, SixteenBitIndicesUpTo65535Vertices)
{
    TemporaryDirectory dir;
    // With 65536 vertices the largest index would be 65535, which glTF reserves in 16-bit indices
    // as the primitive restart value. The wider type therefore starts one vertex earlier than the
    // range of 16 bits suggests.
    for (const auto& [vertices, bits] : {std::pair{65535u, 16}, std::pair{65536u, 32}}) {
        const MeshModel model = strip(vertices);
        const std::string path = dir.path() / ("strip" + std::to_string(vertices) + ".glb");
        ASSERT_EQ(writeGlb(path, model, "heightmap_to_mesh 1.0.0"), WriteStatus::written);
        expectValidGlb(path);
        const ReadMesh read = readGlb(path);
        EXPECT_EQ(read.indexBits, bits);
        EXPECT_EQ(read.positions.size(), vertices);
        EXPECT_EQ(read.triangles.size(), model.triangleCount());
        // The size predicted from the summary must equal the size on disk, because the limit check
        // works from the prediction before a file exists.
        EXPECT_EQ(read.fileBytes, glbFileSize(model.summary(), "heightmap_to_mesh 1.0.0"));
    }
}

TEST(MeshWriters, SizeLimitsSayWhichAndByHowMuch)
{
    // STL stores its triangle count in 32 bits, so 4294967295 is the last count that fits and the
    // next one must be refused.
    EXPECT_EQ(stlSizeProblem(0xFFFFFFFFu), std::nullopt);
    EXPECT_EQ(stlSizeProblem(0x100000000u),
              "Mesh too large for .stl: 4294967296 triangles, 1 over the format's limit of "
              "4294967295 (2^32 - 1)");
    EXPECT_EQ(stlSizeProblem(4295161910u),
              "Mesh too large for .stl: 4295161910 triangles, 194615 over the format's limit of "
              "4294967295 (2^32 - 1)");

    // 32 bytes per vertex and 12 per triangle beside a header of a few
    // hundred bytes: find the largest triangle count that still fits.
    MeshSummary summary{100000, 0, true, {{0, 0, 0}, {4096, 30, 4096}}, std::nullopt};
    // Starts a little too high, since the header is not yet counted, and the loop then steps down.
    // Twelve bytes per triangle means 32-bit indices, which 100000 vertices require.
    summary.triangles = (kMaxGlbBytes - 32 * summary.vertices) / 12;
    while (glbFileSize(summary, "g") > kMaxGlbBytes) {
        --summary.triangles;
    }
    EXPECT_EQ(glbSizeProblem(summary, "g"), std::nullopt);
    // One triangle more is the smallest mesh that does not fit, so both sides of the limit are
    // tested next to each other.
    ++summary.triangles;
    const std::uint64_t bytes = glbFileSize(summary, "g");
    ASSERT_GT(bytes, kMaxGlbBytes);
    EXPECT_EQ(glbSizeProblem(summary, "g"),
              "Mesh too large for .glb: " + std::to_string(bytes) + " bytes, " +
                  std::to_string(bytes - kMaxGlbBytes) +
                  " over the format's limit of 4294967295 bytes (4 GiB - 1)");
    // The binary data alone: positions, normals, texture coordinates, 32-bit indices.
    EXPECT_LT(bytes - (32 * summary.vertices + 12 * summary.triangles), 1000u);
}

// ---------------------------------------------------------------------------
// The tool's files read back.

TEST(HeightmapToMesh, EveryFormatHoldsTheSameTrianglesInItsFrame)
{
    const Map map = literalMap(33, 20.0f);
    const std::vector<std::vector<std::string>> optionSets = {
        {"--max-error", "0.1"}, {"--max-error", "0.1", "--z-scale", "3", "--base", "2.5"}};
    for (const auto& options : optionSets) {
        SCOPED_TRACE(::testing::PrintToString(options));
        TemporaryDirectory dir;
        // Only the second option set has more than two entries, so its length tells whether the z
        // scale of 3 and the base are in play.
        const float zScale = options.size() > 2 ? 3.0f : 1.0f;
        std::vector<std::vector<std::array<Point, 3>>> sets;
        for (const std::string name : {"m.glb", "m.obj", "m.stl"}) {
            SCOPED_TRACE(name);
            const Written written = meshMap(dir, map, name, options);
            const ReadMesh& mesh = written.mesh;
            // Every vertex above its sample: x the column, the row from the
            // frame, the height scaled (or at the bottom, below the lowest).
            const std::optional<float> bottom =
                options.size() > 2 ? std::optional<float>(static_cast<float>(
                                         static_cast<double>(scaledRange(map, zScale).first) - 2.5))
                                   : std::nullopt;
            for (const Point& p : written.points) {
                // The middle of the square is allowed as a bottom vertex because for an even size
                // it falls between samples: a 2 x 2 map has it at 0.5.
                const double middle = (map.size - 1) / 2.0;
                if (bottom && p[2] == *bottom) {
                    EXPECT_TRUE((p[0] == std::floor(p[0]) && p[1] == std::floor(p[1])) ||
                                (p[0] == middle && p[1] == middle));
                    // Vertices on the bottom have no sample of their own, so the height check
                    // below does not apply to them.
                    continue;
                }
                ASSERT_EQ(p[0], std::floor(p[0]));
                ASSERT_EQ(p[1], std::floor(p[1]));
                ASSERT_TRUE(p[0] >= 0 && p[0] < map.size && p[1] >= 0 && p[1] < map.size);
                const auto row = static_cast<std::int32_t>(map.size - 1 - p[1]);
                // Exact equality: simplification may drop samples but must not move the ones it
                // keeps, and the text of an .obj has to read back to the same float.
                ASSERT_EQ(p[2], scaledHeight(map.at(row, static_cast<std::int32_t>(p[0])), zScale));
            }
            sets.push_back(triangleSet(written.points, mesh.triangles));
            EXPECT_EQ(written.run.out.substr(0, written.run.out.find('\n') + 1),
                      "Wrote " + (dir.path() / name).string() + " (" +
                          std::to_string(mesh.positions.size()) + " vertices, " +
                          std::to_string(mesh.triangles.size()) + " triangles)\n");
        }
        // Together the two comparisons tie the three formats to one mesh, including the winding,
        // once each has been turned to the same frame.
        EXPECT_EQ(sets[0], sets[1]);
        EXPECT_EQ(sets[0], sets[2]);
    }
}

TEST(HeightmapToMesh, NormalsAndTexcoordsOfTheSurfaceWallsAndBottom)
{
    const Map map = roughMap(17);
    const float zScale = 1.5f;
    // Subtracted in double and rounded to float once. The bottom is later matched by exact
    // equality, so another order of rounding could sort walls and bottom wrongly.
    const float bottom =
        static_cast<float>(static_cast<double>(scaledRange(map, zScale).first) - 4.0);
    // STL is not in the list because it stores one normal per triangle and has no texture
    // coordinates.
    for (const std::string name : {"m.glb", "m.obj"}) {
        SCOPED_TRACE(name);
        TemporaryDirectory dir;
        const Written written =
            meshMap(dir, map, name, {"--max-error", "0.3", "--z-scale", "1.5", "--base", "4"});
        const ReadMesh& mesh = written.mesh;
        ASSERT_EQ(mesh.normals.size(), mesh.positions.size());
        ASSERT_EQ(mesh.texcoords.size(), mesh.positions.size());
        const Pieces pieces = splitPieces(written.points, mesh.triangles, bottom);
        // Split vertices: each belongs to one piece only.
        std::map<std::uint32_t, int> pieceOf;
        for (const auto& [piece, triangles] :
             {std::pair{0, &pieces.surface}, std::pair{1, &pieces.walls},
              std::pair{2, &pieces.bottom}}) {
            for (const Triangle& t : *triangles) {
                for (const std::uint32_t v : t) {
                    // emplace leaves an existing entry alone and returns it, so the first triangle
                    // to use a vertex settles its piece and any later use from another piece
                    // fails. Sharing would force one normal onto two faces that meet at a sharp
                    // edge.
                    ASSERT_EQ(pieceOf.emplace(v, piece).first->second, piece)
                        << "a vertex shared by two pieces";
                }
            }
        }
        const double side = map.size - 1;
        for (const auto& [v, piece] : pieceOf) {
            const Point& p = written.points[v];
            const Point& normal = mesh.normals[v];
            EXPECT_NEAR(std::hypot(normal[0], normal[1], normal[2]), 1.0, 1e-6);
            // The row is recovered from the flipped y: on a map of 17, y = 16 is row 0, the
            // northern edge.
            const auto row = static_cast<std::int32_t>(std::lround(side - p[1]));
            const auto column = static_cast<std::int32_t>(std::lround(p[0]));
            // glTF's v grows down the image, OBJ's up it.
            const float u = static_cast<float>((p[0] + 0.5) / map.size);
            // Walls and bottom use the same formula as the surface, so a vertex on the bottom
            // carries the texture coordinate of the place straight above it.
            const float v0 = static_cast<float>((side - p[1] + 0.5) / map.size);
            EXPECT_EQ(mesh.texcoords[v][0], u);
            EXPECT_EQ(mesh.texcoords[v][1], name == "m.obj" ? 1.0f - v0 : v0);
            if (piece == 0) {
                const Point expected = expectedNormal(map, row, column, zScale);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(normal[k], expected[k], 2e-7);
                }
            } else if (piece == 2) {
                EXPECT_EQ(normal, (Point{0.0f, -1.0f, 0.0f}));
            } else {
                // Outwards, flat: west -x, east +x, north -z, south +z (y up).
                const bool west = p[0] == 0, east = p[0] == side, north = p[1] == side,
                           south = p[1] == 0;
                // The normal chooses which side to check, because a corner lies on two walls: at
                // (0, 0) both the west and the south normal are right. The last branch also
                // rejects a normal that is none of the four.
                EXPECT_TRUE(normal == (Point{-1, 0, 0})   ? west
                            : normal == (Point{1, 0, 0})  ? east
                            : normal == (Point{0, 0, -1}) ? north
                                                          : normal == (Point{0, 0, 1}) && south)
                    << "(" << normal[0] << ", " << normal[1] << ", " << normal[2] << ") at ("
                    << p[0] << ", " << p[1] << ")";
            }
        }
    }
}

TEST(HeightmapToMesh, SurfaceCoversTheSquareAndFacesUp)
{
    struct Case {
        std::int32_t size;
        float amplitude;
        std::vector<std::string> options;
    };
    // Covers the smallest map, a flat one, an unsimplified grid, a cap on the count and a bound so
    // loose that it no longer limits anything.
    const std::vector<Case> cases = {
        {2, 20.0f, {}},
        {3, -7.25f, {"--max-error", "0"}},
        {17, 20.0f, {}},
        {17, 0.0f, {}},
        {65, -7.25f, {"--max-error", "0.5"}},
        {65, 20.0f, {"--triangles", "40"}},
        {33, 20.0f, {"--max-error", "1e9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.amplitude) + " " +
                     ::testing::PrintToString(c.options));
        for (const std::string name : {"m.glb", "m.stl"}) {
            TemporaryDirectory dir;
            const Written written = meshMap(dir, literalMap(c.size, c.amplitude), name, c.options);
            expectSurfaceCoversTheSquare(written.points, written.mesh.triangles, c.size);
            if (name == "m.stl") {
                // Each stored face normal is the unit normal of its winding, pointing up.
                for (std::size_t t = 0; t < written.mesh.triangles.size(); ++t) {
                    const Point expected = faceNormal(written.points, written.mesh.triangles[t]);
                    for (int k = 0; k < 3; ++k) {
                        ASSERT_NEAR(written.mesh.normals[t][k], expected[k], 1e-6);
                    }
                    EXPECT_GT(written.mesh.normals[t][2], 0.0f);
                }
            }
        }
    }
}

TEST(HeightmapToMesh, BaseClosesTheSolidWithItsBottomAtTheStatedHeight)
{
    struct Case {
        Map map;
        // Kept as text so that the tool gets exactly what the test then parses for its own
        // calculation of the bottom.
        std::string zScale;
        std::string depth;
    };
    const std::vector<Case> cases = {
        {literalMap(2, 20.0f), "1", "1"},
        {literalMap(17, 0.0f), "1", "0.5"},
        {literalMap(33, -7.25f), "2", "10"},
        {roughMap(33), "0.5", "0.125"},
    };
    for (const Case& c : cases) {
        for (const std::string name : {"m.glb", "m.obj", "m.stl"}) {
            SCOPED_TRACE(std::to_string(c.map.size) + " " + c.zScale + " " + c.depth + " " + name);
            TemporaryDirectory dir;
            const Written written =
                meshMap(dir, c.map, name, {"--z-scale", c.zScale, "--base", c.depth});
            const float zScale = std::stof(c.zScale);
            const float bottom = static_cast<float>(
                static_cast<double>(scaledRange(c.map, zScale).first) - std::stod(c.depth));
            const auto lowest =
                std::min_element(written.points.begin(), written.points.end(),
                                 [](const Point& a, const Point& b) { return a[2] < b[2]; });
            // The bottom must be exactly the lowest scaled height less the depth, neither above it
            // nor with anything below.
            EXPECT_EQ((*lowest)[2], bottom);
            const Pieces pieces = splitPieces(written.points, written.mesh.triangles, bottom);
            // The surface has to cover the square by itself, and only then do walls and bottom
            // have to close it; a closed solid alone could hide a surface folded over its edge.
            expectSurfaceCoversTheSquare(written.points, pieces.surface, c.map.size);
            expectClosedOutwardSolid(written.points, written.mesh.triangles, bottom);
            for (const Triangle& t : pieces.bottom) {
                EXPECT_LT(
                    orientation(written.points[t[0]], written.points[t[1]], written.points[t[2]]),
                    0.0)
                    << "a bottom triangle not facing down";
            }
            for (const Triangle& t : pieces.walls) {
                // Exactly zero and not nearly, since the corners of a wall have whole-number
                // coordinates and share one line seen from above.
                EXPECT_EQ(
                    orientation(written.points[t[0]], written.points[t[1]], written.points[t[2]]),
                    0.0)
                    << "a wall that is not vertical";
            }
        }
    }
}

TEST(HeightmapToMesh, TheBoundHoldsAtEverySampleOfTheWrittenFile)
{
    struct Case {
        Map map;
        std::vector<std::string> options;
        double maxError;
        float zScale;
    };
    const Map terrain = literalMap(65, 20.0f);
    const auto [lowest, highest] = scaledRange(terrain, 1.0f);
    // Without --max-error the bound is a thousandth of the scaled height range, so a range of 20
    // would allow 0.02. maxError and zScale repeat the options by hand and must be kept in step
    // with them.
    const std::vector<Case> cases = {
        {terrain, {}, (static_cast<double>(highest) - lowest) / 1000, 1.0f},
        {terrain, {"--max-error", "0.5"}, 0.5, 1.0f},
        {literalMap(17, -7.25f), {"--max-error", "0.01", "--z-scale", "3"}, 0.01, 3.0f},
        {roughMap(65), {"--max-error", "0.05", "--base", "1"}, 0.05, 1.0f},
        {roughMap(33), {"--max-error", "0"}, 0.0, 1.0f},
    };
    for (const Case& c : cases) {
        for (const std::string name : {"m.glb", "m.stl"}) {
            SCOPED_TRACE(::testing::PrintToString(c.options) + " " + name);
            TemporaryDirectory dir;
            const Written written = meshMap(dir, c.map, name, c.options);
            // The depth of 1 is written into the subtraction, so a case with another --base would
            // need its own depth here.
            const std::optional<float> bottom =
                std::find(c.options.begin(), c.options.end(), "--base") != c.options.end()
                    ? std::optional<float>(static_cast<float>(
                          static_cast<double>(scaledRange(c.map, c.zScale).first) - 1))
                    : std::nullopt;
            const Pieces pieces = splitPieces(written.points, written.mesh.triangles, bottom);
            const double measured = measuredError(c.map, c.zScale, written.points, pieces.surface);
            // The slack only covers rounding in the interpolation. The next check is the stricter
            // one: the reported error must be the one actually found in the file, not just some
            // value below the bound.
            EXPECT_LE(measured, c.maxError + 1e-9);
            EXPECT_NEAR(reportedError(written.run), measured, 1e-9);
        }
    }
}

TEST(HeightmapToMesh, FitAndSpacingScaleTheMeshAndTheReportNamesTheFactor)
{
    struct Case {
        std::int32_t size;
        std::vector<std::string> options;
        std::string scaleLine;
        float width; // x extent in the file
        float depth; // y extent (STL)
    };
    // A map of 257 samples spans 256 intervals, so fitting to 180 gives 180 / 256 = 0.703125. With
    // a spacing of 2 by 0.5, 64 intervals span 128 by 32; the longer side is fitted, 10 / 128 =
    // 0.078125, and the depth becomes 2.5.
    const std::vector<Case> cases = {
        {257, {"--fit", "180", "--base", "3", "--max-error", "0.05"},
         "Scale: 0.703125 (fit to 180)\n", 180.0f, 180.0f},
        {65, {"--spacing", "2", "0.5", "--fit", "10"}, "Scale: 0.078125 (fit to 10)\n", 10.0f,
         2.5f},
        {17, {"--spacing", "2", "0.5"}, "", 32.0f, 8.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        TemporaryDirectory dir;
        const Written written = meshMap(dir, literalMap(c.size, 20.0f), "m.stl", c.options);
        const std::string& out = written.run.out;
        const std::size_t error = out.find("Max error: ");
        ASSERT_NE(error, std::string::npos);
        // Compares everything after the error line, so a case without --fit also shows that no
        // scale line is printed.
        EXPECT_EQ(out.substr(out.find('\n', error) + 1), c.scaleLine);
        float west = INFINITY, east = -INFINITY, south = INFINITY, north = -INFINITY;
        for (const Point& p : written.mesh.positions) {
            west = std::min(west, p[0]);
            east = std::max(east, p[0]);
            south = std::min(south, p[1]);
            north = std::max(north, p[1]);
        }
        EXPECT_EQ(west, 0.0f);
        EXPECT_EQ(south, 0.0f);
        // Exact, because the factors and extents in the table can all be represented in binary
        // without rounding.
        EXPECT_EQ(east, c.width);
        EXPECT_EQ(north, c.depth);
    }
}

// The print recipe of docs/printing.md: PrusaSlicer slices a fitted solid as
// it is, without repairing it.
TEST(HeightmapToMesh, PrusaSlicerSlicesAFittedBase)
{
    const std::string slicer = "/usr/bin/prusa-slicer";
    // The slicer is an external program, so its absence skips the test and does not fail it.
    if (!fs::exists(slicer)) {
        GTEST_SKIP() << "prusa-slicer is not installed: the fitted STL is not sliced";
    }
    TemporaryDirectory dir;
    const Written written = meshMap(dir, roughMap(129), "print.stl",
                                    {"--fit", "180", "--base", "3", "--max-error", "0.05"});
    const std::string gcode = dir.path() / "print.gcode";
    const ProcessResult run = runProcess(
        slicer, {"prusa-slicer", "--export-gcode", dir.path() / "print.stl", "--output", gcode});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(gcode));
    // The exit status is not enough, since a slicer can mend a mesh and still succeed; its
    // messages are searched for signs of that on both streams.
    for (const std::string word : {"repair", "Repair", "manifold", "error"}) {
        EXPECT_EQ((run.out + run.err).find(word), std::string::npos) << run.out << run.err;
    }
}

TEST(HeightmapToMesh, ExplicitZeroKeepsTheGridAndAFlatMapGivesTwoTriangles)
{
    TemporaryDirectory dir;
    // An explicit bound of zero leaves every sample as a vertex: 17 x 17 = 289 of them, few enough
    // for 16-bit indices, and two triangles for each of the 16 x 16 cells.
    const Written grid = meshMap(dir, literalMap(17, 20.0f), "grid.glb", {"--max-error", "0"});
    EXPECT_EQ(grid.mesh.positions.size(), 17u * 17u);
    EXPECT_EQ(grid.mesh.triangles.size(), 2u * 16u * 16u);
    EXPECT_EQ(grid.mesh.indexBits, 16);
    EXPECT_EQ(reportedError(grid.run), 0.0);

    // This reuses map.bin, which is fine because the previous run has finished. The report counts
    // the four vertices of the mesh, not the six corners that STL stores for two triangles.
    const Written flat = meshMap(dir, Map{65, std::vector<float>(65 * 65, 5.0f)}, "flat.stl");
    EXPECT_EQ(flat.run.out, "Wrote " + (dir.path() / "flat.stl").string() +
                                " (4 vertices, 2 triangles)\nMax error: 0\n");

    // The cap asks for fewer triangles than the grid: the simplifier runs.
    const Written capped =
        meshMap(dir, roughMap(33), "capped.obj", {"--max-error", "0", "--triangles", "100"});
    // The full grid would have 2 * 32 * 32 = 2048 triangles. The result is accepted from the cap
    // to one above it, so a mesh simplified far more than asked fails as well.
    EXPECT_GE(capped.mesh.triangles.size(), 100u);
    EXPECT_LE(capped.mesh.triangles.size(), 101u);
    EXPECT_GT(reportedError(capped.run), 0.0);
}

// Whole files of today's square heightmap files, pinned by their SHA-256, so
// that the move to any rectangle and spacing changes no byte of them.
TEST(HeightmapToMesh, SquareMapsGiveThePinnedFiles)
{
    // Size and amplitude are text because they go to the generator's command line. The digests
    // must stay in the order of the names array below, as one index serves both.
    struct Case {
        std::string size;
        std::string amplitude;
        std::vector<std::string> options;
        std::array<std::string, 3> sha256; // .glb, .obj, .stl
    };
    const std::vector<Case> cases = {
        {"65", "20", {},
         {"07c7baf82f62a742d2532307effd12096608f876b2141d49a38ed70653025247",
          "9ff9c429e72e7309828c67ab6a11c25fa7ee13af1cd6606d22dcbda6d1925c49",
          "34a23214d78213146a32cac7048d722702071cdddd17fdc2edda77d34e5d6518"}},
        {"65", "20", {"--max-error", "0"},
         {"8bc96d6766856a0893c2284295de6cb5f86ac9d907d91f43942798ec8122885f",
          "e3b7a966146749c5d584d0f946fac82cafbaad2fbd5dde4623e96c9d4c3683b1",
          "b1ee1312102f787747d12fafe373fd2d0da1ad6b935aae837ea031695cc5e7d1"}},
        {"65", "20", {"--z-scale", "2.5", "--base", "3"},
         {"4274d9ba307ca8f8aa2fc3138afc453e5413bfc86cf473adfb90607fc2a2fe8e",
          "6456bf8555525f2c9816af494e41c26baa64d565a974bc78c467ab969a7860cc",
          "622305f5c6b401968a23237d4a12398e82dd5089a42494f3c95bde60ab67d586"}},
        {"33", "-7.25", {"--triangles", "200", "--base", "0.5"},
         {"d3f0bedb00cfb38e2301d190f0da2a79f46753aaee71657c9026cff4e541ff41",
          "87bcc3c40098680600591922fc60b408eccfa18fb8a6e61c27f36401795879f2",
          "7e8896318b5e044dd85375aebcb4e5e70ba997ca6bff51a18bc9f84a97c4106b"}},
        {"2", "10", {"--base", "1"},
         {"ceb81e53689729fd8f9f33c9c7a3f097496d00825b135177722e3d87cab8e690",
          "4e08995a18e719df7608d91f875898ad6cf4156e89964899de8cdd7f760bb6cc",
          "511ff5df674af56af1f800096a02345d122d71c831fd763a6e75c4d84d9eeaa1"}},
    };
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        const std::string input = dir.path() / "map.bin";
        ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH,
                             {"generate_heightmap", c.size, input, c.amplitude})
                      .status,
                  0);
        const std::array<std::string, 3> names = {"m.glb", "m.obj", "m.stl"};
        for (std::size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(c.size + " " + ::testing::PrintToString(c.options) + " " + names[k]);
            const std::string output = dir.path() / names[k];
            std::vector<std::string> args = {input, output};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ProcessResult run = meshTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const ProcessResult digest = runProcess("/usr/bin/sha256sum", {"sha256sum", output});
            ASSERT_EQ(digest.status, 0) << digest.err;
            // sha256sum prints 64 hexadecimal digits followed by the file name, so only the digits
            // are compared. Any intended change to the bytes of a format needs new digests here.
            EXPECT_EQ(digest.out.substr(0, 64), c.sha256[k]);
        }
    }
}

// The file does not depend on the thread count: maps of several tiles, one
// rough enough that tiles take their whole grid, and the whole grid itself.
TEST(HeightmapToMesh, SameFileForAnyThreadCount)
{
    TemporaryDirectory dir;
    const std::string smooth = writeMap(dir, literalMap(449, 20.0f), "smooth.bin");
    const std::string rough = writeMap(dir, roughMap(449), "rough.bin");
    struct Case {
        std::string input;
        std::string name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {smooth, "m.glb", {}},
        {smooth, "m.stl", {"--max-error", "0.002", "--base", "1"}},
        {rough, "m.obj", {"--max-error", "0.5"}},
        {rough, "m.glb", {"--max-error", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.name + " " + ::testing::PrintToString(c.options));
        std::vector<std::string> outputs;
        // One thread is the reference; three divides the work unevenly and sixteen may exceed the
        // processors present, so tiles can finish in another order.
        for (const char* threads : {"1", "3", "16"}) {
            outputs.push_back(dir.path() / (std::string(threads) + c.name));
            std::vector<std::string> args = {c.input, outputs.back(), "--threads", threads};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ProcessResult run = meshTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        // Comparing each file with the first is enough, since equality carries over. cmp exits
        // with 0 only when the bytes are the same.
        for (std::size_t k = 1; k < outputs.size(); ++k) {
            const ProcessResult same =
                runProcess("/usr/bin/cmp", {"cmp", outputs.front(), outputs[k]});
            EXPECT_EQ(same.status, 0) << same.out;
        }
    }
}

TEST(HeightmapToMesh, ReportNamesWhatWasWritten)
{
    TemporaryDirectory dir;
    const Map map = literalMap(65, 20.0f);
    const Written written = meshMap(dir, map, "m.glb", {"--max-error", "0.2", "--base", "1.5"});
    const ReadMesh& mesh = written.mesh;
    Point min = mesh.positions.front(), max = min;
    for (const Point& p : mesh.positions) {
        for (int k = 0; k < 3; ++k) {
            min[k] = std::min(min[k], p[k]);
            max[k] = std::max(max[k], p[k]);
        }
    }
    const std::string reported = written.run.out.substr(written.run.out.find("Max error: ") + 11);
    // The error text is taken from the output itself, so this checks the layout and the counts and
    // that no further line follows; the value is judged separately below.
    EXPECT_EQ(written.run.out,
              "Wrote " + (dir.path() / "m.glb").string() + " (" +
                  std::to_string(mesh.positions.size()) + " vertices, " +
                  std::to_string(mesh.triangles.size()) + " triangles)\n" +
                  "Max error: " + reported.substr(0, reported.find('\n')) + "\n");
    // The error as the shortest text that reads back: no shorter text gives the same double.
    const std::string text = reported.substr(0, reported.find('\n'));
    const double value = std::stod(text);
    std::array<char, 32> shortest{};
    // to_chars without a precision gives the shortest text that parses back to the same double,
    // which makes it a reference for the tool's own formatting.
    const auto end = std::to_chars(shortest.data(), shortest.data() + shortest.size(), value).ptr;
    EXPECT_EQ(text, std::string(shortest.data(), end));
    EXPECT_GT(value, 0.0);
    EXPECT_LE(value, 0.2);

    // The glTF header: one scene, node, mesh and triangle primitive, the
    // accessors' min and max those of the data, aligned views, the tool named.
    const Json root = parseJson(mesh.header);
    EXPECT_EQ(root["asset"]["version"].string(), "2.0");
    EXPECT_EQ(root["asset"]["generator"].string(), "heightmap_to_mesh 1.0.0");
    EXPECT_EQ(root["scene"].number(), 0);
    EXPECT_EQ(root["scenes"].size(), 1u);
    EXPECT_EQ(root["nodes"].size(), 1u);
    EXPECT_EQ(root["meshes"].size(), 1u);
    EXPECT_EQ(root["meshes"][0]["primitives"].size(), 1u);
    EXPECT_EQ(root["meshes"][0]["primitives"][0]["mode"].number(), 4);
    // Follows the index stored under POSITION and does not assume which accessor comes first.
    const Json& position = root["accessors"][static_cast<std::size_t>(
        root["meshes"][0]["primitives"][0]["attributes"]["POSITION"].number())];
    for (std::size_t k = 0; k < 3; ++k) {
        // The bounds must equal the data exactly, and widening a float to double is exact. A
        // rounded decimal in the header could leave a vertex outside its stated bounds.
        EXPECT_EQ(position["min"][k].number(), static_cast<double>(min[k]));
        EXPECT_EQ(position["max"][k].number(), static_cast<double>(max[k]));
    }
    for (std::size_t k = 0; k < root["bufferViews"].size(); ++k) {
        // Floats and 32-bit indices have to start at multiples of four bytes in glTF.
        EXPECT_EQ(static_cast<std::uint64_t>(root["bufferViews"][k]["byteOffset"].number()) % 4,
                  0u);
    }
}

// ---------------------------------------------------------------------------
// Refusals and failures.

TEST(HeightmapToMesh, UsageForMissingOrExtraPaths)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"map.bin"}, {"map.bin", "a.glb", "b.glb"}};
    for (const auto& args : cases) {
        const ProcessResult run = meshTool(args);
        EXPECT_EQ(run.status, 1);
        // Usage goes to standard output while the status is 1, and standard error stays empty.
        // Only the first line is compared, so the text after it may change freely.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), kUsageLine);
        EXPECT_EQ(run.err, "");
    }
}

// Samples without data leave holes; a sample with data but in no land cell
// is left out and counted, and the surface keeps its bound elsewhere.
TEST(HeightmapToMesh, HolesAreLeftOutAndCounted)
{
    TemporaryDirectory dir;
    Map map = literalMap(9, 20.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The north-west corner sample is cut off from every land cell.
    map.heights[1] = map.heights[9] = map.heights[10] = nan;
    // Sample 40 is row 4, column 4, the centre. Infinity counts as no data, like NaN. Its
    // neighbours still belong to other whole cells, so the count of samples left out stays at 1.
    map.heights[40] = std::numeric_limits<float>::infinity();
    const std::string path = writeMap(dir, map, "holes.bin");
    // Zero keeps the whole grid and 0.01 runs the simplifier; holes have to be left out on both
    // ways.
    for (const char* maxError : {"0", "0.01"}) {
        SCOPED_TRACE(maxError);
        const std::string out = dir.path() / "holes.obj";
        const ProcessResult run = meshTool({path, out, "--max-error", maxError});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("\nLeft out: 1 samples with data in no land cell\n"),
                  std::string::npos)
            << run.out;
        const std::string obj = readFile(out).value_or("");
        // OBJ is plain text, so a value that is not finite would show up as a word in the file.
        EXPECT_EQ(obj.find("nan"), std::string::npos);
        EXPECT_EQ(obj.find("inf"), std::string::npos);
    }
}

TEST(HeightmapToMesh, RefusalsSayWhyAndWriteNothing)
{
    TemporaryDirectory dir;
    const std::string good = writeMap(dir, literalMap(9, 20.0f), "good.bin");
    // The only cell of a 2 x 2 map needs all four samples, so one NaN is enough to leave no land.
    const std::string noLand = writeMap(
        dir, Map{2, {0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f}}, "noland.bin");
    // At a z scale of 2e37, 20 and -20 become 4e38 in size, beyond float's largest value of about
    // 3.4e38, whereas 1 stays finite. That is why the message counts two samples.
    const std::string tall = writeMap(dir, Map{2, {0.0f, 1.0f, 20.0f, -20.0f}}, "tall.bin");
    // Floats just below a million are 0.0625 apart, so subtracting 0.01 rounds back to 1e6 and the
    // solid would have no thickness.
    const std::string high = writeMap(dir, Map{2, {1e6f, 1e6f, 1e6f, 2e6f}}, "high.bin");
    // -3e38 - 1e38 is -4e38, which does not fit in a float and becomes minus infinity.
    const std::string deep = writeMap(dir, Map{2, {-3e38f, 0.0f, 0.0f, 0.0f}}, "deep.bin");
    const std::string shortFile = dir.path() / "short.bin";
    writeFile(shortFile, std::string(3, '\0'));
    const std::string missing = dir.path() / "missing.bin";
    const std::string out = dir.path() / "out.glb";

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{good, dir.path() / "out.ply"},
         "Unknown mesh format: " + (dir.path() / "out.ply").string() + " (use .glb, .obj or .stl)"},
        {{good, out, "--max-error", "-1"}, "Invalid max error: -1"},
        {{good, out, "--triangles", "1"}, "Invalid triangle count: 1"},
        {{good, out, "--z-scale", "0"}, "Invalid z scale: 0"},
        {{good, out, "--base", "nan"}, "Invalid base: nan"},
        {{good, out, "--spacing", "1e300", "1e300"},
         "Cannot mesh " + good + ": a spacing of 1e+300 x 1e+300 is outside the float range"},
        {{good, out, "--spacing", "1e-300", "1e-300"},
         "Cannot mesh " + good + ": a spacing of 1e-300 x 1e-300 is outside the float range"},
        {{missing, out}, "Failed to open file: " + missing + " (No such file or directory)"},
        {{dir.path().string(), out},
         "Failed to read file: " + dir.path().string() + " (Is a directory)"},
        {{shortFile, out},
         "Not a terrain file: " + shortFile + " (no GDAL driver recognises it)"},
        {{noLand, out},
         "Cannot mesh " + noLand + ": no land cell (no 2 x 2 neighbouring samples all have data)"},
        {{noLand, out, "--max-error", "0"},
         "Cannot mesh " + noLand + ": no land cell (no 2 x 2 neighbouring samples all have data)"},
        {{tall, out, "--z-scale", "2e37"},
         "Cannot mesh " + tall + ": 2 samples are not finite at z scale 2e+37"},
        {{high, out, "--base", "0.01"},
         "Cannot mesh " + high +
             ": a base of 0.01 puts the bottom at 1e+06, not below the lowest "
             "height 1e+06"},
        {{deep, out, "--base", "1e38"},
         "Cannot mesh " + deep +
             ": a base of 1e+38 puts the bottom at -inf, not below the lowest "
             "height -3e+38"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult run = meshTool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error + "\n");
        // The output path is the same for nearly every case, so a file left by one would be caught
        // at once and would also disturb the next.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir.path() / "out.ply"));
    }

    // An existing file is left as it was.
    writeFile(out, "older mesh");
    // The refusal has to come before the output is opened for writing, because opening it would
    // already have emptied the older mesh.
    EXPECT_EQ(meshTool({noLand, out}).status, 1);
    EXPECT_EQ(readFile(out), "older mesh");
}

TEST(HeightmapToMesh, RefusesToOverwriteItsInput)
{
    TemporaryDirectory dir;
    // The terrain gets a mesh extension so that its own path passes the format check and reaches
    // the comparison of input and output.
    const std::string map = writeMap(dir, literalMap(9, 20.0f), "map.glb");
    const std::string before = readFile(map).value_or("");
    const std::string link = dir.path() / "link.obj";
    fs::create_symlink("map.glb", link);
    // The link has a different name and extension but leads to the same file, so comparing the
    // path texts would not be enough.
    for (const std::string& output : {map, link}) {
        const ProcessResult run = meshTool({map, output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Input and output are the same file: " + output + "\n");
        EXPECT_EQ(readFile(map), before);
    }
}

TEST(HeightmapToMesh, FailedWritesAreReportedAndLeaveNothing)
{
    TemporaryDirectory dir;
    const std::string map = writeMap(dir, literalMap(33, 20.0f));
    for (const std::string name : {"full.glb", "full.obj", "full.stl"}) {
        SCOPED_TRACE(name);
        const fs::path link = dir.path() / name;
        // /dev/full can be opened but fails each write with "No space left on device". The link
        // gives it a name with the extension that selects the format.
        fs::create_symlink("/dev/full", link);
        const ProcessResult run = meshTool({map, link, "--base", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "Failed to write file: " + link.string() + " (No space left on device)\n");
        // Cleaning up after a failure must not remove what was not a regular file to begin with:
        // the link and the device both have to survive.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_character_file("/dev/full"));

        const std::string limited = dir.path() / ("limited" + fs::path(name).extension().string());
        // The full grid of 2048 triangles is far larger than 4096 bytes, so the write fails part
        // of the way through. This time the output is a regular file, and the unfinished piece
        // must be removed.
        const ProcessResult large =
            meshTool({map, limited, "--max-error", "0"}, {.fileSize = 4096});
        EXPECT_EQ(large.status, 1);
        EXPECT_EQ(large.err, "Failed to write file: " + limited + " (File too large)\n");
        EXPECT_FALSE(fs::exists(limited));
    }
    const std::string nowhere = dir.path() / "missing" / "m.stl";
    // The parent directory does not exist, so opening fails before anything is written and the
    // message differs from that of a failed write.
    const ProcessResult run = meshTool({map, nowhere});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to open file: " + nowhere + " (No such file or directory)\n");
}

TEST(HeightmapToMesh, RunningOutOfMemoryIsReported)
{
#ifdef HEIGHTMAP_TESTS_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
#else
    // The 16 MiB map reads, but its full grid of 8 million triangles does not fit.
    TemporaryDirectory dir;
    // The map is flat and would shrink to two triangles if simplified; only the explicit zero
    // bound below forces the full grid.
    const std::string map = writeMap(dir, Map{2049, std::vector<float>(2049 * 2049, 1.0f)});
    const std::string output = dir.path() / "m.glb";
    // 2 * 2048 * 2048 triangles need 96 MiB for 32-bit indices alone, and positions of 2049 * 2049
    // vertices about 48 MiB more, which together with the map and the program exceeds the 160 MiB
    // allowed.
    const ProcessResult run =
        meshTool({map, output, "--max-error", "0"}, {.addressSpace = 160u << 20});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Not enough memory to mesh " + map + "\n");
    EXPECT_FALSE(fs::exists(output));
#endif
}

TEST(GltfValidator, IsInstalled)
{
#ifndef GLTF_VALIDATOR_SCRIPT
    GTEST_SKIP()
        << "tests/js/node_modules is absent: .glb files are not validated (npm ci in tests/js)";
#else
    // A file the validator must refuse, so that a validator that passes
    // everything is noticed.
    TemporaryDirectory dir;
    const std::string path = dir.path() / "broken.glb";
    // The length is given because the text contains zero bytes, at the first of which it would
    // otherwise end. The result is a GLB header of 12 bytes that states its own length correctly
    // but has no JSON chunk after it.
    writeFile(path, std::string("glTF\x02\0\0\0\x0c\0\0\0", 12));
    const ProcessResult run = runProcess(NODE_EXECUTABLE, {"node", GLTF_VALIDATOR_SCRIPT, path});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
#endif
}

TEST(HeightmapToMesh, LostReportIsAFailureAndTheMeshStays)
{
    TemporaryDirectory dir;
    const std::string input = dir.path() / "map.bin";
    const std::string output = dir.path() / "map.stl";
    const std::string full = dir.path() / "stdout";
    std::filesystem::create_symlink("/dev/full", full);
    ASSERT_EQ(writeHeightmapFile(input, 8, literalHeights(8, 10.0f)), WriteStatus::written);
    // The options are filled by position: the first two stay empty and the third sends standard
    // output to the link. The mesh itself goes to an ordinary file and succeeds.
    const ProcessResult run = meshTool({input, output}, {{}, {}, full});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write standard output\n");
    // The mesh is complete before the report is printed, so losing the report changes the exit
    // status but must not trigger the clean-up meant for failed mesh writes.
    EXPECT_TRUE(std::filesystem::exists(output)) << "the complete mesh was removed";
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

} // namespace
