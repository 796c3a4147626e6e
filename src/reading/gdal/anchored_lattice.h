#pragma once
// Places on a level's global sample lattice from exact transforms at its
// anchors, every `anchorEvery` indices, and bilinear between them: a cell
// whose centre or edge midpoints stray beyond kLatticeCheck (in the
// caller's measure, source pixels) from exact is split in four, down to
// exact places. Each place depends on its indices alone, whatever window
// asks for it, so that neighbouring tiles share theirs bit for bit.

#include <cstdint>
#include <functional>
#include <vector>

namespace heightmap {

inline constexpr int kAnchorEvery = 16;
// The largest offset from exact that a cell's checks allow, in source
// pixels; the places between them stay within kLatticeTolerance.
inline constexpr double kLatticeCheck = 0.004;
inline constexpr double kLatticeTolerance = 0.01;

// Exact places at lattice indices (column, row): x and y, `done` 0 where
// the transform fails.
using ExactPlaces = std::function<void(
    const std::vector<std::int64_t>& columns, const std::vector<std::int64_t>& rows,
    std::vector<double>& x, std::vector<double>& y, std::vector<int>& done)>;
// How far apart two places are in source pixels, from their offset.
using PlaceOffset = std::function<double(double dx, double dy)>;

struct LatticeWindow {
    std::int64_t firstColumn = 0;
    std::int64_t firstRow = 0;
    int columns = 0;
    int rows = 0;
};

// The window's places row-major: x, y and whether each transformed.
struct LatticePlaces {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int> done;
};

LatticePlaces anchoredPlaces(const LatticeWindow& window, int anchorEvery, const ExactPlaces& exact,
                             const PlaceOffset& offset);

} // namespace heightmap
