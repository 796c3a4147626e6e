#pragma once
// From a triangulation of the samples to the mesh that a writer stores:
// positions in the file's frame, normals, texture coordinates, the base and
// where the terrain lies on Earth.

#include <heightmap/core/terrain.h>
#include <heightmap/meshing/terrain_mesher.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace heightmap {

// Sample (row i, column j) of a W x H terrain with spacing dx, dy and height h
// lies at
//   zUp: (j dx, (H - 1 - i) dy, S h)   (north along +y; STL)
//   yUp: (j dx, S h, i dy)             (the same turned so that +y is up; glTF, OBJ)
// with S the z scale; heights are scaledHeight(h, S). The north-west sample
// is at the origin. A horizontal scale f multiplies the spacing (dx f, dy f).
enum class MeshFrame { zUp, yUp };

struct MeshModelOptions {
    MeshFrame frame = MeshFrame::yUp;
    float zScale = 1.0f;
    // Per-vertex normals and texture coordinates; the walls and the bottom of
    // the base then get vertices of their own, so that they shade flat.
    bool attributes = true;
    // The flat bottom of a closed solid, in mesh units, below every scaled
    // height; without it only the surface is built. With holes the solid
    // stands on the land cells only, a lake a hole through it.
    std::optional<float> bottom;
    double horizontalScale = 1.0; // finite and > 0
    unsigned threads = 0;         // for the vertices, 0 for every core; the model is the same for any
};

struct MeshBounds {
    std::array<float, 3> min{};
    std::array<float, 3> max{};
};

// Where a GIS puts the mesh back: the terrain's CRS and the CRS coordinates
// of the north-west sample's centre (the mesh's origin).
struct MeshPlacement {
    std::string crsWkt; // empty: no CRS
    std::optional<int> epsg;
    // x then y as a GIS orders them: easting or longitude first.
    std::optional<std::array<double, 2>> origin;
    // Mesh units per unit of the spacing (a fit's factor; 1 without one) and
    // the terrain's spacing dx, dy (metres for degrees): a vertex at x lies
    // x / (scale dx) columns east of the origin, and its row is its distance
    // south of the north-west sample over scale dy.
    double scale = 1.0;
    std::array<double, 2> spacing{1.0, 1.0};
};

// Empty for a terrain with neither a CRS nor a geotransform (the heightmap
// file); the origin is northWestCentre(terrain), the scale horizontalScale.
std::optional<MeshPlacement> meshPlacement(const Terrain& terrain, double horizontalScale = 1.0);

// What a writer needs to know before any vertex exists: the counts decide
// whether the mesh fits its format, the bounds go into a glTF header.
struct MeshSummary {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    bool attributes = true; // normals and texture coordinates
    MeshBounds bounds;
    std::optional<MeshPlacement> placement;
};

struct MeshModel {
    MeshFrame frame = MeshFrame::yUp;
    std::vector<float> positions; // x, y, z per vertex
    std::vector<float> normals;   // x, y, z per vertex, unit length; empty without attributes
    std::vector<float> texcoords; // u, v per vertex, v growing southwards; empty without attributes
    // Three per triangle, counter-clockwise seen from outside the solid (from
    // above, for the surface).
    std::vector<std::uint32_t> indices;
    MeshBounds bounds;
    std::optional<MeshPlacement> placement;

    std::size_t vertexCount() const { return positions.size() / 3; }
    std::size_t triangleCount() const { return indices.size() / 3; }
    MeshSummary summary() const
    {
        return {vertexCount(), triangleCount(), !normals.empty(), bounds, placement};
    }
};

// `mesh` holds samples of `terrain` (vertex k is sample vertices[k]), as
// meshTerrain and gridMesh give it; it may cover the land cells only. With a
// bottom it must cover the whole rectangle (every corner a vertex, no
// T-junction on the border), or exactly the land cells of a terrain with
// holes: then walls follow the surface's boundary edges, the floor is the
// surface's triangulation laid flat, and where two land cells meet at a
// corner only the corner's vertex is split, its second one, for the
// triangles west of it, one float step west. Throws std::invalid_argument
// when the mesh does not fit the terrain, a vertex's scaled height is not
// finite or the bottom is not below every scaled height of the mesh.
MeshSummary summarizeMeshModel(const Terrain& terrain, const TerrainMesh& mesh,
                               const MeshModelOptions& options);
MeshModel buildMeshModel(const Terrain& terrain, const TerrainMesh& mesh,
                         const MeshModelOptions& options);
// The same, taking the mesh's triangles as the model's indices rather than
// copying them; the mesh is left without triangles.
MeshModel buildMeshModel(const Terrain& terrain, TerrainMesh&& mesh,
                         const MeshModelOptions& options);

// Orders the triangles for the GPU's vertex cache, then the vertices in the
// order the triangles first use them (meshoptimizer). The surface and every
// triangle's winding stay as they are. Large models are ordered in pieces of
// triangles fixed by their count, on up to `threads` threads (0: every
// core), the same for any number.
void orderForGpu(MeshModel& model, unsigned threads = 1);

} // namespace heightmap
