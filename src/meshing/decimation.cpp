#include "meshing/decimation.h"

#include "meshing/star_triangulation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace heightmap {

namespace {

// Rounds of vertex removal and edge flips; later rounds only revisit
// vertices next to a change.
constexpr int kDecimationRounds = 4;

class Decimation {
  public:
    Decimation(MeasuredMesh& mesh, const MeshBound& bound, std::uint32_t fixedVertices,
               std::span<const std::uint8_t> gridStar)
        : mesh_(mesh), tri_(mesh.tri), bound_(bound), fixedVertices_(fixedVertices),
          gridStar_(gridStar)
    {
    }
    // dirty: per vertex, whether the first round tries it.
    void run(std::vector<std::uint8_t> dirty);
    std::vector<std::uint32_t> takeVertexEdges() { return std::move(vertexEdge_); }

  private:
    Point pointOf(std::uint32_t vertex) const { return tri_.points[vertex]; }
    double heightOf(std::uint32_t vertex) const { return bound_.height(tri_, vertex); }
    void collectStar(std::uint32_t v);
    bool tryCollapse(std::uint32_t v);
    bool tryFlip(std::uint32_t e);
    bool fixedInGrid(std::uint32_t v) const;

    MeasuredMesh& mesh_;
    Triangulation& tri_;
    const MeshBound& bound_;
    std::uint32_t fixedVertices_; // vertices below this index stay
    std::span<const std::uint8_t> gridStar_;
    std::vector<std::uint32_t>
        vertexEdge_; // per vertex: a half-edge leaving it, kNoSample once removed
    Star star_;
    bool starExact_ = false; // every triangle of the last star tried has error 0
    std::vector<Deviation> fan_, bestFan_;
};

void Decimation::collectStar(std::uint32_t v)
{
    star_.edges.clear();
    star_.ring.clear();
    // Turn clockwise to the boundary, if there is one.
    std::uint32_t start = vertexEdge_[v];
    star_.closed = true;
    for (std::uint32_t e = start;;) {
        const std::uint32_t twin = tri_.twins[e];
        if (twin == kNoSample) {
            star_.closed = false;
            start = e;
            break;
        }
        e = nextEdge(twin);
        if (e == start) {
            break;
        }
    }
    for (std::uint32_t e = start;;) {
        star_.edges.push_back(e);
        star_.ring.push_back(tri_.corners[nextEdge(e)]);
        const std::uint32_t back = tri_.twins[previousEdge(e)];
        if (back == kNoSample) {
            star_.ring.push_back(tri_.corners[previousEdge(e)]);
            break;
        }
        if (back == start) {
            break;
        }
        e = back;
    }
}

// Removes v by moving it onto the neighbour whose fan over the hole stays
// within the bound with the most to spare.
bool Decimation::tryCollapse(std::uint32_t v)
{
    collectStar(v);
    const auto count = static_cast<std::uint32_t>(star_.edges.size()); // triangles
    starExact_ = std::all_of(star_.edges.begin(), star_.edges.end(),
                             [&](std::uint32_t e) { return mesh_.errors[e / 3] == 0.0; });
    const auto ringSize = static_cast<std::uint32_t>(star_.ring.size());
    constexpr std::uint32_t kMaxDegree = 64;
    if (count > kMaxDegree) {
        return false;
    }
    // Any fan over the ring meets v at a mean of ring heights: a v beyond
    // their range by more than the bound stays, whichever neighbour it tries.
    double lowest = heightOf(star_.ring[0]), highest = lowest;
    for (std::uint32_t k = 1; k < ringSize; ++k) {
        lowest = std::min(lowest, heightOf(star_.ring[k]));
        highest = std::max(highest, heightOf(star_.ring[k]));
    }
    const double zv = heightOf(v);
    const double reach = bound_.maxError * (1.0 + 1e-9) +
                         (std::fabs(zv) + std::fabs(lowest) + std::fabs(highest)) * 0x1p-40;
    if (zv - highest > reach || lowest - zv > reach) {
        return false;
    }
    // The land's edge stays where it is: a vertex next to a triangle over no
    // land stays, and the fan over an all-land star is land again.
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!mesh_.isLand(star_.edges[k] / 3)) {
            return false;
        }
    }
    // The land's edge stays where it is also where the mesh holds land only
    // (the joined tiles): a vertex on it has an open star.
    if (!star_.closed && bound_.land != nullptr && bound_.land->shore.test(tri_.samples[v])) {
        return false;
    }
    const Point pv = pointOf(v);
    if (!star_.closed) {
        // On the boundary: only along its side, never a corner of the square.
        const Point first = pointOf(star_.ring.front()), last = pointOf(star_.ring.back());
        if (!((first.x == pv.x && last.x == pv.x) || (first.y == pv.y && last.y == pv.y))) {
            return false;
        }
    }
    // The outer edge of the star's triangle k.
    const auto rim = [&](std::uint32_t k) {
        return std::pair{star_.ring[k], star_.ring[(k + 1) % ringSize]};
    };
    // Cheap tests go first: the removed vertex and the worst samples of the
    // star must stay in bound. Their largest error is a lower bound of the fan's.
    const auto fanDeviation = [&](std::uint32_t u, std::uint32_t sample) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto [a, b] = rim(k);
            if (a != u && b != u) {
                const double e = bound_.deviationAt(tri_, sample, u, a, b);
                if (e >= 0.0) {
                    return e;
                }
            }
        }
        return std::numeric_limits<double>::infinity();
    };
    struct Candidate {
        double lowerBound;
        std::uint32_t j;
    };
    std::array<Candidate, kMaxDegree + 1> candidates;
    std::uint32_t candidateCount = 0;
    for (std::uint32_t j = 0; j < ringSize; ++j) {
        if (!star_.closed && j != 0 && j != ringSize - 1) {
            continue;
        }
        const std::uint32_t u = star_.ring[j];
        bool valid = true;
        for (std::uint32_t k = 0; k < count && valid; ++k) {
            const auto [a, b] = rim(k);
            valid = a == u || b == u || orientation(pointOf(u), pointOf(a), pointOf(b)) > 0;
        }
        if (!valid) {
            continue;
        }
        double lowerBound = fanDeviation(u, tri_.samples[v]);
        for (std::uint32_t k = 0; k < count && lowerBound <= bound_.maxError; ++k) {
            const std::uint32_t w = mesh_.worst[star_.edges[k] / 3];
            if (w != kNoSample) {
                lowerBound = std::max(lowerBound, fanDeviation(u, w));
            }
        }
        if (lowerBound <= bound_.maxError) {
            candidates[candidateCount++] = {lowerBound, j};
        }
    }
    std::sort(candidates.begin(), candidates.begin() + candidateCount,
              [](const Candidate& a, const Candidate& b) { return a.lowerBound < b.lowerBound; });

    std::uint32_t bestTarget = kNoSample;
    double bestError = std::numeric_limits<double>::infinity();
    for (std::uint32_t c = 0; c < candidateCount && candidates[c].lowerBound < bestError; ++c) {
        const std::uint32_t u = star_.ring[candidates[c].j];
        fan_.assign(count, Deviation{});
        bool valid = true;
        double worst = 0.0;
        for (std::uint32_t k = 0; k < count && valid; ++k) {
            const auto [a, b] = rim(k);
            if (a == u || b == u) {
                continue;
            }
            const Deviation d = bound_.measure(tri_, u, a, b, std::min(bound_.maxError, bestError));
            valid = !d.over && d.error <= bound_.limitFor(d) && d.error < bestError;
            fan_[k] = d;
            worst = std::max(worst, d.error);
        }
        if (valid) {
            bestTarget = candidates[c].j;
            bestError = worst;
            std::swap(fan_, bestFan_);
        }
    }
    if (bestTarget == kNoSample) {
        return ringSize <= kMaxRemovalRing &&
               retriangulateStar(mesh_, bound_, star_, v, vertexEdge_);
    }
    // The star's triangles in ring order from u on become the fan around u;
    // the two next to u go.
    const std::uint32_t u = star_.ring[bestTarget];
    std::array<std::uint32_t, kMaxDegree> outer, slots;
    std::uint32_t beforeOuter = kNoSample, afterOuter = kNoSample; // twins of u -> first, last -> u
    for (std::uint32_t k = 0; k < count; ++k) {
        outer[k] = tri_.twins[nextEdge(star_.edges[k])];
        slots[k] = star_.edges[k] / 3;
        const auto [a, b] = rim(k);
        if (a == u) {
            beforeOuter = outer[k];
        } else if (b == u) {
            afterOuter = outer[k];
        }
    }
    std::uint32_t used = 0;
    std::uint32_t firstIn = kNoSample, previous = kNoSample;
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t k = star_.closed ? (bestTarget + step) % count : step;
        const auto [a, b] = rim(k);
        if (a == u || b == u) {
            continue;
        }
        const std::uint32_t t = slots[used++];
        tri_.setTriangle(t, u, a, b);
        tri_.twins[3 * t] = tri_.twins[3 * t + 2] = kNoSample;
        tri_.link(3 * t + 1, outer[k]);
        if (previous == kNoSample) {
            firstIn = 3 * t;
        } else {
            tri_.link(3 * t, previous);
        }
        previous = 3 * t + 2;
        mesh_.errors[t] = bestFan_[k].error;
        mesh_.worst[t] = bestFan_[k].sample;
        vertexEdge_[u] = 3 * t;
        vertexEdge_[a] = 3 * t + 1;
        vertexEdge_[b] = 3 * t + 2;
    }
    tri_.link(firstIn, beforeOuter);
    tri_.link(previous, afterOuter);
    for (; used < count; ++used) {
        tri_.freeTriangle(slots[used]);
    }
    vertexEdge_[v] = kNoSample;
    return true;
}

