// A tile's water mask from the samples without data of its grid: each pixel
// the bilinear share of those samples at its centre, and one byte for a tile
// all land or all water.

#include "tiles/quantized_tile.h"
#include "tiles/water_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace {

using heightmap::kWaterMaskSide;

constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// A grid with its apron, (T + 3)^2, data everywhere but at the tile's
// samples (i, j) given, and NaN throughout the apron: the apron is no part
// of the mask.
std::vector<float> grid(int tileSize, const std::vector<std::pair<int, int>>& missing)
{
    const auto side = static_cast<std::size_t>(tileSize) + 3;
    std::vector<float> heights(side * side, kNone);
    for (std::size_t i = 1; i + 1 < side; ++i) {
        for (std::size_t j = 1; j + 1 < side; ++j) {
            heights[i * side + j] = 10.0f;
        }
    }
    for (const auto& [i, j] : missing) {
        heights[static_cast<std::size_t>(i + 1) * side + static_cast<std::size_t>(j + 1)] = kNone;
    }
    return heights;
}

std::uint8_t pixel(const std::vector<std::uint8_t>& mask, std::size_t r, std::size_t c)
{
    return mask[r * kWaterMaskSide + c];
}

TEST(WaterMask, APixelIsTheShareOfItsCellWithoutData)
{
    // At T = 256 pixel (r, c) is cell (r, c): sample (10, 20) is a corner of
    // four cells, a quarter of each.
    const auto one = heightmap::noDataWaterMask(grid(256, {{10, 20}}), 256);
    ASSERT_EQ(one.size(), kWaterMaskSide * kWaterMaskSide);
    for (const auto& [r, c] : {std::pair{9, 19}, {9, 20}, {10, 19}, {10, 20}}) {
        EXPECT_EQ(pixel(one, r, c), 64) << r << " " << c;
    }
    std::size_t wet = 0;
    for (const std::uint8_t value : one) {
        wet += value != 0;
    }
    EXPECT_EQ(wet, 4u);

    // Two, three and four corners of cell (0, 0); an infinity is no data too.
    const struct {
        std::vector<std::pair<int, int>> missing;
        std::uint8_t value;
    } corners[] = {{{{0, 0}, {0, 1}}, 128}, {{{0, 0}, {0, 1}, {1, 0}}, 191}, {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 255}};
    for (const auto& [missing, value] : corners) {
        EXPECT_EQ(pixel(heightmap::noDataWaterMask(grid(256, missing), 256), 0, 0), value);
    }
    std::vector<float> infinite = grid(256, {});
    infinite[1 * 259 + 1] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(pixel(heightmap::noDataWaterMask(infinite, 256), 0, 0), 64);
}

TEST(WaterMask, OtherTileSizesWeighTheSamplesAtThePixelCentres)
{
    // T = 512: each centre is a sample. T = 64: pixel 0's centre lies at 1/8
    // of cell (0, 0), sample (0, 0) weighing 49/64 there.
    const auto fine = heightmap::noDataWaterMask(grid(512, {{3, 5}}), 512);
    EXPECT_EQ(pixel(fine, 1, 2), 255);
    EXPECT_EQ(pixel(fine, 1, 1), 0);
    EXPECT_EQ(pixel(fine, 2, 2), 0);
    const auto coarse = heightmap::noDataWaterMask(grid(64, {{0, 0}}), 64);
    EXPECT_EQ(pixel(coarse, 0, 0), static_cast<std::uint8_t>(std::floor(255.0 * 49 / 64 + 0.5)));
    EXPECT_EQ(pixel(coarse, 0, 3), static_cast<std::uint8_t>(std::floor(255.0 * 7 / 64 + 0.5)));
    EXPECT_EQ(pixel(coarse, 0, 4), 0);
}

TEST(WaterMask, AllLandOrAllWaterIsOneByte)
{
    const std::vector<float> land = grid(16, {});
    EXPECT_EQ(heightmap::compactWaterMask(heightmap::noDataWaterMask(land, 16)), std::vector<std::uint8_t>{0});
    std::vector<float> sea(land.size(), kNone);
    EXPECT_EQ(heightmap::compactWaterMask(heightmap::noDataWaterMask(sea, 16)), std::vector<std::uint8_t>{255});
    const auto coast = heightmap::compactWaterMask(heightmap::noDataWaterMask(grid(16, {{16, 16}}), 16));
    EXPECT_EQ(coast.size(), kWaterMaskSide * kWaterMaskSide);
    // A uniform value that is neither land nor water stays whole.
    EXPECT_EQ(heightmap::compactWaterMask(std::vector<std::uint8_t>(kWaterMaskSide * kWaterMaskSide, 128)).size(),
              kWaterMaskSide * kWaterMaskSide);
}

} // namespace
