#pragma once
// Simplifies a heightmap into a triangle mesh whose surface stays within a
// stated vertical error of every sample.

#include <heightmap/terrain.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace heightmap {

// Heights in mesh units: what the mesh writers store and what the error is
// measured against. One float product, so that both sides agree to the bit.
inline float scaledHeight(float height, float zScale)
{
    return height * zScale;
}

// A triangulation of a subset of the samples of a size x size grid: it covers
// the square [0, size - 1]^2 exactly, without gaps, overlaps, T-junctions or
// triangles of zero area, and the four corners are always vertices.
struct TerrainMesh {
    // The sample index (row * size + column) of each vertex.
    std::vector<std::uint32_t> vertices;
    // Three indices into `vertices` per triangle, counter-clockwise seen from
    // above in the frame x = column, y = size - 1 - row (north up).
    std::vector<std::uint32_t> triangles;
    // The largest vertical distance, over every sample of the grid, between
    // the sample's scaled height and the mesh surface (the plane of the
    // triangle that holds the sample), measured.
    double maxError = 0.0;
    // Samples with data that lie in no land cell (a cell is land when its
    // four corners have data): they are not part of the surface.
    std::uint64_t leftOut = 0;
};

struct MeshingLimits {
    double maxError = 0.0; // finite, >= 0, in mesh units
    // >= 2; refinement stops once reached. The default sets no cap.
    std::uint64_t maxTriangles = std::numeric_limits<std::uint64_t>::max();
    // When set, the triangle count so far, stored (relaxed) after each
    // refinement step, for a progress indicator on another thread.
    std::atomic<std::uint64_t>* progress = nullptr;
};

// Refines the two triangles of the square by greedy insertion of the worst
// sample into a Delaunay triangulation (Garland and Heckbert), then, once
// within the bound, removes every vertex it can without leaving the bound and
// flips edges where that lowers the error. Whichever limit is reached first
// wins:
// - The bound: refinement goes on while some sample is farther than
//   limits.maxError * (1 - 1e-9) from the surface, less a few units in the
//   last place of the plane's terms, a margin for another evaluation's
//   rounding; then maxError <= limits.maxError. A flat map gives 2 triangles.
// - The cap: each refinement step adds one or two triangles, and refinement
//   stops after the first step that ends with at least limits.maxTriangles.
//   Unless that step also met the bound, the mesh is returned as it is, with
//   limits.maxTriangles or limits.maxTriangles + 1 triangles (2 for a cap of
//   2), and maxError is what it has: above limits.maxError.
// Removal only ever lowers the triangle count. The result depends on the
// arguments only. Every scaled height must be finite (the caller checks).
// Throws std::invalid_argument when size is outside 2..46340, the span does
// not hold size * size heights, zScale is not finite and positive,
// limits.maxError is not finite and >= 0 or limits.maxTriangles is below 2.
// Needs, besides the samples, 1/64 of their size and about 100 bytes per
// triangle refined; throws std::bad_alloc when that cannot be had.
TerrainMesh meshTerrain(std::span<const float> heights, std::int32_t size, float zScale,
                        const MeshingLimits& limits);

// Every sample a vertex (vertex k is sample k), two triangles per cell:
// 2 (size - 1)^2 triangles and maxError 0. Throws std::invalid_argument when
// size is outside 2..46340.
TerrainMesh gridMesh(std::int32_t size);

// The same on a terrain of any rectangle, with holes: the surface covers
// exactly the union of the land cells, and the bound holds at every sample
// with data in a land cell. A terrain without a land cell gives no triangles.
TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits);
// Two triangles per land cell, every sample of a land cell a vertex.
TerrainMesh gridMesh(const Terrain& terrain);

} // namespace heightmap
