#pragma once
// Writes a mesh as Wavefront OBJ text: v, vn and vt lines, then one f line per
// triangle, every corner naming the same index for all three.

#include <heightmap/core/output_file.h>
#include <heightmap/model/mesh_model.h>

#include <string>
#include <string_view>

namespace heightmap {

// Through OutputFile; `generator` goes into the comment on the first line,
// a placed model's CRS, origin, scale and spacing into "# crs: WKT",
// "# origin: x y", "# scale: F" and "# spacing: dx dy".
// Comment text of any length is escaped as JSON escapes it (control
// characters as \u00XX, backslashes doubled), so that no line ends early.
// Numbers are the shortest text that reads back as the same float. OBJ's v
// axis points up the image, so vt holds 1 - v of the model.
WriteResult writeObj(const std::string& path, const MeshModel& model, std::string_view generator);

} // namespace heightmap
