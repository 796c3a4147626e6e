#pragma once
// Once within the bound, vertices are removed, each moved onto a neighbour
// or its star triangulated anew, and edges flipped where that lowers the
// error, every change checked at every sample it touches. Private to the
// export library.

#include "meshing/measured_mesh.h"

#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

// Removes what it can of the vertices from fixedVertices on, starting with
// those marked in dirty (per vertex), without leaving the bound or moving the
// land's edge. gridStar marks, per vertex, a star that is still a grid's six
// exact cell triangles (may be empty). Returns per vertex a half-edge leaving
// it, kNoSample for the vertices removed.
std::vector<std::uint32_t> decimate(MeasuredMesh& mesh, const MeshBound& bound,
                                    std::vector<std::uint8_t> dirty, std::uint32_t fixedVertices,
                                    std::span<const std::uint8_t> gridStar = {});

} // namespace heightmap
