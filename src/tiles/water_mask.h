#pragma once
// A tile's water mask (quantized-mesh's extension 2): kWaterMaskSide^2
// bytes, rows north first, 0 land and 255 water; one byte for a tile all
// land or all water.

#include <cstdint>
#include <span>
#include <vector>

namespace heightmap {

// The mask where the samples without data are the water, from the tile's
// grid with its apron ((T + 3)^2 floats row-major north first, no data
// NaN or infinite, as sampleTileGrid gives it). Pixel (r, c) takes its value
// at its centre, ((c + 1/2) T / 256, (r + 1/2) T / 256) on the tile's
// (T + 1)^2 samples: 255 times the bilinear weight there of the samples
// without data, rounded half up. Its samples are the tile's alone, shared
// with its neighbours on its edges, so neighbours agree; at T = 256 a pixel
// is its cell's four corners, 0, 64, 128, 191 or 255 as 0 to 4 lack data.
std::vector<std::uint8_t> noDataWaterMask(std::span<const float> grid, int tileSize);

// One byte when every byte of the mask is the same 0 or 255; the mask as it
// is otherwise.
std::vector<std::uint8_t> compactWaterMask(std::vector<std::uint8_t> mask);

} // namespace heightmap
