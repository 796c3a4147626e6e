#include "formats/quantized_mesh_writer.h"

#include "core/block_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace heightmap {

namespace {

constexpr std::uint8_t kOctVertexNormalsExtension = 1;
constexpr std::uint8_t kWaterMaskExtension = 2;
constexpr std::uint8_t kMetadataExtension = 4;
constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();

void checkTile(const QuantizedMeshTile& tile)
{
    const std::size_t count = tile.vertices.size();
    if (count > std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::invalid_argument("quantized mesh: more vertices than 32-bit indices can count");
    }
    if (count == kMax16BitIndexVertices) {
        throw std::invalid_argument(
            "quantized mesh: CesiumJS cannot read a tile of exactly 65536 vertices");
    }
    for (const QuantizedVertex& vertex : tile.vertices) {
        if (vertex.u > kQuantizedMax || vertex.v > kQuantizedMax || vertex.height > kQuantizedMax) {
            throw std::invalid_argument("quantized mesh: a vertex coordinate above 32767");
        }
    }
    if (tile.triangles.size() % 3 != 0) {
        throw std::invalid_argument("quantized mesh: triangle corners not in threes");
    }
    if (tile.triangles.size() / 3 > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("quantized mesh: more triangles than the format can count");
    }
    for (const std::uint32_t corner : tile.triangles) {
        if (corner >= count) {
            throw std::invalid_argument("quantized mesh: a triangle corner without its vertex");
        }
    }
    if (!tile.normals.empty() && tile.normals.size() != count) {
        throw std::invalid_argument("quantized mesh: normals not one per vertex");
    }
    if (tile.waterMask.size() > 1 && tile.waterMask.size() != kWaterMaskSide * kWaterMaskSide) {
        throw std::invalid_argument("quantized mesh: a water mask neither one byte nor 256 x 256");
    }
    if (tile.metadata.size() > std::numeric_limits<std::uint32_t>::max() - 4) {
        throw std::invalid_argument("quantized mesh: metadata beyond what its length counts");
    }
}

// Where each given vertex is stored: in the order the triangles first use
// them, unused vertices after.
std::vector<std::uint32_t> storedOrder(const QuantizedMeshTile& tile)
{
    std::vector<std::uint32_t> stored(tile.vertices.size(), kUnused);
    std::uint32_t next = 0;
    for (const std::uint32_t corner : tile.triangles) {
        if (stored[corner] == kUnused) {
            stored[corner] = next++;
        }
    }
    for (std::uint32_t& place : stored) {
        if (place == kUnused) {
            place = next++;
        }
    }
    return stored;
}

std::uint16_t zigZag(int delta)
{
    return static_cast<std::uint16_t>((static_cast<unsigned>(delta) << 1) ^
                                      static_cast<unsigned>(delta >> 31));
}

template <typename Index>
void putIndices(BlockWriter& sink, const QuantizedMeshTile& tile,
                std::span<const std::uint32_t> stored, std::span<const QuantizedVertex> vertices)
{
    sink.put(static_cast<std::uint32_t>(tile.triangles.size() / 3));
    std::uint32_t highest = 0;
    for (const std::uint32_t corner : tile.triangles) {
        const std::uint32_t index = stored[corner];
        sink.put(static_cast<Index>(highest - index));
        if (index == highest) {
            ++highest;
        }
    }
    // West, south, east, north; along each edge by the other coordinate.
    struct Edge {
        bool alongU; // runs west to east
        std::uint16_t QuantizedVertex::*fixed;
        std::uint16_t value;
    };
    const Edge edges[] = {{false, &QuantizedVertex::u, 0},
                          {true, &QuantizedVertex::v, 0},
                          {false, &QuantizedVertex::u, kQuantizedMax},
                          {true, &QuantizedVertex::v, kQuantizedMax}};
    std::vector<std::uint32_t> onEdge;
    for (const Edge& edge : edges) {
        onEdge.clear();
        for (std::uint32_t k = 0; k < vertices.size(); ++k) {
            if (vertices[k].*edge.fixed == edge.value) {
                onEdge.push_back(k);
            }
        }
        const auto along = [&](std::uint32_t k) {
            return edge.alongU ? vertices[k].u : vertices[k].v;
        };
        std::sort(onEdge.begin(), onEdge.end(), [&](std::uint32_t a, std::uint32_t b) {
            return along(a) != along(b) ? along(a) < along(b) : a < b;
        });
        sink.put(static_cast<std::uint32_t>(onEdge.size()));
        for (const std::uint32_t k : onEdge) {
            sink.put(static_cast<Index>(k));
        }
    }
}

} // namespace

