#pragma once
// The base of a mesh that covers the land cells of a map with holes: a wall
// down every edge of the land's outline and a floor under the land only, so
// that the surface, the walls and the floor close a solid. Private to the
// library.

#include <heightmap/model/mesh_model.h>

#include <cstdint>
#include <vector>

namespace heightmap {

// Where the base meets the surface.
struct Outline {
    // Corner slots s of the mesh's triangles (corner s % 3 of triangle s / 3)
    // whose edge to the triangle's next corner lies on the outline, ascending.
    std::vector<std::uint64_t> edges;
    // Vertices where two land cells meet at a corner only, the other two
    // cells around them not land; ascending. Each gets a second vertex for
    // the triangles west of it, so that the walls of the two sides do not
    // share an edge.
    std::vector<std::uint32_t> pinches;
};

// `mesh` covers exactly the land cells of `terrain`, as meshTerrain gives it
// for a map with holes. In pieces of triangles on up to `threads` threads,
// the same for any number.
Outline findOutline(const Terrain& terrain, const TerrainMesh& mesh, unsigned threads);

// What the base adds to the surface's vertices (the pinches' second vertices
// among them) and triangles.
std::uint64_t outlineBaseVertices(const Outline& outline, std::uint64_t surfaceVertices,
                                  bool attributes);
std::uint64_t outlineBaseTriangles(const Outline& outline, std::uint64_t surfaceTriangles);

// Appends the base to a model that holds the surface of `mesh`, its vertices
// in the mesh's order and its triangles as the mesh's; options.bottom is set.
void buildOutlineBase(const Terrain& terrain, const TerrainMesh& mesh, const Outline& outline,
                      const MeshModelOptions& options, MeshModel& model);

} // namespace heightmap
