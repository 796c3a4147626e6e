// The plugin's one entry: what the export library needs of GDAL, behind C
// linkage so that dlsym finds it by name.

#include <heightmap/reading/gdal_plugin.h>
#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_terrain_reader.h"
#include "reading/gdal/gdal_tile_source.h"
#include "reading/gdal/gdal_water_source.h"

namespace {

// GDAL's own translation of a CRS into GeoKeys, exported by libgdal; its
// header is not installed.
extern "C" int GTIFSetFromOGISDefn(void* gtif, const char* wkt);

heightmap::GdalTerrainRead readRaster(const std::string& path,
                                      const heightmap::TerrainReadOptions& options, unsigned threads)
{
    return heightmap::readGdalTerrain(path, options, heightmap::kMaxTerrainSamples, threads);
}

bool setCrsKeys(void* gtif, const std::string& wkt)
{
    return GTIFSetFromOGISDefn(gtif, wkt.c_str()) != 0;
}

std::string sampleTileGrid(heightmap::GdalTileSource& source, const heightmap::TileGridPlace& place,
                           heightmap::Resampling resampling, float* out, std::size_t count)
{
    return heightmap::sampleGdalTileGrid(source, place, resampling, std::span<float>(out, count));
}

std::string sampleWaterMask(heightmap::GdalWaterSource& source, const heightmap::GeoExtent& tile,
                            std::uint8_t* out, std::size_t count)
{
    return heightmap::sampleGdalWaterMask(source, tile, std::span<std::uint8_t>(out, count));
}

constexpr heightmap::GdalPlugin kPlugin{heightmap::kGdalPluginVersion, readRaster, setCrsKeys,
                                        heightmap::openGdalTileSource, heightmap::closeGdalTileSource,
                                        sampleTileGrid, heightmap::gdalTileWarps,
                                        heightmap::openGdalWaterSource, heightmap::closeGdalWaterSource,
                                        sampleWaterMask, heightmap::gdalTileOverview};

} // namespace

extern "C" __attribute__((visibility("default"))) const heightmap::GdalPlugin* heightmap_gdal_plugin()
{
    heightmap::startGdal();
    return &kPlugin;
}
