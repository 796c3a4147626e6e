/*
 * Fills square height grids for tests from a hash instead of a stateful generator. Each lattice
 * value depends only on the seed, the octave and its position, and `roughHeights` blends and sums
 * these values. The same arguments therefore repeat the same grid, and grids of different sizes
 * with one seed agree where they overlap.
 */
#pragma once
// Rough synthetic terrain from a seed: octaves of value noise down to single
// samples, hundreds of units of relief, unlike the generator's smooth map.

#include <cmath>
#include <cstdint>
#include <vector>

// Scrambles 64 bits; the arithmetic wraps, and different inputs always give different results.
inline std::uint64_t splitMix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// n x n heights, row-major.
inline std::vector<float> roughHeights(std::int32_t n, std::uint64_t seed)
{
    const auto lattice = [seed](std::uint64_t octave, std::int64_t i, std::int64_t j) {
        const std::uint64_t key = splitMix64(seed ^ splitMix64(octave * 0x1000193u ^
                                                               splitMix64(static_cast<std::uint64_t>(i) * 0x10001u ^
                                                                          static_cast<std::uint64_t>(j))));
        // The top 53 bits fit a double exactly, giving a value from -0.5 up to but not including
        // 0.5.
        return static_cast<double>(key >> 11) / 9007199254740992.0 - 0.5;
    };
    std::vector<float> heights(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            double height = 0.0;
            double amplitude = 400.0;
            for (std::uint64_t octave = 0; octave < 8; ++octave) {
                // Cells shrink from 128 samples to 1. In the last octave fx and fy are 0, so each
                // sample takes its own lattice value.
                const double cell = static_cast<double>(std::int64_t{1} << (7 - octave));
                const double x = j / cell;
                const double y = i / cell;
                const auto x0 = static_cast<std::int64_t>(std::floor(x));
                const auto y0 = static_cast<std::int64_t>(std::floor(y));
                const double fx = x - static_cast<double>(x0);
                const double fy = y - static_cast<double>(y0);
                const double top = lattice(octave, y0, x0) * (1 - fx) + lattice(octave, y0, x0 + 1) * fx;
                const double bottom =
                    lattice(octave, y0 + 1, x0) * (1 - fx) + lattice(octave, y0 + 1, x0 + 1) * fx;
                height += amplitude * (top * (1 - fy) + bottom * fy);
                // The amplitudes sum to about 881, so heights stay within about 441 of 500 and are
                // always positive.
                amplitude *= 0.55;
            }
            heights[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
                    static_cast<std::size_t>(j)] = static_cast<float>(height + 500.0);
        }
    }
    return heights;
}
