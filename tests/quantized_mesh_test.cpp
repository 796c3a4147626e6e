/*
 * Builds quantized-mesh tiles from rough terrain, has the writer turn them into bytes and checks
 * what a separate decoder gets back. gridTile makes vertices, normals, triangles and header, view
 * hands them to the writer, and expectTileReadsBack compares decode's result with what was given.
 * The writer renumbers vertices by first use, so the comparison goes through the triangles'
 * corners, not vertex by vertex. Further tests pin the index codes, the extensions, the refused
 * inputs, the rounding of heights, the gzip wrapping and the files on disk.
 */
#include "formats/quantized_mesh_writer.h"
#include "core/geographic_tiles.h"

#include "quantized_tiles.h"
#include "rough_terrain.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace heightmap {
namespace {

// A reader written from the format's description, apart from the writer.
struct Decoded {
    Ecef centre{};
    float minimumHeight = 0, maximumHeight = 0;
    Ecef sphereCentre{};
    double sphereRadius = 0;
    Ecef occlusionPoint{};
    std::vector<QuantizedVertex> vertices;
    std::vector<std::uint32_t> indices;
    std::array<std::vector<std::uint32_t>, 4> edges; // west, south, east, north
    bool wideIndices = false;
    // Bytes skipped between the vertex data and the triangle count to align the indices.
    std::size_t padding = 0;
    std::vector<std::uint8_t> normals; // two bytes per vertex
    std::vector<int> extensionIds;
    std::vector<std::vector<std::uint8_t>> extensions; // each one's payload
};

class Reader {
  public:
    // Keeps a reference, so the bytes must outlive the reader.
    explicit Reader(const std::vector<std::byte>& bytes) : bytes_(bytes) {}
    template <typename T> T get()
    {
        // Checked before the copy, so a tile cut short, or a count that is too large, ends the
        // test with an exception instead of a read past the end.
        if (at_ + sizeof(T) > bytes_.size()) {
            throw std::runtime_error("truncated");
        }
        T value;
        // Copied rather than cast, because a value may sit at an odd offset: an extension's 4-byte
        // length follows its 1-byte id.
        std::memcpy(&value, bytes_.data() + at_, sizeof(T)); // the tests run little-endian
        at_ += sizeof(T);
        return value;
    }
    std::size_t at() const { return at_; }
    bool done() const { return at_ == bytes_.size(); }

