#include <heightmap/core/terrain.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>

namespace heightmap {

Terrain makeTerrain(std::int32_t width, std::int32_t height)
{
    if (width < 1 || height < 1 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxTerrainSamples) {
        throw std::invalid_argument("makeTerrain: " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is outside 1 to 2^31 - 1 samples");
    }
    Terrain terrain;
    terrain.width = width;
    terrain.height = height;
    void* block = std::malloc(terrain.sampleCount() * sizeof(float));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    terrain.heights.reset(static_cast<float*>(block));
    return terrain;
}

std::optional<std::array<double, 2>> northWestCentre(const Terrain& terrain)
{
    const auto& transform = terrain.georeference.geoTransform;
    if (!transform) {
        return std::nullopt;
    }
    const auto& t = *transform;
    return std::array<double, 2>{t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
}

void setSpacing(Terrain& terrain, double dx, double dy)
{
    terrain.dx = dx;
    terrain.dy = dy;
    terrain.georeference.degreesLatitude.reset();
    terrain.georeference.tileLatitude.reset();
}

namespace {

// EPSG:3857 as GDAL 3.6 exports it (WKT2_2019, one line): the CRS that a
// GeoTIFF of the same tile read through GDAL would carry.
constexpr const char* kWebMercatorWkt =
    "PROJCRS[\"WGS 84 / Pseudo-Mercator\",BASEGEOGCRS[\"WGS 84\","
    "ENSEMBLE[\"World Geodetic System 1984 ensemble\","
    "MEMBER[\"World Geodetic System 1984 (Transit)\"],"
    "MEMBER[\"World Geodetic System 1984 (G730)\"],"
    "MEMBER[\"World Geodetic System 1984 (G873)\"],"
    "MEMBER[\"World Geodetic System 1984 (G1150)\"],"
    "MEMBER[\"World Geodetic System 1984 (G1674)\"],"
    "MEMBER[\"World Geodetic System 1984 (G1762)\"],"
    "MEMBER[\"World Geodetic System 1984 (G2139)\"],"
    "ELLIPSOID[\"WGS 84\",6378137,298.257223563,LENGTHUNIT[\"metre\",1]],"
    "ENSEMBLEACCURACY[2.0]],"
    "PRIMEM[\"Greenwich\",0,ANGLEUNIT[\"degree\",0.0174532925199433]],ID[\"EPSG\",4326]],"
    "CONVERSION[\"Popular Visualisation Pseudo-Mercator\","
    "METHOD[\"Popular Visualisation Pseudo Mercator\",ID[\"EPSG\",1024]],"
    "PARAMETER[\"Latitude of natural origin\",0,ANGLEUNIT[\"degree\",0.0174532925199433],"
    "ID[\"EPSG\",8801]],"
    "PARAMETER[\"Longitude of natural origin\",0,ANGLEUNIT[\"degree\",0.0174532925199433],"
    "ID[\"EPSG\",8802]],"
    "PARAMETER[\"False easting\",0,LENGTHUNIT[\"metre\",1],ID[\"EPSG\",8806]],"
    "PARAMETER[\"False northing\",0,LENGTHUNIT[\"metre\",1],ID[\"EPSG\",8807]]],"
    "CS[Cartesian,2],AXIS[\"easting (X)\",east,ORDER[1],LENGTHUNIT[\"metre\",1]],"
    "AXIS[\"northing (Y)\",north,ORDER[2],LENGTHUNIT[\"metre\",1]],"
    "USAGE[SCOPE[\"Web mapping and visualisation.\"],"
    "AREA[\"World between 85.06\xC2\xB0" "S and 85.06\xC2\xB0" "N.\"],"
    "BBOX[-85.06,-180,85.06,180]],ID[\"EPSG\",3857]]";

constexpr double kWebMercatorRadius = 6378137.0;

} // namespace

void placeWebTile(Terrain& terrain, const WebTile& tile)
{
    if (!isValidWebTile(tile)) {
        throw std::invalid_argument("placeWebTile: " + std::to_string(tile.zoom) + "/" +
                                    std::to_string(tile.x) + "/" + std::to_string(tile.y) +
                                    " is outside the XYZ scheme");
    }
    // The world is a square of side 2 pi R from (-pi R, pi R), cut into
    // 2^z x 2^z tiles; scaling by a power of two is exact.
    const double half = std::numbers::pi * kWebMercatorRadius;
    const double side = std::ldexp(2.0 * half, -tile.zoom);
    const double pixelX = side / terrain.width;
    const double pixelY = side / terrain.height;
    Georeference& g = terrain.georeference;
    g = Georeference{};
    g.crsWkt = kWebMercatorWkt;
    g.epsg = 3857;
    g.geoTransform = std::array<double, 6>{-half + tile.x * side, pixelX, 0.0,
                                           half - tile.y * side, 0.0, -pixelY};
    // Mercator's scale is 1 / cos(latitude): the ground is cos times the map.
    const double centreNorthing = half - (tile.y + 0.5) * side;
    const double latitude = std::atan(std::sinh(centreNorthing / kWebMercatorRadius));
    const double shrink = std::cos(latitude);
    terrain.dx = pixelX * shrink;
    terrain.dy = pixelY * shrink;
    g.tileLatitude = latitude * 180.0 / std::numbers::pi;
}

Terrain terrainFromGrid(HeightGrid&& grid)
{
    Terrain terrain;
    terrain.width = grid.size;
    terrain.height = grid.size;
    terrain.heights = std::move(grid.heights);
    grid.size = 0;
    return terrain;
}

} // namespace heightmap