// A vertex with the grid's star lies on the middle of three lines through
// opposite neighbours, and every fan over the star meets it on one of them:
// farther than the bound from all three midpoints, no fan can hold it. The
// first round then passes it by without trying its star's other
// triangulations, which on the noise that makes such grids nearly always
// fail too; a change next to it brings it back.
bool Decimation::fixedInGrid(std::uint32_t v) const
{
    if (v >= gridStar_.size() || !gridStar_[v]) {
        return false;
    }
    const std::uint32_t sample = tri_.samples[v];
    const auto w = static_cast<std::uint32_t>(bound_.map.columns);
    const double zv = bound_.map.height(sample);
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> pairs{
        std::pair{sample - 1, sample + 1}, std::pair{sample - w, sample + w},
        std::pair{sample - w + 1, sample + w - 1}};
    for (const auto& [a, b] : pairs) {
        const double za = bound_.map.height(a), zb = bound_.map.height(b);
        const double reach = bound_.maxError * (1.0 + 1e-9) +
                             (std::fabs(zv) + std::fabs(za) + std::fabs(zb)) * 0x1p-40;
        if (!(std::fabs(zv - 0.5 * (za + zb)) > reach)) {
            return false;
        }
    }
    return true;
}

// Flips edge a when that lowers the larger error of its two triangles.
bool Decimation::tryFlip(std::uint32_t a)
{
    const std::uint32_t b = tri_.twins[a];
    if (b == kNoSample || !mesh_.isLand(a / 3) || !mesh_.isLand(b / 3)) {
        return false;
    }
    const std::uint32_t al = nextEdge(a), ar = previousEdge(a);
    const std::uint32_t br = nextEdge(b), bl = previousEdge(b);
    const std::uint32_t p0 = tri_.corners[ar], pr = tri_.corners[a], pl = tri_.corners[al];
    const std::uint32_t p1 = tri_.corners[bl];
    if (orientation(pointOf(p1), pointOf(pl), pointOf(p0)) <= 0 ||
        orientation(pointOf(p0), pointOf(pr), pointOf(p1)) <= 0) {
        return false;
    }
    const double before = std::max(mesh_.errors[a / 3], mesh_.errors[b / 3]);
    if (before == 0.0) {
        return false;
    }
    // The two worst samples must gain, or nothing does.
    for (const std::uint32_t w : {mesh_.worst[a / 3], mesh_.worst[b / 3]}) {
        if (w != kNoSample && std::max(bound_.deviationAt(tri_, w, p1, pl, p0),
                                       bound_.deviationAt(tri_, w, p0, pr, p1)) >= before) {
            return false;
        }
    }
    const Deviation first = bound_.measure(tri_, p1, pl, p0, before);
    if (first.over || !(first.error < before) || first.error > bound_.limitFor(first)) {
        return false;
    }
    const Deviation second = bound_.measure(tri_, p0, pr, p1, before);
    if (second.over || !(second.error < before) || second.error > bound_.limitFor(second)) {
        return false;
    }
    tri_.flip(a, b);
    mesh_.errors[a / 3] = first.error;
    mesh_.worst[a / 3] = first.sample;
    mesh_.errors[b / 3] = second.error;
    mesh_.worst[b / 3] = second.sample;
    vertexEdge_[p0] = ar;
    vertexEdge_[p1] = bl;
    vertexEdge_[pr] = br;
    vertexEdge_[pl] = al;
    return true;
}

