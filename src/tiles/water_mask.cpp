#include "tiles/water_mask.h"

#include "tiles/quantized_tile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace heightmap {

std::vector<std::uint8_t> noDataWaterMask(std::span<const float> grid, int tileSize)
{
    const auto side = static_cast<std::size_t>(tileSize) + 3;
    const auto noData = [&](std::size_t i, std::size_t j) {
        // Past the apron's first row and column: the tile's own samples.
        return std::isfinite(grid[(i + 1) * side + j + 1]) ? 0.0 : 1.0;
    };
    // The centres' places are dyadic and their weights exact: the same value
    // for every rounding of the sums.
    std::vector<double> place(kWaterMaskSide);
    for (std::size_t k = 0; k < kWaterMaskSide; ++k) {
        place[k] = static_cast<double>(2 * k + 1) * tileSize / static_cast<double>(2 * kWaterMaskSide);
    }
    std::vector<std::uint8_t> mask(kWaterMaskSide * kWaterMaskSide);
    for (std::size_t r = 0; r < kWaterMaskSide; ++r) {
        const auto i = static_cast<std::size_t>(place[r]);
        const double fy = place[r] - static_cast<double>(i);
        for (std::size_t c = 0; c < kWaterMaskSide; ++c) {
            const auto j = static_cast<std::size_t>(place[c]);
            const double fx = place[c] - static_cast<double>(j);
            const double north = noData(i, j) * (1.0 - fx) + noData(i, j + 1) * fx;
            const double south = noData(i + 1, j) * (1.0 - fx) + noData(i + 1, j + 1) * fx;
            const double share = north * (1.0 - fy) + south * fy;
            mask[r * kWaterMaskSide + c] = static_cast<std::uint8_t>(std::floor(255.0 * share + 0.5));
        }
    }
    return mask;
}

std::vector<std::uint8_t> compactWaterMask(std::vector<std::uint8_t> mask)
{
    if (!mask.empty() && (mask[0] == 0 || mask[0] == 255) &&
        std::all_of(mask.begin(), mask.end(), [&](std::uint8_t value) { return value == mask[0]; })) {
        mask.resize(1);
    }
    return mask;
}

} // namespace heightmap
