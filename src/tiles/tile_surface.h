#pragma once
// One tile's surface for a quantized-mesh pyramid: its grid meshed within the
// level's bound as CesiumJS draws it (ECEF, after quantization) and as a
// client queries its height (barycentric in the quantized u, v, height), its
// edges simplified first as lines so that neighbours share their vertices,
// its normals from the grid with the apron. A pure function: the same input
// gives the same surface on any thread.

#include "tiles/quantized_tile.h"
#include "core/geographic_tiles.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

struct TileSurface {
    QuantizedMeshHeader header;
    std::vector<QuantizedVertex> vertices;
    std::vector<std::uint32_t> triangles; // counter-clockwise in u/v
    std::vector<Ecef> normals;            // one unit ECEF normal per vertex
    // Metres: the largest error of a grid sample in the quantized triangle
    // that holds it, the larger of its distance from the surface as drawn
    // and of its height's from the height as queried. Above the bound asked
    // for only where quantization (of u, v on a cliff, or of heights) keeps
    // a vertex's own sample beyond it, or a border sample of the edge's line
    // beyond it by a height step (where the pyramid's steps are not known).
    double maxError = 0.0;
    // Metres: the most those causes allow this surface, explainedError's;
    // maxError beyond it is a fault of the mesh.
    double explainedError = 0.0;
};

// The error a tile's surface may reach by quantization: the bound; a
// vertex's own sample off the surface by the rounding of its u, v and height
// (cornerError, the largest over the vertices); a border sample within
// edgeBound of its edge's line, which the rounding of the line's ends to the
// tile's height steps of (maximum - minimum) / 32767 moves by up to a step.
double explainedError(double bound, double edgeBound, double cornerError, float minimum,
                      float maximum);

// One line when the surface's error is beyond what quantization explains
// (a fault of the mesher, not of the terrain); empty otherwise.
std::string unexplainedError(const TileAddress& tile, const TileSurface& surface, double bound);

// grid: (tileSize + 3)^2 heights in metres, the tile's grid with its
// one-sample apron, row-major from the north-west. maxError: the bound in
// metres. largestStep: the most the 16-bit height step of any tile beside
// this one can be (metres, the same figure for every tile of the level), so
// that the edges keep edgeBound(maxError, largestStep); infinite when not
// known. Throws std::invalid_argument for a tile outside the pyramid, a
// tile size that is not a power of two in 2 .. 1024, a grid of another size,
// a non-finite height, a bound that is not positive or a tile whose own step
// exceeds largestStep. wideScans false keeps the SSE2 sample loops on a
// processor with AVX2: the same surface, for the tests that compare the two.
TileSurface meshTileSurface(const TileAddress& tile, int tileSize, std::span<const float> grid,
                            double maxError,
                            double largestStep = std::numeric_limits<double>::infinity(),
                            bool wideScans = true);

} // namespace heightmap