  private:
    const std::vector<std::byte>& bytes_;
    std::size_t at_ = 0;
};

Decoded decode(const std::vector<std::byte>& bytes)
{
    // The sections follow one another without stored offsets, so the reads below must keep the
    // order of the format; one wrong width shifts everything after it.
    Reader in(bytes);
    Decoded d;
    for (double& c : d.centre)
        c = in.get<double>();
    d.minimumHeight = in.get<float>();
    d.maximumHeight = in.get<float>();
    for (double& c : d.sphereCentre)
        c = in.get<double>();
    d.sphereRadius = in.get<double>();
    for (double& c : d.occlusionPoint)
        c = in.get<double>();
    // Centre 24, height range 8, sphere 24 + 8 and occlusion point 24 bytes make 88. EXPECT rather
    // than ASSERT, since GoogleTest's ASSERT macros only work in functions that return void.
    EXPECT_EQ(in.at(), 88u);
    const std::uint32_t count = in.get<std::uint32_t>();
    // Three runs of `count` values, first every u, then every v, then every height, not
    // interleaved by vertex.
    std::vector<std::uint16_t> raw(3 * static_cast<std::size_t>(count));
    for (std::uint16_t& r : raw)
        r = in.get<std::uint16_t>();
    d.vertices.resize(count);
    int u = 0, v = 0, h = 0;
    // Zigzag decoding puts the sign in the lowest bit: 0, 1, 2, 3 become 0, -1, 1, -2. For 3 that
    // is 1 ^ -1 = -2.
    const auto unzig = [](std::uint16_t z) { return (z >> 1) ^ -(z & 1); };
    for (std::uint32_t k = 0; k < count; ++k) {
        // Each value is the difference from the previous vertex, so the sums carry over from one
        // vertex to the next and start at 0.
        u += unzig(raw[k]);
        v += unzig(raw[count + k]);
        h += unzig(raw[2 * static_cast<std::size_t>(count) + k]);
        d.vertices[k] = {static_cast<std::uint16_t>(u), static_cast<std::uint16_t>(v),
                         static_cast<std::uint16_t>(h)};
    }
    d.wideIndices = count > 65536;
    const std::size_t width = d.wideIndices ? 4 : 2;
    // The vertex data ends at 92 + 6 * count. That is even, so 2-byte indices need no padding;
    // 4-byte ones need two bytes when count is odd, as with 65537 vertices.
    while (in.at() % width != 0) {
        EXPECT_EQ(in.get<std::uint8_t>(), 0);
        ++d.padding;
    }
    const auto index = [&] {
        return d.wideIndices ? in.get<std::uint32_t>() : std::uint32_t{in.get<std::uint16_t>()};
    };
    const std::uint32_t triangles = in.get<std::uint32_t>();
    std::uint32_t highest = 0;
    for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(triangles); ++k) {
        const std::uint32_t code = index();
        // A code is the distance back from the next unseen vertex, and 0 introduces that vertex.
        // With three vertices seen, code 2 gives 3 - 2 = 1, while code 0 gives 3 and raises the
        // mark to 4. The subtraction must come before the increment.
        d.indices.push_back(highest - code);
        if (code == 0)
            ++highest;
    }
    // The edge lists hold plain indices in the same width as the triangles', without the
    // high-water-mark coding.
    for (auto& edge : d.edges) {
        const std::uint32_t n = in.get<std::uint32_t>();
        for (std::uint32_t k = 0; k < n; ++k)
            edge.push_back(index());
    }
    // Extensions run to the end of the bytes, each an id, a length and a payload. Nothing counts
    // them, so a wrong length shows as an odd id or as a truncated read.
    while (!in.done()) {
        const int id = in.get<std::uint8_t>();
        const std::uint32_t length = in.get<std::uint32_t>();
        d.extensionIds.push_back(id);
        d.extensions.emplace_back();
        for (std::uint32_t k = 0; k < length; ++k) {
            const std::uint8_t b = in.get<std::uint8_t>();
            d.extensions.back().push_back(b);
            // Id 1 is the normals, kept a second time under their own name for the comparison by
            // vertex.
            if (id == 1)
                d.normals.push_back(b);
        }
    }
    return d;
}

Ecef octDecode(std::uint8_t bx, std::uint8_t by)
{
    double x = bx / 255.0 * 2.0 - 1.0;
    double y = by / 255.0 * 2.0 - 1.0;
    // The two bytes place a point on an octahedron folded flat into a square. A negative z means
    // the point lies in a corner of the square that belongs to the lower half.
    const double z = 1.0 - (std::abs(x) + std::abs(y));
    if (z < 0.0) {
        // Both folds need the x from before the fold, so it is saved first. Bytes 255, 255 give x
        // = y = 1 and z = -1, which unfolds to (0, 0, -1), straight down.
        const double old = x;
        x = (1.0 - std::abs(y)) * (old < 0 ? -1.0 : 1.0);
        y = (1.0 - std::abs(old)) * (y < 0 ? -1.0 : 1.0);
    }
    // The point lies on the octahedron, not on the unit sphere, so it still has to be scaled to
    // length 1.
    const double n = std::sqrt(x * x + y * y + z * z);
    return {x / n, y / n, z / n};
}

// A grid tile of rough terrain, two counter-clockwise
// triangles a cell, the vertices given in a shuffled order so that the writer
// has to renumber them, normals from the slopes.
struct GridTile {
    TileAddress address;
    std::vector<QuantizedVertex> vertices;
    // Indices into `vertices` in its shuffled order; `normals` runs parallel to `vertices`.
    std::vector<std::uint32_t> triangles;
    std::vector<Ecef> normals;
    QuantizedMeshHeader header;
};

