#pragma once
// Writes a mesh as binary glTF 2.0 (.glb): one scene, one node, one mesh, one
// triangle primitive with POSITION, NORMAL and TEXCOORD_0 (the last two when
// the model has them) and an index accessor, all in one buffer. A placed model
// gives the scene's extras: {"crs": {"wkt": W, "epsg": N}, "origin": [x, y],
// "scale": F, "spacing": [dx, dy]} (see MeshPlacement).

#include <heightmap/core/output_file.h>
#include <heightmap/model/mesh_model.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace heightmap {

// The whole file's length must fit the header's 32-bit field.
inline constexpr std::uint64_t kMaxGlbBytes = 0xFFFFFFFFu;

// The length of the .glb that writeGlb writes for a model of this summary;
// `generator` is the text of asset.generator.
std::uint64_t glbFileSize(const MeshSummary& summary, std::string_view generator);

// Empty when the file fits the format; otherwise the one line that says by
// how much it does not.
std::optional<std::string> glbSizeProblem(const MeshSummary& summary, std::string_view generator);

// Through OutputFile. Indices are unsigned 16-bit when every index fits (the
// largest value, 65535, being reserved), 32-bit otherwise; every buffer view
// starts on a multiple of 4 bytes. Throws std::length_error when the file
// would be too large (check glbSizeProblem first).
WriteResult writeGlb(const std::string& path, const MeshModel& model, std::string_view generator);

} // namespace heightmap
