#include "tiles/tile_surface.h"

#include "meshing/triangulation.h"
#include "tiles/edge_simplification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <queue>
#include <stdexcept>

namespace heightmap {

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;
// Rounds of vertex removal after refinement; later rounds find little.
constexpr int kDecimationRounds = 2;

// Positions from the sample's index on the level's whole grid, not from the
// tile's corner: the tiles that share a sample compute the same bits for it.
struct LevelGrid {
    double step = 0.0;              // degrees
    std::int64_t columns = 0;       // around the globe
    std::int64_t rows = 0;          // pole to pole
    std::int64_t firstColumn = 0;   // the tile's western
    std::int64_t southernRow = 0;   // the tile's, counted from the south pole

    double longitude(std::int64_t column) const
    {
        // The antimeridian is one column for the tiles on either side of it.
        const std::int64_t wrapped = ((column % columns) + columns) % columns;
        return -180.0 + static_cast<double>(wrapped) * step;
    }
    double latitude(std::int64_t row) const { return -90.0 + static_cast<double>(row) * step; }
};

struct Grid {
    int size = 0; // T
    std::span<const float> heights;
    LevelGrid level;
    // geodeticToEcef's terms, per column and per row from -1 to T + 1: the
    // same operations in the same order, so the same bits, without a sine
    // and a cosine per sample.
    std::vector<double> cosLambda, sinLambda;
    std::vector<double> cosPhi, sinPhi, primeVertical, polarTerm;

    Grid(int tileSize, std::span<const float> grid, const LevelGrid& on)
        : size(tileSize), heights(grid), level(on)
    {
        const double a2 = kWgs84EquatorialRadius * kWgs84EquatorialRadius;
        const double b2 = kWgs84PolarRadius * kWgs84PolarRadius;
        for (int k = -1; k <= size + 1; ++k) {
            const double lambda = level.longitude(level.firstColumn + k) * kDegree;
            cosLambda.push_back(std::cos(lambda));
            sinLambda.push_back(std::sin(lambda));
            const double phi = level.latitude(globalRow(k)) * kDegree;
            const double c = std::cos(phi);
            const double s = std::sin(phi);
            const double root = std::sqrt(a2 * c * c + b2 * s * s);
            cosPhi.push_back(c);
            sinPhi.push_back(s);
            primeVertical.push_back(a2 / root);
            polarTerm.push_back(b2 / root);
        }
    }

