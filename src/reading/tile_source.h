#pragma once
// A terrain as the tiler sees it: each tile's grid of heights on the
// geographic pyramid (EPSG:4326), warped from the terrain's own CRS by GDAL.

#include <heightmap/terrain.h>
#include "core/geographic_tiles.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

enum class Resampling { nearest, bilinear, cubic, average };

struct TileSourceOptions {
    TerrainReadOptions read; // band and encoding, as the other tools take them
    int tileSize = 256;      // T: a tile's grid has T + 1 samples a side
    float fillHeight = 0.0f; // for samples without data
    unsigned threads = 0;    // for the overviews built at open; 0: every core
};

struct TileSourceInfo {
    GeoExtent extent;                  // in degrees (west > east across the antimeridian)
    double finestSpacingMetres = 0.0;  // the finer of the two pixel spacings, at the centre
    int defaultMaxZoom = 0;
};

// Where a tile's grid lies: (samples x samples) pixels of `step` degrees
// whose centres start at (west, north), the apron included.
struct TileGridPlace {
    TileAddress tile;
    double west = 0.0;
    double north = 0.0;
    double step = 0.0;
    int samples = 0;
};

struct GdalTileSource;

// One opened terrain. Thread-safe: each thread warps with a GDAL dataset of
// its own (GDAL's datasets are not), opened once and kept.
class TileSource {
  public:
    TileSource(GdalTileSource* source, void (*close)(GdalTileSource*), int tileSize)
        : source_(source), close_(close), tileSize_(tileSize)
    {
    }
    ~TileSource() { close_(source_); }
    TileSource(const TileSource&) = delete;
    TileSource& operator=(const TileSource&) = delete;
    GdalTileSource& gdal() const { return *source_; }
    int tileSize() const { return tileSize_; }

  private:
    GdalTileSource* source_;
    void (*close_)(GdalTileSource*);
    int tileSize_;
};

struct TileSourceOpen {
    std::unique_ptr<TileSource> source; // set on success
    TileSourceInfo info;
    std::string error; // otherwise the one line to print
};

// The coarsest level whose grid step along a meridian, (180 / 2^L) / T *
// 111320 m, is at most `finestSpacingMetres`; 24 at most.
int defaultMaxZoom(double finestSpacingMetres, int tileSize);

// The grid of `tile` with its one-sample apron: (T + 3) x (T + 3) places.
TileGridPlace tileGridPlace(const TileAddress& tile, int tileSize);

// Refuses, with one line, a terrain without a CRS (a heightmap file has
// none), one whose CRS does not go to EPSG:4326, a file that is not a
// raster, and whatever the terrain reader refuses at open. Without
// overviews, a terrain that the coarse levels would read whole gets a
// temporary set of them here (removed with the source), in a folder of its
// own under TMPDIR. Lowers GDAL's block cache, one for the process, to 256
// MiB unless GDAL_CACHEMAX sets it.
TileSourceOpen openTileSource(const std::string& path, const TileSourceOptions& options);

// Fills `out`, (T + 3)^2 floats row-major north first, with the heights at
// the tile's grid with its apron as `gdalwarp -t_srs EPSG:4326 -et 0 -r R
// -ot Float32` gives them, the samples without data (nodata, outside the
// terrain, beyond a pole) at the fill height. Empty, or the error line.
std::string sampleTileGrid(TileSource& source, const TileAddress& tile, Resampling resampling,
                           std::span<float> out);

// The gdalwarp command line's arguments that give sampleTileGrid's heights
// (before the fill) for the tile: `gdalwarp ARGUMENTS TERRAIN OUT` with the
// terrain opened by the source (the terrain itself, or for a band other than
// one or overviews built at open, the VRT beside them).
std::vector<std::string> tileWarpArguments(TileSource& source, const TileAddress& tile, Resampling resampling);

} // namespace heightmap
