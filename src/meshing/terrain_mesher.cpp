// Greedy insertion (Garland and Heckbert) into a Delaunay triangulation kept
// in flat arrays: corners and twin half-edges per triangle, as delaunator
// lays them out, and each triangle's worst sample, measured by
// triangle_deviation, cached in a max-heap. Once within the bound, vertices
// are removed by moving each onto a neighbour and edges flipped where that
// lowers the error, every change checked at every sample it touches.

#include "meshing/land_cells.h"
#include <heightmap/export/terrain_mesher.h>
#include "meshing/tiled_mesher.h"
#include "meshing/triangle_deviation.h"
#include <heightmap/height_field.h>
#include <heightmap/parallel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace heightmap {

namespace {

constexpr std::uint32_t kNone = kNoSample;

// Triangles within this many times the bound of it are refined region by
// region, regions of 2^kRegionShift cells a side, so that neighbouring steps
// find their samples in cache.
constexpr double kRegionalFactor = 16.0;
constexpr int kRegionShift = 8;
// Rounds of vertex removal and edge flips; later rounds only revisit
// vertices next to a change.
constexpr int kDecimationRounds = 4;
// A vertex that no fan lets go may still go when its star, of up to this
// many neighbours and cells, is triangulated anew by dynamic programming.
// Small stars are rough terrain, where that pays; large ones are smooth
// terrain, where fans do nearly as well and measuring every triangle of the
// star's polygon costs more.
constexpr std::uint32_t kMaxRemovalRing = 8;
constexpr std::int64_t kMaxRemovalCells = 256;
// A tile whose refinement has made this share of its grid's triangles is
// noise to the bound: its grid, decimated, then costs less than refining on.
constexpr double kGridShare = 0.3;
// A tile goes to its grid at once when this share of its inner samples are
// spikes: farther than twice the bound from the midpoint of their neighbours
// along each of four directions. No plane holds a spike and both neighbours
// of any direction within the bound, so nearly every sample becomes a vertex
// and refining first would only cost.
constexpr double kSpikeShare = 0.5;
// Columns of cells per band of the full grid: two rows of a band's vertices
// fit a vertex cache of 16 or more.
constexpr std::uint32_t kGridBand = 7;
// Refinement steps of a tile between two updates of the shared progress count.
constexpr std::uint32_t kProgressSteps = 1024;

bool mostlySpikes(const ScanMap& map, TileFrame frame, double maxError)
{
    const double reach = 4.0 * maxError;
    std::uint64_t spikes = 0;
    for (std::int32_t y = frame.low.y + 1; y < frame.high.y; ++y) {
        const float* north = map.row(y + 1);
        const float* here = map.row(y);
        const float* south = map.row(y - 1);
        for (std::int32_t x = frame.low.x + 1; x < frame.high.x; ++x) {
            const auto z = [&](const float* row, std::int32_t at) {
                return static_cast<double>(scaledHeight(row[at], map.zScale));
            };
            const double twice = 2.0 * z(here, x);
            spikes += std::fabs(twice - z(here, x - 1) - z(here, x + 1)) > reach &&
                      std::fabs(twice - z(north, x) - z(south, x)) > reach &&
                      std::fabs(twice - z(north, x - 1) - z(south, x + 1)) > reach &&
                      std::fabs(twice - z(north, x + 1) - z(south, x - 1)) > reach;
        }
    }
    const double inner = static_cast<double>(frame.high.x - frame.low.x - 1) *
                         static_cast<double>(frame.high.y - frame.low.y - 1);
    return static_cast<double>(spikes) > kSpikeShare * inner;
}

std::uint32_t nextEdge(std::uint32_t e)
{
    return e % 3 == 2 ? e - 2 : e + 1;
}

std::uint32_t previousEdge(std::uint32_t e)
{
    return e % 3 == 0 ? e + 2 : e - 1;
}

class Mesher {
  public:
    // land: the land cells of a map with holes, or nullptr for a map without.
    Mesher(const ScanMap& map, double maxError, const LandCells* land);

    TerrainMesh run(std::uint64_t maxTriangles, std::atomic<std::uint64_t>* progress);
    TileMesh runTile(TileFrame frame, std::span<const std::uint32_t> border,
                     std::atomic<std::uint64_t>* progress);
    TerrainMesh runSeams(JoinedMesh&& joined, std::vector<std::uint8_t> seam);

  private:
    Point point(std::uint32_t vertex) const { return points_[vertex]; }
    double height(std::uint32_t vertex) const { return terrain_.height(samples_[vertex]); }
    std::uint32_t triangleCount() const { return static_cast<std::uint32_t>(errors_.size()); }

    Deviation measure(std::uint32_t va, std::uint32_t vb, std::uint32_t vc,
                      double limit = std::numeric_limits<double>::infinity()) const;
    // What a triangle's error must not exceed: the bound less a margin for
    // another evaluation's rounding, 1e-9 of the bound and a few units in the
    // last place of the terms of the plane.
    double limitFor(const Deviation& d) const
    {
        return std::max(maxError_ * (1.0 - 1e-9) - d.slack * 0x1p-48, 0.0);
    }
    double deviationAt(std::uint32_t sample, std::uint32_t va, std::uint32_t vb,
                       std::uint32_t vc) const;

    // Refinement.
    std::uint32_t addVertex(std::uint32_t sample);
    std::uint32_t addTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c);
    void setTriangle(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t c);
    void link(std::uint32_t e, std::uint32_t twin);
    // A triangle a removal left over: its slot stays, empty.
    void freeTriangle(std::uint32_t t);
    // Turns the edge between the triangles of twin half-edges a and b into
    // the other diagonal of their quadrilateral; a and b stay on it.
    void flip(std::uint32_t a, std::uint32_t b);
    void rescan(std::uint32_t t);
    void insert(std::uint32_t t, std::uint32_t sample);
    // Maps with holes: the cover of triangle t, and the refinement of a mixed
    // triangle that holds no sample but its corners.
    bool isLand(std::uint32_t t) const { return land_ == nullptr || cover_[t] == Cover::land; }
    std::uint32_t locate(std::uint32_t t, Point q) const;
    void refineThin(std::uint32_t t);
    void legalize(std::uint32_t e);
    void flushTouched();
    // Tiles: whether a sample lies on the tile's border, and the switch to
    // the tile's whole grid.
    bool onFrame(Point q) const
    {
        return q.x == frame_.low.x || q.x == frame_.high.x || q.y == frame_.low.y ||
               q.y == frame_.high.y;
    }
    std::size_t frameSlot(Point q) const
    {
        return static_cast<std::size_t>(q.y - frame_.low.y) *
                   static_cast<std::size_t>(frame_.high.x - frame_.low.x + 1) +
               static_cast<std::size_t>(q.x - frame_.low.x);
    }
    bool hasInnerCells() const
    {
        return frame_.high.x - frame_.low.x >= 3 && frame_.high.y - frame_.low.y >= 3;
    }
    void triangulateBorder(std::span<const std::uint32_t> border);
    void buildGrid(std::span<const std::uint32_t> border);

    // Max-heap of the triangles that still need refinement: by rank, then
    // by error.
    bool heapLess(std::uint32_t i, std::uint32_t j) const
    {
        const std::uint32_t a = heap_[i], b = heap_[j];
        return ranks_[a] < ranks_[b] || (ranks_[a] == ranks_[b] && errors_[a] < errors_[b]);
    }
    void heapSwap(std::uint32_t i, std::uint32_t j);
    void heapUp(std::uint32_t i);
    void heapDown(std::uint32_t i);
    void heapUpdate(std::uint32_t t, bool wanted);

    // Decimation.
    // dirty: per vertex, whether the first round tries it.
    void decimate(std::vector<std::uint8_t> dirty);
    void collectStar(std::uint32_t v);
    bool tryCollapse(std::uint32_t v);
    bool tryFlip(std::uint32_t e);
    bool fixedInGrid(std::uint32_t v) const;
    bool tryRemove(std::uint32_t v);

