#include <heightmap/terrain.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace heightmap {

Terrain makeTerrain(std::int32_t width, std::int32_t height)
{
    if (width < 1 || height < 1 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxTerrainSamples) {
        throw std::invalid_argument("makeTerrain: " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is outside 1 to 2^31 - 1 samples");
    }
    Terrain terrain;
    terrain.width = width;
    terrain.height = height;
    void* block = std::malloc(terrain.sampleCount() * sizeof(float));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    terrain.heights.reset(static_cast<float*>(block));
    return terrain;
}

std::optional<std::array<double, 2>> northWestCentre(const Terrain& terrain)
{
    const auto& transform = terrain.georeference.geoTransform;
    if (!transform) {
        return std::nullopt;
    }
    const auto& t = *transform;
    return std::array<double, 2>{t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
}

void setSpacing(Terrain& terrain, double dx, double dy)
{
    terrain.dx = dx;
    terrain.dy = dy;
    terrain.georeference.degreesLatitude.reset();
}

Terrain terrainFromGrid(HeightGrid&& grid)
{
    Terrain terrain;
    terrain.width = grid.size;
    terrain.height = grid.size;
    terrain.heights = std::move(grid.heights);
    grid.size = 0;
    return terrain;
}

} // namespace heightmap
