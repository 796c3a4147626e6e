// libFuzzer target: arbitrary bytes through the GDAL path of readTerrain, as
// GDAL's own in-memory file, each result checked against what the terrain
// value promises. The input's length picks the band or the encoding, so that
// the first bytes stay the raster's own.

#include "reading/gdal/gdal_terrain_reader.h"

#include <cpl_vsi.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Rasters larger than this are refused before they are allocated, so that a
// header that promises much costs nothing.
constexpr std::uint64_t kLargestRaster = std::uint64_t{1} << 20;

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "terrain reader fuzzer: %s\n", what);
        std::abort();
    }
}

heightmap::TerrainReadOptions optionsFor(std::size_t size)
{
    switch (size % 4) {
    case 1:
        return {2, heightmap::HeightEncoding::band};
    case 2:
        return {1, heightmap::HeightEncoding::terrainRgb};
    case 3:
        return {1, heightmap::HeightEncoding::terrarium};
    default:
        return {1, heightmap::HeightEncoding::band};
    }
}

void checkTerrain(const heightmap::Terrain& terrain)
{
    require(terrain.width >= 1 && terrain.height >= 1, "a side is below 1");
    require(terrain.sampleCount() <= kLargestRaster, "more samples than allowed");
    require(terrain.heights != nullptr, "no samples");
    require(std::isfinite(terrain.dx) && terrain.dx > 0 && std::isfinite(terrain.dy) &&
                terrain.dy > 0,
            "the spacing is not finite and positive");
    if (const auto& t = terrain.georeference.geoTransform) {
        require((*t)[1] > 0 && (*t)[5] < 0 && (*t)[2] == 0 && (*t)[4] == 0,
                "rows or columns do not run north first and west first");
    }
    if (terrain.georeference.degreesLatitude) {
        require(std::abs(*terrain.georeference.degreesLatitude) < 90, "latitude beyond a pole");
    }
    // Every sample is read: touching them all lets the sanitizers see uninitialised ones.
    volatile float sum = 0;
    for (float h : terrain.samples()) {
        sum = sum + h;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "/vsimem/terrain_reader_fuzzer/input";
    VSILFILE* file = VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(data),
                                          static_cast<vsi_l_offset>(size), FALSE);
    require(file != nullptr, "VSIFileFromMemBuffer failed");
    VSIFCloseL(file);
    const heightmap::GdalTerrainRead read =
        heightmap::readGdalTerrain(path, optionsFor(size), kLargestRaster);
    VSIUnlink(path.c_str());
    if (read.terrain) {
        require(read.error.empty(), "an error beside a terrain");
        checkTerrain(*read.terrain);
    } else {
        require(!read.error.empty(), "a refusal without a line");
        require(read.error.find('\n') == std::string::npos, "a refusal of more than one line");
    }
    return 0;
}
