#pragma once
// A raster's samples into a terrain's grid: in windows of whole blocks, each
// read once, on several threads with a GDAL dataset each.

#include <heightmap/core/terrain.h>

#include <cstdint>
#include <string>
#include <vector>

class GDALDataset;

namespace heightmap {

// A rectangle of the raster, rows [row, row + rows) and columns
// [column, column + columns).
struct RasterWindow {
    std::int64_t row;
    std::int64_t column;
    std::int64_t rows;
    std::int64_t columns;
};

// The raster cut into windows of whole blocks of `blockWidth` x
// `blockHeight`, about a quarter of a million samples each, in row-major
// order. Fixed by the raster alone: the thread count does not change them.
std::vector<RasterWindow> rasterWindows(std::int64_t width, std::int64_t height,
                                        std::int64_t blockWidth, std::int64_t blockHeight);

// How the heights come out of the bands.
struct SampleSource {
    HeightEncoding encoding = HeightEncoding::band;
    int band = 1;        // for HeightEncoding::band
    double scale = 1.0;  // the band's, applied in double
    double offset = 0.0;
};

// Reads every sample of `dataset` (opened from `gdalPath`) into
// `terrain.heights`, as the raster stores them (no flips). Windows go to up
// to `threads` threads (0: every core) where the driver reads blocks at
// random; each thread opens `gdalPath` for itself. The grid does not depend
// on the thread count. Empty on success, or the line of the first window
// that failed.
std::string readSamples(GDALDataset& dataset, const std::string& gdalPath,
                        const SampleSource& source, Terrain& terrain, unsigned threads);

} // namespace heightmap
