#pragma once
// Writes a mesh as binary STL: an 80-byte header, the triangle count, then
// each triangle's unit face normal and three corners as float32.

#include <heightmap/core/output_file.h>
#include <heightmap/model/mesh_model.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace heightmap {

// The triangle count is a 32-bit field.
inline constexpr std::uint64_t kMaxStlTriangles = 0xFFFFFFFFu;

// Empty when the triangles fit the format; otherwise the one line that says by
// how much they do not.
std::optional<std::string> stlSizeProblem(std::uint64_t triangles);

// Through OutputFile; the header holds `generator` (cut to 80 bytes), padded
// with zeros. Throws std::length_error when there are too many triangles.
WriteResult writeStl(const std::string& path, const MeshModel& model, std::string_view generator);

} // namespace heightmap
