#pragma once
// Which cells of a map with holes are land, and how a triangle of sample
// points lies over them. Private to the export library; made only for maps
// with a sample without data.
//
// A cell is the square between 2 x 2 neighbouring samples; it is land when
// its four corners have data. Cell (c, r) spans x in [c, c + 1] and y in
// [r, r + 1] in the frame x = column, y = height - 1 - row.

#include "meshing/triangle_deviation.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace heightmap {

// A set of indices with counts over ranges in O(1): a bit per index and the
// count before each 32-bit word.
struct RankedBits {
    std::vector<std::uint32_t> bits;
    std::vector<std::uint32_t> before;

    bool test(std::uint64_t i) const { return (bits[i >> 5] >> (i & 31)) & 1; }
    // How many of the indices below i are set.
    std::uint64_t rank(std::uint64_t i) const;
    // The first set index in [from, to), or to.
    std::uint64_t next(std::uint64_t from, std::uint64_t to) const;
};

struct LandCells {
    std::int32_t width = 0, height = 0; // samples
    RankedBits land;   // cells, index r (width - 1) + c
    RankedBits shore;  // samples, by sample index: corners of a land and a non-land cell
    std::uint64_t landCount = 0;
    std::uint64_t leftOut = 0; // samples with data in no land cell
};

// The land cells of a map with a sample without data, on up to `threads`
// threads (0: every core), the same for any number.
LandCells findLandCells(const float* heights, std::int32_t width, std::int32_t height,
                        std::optional<float> noData, unsigned threads = 1);

enum class Cover : std::uint8_t {
    land,  // every cell that the triangle's interior meets is land
    none,  // no such cell is land
    mixed, // some are, some are not
};

// Exact, in O(rows of the triangle).
Cover classify(const LandCells& cells, const Point p[3]);

// A sample inside or on the counter-clockwise triangle p other than its
// corners (sample indices corner[]), a shore sample if there is one, near the
// triangle's middle; kNoSample when the triangle holds no other sample. With
// `inside`, only samples strictly inside that frame count.
std::uint32_t splittingSample(const LandCells& cells, const Point p[3],
                              const std::uint32_t corner[3], const TileFrame* inside = nullptr);

// The lower left corners of the cells that the triangle's interior meets,
// row by row.
void touchedCells(const LandCells& cells, const Point p[3], std::vector<Point>& out);

} // namespace heightmap