// Rounds over the vertices: each tries to go, then each tries flipping the
// edges it starts. Greedy insertion places many vertices that later ones make
// redundant; the flips leave room for more to go in the next round.
void Decimation::run(std::vector<std::uint8_t> dirty)
{
    vertexEdge_.assign(tri_.samples.size(), kNoSample);
    for (std::uint32_t e = 0; e < tri_.corners.size(); ++e) {
        if (tri_.corners[e] != kNoSample) {
            vertexEdge_[tri_.corners[e]] = e;
        }
    }
    std::vector<std::uint8_t> exactStar(tri_.samples.size(), 0);
    std::vector<std::uint32_t> order, edges;
    for (int round = 0; round < kDecimationRounds; ++round) {
        // Spatial order keeps the samples of neighbouring stars in cache; only
        // vertices near a change are tried again.
        order.clear();
        for (std::uint32_t v = fixedVertices_; v < tri_.samples.size(); ++v) {
            if (vertexEdge_[v] != kNoSample && dirty[v]) {
                order.push_back(v);
                dirty[v] = 0;
            }
        }
        if (order.empty()) {
            break;
        }
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return tri_.samples[x] < tri_.samples[y];
        });
        for (const std::uint32_t v : order) {
            if (round == 0 && !dirty[v] && fixedInGrid(v)) {
                exactStar[v] = 1;
                continue;
            }
            if (tryCollapse(v)) {
                for (const std::uint32_t w : star_.ring) {
                    dirty[w] = 1;
                }
            } else {
                exactStar[v] = starExact_;
            }
        }
        // A flip needs an inexact triangle: a star that was exact when its
        // vertex stayed and has not changed since (not dirty) has none.
        for (const std::uint32_t v : order) {
            if (vertexEdge_[v] == kNoSample || (exactStar[v] && !dirty[v])) {
                continue;
            }
            collectStar(v);
            edges = star_.edges;
            for (const std::uint32_t e : edges) {
                const std::uint32_t twin = tri_.twins[e];
                if (tri_.corners[e] == v && tryFlip(e)) {
                    for (int k = 0; k < 3; ++k) {
                        dirty[tri_.corners[3 * (e / 3) + k]] = 1;
                        dirty[tri_.corners[3 * (twin / 3) + k]] = 1;
                    }
                }
            }
        }
    }
}

} // namespace

std::vector<std::uint32_t> decimate(MeasuredMesh& mesh, const MeshBound& bound,
                                    std::vector<std::uint8_t> dirty, std::uint32_t fixedVertices,
                                    std::span<const std::uint8_t> gridStar)
{
    Decimation decimation(mesh, bound, fixedVertices, gridStar);
    decimation.run(std::move(dirty));
    return decimation.takeVertexEdges();
}

} // namespace heightmap