Ecef vertexEcef(const GeoExtent& e, const QuantizedVertex& q, float low, float high)
{
    // 0 and 32767 are the two ends of the extent themselves, so the divisor is 32767 and not
    // 32768.
    const double lon = e.west + (e.east - e.west) * (q.u / 32767.0);
    const double lat = e.south + (e.north - e.south) * (q.v / 32767.0);
    const double h = low + (static_cast<double>(high) - low) * (q.height / 32767.0);
    return geodeticToEcef(lon, lat, h);
}

// `columns` x `rows` vertices.
GridTile gridTile(TileAddress address, int columns, int rows, std::size_t unused = 0)
{
    // The heights come as a square of the longer side. A tile that is not square uses part of it,
    // and every lookup steps by `side`, not by `columns`.
    const int side = std::max(columns, rows);
    GridTile t;
    t.address = address;
    const GeoExtent e = tileExtent(address);
    const std::vector<float> heights = roughHeights(side, 17);
    // Taken over the whole square, so the header's range can be wider than the heights of a tile
    // that is not square.
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    t.header.minimumHeight = *low;
    t.header.maximumHeight = *high;
    std::vector<std::uint32_t> place(static_cast<std::size_t>(columns) * rows);
    for (std::size_t k = 0; k < place.size(); ++k)
        place[k] = static_cast<std::uint32_t>(k);
    // place[k] is the vertex number of grid point k. The fixed seed gives the same order on every
    // run, so a failure can be repeated.
    std::shuffle(place.begin(), place.end(), std::mt19937(1));
    t.vertices.resize(place.size() + unused);
    t.normals.resize(place.size() + unused);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * columns + j;
            const float height = heights[static_cast<std::size_t>(i) * side + j];
            // Clamping keeps the neighbours of a rim vertex inside the grid: at column 0 the
            // western neighbour is the vertex itself.
            const auto at = [&](int r, int c) {
                return static_cast<double>(
                    heights[static_cast<std::size_t>(std::clamp(r, 0, rows - 1)) * side +
                            static_cast<std::size_t>(std::clamp(c, 0, columns - 1))]);
            };
            // Rounds s * 32767 / (count - 1) to the nearest integer. With 9 points, s = 4 gives
            // (131068 + 4) / 8 = 16384. The first and last points come out as exactly 0 and 32767,
            // which the edge lists depend on. At least two points are needed, or the divisor is 0.
            const auto q = [](int s, int count) {
                return static_cast<std::uint16_t>(
                    (static_cast<std::int64_t>(s) * 32767 + (count - 1) / 2) / (count - 1));
            };
            t.vertices[place[k]] = {
                q(j, columns), q(i, rows),
                quantizeHeight(height, t.header.minimumHeight, t.header.maximumHeight)};
            // East, north and up at the vertex, tilted by the slopes.
            const double lon =
                (e.west + (e.east - e.west) * j / (columns - 1)) * std::numbers::pi / 180;
            const double lat =
                (e.south + (e.north - e.south) * i / (rows - 1)) * std::numbers::pi / 180;
            const Ecef east = {-std::sin(lon), std::cos(lon), 0};
            const Ecef north = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon),
                                std::cos(lat)};
            const Ecef up = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                             std::sin(lat)};
            const double se = (at(i, j + 1) - at(i, j - 1)) / 200.0;
            const double sn = (at(i + 1, j) - at(i - 1, j)) / 200.0;
            Ecef normal;
            // The upward normal of a surface rising by se to the east and sn to the north; on flat
            // ground it is `up` itself.
            for (int c = 0; c < 3; ++c)
                normal[c] = up[c] - se * east[c] - sn * north[c];
            const double length =
                std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
            for (double& c : normal)
                c /= length;
            t.normals[place[k]] = normal;
        }
    }
    // Spare vertices that no triangle uses, there only to raise the count. Their u and v are
    // neither 0 nor 32767, so they join no edge list.
    for (std::size_t k = place.size(); k < place.size() + unused; ++k) {
        t.vertices[k] = {100, 200, 300};
        t.normals[k] = {0, 0, 1};
    }
    for (int i = 0; i + 1 < rows; ++i) {
        for (int j = 0; j + 1 < columns; ++j) {
            const auto v = [&](int r, int c) {
                return place[static_cast<std::size_t>(r) * columns + c];
            };
            // South-west, south-east, north-east, then south-west, north-east, north-west: both
            // counter-clockwise with columns running east and rows north.
            for (const std::uint32_t corner :
                 {v(i, j), v(i, j + 1), v(i + 1, j + 1), v(i, j), v(i + 1, j + 1), v(i + 1, j)}) {
                t.triangles.push_back(corner);
            }
        }
    }
    std::vector<Ecef> points;
    for (const QuantizedVertex& q : t.vertices) {
        // Placed from the quantized values, as a reader would place them, so that the sphere
        // encloses the rounded positions and not just the exact ones.
        points.push_back(vertexEcef(e, q, t.header.minimumHeight, t.header.maximumHeight));
    }
    t.header.centre = tileCentre(e, 0.5 * (t.header.minimumHeight + t.header.maximumHeight));
    t.header.boundingSphere = boundingSphere(points);
    t.header.horizonOcclusionPoint =
        horizonOcclusionPoint(t.header.centre, points, t.header.minimumHeight);
    return t;
}

