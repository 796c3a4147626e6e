#pragma once
// Tangent-space normal maps of a terrain, as 8-bit RGB image rows.

#include <heightmap/core/terrain.h>

#include <cstdint>
#include <span>

namespace heightmap {

// Which way green points: towards the north (the top of the image) for
// OpenGL, Unity, Godot and Blender; towards the south for DirectX and Unreal.
enum class NormalConvention { openGl, directX };

// Fills `rgb` (3 * terrain.width bytes) with the normals of terrain row
// `row`: the unit vector along (-east, -north, 1) of slopeRow for heights
// times `zScale`, each component c stored as round((c * 0.5 + 0.5) * 255),
// green negated for DirectX. A sample without data gives the flat normal
// (128, 128, 255).
void normalRow(const Terrain& terrain, std::int32_t row, double zScale, NormalConvention convention,
               std::span<std::uint8_t> rgb);

} // namespace heightmap
