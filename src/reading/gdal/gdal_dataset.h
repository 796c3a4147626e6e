#pragma once
// A GDAL dataset that closes itself, and the one way the plugin opens a
// raster to read.

#include <gdal_priv.h>

#include <memory>
#include <string>

namespace heightmap {

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// Read-only, rasters only, GDAL's messages kept for the caller's line.
inline Dataset openRaster(const std::string& path)
{
    return Dataset(GDALDataset::Open(path.c_str(),
                                     GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                     nullptr, nullptr, nullptr));
}

} // namespace heightmap
