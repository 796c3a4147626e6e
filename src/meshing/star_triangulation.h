#pragma once
// A vertex removed by triangulating its star's polygon anew: of every
// triangulation, the one whose largest error is least, found by dynamic
// programming over the polygon's chords. Private to the export library.

#include "meshing/measured_mesh.h"

#include <cstdint>
#include <vector>

namespace heightmap {

// The triangles around a vertex.
struct Star {
    std::vector<std::uint32_t> edges; // half-edges leaving the vertex, counter-clockwise
    std::vector<std::uint32_t> ring; // their far ends, then, when open, the last one's third corner
    bool closed = false;             // the vertex is not on the mesh's boundary
};

// Small stars are rough terrain, where a new triangulation pays; large ones
// are smooth terrain, where fans do nearly as well and measuring every
// triangle of the polygon costs more.
inline constexpr std::uint32_t kMaxRemovalRing = 8;
inline constexpr std::int64_t kMaxRemovalCells = 256;

// Removes vertex v, whose star (of at most kMaxRemovalRing neighbours) is
// given, when some triangulation of the star's polygon stays within the
// bound; its triangles take the star's slots, and vertexEdge (per vertex, a
// half-edge leaving it) follows. The fans a collapse onto a neighbour makes
// are among the triangulations tried.
bool retriangulateStar(MeasuredMesh& mesh, const MeshBound& bound, const Star& star,
                       std::uint32_t v, std::vector<std::uint32_t>& vertexEdge);

} // namespace heightmap