    const ScanMap& terrain_;
    std::int32_t width_, height_;
    const LandCells* land_;
    double maxError_;
    // Vertices below this index stay: the corners, or a tile's border.
    std::uint32_t fixedVertices_ = 4;
    bool tiled_ = false;
    TileFrame frame_;
    std::vector<std::uint8_t> frameVertex_; // per sample of the tile: a vertex
    bool borderBreached_ = false;
    mutable ScanScratch scratch_;

    std::vector<std::uint32_t> samples_; // per vertex
    std::vector<Point> points_;          // per vertex
    std::vector<std::uint32_t> corners_; // per half-edge: the vertex it starts at, kNone once freed
    std::vector<std::uint32_t> twins_;   // per half-edge: the opposite one, or kNone
    std::vector<double> errors_;         // per triangle: measured
    std::vector<std::uint32_t> worst_;   // per triangle: where, or kNone
    std::vector<std::uint32_t> ranks_;   // per triangle: see rescan
    std::vector<std::uint32_t> heapSlot_; // per triangle, kNone when not queued
    std::vector<Cover> cover_;            // per triangle, with holes only
    std::uint64_t landTriangles_ = 0;     // with holes only
    std::vector<Point> cellScratch_;
    std::vector<std::uint32_t> heap_;
    std::vector<std::uint32_t> touched_;
    std::vector<std::uint32_t> stack_;

    // Per vertex: a half-edge leaving it, kNone once removed.
    std::vector<std::uint32_t> vertexEdge_;
    std::vector<std::uint32_t> starEdges_; // half-edges leaving a vertex, counter-clockwise
    std::vector<std::uint32_t> ring_;      // their far ends, then the last one's third corner
    bool starClosed_ = false;
    bool starExact_ = false; // every triangle of the last star tried has error 0
    // Per vertex, after buildGrid: its star is still the grid's six cell
    // triangles, each of error 0.
    std::vector<std::uint8_t> gridStar_;
    std::vector<Deviation> fan_, bestFan_;
    std::vector<std::uint32_t> freed_;
};

Mesher::Mesher(const ScanMap& map, double maxError, const LandCells* land)
    : terrain_(map), width_(map.columns), height_(map.rows), land_(land), maxError_(maxError)
{
}

Deviation Mesher::measure(std::uint32_t va, std::uint32_t vb, std::uint32_t vc, double limit) const
{
    const Point p[3] = {point(va), point(vb), point(vc)};
    const std::uint32_t corner[3] = {samples_[va], samples_[vb], samples_[vc]};
    return measureTriangle(terrain_, scratch_, p, corner, limit);
}

// |scaled height - plane of (va, vb, vc)| at the sample, or -1 outside.
double Mesher::deviationAt(std::uint32_t sample, std::uint32_t va, std::uint32_t vb,
                           std::uint32_t vc) const
{
    const Point q = terrain_.point(sample);
    const Point a = point(va), b = point(vb), c = point(vc);
    const std::int64_t wa = orientation(b, c, q), wb = orientation(c, a, q),
                       wc = orientation(a, b, q);
    if (wa < 0 || wb < 0 || wc < 0) {
        return -1.0;
    }
    const double z = (static_cast<double>(wa) * height(va) + static_cast<double>(wb) * height(vb) +
                      static_cast<double>(wc) * height(vc)) /
                     static_cast<double>(wa + wb + wc);
    return std::fabs(terrain_.height(sample) - z);
}

std::uint32_t Mesher::addVertex(std::uint32_t sample)
{
    samples_.push_back(sample);
    points_.push_back(terrain_.point(sample));
    if (tiled_) {
        frameVertex_[frameSlot(points_.back())] = 1;
    }
    return static_cast<std::uint32_t>(samples_.size() - 1);
}

std::uint32_t Mesher::addTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    // Half-edges are numbered in 32 bits; long before that runs out, so has
    // the memory of any machine this is meant for.
    if (triangleCount() >= kNone / 3 - 1) {
        throw std::bad_alloc();
    }
    const std::uint32_t t = triangleCount();
    corners_.insert(corners_.end(), {a, b, c});
    twins_.insert(twins_.end(), {kNone, kNone, kNone});
    errors_.push_back(0.0);
    worst_.push_back(kNone);
    ranks_.push_back(kNone);
    heapSlot_.push_back(kNone);
    if (land_ != nullptr) {
        cover_.push_back(Cover::mixed);
    }
    return t;
}

void Mesher::setTriangle(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    corners_[3 * t] = a;
    corners_[3 * t + 1] = b;
    corners_[3 * t + 2] = c;
}

void Mesher::freeTriangle(std::uint32_t t)
{
    setTriangle(t, kNone, kNone, kNone);
    twins_[3 * t] = twins_[3 * t + 1] = twins_[3 * t + 2] = kNone;
    freed_.push_back(t);
}

void Mesher::link(std::uint32_t e, std::uint32_t twin)
{
    twins_[e] = twin;
    if (twin != kNone) {
        twins_[twin] = e;
    }
}

void Mesher::flip(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t ar = previousEdge(a), bl = previousEdge(b);
    const std::uint32_t p0 = corners_[ar], p1 = corners_[bl];
    corners_[a] = p1;
    corners_[b] = p0;
    const std::uint32_t outerBl = twins_[bl], outerAr = twins_[ar];
    link(a, outerBl);
    link(b, outerAr);
    link(ar, bl);
}

void Mesher::rescan(std::uint32_t t)
{
    if (land_ != nullptr) {
        const Point p[3] = {point(corners_[3 * t]), point(corners_[3 * t + 1]),
                            point(corners_[3 * t + 2])};
        const Cover cover = classify(*land_, p);
        landTriangles_ += (cover == Cover::land) - (cover_[t] == Cover::land);
        cover_[t] = cover;
        if (cover != Cover::land) {
            // Triangles over no land are left as they are; mixed ones go
            // before any other, however small their error.
            const bool mixed = cover == Cover::mixed;
            errors_[t] = mixed ? std::numeric_limits<double>::infinity() : 0.0;
            worst_[t] = kNone;
            if (mixed) {
                const std::uint32_t corner[3] = {samples_[corners_[3 * t]],
                                                 samples_[corners_[3 * t + 1]],
                                                 samples_[corners_[3 * t + 2]]};
                worst_[t] = splittingSample(*land_, p, corner);
            }
            ranks_[t] = kNone;
            heapUpdate(t, mixed);
            return;
        }
    }
    const Deviation d = measure(corners_[3 * t], corners_[3 * t + 1], corners_[3 * t + 2]);
    errors_[t] = d.error;
    worst_[t] = d.sample;
    bool wanted = d.sample != kNone && d.error > limitFor(d);
    if (wanted && tiled_ && onFrame(terrain_.point(d.sample))) {
        borderBreached_ = true;
        wanted = false;
    }
    // Far from the bound the worst triangle goes first (rank kNone). Close
    // to it that matters little, and regions go in Morton order, the worst
    // triangle first within each: the rank falls with the region's place.
    ranks_[t] = kNone;
    if (wanted && d.error < kRegionalFactor * maxError_) {
        const Point q = terrain_.point(d.sample);
        const std::uint32_t rx = static_cast<std::uint32_t>(q.x) >> kRegionShift;
        const std::uint32_t ry = static_cast<std::uint32_t>(q.y) >> kRegionShift;
        std::uint32_t morton = 0;
        for (int bit = 0; bit < 16; ++bit) {
            morton |= ((rx >> bit) & 1) << (2 * bit);
            morton |= ((ry >> bit) & 1) << (2 * bit + 1);
        }
        ranks_[t] = kNone - 1 - morton;
    }
    heapUpdate(t, wanted);
}

void Mesher::heapSwap(std::uint32_t i, std::uint32_t j)
{
    std::swap(heap_[i], heap_[j]);
    heapSlot_[heap_[i]] = i;
    heapSlot_[heap_[j]] = j;
}

void Mesher::heapUp(std::uint32_t i)
{
    while (i > 0) {
        const std::uint32_t parent = (i - 1) / 2;
        if (!heapLess(parent, i)) {
            break;
        }
        heapSwap(parent, i);
        i = parent;
    }
}

