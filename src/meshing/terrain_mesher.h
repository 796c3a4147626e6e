#pragma once
// Simplifies a heightmap into a triangle mesh whose surface stays within a
// stated vertical error of every sample.

#include <heightmap/core/terrain.h>
#include <heightmap/meshing/data_survey.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace heightmap {

// A triangulation of a subset of the samples of a width x height terrain.
// Without holes it covers the rectangle [0, width - 1] x [0, height - 1]
// exactly, and its four corners are vertices. With holes (samples without
// data: NaN, infinite or the nodata value) it covers exactly the union of
// the land cells, a cell being the square between 2 x 2 neighbouring samples
// and land when its four corners have data. Either way without gaps,
// overlaps, T-junctions or triangles of zero area; empty when there is no
// land cell.
struct TerrainMesh {
    // The sample index (row * width + column) of each vertex.
    std::vector<std::uint32_t> vertices;
    // Three indices into `vertices` per triangle, counter-clockwise seen from
    // above in the frame x = column, y = height - 1 - row (north up).
    std::vector<std::uint32_t> triangles;
    // The largest vertical distance, over every sample with data in a land
    // cell (every sample, without holes), between the sample's scaled height
    // and the mesh surface (the plane of the triangle that holds the
    // sample), measured.
    double maxError = 0.0;
    // Samples with data that lie in no land cell: they are not part of the
    // surface.
    std::uint64_t leftOut = 0;
};

struct MeshingLimits {
    double maxError = 0.0; // finite, >= 0, in mesh units
    // >= 2; refinement stops once reached. The default sets no cap.
    std::uint64_t maxTriangles = std::numeric_limits<std::uint64_t>::max();
    // When set, the triangle count so far, stored (relaxed) after each
    // refinement step, for a progress indicator on another thread.
    std::atomic<std::uint64_t>* progress = nullptr;
    // Threads for the tiles, 0 for every core. The mesh is the same for any.
    unsigned threads = 0;
};

// Refines the two triangles of the rectangle by greedy insertion of the
// worst sample into a Delaunay triangulation (Garland and Heckbert), then,
// once within the bound, removes every vertex it can without leaving the
// bound and flips edges where that lowers the error. Whichever limit is
// reached first wins:
// - The bound: refinement goes on while some sample is farther than
//   limits.maxError * (1 - 1e-9) from the surface, less a few units in the
//   last place of the plane's terms, a margin for another evaluation's
//   rounding; then maxError <= limits.maxError. A flat map gives 2 triangles.
// - The cap: each refinement step adds one or two triangles, and refinement
//   stops after the first step that ends with at least limits.maxTriangles.
//   Unless that step also met the bound, the mesh is returned as it is, with
//   limits.maxTriangles or limits.maxTriangles + 1 triangles (2 for a cap of
//   2), and maxError is what it has: above limits.maxError.
// With holes, triangles that lie over land and over other cells are refined
// first, at samples on the land's edge, whatever their error and the cap,
// until each lies over land only or over no land; those over no land are
// left out. The bound then holds at every sample with data in a land cell,
// and the cap counts the triangles over land: a mesh can exceed it by what
// covering the land takes. A terrain without holes costs one pass over its
// samples to find that out (none, given its survey), and nothing else.
// Removal only ever lowers the triangle count and never moves the land's
// edge. The result depends on the arguments only. Every scaled height of a
// sample with data must be finite (the caller checks).
// Throws std::invalid_argument when the terrain has fewer than 2 columns or
// 2 rows, zScale is not finite and positive, limits.maxError is not finite
// and >= 0 or limits.maxTriangles is below 2. Needs, besides the samples,
// 1/64 of their size (1/8 more with holes) and about 100 bytes per triangle
// refined; throws std::bad_alloc when that cannot be had.
TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits);
// The same with the terrain's survey, made by the caller (surveyData), so
// that the samples are not surveyed twice.
TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits,
                        const DataSurvey& survey);

// Two triangles per land cell (2 (width - 1) (height - 1) without holes) and
// maxError 0. Without holes vertex k is sample k and the cells come in bands
// a few columns wide, row by row within each, an order that a GPU's vertex
// cache serves well as it is; with holes the vertices are
// the corners of land cells, in sample order, and leftOut is counted as
// above. The full grid is laid out on up to `threads` threads (0: every
// core), the same for any number. Throws std::invalid_argument when the
// terrain has fewer than 2 columns or 2 rows.
TerrainMesh gridMesh(const Terrain& terrain, unsigned threads = 1);
TerrainMesh gridMesh(const Terrain& terrain, const DataSurvey& survey, unsigned threads);

} // namespace heightmap
