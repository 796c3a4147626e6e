#pragma once
// Greedy insertion (Garland and Heckbert): the triangle whose worst sample
// strays farthest is split there, in a Delaunay triangulation, each
// triangle's worst sample cached in a max-heap. Private to the export
// library.

#include "meshing/measured_mesh.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace heightmap {

class Refinement {
  public:
    // tile: the frame of a tile whose border samples must not be inserted,
    // or nothing for the whole map.
    Refinement(MeasuredMesh& mesh, const MeshBound& bound, std::optional<TileFrame> tile);

    // Measures triangle t (a new one included) and queues it when it needs
    // refinement; on a map with holes, classifies it first.
    void rescan(std::uint32_t t);
    void rescanAll();
    bool done() const { return heap_.empty(); }
    // The triangle to refine next.
    std::uint32_t next() const { return heap_.front(); }
    // Refines triangle t: inserts its worst sample, or with holes a sample
    // that splits it, and measures what changed.
    void refine(std::uint32_t t);
    // Drops the queue, for a mesh that is built anew.
    void clear();
    // With holes: the triangles over land.
    std::uint64_t landTriangles() const { return landTriangles_; }
    // A border sample measured beyond the bound in some triangle of a tile.
    bool borderBreached() const { return borderBreached_; }

  private:
    bool heapLess(std::uint32_t i, std::uint32_t j) const
    {
        const std::uint32_t a = heap_[i], b = heap_[j];
        return ranks_[a] < ranks_[b] ||
               (ranks_[a] == ranks_[b] && mesh_.errors[a] < mesh_.errors[b]);
    }
    void heapSwap(std::uint32_t i, std::uint32_t j);
    void heapUp(std::uint32_t i);
    void heapDown(std::uint32_t i);
    void heapUpdate(std::uint32_t t, bool wanted);
    void refineThin(std::uint32_t t);
    bool onFrame(Point q) const
    {
        return q.x == tile_->low.x || q.x == tile_->high.x || q.y == tile_->low.y ||
               q.y == tile_->high.y;
    }

    MeasuredMesh& mesh_;
    const MeshBound& bound_;
    std::optional<TileFrame> tile_;
    bool borderBreached_ = false;
    std::uint64_t landTriangles_ = 0;
    // Max-heap of the triangles that still need refinement: by rank, then
    // by error.
    std::vector<std::uint32_t> ranks_;    // per triangle: see rescan
    std::vector<std::uint32_t> heapSlot_; // per triangle, kNoSample when not queued
    std::vector<std::uint32_t> heap_;
    std::vector<std::uint32_t> touched_;
    std::vector<Point> cellScratch_;
};

} // namespace heightmap