void Mesher::heapDown(std::uint32_t i)
{
    const auto count = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        const std::uint32_t left = 2 * i + 1;
        if (left >= count) {
            break;
        }
        std::uint32_t child = left;
        if (left + 1 < count && heapLess(left, left + 1)) {
            child = left + 1;
        }
        if (!heapLess(i, child)) {
            break;
        }
        heapSwap(i, child);
        i = child;
    }
}

void Mesher::heapUpdate(std::uint32_t t, bool wanted)
{
    const std::uint32_t slot = heapSlot_[t];
    if (wanted) {
        if (slot == kNone) {
            heap_.push_back(t);
            heapSlot_[t] = static_cast<std::uint32_t>(heap_.size() - 1);
            heapUp(heapSlot_[t]);
        } else {
            heapUp(slot);
            heapDown(heapSlot_[t]);
        }
    } else if (slot != kNone) {
        const auto last = static_cast<std::uint32_t>(heap_.size() - 1);
        if (slot != last) {
            heapSwap(slot, last);
        }
        heap_.pop_back();
        heapSlot_[t] = kNone;
        if (slot != last) {
            const std::uint32_t moved = heap_[slot];
            heapUp(slot);
            heapDown(heapSlot_[moved]);
        }
    }
}

void Mesher::flushTouched()
{
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (const std::uint32_t t : touched_) {
        rescan(t);
    }
    touched_.clear();
}

void Mesher::legalize(std::uint32_t first)
{
    stack_.push_back(first);
    while (!stack_.empty()) {
        const std::uint32_t a = stack_.back();
        stack_.pop_back();
        const std::uint32_t b = twins_[a];
        if (b == kNone) {
            continue;
        }
        // a runs pr -> pl in triangle (pr, pl, p0), b runs pl -> pr in (pl, pr, p1).
        const std::uint32_t al = nextEdge(a), ar = previousEdge(a);
        const std::uint32_t br = nextEdge(b), bl = previousEdge(b);
        const std::uint32_t p0 = corners_[ar], pr = corners_[a], pl = corners_[al];
        const std::uint32_t p1 = corners_[bl];
        if (!inCircle(point(p0), point(pr), point(pl), point(p1))) {
            continue;
        }
        flip(a, b);
        touched_.push_back(a / 3);
        touched_.push_back(b / 3);
        stack_.push_back(a);
        stack_.push_back(br);
    }
}

void Mesher::insert(std::uint32_t t, std::uint32_t sample)
{
    const std::uint32_t v = addVertex(sample);
    const Point pv = point(v);
    const std::uint32_t e0 = 3 * t;
    std::uint32_t onEdge = kNone;
    for (std::uint32_t k = 0; k < 3; ++k) {
        if (orientation(point(corners_[e0 + k]), point(corners_[e0 + (k + 1) % 3]), pv) == 0) {
            onEdge = e0 + k;
        }
    }
    if (onEdge == kNone) {
        // (a, b, c) becomes (a, b, v), (b, c, v) and (c, a, v).
        const std::uint32_t a = corners_[e0], b = corners_[e0 + 1], c = corners_[e0 + 2];
        const std::uint32_t outerBc = twins_[e0 + 1], outerCa = twins_[e0 + 2];
        const std::uint32_t t1 = addTriangle(b, c, v);
        const std::uint32_t t2 = addTriangle(c, a, v);
        setTriangle(t, a, b, v);
        link(3 * t1, outerBc);
        link(3 * t2, outerCa);
        link(e0 + 1, 3 * t1 + 2);
        link(3 * t1 + 1, 3 * t2 + 2);
        link(3 * t2 + 1, e0 + 2);
        touched_.insert(touched_.end(), {t, t1, t2});
        legalize(e0);
        legalize(3 * t1);
        legalize(3 * t2);
        return;
    }
    // v splits edge a -> b of (a, b, c) and, across it, b -> a of (b, a, d):
    // (a, v, c) keeps t and (v, b, c) is new.
    const std::uint32_t ab = onEdge, bc = nextEdge(ab), ca = previousEdge(ab);
    const std::uint32_t b = corners_[bc], c = corners_[ca];
    const std::uint32_t outerBc = twins_[bc];
    const std::uint32_t ba = twins_[ab];
    const std::uint32_t t1 = addTriangle(v, b, c);
    corners_[bc] = v;
    link(3 * t1 + 1, outerBc);
    link(bc, 3 * t1 + 2);
    touched_.insert(touched_.end(), {t, t1});
    if (ba == kNone) {
        legalize(ca);
        legalize(3 * t1 + 1);
        return;
    }
    // (b, a, d) becomes (v, a, d), and (b, v, d) is new.
    const std::uint32_t ad = nextEdge(ba), db = previousEdge(ba);
    const std::uint32_t d = corners_[db];
    const std::uint32_t u = ba / 3;
    const std::uint32_t outerDb = twins_[db];
    const std::uint32_t t3 = addTriangle(b, v, d);
    corners_[ba] = v;
    link(3 * t3 + 2, outerDb);
    link(db, 3 * t3 + 1);
    link(ab, ba);
    link(3 * t1, 3 * t3);
    touched_.insert(touched_.end(), {u, t3});
    legalize(ca);
    legalize(3 * t1 + 1);
    legalize(ad);
    legalize(3 * t3 + 2);
}