std::vector<std::byte> quantizedMeshBytes(const QuantizedMeshTile& tile)
{
    checkTile(tile);
    const std::vector<std::uint32_t> stored = storedOrder(tile);
    std::vector<QuantizedVertex> vertices(tile.vertices.size());
    for (std::size_t k = 0; k < stored.size(); ++k) {
        vertices[stored[k]] = tile.vertices[k];
    }
    const std::size_t count = vertices.size();
    const bool wide = count > kMax16BitIndexVertices;
    const std::size_t indexBytes = wide ? 4 : 2;
    BlockWriter sink(88 + 4 + 6 * count + 4 + 4 * 4 + indexBytes * (tile.triangles.size() + count) +
                     5 + 2 * tile.normals.size() + 5 + tile.waterMask.size() + 9 +
                     tile.metadata.size());

    const QuantizedMeshHeader& header = tile.header;
    for (const double c : header.centre) {
        sink.put(c);
    }
    sink.put(header.minimumHeight);
    sink.put(header.maximumHeight);
    for (const double c : header.boundingSphere.centre) {
        sink.put(c);
    }
    sink.put(header.boundingSphere.radius);
    for (const double c : header.horizonOcclusionPoint) {
        sink.put(c);
    }

    sink.put(static_cast<std::uint32_t>(count));
    for (const auto coordinate :
         {&QuantizedVertex::u, &QuantizedVertex::v, &QuantizedVertex::height}) {
        int previous = 0;
        for (const QuantizedVertex& vertex : vertices) {
            const int value = vertex.*coordinate;
            sink.put(zigZag(value - previous));
            previous = value;
        }
    }

    sink.padTo(indexBytes);
    if (wide) {
        putIndices<std::uint32_t>(sink, tile, stored, vertices);
    } else {
        putIndices<std::uint16_t>(sink, tile, stored, vertices);
    }

    if (!tile.normals.empty()) {
        sink.put(kOctVertexNormalsExtension);
        sink.put(static_cast<std::uint32_t>(2 * count));
        std::vector<std::array<std::uint8_t, 2>> encoded(count);
        for (std::size_t k = 0; k < count; ++k) {
            encoded[stored[k]] = octEncode(tile.normals[k]);
        }
        for (const auto& pair : encoded) {
            sink.put(pair[0]);
            sink.put(pair[1]);
        }
    }
    // In the order of their ids: one order, the same bytes.
    if (!tile.waterMask.empty()) {
        sink.put(kWaterMaskExtension);
        sink.put(static_cast<std::uint32_t>(tile.waterMask.size()));
        sink.put(std::as_bytes(tile.waterMask));
    }
    if (!tile.metadata.empty()) {
        sink.put(kMetadataExtension);
        sink.put(static_cast<std::uint32_t>(4 + tile.metadata.size()));
        sink.put(static_cast<std::uint32_t>(tile.metadata.size()));
        sink.text(tile.metadata);
    }
    return sink.take();
}

std::vector<std::byte> gzipBytes(std::span<const std::byte> bytes)
{
    z_stream stream{};
    // 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    gz_header header{};
    header.os = 255; // unknown: the bytes do not depend on the system
    deflateSetHeader(&stream, &header);
    std::vector<std::byte> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64);
    std::size_t used = 0;
    std::size_t fed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // zlib counts in 32 bits.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - fed, 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data() + fed));
        stream.avail_in = static_cast<uInt>(piece);
        if (out.size() - used < 4096) {
            out.resize(out.size() * 2);
        }
        const std::size_t room = std::min<std::size_t>(out.size() - used, 1u << 30);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream.avail_out = static_cast<uInt>(room);
        const bool last = fed + piece == bytes.size();
        status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        fed += piece - stream.avail_in;
        used += room - stream.avail_out;
        if (status == Z_STREAM_ERROR) {
            deflateEnd(&stream);
            throw std::bad_alloc();
        }
    }
    deflateEnd(&stream);
    out.resize(used);
    return out;
}

WriteResult writeQuantizedMesh(const std::string& path, const QuantizedMeshTile& tile,
                               TileCompression compression)
{
    std::vector<std::byte> bytes = quantizedMeshBytes(tile);
    if (compression == TileCompression::gzip) {
        bytes = gzipBytes(bytes);
    }
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    file.write(bytes);
    return file.finish();
}

} // namespace heightmap
