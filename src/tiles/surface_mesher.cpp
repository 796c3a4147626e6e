#include "tiles/surface_mesher.h"

#include "tiles/edge_simplification.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace heightmap {

namespace {

// Lanes the row scans may read past a row's last sample.
constexpr std::size_t kPadding = 4;

template <int Width> struct Lanes;
template <> struct Lanes<2> {
    using Floats = float __attribute__((vector_size(8)));
    using Doubles = double __attribute__((vector_size(16)));
};
template <> struct Lanes<4> {
    using Floats = float __attribute__((vector_size(16)));
    using Doubles = double __attribute__((vector_size(32)));
};

// One row of a triangle as the scans see it: the plane at the row's v, and
// the row's terms of geodeticToEcef.
struct RowPlane {
    double base[3];
    const double* along;
    double u;
    double primeVertical, polarTerm, cosPhi, sinPhi;
};

// The squared error of the sample at column x of the row, its point as
// SampledTile::point computes it: the same operations as every lane of
// rowMaximum, so the same bits.
inline double sampleError(const SurfaceMesher::Rows& rows, const float* row, const RowPlane& r,
                          std::int64_t x)
{
    const double h = row[x];
    const double horizontal = (r.primeVertical + h) * r.cosPhi;
    const double du = rows.coordinates[x] - r.u;
    const double ex = horizontal * rows.cosLambda[x] - (r.base[0] + r.along[0] * du);
    const double ey = horizontal * rows.sinLambda[x] - (r.base[1] + r.along[1] * du);
    const double ez = (r.polarTerm + h) * r.sinPhi - (r.base[2] + r.along[2] * du);
    return ex * ex + ey * ey + ez * ez;
}

// The largest squared error over columns left .. left + count - 1; lanes
// past the end read padding or the next row and count for nothing.
template <int Width>
[[gnu::always_inline]] inline double rowMaximum(const SurfaceMesher::Rows& rows, const float* row,
                                                const RowPlane& r, std::int64_t left,
                                                std::int64_t count)
{
    using Floats = typename Lanes<Width>::Floats;
    using Doubles = typename Lanes<Width>::Doubles;
    Doubles lanes, most = {};
    for (int lane = 0; lane < Width; ++lane) {
        lanes[lane] = lane;
    }
    for (std::int64_t k = 0; k < count; k += Width) {
        const std::int64_t x = left + k;
        Floats stored;
        Doubles cosLambda, sinLambda, u;
        std::memcpy(&stored, row + x, sizeof stored);
        std::memcpy(&cosLambda, rows.cosLambda + x, sizeof cosLambda);
        std::memcpy(&sinLambda, rows.sinLambda + x, sizeof sinLambda);
        std::memcpy(&u, rows.coordinates + x, sizeof u);
        const Doubles h = __builtin_convertvector(stored, Doubles);
        const Doubles horizontal = (r.primeVertical + h) * r.cosPhi;
        const Doubles du = u - r.u;
        const Doubles ex = horizontal * cosLambda - (r.base[0] + r.along[0] * du);
        const Doubles ey = horizontal * sinLambda - (r.base[1] + r.along[1] * du);
        const Doubles ez = (r.polarTerm + h) * r.sinPhi - (r.base[2] + r.along[2] * du);
        const Doubles e = ex * ex + ey * ey + ez * ez;
        most = ((lanes < static_cast<double>(count - k)) & (e > most)) ? e : most;
    }
    double result = most[0];
    for (int lane = 1; lane < Width; ++lane) {
        result = std::max(result, most[lane]);
    }
    return result;
}

// The plane and terms of row y (from the south).
inline RowPlane rowPlane(const SurfaceMesher::Rows& rows, const SurfaceMesher::Plane& f,
                         std::int32_t y)
{
    const double dv = rows.coordinates[y] - f.v;
    const auto at = static_cast<std::size_t>(rows.size - y + 1);
    return {{f.origin[0] + f.alongV[0] * dv, f.origin[1] + f.alongV[1] * dv,
             f.origin[2] + f.alongV[2] * dv},
            f.alongU.data(),
            f.u,
            rows.primeVertical[at],
            rows.polarTerm[at],
            rows.cosPhi[at],
            rows.sinPhi[at]};
}

inline const float* heightRow(const SurfaceMesher::Rows& rows, std::int32_t y)
{
    return rows.heights + static_cast<std::size_t>(rows.size - y + 1) *
                              static_cast<std::size_t>(rows.size + 3) +
           1;
}

// Triangles at most this many columns wide are scanned over their bounding
// box, each lane told inside or out by the edges, without per-row spans.
constexpr std::int32_t kBoxColumns = 16;

// Edge k of p as the box scans test it: a sample is inside or on the edge
// when run (y - a.y) - rise (x - a.x) >= 0, exact in doubles for a grid of
// at most 1025 samples a side.
struct BoxEdge {
    double run, rise, ax, ay;
};

// scanWith's result for a narrow triangle, over its bounding box: each lane
// keeps its largest error and the first row that has it, so that no row
// waits for a sum across lanes.
template <int Width>
[[gnu::always_inline]] inline SurfaceMesher::Measure
scanBox(const SurfaceMesher::Rows& rows, const Point p[3], const SurfaceMesher::Plane& f, bool all)
{
    using Floats = typename Lanes<Width>::Floats;
    using Doubles = typename Lanes<Width>::Doubles;
    using Mask = decltype(Doubles{} < Doubles{});
    SurfaceMesher::Measure out;
    const int size = rows.size;
    std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    std::int64_t left = std::min({p[0].x, p[1].x, p[2].x});
    std::int64_t right = std::max({p[0].x, p[1].x, p[2].x});
    if (!all) {
        // Border samples are never candidates.
        lowY = std::max(lowY, 1);
        highY = std::min(highY, size - 1);
        left = std::max<std::int64_t>(left, 1);
        right = std::min<std::int64_t>(right, size - 1);
    }
    BoxEdge edges[3];
    for (int k = 0; k < 3; ++k) {
        const Point a = p[k], b = p[(k + 1) % 3];
        edges[k] = {static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y),
                    static_cast<double>(a.x), static_cast<double>(a.y)};
    }
    Doubles lanes, most = {}, mostRow = {};
    for (int lane = 0; lane < Width; ++lane) {
        lanes[lane] = lane;
    }
    const double width = static_cast<double>(right - left);
    for (std::int32_t y = lowY; y <= highY; ++y) {
        const RowPlane r = rowPlane(rows, f, y);
        const float* row = heightRow(rows, y);
        double rowEdge[3];
        for (int k = 0; k < 3; ++k) {
            rowEdge[k] = edges[k].run * (y - edges[k].ay) - edges[k].rise * (left - edges[k].ax);
        }
        for (std::int64_t k = 0; left + k <= right; k += Width) {
            const std::int64_t x = left + k;
            const Doubles offset = static_cast<double>(k) + lanes;
            Mask inside = offset <= width;
            for (int e = 0; e < 3; ++e) {
                inside &= (rowEdge[e] - edges[e].rise * offset) >= 0.0;
            }
            if (!all) {
                for (int c = 0; c < 3; ++c) {
                    if (p[c].y == y) {
                        inside &= offset != static_cast<double>(p[c].x - left);
                    }
                }
            }
            Floats stored;
            Doubles cosLambda, sinLambda, u;
            std::memcpy(&stored, row + x, sizeof stored);
            std::memcpy(&cosLambda, rows.cosLambda + x, sizeof cosLambda);
            std::memcpy(&sinLambda, rows.sinLambda + x, sizeof sinLambda);
            std::memcpy(&u, rows.coordinates + x, sizeof u);
            const Doubles h = __builtin_convertvector(stored, Doubles);
            const Doubles horizontal = (r.primeVertical + h) * r.cosPhi;
            const Doubles du = u - r.u;
            const Doubles ex = horizontal * cosLambda - (r.base[0] + r.along[0] * du);
            const Doubles ey = horizontal * sinLambda - (r.base[1] + r.along[1] * du);
            const Doubles ez = (r.polarTerm + h) * r.sinPhi - (r.base[2] + r.along[2] * du);
            const Doubles e = ex * ex + ey * ey + ez * ez;
            const Mask better = inside & (e > most);
            most = better ? e : most;
            mostRow = better ? static_cast<double>(y) + Doubles{} : mostRow;
        }
    }
    double best = most[0];
    for (int lane = 1; lane < Width; ++lane) {
        best = std::max(best, most[lane]);
    }
    if (all) {
        out.all = best;
        return out;
    }
    if (!(best > 0.0)) {
        return out;
    }
    // The first row that has the largest error, and in it the first sample.
    double firstRow = static_cast<double>(highY);
    for (int lane = 0; lane < Width; ++lane) {
        if (most[lane] == best) {
            firstRow = std::min(firstRow, mostRow[lane]);
        }
    }
    const auto bestY = static_cast<std::int32_t>(firstRow);
    const RowPlane r = rowPlane(rows, f, bestY);
    const float* row = heightRow(rows, bestY);
    for (std::int64_t x = left; x <= right; ++x) {
        const Point q{static_cast<std::int32_t>(x), bestY};
        const bool corner = (q.x == p[0].x && q.y == p[0].y) || (q.x == p[1].x && q.y == p[1].y) ||
                            (q.x == p[2].x && q.y == p[2].y);
        if (!corner && orientation(p[0], p[1], q) >= 0 && orientation(p[1], p[2], q) >= 0 &&
            orientation(p[2], p[0], q) >= 0 && sampleError(rows, row, r, x) == best) {
            out.worst = best;
            out.sample = static_cast<std::uint32_t>(static_cast<std::size_t>(size - bestY) *
                                                        static_cast<std::size_t>(size + 1) +
                                                    static_cast<std::size_t>(x));
            break;
        }
    }
    return out;
}

