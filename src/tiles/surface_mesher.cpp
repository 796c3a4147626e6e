#include "tiles/surface_mesher.h"

#include "tiles/edge_simplification.h"
#include "tiles/surface_scan.h"

#include <algorithm>
#include <cmath>

namespace heightmap {

namespace {

using surface_scan::kPadding;
using surface_scan::scanWith;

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
    isVertex_.assign(side * side, 0);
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
             coordinates_.data(),
             isVertex_.data()};
}

void SurfaceMesher::addVertexData(std::uint32_t sample)
{
    const Point q = pointOf(sample);
    const std::uint16_t u = quantizedCoordinate(q.x, size_);
    const std::uint16_t v = quantizedCoordinate(q.y, size_);
    const double h = grid_.height(size_ - q.y, q.x);
    const std::uint16_t level = quantizeHeight(h, minimum_, maximum_);
    vertices_.push_back({u, v, level});
    isVertex_[sample] = 1;
    const double low = minimum_;
    const double high = maximum_;
    // As a client decodes it.
    const double decoded = low + (level / double{kQuantizedMax}) * (high - low);
    places_.push_back(
        {geodeticToEcef(extent_.west + (u / double{kQuantizedMax}) * (extent_.east - extent_.west),
                        extent_.south + (v / double{kQuantizedMax}) * (extent_.north - extent_.south),
                        decoded),
         decoded, u, v});
}

SurfaceMesher::Plane SurfaceMesher::plane(const std::uint32_t* corners) const
{
    Plane out;
    double du[3], dv[3], dh[3];
    Ecef dp[3];
    for (int k = 0; k < 3; ++k) {
        const VertexPlace& q = places_[corners[k]];
        if (k == 0) {
            out.origin = q.point;
            out.height = q.height;
            out.u = q.u;
            out.v = q.v;
        }
        out.corners[k] = {q.u, q.v};
        du[k] = q.u - out.u;
        dv[k] = q.v - out.v;
        dh[k] = q.height - out.height;
        dp[k] = difference(q.point, out.origin);
    }
    const double inverse = 1.0 / (du[1] * dv[2] - du[2] * dv[1]);
    for (int k = 0; k < 3; ++k) {
        out.alongU[k] = (dp[1][k] * dv[2] - dp[2][k] * dv[1]) * inverse;
        out.alongV[k] = (dp[2][k] * du[1] - dp[1][k] * du[2]) * inverse;
    }
    out.heightU = (dh[1] * dv[2] - dh[2] * dv[1]) * inverse;
    out.heightV = (dh[2] * du[1] - dh[1] * du[2]) * inverse;
    return out;
}

double SurfaceMesher::squaredError(const Plane& plane, std::uint32_t sample) const
{
    const Point q = pointOf(sample);
    return surface_scan::sampleError(rows_, surface_scan::heightRow(rows_, q.y),
                                     surface_scan::rowPlane(rows_, plane, q.y), q.x);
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
    if (m.sample != kNoSample) {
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
        rescanTouched(touched_, [&](std::uint32_t t) { rescan(t); });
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
        for (std::uint32_t m = (k + 1) % n; fits && (m + 1) % n != k; m = (m + 1) % n) {
            const std::uint32_t next = (m + 1) % n;
            // Counter-clockwise both in the grid and in the quantized u, v.
            fits = orientation(ringPoints_[k], ringPoints_[m], ringPoints_[next]) > 0 &&
                   orientation(ringQuantized_[k], ringQuantized_[m], ringQuantized_[next]) > 0;
        }
        if (!fits) {
            continue;
        }
        // v lies in (w, ring_[m], ring_[m + 1]) when on the left of w to
        // ring_[m] and on the right of w to ring_[m + 1]; it is on the left
        // of ring_[m] to ring_[m + 1] as their triangle with v is upright.
        double atV = 0.0;
        std::uint32_t m = (k + 1) % n;
        std::int64_t side = orientation(ringPoints_[k], ringPoints_[m], q);
        for (; (m + 1) % n != k; m = (m + 1) % n) {
            const std::uint32_t next = (m + 1) % n;
            const std::int64_t nextSide = orientation(ringPoints_[k], ringPoints_[next], q);
            if (side >= 0 && nextSide <= 0) {
                const std::uint32_t corners[3] = {ring_[k], ring_[m], ring_[next]};
                atV = std::max(atV, squaredError(plane(corners), sample));
            }
            side = nextSide;
        }
        if (atV <= limit_) {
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

double SurfaceMesher::cornerError() const
{
    double worst = 0.0;
    for (std::uint32_t t = 0; t < tri_.triangleCount(); ++t) {
        const std::uint32_t* corners = &tri_.corners[3 * t];
        if (corners[0] == kNoSample) {
            continue;
        }
        const Plane f = plane(corners);
        for (int k = 0; k < 3; ++k) {
            worst = std::max(worst, squaredError(f, tri_.samples[corners[k]]));
        }
    }
    return std::sqrt(worst);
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
