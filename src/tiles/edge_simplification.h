#pragma once
// One edge of a tile as a line, simplified before the tile is meshed: the
// vertices it keeps are a pure function of the edge's own samples, so that
// the two tiles that share it keep the same ones.

#include "core/geographic_tiles.h"

#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

// Where sample k of an edge of T + 1 lies on the tile's 0 .. 32767 scale
// (u or v): unrounded, as the bound measures it, and rounded, as the tile
// stores it.
double unroundedCoordinate(int k, int tileSize);
std::uint16_t quantizedCoordinate(int k, int tileSize);

// The bound a shared edge is simplified to: the tile's bound less what the
// rounding of its vertices' heights can add in either tile, half a height
// step. largestStep (metres) is the most any tile's step can be, the same
// for both tiles; infinite when unknown, which keeps half the bound.
double edgeBound(double bound, double largestStep);

// The samples kept along an edge of tileSize + 1 samples, walked in the
// edge's own direction (south to north, west to east): both ends, and enough
// between them that every sample lies within bound of the segment between
// the kept samples' vertices, interpolated at its unrounded coordinate, both
// as drawn (its point from the segment's) and as queried (its height from
// the segment's). samples holds each sample's ECEF point, vertices each
// sample's point as a vertex (its coordinate along the edge rounded),
// heights each sample's height.
std::vector<std::uint32_t> simplifyEdge(std::span<const Ecef> samples,
                                        std::span<const Ecef> vertices,
                                        std::span<const double> heights, int tileSize,
                                        double bound);

} // namespace heightmap
