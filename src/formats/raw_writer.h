#pragma once
// Headerless 16-bit heightmaps (.r16, .raw) as Unreal, Unity and Godot's
// terrain tools import them.

#include <heightmap/core/output_file.h>
#include <heightmap/core/terrain.h>
#include <heightmap/images/heightmap_image.h>

#include <string>

namespace heightmap {

// Creates or truncates `path` through OutputFile and writes the 16-bit levels
// of heightLevel for `range`, unsigned little-endian, row 0 first: exactly
// 2 * width * height bytes. Throws std::invalid_argument for a terrain
// without samples.
WriteResult writeRawLevels(const std::string& path, const Terrain& terrain,
                           const HeightRange& range);

} // namespace heightmap
