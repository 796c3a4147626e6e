#pragma once
// Terrain from any raster that GDAL opens. Built only where GDAL is found,
// into the plugin heightmap_gdal.so that readTerrain loads for the first
// input that is not a heightmap file (see gdal_plugin.h).

#include <heightmap/core/terrain.h>

#include <cstdint>
#include <optional>
#include <string>

class GDALDataset;

namespace heightmap {

struct GdalTerrainRead {
    std::optional<Terrain> terrain; // set on success
    bool opened = false;            // GDAL recognised the file as a raster
    std::string error;              // otherwise the one line to print, without its line feed
};

// `gdalPath` is anything GDALOpen takes (a file, /vsimem/..., /vsizip/...);
// messages name it as given. Rasters of more than `maxSamples` samples are
// refused before anything is allocated (the fuzzer lowers it), and so are
// rasters whose blocks would cost far more memory than their samples. GDAL's
// console output is silenced throughout; the process-wide settings are
// startGdal's (gdal_dataset.h), the opening openRaster's, and each window's
// blocks leave GDAL's cache once copied. A GeoTIFF is
// read on up to `threads` threads (0: every core), the same grid for any
// count. The read runs on a thread of its own, so that the CRS comes out as
// in a fresh process. Throws std::bad_alloc when the samples do not fit in
// memory.
GdalTerrainRead readGdalTerrain(const std::string& gdalPath, const TerrainReadOptions& options,
                                std::uint64_t maxSamples = kMaxTerrainSamples, unsigned threads = 1);

// The refusals every read of a raster starts with, as lines: a band that
// does not exist or is complex, bands an encoding cannot decode, several
// 8-bit colour bands without a choice, no samples (checkBands); blocks that
// would cost far more memory than the samples (checkReadCost).
std::string checkBands(GDALDataset& dataset, const TerrainReadOptions& options, const std::string& path);
std::string checkReadCost(GDALDataset& dataset, const TerrainReadOptions& options, const std::string& path);

// metres per degree of latitude and of longitude at `latitudeDegrees` on the
// ellipsoid of semi-major axis `a` (metres) and inverse flattening
// `inverseFlattening` (0 for a sphere).
struct MetresPerDegree {
    double latitude;
    double longitude;
};
MetresPerDegree metresPerDegree(double latitudeDegrees, double a, double inverseFlattening);

} // namespace heightmap
