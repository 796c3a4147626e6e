#pragma once
// The terrain's height function and the grid it fills.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace heightmap {

// Largest side whose sample count still fits a signed 32-bit integer.
inline constexpr std::int32_t kMaxGridSize = 46340;

// Held by malloc, so that a reader can grow a grid in place with realloc.
struct FreeSamples {
    void operator()(float* samples) const noexcept { std::free(samples); }
};

// A square grid of `size` x `size` single-precision heights in one block,
// row-major: the sample of row i (y) and column j (x) is at index
// i * size + j. Rows run from y = -1 to y = +1, columns from x = -1 to +1.
// The grid owns its samples; it is move-only.
struct HeightGrid {
    std::int32_t size = 0;
    std::unique_ptr<float[], FreeSamples> heights;

    std::span<float> samples() { return {heights.get(), sampleCount()}; }
    std::span<const float> samples() const { return {heights.get(), sampleCount()}; }
    std::size_t sampleCount() const
    {
        return static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    }
};

// Allocates a grid without initialising its samples. Throws
// std::invalid_argument unless 2 <= size <= kMaxGridSize, and std::bad_alloc
// when the memory cannot be had.
HeightGrid makeHeightGrid(std::int32_t size);

// Writes every one of the size x size samples of `heights` (row-major, as
// HeightGrid) with the height for `amplitude`; any amplitude is used as it
// is, zero, negative, infinite and NaN included. The result is the same, bit
// for bit, as evaluating each sample on its own. Throws std::invalid_argument
// unless 2 <= size <= kMaxGridSize and heights holds size * size samples;
// needs O(size) scratch memory and throws std::bad_alloc when that cannot be had.
void synthesizeHeights(std::span<float> heights, std::int32_t size, float amplitude);

// Throws std::invalid_argument naming `function` unless 2 <= size <= kMaxGridSize.
void checkGridSize(std::int32_t size, const char* function);
// Also checks that `sampleCount` is size * size.
void checkGridSpan(std::int32_t size, std::size_t sampleCount, const char* function);

} // namespace heightmap