// The triangle p's largest squared error, row by row from the south: with
// all, over every sample, given up once beyond stop; else over the inner
// samples other than the corners, and the first sample that has it.
template <int Width>
[[gnu::always_inline]] inline SurfaceMesher::Measure
scanWith(const SurfaceMesher::Rows& rows, const Point p[3], const SurfaceMesher::Plane& f, bool all,
         double stop)
{
    if (std::max({p[0].x, p[1].x, p[2].x}) - std::min({p[0].x, p[1].x, p[2].x}) < kBoxColumns) {
        return scanBox<Width>(rows, p, f, all);
    }
    SurfaceMesher::Measure out;
    const int size = rows.size;
    std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    // Border samples are never candidates.
    const std::int64_t minX = all ? 0 : 1;
    const std::int64_t maxX = all ? size : size - 1;
    if (!all) {
        lowY = std::max(lowY, 1);
        highY = std::min(highY, size - 1);
    }
    const auto stride = static_cast<std::size_t>(size + 3);
    // The span's bounds stepped exactly from row to row: each edge keeps
    // floor(c / |dy|), c = dx (y - a.y) + dy a.x, as quotient and remainder,
    // an upper bound on x where the edge rises, minus a lower one where it
    // falls.
    struct EdgeBound {
        std::int64_t quotient, remainder, divisor, stepQuotient, stepRemainder;
        bool rises;
    };
    EdgeBound bounds[3];
    int boundCount = 0;
    for (int k = 0; k < 3; ++k) {
        const Point a = p[k], e = p[(k + 1) % 3];
        const std::int64_t dx = e.x - a.x, dy = e.y - a.y;
        if (dy == 0) {
            continue;
        }
        const std::int64_t divisor = dy > 0 ? dy : -dy;
        const std::int64_t c0 = dx * (lowY - a.y) + dy * a.x;
        EdgeBound& bound = bounds[boundCount++];
        bound.quotient = floorDivide(c0, divisor);
        bound.remainder = c0 - bound.quotient * divisor;
        bound.divisor = divisor;
        bound.stepQuotient = floorDivide(dx, divisor);
        bound.stepRemainder = dx - bound.stepQuotient * divisor;
        bound.rises = dy > 0;
    }
    RowPlane r{{}, f.alongU.data(), f.u, 0.0, 0.0, 0.0, 0.0};
    double best = 0.0;
    std::int32_t bestY = -1;
    std::int64_t bestLeft = 0, bestRight = -1;
    for (std::int32_t y = lowY; y <= highY; ++y) {
        std::int64_t left = minX, right = maxX;
        for (int k = 0; k < boundCount; ++k) {
            EdgeBound& bound = bounds[k];
            if (bound.rises) {
                right = std::min(right, bound.quotient);
            } else {
                left = std::max(left, -bound.quotient);
            }
            bound.quotient += bound.stepQuotient;
            bound.remainder += bound.stepRemainder;
            if (bound.remainder >= bound.divisor) {
                bound.remainder -= bound.divisor;
                ++bound.quotient;
            }
        }
        if (!all) {
            // A corner ends the span of its row: the triangle is convex.
            for (int k = 0; k < 3; ++k) {
                if (p[k].y == y) {
                    if (p[k].x == left) {
                        ++left;
                    } else if (p[k].x == right) {
                        --right;
                    }
                }
            }
        }
        if (left > right) {
            continue;
        }
        const double dv = rows.coordinates[y] - f.v;
        for (int k = 0; k < 3; ++k) {
            r.base[k] = f.origin[k] + f.alongV[k] * dv;
        }
        const auto at = static_cast<std::size_t>(size - y + 1);
        r.primeVertical = rows.primeVertical[at];
        r.polarTerm = rows.polarTerm[at];
        r.cosPhi = rows.cosPhi[at];
        r.sinPhi = rows.sinPhi[at];
        const float* row = rows.heights + at * stride + 1;
        const double most = rowMaximum<Width>(rows, row, r, left, right - left + 1);
        if (all) {
            out.all = std::max(out.all, most);
            if (out.all > stop) {
                return out;
            }
        } else if (most > best) {
            best = most;
            bestY = y;
            bestLeft = left;
            bestRight = right;
        }
    }
    if (bestY < 0) {
        return out;
    }
    // The worst sample, found again in its row by the same bits.
    const double dv = rows.coordinates[bestY] - f.v;
    for (int k = 0; k < 3; ++k) {
        r.base[k] = f.origin[k] + f.alongV[k] * dv;
    }
    const auto at = static_cast<std::size_t>(size - bestY + 1);
    r.primeVertical = rows.primeVertical[at];
    r.polarTerm = rows.polarTerm[at];
    r.cosPhi = rows.cosPhi[at];
    r.sinPhi = rows.sinPhi[at];
    const float* row = rows.heights + at * stride + 1;
    for (std::int64_t x = bestLeft; x <= bestRight; ++x) {
        if (sampleError(rows, row, r, x) == best) {
            out.worst = best;
            out.sample = static_cast<std::uint32_t>(static_cast<std::size_t>(size - bestY) *
                                                        static_cast<std::size_t>(size + 1) +
                                                    static_cast<std::size_t>(x));
            break;
        }
    }
    return out;
}