QuantizedMeshTile view(const GridTile& t)
{
    return quantizedTile(t.header, t.vertices, t.triangles, t.normals);
}

void expectTileReadsBack(const GridTile& t)
{
    const std::vector<std::byte> bytes = quantizedMeshBytes(view(t));
    const Decoded d = decode(bytes);
    const QuantizedMeshHeader& h = t.header;
    EXPECT_EQ(d.centre, h.centre);
    EXPECT_EQ(d.minimumHeight, h.minimumHeight);
    EXPECT_EQ(d.maximumHeight, h.maximumHeight);
    EXPECT_EQ(d.sphereCentre, h.boundingSphere.centre);
    EXPECT_EQ(d.sphereRadius, h.boundingSphere.radius);
    EXPECT_EQ(d.occlusionPoint, h.horizonOcclusionPoint);
    // The loops below index by these sizes, so a mismatch has to stop here. An ASSERT leaves only
    // this helper; the calling test goes on with its next tile.
    ASSERT_EQ(d.vertices.size(), t.vertices.size());
    EXPECT_EQ(d.wideIndices, t.vertices.size() > 65536);
    EXPECT_EQ(d.padding, d.wideIndices && t.vertices.size() % 2 == 1 ? 2u : 0u);

    // Every vertex, as a reader places it, inside the sphere.
    const GeoExtent e = tileExtent(t.address);
    for (const QuantizedVertex& q : d.vertices) {
        const Ecef p = vertexEcef(e, q, d.minimumHeight, d.maximumHeight);
        const double dx = p[0] - d.sphereCentre[0], dy = p[1] - d.sphereCentre[1],
                     dz = p[2] - d.sphereCentre[2];
        // The slack of a micrometre allows for rounding in the distance, since the sphere may pass
        // right through a vertex.
        ASSERT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), d.sphereRadius + 1e-6);
    }

    // The same triangles, corner for corner, over the same vertices and normals.
    ASSERT_EQ(d.indices.size(), t.triangles.size());
    ASSERT_EQ(d.normals.size(), 2 * t.vertices.size());
    // For each stored vertex the given one it came from, learned from the triangles' corners; -1
    // marks a vertex that no triangle uses.
    std::vector<std::int64_t> givenFor(d.vertices.size(), -1);
    for (std::size_t k = 0; k < t.triangles.size(); ++k) {
        const std::uint32_t stored = d.indices[k];
        ASSERT_LT(stored, d.vertices.size());
        const std::uint32_t given = t.triangles[k];
        ASSERT_EQ(d.vertices[stored], t.vertices[given]) << k;
        // A stored vertex must stand for the same given one at each use, so two given vertices
        // merged into one would fail even if their positions were equal.
        ASSERT_TRUE(givenFor[stored] == -1 || givenFor[stored] == given) << k;
        givenFor[stored] = given;
    }
    double worst = 0;
    for (std::size_t s = 0; s < d.vertices.size(); ++s) {
        if (givenFor[s] < 0)
            continue;
        const Ecef n = octDecode(d.normals[2 * s], d.normals[2 * s + 1]);
        const Ecef& m = t.normals[static_cast<std::size_t>(givenFor[s])];
        // Rounding can push the product of two unit vectors just past 1, where acos returns NaN;
        // the clamp prevents that.
        const double cosine = std::clamp(n[0] * m[0] + n[1] * m[1] + n[2] * m[2], -1.0, 1.0);
        worst = std::max(worst, std::acos(cosine) * 180 / std::numbers::pi);
    }
    // Two bytes of oct code keep a normal to about a degree.
    EXPECT_LT(worst, 1.5);
    // Some loss from rounding to bytes is expected, so a worst error of exactly 0 would suggest
    // that no normal was compared.
    EXPECT_GT(worst, 0.0);

    // Counter-clockwise in (u, v), as given.
    for (std::size_t k = 0; k < d.indices.size(); k += 3) {
        const QuantizedVertex& a = d.vertices[d.indices[k]];
        const QuantizedVertex& b = d.vertices[d.indices[k + 1]];
        const QuantizedVertex& c = d.vertices[d.indices[k + 2]];
        // Twice the signed area: positive when c lies to the left of the line from a to b, zero
        // when the three are in line.
        const std::int64_t area = (std::int64_t{b.u} - a.u) * (std::int64_t{c.v} - a.v) -
                                  (std::int64_t{b.v} - a.v) * (std::int64_t{c.u} - a.u);
        ASSERT_GT(area, 0) << k / 3;
    }

    // Each edge lists exactly its vertices, in order along it.
    for (int side = 0; side < 4; ++side) {
        // Sorted by the position along the edge, which is v for west and east and u for south and
        // north. A corner vertex belongs to two edges.
        std::vector<std::pair<int, std::uint32_t>> expected;
        for (std::uint32_t s = 0; s < d.vertices.size(); ++s) {
            const QuantizedVertex& q = d.vertices[s];
            const bool on = side == 0   ? q.u == 0
                            : side == 1 ? q.v == 0
                            : side == 2 ? q.u == 32767
                                        : q.v == 32767;
            if (on)
                expected.push_back({side % 2 == 0 ? q.v : q.u, s});
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::uint32_t> indices;
        for (const auto& [along, s] : expected)
            indices.push_back(s);
        EXPECT_EQ(d.edges[side], indices) << "side " << side;
        EXPECT_FALSE(indices.empty());
    }
    EXPECT_EQ(d.extensionIds, std::vector<int>{1});
}

