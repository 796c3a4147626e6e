#pragma once
// The geographic tile pyramid of web globes (EPSG:4326, TMS): level L has
// 2^(L+1) x 2^L tiles of 180 / 2^L degrees, x from 180 degrees west, y from
// the south pole. And the WGS84 geometry a quantized-mesh tile's header holds.

#include <array>
#include <cstdint>
#include <span>

namespace heightmap {

// Levels beyond this have tiles narrower than a double's spacing of degrees
// would keep apart.
inline constexpr int kMaxGeographicLevel = 30;

struct TileAddress {
    int level = 0;
    std::uint32_t x = 0; // from the west, 0 .. tilesAcross(level) - 1
    std::uint32_t y = 0; // from the south, 0 .. tilesDown(level) - 1

    bool operator==(const TileAddress&) const = default;
};

// In degrees: longitude west to east, latitude south to north.
struct GeoExtent {
    double west = 0.0;
    double south = 0.0;
    double east = 0.0;
    double north = 0.0;

    bool operator==(const GeoExtent&) const = default;
};

// Earth-centred, Earth-fixed metres: x towards (0, 0), z towards the north pole.
using Ecef = std::array<double, 3>;

struct BoundingSphere {
    Ecef centre{};
    double radius = 0.0;
};

// WGS84 as CesiumJS defines it.
inline constexpr double kWgs84EquatorialRadius = 6378137.0;
inline constexpr double kWgs84PolarRadius = 6356752.3142451793;

std::uint32_t tilesAcross(int level);
std::uint32_t tilesDown(int level);
// Throws std::invalid_argument for a level outside 0 .. kMaxGeographicLevel
// or a tile outside its level.
GeoExtent tileExtent(const TileAddress& tile);

// The extent on the globe: latitudes within the poles, longitudes in
// [-180, 180] (west > east across the antimeridian), the whole round for
// an extent 360 degrees wide or more. One within [-180, 180] keeps its
// longitudes. For a finite extent, longitudes within -720 .. 1080.
GeoExtent wrappedExtent(const GeoExtent& extent);

// Longitude and latitude in degrees, height in metres above the ellipsoid.
Ecef geodeticToEcef(double longitude, double latitude, double height);

// The middle of the extent in longitude and latitude, at `height`: the origin
// a tile's vertices are placed relative to.
Ecef tileCentre(const GeoExtent& extent, double height);

// A sphere holding every point (the smaller of the box's and Ritter's), its
// radius rounded up so that each point's distance, as computed in doubles,
// is within it. Throws std::invalid_argument for no points.
BoundingSphere boundingSphere(std::span<const Ecef> points);

// The horizon occlusion point as CesiumJS computes it for a tile: in the
// scaled space of the ellipsoid shrunk by `minimumHeight` when that is below
// it, along `direction` (normally the tile's centre); while this point is
// below the horizon, so is every point given. Points below the ellipsoid
// count as on it. Where no such point exists (a tile as wide as a hemisphere)
// the point lies 10^6 radii out along the direction: CesiumJS then culls the
// tile only from a camera within one radius of the axis behind the Earth
// (hills on the tile's very edge may be lost at the limb). Pass the header's float
// minimum height: CesiumJS tests against that one. Throws
// std::invalid_argument for a zero direction.
Ecef horizonOcclusionPoint(const Ecef& direction, std::span<const Ecef> points,
                           double minimumHeight);

// A unit vector in the two bytes of the octahedral encoding, as CesiumJS's
// AttributeCompression.octEncode makes them (rounding halves up). Throws
// std::invalid_argument for a zero or non-finite vector.
std::array<std::uint8_t, 2> octEncode(const Ecef& unit);

} // namespace heightmap
