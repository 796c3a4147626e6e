#include "core/geographic_tiles.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace heightmap {

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;
// Far enough that the point hides the tile only from behind the Earth.
constexpr double kFarOcclusionPoint = 1.0e6;

double dot(const Ecef& a, const Ecef& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Ecef cross(const Ecef& a, const Ecef& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double distance(const Ecef& a, const Ecef& b)
{
    const Ecef d = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(dot(d, d));
}

double farthestDistance(const Ecef& centre, std::span<const Ecef> points)
{
    double farthest = 0.0;
    for (const Ecef& p : points) {
        farthest = std::max(farthest, distance(centre, p));
    }
    return farthest;
}

BoundingSphere boxSphere(std::span<const Ecef> points)
{
    Ecef low = points.front();
    Ecef high = points.front();
    for (const Ecef& p : points) {
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], p[k]);
            high[k] = std::max(high[k], p[k]);
        }
    }
    const Ecef centre = {0.5 * (low[0] + high[0]), 0.5 * (low[1] + high[1]),
                         0.5 * (low[2] + high[2])};
    return {centre, farthestDistance(centre, points)};
}

// Ritter's: the farthest pair along the widest of the axes' extreme pairs,
// then grown to take in each point outside it.
BoundingSphere ritterSphere(std::span<const Ecef> points)
{
    std::array<Ecef, 3> lowest;
    std::array<Ecef, 3> highest;
    lowest.fill(points.front());
    highest.fill(points.front());
    for (const Ecef& p : points) {
        for (int k = 0; k < 3; ++k) {
            if (p[k] < lowest[k][k]) {
                lowest[k] = p;
            }
            if (p[k] > highest[k][k]) {
                highest[k] = p;
            }
        }
    }
    int widest = 0;
    for (int k = 1; k < 3; ++k) {
        if (distance(lowest[k], highest[k]) > distance(lowest[widest], highest[widest])) {
            widest = k;
        }
    }
    const Ecef& a = lowest[widest];
    const Ecef& b = highest[widest];
    Ecef centre = {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
    double radius = 0.5 * distance(a, b);
    for (const Ecef& p : points) {
        const double d = distance(centre, p);
        if (d > radius) {
            const double grown = 0.5 * (radius + d);
            const double shift = (grown - radius) / d;
            for (int k = 0; k < 3; ++k) {
                centre[k] += (p[k] - centre[k]) * shift;
            }
            radius = grown;
        }
    }
    return {centre, farthestDistance(centre, points)};
}

struct Radii {
    double x;
    double y;
    double z;
};

Radii occludingEllipsoid(double minimumHeight)
{
    // CesiumJS shrinks the ellipsoid to the lowest height when that is below it.
    if (minimumHeight < 0.0 && kWgs84PolarRadius > -minimumHeight) {
        return {kWgs84EquatorialRadius + minimumHeight, kWgs84EquatorialRadius + minimumHeight,
                kWgs84PolarRadius + minimumHeight};
    }
    return {kWgs84EquatorialRadius, kWgs84EquatorialRadius, kWgs84PolarRadius};
}

Ecef toScaledSpace(const Radii& radii, const Ecef& p)
{
    return {p[0] * (1.0 / radii.x), p[1] * (1.0 / radii.y), p[2] * (1.0 / radii.z)};
}

// How far along the direction the point must lie to have `position` on its
// horizon; negative when the position faces away from the direction.
double occlusionMagnitude(const Radii& radii, const Ecef& position, const Ecef& direction)
{
    const Ecef scaled = toScaledSpace(radii, position);
    double magnitudeSquared = dot(scaled, scaled);
    double magnitude = std::sqrt(magnitudeSquared);
    const Ecef unit = {scaled[0] / magnitude, scaled[1] / magnitude, scaled[2] / magnitude};
    magnitudeSquared = std::max(1.0, magnitudeSquared);
    magnitude = std::max(1.0, magnitude);
    const double cosAlpha = dot(unit, direction);
    const Ecef sine = cross(unit, direction);
    const double sinAlpha = std::sqrt(dot(sine, sine));
    const double cosBeta = 1.0 / magnitude;
    const double sinBeta = std::sqrt(magnitudeSquared - 1.0) * cosBeta;
    return 1.0 / (cosAlpha * cosBeta - sinAlpha * sinBeta);
}

std::optional<double> occlusionDistance(const Radii& radii, std::span<const Ecef> points,
                                        const Ecef& direction)
{
    double largest = 0.0;
    for (const Ecef& p : points) {
        const double magnitude = occlusionMagnitude(radii, p, direction);
        // Facing away from the direction, or at the Earth's centre.
        if (!(magnitude >= 0.0)) {
            return std::nullopt;
        }
        largest = std::max(largest, magnitude);
    }
    if (!(largest >= 1.0) || !std::isfinite(largest)) {
        return std::nullopt;
    }
    return largest;
}

// Math.round of the non-negative values it is given: halves go up.
double roundHalfUp(double value)
{
    const double whole = std::floor(value);
    return value - whole >= 0.5 ? whole + 1.0 : whole;
}

std::uint8_t toSnorm(double value)
{
    return static_cast<std::uint8_t>(
        roundHalfUp((std::clamp(value, -1.0, 1.0) * 0.5 + 0.5) * 255.0));
}

double signNotZero(double value)
{
    return value < 0.0 ? -1.0 : 1.0;
}

} // namespace

