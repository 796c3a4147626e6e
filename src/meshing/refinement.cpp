#include "meshing/refinement.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace heightmap {

namespace {

// Triangles within this many times the bound of it are refined region by
// region, regions of 2^kRegionShift cells a side, so that neighbouring steps
// find their samples in cache.
constexpr double kRegionalFactor = 16.0;
constexpr int kRegionShift = 8;

} // namespace

Refinement::Refinement(MeasuredMesh& mesh, const MeshBound& bound, std::optional<TileFrame> tile)
    : mesh_(mesh), bound_(bound), tile_(tile)
{
}

void Refinement::rescan(std::uint32_t t)
{
    if (t >= ranks_.size()) {
        mesh_.grow();
        ranks_.resize(mesh_.tri.triangleCount(), kNoSample);
        heapSlot_.resize(mesh_.tri.triangleCount(), kNoSample);
    }
    const Triangulation& tri = mesh_.tri;
    if (bound_.land != nullptr) {
        const Point p[3] = {tri.points[tri.corners[3 * t]], tri.points[tri.corners[3 * t + 1]],
                            tri.points[tri.corners[3 * t + 2]]};
        const Cover cover = classify(*bound_.land, p);
        landTriangles_ += (cover == Cover::land) - (mesh_.cover[t] == Cover::land);
        mesh_.cover[t] = cover;
        if (cover != Cover::land) {
            // Triangles over no land are left as they are; mixed ones go
            // before any other, however small their error.
            const bool mixed = cover == Cover::mixed;
            mesh_.errors[t] = mixed ? std::numeric_limits<double>::infinity() : 0.0;
            mesh_.worst[t] = kNoSample;
            if (mixed) {
                const std::uint32_t corner[3] = {tri.samples[tri.corners[3 * t]],
                                                 tri.samples[tri.corners[3 * t + 1]],
                                                 tri.samples[tri.corners[3 * t + 2]]};
                mesh_.worst[t] =
                    splittingSample(*bound_.land, p, corner, tile_ ? &*tile_ : nullptr);
            }
            ranks_[t] = kNoSample;
            heapUpdate(t, mixed);
            return;
        }
    }
    const Deviation d =
        bound_.measure(tri, tri.corners[3 * t], tri.corners[3 * t + 1], tri.corners[3 * t + 2]);
    mesh_.errors[t] = d.error;
    mesh_.worst[t] = d.sample;
    bool wanted = d.sample != kNoSample && d.error > bound_.limitFor(d);
    if (wanted && tile_ && onFrame(bound_.map.point(d.sample))) {
        borderBreached_ = true;
        wanted = false;
    }
    // Far from the bound the worst triangle goes first (rank kNoSample).
    // Close to it that matters little, and regions go in Morton order, the
    // worst triangle first within each: the rank falls with the region's place.
    ranks_[t] = kNoSample;
    if (wanted && d.error < kRegionalFactor * bound_.maxError) {
        const Point q = bound_.map.point(d.sample);
        const std::uint32_t rx = static_cast<std::uint32_t>(q.x) >> kRegionShift;
        const std::uint32_t ry = static_cast<std::uint32_t>(q.y) >> kRegionShift;
        std::uint32_t morton = 0;
        for (int bit = 0; bit < 16; ++bit) {
            morton |= ((rx >> bit) & 1) << (2 * bit);
            morton |= ((ry >> bit) & 1) << (2 * bit + 1);
        }
        ranks_[t] = kNoSample - 1 - morton;
    }
    heapUpdate(t, wanted);
}

void Refinement::rescanAll()
{
    for (std::uint32_t t = 0; t < mesh_.tri.triangleCount(); ++t) {
        rescan(t);
    }
}

void Refinement::refine(std::uint32_t t)
{
    const std::uint32_t sample = mesh_.worst[t];
    if (sample == kNoSample) {
        refineThin(t);
    } else {
        mesh_.tri.insert(t, sample, bound_.map.point(sample), touched_);
    }
    rescanTouched(touched_, [&](std::uint32_t changed) { rescan(changed); });
}

void Refinement::clear()
{
    heap_.clear();
    touched_.clear();
    ranks_.clear();
    heapSlot_.clear();
}

void Refinement::heapSwap(std::uint32_t i, std::uint32_t j)
{
    std::swap(heap_[i], heap_[j]);
    heapSlot_[heap_[i]] = i;
    heapSlot_[heap_[j]] = j;
}

void Refinement::heapUp(std::uint32_t i)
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

void Refinement::heapDown(std::uint32_t i)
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

void Refinement::heapUpdate(std::uint32_t t, bool wanted)
{
    const std::uint32_t slot = heapSlot_[t];
    if (wanted) {
        if (slot == kNoSample) {
            heap_.push_back(t);
            heapSlot_[t] = static_cast<std::uint32_t>(heap_.size() - 1);
            heapUp(heapSlot_[t]);
        } else {
            heapUp(slot);
            heapDown(heapSlot_[t]);
        }
    } else if (slot != kNoSample) {
        const auto last = static_cast<std::uint32_t>(heap_.size() - 1);
        if (slot != last) {
            heapSwap(slot, last);
        }
        heap_.pop_back();
        heapSlot_[t] = kNoSample;
        if (slot != last) {
            const std::uint32_t moved = heap_[slot];
            heapUp(slot);
            heapDown(heapSlot_[moved]);
        }
    }
}

// A mixed triangle without a sample but its corners (of area 1/2, a long
// sliver): some corner of a cell it meets is not yet a vertex, as a
// triangulation of every sample has triangles within single cells. Inserting
// it, wherever it lies, changes the triangles here.
void Refinement::refineThin(std::uint32_t t)
{
    Triangulation& tri = mesh_.tri;
    const Point p[3] = {tri.points[tri.corners[3 * t]], tri.points[tri.corners[3 * t + 1]],
                        tri.points[tri.corners[3 * t + 2]]};
    touchedCells(*bound_.land, p, cellScratch_);
    for (const Point cell : cellScratch_) {
        for (const Point q : {cell, Point{cell.x + 1, cell.y}, Point{cell.x, cell.y + 1},
                              Point{cell.x + 1, cell.y + 1}}) {
            if (tile_ && onFrame(q)) {
                continue;
            }
            const std::uint32_t at = tri.locate(t, q);
            bool vertex = false;
            for (std::uint32_t k = 0; k < 3; ++k) {
                const Point c = tri.points[tri.corners[3 * at + k]];
                vertex |= c.x == q.x && c.y == q.y;
            }
            if (!vertex) {
                tri.insert(at, bound_.map.sample(q), q, touched_);
                return;
            }
        }
    }
    if (tile_) {
        // Only a border sample could split it, and the neighbouring tile
        // would not have it: the tile cannot help it.
        borderBreached_ = true;
        heapUpdate(t, false);
        return;
    }
    throw std::logic_error("meshTerrain: a mixed triangle without a sample to insert");
}

} // namespace heightmap
