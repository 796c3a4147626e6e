#include "height_field.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <vector>

namespace {

// 3.14159, deliberately not the float nearest pi: the maps depend on it.
constexpr float kAngleFactor = std::bit_cast<float>(0x40490FD0u);

} // namespace

HeightGrid makeHeightGrid(std::int32_t size)
{
    assert(size >= 2 && size <= kMaxGridSize);
    HeightGrid grid;
    grid.size = size;
    // Left uninitialised: synthesis writes every sample, and a zero fill would
    // be a second pass over memory.
    grid.heights = std::make_unique_for_overwrite<float[]>(grid.sampleCount());
    return grid;
}

void synthesizeHeights(std::span<float> heights, std::int32_t size, float amplitude)
{
    assert(size >= 2 && size <= kMaxGridSize);
    const auto n = static_cast<std::size_t>(size);
    assert(heights.size() == n * n);

    // Row k and column k have the same coordinate, so the trigonometry is
    // done once per index instead of four times per sample.
    std::vector<float> squares(n);
    std::vector<double> sinDouble(n);
    std::vector<double> cosDouble(n);
    std::vector<double> sinQuadruple(n);
    const float last = static_cast<float>(size - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const float coordinate = static_cast<float>(k) / last * 2.0f - 1.0f;
        const float angle = kAngleFactor * coordinate;
        squares[k] = coordinate * coordinate;
        sinDouble[k] = std::sin(static_cast<double>(angle * 2.0f));
        sinQuadruple[k] = std::sin(static_cast<double>(angle * 4.0f));
    }
    // A loop of its own so that the compiler cannot merge sin and cos of one
    // argument into a sincos call, whose last bit need not match.
    for (std::size_t k = 0; k < n; ++k) {
        const float angle = kAngleFactor * (static_cast<float>(k) / last * 2.0f - 1.0f);
        cosDouble[k] = std::cos(static_cast<double>(angle * 2.0f));
    }

    const double a = amplitude;
    for (std::size_t i = 0; i < n; ++i) {
        float* row = heights.data() + i * n;
        const double cosY = cosDouble[i];
        const double sinY = sinQuadruple[i];
        const float squareY = squares[i];
        for (std::size_t j = 0; j < n; ++j) {
            // Adding +0 is kept: it turns a -0 wave into +0.
            const float primary = static_cast<float>(sinDouble[j] * cosY * a * 0.5 + 0.0);
            const float height = static_cast<float>(sinQuadruple[j] * sinY * a * 0.25 +
                                                    static_cast<double>(primary));
            // sqrt of a float taken in double and rounded to float is the
            // float sqrt: double carries more than 2 * 24 + 2 bits.
            const float distance = std::sqrt(squareY + squares[j]);
            const float cone = (1.0f - distance) * amplitude;
            row[j] = (cone > 0.0f ? cone : 0.0f) + height;
        }
    }
}
