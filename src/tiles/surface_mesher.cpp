#include "tiles/surface_mesher.h"

#include "tiles/edge_simplification.h"

#include <algorithm>
#include <cmath>

namespace heightmap {

SurfaceMesher::SurfaceMesher(const SampledTile& grid, const GeoExtent& extent, float minimum,
                             float maximum, double bound)
    : size_(grid.size), limit_(bound * bound), grid_(grid), extent_(extent), minimum_(minimum),
      maximum_(maximum)
{
    const auto side = static_cast<std::size_t>(size_ + 1);
    samples_.resize(side * side);
    rowErrors_.resize(side);
    for (int i = 0; i <= size_; ++i) {
        for (int j = 0; j <= size_; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * side + static_cast<std::size_t>(j);
            const Ecef p = grid.point(i, j);
            samples_[k] = {p[0], p[1], p[2], i > 0 && i < size_ && j > 0 && j < size_ ? 1.0 : 0.0};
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
    samples_[sample].candidate = 0.0;
}

SurfaceMesher::Plane SurfaceMesher::plane(const std::uint32_t* corners) const
{
    Plane out;
    double du[3], dv[3];
    Ecef dp[3];
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t vertex = corners[k];
        const QuantizedVertex& q = vertices_[vertex];
        if (k == 0) {
            out.origin = vertexPoints_[vertex];
            out.u = q.u;
            out.v = q.v;
        }
        du[k] = q.u - out.u;
        dv[k] = q.v - out.v;
        dp[k] = difference(vertexPoints_[vertex], out.origin);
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
    const double dx = coordinates_[static_cast<std::size_t>(q.x)] - plane.u;
    const double dy = coordinates_[static_cast<std::size_t>(q.y)] - plane.v;
    const SamplePoint& s = samples_[sample];
    const double ex = s.x - (plane.origin[0] + plane.alongV[0] * dy + plane.alongU[0] * dx);
    const double ey = s.y - (plane.origin[1] + plane.alongV[1] * dy + plane.alongU[1] * dx);
    const double ez = s.z - (plane.origin[2] + plane.alongV[2] * dy + plane.alongU[2] * dx);
    return ex * ex + ey * ey + ez * ez;
}

SurfaceMesher::Measure SurfaceMesher::measure(const std::uint32_t* corners, bool all,
                                              double stop) const
{
    const Point p[3] = {tri_.points[corners[0]], tri_.points[corners[1]], tri_.points[corners[2]]};
    const Plane f = plane(corners);
    const Ecef& pa = f.origin;
    const Ecef& b = f.alongU;
    const Ecef& c = f.alongV;
    const double ua = f.u, va = f.v;
    Measure out;
    const std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    const std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    const auto side = static_cast<std::size_t>(size_ + 1);
    // rowSpan's bounds stepped exactly from row to row: each edge keeps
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
    for (std::int32_t y = lowY; y <= highY; ++y) {
        ScanScratch::Span span{0, size_};
        for (int k = 0; k < boundCount; ++k) {
            EdgeBound& bound = bounds[k];
            if (bound.rises) {
                span.right = std::min(span.right, bound.quotient);
            } else {
                span.left = std::max(span.left, -bound.quotient);
            }
            bound.quotient += bound.stepQuotient;
            bound.remainder += bound.stepRemainder;
            if (bound.remainder >= bound.divisor) {
                bound.remainder -= bound.divisor;
                ++bound.quotient;
            }
        }
        const double dy = coordinates_[static_cast<std::size_t>(y)] - va;
        const Ecef base = {pa[0] + c[0] * dy, pa[1] + c[1] * dy, pa[2] + c[2] * dy};
        const std::size_t rowStart = static_cast<std::size_t>(size_ - y) * side;
        if (span.left > span.right) {
            continue;
        }
        // The row's errors first, in a loop the compiler vectorises; then
        // their largest.
        const auto left = static_cast<std::size_t>(span.left);
        const auto count = static_cast<std::size_t>(span.right - span.left + 1);
        const SamplePoint* row = samples_.data() + rowStart + left;
        const double* us = coordinates_.data() + left;
        double* errors = rowErrors_.data();
        for (std::size_t k = 0; k < count; ++k) {
            const double dx = us[k] - ua;
            const double ex = row[k].x - (base[0] + b[0] * dx);
            const double ey = row[k].y - (base[1] + b[1] * dx);
            const double ez = row[k].z - (base[2] + b[2] * dx);
            errors[k] = ex * ex + ey * ey + ez * ez;
        }
        if (all) {
            for (std::size_t k = 0; k < count; ++k) {
                out.all = std::max(out.all, errors[k]);
            }
            if (out.all > stop) {
                return out;
            }
            continue;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const double weighed = errors[k] * row[k].candidate;
            if (weighed > out.worst) {
                out.worst = weighed;
                out.sample = static_cast<std::uint32_t>(rowStart + left + k);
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

// Counter-clockwise both in the grid and in the quantized u, v.
bool SurfaceMesher::upright(std::uint32_t a, std::uint32_t b, std::uint32_t c) const
{
    if (orientation(tri_.points[a], tri_.points[b], tri_.points[c]) <= 0) {
        return false;
    }
    const auto quantized = [&](std::uint32_t k) { return Point{vertices_[k].u, vertices_[k].v}; };
    return orientation(quantized(a), quantized(b), quantized(c)) > 0;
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
    samples_[sample].candidate = 1.0;
    // Onto w = ring_[k]: triangles (v, ring_[m], ring_[m + 1]) other than
    // the two beside edge v-w become (w, ring_[m], ring_[m + 1]). The
    // targets whose shape holds, by the error at v's own sample (which
    // refinement put there for being the worst), are measured in full.
    targets_.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t w = ring_[k];
        bool fits = true;
        double atV = 0.0;
        for (std::uint32_t m = (k + 1) % n; fits && (m + 1) % n != k; m = (m + 1) % n) {
            const std::uint32_t corners[3] = {w, ring_[m], ring_[(m + 1) % n]};
            fits = upright(corners[0], corners[1], corners[2]);
            const Point q = tri_.points[v];
            if (fits && orientation(tri_.points[corners[0]], tri_.points[corners[1]], q) >= 0 &&
                orientation(tri_.points[corners[1]], tri_.points[corners[2]], q) >= 0 &&
                orientation(tri_.points[corners[2]], tri_.points[corners[0]], q) >= 0) {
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
    samples_[sample].candidate = 0.0;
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
