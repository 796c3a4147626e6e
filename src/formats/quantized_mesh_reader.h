#pragma once
// Reads back a tile that quantized_mesh_writer wrote, to tell a whole tile
// from a file that only holds its name: a resumed run keeps the first and
// remakes the second.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace heightmap {

struct QuantizedMeshCounts {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
};

// The counts of the tile that `bytes` hold, when they are exactly one tile
// as the writer makes them: the header, every vertex within 0..32767, every
// triangle corner and edge index naming a vertex, the octahedral normals,
// then only a water mask and metadata of their sizes, nothing after. With `gzipped`, the bytes must be one whole gzip member of
// such a tile. Nothing for anything else: truncated, padded, another format.
std::optional<QuantizedMeshCounts> quantizedMeshCounts(std::span<const std::byte> bytes,
                                                       bool gzipped);

} // namespace heightmap
