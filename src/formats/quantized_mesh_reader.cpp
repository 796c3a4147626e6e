/*
 * Walks a quantized-mesh tile from its first byte to its last and gives its vertex and triangle
 * counts, or nothing at the first rule broken. A gzipped tile is first inflated whole into memory,
 * up to a fixed limit. One Cursor then passes through header, vertices, indices, edge lists and
 * extensions in that order, since each part starts where the one before it ended. Decoded values
 * serve only the checks and are not kept.
 */
#include "formats/quantized_mesh_reader.h"

#include "tiles/quantized_tile.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace heightmap {

namespace {

// No tile of 1024 cells a side comes near it; a bomb of a member stops here.
constexpr std::size_t kLargestTile = std::size_t{256} << 20;

// Reads little-endian values from a view it does not own. `at_` never passes the end, so
// `bytes_.size() - at_` cannot wrap, and a read that does not fit leaves both position and value
// as they were.
class Cursor {
  public:
    explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

    template <typename T> bool get(T& value)
    {
        static_assert(std::is_arithmetic_v<T>);
        if (bytes_.size() - at_ < sizeof(T)) {
            return false;
        }
        std::byte raw[sizeof(T)];
        std::memcpy(raw, bytes_.data() + at_, sizeof(T));
        if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t k = 0; k < sizeof(T) / 2; ++k) {
                std::swap(raw[k], raw[sizeof(T) - 1 - k]);
            }
        }
        std::memcpy(&value, raw, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool skip(std::size_t count)
    {
        if (bytes_.size() - at_ < count) {
            return false;
        }
        at_ += count;
        return true;
    }
    // Alignment counts from the tile's first byte. At 98 with alignment 4 it skips (4 - 2) % 4 = 2
    // bytes; at 100 the outer remainder turns 4 into 0. The skipped bytes are not looked at.
    bool padTo(std::size_t alignment) { return skip((alignment - at_ % alignment) % alignment); }
    bool done() const { return at_ == bytes_.size(); }

  private:
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

bool readHeader(Cursor& in)
{
    for (int k = 0; k < 3; ++k) {
        double c = 0.0;
        if (!in.get(c) || !std::isfinite(c)) {
            return false;
        }
    }
    float low = 0.0f;
    float high = 0.0f;
    // Written as a negation so that a NaN height fails too; equal heights, a flat tile, pass.
    if (!in.get(low) || !in.get(high) || !(low <= high)) {
        return false;
    }
    for (int k = 0; k < 7; ++k) { // the sphere's centre and radius, the occlusion point
        double c = 0.0;
        if (!in.get(c) || !std::isfinite(c)) {
            return false;
        }
    }
    return true;
}

// Each coordinate is a run of zig-zag differences whose sum starts again at 0. Codes 6 and 3
// decode to +3 and -2, giving the values 3 and 1. The range check after every step also keeps the
// sum from overflowing.
bool readVertices(Cursor& in, std::uint32_t count)
{
    for (int coordinate = 0; coordinate < 3; ++coordinate) {
        int value = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            std::uint16_t zigZag = 0;
            if (!in.get(zigZag)) {
                return false;
            }
            value += (zigZag >> 1) ^ -(zigZag & 1);
            if (value < 0 || value > kQuantizedMax) {
                return false;
            }
        }
    }
    return true;
}

// Indices are coded as the distance below the next vertex not yet used: codes 0, 0, 0, 2 give 0,
// 1, 2 and then 3 - 2 = 1. Vertices therefore make their first appearance in ascending order. The
// code is compared with `highest` before the subtraction, which would wrap otherwise.
template <typename Index> bool readIndices(Cursor& in, std::uint32_t vertices, std::uint32_t& triangles)
{
    // Refuses a count whose indices alone would exceed kLargestTile, before the loop starts.
    if (!in.get(triangles) || triangles > kLargestTile / (3 * sizeof(Index))) {
        return false;
    }
    std::uint64_t highest = 0;
    for (std::uint64_t k = 0; k < std::uint64_t{3} * triangles; ++k) {
        Index code = 0;
        if (!in.get(code) || code > highest) {
            return false;
        }
        const std::uint64_t index = highest - code;
        if (index >= vertices) {
            return false;
        }
        // Only code 0 brings in a new vertex and moves the mark on.
        highest += index == highest ? 1 : 0;
    }
    // The four edge lists hold plain indices, not distances from a mark, in the same width as the
    // triangles.
    for (int edge = 0; edge < 4; ++edge) {
        std::uint32_t count = 0;
        if (!in.get(count) || count > vertices) {
            return false;
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            Index index = 0;
            if (!in.get(index) || index >= vertices) {
                return false;
            }
        }
    }
    return true;
}

std::optional<QuantizedMeshCounts> plainCounts(std::span<const std::byte> bytes)
{
    Cursor in(bytes);
    std::uint32_t vertices = 0;
    // Six bytes a vertex bound the count. Exactly kMax16BitIndexVertices is refused, so below it
    // indices take 16 bits and above it 32.
    if (!readHeader(in) || !in.get(vertices) || vertices > kLargestTile / 6 ||
        vertices == kMax16BitIndexVertices || !readVertices(in, vertices)) {
        return std::nullopt;
    }
    const bool wide = vertices > kMax16BitIndexVertices;
    std::uint32_t triangles = 0;
    if (!in.padTo(wide ? 4 : 2) ||
        !(wide ? readIndices<std::uint32_t>(in, vertices, triangles)
               : readIndices<std::uint16_t>(in, vertices, triangles))) {
        return std::nullopt;
    }
    // The normals, two bytes a vertex; then as the writer puts them, each
    // once, in the order of their ids: a water mask of one byte or 256 x 256,
    // metadata whose JSON length fills the extension.
    std::uint8_t id = 0;
    std::uint32_t length = 0;
    // The normals are required: a tile that ends after its edge lists fails here.
    if (!in.get(id) || id != 1 || !in.get(length) || length != 2 * std::uint64_t{vertices} ||
        !in.skip(length)) {
        return std::nullopt;
    }
    std::uint8_t previous = id;
    // Ids must rise strictly, which rules out a repeated extension as well as one out of order.
    while (!in.done()) {
        if (!in.get(id) || id <= previous || !in.get(length)) {
            return std::nullopt;
        }
        std::uint32_t json = 0;
        // For id 4 the check itself reads the four bytes of the JSON length, so only `json` bytes
        // remain to skip: a length of 20 needs a JSON length of 16. Testing `length >= 4` first
        // keeps `length - 4` from wrapping. The JSON text is not parsed, and other ids are
        // refused.
        const bool fits = id == 2   ? length == 1 || length == kWaterMaskSide * kWaterMaskSide
                          : id == 4 ? length >= 4 && in.get(json) && json == length - 4
                                    : false;
        if (!fits || !in.skip(id == 4 ? json : length)) {
            return std::nullopt;
        }
        previous = id;
    }
    return QuantizedMeshCounts{vertices, triangles};
}

// One gzip member, whole (its CRC and length checked by zlib), and nothing after.
std::optional<std::vector<std::byte>> gunzipped(std::span<const std::byte> bytes)
{
    z_stream stream{};
    // 15 is the full 32 KiB window; adding 16 makes zlib accept a gzip wrapper only.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return std::nullopt;
    }
    std::vector<std::byte> out(std::size_t{1} << 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::size_t used = 0;
    int status = Z_OK;
    // The buffer starts at 64 KiB and doubles when full. At kLargestTile the loop breaks with the
    // status still Z_OK, and truncated input ends it with an error status, so neither counts as
    // whole below.
    while (status == Z_OK) {
        if (used == out.size()) {
            if (out.size() >= kLargestTile) {
                break;
            }
            out.resize(std::min(kLargestTile, 2 * used));
        }
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream.avail_out = static_cast<uInt>(out.size() - used);
        status = inflate(&stream, Z_NO_FLUSH);
        used = out.size() - stream.avail_out;
    }
    // Input left over after the member's end means something follows it, and the tile is refused.
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        return std::nullopt;
    }
    // Drops the unused tail of the buffer, which Cursor would otherwise take for more extensions.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
    return out;
}

} // namespace

std::optional<QuantizedMeshCounts> quantizedMeshCounts(std::span<const std::byte> bytes,
                                                       bool gzipped)
{
    if (!gzipped) {
        return plainCounts(bytes);
    }
    // This bound also lets the size fit zlib's 32-bit `avail_in`.
    if (bytes.size() > kLargestTile) {
        return std::nullopt;
    }
    // Holds the inflated bytes while plainCounts reads them through a span; the counts returned do
    // not refer to them.
    const std::optional<std::vector<std::byte>> plain = gunzipped(bytes);
    return plain ? plainCounts(*plain) : std::nullopt;
}

} // namespace heightmap
