#pragma once
// One row a mesh format: everything the exporter, the tool and the Python
// module know of it. A new format is its writer and a row here.

#include <heightmap/core/output_file.h>
#include <heightmap/model/mesh_model.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace heightmap {

enum class MeshFormat { glb, obj, stl };

struct MeshFormatRow {
    MeshFormat format;
    std::string_view extension; // lower case, without the dot
    std::string_view name;      // in the usage: "glTF 2.0 binary"
    MeshFrame frame;
    bool attributes; // normals and texture coordinates
    bool gpuOrder;   // reordered for the vertex cache and fetch
    bool storesEpsg; // the file names the terrain's EPSG code
    // The line that refuses a mesh too large for the format; null: no limit.
    std::optional<std::string> (*sizeProblem)(const MeshSummary& summary,
                                              std::string_view generator);
    WriteResult (*write)(const std::string& path, const MeshModel& model,
                         std::string_view generator);
};

// Every format, in the order the usage lists them.
std::span<const MeshFormatRow> meshFormats();

const MeshFormatRow& meshFormatRow(MeshFormat format);

// The format of a file name's extension (any case); otherwise nothing.
std::optional<MeshFormat> meshFormatOfExtension(const std::string& path);

// "Unknown mesh format: PATH (use .glb, .obj or .stl)"
std::string unknownMeshFormat(const std::string& path);

// The usage's lines of the formats, each ending in a line feed:
// "  .glb  glTF 2.0 binary, y up, with normals and texture coordinates".
std::string meshFormatsUsage();

// True when one model serves both formats' files: the same frame,
// attributes and order.
bool sameMeshModel(MeshFormat a, MeshFormat b);

} // namespace heightmap
