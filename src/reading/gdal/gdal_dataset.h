#pragma once
// A GDAL dataset that closes itself, and the one way the plugin opens a
// raster to read.

#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>
#include <string>

namespace heightmap {

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// GDAL's drivers registered, once, with the limits a reader of untrusted
// rasters needs, each only where the user has not set it (in the environment
// or with CPLSetConfigOption): GDAL_MAX_BAND_COUNT of 1024 (for the drivers
// that honour it; GDAL 3.6's GeoTIFF does not), no Python in a VRT
// (GDAL_VRT_ENABLE_PYTHON), no raw VRT bands (GDAL_VRT_ENABLE_RAWRASTERBAND,
// which openRaster checks itself where GDAL does not) and no /vsistdin/.
// Process-wide. The reader leaves GDAL's block cache alone: it drops each
// window's blocks once copied (the tile source lowers the cache itself).
void startGdal();

// Read-only, rasters only, GDAL's messages kept for the caller's line. Only
// the drivers of elevation formats open it, and those that
// HEIGHTMAP_GDAL_DRIVERS adds (short names; ALL for every driver). A VRT is
// refused when a band of it, or of a VRT it reads, is raw, or when it reads a
// source over the network or in a format outside that list
// (HEIGHTMAP_GDAL_DRIVERS=ALL reads them). A netCDF classic file, named or a
// VRT's source, is refused before GDAL opens it when its header declares
// more than the file holds (netcdf_header_check.h), whatever the list. On a
// refusal GDAL's last message says why.
Dataset openRaster(const std::string& path);

// GDAL's error number of openRaster's refusals of a header that declares
// more than its file holds (GDAL's own numbers stay below 100).
inline constexpr CPLErrorNum kTooCostlyToOpen = 1000;

// The line for a raster that openRaster has just refused: "Too costly to
// read: PATH (why)" for a header that declares too much, "Not a terrain
// file: PATH (GDAL's reason)" otherwise.
std::string openFailure(const std::string& path);

} // namespace heightmap
