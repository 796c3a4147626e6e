#include "tiles/edge_simplification.h"

#include "tiles/quantized_tile.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace heightmap {

double unroundedCoordinate(int k, int tileSize)
{
    return static_cast<double>(k) * kQuantizedMax / tileSize;
}

std::uint16_t quantizedCoordinate(int k, int tileSize)
{
    return static_cast<std::uint16_t>(std::lround(unroundedCoordinate(k, tileSize)));
}

double edgeBound(double bound, double largestStep)
{
    return std::max(0.5 * bound, bound - 0.5 * largestStep);
}

std::vector<std::uint32_t> simplifyEdge(std::span<const Ecef> samples,
                                        std::span<const Ecef> vertices,
                                        std::span<const double> heights, int tileSize,
                                        double bound)
{
    const auto last = static_cast<std::uint32_t>(tileSize);
    std::vector<std::uint8_t> kept(last + 1, 0);
    kept[0] = kept[last] = 1;
    const double limit = bound * bound;
    // Split at the worst sample until every segment holds its samples: the
    // same segments in the same order whichever tile asks.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> segments{{0, last}};
    while (!segments.empty()) {
        const auto [a, b] = segments.back();
        segments.pop_back();
        const Ecef& pa = vertices[a];
        const Ecef& pb = vertices[b];
        const double wa = quantizedCoordinate(static_cast<int>(a), tileSize);
        const double span = quantizedCoordinate(static_cast<int>(b), tileSize) - wa;
        const Ecef along = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
        double worst = limit;
        std::uint32_t split = 0;
        for (std::uint32_t k = a + 1; k < b; ++k) {
            const double t = (unroundedCoordinate(static_cast<int>(k), tileSize) - wa) / span;
            double squared = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = samples[k][c] - (pa[c] + along[c] * t);
                squared += d * d;
            }
            const double dh = heights[k] - (heights[a] + (heights[b] - heights[a]) * t);
            squared = std::max(squared, dh * dh);
            if (squared > worst) {
                worst = squared;
                split = k;
            }
        }
        if (split != 0) {
            kept[split] = 1;
            segments.push_back({split, b});
            segments.push_back({a, split});
        }
    }
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 0; k <= last; ++k) {
        if (kept[k] != 0) {
            out.push_back(k);
        }
    }
    return out;
}

} // namespace heightmap
