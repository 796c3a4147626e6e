#pragma once
// The plugin's side of the water source (see reading/water_source.h): a
// raster warped with nearest, or polygons rasterised, onto each tile's mask
// pixels; a dataset per thread.

#include "reading/water_source.h"

#include <cstdint>
#include <span>
#include <string>

namespace heightmap {

struct GdalWaterSourceOpen {
    GdalWaterSource* source = nullptr; // set on success; closeGdalWaterSource frees it
    std::string error;
};

GdalWaterSourceOpen openGdalWaterSource(const std::string& path);
void closeGdalWaterSource(GdalWaterSource* source);
std::string sampleGdalWaterMask(GdalWaterSource& source, const GeoExtent& tile, std::span<std::uint8_t> out);

} // namespace heightmap
