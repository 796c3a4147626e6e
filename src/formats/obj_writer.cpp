#include <heightmap/export/obj_writer.h>

#include <heightmap/export/text_escape.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace heightmap {

namespace {

// Lines are gathered in a block of text and handed to the file a block at a time.
class TextBlock {
  public:
    explicit TextBlock(OutputFile& file) : file_(file) {}
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    void text(std::string_view text)
    {
        while (!text.empty()) {
            room(std::min(text.size(), bytes_.size()));
            const std::size_t part = std::min(text.size(), bytes_.size() - used_);
            std::copy_n(text.data(), part, bytes_.data() + used_);
            used_ += part;
            text.remove_prefix(part);
        }
    }
    void number(double value)
    {
        room(32);
        used_ = static_cast<std::size_t>(
            std::to_chars(bytes_.data() + used_, bytes_.data() + bytes_.size(), value).ptr -
            bytes_.data());
    }
    void number(float value)
    {
        room(32);
        used_ = static_cast<std::size_t>(
            std::to_chars(bytes_.data() + used_, bytes_.data() + bytes_.size(), value).ptr -
            bytes_.data());
    }
    void number(std::uint64_t value)
    {
        room(24);
        used_ = static_cast<std::size_t>(
            std::to_chars(bytes_.data() + used_, bytes_.data() + bytes_.size(), value).ptr -
            bytes_.data());
    }
    void flush()
    {
        file_.write(bytes_.data(), used_);
        used_ = 0;
    }

  private:
    void room(std::size_t bytes)
    {
        if (used_ + bytes > bytes_.size()) {
            flush();
        }
    }

    OutputFile& file_;
    std::array<char, 1 << 16> bytes_{};
    std::size_t used_ = 0;
};

void commentLine(TextBlock& out, std::string_view label, std::string_view text)
{
    std::string escaped;
    appendEscaped(escaped, text, false);
    out.text("# ");
    out.text(label);
    out.text(escaped);
    out.text("\n");
}

void vectorLine(TextBlock& out, std::string_view tag, const float* values, std::size_t count)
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
    TextBlock out(file);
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
    for (std::size_t v = 0; v < model.vertexCount() && !file.failed(); ++v) {
        vectorLine(out, "v", &model.positions[3 * v], 3);
        if (attributes) {
            vectorLine(out, "vn", &model.normals[3 * v], 3);
            const std::array<float, 2> uv = {model.texcoords[2 * v],
                                             1.0f - model.texcoords[2 * v + 1]};
            vectorLine(out, "vt", uv.data(), 2);
        }
    }
    for (std::size_t t = 0; t < model.triangleCount() && !file.failed(); ++t) {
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