    // i, j in -1 .. T + 1: rows from the north, columns from the west.
    double height(int i, int j) const
    {
        return heights[static_cast<std::size_t>(i + 1) * static_cast<std::size_t>(size + 3) +
                       static_cast<std::size_t>(j + 1)];
    }
    std::int64_t globalRow(int i) const { return level.southernRow + size - i; }
    Ecef point(int i, int j) const
    {
        const auto r = static_cast<std::size_t>(i + 1);
        const auto c = static_cast<std::size_t>(j + 1);
        const double h = height(i, j);
        const double horizontal = (primeVertical[r] + h) * cosPhi[r];
        return {horizontal * cosLambda[c], horizontal * sinLambda[c], (polarTerm[r] + h) * sinPhi[r]};
    }
};

Ecef difference(const Ecef& a, const Ecef& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The normal at grid sample (i, j) from its four neighbours, a function of
// their bits alone; at a pole, where the east-west neighbours coincide, the
// ellipsoid's.
Ecef vertexNormal(const Grid& grid, int i, int j)
{
    const std::int64_t row = grid.globalRow(i);
    if (row == 0 || row == grid.level.rows) {
        return {0.0, 0.0, row == 0 ? -1.0 : 1.0};
    }
    const Ecef east = difference(grid.point(i, j + 1), grid.point(i, j - 1));
    const Ecef north = difference(grid.point(i - 1, j), grid.point(i + 1, j));
    Ecef n = {east[1] * north[2] - east[2] * north[1], east[2] * north[0] - east[0] * north[2],
              east[0] * north[1] - east[1] * north[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0.0) || !std::isfinite(length)) {
        const double lambda = grid.level.longitude(grid.level.firstColumn + j) * kDegree;
        const double phi = grid.level.latitude(row) * kDegree;
        return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
    }
    return {n[0] / length, n[1] / length, n[2] / length};
}

struct Queued {
    double error; // squared
    std::uint32_t triangle;
    std::uint32_t stamp;

    bool operator<(const Queued& other) const
    {
        return error < other.error || (error == other.error && triangle > other.triangle);
    }
};

// The tile being meshed: its samples' points, its vertices' points as
// CesiumJS decodes them, and each triangle's worst candidate sample.
class SurfaceMesher {
  public:
    SurfaceMesher(const Grid& grid, const GeoExtent& extent, float minimum, float maximum,
                  double bound);

    void meshBorder(std::span<const std::uint32_t> border);
    void refine();
    // Removes inner vertices by collapsing each onto a neighbour where the
    // triangles left stay within the bound, in rounds over the vertices.
    void decimate(int rounds);
    double maxError() const;
    // The vertices kept, and for each of tri_'s its index among them (or
    // kNoSample), and the triangles kept in those indices.
    std::vector<std::uint32_t> keptVertices() const;
    std::vector<std::uint32_t> keptTriangles(std::span<const std::uint32_t> index) const;

    const Triangulation& triangulation() const { return tri_; }
    const std::vector<QuantizedVertex>& vertices() const { return vertices_; }
    const std::vector<Ecef>& vertexPoints() const { return vertexPoints_; }

  private:
    struct Measure {
        double worst = 0.0; // squared, over the inner samples that are not vertices
        std::uint32_t sample = kNoSample;
        double all = 0.0; // squared, over every sample
    };

    std::uint32_t sampleAt(Point q) const
    {
        return static_cast<std::uint32_t>(size_ - q.y) * static_cast<std::uint32_t>(size_ + 1) +
               static_cast<std::uint32_t>(q.x);
    }
    Point pointOf(std::uint32_t sample) const
    {
        const auto w = static_cast<std::uint32_t>(size_ + 1);
        return {static_cast<std::int32_t>(sample % w),
                size_ - static_cast<std::int32_t>(sample / w)};
    }
    void addVertexData(std::uint32_t sample);
    // all: also over every sample, not only the candidates; then gives up
    // at the first sample beyond stop.
    Measure measure(std::uint32_t t, bool all) const { return measure(&tri_.corners[3 * t], all); }
    Measure measure(const std::uint32_t* corners, bool all,
                    double stop = std::numeric_limits<double>::infinity()) const;
    void rescan(std::uint32_t t);
    bool collapse(std::uint32_t v, std::vector<std::uint32_t>& vertexEdge);
    bool holds(std::uint32_t a, std::uint32_t b, std::uint32_t c) const;

    int size_;
    double limit_; // squared bound
    const Grid& grid_;
    GeoExtent extent_;
    float minimum_, maximum_;
    std::vector<double> x_, y_, z_;   // per sample, its ECEF point
    std::vector<double> coordinates_; // unrounded u (or v) of column (row from the south) k
    // Per sample: 1 for the inner samples not yet vertices, the candidates
    // for insertion, else 0.
    std::vector<double> candidate_;
    Triangulation tri_;
    std::vector<QuantizedVertex> vertices_; // per vertex of tri_
    std::vector<Ecef> vertexPoints_;        // per vertex, dequantized
    std::vector<std::uint32_t> worstSample_; // per triangle
    std::vector<std::uint32_t> stamps_;      // per triangle
    std::priority_queue<Queued> queue_;
    std::vector<std::uint8_t> removed_; // per vertex
    std::vector<std::uint32_t> starEdges_, ring_;
    std::vector<std::uint32_t> touched_;
};

SurfaceMesher::SurfaceMesher(const Grid& grid, const GeoExtent& extent, float minimum,
                             float maximum, double bound)
    : size_(grid.size), limit_(bound * bound), grid_(grid), extent_(extent), minimum_(minimum),
      maximum_(maximum)
{
    const auto side = static_cast<std::size_t>(size_ + 1);
    x_.resize(side * side);
    y_.resize(side * side);
    z_.resize(side * side);
    candidate_.assign(side * side, 0.0);
    for (int i = 0; i <= size_; ++i) {
        for (int j = 0; j <= size_; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * side + static_cast<std::size_t>(j);
            const Ecef p = grid.point(i, j);
            x_[k] = p[0];
            y_[k] = p[1];
            z_[k] = p[2];
            candidate_[k] = i > 0 && i < size_ && j > 0 && j < size_ ? 1.0 : 0.0;
        }
    }
    coordinates_.resize(side);
    for (int k = 0; k <= size_; ++k) {
        coordinates_[static_cast<std::size_t>(k)] = unroundedCoordinate(k, size_);
    }
}

void SurfaceMesher::addVertexData(std::uint32_t sample)
{
    const Point q = pointOf(sample);
    const std::uint16_t u = quantizedCoordinate(q.x, size_);
    const std::uint16_t v = quantizedCoordinate(q.y, size_);
    const double h = grid_.height(size_ - q.y, q.x);
    const std::uint16_t level = quantizeHeight(h, minimum_, maximum_);
    vertices_.push_back({u, v, level});
    const double low = minimum_;
    const double high = maximum_;
    vertexPoints_.push_back(geodeticToEcef(
        extent_.west + (u / double{kQuantizedMax}) * (extent_.east - extent_.west),
        extent_.south + (v / double{kQuantizedMax}) * (extent_.north - extent_.south),
        low + (level / double{kQuantizedMax}) * (high - low)));
    candidate_[sample] = 0.0;
}

SurfaceMesher::Measure SurfaceMesher::measure(const std::uint32_t* corners, bool all,
                                              double stop) const
{
    Point p[3];
    Ecef pa{};
    double ua = 0.0, va = 0.0;
    double du[3], dv[3];
    Ecef dp[3];
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t vertex = corners[k];
        p[k] = tri_.points[vertex];
        const QuantizedVertex& q = vertices_[vertex];
        if (k == 0) {
            pa = vertexPoints_[vertex];
            ua = q.u;
            va = q.v;
        }
        du[k] = q.u - ua;
        dv[k] = q.v - va;
        dp[k] = difference(vertexPoints_[vertex], pa);
    }
    // The affine map from the quantized u, v to the vertices' points:
    // pa + b (u - ua) + c (v - va).
    const double inverse = 1.0 / (du[1] * dv[2] - du[2] * dv[1]);
    Ecef b{}, c{};
    for (int k = 0; k < 3; ++k) {
        b[k] = (dp[1][k] * dv[2] - dp[2][k] * dv[1]) * inverse;
        c[k] = (dp[2][k] * du[1] - dp[1][k] * du[2]) * inverse;
    }
    Measure out;
    const std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    const std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    const auto side = static_cast<std::size_t>(size_ + 1);
    for (std::int32_t y = lowY; y <= highY; ++y) {
        const ScanScratch::Span span = rowSpan(p, y, 0, size_);
        const double dy = coordinates_[static_cast<std::size_t>(y)] - va;
        const Ecef base = {pa[0] + c[0] * dy, pa[1] + c[1] * dy, pa[2] + c[2] * dy};
        const std::size_t rowStart = static_cast<std::size_t>(size_ - y) * side;
        for (std::int64_t x = span.left; x <= span.right; ++x) {
            const std::size_t sample = rowStart + static_cast<std::size_t>(x);
            const double dx = coordinates_[static_cast<std::size_t>(x)] - ua;
            const double ex = x_[sample] - (base[0] + b[0] * dx);
            const double ey = y_[sample] - (base[1] + b[1] * dx);
            const double ez = z_[sample] - (base[2] + b[2] * dx);
            const double squared = ex * ex + ey * ey + ez * ez;
            if (all) {
                out.all = std::max(out.all, squared);
                if (squared > stop) {
                    return out;
                }
            }
            const double weighed = squared * candidate_[sample];
            if (weighed > out.worst) {
                out.worst = weighed;
                out.sample = static_cast<std::uint32_t>(sample);
            }
        }
    }
    return out;
}

void SurfaceMesher::rescan(std::uint32_t t)
{
    if (worstSample_.size() <= t) {
        worstSample_.resize(std::size_t{t} + 1, kNoSample);
        stamps_.resize(std::size_t{t} + 1, 0);
    }
    ++stamps_[t];
    const Measure m = measure(t, false);
    worstSample_[t] = m.sample;
    if (m.sample != kNoSample && m.worst > limit_) {
        queue_.push({m.worst, t, stamps_[t]});
    }
}

void SurfaceMesher::meshBorder(std::span<const std::uint32_t> border)
{
    const auto corner = [&](Point q) {
        const std::uint32_t sample = sampleAt(q);
        addVertexData(sample);
        return tri_.addVertex(sample, q);
    };
    const std::uint32_t sw = corner({0, 0});
    const std::uint32_t se = corner({size_, 0});
    const std::uint32_t ne = corner({size_, size_});
    const std::uint32_t nw = corner({0, size_});
    const std::uint32_t first = tri_.addTriangle(sw, se, ne);
    const std::uint32_t second = tri_.addTriangle(sw, ne, nw);
    tri_.link(3 * first + 2, 3 * second);
    std::uint32_t at = first;
    for (const std::uint32_t sample : border) {
        const Point q0 = pointOf(sample);
        if ((q0.x == 0 || q0.x == size_) && (q0.y == 0 || q0.y == size_)) {
            continue; // a corner, there already
        }
        const Point q = pointOf(sample);
        addVertexData(sample);
        tri_.insert(tri_.locate(at, q), sample, q, touched_);
        touched_.clear();
        at = tri_.triangleCount() - 1;
    }
    for (std::uint32_t t = 0; t < tri_.triangleCount(); ++t) {
        rescan(t);
    }
}

void SurfaceMesher::refine()
{
    while (!queue_.empty()) {
        const Queued top = queue_.top();
        queue_.pop();
        if (top.stamp != stamps_[top.triangle]) {
            continue;
        }
        const std::uint32_t sample = worstSample_[top.triangle];
        addVertexData(sample);
        tri_.insert(top.triangle, sample, pointOf(sample), touched_);
        std::sort(touched_.begin(), touched_.end());
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        for (const std::uint32_t t : touched_) {
            rescan(t);
        }
        touched_.clear();
    }
}


// Counter-clockwise both in the grid and in the quantized u, v, and within
// the bound at every sample.
bool SurfaceMesher::holds(std::uint32_t a, std::uint32_t b, std::uint32_t c) const
{
    if (orientation(tri_.points[a], tri_.points[b], tri_.points[c]) <= 0) {
        return false;
    }
    const auto quantized = [&](std::uint32_t k) {
        return Point{vertices_[k].u, vertices_[k].v};
    };
    if (orientation(quantized(a), quantized(b), quantized(c)) <= 0) {
        return false;
    }
    const std::uint32_t corners[3] = {a, b, c};
    return measure(corners, true, limit_).all <= limit_;
}

bool SurfaceMesher::collapse(std::uint32_t v, std::vector<std::uint32_t>& vertexEdge)
{
    // The star: half-edges leaving v, counter-clockwise, and their far ends.
    starEdges_.clear();
    ring_.clear();
    const std::uint32_t first = vertexEdge[v];
    std::uint32_t e = first;
    do {
        starEdges_.push_back(e);
        ring_.push_back(tri_.corners[nextEdge(e)]);
        e = tri_.twins[previousEdge(e)];
    } while (e != first && e != kNoSample);
    if (e == kNoSample) {
        return false; // on the border
    }
    const auto n = static_cast<std::uint32_t>(ring_.size());
    const std::uint32_t sample = tri_.samples[v];
    candidate_[sample] = 1.0;
    for (std::uint32_t k = 0; k < n; ++k) {
        // Onto w = ring_[k]: triangles (v, ring_[m], ring_[m + 1]) other than
        // the two beside edge v-w become (w, ring_[m], ring_[m + 1]).
        const std::uint32_t w = ring_[k];
        bool fits = true;
        for (std::uint32_t m = (k + 1) % n; fits && (m + 1) % n != k; m = (m + 1) % n) {
            fits = holds(w, ring_[m], ring_[(m + 1) % n]);
        }
        if (!fits) {
            continue;
        }
        const std::uint32_t toW = starEdges_[k];                  // v -> w in (v, w, a)
        const std::uint32_t fromW = tri_.twins[toW];              // w -> v in (w, v, b)
        const std::uint32_t outerA = tri_.twins[nextEdge(toW)];   // a -> w
        const std::uint32_t aToW = tri_.twins[previousEdge(toW)]; // v -> a, to be w -> a
        const std::uint32_t bToW = tri_.twins[nextEdge(fromW)];   // b -> v, to be b -> w
        const std::uint32_t outerB = tri_.twins[previousEdge(fromW)]; // w -> b
        const std::uint32_t a = tri_.corners[previousEdge(toW)];
        const std::uint32_t b = tri_.corners[previousEdge(fromW)];
        for (const std::uint32_t edge : starEdges_) {
            tri_.corners[edge] = w;
        }
        tri_.freeTriangle(toW / 3);
        tri_.freeTriangle(fromW / 3);
        // On the border an outer half-edge is missing.
        const auto join = [&](std::uint32_t p, std::uint32_t q) {
            if (p != kNoSample) {
                tri_.twins[p] = q;
            }
            if (q != kNoSample) {
                tri_.twins[q] = p;
            }
        };
        join(outerA, aToW);
        join(bToW, outerB);
        vertexEdge[w] = aToW;
        vertexEdge[a] = outerA;
        vertexEdge[b] = bToW;
        removed_[v] = 1;
        return true;
    }
    candidate_[sample] = 0.0;
    return false;
}

void SurfaceMesher::decimate(int rounds)
{
    const std::uint32_t count = tri_.vertexCount();
    removed_.assign(count, 0);
    std::vector<std::uint32_t> vertexEdge(count, kNoSample);
    for (std::uint32_t e = 0; e < tri_.corners.size(); ++e) {
        vertexEdge[tri_.corners[e]] = e;
    }
    for (int round = 0; round < rounds; ++round) {
        bool changed = false;
        for (std::uint32_t v = 0; v < count; ++v) {
            const Point q = tri_.points[v];
            if (removed_[v] == 0 && q.x > 0 && q.x < size_ && q.y > 0 && q.y < size_) {
                changed = collapse(v, vertexEdge) || changed;
            }
        }
        if (!changed) {
            break;
        }
    }
}

std::vector<std::uint32_t> SurfaceMesher::keptVertices() const
{
    std::vector<std::uint32_t> index(tri_.vertexCount(), kNoSample);
    std::uint32_t next = 0;
    for (std::uint32_t v = 0; v < tri_.vertexCount(); ++v) {
        if (v >= removed_.size() || removed_[v] == 0) {
            index[v] = next++;
        }
    }
    return index;
}

std::vector<std::uint32_t> SurfaceMesher::keptTriangles(std::span<const std::uint32_t> index) const
{
    std::vector<std::uint32_t> out;
    for (const std::uint32_t corner : tri_.corners) {
        if (corner != kNoSample) {
            out.push_back(index[corner]);
        }
    }
    return out;
}

double SurfaceMesher::maxError() const
{
    double worst = 0.0;
    for (std::uint32_t t = 0; t < tri_.triangleCount(); ++t) {
        if (tri_.corners[3 * t] == kNoSample) {
            continue;
        }
        worst = std::max(worst, measure(t, true).all);
    }
    return std::sqrt(worst);
}

// Each edge's kept samples, as sample indices of the tile, counter-clockwise
// from the south-west corner.
std::vector<std::uint32_t> simplifiedBorder(const Grid& grid, const GeoExtent& extent,
                                            double bound)
{
    const int size = grid.size;
    const auto side = static_cast<std::uint32_t>(size + 1);
    const auto last = static_cast<std::uint32_t>(size);
    std::vector<Ecef> samples(side), vertices(side);
    const auto along = [&](double from, double to, int k) {
        return from + (quantizedCoordinate(k, size) / double{kQuantizedMax}) * (to - from);
    };
    // Each edge in its own direction (west to east, south to north) and its
    // own position on the level's grid, the same for both tiles beside it.
    const auto horizontal = [&](int i) {
        const double latitude = grid.level.latitude(grid.globalRow(i));
        for (int k = 0; k <= size; ++k) {
            samples[static_cast<std::size_t>(k)] = grid.point(i, k);
            vertices[static_cast<std::size_t>(k)] = geodeticToEcef(
                along(extent.west, extent.east, k), latitude, grid.height(i, k));
        }
        return simplifyEdge(samples, vertices, size, bound);
    };
    const auto vertical = [&](int j) {
        const double longitude = grid.level.longitude(grid.level.firstColumn + j);
        for (int k = 0; k <= size; ++k) {
            samples[static_cast<std::size_t>(k)] = grid.point(size - k, j);
            vertices[static_cast<std::size_t>(k)] = geodeticToEcef(
                longitude, along(extent.south, extent.north, k), grid.height(size - k, j));
        }
        return simplifyEdge(samples, vertices, size, bound);
    };
    std::vector<std::uint32_t> border;
    for (const std::uint32_t k : horizontal(size)) { // south, west to east
        border.push_back(last * side + k);
    }
    for (const std::uint32_t k : vertical(size)) { // east, south to north
        border.push_back((last - k) * side + last);
    }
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

TileSurface meshTileSurface(const TileAddress& tile, int tileSize, std::span<const float> grid,
                            double maxError)
{
    const GeoExtent extent = tileExtent(tile);
    if (tileSize < 2 || tileSize > 1024 || (tileSize & (tileSize - 1)) != 0) {
        throw std::invalid_argument("meshTileSurface: tile size not a power of two in 2 .. 1024");
    }
    const auto withApron = static_cast<std::size_t>(tileSize + 3);
    if (grid.size() != withApron * withApron) {
        throw std::invalid_argument("meshTileSurface: grid not (tile size + 3)^2 heights");
    }
    if (!(maxError > 0.0) || !std::isfinite(maxError)) {
        throw std::invalid_argument("meshTileSurface: bound not positive");
    }
    if (!std::all_of(grid.begin(), grid.end(), [](float h) { return std::isfinite(h); })) {
        throw std::invalid_argument("meshTileSurface: grid holds a non-finite height");
    }
    LevelGrid level;
    level.step = std::ldexp(180.0, -tile.level) / tileSize;
    level.columns = std::int64_t{tilesAcross(tile.level)} * tileSize;
    level.rows = std::int64_t{tilesDown(tile.level)} * tileSize;
    level.firstColumn = std::int64_t{tile.x} * tileSize;
    level.southernRow = std::int64_t{tile.y} * tileSize;
    const Grid g(tileSize, grid, level);

    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -minimum;
    for (int i = 0; i <= tileSize; ++i) {
        for (int j = 0; j <= tileSize; ++j) {
            const auto h = static_cast<float>(g.height(i, j));
            minimum = std::min(minimum, h);
            maximum = std::max(maximum, h);
        }
    }

    // The edges keep half the bound: the other half is for the height steps,
    // which differ between the tiles that share an edge.
    SurfaceMesher mesher(g, extent, minimum, maximum, maxError);
    mesher.meshBorder(simplifiedBorder(g, extent, 0.5 * maxError));
    mesher.refine();
    mesher.decimate(kDecimationRounds);

    TileSurface out;
    const Triangulation& tri = mesher.triangulation();
    const std::vector<std::uint32_t> index = mesher.keptVertices();
    out.triangles = mesher.keptTriangles(index);
    std::vector<Ecef> points;
    const auto side = static_cast<std::uint32_t>(tileSize + 1);
    for (std::uint32_t v = 0; v < tri.vertexCount(); ++v) {
        if (index[v] == kNoSample) {
            continue;
        }
        out.vertices.push_back(mesher.vertices()[v]);
        points.push_back(mesher.vertexPoints()[v]);
        const std::uint32_t sample = tri.samples[v];
        out.normals.push_back(vertexNormal(g, static_cast<int>(sample / side),
                                           static_cast<int>(sample % side)));
    }
    out.maxError = mesher.maxError();
    QuantizedMeshHeader& header = out.header;
    header.minimumHeight = minimum;
    header.maximumHeight = maximum;
    header.centre =
        tileCentre(extent, 0.5 * (static_cast<double>(minimum) + static_cast<double>(maximum)));
    header.boundingSphere = boundingSphere(points);
    header.horizonOcclusionPoint = horizonOcclusionPoint(header.centre, points, minimum);
    return out;
}

} // namespace heightmap