SurfaceMesher::Measure scanBaseline(const SurfaceMesher::Rows& rows, const Point p[3],
                                    const SurfaceMesher::Plane& f, bool all, double stop)
{
    return scanWith<2>(rows, p, f, all, stop);
}

#if defined(__x86_64__) && !defined(HEIGHTMAP_BASELINE_ONLY)
#define HEIGHTMAP_HAS_AVX2_PATH 1
// Twice the doubles per instruction of the SSE2 baseline, the same bits.
[[gnu::target("avx2")]] SurfaceMesher::Measure scanAvx2(const SurfaceMesher::Rows& rows,
                                                        const Point p[3],
                                                        const SurfaceMesher::Plane& f, bool all,
                                                        double stop)
{
    return scanWith<4>(rows, p, f, all, stop);
}
#endif

} // namespace

SurfaceMesher::SurfaceMesher(const SampledTile& grid, const GeoExtent& extent, float minimum,
                             float maximum, double bound, bool wide)
    : size_(grid.size), limit_(bound * bound), grid_(grid), extent_(extent), minimum_(minimum),
      maximum_(maximum), wide_(false)
{
#ifdef HEIGHTMAP_HAS_AVX2_PATH
    wide_ = wide && __builtin_cpu_supports("avx2");
#else
    (void)wide;
#endif
    const auto side = static_cast<std::size_t>(size_ + 1);
    cosLambda_.assign(side + kPadding, 0.0);
    sinLambda_.assign(side + kPadding, 0.0);
    coordinates_.assign(side + kPadding, 0.0);
    for (std::size_t k = 0; k < side; ++k) {
        cosLambda_[k] = grid.cosLambda[k + 1];
        sinLambda_[k] = grid.sinLambda[k + 1];
        coordinates_[k] = unroundedCoordinate(static_cast<int>(k), size_);
    }
    rows_ = {size_,
             grid.heights.data(),
             grid.primeVertical.data(),
             grid.polarTerm.data(),
             grid.cosPhi.data(),
             grid.sinPhi.data(),
             cosLambda_.data(),
             sinLambda_.data(),
             coordinates_.data()};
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
    places_.push_back({vertexPoints_.back(), u, v});
}

