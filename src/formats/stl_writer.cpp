#include <heightmap/export/stl_writer.h>

#include <heightmap/little_endian.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace heightmap {

namespace {

constexpr std::size_t kHeaderBytes = 80;
constexpr std::size_t kTriangleBytes = 50;
constexpr std::size_t kTrianglesPerBlock = 1024;

using Point = std::array<double, 3>;

Point corner(const MeshModel& model, std::uint32_t vertex)
{
    const float* p = &model.positions[3 * static_cast<std::size_t>(vertex)];
    return {p[0], p[1], p[2]};
}

// From the stored corners, so that the normal agrees with the winding a
// reader sees.
std::array<float, 3> faceNormal(const Point& a, const Point& b, const Point& c)
{
    const Point u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Point v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point cross = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    const double length =
        std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    if (!(length > 0.0)) {
        return {0.0f, 0.0f, 0.0f};
    }
    return {static_cast<float>(cross[0] / length), static_cast<float>(cross[1] / length),
            static_cast<float>(cross[2] / length)};
}

} // namespace

std::optional<std::string> stlSizeProblem(std::uint64_t triangles)
{
    if (triangles <= kMaxStlTriangles) {
        return std::nullopt;
    }
    return "Mesh too large for .stl: " + std::to_string(triangles) + " triangles, " +
           std::to_string(triangles - kMaxStlTriangles) + " over the format's limit of " +
           std::to_string(kMaxStlTriangles) + " (2^32 - 1)";
}

WriteResult writeStl(const std::string& path, const MeshModel& model, std::string_view generator)
{
    const std::size_t triangles = model.triangleCount();
    if (triangles > kMaxStlTriangles) {
        throw std::length_error("writeStl: more triangles than the format can count");
    }
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    std::array<std::byte, kHeaderBytes + 4> header{};
    const std::size_t textBytes = std::min(generator.size(), kHeaderBytes);
    for (std::size_t k = 0; k < textBytes; ++k) {
        header[k] = static_cast<std::byte>(generator[k]);
    }
    storeLittleEndian(header.data() + kHeaderBytes, static_cast<std::uint32_t>(triangles));
    file.write(header);

    std::array<std::byte, kTriangleBytes * kTrianglesPerBlock> block{};
    std::size_t used = 0;
    for (std::size_t t = 0; t < triangles && !file.failed(); ++t) {
        const std::uint32_t* corners = &model.indices[3 * t];
        const Point a = corner(model, corners[0]);
        const Point b = corner(model, corners[1]);
        const Point c = corner(model, corners[2]);
        std::byte* out = block.data() + used;
        std::size_t offset = 0;
        const auto put = [&](float value) {
            storeLittleEndian(out + offset, value);
            offset += 4;
        };
        for (const float component : faceNormal(a, b, c)) {
            put(component);
        }
        for (const std::uint32_t vertex : {corners[0], corners[1], corners[2]}) {
            const float* p = &model.positions[3 * static_cast<std::size_t>(vertex)];
            put(p[0]);
            put(p[1]);
            put(p[2]);
        }
        storeLittleEndian(out + offset, std::uint16_t{0}); // attribute byte count
        used += kTriangleBytes;
        if (used == block.size()) {
            file.write(block.data(), used);
            used = 0;
        }
    }
    file.write(block.data(), used);
    return file.finish();
}

} // namespace heightmap