void Mesher::collectStar(std::uint32_t v)
{
    starEdges_.clear();
    ring_.clear();
    // Turn clockwise to the boundary, if there is one.
    std::uint32_t start = vertexEdge_[v];
    starClosed_ = true;
    for (std::uint32_t e = start;;) {
        const std::uint32_t twin = twins_[e];
        if (twin == kNone) {
            starClosed_ = false;
            start = e;
            break;
        }
        e = nextEdge(twin);
        if (e == start) {
            break;
        }
    }
    for (std::uint32_t e = start;;) {
        starEdges_.push_back(e);
        ring_.push_back(corners_[nextEdge(e)]);
        const std::uint32_t back = twins_[previousEdge(e)];
        if (back == kNone) {
            ring_.push_back(corners_[previousEdge(e)]);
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
bool Mesher::tryCollapse(std::uint32_t v)
{
    collectStar(v);
    const auto count = static_cast<std::uint32_t>(starEdges_.size()); // triangles
    starExact_ = std::all_of(starEdges_.begin(), starEdges_.end(),
                             [&](std::uint32_t e) { return errors_[e / 3] == 0.0; });
    const auto ringSize = static_cast<std::uint32_t>(ring_.size());
    constexpr std::uint32_t kMaxDegree = 64;
    if (count > kMaxDegree) {
        return false;
    }
    // Any fan over the ring meets v at a mean of ring heights: a v beyond
    // their range by more than the bound stays, whichever neighbour it tries.
    double lowest = height(ring_[0]), highest = lowest;
    for (std::uint32_t k = 1; k < ringSize; ++k) {
        lowest = std::min(lowest, height(ring_[k]));
        highest = std::max(highest, height(ring_[k]));
    }
    const double zv = height(v);
    const double reach = maxError_ * (1.0 + 1e-9) +
                         (std::fabs(zv) + std::fabs(lowest) + std::fabs(highest)) * 0x1p-40;
    if (zv - highest > reach || lowest - zv > reach) {
        return false;
    }
    // The land's edge stays where it is: a vertex next to a triangle over no
    // land stays, and the fan over an all-land star is land again.
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!isLand(starEdges_[k] / 3)) {
            return false;
        }
    }
    const Point pv = point(v);
    if (!starClosed_) {
        // On the boundary: only along its side, never a corner of the square.
        const Point first = point(ring_.front()), last = point(ring_.back());
        if (!((first.x == pv.x && last.x == pv.x) || (first.y == pv.y && last.y == pv.y))) {
            return false;
        }
    }
    // The outer edge of the star's triangle k.
    const auto rim = [&](std::uint32_t k) {
        return std::pair{ring_[k], ring_[(k + 1) % ringSize]};
    };
    // Cheap tests go first: the removed vertex and the worst samples of the
    // star must stay in bound. Their largest error is a lower bound of the fan's.
    const auto fanDeviation = [&](std::uint32_t u, std::uint32_t sample) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto [a, b] = rim(k);
            if (a != u && b != u) {
                const double e = deviationAt(sample, u, a, b);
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
        if (!starClosed_ && j != 0 && j != ringSize - 1) {
            continue;
        }
        const std::uint32_t u = ring_[j];
        bool valid = true;
        for (std::uint32_t k = 0; k < count && valid; ++k) {
            const auto [a, b] = rim(k);
            valid = a == u || b == u || orientation(point(u), point(a), point(b)) > 0;
        }
        if (!valid) {
            continue;
        }
        double lowerBound = fanDeviation(u, samples_[v]);
        for (std::uint32_t k = 0; k < count && lowerBound <= maxError_; ++k) {
            const std::uint32_t w = worst_[starEdges_[k] / 3];
            if (w != kNone) {
                lowerBound = std::max(lowerBound, fanDeviation(u, w));
            }
        }
        if (lowerBound <= maxError_) {
            candidates[candidateCount++] = {lowerBound, j};
        }
    }
    std::sort(candidates.begin(), candidates.begin() + candidateCount,
              [](const Candidate& a, const Candidate& b) { return a.lowerBound < b.lowerBound; });

    std::uint32_t bestTarget = kNone;
    double bestError = std::numeric_limits<double>::infinity();
    for (std::uint32_t c = 0; c < candidateCount && candidates[c].lowerBound < bestError; ++c) {
        const std::uint32_t u = ring_[candidates[c].j];
        fan_.assign(count, Deviation{});
        bool valid = true;
        double worst = 0.0;
        for (std::uint32_t k = 0; k < count && valid; ++k) {
            const auto [a, b] = rim(k);
            if (a == u || b == u) {
                continue;
            }
            const Deviation d = measure(u, a, b, std::min(maxError_, bestError));
            valid = !d.over && d.error <= limitFor(d) && d.error < bestError;
            fan_[k] = d;
            worst = std::max(worst, d.error);
        }
        if (valid) {
            bestTarget = candidates[c].j;
            bestError = worst;
            std::swap(fan_, bestFan_);
        }
    }
    if (bestTarget == kNone) {
        return ringSize <= kMaxRemovalRing && tryRemove(v);
    }
    // The star's triangles in ring order from u on become the fan around u;
    // the two next to u go.
    const std::uint32_t u = ring_[bestTarget];
    std::array<std::uint32_t, kMaxDegree> outer, slots;
    std::uint32_t beforeOuter = kNone, afterOuter = kNone; // twins of u -> first, last -> u
    for (std::uint32_t k = 0; k < count; ++k) {
        outer[k] = twins_[nextEdge(starEdges_[k])];
        slots[k] = starEdges_[k] / 3;
        const auto [a, b] = rim(k);
        if (a == u) {
            beforeOuter = outer[k];
        } else if (b == u) {
            afterOuter = outer[k];
        }
    }
    std::uint32_t used = 0;
    std::uint32_t firstIn = kNone, previous = kNone;
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t k = starClosed_ ? (bestTarget + step) % count : step;
        const auto [a, b] = rim(k);
        if (a == u || b == u) {
            continue;
        }
        const std::uint32_t t = slots[used++];
        setTriangle(t, u, a, b);
        twins_[3 * t] = twins_[3 * t + 2] = kNone;
        link(3 * t + 1, outer[k]);
        if (previous == kNone) {
            firstIn = 3 * t;
        } else {
            link(3 * t, previous);
        }
        previous = 3 * t + 2;
        errors_[t] = bestFan_[k].error;
        worst_[t] = bestFan_[k].sample;
        vertexEdge_[u] = 3 * t;
        vertexEdge_[a] = 3 * t + 1;
        vertexEdge_[b] = 3 * t + 2;
    }
    link(firstIn, beforeOuter);
    link(previous, afterOuter);
    for (; used < count; ++used) {
        freeTriangle(slots[used]);
    }
    vertexEdge_[v] = kNone;
    return true;
}

// A vertex with the grid's star lies on the middle of three lines through
// opposite neighbours, and every fan over the star meets it on one of them:
// farther than the bound from all three midpoints, no fan can hold it. The
// first round then passes it by without trying its star's other
// triangulations, which on the noise that makes such grids nearly always
// fail too; a change next to it brings it back.
bool Mesher::fixedInGrid(std::uint32_t v) const
{
    if (v >= gridStar_.size() || !gridStar_[v]) {
        return false;
    }
    const std::uint32_t sample = samples_[v];
    const auto w = static_cast<std::uint32_t>(width_);
    const double zv = terrain_.height(sample);
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> pairs{
        std::pair{sample - 1, sample + 1}, std::pair{sample - w, sample + w},
        std::pair{sample - w + 1, sample + w - 1}};
    for (const auto& [a, b] : pairs) {
        const double za = terrain_.height(a), zb = terrain_.height(b);
        const double reach = maxError_ * (1.0 + 1e-9) +
                             (std::fabs(zv) + std::fabs(za) + std::fabs(zb)) * 0x1p-40;
        if (!(std::fabs(zv - 0.5 * (za + zb)) > reach)) {
            return false;
        }
    }
    return true;
}

