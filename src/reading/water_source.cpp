/*
 * Opens a water file through the GDAL plugin and pairs the handle with the plugin's own close
 * function, which WaterSource calls when destroyed.
 */
#include "reading/water_source.h"

#include <heightmap/reading/gdal_plugin.h>
#include "reading/gdal/gdal_water_source.h"

namespace heightmap {

WaterSourceOpen openWaterSource(const std::string& path)
{
    std::string problem;
    const GdalPlugin* gdal = gdalPlugin(&problem);
    if (gdal == nullptr) {
        return {nullptr, "Not a water file: " + path + " (" + problem + ")"};
    }
    GdalWaterSourceOpen opened = gdal->openWaterSource(path);
    if (opened.source == nullptr) {
        return {nullptr, std::move(opened.error)};
    }
    return {std::make_unique<WaterSource>(opened.source, gdal->closeWaterSource), {}};
}

std::string sampleWaterMask(WaterSource& source, const TileAddress& tile, std::span<std::uint8_t> out)
{
    // The plugin pointer is used unchecked: openWaterSource hands out a source only after
    // gdalPlugin has returned one.
    return gdalPlugin()->sampleWaterMask(source.gdal(), tileExtent(tile), out.data(), out.size());
}

} // namespace heightmap
