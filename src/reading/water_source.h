#pragma once
// Where the water is, from a file of its own: any raster GDAL reads (non-zero
// is water, its nodata land) or any vector OGR reads (its polygons are
// water), each tile's mask pixels taken in EPSG:4326 by GDAL.

#include "core/geographic_tiles.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace heightmap {

struct GdalWaterSource;

// One opened water file. Thread-safe: each thread reads with a GDAL dataset
// of its own, opened once and kept.
class WaterSource {
  public:
    WaterSource(GdalWaterSource* source, void (*close)(GdalWaterSource*)) : source_(source), close_(close) {}
    ~WaterSource() { close_(source_); }
    WaterSource(const WaterSource&) = delete;
    WaterSource& operator=(const WaterSource&) = delete;
    GdalWaterSource& gdal() const { return *source_; }

  private:
    GdalWaterSource* source_;
    void (*close_)(GdalWaterSource*);
};

struct WaterSourceOpen {
    std::unique_ptr<WaterSource> source; // set on success
    std::string error;                   // otherwise the one line to print
};

// Refuses, with one line, a file that is neither a raster nor a vector GDAL
// reads, one without a CRS or a geotransform, and a vector without polygons.
WaterSourceOpen openWaterSource(const std::string& path);

// Fills `out`, N x N bytes rows north first (N^2 its size), with 255 where
// the centre of the tile's pixel is water and 0 elsewhere: the raster as
// `gdalwarp -t_srs EPSG:4326 -et 0 -r near -te TILE -ts N N` gives it, or
// the polygons as gdal_rasterize burns them onto that grid. Empty, or the
// error line.
std::string sampleWaterMask(WaterSource& source, const TileAddress& tile, std::span<std::uint8_t> out);

} // namespace heightmap
