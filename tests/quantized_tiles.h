#pragma once
// A QuantizedMeshTile set field by field on a value-initialised one: a field
// added to the tile leaves the tests that make tiles as they are, where
// braces listing the fields would each need it.

#include "tiles/quantized_tile.h"

#include <cstdint>
#include <span>

namespace heightmap {

inline QuantizedMeshTile quantizedTile(const QuantizedMeshHeader& header, std::span<const QuantizedVertex> vertices,
                                       std::span<const std::uint32_t> triangles, std::span<const Ecef> normals)
{
    QuantizedMeshTile tile{};
    tile.header = header;
    tile.vertices = vertices;
    tile.triangles = triangles;
    tile.normals = normals;
    return tile;
}

} // namespace heightmap