std::uint32_t tilesAcross(int level)
{
    return std::uint32_t{2} << level;
}

std::uint32_t tilesDown(int level)
{
    return std::uint32_t{1} << level;
}

GeoExtent tileExtent(const TileAddress& tile)
{
    if (tile.level < 0 || tile.level > kMaxGeographicLevel) {
        throw std::invalid_argument("tileExtent: level outside 0 .. 30");
    }
    if (tile.x >= tilesAcross(tile.level) || tile.y >= tilesDown(tile.level)) {
        throw std::invalid_argument("tileExtent: tile outside its level");
    }
    // Powers of two: every edge is exact.
    const double size = std::ldexp(180.0, -tile.level);
    const double west = -180.0 + tile.x * size;
    const double south = -90.0 + tile.y * size;
    return {west, south, west + size, south + size};
}

GeoExtent wrappedExtent(const GeoExtent& extent)
{
    GeoExtent wrapped = extent;
    wrapped.south = std::max(extent.south, -90.0);
    wrapped.north = std::min(extent.north, 90.0);
    const double across = extent.west <= extent.east ? extent.east - extent.west : extent.east + 360.0 - extent.west;
    if (across >= 360.0) {
        wrapped.west = -180.0;
        wrapped.east = 180.0;
    } else if (extent.west < -180.0 || extent.east > 180.0) {
        // Exact: 360 is a multiple of these longitudes' last place, so the tile
        // edges the plan compares with stay where they were.
        while (wrapped.west >= 180.0) {
            wrapped.west -= 360.0;
        }
        while (wrapped.west < -180.0) {
            wrapped.west += 360.0;
        }
        while (wrapped.east > 180.0) {
            wrapped.east -= 360.0;
        }
        while (wrapped.east <= -180.0) {
            wrapped.east += 360.0;
        }
    }
    return wrapped;
}

Ecef geodeticToEcef(double longitude, double latitude, double height)
{
    const double lambda = longitude * kDegree;
    const double phi = latitude * kDegree;
    const double cosPhi = std::cos(phi);
    const double sinPhi = std::sin(phi);
    const double a2 = kWgs84EquatorialRadius * kWgs84EquatorialRadius;
    const double b2 = kWgs84PolarRadius * kWgs84PolarRadius;
    const double root = std::sqrt(a2 * cosPhi * cosPhi + b2 * sinPhi * sinPhi);
    const double horizontal = (a2 / root + height) * cosPhi;
    return {horizontal * std::cos(lambda), horizontal * std::sin(lambda),
            (b2 / root + height) * sinPhi};
}

Ecef tileCentre(const GeoExtent& extent, double height)
{
    return geodeticToEcef(0.5 * (extent.west + extent.east), 0.5 * (extent.south + extent.north),
                          height);
}

BoundingSphere boundingSphere(std::span<const Ecef> points)
{
    if (points.empty()) {
        throw std::invalid_argument("boundingSphere: no points");
    }
    const BoundingSphere box = boxSphere(points);
    const BoundingSphere ritter = ritterSphere(points);
    BoundingSphere sphere = ritter.radius < box.radius ? ritter : box;
    // The farthest distance is already computed from the final centre; one
    // step up covers a reader that computes it in another order.
    sphere.radius = std::nextafter(sphere.radius * (1.0 + 1e-15), INFINITY);
    return sphere;
}

Ecef horizonOcclusionPoint(const Ecef& direction, std::span<const Ecef> points,
                           double minimumHeight)
{
    const Radii radii = occludingEllipsoid(minimumHeight);
    Ecef scaled = toScaledSpace(radii, direction);
    const double length = std::sqrt(dot(scaled, scaled));
    if (!(length > 0.0) || !std::isfinite(length)) {
        throw std::invalid_argument("horizonOcclusionPoint: zero or non-finite direction");
    }
    for (double& c : scaled) {
        c /= length;
    }
    const double magnitude = occlusionDistance(radii, points, scaled).value_or(kFarOcclusionPoint);
    return {scaled[0] * magnitude, scaled[1] * magnitude, scaled[2] * magnitude};
}

std::array<std::uint8_t, 2> octEncode(const Ecef& unit)
{
    const double sum = std::abs(unit[0]) + std::abs(unit[1]) + std::abs(unit[2]);
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        throw std::invalid_argument("octEncode: zero or non-finite vector");
    }
    double x = unit[0] / sum;
    double y = unit[1] / sum;
    if (unit[2] < 0.0) {
        const double foldedX = (1.0 - std::abs(y)) * signNotZero(x);
        const double foldedY = (1.0 - std::abs(x)) * signNotZero(y);
        x = foldedX;
        y = foldedY;
    }
    return {toSnorm(x), toSnorm(y)};
}

} // namespace heightmap
