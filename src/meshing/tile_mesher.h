#pragma once
// One tile of the tiled mesher, its border vertices given: refined and
// decimated within the bound, or built as its whole grid when refinement
// stops paying. Private to the export library.

#include "meshing/land_cells.h"
#include "meshing/triangle_deviation.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

struct TileMesh {
    std::vector<std::uint32_t> triangles; // three sample indices each, counter-clockwise
    std::vector<double> errors;           // per triangle, measured
    std::vector<std::uint32_t> worst;     // per triangle: where, or kNoSample
    double maxError = 0.0;
    // A border sample measured beyond the bound in some triangle: the border's
    // line and the triangle's plane rounded apart, and the tile cannot help it.
    bool borderBreached = false;
};

// A tile with holes that no refinement can pay for, nearly every sample a
// spike: it meshes from its grid, which needs every border sample where
// either side has land among its border vertices.
bool holedGridTile(const ScanMap& map, const LandCells* land, TileFrame frame, double maxError);

// Refines and decimates one tile within maxError (in mesh units), its border
// vertices (sample indices counter-clockwise from the south-west corner, the
// four corners among them) kept and no other border sample inserted. Falls
// back on the tile's whole grid, decimated, when refinement stops paying and
// every cell of the tile is land. On a map with holes (land set) the mesh
// covers the tile's land cells exactly; the border vertices must then include
// every sample where the land on either side of the border begins or ends,
// and every sample next to land when holedGrid (what holedGridTile says of
// the tile, which the caller needed first for its borders). Adds the
// triangles it makes to progress, when set.
TileMesh meshTile(const ScanMap& map, const LandCells* land, TileFrame frame,
                  std::span<const std::uint32_t> border, double maxError, bool holedGrid,
                  std::atomic<std::uint64_t>* progress);

} // namespace heightmap
