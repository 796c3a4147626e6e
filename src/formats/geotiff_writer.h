#pragma once
// Float32 GeoTIFFs of a terrain: the lossless exchange format of GIS tools
// and terrain editors.

#include <heightmap/core/output_file.h>
#include <heightmap/core/terrain.h>

#include <string>

namespace heightmap {

// Creates or truncates `path` through OutputFile and writes the heights as
// they are, bit for bit (NaN payloads and nodata samples included):
// little-endian, DEFLATE with the floating-point predictor, 256 x 256 tiles
// (BigTIFF only when the data could pass 4 GiB).
//
// A terrain with a geotransform keeps it, with its CRS (GeoKeys from its
// WKT), pixel-is-area or pixel-is-point and its nodata value (the
// GDAL_NODATA tag), as GDAL would write them, whatever its dx and dy. Without
// a geotransform it is georeferenced without a CRS: pixel is area, pixels dx
// by dy, and the centre of sample (i, j) at x = j dx, y = (height - 1 - i) dy,
// the frame of the mesh exporter. A CRS cannot be written by a build without GDAL: writeFailed
// with ENOTSUP. Throws std::invalid_argument for a terrain without samples.
// A destination that cannot seek (a FIFO, a terminal) is refused before a
// byte is written: openFailed with ESPIPE. The tiles are compressed on up to
// `threads` threads (0: every core); the file's bytes do not depend on how
// many.
WriteResult writeFloatGeoTiff(const std::string& path, const Terrain& terrain,
                              unsigned threads = 0);

} // namespace heightmap
