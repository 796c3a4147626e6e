#include <heightmap/core/height_field.h>

#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace heightmap {

namespace {

// 3.14159, deliberately not the float nearest pi: the maps depend on it.
constexpr float kAngleFactor = std::bit_cast<float>(0x40490FD0u);

// What depends on one index only. Row k and column k have the same
// coordinate, so the trigonometry is done once per index, not four times per
// sample, and gives the very same doubles.
struct AxisTables {
    std::vector<float> squares;       // c * c
    std::vector<double> sinDouble;    // sin(2 * (P * c))
    std::vector<double> cosDouble;    // cos(2 * (P * c))
    std::vector<double> sinQuadruple; // sin(4 * (P * c))
};

float coordinate(std::size_t k, float last)
{
    return static_cast<float>(k) / last * 2.0f - 1.0f;
}

AxisTables makeAxisTables(std::size_t n)
{
    AxisTables tables{std::vector<float>(n), std::vector<double>(n), std::vector<double>(n),
                      std::vector<double>(n)};
    const float last = static_cast<float>(n - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const float c = coordinate(k, last);
        const float angle = kAngleFactor * c;
        tables.squares[k] = c * c;
        tables.sinDouble[k] = std::sin(static_cast<double>(angle * 2.0f));
        tables.sinQuadruple[k] = std::sin(static_cast<double>(angle * 4.0f));
    }
    // A loop of its own so that the compiler cannot merge sin and cos of one
    // argument into a sincos call, whose last bit need not match.
    for (std::size_t k = 0; k < n; ++k) {
        const float angle = kAngleFactor * coordinate(k, last);
        tables.cosDouble[k] = std::cos(static_cast<double>(angle * 2.0f));
    }
    return tables;
}

// Every instruction set gives the same bits here: each step is one correctly
// rounded IEEE operation, and nothing is contracted into a fused multiply-add.
[[gnu::always_inline]] inline void fillRows(float* heights, std::size_t n, const AxisTables& tables,
                                            float amplitude)
{
    // Halving and quartering commute with the rounding of t * A: a nonzero
    // product of these sines and a float stays far above double's subnormals.
    const double halfAmplitude = static_cast<double>(amplitude) * 0.5;
    const double quarterAmplitude = static_cast<double>(amplitude) * 0.25;
    const float* squares = tables.squares.data();
    const double* sinDouble = tables.sinDouble.data();
    const double* sinQuadruple = tables.sinQuadruple.data();
    for (std::size_t i = 0; i < n; ++i) {
        float* row = heights + i * n;
        const double cosY = tables.cosDouble[i];
        const double sinY = sinQuadruple[i];
        const float squareY = squares[i];
        for (std::size_t j = 0; j < n; ++j) {
            // The running height's +0 start is left out: it only turns -0 into
            // +0, and the cone term, +0 or positive, is added last and does so.
            const float primary = static_cast<float>(sinDouble[j] * cosY * halfAmplitude);
            const float height = static_cast<float>(sinQuadruple[j] * sinY * quarterAmplitude +
                                                    static_cast<double>(primary));
            // sqrt of a float taken in double and rounded to float is the
            // float sqrt: double carries more than 2 * 24 + 2 bits.
            const float distance = std::sqrt(squareY + squares[j]);
            const float cone = (1.0f - distance) * amplitude;
            row[j] = (cone > 0.0f ? cone : 0.0f) + height;
        }
    }
}

#if defined(__x86_64__) && !defined(HEIGHTMAP_BASELINE_ONLY)
#define HEIGHTMAP_HAS_AVX2_PATH 1
// Twice the doubles per instruction of the SSE2 baseline.
[[gnu::target("avx2")]] void fillRowsAvx2(float* heights, std::size_t n, const AxisTables& tables,
                                          float amplitude)
{
    fillRows(heights, n, tables, amplitude);
}
#endif

} // namespace

void checkGridSize(std::int32_t size, const char* function)
{
    if (size < 2 || size > kMaxGridSize) {
        throw std::invalid_argument(std::string(function) + ": size " + std::to_string(size) +
                                    " is outside 2 to " + std::to_string(kMaxGridSize));
    }
}

void checkGridSpan(std::int32_t size, std::size_t sampleCount, const char* function)
{
    checkGridSize(size, function);
    const auto n = static_cast<std::size_t>(size);
    if (sampleCount != n * n) {
        throw std::invalid_argument(std::string(function) + ": " + std::to_string(sampleCount) +
                                    " samples for size " + std::to_string(size) + ", expected " +
                                    std::to_string(n * n));
    }
}

HeightGrid makeHeightGrid(std::int32_t size)
{
    checkGridSize(size, "makeHeightGrid");
    HeightGrid grid;
    // Left uninitialised: synthesis writes every sample, and a zero fill would
    // be a second pass over memory.
    grid.heights.reset(static_cast<float*>(
        std::malloc(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * sizeof(float))));
    if (!grid.heights) {
        throw std::bad_alloc();
    }
    grid.size = size;
    return grid;
}

void synthesizeHeights(std::span<float> heights, std::int32_t size, float amplitude)
{
    checkGridSpan(size, heights.size(), "synthesizeHeights");
    const auto n = static_cast<std::size_t>(size);
    const AxisTables tables = makeAxisTables(n);
#ifdef HEIGHTMAP_HAS_AVX2_PATH
    if (__builtin_cpu_supports("avx2")) {
        fillRowsAvx2(heights.data(), n, tables, amplitude);
        return;
    }
#endif
    fillRows(heights.data(), n, tables, amplitude);
}

} // namespace heightmap
