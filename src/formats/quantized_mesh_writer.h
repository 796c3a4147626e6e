#pragma once
// Writes one tile of a quantized-mesh-1.0 terrain (a `.terrain` file): the
// 88-byte header, the vertices as zig-zag deltas of u, v and height, the
// triangles in high-water-mark code, the vertices on each edge, and the
// octahedral vertex normals (extension 1), the water mask (2) and metadata
// (4) when the tile has them. Little-endian throughout.

#include "tiles/quantized_tile.h"

#include <heightmap/core/output_file.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

enum class TileCompression { none, gzip };

// The file's bytes. Vertices are stored in the order the triangles first use
// them (the high-water-mark code needs that), unused ones last in their given
// order; each triangle keeps its corners' order. Edge lists run south to north
// (west, east) and west to east (south, north). Throws std::invalid_argument
// for a coordinate above kQuantizedMax, an index without its vertex, a
// triangle list not in threes, normals not one per vertex, a water mask of
// other than 1 or kWaterMaskSide^2 bytes or exactly kMax16BitIndexVertices
// vertices.
std::vector<std::byte> quantizedMeshBytes(const QuantizedMeshTile& tile);

// The bytes as one gzip member with a fixed header (no name, no time): the
// same input gives the same bytes. Throws std::bad_alloc when zlib has no
// memory.
std::vector<std::byte> gzipBytes(std::span<const std::byte> bytes);

// Through OutputFile; throws as quantizedMeshBytes does.
WriteResult writeQuantizedMesh(const std::string& path, const QuantizedMeshTile& tile,
                               TileCompression compression);

} // namespace heightmap