// Removes v, its star collected, and triangulates the star's polygon anew:
// of every triangulation, the one whose largest error is least, found by
// dynamic programming over the polygon's chords, when that is within the
// bound. The fans a collapse makes are among them.
bool Mesher::tryRemove(std::uint32_t v)
{
    constexpr std::uint32_t N = kMaxRemovalRing;
    const auto m = static_cast<std::uint32_t>(ring_.size());
    const auto count = static_cast<std::uint32_t>(starEdges_.size());
    if (m < 3) {
        return false;
    }
    std::array<Point, N> p;
    for (std::uint32_t k = 0; k < m; ++k) {
        p[k] = point(ring_[k]);
    }
    std::int64_t twiceArea = 0;
    for (std::uint32_t k = 0; k + 1 < m; ++k) {
        twiceArea += orientation(point(v), p[k], p[k + 1]);
    }
    if (starClosed_) {
        twiceArea += orientation(point(v), p[m - 1], p[0]);
    }
    if (twiceArea > 2 * kMaxRemovalCells) {
        return false;
    }
    const auto left = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return orientation(p[a], p[b], p[c]) > 0;
    };
    const auto leftOn = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return orientation(p[a], p[b], p[c]) >= 0;
    };
    // Whether the chord a -> b runs inside the polygon near a.
    const auto inCone = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t before = a == 0 ? m - 1 : a - 1, after = a + 1 == m ? 0 : a + 1;
        if (leftOn(a, after, before)) {
            return left(a, b, before) && left(b, a, after);
        }
        return !(leftOn(a, b, after) && leftOn(b, a, before));
    };
    const auto touches = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        const std::int64_t o1 = orientation(p[a], p[b], p[c]), o2 = orientation(p[a], p[b], p[d]);
        const std::int64_t o3 = orientation(p[c], p[d], p[a]), o4 = orientation(p[c], p[d], p[b]);
        if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) {
            return true;
        }
        const auto on = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::int64_t o) {
            return o == 0 && std::min(p[x].x, p[y].x) <= p[z].x && p[z].x <= std::max(p[x].x, p[y].x) &&
                   std::min(p[x].y, p[y].y) <= p[z].y && p[z].y <= std::max(p[x].y, p[y].y);
        };
        return on(a, b, c, o1) || on(a, b, d, o2) || on(c, d, a, o3) || on(c, d, b, o4);
    };
    // Some triangle of the new ones holds v: unless one within the bound
    // can, v stays, and nothing need be measured. far[i][j] has bit k when
    // triangle (i, k, j) holds v beyond the bound.
    const std::uint32_t sampleV = samples_[v];
    const Point pv = point(v);
    std::array<std::array<std::uint8_t, N>, N> towards; // v on or left of i -> j
    for (std::uint32_t i = 0; i < m; ++i) {
        for (std::uint32_t j = 0; j < m; ++j) {
            towards[i][j] = i != j && orientation(p[i], p[j], pv) >= 0;
        }
    }
    std::array<std::array<std::uint16_t, N>, N> far{};
    bool holdable = false;
    for (std::uint32_t i = 0; i < m; ++i) {
        for (std::uint32_t k = i + 1; k < m; ++k) {
            for (std::uint32_t j = k + 1; j < m; ++j) {
                if (!towards[i][k] || !towards[k][j] || !towards[j][i] || !left(i, k, j)) {
                    continue;
                }
                if (deviationAt(sampleV, ring_[i], ring_[k], ring_[j]) <= maxError_) {
                    holdable = true;
                } else {
                    far[i][j] = static_cast<std::uint16_t>(far[i][j] | (1u << k));
                }
            }
        }
    }
    if (!holdable) {
        return false;
    }

    // Every chord of a convex polygon lies inside it; others are checked
    // against the polygon's edges when the search first needs them.
    bool convex = true;
    for (std::uint32_t a = 0; a < m && convex; ++a) {
        convex = left(a == 0 ? m - 1 : a - 1, a, a + 1 == m ? 0 : a + 1);
    }
    const auto inside = [&](std::uint32_t a, std::uint32_t b) {
        if (convex) {
            return true;
        }
        if (!inCone(a, b) || !inCone(b, a)) {
            return false;
        }
        for (std::uint32_t c = 0; c < m; ++c) {
            const std::uint32_t d = c + 1 == m ? 0 : c + 1;
            if (c != a && c != b && d != a && d != b && touches(a, b, c, d)) {
                return false;
            }
        }
        return true;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::array<std::array<double, N>, N> best;
    std::array<std::array<std::uint8_t, N>, N> split;
    std::array<std::array<double, N>, N> splitError;
    std::array<std::array<std::uint32_t, N>, N> splitWorst;
    for (std::uint32_t length = 1; length < m; ++length) {
        for (std::uint32_t i = 0; i + length < m; ++i) {
            const std::uint32_t j = i + length;
            best[i][j] = length == 1 ? 0.0 : inf;
            if (length == 1) {
                continue;
            }
            int chord = length == m - 1 ? 1 : -1; // the root's is the polygon's edge
            for (std::uint32_t k = i + 1; k < j; ++k) {
                const double bound = std::max(best[i][k], best[k][j]);
                if (!(bound < best[i][j]) || !left(i, k, j) || ((far[i][j] >> k) & 1)) {
                    continue;
                }
                if (chord < 0) {
                    chord = inside(i, j);
                }
                if (chord == 0) {
                    break;
                }
                const std::uint32_t a = ring_[i], b = ring_[k], c = ring_[j];
                const Deviation d = measure(a, b, c, std::min(maxError_, best[i][j]));
                if (d.over || d.error > limitFor(d)) {
                    continue;
                }
                const double e = std::max(bound, d.error);
                if (e < best[i][j]) {
                    best[i][j] = e;
                    split[i][j] = static_cast<std::uint8_t>(k);
                    splitError[i][j] = d.error;
                    splitWorst[i][j] = d.sample;
                }
            }
        }
    }
    if (!(best[0][m - 1] <= maxError_)) {
        return false;
    }

    // The new triangles take the star's slots; polygon edge k -> k + 1 keeps
    // the outer twin of the star's triangle k.
    std::array<std::uint32_t, N> outer{}, slots{};
    for (std::uint32_t k = 0; k < count; ++k) {
        outer[k] = twins_[nextEdge(starEdges_[k])];
        slots[k] = starEdges_[k] / 3;
    }
    std::uint32_t used = 0;
    // Emits the triangulation of chord i -> j and returns the half-edge
    // j -> i of its triangle, for the caller to link.
    const auto emit = [&](auto&& self, std::uint32_t i, std::uint32_t j) -> std::uint32_t {
        const std::uint32_t k = split[i][j];
        const std::uint32_t t = slots[used++];
        setTriangle(t, ring_[i], ring_[k], ring_[j]);
        link(3 * t, k == i + 1 ? outer[i] : self(self, i, k));
        link(3 * t + 1, j == k + 1 ? outer[k] : self(self, k, j));
        twins_[3 * t + 2] = kNone;
        errors_[t] = splitError[i][j];
        worst_[t] = splitWorst[i][j];
        vertexEdge_[ring_[i]] = 3 * t;
        vertexEdge_[ring_[k]] = 3 * t + 1;
        vertexEdge_[ring_[j]] = 3 * t + 2;
        return 3 * t + 2;
    };
    const std::uint32_t root = emit(emit, 0, m - 1);
    link(root, starClosed_ ? outer[m - 1] : kNone);
    for (; used < count; ++used) {
        freeTriangle(slots[used]);
    }
    vertexEdge_[v] = kNone;
    return true;
}

// Flips edge a when that lowers the larger error of its two triangles.
bool Mesher::tryFlip(std::uint32_t a)
{
    const std::uint32_t b = twins_[a];
    if (b == kNone || !isLand(a / 3) || !isLand(b / 3)) {
        return false;
    }
    const std::uint32_t al = nextEdge(a), ar = previousEdge(a);
    const std::uint32_t br = nextEdge(b), bl = previousEdge(b);
    const std::uint32_t p0 = corners_[ar], pr = corners_[a], pl = corners_[al];
    const std::uint32_t p1 = corners_[bl];
    if (orientation(point(p1), point(pl), point(p0)) <= 0 ||
        orientation(point(p0), point(pr), point(p1)) <= 0) {
        return false;
    }
    const double before = std::max(errors_[a / 3], errors_[b / 3]);
    if (before == 0.0) {
        return false;
    }
    // The two worst samples must gain, or nothing does.
    for (const std::uint32_t w : {worst_[a / 3], worst_[b / 3]}) {
        if (w != kNone &&
            std::max(deviationAt(w, p1, pl, p0), deviationAt(w, p0, pr, p1)) >= before) {
            return false;
        }
    }
    const Deviation first = measure(p1, pl, p0, before);
    if (first.over || !(first.error < before) || first.error > limitFor(first)) {
        return false;
    }
    const Deviation second = measure(p0, pr, p1, before);
    if (second.over || !(second.error < before) || second.error > limitFor(second)) {
        return false;
    }
    flip(a, b);
    errors_[a / 3] = first.error;
    worst_[a / 3] = first.sample;
    errors_[b / 3] = second.error;
    worst_[b / 3] = second.sample;
    vertexEdge_[p0] = ar;
    vertexEdge_[p1] = bl;
    vertexEdge_[pr] = br;
    vertexEdge_[pl] = al;
    return true;
}

// Rounds over the vertices: each tries to go, then each tries flipping the
// edges it starts. Greedy insertion places many vertices that later ones make
// redundant; the flips leave room for more to go in the next round.
void Mesher::decimate(std::vector<std::uint8_t> dirty)
{
    vertexEdge_.assign(samples_.size(), kNone);
    for (std::uint32_t e = 0; e < corners_.size(); ++e) {
        if (corners_[e] != kNone) {
            vertexEdge_[corners_[e]] = e;
        }
    }
    std::vector<std::uint8_t> exactStar(samples_.size(), 0);
    std::vector<std::uint32_t> order, edges;
    for (int round = 0; round < kDecimationRounds; ++round) {
        // Spatial order keeps the samples of neighbouring stars in cache; only
        // vertices near a change are tried again.
        order.clear();
        for (std::uint32_t v = fixedVertices_; v < samples_.size(); ++v) {
            if (vertexEdge_[v] != kNone && dirty[v]) {
                order.push_back(v);
                dirty[v] = 0;
            }
        }
        if (order.empty()) {
            break;
        }
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return samples_[x] < samples_[y]; });
        for (const std::uint32_t v : order) {
            if (round == 0 && !dirty[v] && fixedInGrid(v)) {
                exactStar[v] = 1;
                continue;
            }
            if (tryCollapse(v)) {
                for (const std::uint32_t w : ring_) {
                    dirty[w] = 1;
                }
            } else {
                exactStar[v] = starExact_;
            }
        }
        // A flip needs an inexact triangle: a star that was exact when its
        // vertex stayed and has not changed since (not dirty) has none.
        for (const std::uint32_t v : order) {
            if (vertexEdge_[v] == kNone || (exactStar[v] && !dirty[v])) {
                continue;
            }
            collectStar(v);
            edges = starEdges_;
            for (const std::uint32_t e : edges) {
                const std::uint32_t twin = twins_[e];
                if (corners_[e] == v && tryFlip(e)) {
                    for (int k = 0; k < 3; ++k) {
                        dirty[corners_[3 * (e / 3) + k]] = 1;
                        dirty[corners_[3 * (twin / 3) + k]] = 1;
                    }
                }
            }
        }
    }
}

