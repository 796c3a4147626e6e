#include <heightmap/core/height_field.h>
#include "literal_height.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace {

using namespace heightmap;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> synthesize(std::int32_t n, float amplitude)
{
    HeightGrid grid = makeHeightGrid(n);
    synthesizeHeights(grid.samples(), n, amplitude);
    return {grid.samples().begin(), grid.samples().end()};
}

std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

TEST(HeightField, MiddleColumnOfFiveByFiveIsTheConeAlone)
{
    const std::vector<float> heights = synthesize(5, 10.0f);
    const float expected[] = {0.0f, 5.0f, 10.0f, 5.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bits(heights[static_cast<std::size_t>(i * 5 + 2)]), bits(expected[i]))
            << "row " << i;
    }
}

TEST(HeightField, CentreOfAnOddGridIsTheAmplitudeOrPositiveZero)
{
    const std::tuple<float, float> cases[] = {
        {10.0f, 10.0f}, {20.0f, 20.0f}, {1e30f, 1e30f}, {1.17549435e-38f, 1.17549435e-38f},
        {0.0f, 0.0f},   {-0.0f, 0.0f},  {-3.5f, 0.0f},  {-1e30f, 0.0f},
    };
    for (const std::int32_t n : {3, 5, 7, 101}) {
        for (const auto& [amplitude, centre] : cases) {
            const std::vector<float> heights = synthesize(n, amplitude);
            const auto middle = static_cast<std::size_t>((n - 1) / 2);
            EXPECT_EQ(bits(heights[middle * static_cast<std::size_t>(n) + middle]), bits(centre))
                << "n " << n << ", amplitude " << amplitude;
        }
    }
}

TEST(HeightField, CornersCarryTheWaveResidueWithItsSigns)
{
    for (const std::int32_t n : {2, 9}) {
        const std::vector<float> h = synthesize(n, 10.0f);
        const auto last = static_cast<std::size_t>(n - 1);
        const float firstColumn[] = {h[0], h[last * static_cast<std::size_t>(n)]};
        const float lastColumn[] = {h[last], h[last * static_cast<std::size_t>(n) + last]};
        for (const float corner : firstColumn) {
            EXPECT_GT(corner, 0.0f);
            EXPECT_LT(corner, 1e-4f);
        }
        for (const float corner : lastColumn) {
            EXPECT_LT(corner, 0.0f);
            EXPECT_GT(corner, -1e-4f);
        }
    }
    // A negative amplitude lifts the corners to about (1 - sqrt 2) * A.
    const std::vector<float> h = synthesize(2, -10.0f);
    EXPECT_NEAR(h[0], (1.0 - std::sqrt(2.0)) * -10.0, 1e-3);
}

TEST(HeightField, ZeroAmplitudeGivesPositiveZeroEverywhere)
{
    for (const float amplitude : {0.0f, -0.0f}) {
        for (const float height : synthesize(64, amplitude)) {
            ASSERT_EQ(bits(height), 0u) << "amplitude " << amplitude;
        }
    }
}

TEST(HeightField, NaNAmplitudeGivesNaNEverywhere)
{
    for (const float height : synthesize(33, kNaN)) {
        ASSERT_TRUE(std::isnan(height));
    }
}

TEST(HeightField, InfiniteAmplitudeIsNaNWhereAWaveVanishes)
{
    for (const float amplitude : {kInf, -kInf}) {
        const std::int32_t n = 9;
        const std::vector<float> h = synthesize(n, amplitude);
        for (std::size_t k = 0; k < 9; ++k) {
            EXPECT_TRUE(std::isnan(h[4 * 9 + k])) << "middle row, column " << k;
            EXPECT_TRUE(std::isnan(h[k * 9 + 4])) << "middle column, row " << k;
        }
        for (const float height : h) {
            EXPECT_TRUE(std::isnan(height) || std::isinf(height));
        }
    }
}

class FastAgainstLiteral : public ::testing::TestWithParam<std::tuple<std::int32_t, float>> {};

TEST_P(FastAgainstLiteral, EverySampleMatches)
{
    const auto [n, amplitude] = GetParam();
    const std::vector<float> fast = synthesize(n, amplitude);
    const std::vector<float> literal = literalHeights(n, amplitude);
    for (std::size_t k = 0; k < fast.size(); ++k) {
        ASSERT_TRUE(sameSample(literal[k], fast[k]))
            << "sample " << k << ": " << fast[k] << " against " << literal[k];
    }
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndAmplitudes, FastAgainstLiteral,
    ::testing::Combine(::testing::Values(2, 3, 5, 7, 64, 255, 256, 1001),
                       ::testing::Values(10.0f, 20.0f, 0.0f, -0.0f, -3.5f, 1e30f, 1.17549435e-38f,
                                         3.4e38f, -3.4e38f, 1e-45f, kNaN, kInf, -kInf)));

} // namespace
