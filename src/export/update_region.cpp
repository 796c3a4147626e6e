#include "export/update_region.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace heightmap {

namespace {

constexpr double kMetresPerDegree = 111320.0;

bool overlaps(double low, double high, double otherLow, double otherHigh)
{
    return low <= otherHigh && otherLow <= high;
}

} // namespace

bool gridSeesRegion(const TileAddress& tile, int tileSize, double terrainSpacingMetres,
                    const GeoExtent& region)
{
    const GeoExtent extent = tileExtent(tile);
    // The apron is one grid step; a cubic or averaging kernel reaches two
    // pixels of the terrain (or of the overview a coarse level reads, no
    // coarser than its step) beyond a sample. Twice that, for what GDAL's
    // warper rounds.
    const double latitude =
        std::min(89.0, std::max({std::fabs(region.south), std::fabs(region.north),
                                 std::fabs(extent.south), std::fabs(extent.north)}));
    const double pixel =
        terrainSpacingMetres / (kMetresPerDegree * std::cos(latitude * std::numbers::pi / 180.0));
    const double step = (extent.east - extent.west) / tileSize;
    const double margin = 4.0 * step + 4.0 * pixel;
    if (!overlaps(extent.south - margin, extent.north + margin, region.south, region.north)) {
        return false;
    }
    const double east = region.west <= region.east ? region.east : region.east + 360.0;
    for (const double turn : {-720.0, -360.0, 0.0, 360.0, 720.0}) {
        if (overlaps(extent.west - margin, extent.east + margin, region.west + turn, east + turn)) {
            return true;
        }
    }
    return false;
}

} // namespace heightmap
