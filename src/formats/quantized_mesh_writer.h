#pragma once
// Writes one tile of a quantized-mesh-1.0 terrain (a `.terrain` file): the
// 88-byte header, the vertices as zig-zag deltas of u, v and height, the
// triangles in high-water-mark code, the vertices on each edge, and the
// octahedral vertex normals (extension 1). Little-endian throughout.

#include "tiles/geographic_tiles.h"

#include <heightmap/output_file.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

// u, v and height run over 0 .. kQuantizedMax: west to east, south to north,
// the header's minimum to maximum height.
inline constexpr std::uint16_t kQuantizedMax = 32767;
// Indices are 16-bit up to this many vertices, 32-bit beyond. CesiumJS
// cannot read a tile of exactly this many (it sizes the indices one way and
// reads them the other), so the writer refuses that count: tilers keep off it.
inline constexpr std::size_t kMax16BitIndexVertices = 65536;

struct QuantizedVertex {
    std::uint16_t u = 0;
    std::uint16_t v = 0;
    std::uint16_t height = 0;

    bool operator==(const QuantizedVertex&) const = default;
};

struct QuantizedMeshHeader {
    Ecef centre{};
    float minimumHeight = 0.0f;
    float maximumHeight = 0.0f;
    BoundingSphere boundingSphere;
    Ecef horizonOcclusionPoint{}; // in the ellipsoid-scaled space
};

struct QuantizedMeshTile {
    QuantizedMeshHeader header;
    std::span<const QuantizedVertex> vertices;
    // Three per triangle, counter-clockwise seen from above.
    std::span<const std::uint32_t> triangles;
    // One unit ECEF normal per vertex, or none for a tile without the
    // extension.
    std::span<const Ecef> normals;
};

enum class TileCompression { none, gzip };

// A height's level over [minimumHeight, maximumHeight], rounded to the
// nearest; 0 when the range is empty. Give the header's float bounds, the
// ones a reader scales by.
std::uint16_t quantizeHeight(double height, float minimumHeight, float maximumHeight);

// The file's bytes. Vertices are stored in the order the triangles first use
// them (the high-water-mark code needs that), unused ones last in their given
// order; each triangle keeps its corners' order. Edge lists run south to north
// (west, east) and west to east (south, north). Throws std::invalid_argument
// for a coordinate above kQuantizedMax, an index without its vertex, a
// triangle list not in threes, normals not one per vertex or exactly
// kMax16BitIndexVertices vertices.
std::vector<std::byte> quantizedMeshBytes(const QuantizedMeshTile& tile);

// The bytes as one gzip member with a fixed header (no name, no time): the
// same input gives the same bytes. Throws std::bad_alloc when zlib has no
// memory.
std::vector<std::byte> gzipBytes(std::span<const std::byte> bytes);

// Through OutputFile; throws as quantizedMeshBytes does.
WriteResult writeQuantizedMesh(const std::string& path, const QuantizedMeshTile& tile,
                               TileCompression compression);

} // namespace heightmap
