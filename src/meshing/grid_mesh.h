#pragma once
// The grid routes: every sample a vertex, two triangles a cell, for the
// whole map, its land cells or one tile. Private to the export library.

#include "meshing/land_cells.h"
#include "meshing/triangulation.h"

#include <heightmap/meshing/terrain_mesher.h>

#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

struct TileGrid {
    std::uint32_t borderVertices = 0; // the first vertices: the tile's border
    // Per vertex: its star is the grid's six cell triangles, each exact.
    std::vector<std::uint8_t> gridStar;
};

// Replaces tri with the tile's whole grid: two triangles per inner cell, and
// a strip along each side that joins the inner samples next to it to the
// side's border vertices (sample indices counter-clockwise from the
// south-west corner, the corners among them).
TileGrid buildTileGrid(Triangulation& tri, const ScanMap& map, TileFrame frame,
                       std::span<const std::uint32_t> border);

// Every cell of a width x height map, laid out on up to `threads` threads
// (0: every core), the same for any number; see gridMesh.
TerrainMesh fullGrid(std::int32_t width, std::int32_t height, unsigned threads);

// Two triangles per land cell, as fullGrid lays them out; the corners of
// land cells in sample order are the vertices.
TerrainMesh landGrid(const LandCells& land);

} // namespace heightmap
