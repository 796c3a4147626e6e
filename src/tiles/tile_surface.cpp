/*
 * Turns one tile's height grid into a quantized mesh within an error bound, with its normals and
 * the header's bounding figures. meshTileSurface checks its input, places the samples on the
 * level's global grid and takes the height range, then gives the simplified edges to a
 * SurfaceMesher, which refines the interior and thins it again. Edges and normals depend on global
 * positions and on samples that both neighbours hold, so that two tiles agree along the edge they
 * share. The result carries the measured error beside the most that quantization explains, and
 * unexplainedError compares the two.
 */
#include "tiles/tile_surface.h"

#include "tiles/edge_simplification.h"
#include "tiles/sampled_tile.h"
#include "tiles/surface_mesher.h"
#include "images/heightmap_image.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace heightmap {

namespace {

// Rounds of vertex removal after refinement; later rounds find little.
constexpr int kDecimationRounds = 3;

// The normal at grid sample (i, j) from its four neighbours, a function of
// their bits alone; at a pole, where the east-west neighbours coincide, the
// ellipsoid's.
Ecef vertexNormal(const SampledTile& grid, int i, int j)
{
    const std::int64_t row = grid.globalRow(i);
    if (row == 0 || row == grid.level.rows) {
        return {0.0, 0.0, row == 0 ? -1.0 : 1.0};
    }
    // Central differences one sample to each side: on the tile's border they reach into the apron,
    // which holds the neighbour's heights. Row i - 1 is the northern one, as rows run from the
    // north.
    const Ecef east = difference(grid.point(i, j + 1), grid.point(i, j - 1));
    const Ecef north = difference(grid.point(i - 1, j), grid.point(i + 1, j));
    // East cross north points away from the ground; swapped, every normal would face inward.
    Ecef n = {east[1] * north[2] - east[2] * north[1], east[2] * north[0] - east[0] * north[2],
              east[0] * north[1] - east[1] * north[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Written as a negation so that a NaN length also takes the ellipsoid's normal instead of
    // being divided by.
    if (!(length > 0.0) || !std::isfinite(length)) {
        const double lambda = grid.level.longitude(grid.level.firstColumn + j) * kRadiansPerDegree;
        const double phi = grid.level.latitude(row) * kRadiansPerDegree;
        return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
    }
    return {n[0] / length, n[1] / length, n[2] / length};
}

// Each edge's kept samples, as sample indices of the tile, counter-clockwise
// from the south-west corner.
std::vector<std::uint32_t> simplifiedBorder(const SampledTile& grid, const GeoExtent& extent,
                                            double bound)
{
    const int size = grid.size;
    const auto side = static_cast<std::uint32_t>(size + 1);
    const auto last = static_cast<std::uint32_t>(size);
    std::vector<Ecef> samples(side), vertices(side);
    std::vector<double> heights(side);
    // Where a vertex lands once its u or v is rounded to a whole number of 32767ths, as opposed to
    // the exact position of its sample.
    const auto along = [&](double from, double to, int k) {
        return from + (quantizedCoordinate(k, size) / double{kQuantizedMax}) * (to - from);
    };
    // Each edge in its own direction (west to east, south to north) and its
    // own position on the level's grid, the same for both tiles beside it.
    const auto horizontal = [&](int i) {
        const double latitude = grid.level.latitude(grid.globalRow(i));
        for (int k = 0; k <= size; ++k) {
            samples[static_cast<std::size_t>(k)] = grid.point(i, k);
            vertices[static_cast<std::size_t>(k)] =
                geodeticToEcef(along(extent.west, extent.east, k), latitude, grid.height(i, k));
            heights[static_cast<std::size_t>(k)] = grid.height(i, k);
        }
        // The three buffers are shared by all four edges; each call overwrites every entry, 0 to
        // size, before it simplifies.
        return simplifyEdge(samples, vertices, heights, size, bound);
    };
    const auto vertical = [&](int j) {
        const double longitude = grid.level.longitude(grid.level.firstColumn + j);
        for (int k = 0; k <= size; ++k) {
            // k counts from the south but grid rows from the north, hence size - k.
            samples[static_cast<std::size_t>(k)] = grid.point(size - k, j);
            vertices[static_cast<std::size_t>(k)] = geodeticToEcef(
                longitude, along(extent.south, extent.north, k), grid.height(size - k, j));
            heights[static_cast<std::size_t>(k)] = grid.height(size - k, j);
        }
        return simplifyEdge(samples, vertices, heights, size, bound);
    };
    std::vector<std::uint32_t> border;
    for (const std::uint32_t k : horizontal(size)) { // south, west to east
        // With size 4 a row has 5 samples: the south edge is 20 .. 24, k = 1 on the east edge is
        // (4 - 1) * 5 + 4 = 19, and k = 3 on the west edge is (4 - 3) * 5 = 5.
        border.push_back(last * side + k);
    }
    for (const std::uint32_t k : vertical(size)) { // east, south to north
        border.push_back((last - k) * side + last);
    }
    // Simplified west to east like the south edge of the tile above, and only then reversed:
    // simplifying in walking order could keep other samples than that neighbour does and open a
    // crack.
    const std::vector<std::uint32_t> north = horizontal(0);
    for (auto k = north.rbegin(); k != north.rend(); ++k) { // east to west
        border.push_back(*k);
    }
    const std::vector<std::uint32_t> west = vertical(0);
    for (auto k = west.rbegin(); k != west.rend(); ++k) { // north to south
        border.push_back((last - *k) * side);
    }
    return border;
}

} // namespace

double explainedError(double bound, double edgeBound, double cornerError, float minimum,
                      float maximum)
{
    const double step =
        (static_cast<double>(maximum) - static_cast<double>(minimum)) / kQuantizedMax;
    // For example, heights 0 to 3276.7 give a step of 0.1: with a bound of 1, an edge bound of
    // 0.95 and a corner error of 0.5, the result is 1.05.
    return std::max({bound, cornerError, edgeBound + step});
}

std::string unexplainedError(const TileAddress& tile, const TileSurface& surface, double bound)
{
    if (!(surface.maxError > surface.explainedError)) {
        return "";
    }
    return "Tile " + std::to_string(tile.level) + "/" + std::to_string(tile.x) + "/" +
           std::to_string(tile.y) + " is off its grid by " + shortestDecimal(surface.maxError) +
           " m, beyond its bound of " + shortestDecimal(bound) +
           " m and what quantization explains (" + shortestDecimal(surface.explainedError) +
           " m): a fault of the tiler";
}

TileSurface meshTileSurface(const TileAddress& tile, int tileSize, std::span<const float> grid,
                            double maxError, double largestStep, bool wideScans)
{
    const GeoExtent extent = tileExtent(tile);
    // A power of two shares no bit with the number below it: 256 & 255 is 0, but 384 & 383 is 256.
    // The upper limit also keeps the scans' edge products, of two factors below 2^25 each, exact
    // in doubles.
    if (tileSize < 2 || tileSize > 1024 || (tileSize & (tileSize - 1)) != 0) {
        throw std::invalid_argument("meshTileSurface: tile size not a power of two in 2 .. 1024");
    }
    const auto withApron = static_cast<std::size_t>(tileSize + 3);
    // tileSize + 1 samples a side and one of apron at both ends: 256 needs 259 * 259 = 67081
    // heights.
    if (grid.size() != withApron * withApron) {
        throw std::invalid_argument("meshTileSurface: grid not (tile size + 3)^2 heights");
    }
    if (!(maxError > 0.0) || !std::isfinite(maxError)) {
        throw std::invalid_argument("meshTileSurface: bound not positive");
    }
    // Checked before the range is taken, since std::min and std::max below would pass over a NaN
    // silently. The apron is included because the normals read it.
    if (!std::all_of(grid.begin(), grid.end(), [](float h) { return std::isfinite(h); })) {
        throw std::invalid_argument("meshTileSurface: grid holds a non-finite height");
    }
    LevelGrid level;
    // Degrees between samples: level 1 with 256 intervals gives 90 / 256 = 0.3515625.
    level.step = std::ldexp(180.0, -tile.level) / tileSize;
    level.columns = std::int64_t{tilesAcross(tile.level)} * tileSize;
    level.rows = std::int64_t{tilesDown(tile.level)} * tileSize;
    // Widened before multiplying, as a deep level's column numbers can exceed 32 bits.
    level.firstColumn = std::int64_t{tile.x} * tileSize;
    level.southernRow = std::int64_t{tile.y} * tileSize;
    const SampledTile g(tileSize, grid, level);

    // The range leaves out the apron: it sets the scale of the 16-bit heights, and only the tile's
    // own samples become vertices.
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -minimum;
    for (int i = 0; i <= tileSize; ++i) {
        for (int j = 0; j <= tileSize; ++j) {
            const auto h = static_cast<float>(g.height(i, j));
            minimum = std::min(minimum, h);
            maximum = std::max(maximum, h);
        }
    }

    // The edges leave room for the height steps, which differ between the
    // tiles that share an edge: a step beyond the one both assume would
    // take this tile's edges beyond the bound.
    const double step =
        (static_cast<double>(maximum) - static_cast<double>(minimum)) / kQuantizedMax;
    // The default, infinity, lets every finite step pass.
    if (!(step <= largestStep)) {
        throw std::invalid_argument("meshTileSurface: height step beyond the largest step");
    }
    const double edges = edgeBound(maxError, largestStep);
    SurfaceMesher mesher(g, extent, minimum, maximum, maxError, wideScans);
    // The border goes in first: the later search for new vertices considers inner samples only, so
    // the edges must already be settled.
    mesher.meshBorder(simplifiedBorder(g, extent, edges));
    mesher.refine();
    mesher.decimate(kDecimationRounds);

    TileSurface out;
    const Triangulation& tri = mesher.triangulation();
    const std::vector<std::uint32_t> index = mesher.keptVertices();
    out.triangles = mesher.keptTriangles(index);
    std::vector<Ecef> points;
    const auto side = static_cast<std::uint32_t>(tileSize + 1);
    // Vertices, normals and points grow together, in ascending v with removed vertices skipped;
    // the triangles refer to these new positions, so the numbering in index must follow the same
    // order.
    for (std::uint32_t v = 0; v < tri.vertexCount(); ++v) {
        if (index[v] == kNoSample) {
            continue;
        }
        out.vertices.push_back(mesher.vertices()[v]);
        points.push_back(mesher.vertexPoint(v));
        const std::uint32_t sample = tri.samples[v];
        // Row and column from the sample's number: with 257 a side, sample 600 is row 2, column
        // 86.
        out.normals.push_back(
            vertexNormal(g, static_cast<int>(sample / side), static_cast<int>(sample % side)));
    }
    out.maxError = mesher.maxError();
    out.explainedError = explainedError(maxError, edges, mesher.cornerError(), minimum, maximum);
    QuantizedMeshHeader& header = out.header;
    header.minimumHeight = minimum;
    header.maximumHeight = maximum;
    header.centre =
        tileCentre(extent, 0.5 * (static_cast<double>(minimum) + static_cast<double>(maximum)));
    header.boundingSphere = boundingSphere(points);
    // Needs header.centre, so it must follow the assignment above.
    header.horizonOcclusionPoint = horizonOcclusionPoint(header.centre, points, minimum);
    return out;
}

} // namespace heightmap
