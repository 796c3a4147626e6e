#pragma once
// One tile of a quantized-mesh terrain as the tiler makes it and a client
// decodes it: vertices on the tile's 0..32767 grid of u, v and height, the
// triangles, the normals and the header's Earth-fixed geometry.

#include "core/geographic_tiles.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace heightmap {

// u, v and height run over 0 .. kQuantizedMax: west to east, south to north,
// the header's minimum to maximum height.
inline constexpr std::uint16_t kQuantizedMax = 32767;
// Indices are 16-bit up to this many vertices, 32-bit beyond. CesiumJS
// cannot read a tile of exactly this many (it sizes the indices one way and
// reads them the other), so the writer refuses that count: tilers keep off it.
inline constexpr std::size_t kMax16BitIndexVertices = 65536;

// The heights a tile takes, in metres. The Earth's relief spans about -11 km
// .. +9 km; ten times that leaves room for any datum, exaggeration or other
// planet, and a tile spanning it all still has height steps of 6.1 m. Far
// beyond it heights are no terrain: at 10^30 m the ECEF doubles keep no
// metre, and the float32 range of the header soon overflows.
inline constexpr double kLowestHeight = -100000.0;
inline constexpr double kHighestHeight = 100000.0;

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
    // Extension 2: one byte for a tile all land (0) or all water (255), or
    // kWaterMaskSide^2 bytes, rows north first; none when empty.
    std::span<const std::uint8_t> waterMask;
    // Extension 4: a JSON object (such as the availability of the levels
    // below); none when empty.
    std::string_view metadata;
};

inline constexpr std::size_t kWaterMaskSide = 256;

// A height's level over [minimumHeight, maximumHeight], rounded to the
// nearest; 0 when the range is empty. Give the header's float bounds, the
// ones a reader scales by.
std::uint16_t quantizeHeight(double height, float minimumHeight, float maximumHeight);

} // namespace heightmap
