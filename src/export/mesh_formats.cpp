/*
 * Answers questions about the mesh formats from one constant table, so adding a row extends
 * lookup, usage text and error text together. Lookups scan it linearly and return the first match.
 * The table has static storage, so the spans and row references handed out stay valid for the
 * whole run.
 */
#include <heightmap/export/mesh_formats.h>

#include <heightmap/formats/file_extension.h>
#include <heightmap/formats/gltf_writer.h>
#include <heightmap/formats/obj_writer.h>
#include <heightmap/formats/stl_writer.h>

#include <algorithm>
#include <stdexcept>

namespace heightmap {

namespace {

// Drops the generator so that a check needing only the triangle count fits the row's sizeProblem
// pointer.
std::optional<std::string> stlSize(const MeshSummary& summary, std::string_view)
{
    return stlSizeProblem(summary.triangles);
}

// Rows are filled by position: the three bools are attributes, gpuOrder and storesEpsg, and
// swapping them would still compile.
constexpr MeshFormatRow kMeshFormats[] = {
    {MeshFormat::glb, "glb", "glTF 2.0 binary", MeshFrame::yUp, true, true, true, glbSizeProblem,
     writeGlb},
    {MeshFormat::obj, "obj", "Wavefront OBJ", MeshFrame::yUp, true, true, false, nullptr, writeObj},
    {MeshFormat::stl, "stl", "binary STL", MeshFrame::zUp, false, false, false, stlSize, writeStl},
};

} // namespace

std::span<const MeshFormatRow> meshFormats()
{
    return kMeshFormats;
}

const MeshFormatRow& meshFormatRow(MeshFormat format)
{
    for (const MeshFormatRow& row : kMeshFormats) {
        if (row.format == format) {
            return row;
        }
    }
    // Reached when an enumerator has no row, so a new format needs both.
    throw std::invalid_argument("meshFormatRow: a format without a row");
}

std::optional<MeshFormat> meshFormatOfExtension(const std::string& path)
{
    const std::string extension = lowercaseExtension(path);
    for (const MeshFormatRow& row : kMeshFormats) {
        if (row.extension == extension) {
            return row.format;
        }
    }
    return std::nullopt;
}

std::string unknownMeshFormat(const std::string& path)
{
    std::string list;
    const std::size_t count = std::size(kMeshFormats);
    for (std::size_t k = 0; k < count; ++k) {
        // With three rows the separators are "", ", " and " or ", giving ".glb, .obj or .stl".
        list += (k == 0 ? "" : k + 1 == count ? " or " : ", ");
        list.append(".").append(kMeshFormats[k].extension);
    }
    return "Unknown mesh format: " + path + " (use " + list + ")";
}

std::string meshFormatsUsage()
{
    std::size_t widest = 0;
    for (const MeshFormatRow& row : kMeshFormats) {
        widest = std::max(widest, row.extension.size());
    }
    std::string lines;
    for (const MeshFormatRow& row : kMeshFormats) {
        lines.append("  .").append(row.extension);
        lines.append(widest - row.extension.size() + 2, ' ').append(row.name);
        lines.append(row.frame == MeshFrame::yUp ? ", y up" : ", z up");
        lines.append(row.attributes ? ", with normals and texture coordinates\n" : "\n");
    }
    return lines;
}

// storesEpsg is left out, as it doesn't count towards the model: glb and obj match though only glb
// has it, while stl differs in frame. Throws for a format without a row.
bool sameMeshModel(MeshFormat a, MeshFormat b)
{
    const MeshFormatRow& first = meshFormatRow(a);
    const MeshFormatRow& second = meshFormatRow(b);
    return first.frame == second.frame && first.attributes == second.attributes &&
           first.gpuOrder == second.gpuOrder;
}

} // namespace heightmap
