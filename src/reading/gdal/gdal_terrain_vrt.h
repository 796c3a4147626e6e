#pragma once
// The terrain as the tile source's warps and overviews see it, as a VRT in a
// folder of the source's own: one band of a raster of several, or the
// heights that an encoding's bytes give.

#include <heightmap/core/terrain.h>

#include <filesystem>
#include <string>

class GDALDataset;

namespace heightmap {

// Band `band` of `dataset` (opened from `path`), declaring NaN its nodata
// when `nanNoData` (so that overviews built on it average around NaN); the
// VRT's path, or empty with `failure` the line to print: what GDAL said, or
// what the system said when the VRT does not go to disk.
std::string bandVrt(GDALDataset& dataset, const std::string& path, int band, bool nanNoData,
                    const std::filesystem::path& folder, std::string& failure);

// One float band of the heights that bands 1 to 3 of `path` encode, decoded
// as the terrain reader decodes them, NaN its nodata as for a float band
// that declares none; the VRT's path, or empty with
// `failure` as for bandVrt.
std::string decodedVrt(const std::string& path, HeightEncoding encoding, const std::filesystem::path& folder,
                       std::string& failure);

} // namespace heightmap
