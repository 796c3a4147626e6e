#pragma once
// The mesher on a map cut into tiles that are meshed apart, on as many
// threads as asked for, with the same result for any number. Private to the
// export library.
//
// The cut depends on the map's size only. Each tile border is simplified
// first, as a line, so that every sample on it stays within the bound of the
// segment between its neighbouring border vertices; the plane of a triangle
// over such a segment is the segment's line, so the tiles then never insert a
// border sample and meet without T-junctions.

#include <heightmap/export/terrain_mesher.h>
#include "meshing/triangle_deviation.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace heightmap {

// The corners of a tile in the frame x = column, y = height - 1 - row,
// low.x < high.x and low.y < high.y.
struct TileFrame {
    Point low, high;
};

struct TileMesh {
    std::vector<std::uint32_t> triangles; // three sample indices each, counter-clockwise
    std::vector<double> errors;        // per triangle, measured
    std::vector<std::uint32_t> worst;  // per triangle: where, or kNoSample
    double maxError = 0.0;
    // A border sample measured beyond the bound in some triangle: the border's
    // line and the triangle's plane rounded apart, and the tile cannot help it.
    bool borderBreached = false;
};

// Refines and decimates one tile within maxError (in mesh units), its border
// vertices (sample indices counter-clockwise from the south-west corner, the
// four corners among them) kept and no other border sample inserted. Falls
// back on the tile's whole grid, decimated, when refinement stops paying.
// Defined with the triangulation, in terrain_mesher.cpp.
TileMesh meshTile(const ScanMap& map, TileFrame frame, std::span<const std::uint32_t> border,
                  double maxError, std::atomic<std::uint64_t>* progress);

// The tiles joined: vertices in sample order, and the triangles of every
// tile in tile order, their half-edges linked across the tile borders.
struct JoinedMesh {
    std::vector<std::uint32_t> vertices; // the sample of each vertex
    std::vector<std::uint32_t> corners;  // per half-edge: the vertex it starts at
    std::vector<std::uint32_t> twins;    // per half-edge: the opposite one, or kNoSample
    std::vector<double> errors;          // per triangle
    std::vector<std::uint32_t> worst;    // per triangle: a sample, or kNoSample
};

// Tries to remove the vertices marked in `seam` (and, around a removal, the
// ones next to it) from the joined mesh within maxError, as the tiles'
// decimation does: a tile border keeps vertices that a mesh of the whole map
// would not need. Defined with the triangulation, in terrain_mesher.cpp.
TerrainMesh decimateSeams(const ScanMap& map, double maxError, JoinedMesh&& joined,
                          std::vector<std::uint8_t> seam);

// meshTerrain on a map without holes and without a triangle cap, tile by
// tile on up to `threads` threads (0: every core); nothing when the map is a
// single tile, when its two triangles may hold it within the bound or when a
// tile border breached the bound, and the caller meshes the whole map at once.
std::optional<TerrainMesh> meshTiled(const float* heights, std::int32_t width, std::int32_t height,
                                     float zScale, double maxError, unsigned threads,
                                     std::atomic<std::uint64_t>* progress);

} // namespace heightmap
