#include <heightmap/formats/obj_writer.h>

#include "core/block_writer.h"

#include <heightmap/formats/text_escape.h>

#include <array>
#include <string>

namespace heightmap {

namespace {

void commentLine(BlockWriter& out, std::string_view label, std::string_view text)
{
    std::string escaped;
    appendEscaped(escaped, text, false);
    out.text("# ");
    out.text(label);
    out.text(escaped);
    out.text("\n");
}

void vectorLine(BlockWriter& out, std::string_view tag, const float* values, std::size_t count)
{
    out.text(tag);
    for (std::size_t k = 0; k < count; ++k) {
        out.text(" ");
        out.number(values[k]);
    }
    out.text("\n");
}

} // namespace

WriteResult writeObj(const std::string& path, const MeshModel& model, std::string_view generator)
{
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    BlockWriter out(file);
    commentLine(out, "", generator);
    out.text("# ");
    out.number(std::uint64_t{model.vertexCount()});
    out.text(" vertices, ");
    out.number(std::uint64_t{model.triangleCount()});
    out.text(" triangles\n");
    if (model.placement && !model.placement->crsWkt.empty()) {
        commentLine(out, "crs: ", model.placement->crsWkt);
    }
    if (model.placement && model.placement->origin) {
        out.text("# origin: ");
        out.number((*model.placement->origin)[0]);
        out.text(" ");
        out.number((*model.placement->origin)[1]);
        out.text("\n");
    }
    if (model.placement) {
        out.text("# scale: ");
        out.number(model.placement->scale);
        out.text("\n# spacing: ");
        out.number(model.placement->spacing[0]);
        out.text(" ");
        out.number(model.placement->spacing[1]);
        out.text("\n");
    }
    const bool attributes = !model.normals.empty();
    for (std::size_t v = 0; v < model.vertexCount() && !out.failed(); ++v) {
        vectorLine(out, "v", &model.positions[3 * v], 3);
        if (attributes) {
            vectorLine(out, "vn", &model.normals[3 * v], 3);
            const std::array<float, 2> uv = {model.texcoords[2 * v],
                                             1.0f - model.texcoords[2 * v + 1]};
            vectorLine(out, "vt", uv.data(), 2);
        }
    }
    for (std::size_t t = 0; t < model.triangleCount() && !out.failed(); ++t) {
        out.text("f");
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint64_t index = std::uint64_t{model.indices[3 * t + k]} + 1;
            out.text(" ");
            out.number(index);
            if (attributes) {
                out.text("/");
                out.number(index);
                out.text("/");
                out.number(index);
            }
        }
        out.text("\n");
    }
    out.flush();
    return file.finish();
}

} // namespace heightmap
