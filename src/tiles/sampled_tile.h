#pragma once
// A tile's samples as the sampler hands them over (the grid and its
// one-sample apron) and their ECEF points, placed by their index on the
// level's whole grid.

#include "core/geographic_tiles.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace heightmap {

inline constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

// Positions from the sample's index on the level's whole grid, not from the
// tile's corner: the tiles that share a sample compute the same bits for it.
struct LevelGrid {
    double step = 0.0;            // degrees
    std::int64_t columns = 0;     // around the globe
    std::int64_t rows = 0;        // pole to pole
    std::int64_t firstColumn = 0; // the tile's western
    std::int64_t southernRow = 0; // the tile's, counted from the south pole

    double longitude(std::int64_t column) const
    {
        // The antimeridian is one column for the tiles on either side of it.
        const std::int64_t wrapped = ((column % columns) + columns) % columns;
        return -180.0 + static_cast<double>(wrapped) * step;
    }
    double latitude(std::int64_t row) const { return -90.0 + static_cast<double>(row) * step; }
};

struct SampledTile {
    int size = 0; // T
    std::span<const float> heights;
    LevelGrid level;
    // geodeticToEcef's terms, per column and per row from -1 to T + 1: the
    // same operations in the same order, so the same bits, without a sine
    // and a cosine per sample.
    std::vector<double> cosLambda, sinLambda;
    std::vector<double> cosPhi, sinPhi, primeVertical, polarTerm;

    SampledTile(int tileSize, std::span<const float> grid, const LevelGrid& on)
        : size(tileSize), heights(grid), level(on)
    {
        const double a2 = kWgs84EquatorialRadius * kWgs84EquatorialRadius;
        const double b2 = kWgs84PolarRadius * kWgs84PolarRadius;
        for (int k = -1; k <= size + 1; ++k) {
            const double lambda = level.longitude(level.firstColumn + k) * kRadiansPerDegree;
            cosLambda.push_back(std::cos(lambda));
            sinLambda.push_back(std::sin(lambda));
            const double phi = level.latitude(globalRow(k)) * kRadiansPerDegree;
            const double c = std::cos(phi);
            const double s = std::sin(phi);
            const double root = std::sqrt(a2 * c * c + b2 * s * s);
            cosPhi.push_back(c);
            sinPhi.push_back(s);
            primeVertical.push_back(a2 / root);
            polarTerm.push_back(b2 / root);
        }
    }

    // i, j in -1 .. T + 1: rows from the north, columns from the west.
    double height(int i, int j) const
    {
        return heights[static_cast<std::size_t>(i + 1) * static_cast<std::size_t>(size + 3) +
                       static_cast<std::size_t>(j + 1)];
    }
    std::int64_t globalRow(int i) const { return level.southernRow + size - i; }
    Ecef point(int i, int j) const
    {
        const auto r = static_cast<std::size_t>(i + 1);
        const auto c = static_cast<std::size_t>(j + 1);
        const double h = height(i, j);
        const double horizontal = (primeVertical[r] + h) * cosPhi[r];
        return {horizontal * cosLambda[c], horizontal * sinLambda[c],
                (polarTerm[r] + h) * sinPhi[r]};
    }
};

inline Ecef difference(const Ecef& a, const Ecef& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

} // namespace heightmap