// Walks from triangle t towards q, across any edge that q lies beyond, to
// the triangle that holds q, inside or on it. Ends on a Delaunay
// triangulation.
std::uint32_t Mesher::locate(std::uint32_t t, Point q) const
{
    for (;;) {
        std::uint32_t across = kNone;
        for (std::uint32_t k = 0; k < 3 && across == kNone; ++k) {
            const std::uint32_t e = 3 * t + k;
            if (orientation(point(corners_[e]), point(corners_[nextEdge(e)]), q) < 0) {
                across = twins_[e];
            }
        }
        if (across == kNone) {
            return t;
        }
        t = across / 3;
    }
}

// A mixed triangle without a sample but its corners (of area 1/2, a long
// sliver): some corner of a cell it meets is not yet a vertex, as a
// triangulation of every sample has triangles within single cells. Inserting
// it, wherever it lies, changes the triangles here.
void Mesher::refineThin(std::uint32_t t)
{
    const Point p[3] = {point(corners_[3 * t]), point(corners_[3 * t + 1]),
                        point(corners_[3 * t + 2])};
    touchedCells(*land_, p, cellScratch_);
    const auto w = static_cast<std::uint32_t>(width_), h = static_cast<std::uint32_t>(height_);
    for (const Point cell : cellScratch_) {
        for (const Point q : {cell, Point{cell.x + 1, cell.y}, Point{cell.x, cell.y + 1},
                              Point{cell.x + 1, cell.y + 1}}) {
            const std::uint32_t at = locate(t, q);
            bool vertex = false;
            for (std::uint32_t k = 0; k < 3; ++k) {
                const Point c = point(corners_[3 * at + k]);
                vertex |= c.x == q.x && c.y == q.y;
            }
            if (!vertex) {
                insert(at, (h - 1 - static_cast<std::uint32_t>(q.y)) * w +
                               static_cast<std::uint32_t>(q.x));
                return;
            }
        }
    }
    throw std::logic_error("meshTerrain: a mixed triangle without a sample to insert");
}

TerrainMesh Mesher::run(std::uint64_t maxTriangles, std::atomic<std::uint64_t>* progress)
{
    const auto w = static_cast<std::uint32_t>(width_), h = static_cast<std::uint32_t>(height_);
    const std::uint32_t nw = addVertex(0), ne = addVertex(w - 1);
    const std::uint32_t sw = addVertex((h - 1) * w), se = addVertex(h * w - 1);
    const std::uint32_t first = addTriangle(sw, se, ne);
    const std::uint32_t second = addTriangle(sw, ne, nw);
    link(3 * first + 2, 3 * second);
    rescan(first);
    rescan(second);

    // With holes the cap counts triangles over land, and every mixed
    // triangle is refined whatever the cap: the surface covers the land.
    while (!heap_.empty()) {
        const std::uint32_t t = heap_.front();
        const bool mixed = land_ != nullptr && cover_[t] == Cover::mixed;
        const std::uint64_t counted = land_ != nullptr ? landTriangles_ : triangleCount();
        if (!mixed && counted >= maxTriangles) {
            break;
        }
        if (worst_[t] == kNone) {
            refineThin(t);
        } else {
            insert(t, worst_[t]);
        }
        flushTouched();
        if (progress != nullptr) {
            progress->store(land_ != nullptr ? landTriangles_ : triangleCount(),
                            std::memory_order_relaxed);
        }
    }
    // Vertices can go only when every triangle is within the bound: a mesh
    // stopped by the triangle cap keeps what it has.
    if (heap_.empty()) {
        decimate(std::vector<std::uint8_t>(samples_.size(), 1));
    }

    // Number the vertices still in use in order of first use.
    TerrainMesh mesh;
    std::vector<std::uint32_t> index(samples_.size(), kNone);
    mesh.triangles.reserve(corners_.size() - 3 * freed_.size());
    for (std::uint32_t t = 0; t < triangleCount(); ++t) {
        if (corners_[3 * t] == kNone || !isLand(t)) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            std::uint32_t& i = index[corners_[3 * t + k]];
            if (i == kNone) {
                i = static_cast<std::uint32_t>(mesh.vertices.size());
                mesh.vertices.push_back(samples_[corners_[3 * t + k]]);
            }
            mesh.triangles.push_back(i);
        }
        mesh.maxError = std::max(mesh.maxError, errors_[t]);
    }
    return mesh;
}

// The corners' two triangles, then the other border vertices inserted on
// their sides: a Delaunay triangulation of the border, as refinement needs.
void Mesher::triangulateBorder(std::span<const std::uint32_t> border)
{
    const auto w = static_cast<std::uint32_t>(width_), h = static_cast<std::uint32_t>(height_);
    const auto sampleAt = [&](Point q) {
        return (h - 1 - static_cast<std::uint32_t>(q.y)) * w + static_cast<std::uint32_t>(q.x);
    };
    const TileFrame frame = frame_;
    const std::uint32_t sw = addVertex(sampleAt(frame.low));
    const std::uint32_t se = addVertex(sampleAt({frame.high.x, frame.low.y}));
    const std::uint32_t ne = addVertex(sampleAt(frame.high));
    const std::uint32_t nw = addVertex(sampleAt({frame.low.x, frame.high.y}));
    const std::uint32_t first = addTriangle(sw, se, ne);
    const std::uint32_t second = addTriangle(sw, ne, nw);
    link(3 * first + 2, 3 * second);
    std::uint32_t at = first;
    for (const std::uint32_t sample : border) {
        const Point q = terrain_.point(sample);
        if (frameVertex_[frameSlot(q)]) {
            continue;
        }
        insert(locate(at, q), sample);
        touched_.clear();
        at = triangleCount() - 1;
    }
    fixedVertices_ = static_cast<std::uint32_t>(samples_.size());
    for (std::uint32_t t = 0; t < triangleCount(); ++t) {
        rescan(t);
    }
}

TileMesh Mesher::runTile(TileFrame frame, std::span<const std::uint32_t> border,
                         std::atomic<std::uint64_t>* progress)
{
    tiled_ = true;
    frame_ = frame;
    const auto columns = static_cast<std::size_t>(frame.high.x - frame.low.x + 1);
    const auto rows = static_cast<std::size_t>(frame.high.y - frame.low.y + 1);
    frameVertex_.assign(columns * rows, 0);
    const double gridTriangles = 2.0 * static_cast<double>(columns - 1) * static_cast<double>(rows - 1);
    std::uint64_t reported = 0;
    const auto report = [&] {
        if (progress != nullptr) {
            progress->fetch_add(triangleCount() - reported, std::memory_order_relaxed);
            reported = triangleCount();
        }
    };
    const bool spikes = hasInnerCells() && mostlySpikes(terrain_, frame, maxError_);
    if (spikes) {
        buildGrid(border);
    } else {
        triangulateBorder(border);
    }
    for (std::uint32_t step = 1; !spikes && !heap_.empty(); ++step) {
        const auto triangles = static_cast<double>(triangleCount());
        if (hasInnerCells() && triangles > kGridShare * gridTriangles) {
            buildGrid(border);
            break;
        }
        insert(heap_.front(), worst_[heap_.front()]);
        flushTouched();
        if (step % kProgressSteps == 0) {
            report();
        }
    }
    report();
    decimate(std::vector<std::uint8_t>(samples_.size(), 1));

    const auto kept = static_cast<std::uint32_t>(triangleCount() - freed_.size());
    TileMesh mesh;
    mesh.triangles.reserve(3 * std::size_t{kept});
    mesh.errors.reserve(kept);
    mesh.worst.reserve(kept);
    for (std::uint32_t t = 0; t < triangleCount(); ++t) {
        if (corners_[3 * t] == kNone) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            mesh.triangles.push_back(samples_[corners_[3 * t + k]]);
        }
        mesh.errors.push_back(errors_[t]);
        mesh.worst.push_back(worst_[t]);
        mesh.maxError = std::max(mesh.maxError, errors_[t]);
    }
    mesh.borderBreached = borderBreached_;
    return mesh;
}