SurfaceMesher::Plane SurfaceMesher::plane(const std::uint32_t* corners) const
{
    Plane out;
    double du[3], dv[3];
    Ecef dp[3];
    for (int k = 0; k < 3; ++k) {
        const VertexPlace& q = places_[corners[k]];
        if (k == 0) {
            out.origin = q.point;
            out.u = q.u;
            out.v = q.v;
        }
        du[k] = q.u - out.u;
        dv[k] = q.v - out.v;
        dp[k] = difference(q.point, out.origin);
    }
    const double inverse = 1.0 / (du[1] * dv[2] - du[2] * dv[1]);
    for (int k = 0; k < 3; ++k) {
        out.alongU[k] = (dp[1][k] * dv[2] - dp[2][k] * dv[1]) * inverse;
        out.alongV[k] = (dp[2][k] * du[1] - dp[1][k] * du[2]) * inverse;
    }
    return out;
}

double SurfaceMesher::squaredError(const Plane& plane, std::uint32_t sample) const
{
    const Point q = pointOf(sample);
    const double dv = coordinates_[static_cast<std::size_t>(q.y)] - plane.v;
    const auto at = static_cast<std::size_t>(size_ - q.y + 1);
    const RowPlane r{{plane.origin[0] + plane.alongV[0] * dv, plane.origin[1] + plane.alongV[1] * dv,
                      plane.origin[2] + plane.alongV[2] * dv},
                     plane.alongU.data(),
                     plane.u,
                     rows_.primeVertical[at],
                     rows_.polarTerm[at],
                     rows_.cosPhi[at],
                     rows_.sinPhi[at]};
    return sampleError(rows_, rows_.heights + at * static_cast<std::size_t>(size_ + 3) + 1, r, q.x);
}

