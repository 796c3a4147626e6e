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

#include "meshing/land_cells.h"

#include <heightmap/meshing/terrain_mesher.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace heightmap {

// meshTerrain without a triangle cap, tile by tile on up to `threads`
// threads (0: every core); land: the land cells of a map with holes, or
// nullptr. Nothing when the map is a single tile, when its two triangles may
// hold it within the bound or when a tile border breached the bound, and the
// caller meshes the whole map at once. leftOut is the caller's.
std::optional<TerrainMesh> meshTiled(const Terrain& terrain, const LandCells* land, float zScale,
                                     double maxError, unsigned threads,
                                     std::atomic<std::uint64_t>* progress);

} // namespace heightmap