TerrainMesh Mesher::runSeams(JoinedMesh&& joined, std::vector<std::uint8_t> seam)
{
    samples_ = std::move(joined.vertices);
    points_.resize(samples_.size());
    for (std::size_t v = 0; v < samples_.size(); ++v) {
        points_[v] = terrain_.point(samples_[v]);
    }
    corners_ = std::move(joined.corners);
    twins_ = std::move(joined.twins);
    errors_ = std::move(joined.errors);
    worst_ = std::move(joined.worst);
    // The map's corners stay as the boundary rule keeps them; every other
    // vertex may go once a change reaches it.
    fixedVertices_ = 0;
    decimate(std::move(seam));

    std::vector<std::uint32_t> index(samples_.size(), kNone);
    TerrainMesh mesh;
    for (std::uint32_t v = 0; v < samples_.size(); ++v) {
        if (vertexEdge_[v] != kNone) {
            index[v] = static_cast<std::uint32_t>(mesh.vertices.size());
            mesh.vertices.push_back(samples_[v]);
        }
    }
    mesh.triangles.reserve(corners_.size() - 3 * freed_.size());
    for (std::uint32_t t = 0; t < triangleCount(); ++t) {
        if (corners_[3 * t] == kNone) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            mesh.triangles.push_back(index[corners_[3 * t + k]]);
        }
        mesh.maxError = std::max(mesh.maxError, errors_[t]);
    }
    return mesh;
}

// The tile's whole grid, built at once: two triangles per inner cell, and a
// strip along each side that joins the inner samples next to it to the
// side's border vertices. Whatever refinement made is dropped.
void Mesher::buildGrid(std::span<const std::uint32_t> border)
{
    for (const std::uint32_t t : heap_) {
        heapSlot_[t] = kNone;
    }
    heap_.clear();
    touched_.clear();
    samples_.clear();
    points_.clear();
    corners_.clear();
    twins_.clear();
    errors_.clear();
    worst_.clear();
    ranks_.clear();
    heapSlot_.clear();
    std::fill(frameVertex_.begin(), frameVertex_.end(), 0);

    // Border vertices first, once each, counter-clockwise from the
    // south-west corner; sides[k] is where side k (south, east, north, west)
    // starts.
    const auto w = static_cast<std::uint32_t>(width_), h = static_cast<std::uint32_t>(height_);
    const auto sampleAt = [&](std::int32_t x, std::int32_t y) {
        return (h - 1 - static_cast<std::uint32_t>(y)) * w + static_cast<std::uint32_t>(x);
    };
    const Point low = frame_.low, high = frame_.high;
    const std::array<Point, 4> corner{low, Point{high.x, low.y}, high, Point{low.x, high.y}};
    std::array<std::uint32_t, 5> sides{};
    for (const std::uint32_t sample : border) {
        const Point q = terrain_.point(sample);
        if (frameVertex_[frameSlot(q)]) {
            continue;
        }
        for (std::size_t k = 1; k < 4; ++k) {
            if (q.x == corner[k].x && q.y == corner[k].y) {
                sides[k] = static_cast<std::uint32_t>(samples_.size());
            }
        }
        addVertex(sample);
    }
    const auto borderCount = static_cast<std::uint32_t>(samples_.size());
    sides[4] = borderCount;
    fixedVertices_ = borderCount;
    const auto innerW = static_cast<std::uint32_t>(high.x - low.x - 1);
    const auto innerH = static_cast<std::uint32_t>(high.y - low.y - 1);
    // Sized once: growing them costs more than building the grid.
    const std::size_t vertices = borderCount + std::size_t{innerW} * innerH;
    const std::size_t triangles =
        2 * std::size_t{innerW - 1} * (innerH - 1) + borderCount + 2 * (innerW + innerH - 2);
    samples_.reserve(vertices);
    points_.reserve(vertices);
    corners_.reserve(3 * triangles);
    twins_.reserve(3 * triangles);
    errors_.reserve(triangles);
    worst_.reserve(triangles);
    ranks_.reserve(triangles);
    heapSlot_.reserve(triangles);
    for (std::int32_t y = low.y + 1; y < high.y; ++y) {
        for (std::int32_t x = low.x + 1; x < high.x; ++x) {
            addVertex(sampleAt(x, y));
        }
    }
    const auto inner = [&](std::uint32_t cx, std::uint32_t cy) {
        return borderCount + cy * innerW + cx;
    };
    gridStar_.assign(samples_.size(), 0);
    for (std::uint32_t cy = 1; cy + 1 < innerH; ++cy) {
        std::fill_n(gridStar_.begin() + inner(1, cy), innerW - 2, 1);
    }

    // Inner cells: (sw, se, ne) then (sw, ne, nw), cell by cell along rows.
    const std::uint32_t cellsW = innerW - 1, cellsH = innerH - 1;
    const auto cellTriangle = [&](std::uint32_t cx, std::uint32_t cy) { return 2 * (cy * cellsW + cx); };
    for (std::uint32_t cy = 0; cy < cellsH; ++cy) {
        for (std::uint32_t cx = 0; cx < cellsW; ++cx) {
            const std::uint32_t sw = inner(cx, cy), se = inner(cx + 1, cy);
            const std::uint32_t ne = inner(cx + 1, cy + 1), nw = inner(cx, cy + 1);
            const std::uint32_t a = addTriangle(sw, se, ne), b = addTriangle(sw, ne, nw);
            link(3 * a + 2, 3 * b);
            if (cy > 0) {
                link(3 * a, 3 * (cellTriangle(cx, cy - 1) + 1) + 1);
            }
            if (cx > 0) {
                link(3 * (cellTriangle(cx - 1, cy)) + 1, 3 * b + 2);
            }
        }
    }
    // The inner chain of side k, in the side's direction, and for each of its
    // edges the inner cells' half-edge along it, in that direction.
    const auto innerChain = [&](std::size_t side, std::uint32_t j) {
        switch (side) {
        case 0: return inner(j, 0);
        case 1: return inner(innerW - 1, j);
        case 2: return inner(innerW - 1 - j, innerH - 1);
        default: return inner(0, innerH - 1 - j);
        }
    };
    const auto innerEdge = [&](std::size_t side, std::uint32_t j) {
        switch (side) {
        case 0: return 3 * cellTriangle(j, 0);
        case 1: return 3 * cellTriangle(cellsW - 1, j) + 1;
        case 2: return 3 * (cellTriangle(cellsW - 1 - j, cellsH - 1) + 1) + 1;
        default: return 3 * (cellTriangle(0, cellsH - 1 - j) + 1) + 2;
        }
    };
    // Each strip zips its border chain to its inner chain, taking the shorter
    // of the two possible next rungs. Every rung runs border -> inner; a
    // triangle's rung to the previous one is its third half-edge.
    std::uint32_t firstRung = kNone, rung = kNone;
    for (std::size_t side = 0; side < 4; ++side) {
        const std::uint32_t innerCount = side % 2 == 0 ? innerW : innerH;
        const Point start = corner[side];
        const Point end = corner[(side + 1) % 4];
        const Point direction{(end.x > start.x) - (end.x < start.x),
                              (end.y > start.y) - (end.y < start.y)};
        const auto along = [&](std::uint32_t vertex) {
            const Point q = point(vertex);
            return (q.x - start.x) * direction.x + (q.y - start.y) * direction.y;
        };
        const std::uint32_t last = sides[side + 1] - sides[side]; // border edges
        const auto borderVertex = [&](std::uint32_t i) {
            return i < last || side < 3 ? sides[side] + i : 0;
        };
        std::uint32_t i = 0, j = 0;
        while (i < last || j + 1 < innerCount) {
            const auto innerAt = static_cast<std::int32_t>(j + 1);
            const bool alongBorder =
                j + 1 == innerCount ||
                (i < last && std::abs(along(borderVertex(i + 1)) - innerAt) <=
                                 std::abs(along(borderVertex(i)) - innerAt - 1));
            std::uint32_t t;
            if (alongBorder) {
                t = addTriangle(borderVertex(i), borderVertex(i + 1), innerChain(side, j));
                ++i;
            } else {
                t = addTriangle(borderVertex(i), innerChain(side, j + 1), innerChain(side, j));
                link(3 * t + 1, innerEdge(side, j));
                ++j;
            }
            if (rung == kNone) {
                firstRung = 3 * t + 2;
            } else {
                link(3 * t + 2, rung);
            }
            rung = 3 * t + (alongBorder ? 1 : 0);
        }
    }
    link(firstRung, rung);
    for (std::uint32_t t = 0; t < triangleCount(); ++t) {
        rescan(t);
    }
}

