#pragma once
// A level's tiles along a Hilbert curve: the level's grid as its two
// squares (west, then east), each walked by a Hilbert curve from its south
// west corner to its south east one, so that the path runs on across the
// meridian and every step is to an edge neighbour. The curve of level L+1
// visits the four children of each tile of level L one after another, so a
// run of the curve covers about the same ground at every level: a shard of
// such runs reads only its part of the terrain.

#include "tiles/pyramid_plan.h"

#include <array>
#include <cstdint>

namespace heightmap {

// The cell at index d of the Hilbert curve over a square 2^order cells a
// side, d < 4^order: {x, y}, the curve starting at {0, 0} and ending at
// {2^order - 1, 0}.
std::array<std::uint64_t, 2> hilbertCell(std::uint64_t d, int order);

// The rank-th (from 0) of the level's tiles in the curve's order; rank <
// layout.count. Throws std::invalid_argument beyond it.
TileAddress tileAlongCurve(const LevelLayout& layout, std::uint64_t rank);

} // namespace heightmap
