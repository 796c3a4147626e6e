#include <heightmap/formats/stl_writer.h>

#include "core/block_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace heightmap {

namespace {

constexpr std::size_t kHeaderBytes = 80;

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
    BlockWriter out(file);
    std::array<char, kHeaderBytes> header{};
    std::copy_n(generator.data(), std::min(generator.size(), kHeaderBytes), header.data());
    out.text({header.data(), header.size()});
    out.put(static_cast<std::uint32_t>(triangles));
    for (std::size_t t = 0; t < triangles && !out.failed(); ++t) {
        const std::uint32_t* corners = &model.indices[3 * t];
        const Point a = corner(model, corners[0]);
        const Point b = corner(model, corners[1]);
        const Point c = corner(model, corners[2]);
        const std::array<float, 3> n = faceNormal(a, b, c);
        const float* pa = &model.positions[3 * static_cast<std::size_t>(corners[0])];
        const float* pb = &model.positions[3 * static_cast<std::size_t>(corners[1])];
        const float* pc = &model.positions[3 * static_cast<std::size_t>(corners[2])];
        // The record: normal, corners, a zero attribute byte count.
        out.put(n[0], n[1], n[2], pa[0], pa[1], pa[2], pb[0], pb[1], pb[2], pc[0], pc[1], pc[2],
                std::uint16_t{0});
    }
    out.flush();
    return file.finish();
}

} // namespace heightmap
