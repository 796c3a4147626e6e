#include <heightmap/images/normal_map.h>

#include <heightmap/images/heightmap_image.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace heightmap {

namespace {

std::uint8_t encode(double component)
{
    return static_cast<std::uint8_t>(std::round((component * 0.5 + 0.5) * 255.0));
}

} // namespace

void normalRow(const Terrain& terrain, std::int32_t row, double zScale,
               NormalConvention convention, std::span<std::uint8_t> rgb)
{
    if (rgb.size() != 3 * static_cast<std::size_t>(terrain.width)) {
        throw std::invalid_argument("normalRow: not three bytes per sample");
    }
    std::vector<std::optional<SurfaceSlope>> slopes(rgb.size() / 3);
    slopeRow(terrain, row, zScale, slopes);
    const double green = convention == NormalConvention::openGl ? 1.0 : -1.0;
    for (std::size_t j = 0; j < slopes.size(); ++j) {
        // A sample without data has no slope: the flat normal.
        const UnitNormal normal = slopes[j] ? unitNormal(*slopes[j]) : UnitNormal{};
        const std::size_t k = 3 * j;
        rgb[k] = encode(normal.east);
        rgb[k + 1] = encode(green * normal.north);
        rgb[k + 2] = encode(normal.up);
    }
}

} // namespace heightmap
