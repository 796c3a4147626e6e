#pragma once
// A terrain as the tiler sees it: each tile's grid of heights on the
// geographic pyramid (EPSG:4326), warped from the terrain's own CRS by GDAL.

#include <heightmap/core/terrain.h>
#include "core/geographic_tiles.h"

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

enum class Resampling { nearest, bilinear, cubic, average };

// The datum the terrain's heights are above, which the tiles' heights are
// converted from to the WGS 84 ellipsoid: the CRS's vertical CRS (EGM96
// where it names none), or one named instead.
enum class VerticalDatum { fromCrs, egm96, egm2008, ellipsoid, grid };

// What the heights were taken above, and why: the report's line.
enum class HeightsSource {
    option,        // --vertical-datum
    verticalCrs,   // the CRS's vertical part
    noVerticalCrs, // none named: EGM96, as Cesium ion's tiler takes them
    ellipsoidalCrs // a 3D CRS: heights above its ellipsoid already
};

struct TileSourceOptions {
    TerrainReadOptions read; // band and encoding, as the other tools take them
    int tileSize = 256;      // T: a tile's grid has T + 1 samples a side
    unsigned threads = 0;    // for the overviews built at open; 0: every core
    // Where temporary overviews go, an empty folder that is removed with the
    // source; empty: one of its own under TMPDIR.
    std::string scratchFolder;
    VerticalDatum verticalDatum = VerticalDatum::fromCrs;
    std::string verticalGrid; // VerticalDatum::grid: a PROJ grid's file name or path
    OptionNaming naming = OptionNaming::words; // of the refusals that name an option
    // Past the other tools' kMaxTerrainSamples, up to kMaxTiledSamples: a
    // continent's mosaic, whose overviews take about a byte a sample in TMPDIR.
    bool largeTerrain = false;
};

// The whole globe at 1 arc-second is 8.4 x 10^11 samples.
inline constexpr std::uint64_t kMaxTiledSamples = std::uint64_t{1} << 40;

struct TileSourceInfo {
    GeoExtent extent;                  // in degrees (west > east across the antimeridian)
    double finestSpacingMetres = 0.0;  // the finer of the two pixel spacings, at the centre
    int defaultMaxZoom = 0;
    // Every height the band and its overviews hold, scaled: what a tile's
    // grid holds before the fill where the resampling takes no more than the
    // samples' range (nearest, bilinear, average). Infinite when unknown.
    double lowest = -std::numeric_limits<double>::infinity();
    double highest = std::numeric_limits<double>::infinity();
    // The datum of the terrain's heights ("EGM96", "the ellipsoid", a vertical
    // CRS's name) and why it is that one.
    std::string heightsDatum;
    HeightsSource heightsSource = HeightsSource::option;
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
    bool systemError = false; // the error is the system's (TMPDIR), not the terrain's
};

// The coarsest level whose grid step along a meridian, (180 / 2^L) / T *
// 111320 m, is at most `finestSpacingMetres`; 24 at most.
int defaultMaxZoom(double finestSpacingMetres, int tileSize);

// The grid of `tile` with its one-sample apron: (T + 3) x (T + 3) places.
TileGridPlace tileGridPlace(const TileAddress& tile, int tileSize);

// Refuses, with one line, a terrain without a CRS (a heightmap file has
// none), one whose CRS does not go to EPSG:4326, a file that is not a
// raster, whatever the terrain reader refuses at open, and heights that
// PROJ cannot make ellipsoidal (a geoid grid it does not find, a height
// system it knows no conversion of). A terrain that the coarse levels would
// read whole gets a temporary set of overviews here (removed with the
// source), whatever overviews its file has (those are never read), in a
// folder of its
// own under TMPDIR (/tmp when unset or empty); a TMPDIR that takes no folder
// is the system's error. Lowers GDAL's block cache, one for the process, to 256
// MiB unless GDAL_CACHEMAX sets it.
TileSourceOpen openTileSource(const std::string& path, const TileSourceOptions& options);

// Fills `out`, (T + 3)^2 floats row-major north first, with the heights at
// the tile's grid with its apron, the samples without data (nodata,
// infinite heights, outside the terrain, beyond a pole) NaN. Nearest,
// bilinear and cubic are GDAL's kernels as `gdalwarp -t_srs EPSG:4326 -et 0
// -r R -ot Float32` runs them (see tileWarps), at the same places for a
// terrain in WGS 84 degrees; in any other CRS the source places come from
// exact PROJ at every 16th sample of the level's global lattice and bilinear
// between, a lattice cell split down to exact samples where its centre or
// an edge's midpoint strays beyond 0.004 source pixel, so that every sample
// is within 0.01 pixel of exact PROJ's place. Average is the tiler's own: a
// sample's cell, a step square centred on it, has its four corners taken
// to the terrain's CRS (longitudes in [-180, 180) first; in a geographic
// CRS the cell then within half a turn of the raster's centre) and to the
// pixels of the level's overview (tileOverview) by the inverse
// geotransform (where a transform took them, a cell whose centre's image
// lies farther than a quarter of the box's larger side from the corners'
// mean straddles a break of the CRS and has no data); the height is the mean of the valid pixels (the band's
// mask, finite) under the box of those corners, each weighted by its area
// within the box (overlaps under 1e-9 pixel count for nothing), NaN when
// there is none. A sample's height depends on its place alone (level,
// global index, longitude modulo 360 degrees), never on the tile that asks,
// so that neighbours share theirs bit for bit. The heights are then made
// ellipsoidal: each sample's geoid height above the WGS 84 ellipsoid, as
// PROJ gives it at the sample's longitude and latitude, is added (none for
// VerticalDatum::ellipsoid or a 3D CRS); a sample beyond the geoid grid's
// area has no data. Empty, or the error line.
std::string sampleTileGrid(TileSource& source, const TileAddress& tile, Resampling resampling,
                           std::span<float> out);

// Puts `fill` at the grid's samples without data: NaN, as sampleTileGrid
// marks them, and infinities, which no terrain holds as heights (the mesher
// reads them as no data too). The tiles stage calls it, so that whatever
// needs to tell data from fill reads the grid before.
void fillNoData(std::span<float> grid, float fill);

// One gdalwarp run of sampleTileGrid's: `gdalwarp ARGUMENTS TERRAIN OUT`,
// with the terrain opened by the source (the terrain itself, or for a band
// other than one or overviews built at open, the VRT beside them), gives
// columns firstColumn .. firstColumn + columns - 1 of the tile's grid, every
// row (before the band's scale and offset, the geoid's height and the rows
// beyond a pole): the same bits for a terrain in WGS 84 degrees, GDAL's
// kernels at exact PROJ's places for any other, which sampleTileGrid takes
// within 0.01 source pixel of them.
struct TileWarp {
    std::vector<std::string> arguments;
    int firstColumn = 0;
    int columns = 0;
};

// The runs that give sampleTileGrid's heights for the tile, each over the
// grid that the ones before it gave: the whole grid first, then for a tile
// at the antimeridian its columns beyond it (longitude below 180 W, or 180 E
// and on), warped at their longitude 360 degrees round into [-180, 180).
// None for average, which is no gdalwarp run.
std::vector<TileWarp> tileWarps(TileSource& source, const TileAddress& tile, Resampling resampling);

// The OVERVIEW_LEVEL of the terrain as the source opened it that the tile's
// level reads, whatever the resampling: the finest of the overviews built
// at open as coarse as the level's step along a meridian; -1, the full
// resolution.
int tileOverview(TileSource& source, const TileAddress& tile);

} // namespace heightmap
