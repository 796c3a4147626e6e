/*
 * Computes a height as two waves plus a cone, with every rounding to float or double written out
 * as its own step, and fills a square grid with such heights row by row.
 */
#pragma once
// The height of one sample evaluated literally, step by step, in the stated
// precisions: the oracle that the fast synthesis and the files are held to.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

inline float literalHeight(std::int32_t i, std::int32_t j, std::int32_t n, float amplitude)
{
    const float p = std::bit_cast<float>(0x40490FD0u);
    // The side must be at least 2: with n = 1 this is 0 and the coordinates become NaN.
    const float d = static_cast<float>(n - 1);
    const float x = static_cast<float>(j) / d * 2.0f - 1.0f;
    const float y = static_cast<float>(i) / d * 2.0f - 1.0f;
    float h = 0.0f;

    const float u = p * x * 2.0f;
    const float v = p * y * 2.0f;
    // The wave is computed in double and rounded to float once per wave; merging the steps could
    // change the last bit.
    double t = std::sin(static_cast<double>(u)) * std::cos(static_cast<double>(v));
    t = t * static_cast<double>(amplitude);
    t = t * 0.5;
    t = t + static_cast<double>(h);
    h = static_cast<float>(t);

    const float u4 = x * p * 4.0f;
    const float v4 = y * p * 4.0f;
    t = std::sin(static_cast<double>(u4)) * std::sin(static_cast<double>(v4));
    t = t * static_cast<double>(amplitude);
    t = t * 0.25;
    t = t + static_cast<double>(h);
    h = static_cast<float>(t);

    const float q = y * y + x * x;
    const float r = static_cast<float>(std::sqrt(static_cast<double>(q)));
    const float e = (1.0f - r) * amplitude;
    // Beyond radius 1, as in the corners, the cone is cut to 0.
    const float c = e > 0.0f ? e : 0.0f;
    return c + h;
}

inline std::vector<float> literalHeights(std::int32_t n, float amplitude)
{
    std::vector<float> heights;
    heights.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            heights.push_back(literalHeight(i, j, n, amplitude));
        }
    }
    return heights;
}