void checkSides(const Terrain& terrain, const char* function)
{
    if (terrain.width < 2 || terrain.height < 2 || !terrain.heights) {
        throw std::invalid_argument(std::string(function) + ": a terrain of " +
                                    std::to_string(terrain.width) + "x" +
                                    std::to_string(terrain.height) +
                                    " samples, at least 2x2 needed");
    }
}

void checkLimits(float zScale, const MeshingLimits& limits)
{
    if (!std::isfinite(zScale) || !(zScale > 0.0f)) {
        throw std::invalid_argument("meshTerrain: zScale must be finite and positive");
    }
    if (!std::isfinite(limits.maxError) || !(limits.maxError >= 0.0)) {
        throw std::invalid_argument("meshTerrain: maxError must be finite and not negative");
    }
    if (limits.maxTriangles < 2) {
        throw std::invalid_argument("meshTerrain: maxTriangles must be at least 2");
    }
}

TerrainMesh fullGrid(std::int32_t width, std::int32_t height, unsigned threads)
{
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    TerrainMesh mesh;
    mesh.vertices.resize(static_cast<std::size_t>(w) * h);
    mesh.triangles.resize(6 * static_cast<std::size_t>(w - 1) * (h - 1));
    // Bands of kGridBand columns of cells, each walked row by row: a vertex is
    // used again while a GPU's vertex cache still holds it, so that the grid
    // needs no reordering of its own. Band b starts after b full bands.
    const std::uint32_t bands = (w - 2) / kGridBand + 1;
    forEachPiece(bands, threads, [&](std::size_t band) {
        const auto j0 = static_cast<std::uint32_t>(band) * kGridBand;
        const std::uint32_t j1 = std::min(j0 + kGridBand, w - 1);
        std::uint32_t* out = mesh.triangles.data() + 6 * std::size_t{h - 1} * j0;
        for (std::uint32_t i = 0; i + 1 < h; ++i) {
            for (std::uint32_t j = j0; j < j1; ++j) {
                const std::uint32_t nw = i * w + j, ne = nw + 1, sw = nw + w, se = sw + 1;
                const std::uint32_t cell[6] = {sw, se, ne, sw, ne, nw};
                out = std::copy(std::begin(cell), std::end(cell), out);
            }
        }
        for (std::uint32_t i = 0; i < h; ++i) {
            for (std::uint32_t j = j0; j < (j1 + 1 == w ? w : j1); ++j) {
                mesh.vertices[std::size_t{i} * w + j] = i * w + j;
            }
        }
    });
    return mesh;
}

// Two triangles per land cell, as fullGrid lays them out; the corners of
// land cells in sample order are the vertices.
TerrainMesh landGrid(const LandCells& land)
{
    const auto w = static_cast<std::uint32_t>(land.width), h = static_cast<std::uint32_t>(land.height);
    const std::uint32_t cellsPerRow = w - 1;
    const auto isLandCell = [&](std::uint32_t i, std::uint32_t j) {
        // Sample row i is the north edge of cell row h - 2 - i.
        return land.land.test(static_cast<std::uint64_t>(h - 2 - i) * cellsPerRow + j);
    };
    TerrainMesh mesh;
    mesh.leftOut = land.leftOut;
    std::vector<std::uint32_t> index(static_cast<std::size_t>(w) * h, kNone);
    for (std::uint32_t i = 0; i < h; ++i) {
        for (std::uint32_t j = 0; j < w; ++j) {
            bool corner = false;
            for (std::uint32_t ci = i == 0 ? 0 : i - 1; ci <= std::min(i, h - 2); ++ci) {
                for (std::uint32_t cj = j == 0 ? 0 : j - 1; cj <= std::min(j, w - 2); ++cj) {
                    corner |= isLandCell(ci, cj);
                }
            }
            if (corner) {
                index[i * w + j] = static_cast<std::uint32_t>(mesh.vertices.size());
                mesh.vertices.push_back(i * w + j);
            }
        }
    }
    mesh.triangles.reserve(6 * land.landCount);
    for (std::uint32_t i = 0; i + 1 < h; ++i) {
        for (std::uint32_t j = 0; j + 1 < w; ++j) {
            if (!isLandCell(i, j)) {
                continue;
            }
            const std::uint32_t nw = index[i * w + j], ne = index[i * w + j + 1];
            const std::uint32_t sw = index[(i + 1) * w + j], se = index[(i + 1) * w + j + 1];
            mesh.triangles.insert(mesh.triangles.end(), {sw, se, ne, sw, ne, nw});
        }
    }
    return mesh;
}

} // namespace

TerrainMesh decimateSeams(const ScanMap& map, double maxError, JoinedMesh&& joined,
                          std::vector<std::uint8_t> seam)
{
    return Mesher(map, maxError, nullptr).runSeams(std::move(joined), std::move(seam));
}

TileMesh meshTile(const ScanMap& map, TileFrame frame, std::span<const std::uint32_t> border,
                  double maxError, std::atomic<std::uint64_t>* progress)
{
    return Mesher(map, maxError, nullptr).runTile(frame, border, progress);
}

TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits)
{
    checkSides(terrain, "meshTerrain");
    checkLimits(zScale, limits);
    const std::optional<LandCells> land =
        findLandCells(terrain.heights.get(), terrain.width, terrain.height, terrain.noData);
    if (land && land->landCount == 0) {
        TerrainMesh mesh;
        mesh.leftOut = land->leftOut;
        return mesh;
    }
    // A cap needs the whole map's greedy order, and holes are not tiled.
    if (!land && limits.maxTriangles == std::numeric_limits<std::uint64_t>::max()) {
        std::optional<TerrainMesh> tiled =
            meshTiled(terrain.heights.get(), terrain.width, terrain.height, zScale,
                      limits.maxError, limits.threads, limits.progress);
        if (tiled) {
            return std::move(*tiled);
        }
    }
    const ScanMap map = makeScanMap(terrain.heights.get(), terrain.width, terrain.height, zScale,
                                    land.has_value(), terrain.noData);
    Mesher mesher(map, limits.maxError, land ? &*land : nullptr);
    TerrainMesh mesh = mesher.run(limits.maxTriangles, limits.progress);
    mesh.leftOut = land ? land->leftOut : 0;
    return mesh;
}

TerrainMesh gridMesh(const Terrain& terrain, unsigned threads)
{
    checkSides(terrain, "gridMesh");
    const std::optional<LandCells> land =
        findLandCells(terrain.heights.get(), terrain.width, terrain.height, terrain.noData);
    if (!land) {
        return fullGrid(terrain.width, terrain.height, threads);
    }
    return landGrid(*land);
}

} // namespace heightmap
