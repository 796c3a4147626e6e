#include <heightmap/export/terrain_reader.h>

#include <heightmap/heightmap_reader.h>

namespace heightmap {

TerrainReadResult readTerrain(const std::string& path, const TerrainReadOptions&)
{
    HeightmapReadResult read = readHeightmapFile(path);
    if (!read.grid) {
        const bool system = read.error.kind != HeightmapReadError::Kind::malformed;
        return {std::nullopt, describeReadError(path, read.error), system ? read.error.error : 0};
    }
    return {terrainFromGrid(std::move(*read.grid)), {}};
}

} // namespace heightmap
