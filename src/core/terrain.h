#pragma once
// The terrain that the converters read and that every writer and the mesher
// take: a width x height grid of heights, how far apart its samples lie,
// where it sits on Earth and which samples have data.

#include <heightmap/core/height_field.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace heightmap {

// Largest number of samples a terrain holds: every index fits a signed
// 32-bit integer, as in the square grid.
inline constexpr std::uint64_t kMaxTerrainSamples = 0x7FFFFFFFu;

// Where the raster lies, as GDAL describes it. Empty for the heightmap file.
struct Georeference {
    std::string crsWkt;      // the coordinate reference system as WKT; empty: none
    std::optional<int> epsg; // the CRS's EPSG code, where it has one
    // GDAL's six numbers for the corners of the pixels: the corner (column c,
    // row r) lies at x = t[0] + c t[1] + r t[2], y = t[3] + c t[4] + r t[5];
    // t[2] and t[4] are 0 (rotated rasters are refused).
    std::optional<std::array<double, 6>> geoTransform;
    // AREA_OR_POINT=Point: heights at the pixels' centres. The transform is
    // for the corners all the same, as GDAL gives it.
    bool pixelIsPoint = false;
    // Set when the CRS is geographic and the spacing was converted from
    // degrees to metres at this latitude (the raster's centre).
    std::optional<double> degreesLatitude;
    // Set when the raster was placed as a web tile and the spacing is its
    // Mercator pixel in ground metres at this latitude (the tile's centre).
    std::optional<double> tileLatitude;
};

// Heights row-major, row 0 north and column 0 west: the sample of row i and
// column j is at index i * width + j. The terrain owns its samples and is
// move-only.
struct Terrain {
    std::int32_t width = 0;  // columns, >= 1
    std::int32_t height = 0; // rows, >= 1
    std::unique_ptr<float[], FreeSamples> heights;
    // Sample spacing east-west (dx, between columns) and north-south (dy,
    // between rows), finite and > 0; metres for a geographic CRS.
    double dx = 1.0;
    double dy = 1.0;
    Georeference georeference;
    // The band's nodata value. Samples equal to it stay in `heights` as they
    // were read, so that a GeoTIFF written back keeps them bit for bit.
    std::optional<float> noData;

    std::size_t sampleCount() const
    {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    std::span<float> samples() { return {heights.get(), sampleCount()}; }
    std::span<const float> samples() const { return {heights.get(), sampleCount()}; }
    std::span<const float> row(std::int32_t i) const
    {
        return samples().subspan(static_cast<std::size_t>(i) * static_cast<std::size_t>(width),
                                 static_cast<std::size_t>(width));
    }
    bool isSquare() const { return width == height; }
};

// A sample without data: NaN, infinite or the nodata value.
inline bool hasData(float height, const std::optional<float>& noData)
{
    return std::isfinite(height) && !(noData && height == *noData);
}

// Heights in mesh units: what the mesh writers store and what the mesher's
// error is measured against. One float product, so that both sides agree to
// the bit.
inline float scaledHeight(float height, float zScale)
{
    return height * zScale;
}

// The CRS coordinates of the north-west sample's centre (easting or
// longitude first), from the geotransform. GDAL gives every raster's
// transform for the pixels' corners, point rasters included (it shifts their
// tie point by half a pixel), so the centre is half a pixel in. Empty without
// a geotransform.
std::optional<std::array<double, 2>> northWestCentre(const Terrain& terrain);

// The caller's sample spacing instead of the raster's: it then no longer
// comes from degrees or a tile.
void setSpacing(Terrain& terrain, double dx, double dy);

// A tile of the XYZ scheme in Web Mercator (EPSG:3857): zoom z, column x
// from the west, row y from the north, x and y below 2^z.
struct WebTile {
    int zoom = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
inline constexpr int kMaxTileZoom = 30;

inline bool isValidWebTile(const WebTile& tile)
{
    return tile.zoom >= 0 && tile.zoom <= kMaxTileZoom && (tile.x >> tile.zoom) == 0 &&
           (tile.y >> tile.zoom) == 0;
}

// Places a terrain without a georeference as `tile`: EPSG:3857, the
// geotransform of its pixels in Mercator metres (the tile's side over its
// width and its height), and the spacing that the mesher and the relief use
// in ground metres, the Mercator pixel times cos of the tile's centre
// latitude. Throws std::invalid_argument for a tile outside the scheme.
void placeWebTile(Terrain& terrain, const WebTile& tile);

// Allocates a terrain of width x height samples without initialising them,
// spacing 1 x 1 and no georeference. Throws std::invalid_argument unless both
// sides are >= 1 and the count is at most kMaxTerrainSamples, and
// std::bad_alloc when the memory cannot be had.
Terrain makeTerrain(std::int32_t width, std::int32_t height);

// The square grid of a heightmap file as a terrain: its samples move over
// without a copy; spacing 1 x 1, no georeference, no nodata value.
Terrain terrainFromGrid(HeightGrid&& grid);

// How a raster's samples give heights.
enum class HeightEncoding {
    band,       // the band's values, with its scale and offset
    terrainRgb, // Mapbox Terrain-RGB: -10000 + (R 65536 + G 256 + B) 0.1
    terrarium,  // Terrarium: R 256 + G + B / 256 - 32768
};

// How the converters' refusals name the options: in the tool's words ("a
// base of 2", "--max-zoom 15") or as the Python module's keywords ("base=2").
enum class OptionNaming { words, keywords };

struct TerrainReadOptions {
    // 1-based; for HeightEncoding::band. None: band 1, but a raster of
    // several 8-bit colour bands is refused (it wants an encoding).
    std::optional<int> band;
    HeightEncoding encoding = HeightEncoding::band;
    // Whether a CRS that names no EPSG code gets one from PROJ's matching
    // (up to a tenth of a second): only outputs that store the code need it.
    bool matchEpsg = true;
};

} // namespace heightmap
