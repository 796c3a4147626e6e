#include <heightmap/formats/gltf_writer.h>

#include "core/block_writer.h"

#include <heightmap/core/shortest_decimal.h>
#include <heightmap/formats/text_escape.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace heightmap {

namespace {

constexpr std::uint32_t kMagic = 0x46546C67;     // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A; // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;  // "BIN\0"
constexpr std::uint64_t kHeaderBytes = 12;
constexpr std::uint64_t kChunkHeaderBytes = 8;

constexpr int kFloat = 5126;
constexpr int kUnsignedShort = 5123;
constexpr int kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;
constexpr int kTriangles = 4;

std::uint64_t paddedTo4(std::uint64_t bytes)
{
    return (bytes + 3) / 4 * 4;
}

void appendInteger(std::string& json, std::uint64_t value)
{
    std::array<char, 24> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    json.append(text.data(), result.ptr);
}

// The float's exact value as the shortest double text, so that a reader
// taking JSON numbers as doubles finds min and max equal to the data.
void appendFloat(std::string& json, float value)
{
    json += shortestDecimal(static_cast<double>(value));
}

void appendString(std::string& json, std::string_view text)
{
    json += '"';
    appendEscaped(json, text, true);
    json += '"';
}

// The scene's extras: {"crs": {"wkt": ..., "epsg": ...}, "origin": [x, y],
// "scale": F, "spacing": [dx, dy]}, the first two where the terrain has them.
void appendPlacement(std::string& json, const MeshPlacement& placement)
{
    json += ",\"extras\":{";
    if (!placement.crsWkt.empty()) {
        json += "\"crs\":{\"wkt\":";
        appendString(json, placement.crsWkt);
        if (placement.epsg) {
            json += ",\"epsg\":";
            json += std::to_string(*placement.epsg);
        }
        json += '}';
    }
    if (placement.origin) {
        if (!placement.crsWkt.empty()) {
            json += ',';
        }
        json += "\"origin\":[";
        json += shortestDecimal((*placement.origin)[0]);
        json += ',';
        json += shortestDecimal((*placement.origin)[1]);
        json += ']';
    }
    // A placement has a CRS or an origin: something precedes.
    json += ",\"scale\":";
    json += shortestDecimal(placement.scale);
    json += ",\"spacing\":[";
    json += shortestDecimal(placement.spacing[0]);
    json += ',';
    json += shortestDecimal(placement.spacing[1]);
    json += "]}";
}

void appendVector(std::string& json, const std::array<float, 3>& values)
{
    json += '[';
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0) {
            json += ',';
        }
        appendFloat(json, values[k]);
    }
    json += ']';
}