TEST(QuantizedMesh, A16BitTileReadsBack)
{
    expectTileReadsBack(gridTile({7, 100, 90}, 65, 65));
}

// 255 x 257 is the last count with 16-bit indices; 256 x 256 and one unused
// vertex the first with 32-bit ones, after two bytes of padding. CesiumJS
// cannot read 65536 vertices in either way, so they are refused.
TEST(QuantizedMesh, TilesAtTheIndexWidthsBoundaryReadBack)
{
    expectTileReadsBack(gridTile({12, 3000, 1500}, 255, 257));
    expectTileReadsBack(gridTile({12, 3000, 1500}, 256, 256, 1));
    const GridTile exact = gridTile({12, 3000, 1500}, 256, 256);
    EXPECT_THROW(quantizedMeshBytes(view(exact)), std::invalid_argument);
}

TEST(QuantizedMesh, ALargeTileReadsBackWith32BitIndices)
{
    // 257 * 257 = 66049 vertices, an odd count, so this tile too has two padding bytes; here
    // triangles use every vertex.
    expectTileReadsBack(gridTile({3, 2, 5}, 257, 257));
}

TEST(QuantizedMesh, HighWaterMarkCodesCountFromTheFirstUse)
{
    // Two triangles given over vertices 3, 1, 0 and 1, 2, 0: stored as 0, 1, 2
    // and 1, 3, 2; the codes are 0 0 0, then 2 0 2 (3 - 1, a new vertex, 4 - 2).
    const QuantizedVertex v[] = {{0, 0, 0}, {32767, 32767, 5}, {0, 32767, 9}, {32767, 0, 7}};
    const std::uint32_t triangles[] = {3, 1, 0, 1, 2, 0};
    const std::vector<std::byte> bytes = quantizedMeshBytes(quantizedTile({}, v, triangles, {}));
    // Header 88, vertex count 4, four vertices of 6 bytes and triangle count 4: the codes start at
    // byte 120. The vertices end at the even offset 116, so no padding comes between.
    const std::size_t indicesAt = 88 + 4 + 6 * 4 + 4;
    std::uint16_t codes[6];
    std::memcpy(codes, bytes.data() + indicesAt, sizeof codes);
    EXPECT_EQ(std::vector<std::uint16_t>(codes, codes + 6),
              (std::vector<std::uint16_t>{0, 0, 0, 2, 0, 2}));
    const Decoded d = decode(bytes);
    // Numbered by first use: given vertices 3, 1, 0, 2 become 0, 1, 2, 3.
    EXPECT_EQ(d.vertices[0], v[3]);
    EXPECT_EQ(d.vertices[3], v[2]);
    EXPECT_EQ(d.indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
    // West: u = 0 from south to north.
    EXPECT_EQ(d.edges[0], (std::vector<std::uint32_t>{2, 3}));
    // Without normals, mask or metadata the bytes end after the edge lists.
    EXPECT_TRUE(d.extensionIds.empty());
}

// After the normals, by their ids: the water mask as given, the metadata as
// its JSON's length and text.
TEST(QuantizedMesh, WaterMaskAndMetadataFollowTheNormals)
{
    const GridTile grid = gridTile({4, 10, 5}, 9, 9);
    const std::string json = R"({"available":[[{"startX":0,"startY":0,"endX":1,"endY":1}]]})";
    std::vector<std::uint8_t> mask(kWaterMaskSide * kWaterMaskSide);
    for (std::size_t k = 0; k < mask.size(); ++k)
        mask[k] = static_cast<std::uint8_t>(k % 7 == 0 ? 255 : 0);
    // A mask is either a full square of values or a single byte for the whole tile; both forms go
    // through the loop.
    const std::uint8_t allWater[] = {255};
    for (const std::span<const std::uint8_t> water :
         {std::span<const std::uint8_t>(mask), std::span<const std::uint8_t>(allWater)}) {
        QuantizedMeshTile tile = view(grid);
        tile.waterMask = water;
        tile.metadata = json;
        const Decoded d = decode(quantizedMeshBytes(tile));
        ASSERT_EQ(d.extensionIds, (std::vector<int>{1, 2, 4}));
        EXPECT_EQ(d.extensions[1], std::vector<std::uint8_t>(water.begin(), water.end()));
        // The length is a little-endian 32-bit number. The JSON is shorter than 256 bytes, so only
        // the first of the four bytes is not zero.
        std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(json.size()), 0, 0, 0};
        expected.insert(expected.end(), json.begin(), json.end());
        EXPECT_EQ(d.extensions[2], expected);
    }
    QuantizedMeshTile odd = view(grid);
    // Two bytes are neither a single value nor a full square.
    const std::uint8_t two[] = {0, 255};
    odd.waterMask = two;
    EXPECT_THROW(quantizedMeshBytes(odd), std::invalid_argument);
}