SurfaceMesher::Measure SurfaceMesher::measure(const std::uint32_t* corners, bool all,
                                              double stop) const
{
    const Point p[3] = {tri_.points[corners[0]], tri_.points[corners[1]], tri_.points[corners[2]]};
    const Plane f = plane(corners);
#ifdef HEIGHTMAP_HAS_AVX2_PATH
    if (wide_) {
        return scanAvx2(rows_, p, f, all, stop);
    }
#endif
    return scanBaseline(rows_, p, f, all, stop);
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
        const QueuedTriangle top = queue_.top();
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

bool SurfaceMesher::within(std::uint32_t a, std::uint32_t b, std::uint32_t c) const
{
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
    // Onto w = ring_[k]: triangles (v, ring_[m], ring_[m + 1]) other than
    // the two beside edge v-w become (w, ring_[m], ring_[m + 1]). The
    // targets whose shape holds, by the error at v's own sample (which
    // refinement put there for being the worst), are measured in full.
    targets_.clear();
    ringPoints_.clear();
    ringQuantized_.clear();
    for (const std::uint32_t r : ring_) {
        ringPoints_.push_back(tri_.points[r]);
        ringQuantized_.push_back({vertices_[r].u, vertices_[r].v});
    }
    const Point q = tri_.points[v];
    for (std::uint32_t k = 0; k < n; ++k) {
        bool fits = true;
        double atV = 0.0;
        for (std::uint32_t m = (k + 1) % n; fits && (m + 1) % n != k; m = (m + 1) % n) {
            const std::uint32_t next = (m + 1) % n;
            // Counter-clockwise both in the grid and in the quantized u, v.
            fits = orientation(ringPoints_[k], ringPoints_[m], ringPoints_[next]) > 0 &&
                   orientation(ringQuantized_[k], ringQuantized_[m], ringQuantized_[next]) > 0;
            if (fits && orientation(ringPoints_[k], ringPoints_[m], q) >= 0 &&
                orientation(ringPoints_[m], ringPoints_[next], q) >= 0 &&
                orientation(ringPoints_[next], ringPoints_[k], q) >= 0) {
                const std::uint32_t corners[3] = {ring_[k], ring_[m], ring_[next]};
                atV = std::max(atV, squaredError(plane(corners), sample));
            }
        }
        if (fits && atV <= limit_) {
            targets_.push_back({atV, k});
        }
    }
    std::sort(targets_.begin(), targets_.end());
    for (const auto& [atV, k] : targets_) {
        const std::uint32_t w = ring_[k];
        bool fits = true;
        for (std::uint32_t m = (k + 1) % n; fits && (m + 1) % n != k; m = (m + 1) % n) {
            fits = within(w, ring_[m], ring_[(m + 1) % n]);
        }
        if (!fits) {
            continue;
        }
        const std::uint32_t toW = starEdges_[k];                      // v -> w in (v, w, a)
        const std::uint32_t fromW = tri_.twins[toW];                  // w -> v in (w, v, b)
        const std::uint32_t outerA = tri_.twins[nextEdge(toW)];       // a -> w
        const std::uint32_t aToW = tri_.twins[previousEdge(toW)];     // v -> a, to be w -> a
        const std::uint32_t bToW = tri_.twins[nextEdge(fromW)];       // b -> v, to be b -> w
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
        for (const std::uint32_t r : ring_) {
            pending_[r] = 1; // its star changed: worth another try
        }
        return true;
    }
    return false;
}

void SurfaceMesher::decimate(int rounds, std::uint32_t avoided)
{
    const std::uint32_t count = tri_.vertexCount();
    std::uint32_t kept = count;
    removed_.assign(count, 0);
    std::vector<std::uint32_t> vertexEdge(count, kNoSample);
    for (std::uint32_t e = 0; e < tri_.corners.size(); ++e) {
        vertexEdge[tri_.corners[e]] = e;
    }
    // Each round tries only the vertices whose star changed since their
    // last try.
    pending_.assign(count, 1);
    for (int round = 0; round < rounds; ++round) {
        bool changed = false;
        for (std::uint32_t v = 0; v < count; ++v) {
            const Point q = tri_.points[v];
            if (pending_[v] != 0 && removed_[v] == 0 && q.x > 0 && q.x < size_ && q.y > 0 &&
                q.y < size_) {
                if (kept == avoided + 1) {
                    return; // one more would leave the count no reader takes
                }
                pending_[v] = 0;
                const bool removed = collapse(v, vertexEdge);
                kept -= removed ? 1 : 0;
                changed = removed || changed;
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

} // namespace heightmap