struct BufferView {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct GlbLayout {
    bool shortIndices = false;
    BufferView positions;
    BufferView normals;
    BufferView texcoords;
    BufferView indices;
    std::uint64_t binBytes = 0; // padded to 4
    std::string json;           // padded to 4 with spaces
    std::uint64_t fileBytes = 0;
};

void appendAccessor(std::string& json, int view, int componentType, std::uint64_t count,
                    const char* type)
{
    json += "{\"bufferView\":";
    appendInteger(json, static_cast<std::uint64_t>(view));
    json += ",\"componentType\":";
    appendInteger(json, static_cast<std::uint64_t>(componentType));
    json += ",\"count\":";
    appendInteger(json, count);
    json += ",\"type\":\"";
    json += type;
    json += '"';
}

void appendBufferView(std::string& json, const BufferView& view, int target)
{
    json += "{\"buffer\":0,\"byteOffset\":";
    appendInteger(json, view.offset);
    json += ",\"byteLength\":";
    appendInteger(json, view.length);
    json += ",\"target\":";
    appendInteger(json, static_cast<std::uint64_t>(target));
    json += '}';
}

GlbLayout layOut(const MeshSummary& summary, std::string_view generator)
{
    GlbLayout layout;
    // glTF reserves each index type's largest value for primitive restart.
    layout.shortIndices = summary.vertices <= 0xFFFF;
    const std::uint64_t indexSize = layout.shortIndices ? 2 : 4;
    std::uint64_t offset = 0;
    const auto view = [&](std::uint64_t length) {
        const BufferView placed{offset, length};
        offset = paddedTo4(offset + length);
        return placed;
    };
    layout.positions = view(12 * summary.vertices);
    if (summary.attributes) {
        layout.normals = view(12 * summary.vertices);
        layout.texcoords = view(8 * summary.vertices);
    }
    layout.indices = view(indexSize * 3 * summary.triangles);
    layout.binBytes = offset;

    std::string& json = layout.json;
    json += "{\"asset\":{\"version\":\"2.0\",\"generator\":";
    appendString(json, generator);
    json += "},\"scene\":0,\"scenes\":[{\"nodes\":[0]";
    if (summary.placement) {
        appendPlacement(json, *summary.placement);
    }
    json += "}],\"nodes\":[{\"mesh\":0}],";
    json += "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0";
    if (summary.attributes) {
        json += ",\"NORMAL\":1,\"TEXCOORD_0\":2";
    }
    const int indexView = summary.attributes ? 3 : 1;
    json += "},\"indices\":";
    appendInteger(json, static_cast<std::uint64_t>(indexView));
    json += ",\"mode\":";
    appendInteger(json, kTriangles);
    json += "}]}],\"accessors\":[";
    appendAccessor(json, 0, kFloat, summary.vertices, "VEC3");
    json += ",\"min\":";
    appendVector(json, summary.bounds.min);
    json += ",\"max\":";
    appendVector(json, summary.bounds.max);
    json += "},";
    if (summary.attributes) {
        appendAccessor(json, 1, kFloat, summary.vertices, "VEC3");
        json += "},";
        appendAccessor(json, 2, kFloat, summary.vertices, "VEC2");
        json += "},";
    }
    appendAccessor(json, indexView, layout.shortIndices ? kUnsignedShort : kUnsignedInt,
                   3 * summary.triangles, "SCALAR");
    json += "}],\"bufferViews\":[";
    appendBufferView(json, layout.positions, kArrayBuffer);
    json += ',';
    if (summary.attributes) {
        appendBufferView(json, layout.normals, kArrayBuffer);
        json += ',';
        appendBufferView(json, layout.texcoords, kArrayBuffer);
        json += ',';
    }
    appendBufferView(json, layout.indices, kElementArrayBuffer);
    json += "],\"buffers\":[{\"byteLength\":";
    appendInteger(json, layout.binBytes);
    json += "}]}";
    json.append(paddedTo4(json.size()) - json.size(), ' ');

    layout.fileBytes =
        kHeaderBytes + kChunkHeaderBytes + json.size() + kChunkHeaderBytes + layout.binBytes;
    return layout;
}

} // namespace

std::uint64_t glbFileSize(const MeshSummary& summary, std::string_view generator)
{
    return layOut(summary, generator).fileBytes;
}

std::optional<std::string> glbSizeProblem(const MeshSummary& summary, std::string_view generator)
{
    const std::uint64_t bytes = glbFileSize(summary, generator);
    if (bytes <= kMaxGlbBytes) {
        return std::nullopt;
    }
    return "Mesh too large for .glb: " + std::to_string(bytes) + " bytes, " +
           std::to_string(bytes - kMaxGlbBytes) + " over the format's limit of " +
           std::to_string(kMaxGlbBytes) + " bytes (4 GiB - 1)";
}

WriteResult writeGlb(const std::string& path, const MeshModel& model, std::string_view generator)
{
    const GlbLayout layout = layOut(model.summary(), generator);
    if (layout.fileBytes > kMaxGlbBytes) {
        throw std::length_error("writeGlb: the mesh does not fit a .glb file");
    }
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    BlockWriter out(file);
    out.put(kMagic);
    out.put(std::uint32_t{2});
    out.put(static_cast<std::uint32_t>(layout.fileBytes));
    out.put(static_cast<std::uint32_t>(layout.json.size()));
    out.put(kJsonChunk);
    out.text(layout.json);
    out.put(static_cast<std::uint32_t>(layout.binBytes));
    out.put(kBinChunk);
    out.put(std::span<const float>(model.positions));
    if (!model.normals.empty()) {
        out.put(std::span<const float>(model.normals));
        out.put(std::span<const float>(model.texcoords));
    }
    if (layout.shortIndices) {
        for (const std::uint32_t index : model.indices) {
            out.put(static_cast<std::uint16_t>(index));
        }
    } else {
        out.put(std::span<const std::uint32_t>(model.indices));
    }
    out.padTo(4);
    out.flush();
    return file.finish();
}

} // namespace heightmap