TEST(QuantizedMesh, BadTilesAreRefused)
{
    // Each call below breaks one rule: a coordinate above 32767, an index equal to the vertex
    // count, a number of indices that is not a multiple of three, and two normals for three
    // vertices.
    const QuantizedVertex good[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const QuantizedVertex high[] = {{0, 0, 0}, {32768, 0, 0}, {0, 1, 0}};
    const std::uint32_t triangle[] = {0, 1, 2};
    const std::uint32_t outside[] = {0, 1, 3};
    const std::uint32_t two[] = {0, 1};
    const Ecef normals[] = {{0, 0, 1}, {0, 0, 1}};
    EXPECT_THROW(quantizedMeshBytes(quantizedTile({}, high, triangle, {})), std::invalid_argument);
    EXPECT_THROW(quantizedMeshBytes(quantizedTile({}, good, outside, {})), std::invalid_argument);
    EXPECT_THROW(quantizedMeshBytes(quantizedTile({}, good, two, {})), std::invalid_argument);
    EXPECT_THROW(quantizedMeshBytes(quantizedTile({}, good, triangle, normals)), std::invalid_argument);
}

TEST(QuantizedMesh, HeightsQuantizeOverTheHeadersRange)
{
    EXPECT_EQ(quantizeHeight(-10.0, -10.0f, 30.0f), 0);
    EXPECT_EQ(quantizeHeight(30.0, -10.0f, 30.0f), 32767);
    EXPECT_EQ(quantizeHeight(10.0, -10.0f, 30.0f), 16384); // 16383.5 rounds up
    // A height above the range is held at the top instead of wrapping round in 16 bits.
    EXPECT_EQ(quantizeHeight(99.0, -10.0f, 30.0f), 32767);
    // An empty range, as on a flat tile, gives 0 rather than a division by zero.
    EXPECT_EQ(quantizeHeight(5.0, 5.0f, 5.0f), 0);
}

std::vector<std::byte> gunzip(const std::vector<std::byte>& packed)
{
    z_stream s{};
    // 15 is the largest window, and the added 16 makes zlib accept a gzip wrapper only, so bare
    // deflate or zlib data would fail.
    EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    std::vector<std::byte> out(1 << 20);
    std::vector<std::byte> result;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
    s.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    // Unpacks a mebibyte at a time until the stream ends or fails. Input that is cut short makes
    // inflate return Z_BUF_ERROR, which also ends the loop and fails the check after it.
    while (status == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        status = inflate(&s, Z_NO_FLUSH);
        // avail_out is the space left over, so only the part filled in this round is appended.
        result.insert(result.end(), out.begin(), out.end() - s.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    // Nothing may follow the end of the gzip stream.
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return result;
}

TEST(QuantizedMesh, GzipIsTheSameBytesEveryTimeAndUnpacksToThePlainFile)
{
    const GridTile t = gridTile({9, 700, 300}, 129, 129);
    const std::vector<std::byte> plain = quantizedMeshBytes(view(t));
    const std::vector<std::byte> packed = gzipBytes(plain);
    EXPECT_EQ(gunzip(packed), plain);
    EXPECT_EQ(gzipBytes(plain), packed);
    EXPECT_LT(packed.size(), plain.size());
    // Magic, deflate, no flags (no name), time 0; byte 9 names no system.
    ASSERT_GT(packed.size(), 10u);
    const std::byte head[] = {std::byte{0x1f}, std::byte{0x8b}, std::byte{8}, std::byte{0},
                              std::byte{0},    std::byte{0},    std::byte{0}, std::byte{0}};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), packed.begin()));
    EXPECT_EQ(packed[9], std::byte{255});
    // Empty input still has to give a complete gzip stream, one that unpacks to nothing.
    EXPECT_EQ(gunzip(gzipBytes({})), std::vector<std::byte>{});
}

TEST(QuantizedMesh, WrittenFilesHoldTheBytes)
{
    TemporaryDirectory dir;
    const GridTile t = gridTile({5, 10, 20}, 33, 33);
    const std::vector<std::byte> plain = quantizedMeshBytes(view(t));
    const auto text = [](const std::vector<std::byte>& b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    const std::string path = (dir.path() / "20.terrain").string();
    ASSERT_EQ(writeQuantizedMesh(path, view(t), TileCompression::none), WriteStatus::written);
    EXPECT_EQ(readFile(path), text(plain));
    // Written over the plain file of the same name, so bytes left over from it would show in the
    // comparison.
    ASSERT_EQ(writeQuantizedMesh(path, view(t), TileCompression::gzip), WriteStatus::written);
    EXPECT_EQ(readFile(path), text(gzipBytes(plain)));
    // The directory "none" was not created, so the file cannot be opened; the writer reports this
    // through its status, not by an exception.
    EXPECT_EQ(writeQuantizedMesh((dir.path() / "none" / "1.terrain").string(), view(t),
                                 TileCompression::none),
              WriteStatus::openFailed);
}

} // namespace
} // namespace heightmap
