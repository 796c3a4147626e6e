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
