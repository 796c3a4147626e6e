#pragma once
// The vectors of the sample loops, by how many doubles a register holds: 2
// for SSE2, 4 for AVX2. The map's scans and the tile surface's are compiled
// once per width, each width's function with its target, and round every
// lane alike, so that any width gives the same bits.

namespace heightmap {

template <int Width> struct Lanes;
template <> struct Lanes<2> {
    using Floats = float __attribute__((vector_size(8)));
    using Doubles = double __attribute__((vector_size(16)));
};
template <> struct Lanes<4> {
    using Floats = float __attribute__((vector_size(16)));
    using Doubles = double __attribute__((vector_size(32)));
};

} // namespace heightmap
