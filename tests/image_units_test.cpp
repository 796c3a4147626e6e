// The export library's image units called directly: slopes one sample at a
// time and a row at a time, unit normals at the limits, and wrong calls.

#include "literal_height.h"
#include "test_support.h"
#include <heightmap/export/image_export.h>
#include <heightmap/formats/geotiff_writer.h>
#include <heightmap/formats/raw_writer.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/images/normal_map.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace heightmap;

// The copy takes its length from heights, not from the terrain, so heights must hold no more than
// width * height values. Row i starts at index i * width.
Terrain terrainOf(std::int32_t width, std::int32_t height, const std::vector<float>& heights)
{
    Terrain terrain = makeTerrain(width, height);
    std::memcpy(terrain.heights.get(), heights.data(), heights.size() * sizeof(float));
    return terrain;
}

// This is the square counterpart of terrainOf: heights holds n * n values, row after row, in the
// same layout, so one vector can feed both types.
HeightGrid gridOf(std::int32_t n, const std::vector<float>& heights)
{
    HeightGrid grid = makeHeightGrid(n);
    std::memcpy(grid.heights.get(), heights.data(), heights.size() * sizeof(float));
    return grid;
}

// Three routes to the same slope are compared with exact equality, not a tolerance: hornSlope on a
// terrain, hornSlope on a square grid, and slopeRow. A change to the arithmetic in one of them
// that moves a single bit fails here.
TEST(ImageUnits, SampleAndRowSlopesAgree)
{
    constexpr std::int32_t n = 9;
    std::vector<float> heights = literalHeights(n, 20.0f);
    // Index 10 is row 1, column 1, so the NaN is a neighbour of the corner sample 0 and of samples
    // inside the grid. The infinity sits on the last corner, row 8, column 8.
    heights[10] = std::numeric_limits<float>::quiet_NaN();
    heights[n * n - 1] = std::numeric_limits<float>::infinity();
    const Terrain terrain = terrainOf(n, n, heights);
    // The square grid's entry, which the mesh normals take, gives the same.
    const HeightGrid grid = gridOf(n, heights);
    for (const double zScale : {1.0, 2.5, 1e300}) {
        // The row buffer is kept for all values of i, so slopeRow has to overwrite old entries,
        // also with nullopt. Row 0 leaves a slope in column 1, and row 1 must clear it because its
        // own sample there is NaN.
        std::vector<std::optional<SurfaceSlope>> row(n);
        for (std::int32_t i = 0; i < n; ++i) {
            slopeRow(terrain, i, zScale, row);
            for (std::int32_t j = 0; j < n; ++j) {
                const std::optional<SurfaceSlope> one = hornSlope(terrain, i, j, zScale);
                const std::optional<SurfaceSlope> ofGrid = hornSlope(grid, i, j, zScale);
                const std::optional<SurfaceSlope>& inRow = row[static_cast<std::size_t>(j)];
                // These two checks are fatal because the block below dereferences inRow and ofGrid
                // after testing only one.
                ASSERT_EQ(one.has_value(), inRow.has_value()) << i << "," << j;
                ASSERT_EQ(one.has_value(), ofGrid.has_value()) << i << "," << j;
                // Only the sample's own height decides whether there is a slope. Sample (0, 0)
                // touches the NaN at (1, 1) and must still have one.
                EXPECT_EQ(one.has_value(),
                          std::isfinite(heights[static_cast<std::size_t>(i * n + j)]));
                if (one) {
                    EXPECT_EQ(one->east, inRow->east) << i << "," << j;
                    EXPECT_EQ(one->north, inRow->north) << i << "," << j;
                    EXPECT_EQ(one->east, ofGrid->east) << i << "," << j;
                    EXPECT_EQ(one->north, ofGrid->north) << i << "," << j;
                    // An infinite slope is accepted at the 1e300 scale, a NaN is not, since
                    // unitNormal has a defined result for infinite slopes.
                    EXPECT_FALSE(std::isnan(one->east) || std::isnan(one->north)) << zScale;
                }
            }
        }
    }
}

// The normal points against the slope: it is (-east, -north, 1) divided by its length. Computed
// literally, that division gives infinity over infinity for an infinite slope, and the squares of
// very large slopes overflow, so these cases need results that the plain formula cannot give.
TEST(ImageUnits, UnitNormalsStayUnitAtTheLimits)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double huge = std::numeric_limits<double>::max();
    struct Case {
        SurfaceSlope slope;
        UnitNormal expected;
    };
    // Two infinite components count as equally steep: (-inf, inf) gives (0.707, -0.707, 0). One
    // infinite component beside a zero takes the whole length, so (inf, 0) gives (-1, 0, 0).
    const Case cases[] = {
        {{0.0, 0.0}, {0.0, 0.0, 1.0}},
        {{inf, 0.0}, {-1.0, 0.0, 0.0}},
        {{0.0, -inf}, {0.0, 1.0, 0.0}},
        {{huge, huge}, {-std::sqrt(0.5), -std::sqrt(0.5), 0.0}},
        {{-inf, inf}, {std::sqrt(0.5), -std::sqrt(0.5), 0.0}},
    };
    for (const Case& c : cases) {
        const UnitNormal normal = unitNormal(c.slope);
        EXPECT_NEAR(normal.east, c.expected.east, 1e-15) << c.slope.east << ", " << c.slope.north;
        EXPECT_NEAR(normal.north, c.expected.north, 1e-15);
        EXPECT_NEAR(normal.up, c.expected.up, 1e-15);
        // The length is checked apart from the components. Squaring the rounded root of 0.5 twice
        // and adding can miss 1 by a few 1e-16, which the tolerance admits.
        EXPECT_NEAR(normal.east * normal.east + normal.north * normal.north + normal.up * normal.up,
                    1.0, 1e-15);
    }
}

// A wrong index, a buffer of the wrong size or a terrain without samples must throw
// std::invalid_argument, and the writers must do so before they create their output.
TEST(ImageUnits, WrongCallsAreRefused)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "out";
    const Terrain grid = terrainOf(3, 3, literalHeights(3, 10.0f));
    const Terrain empty;
    // Nine bytes are right for a normal row of three samples at three bytes each, so the call past
    // the last row is wrong in its index alone. The same nine are too many for shadeRow, which
    // takes one level per sample.
    std::vector<std::uint8_t> bytes(9);
    std::vector<std::optional<SurfaceSlope>> slopes(3);
    // The lambdas capture by reference and run in the loop below, so the terrains, buffers and
    // path must outlive this list.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"hornSlope past the last column", [&] { hornSlope(grid, 0, 3, 1.0); }},
        {"hornSlope above the first row", [&] { hornSlope(grid, -1, 0, 1.0); }},
        {"slopeRow past the last row", [&] { slopeRow(grid, 3, 1.0, slopes); }},
        {"slopeRow with two slopes", [&] { slopeRow(grid, 0, 1.0, std::span(slopes).first(2)); }},
        {"shadeRow with nine levels", [&] { shadeRow(grid, 0, bytes); }},
        {"normalRow with eight bytes",
         [&] { normalRow(grid, 0, 1.0, NormalConvention::openGl, std::span(bytes).first(8)); }},
        {"normalRow past the last row",
         [&] { normalRow(grid, 3, 1.0, NormalConvention::directX, bytes); }},
        {"hornSlope of no samples", [&] { hornSlope(empty, 0, 0, 1.0); }},
        {"writeRawLevels of no samples", [&] { writeRawLevels(path, empty, HeightRange{}); }},
        {"writeFloatGeoTiff of no samples", [&] { writeFloatGeoTiff(path, empty); }},
        {"writeImageFile of no samples",
         [&] { writeImageFile(path, ImageFormat::shadedRelief, empty, {}); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_THROW(call(), std::invalid_argument) << name;
    }
    // The three writer calls share this path, so one check after the loop covers them all.
    EXPECT_FALSE(std::filesystem::exists(path)) << "a file was written for a wrong call";
}

} // namespace

namespace {

// The height range is found in pieces that may run on several threads, and the result must be the
// same to the bit for 1, 3 and 8 threads.
TEST(ImageUnits, HeightRangeDoesNotDependOnTheThreadCount)
{
    // Over several of the scan's pieces of 2^20 samples: min and max keep
    // the first of 0 and -0, so the sign of a zero extreme tells whether the
    // pieces were joined in their order.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float fill;                                     // every other sample
        std::vector<std::pair<std::size_t, float>> set; // index, height
        std::optional<float> noData;
        float lowest;
        float highest;
        // This counts samples equal to the nodata value as well as NaN and infinities.
        std::size_t withoutData;
    };
    // The zeros of a pair lie in different pieces. In "highest 0 before -0" they are the last
    // sample of one piece and the first of the next. In the nodata case -50, NaN, inf and -inf
    // make 4 samples without data, leaving 3 and 4 as the extremes. With no data at all the range
    // is 0 to 0.
    const Case cases[] = {
        {"lowest -0 before 0", 7.0f, {{kPiece + 5, -0.0f}, {3 * kPiece, 0.0f}, {9, 8.5f}},
         std::nullopt, -0.0f, 8.5f, 0},
        {"lowest 0 before -0", 7.0f, {{kPiece + 5, 0.0f}, {3 * kPiece, -0.0f}}, std::nullopt,
         0.0f, 7.0f, 0},
        {"highest 0 before -0", -2.0f, {{2 * kPiece - 1, 0.0f}, {2 * kPiece, -0.0f}},
         std::nullopt, -2.0f, 0.0f, 0},
        {"highest -0 before 0", -2.0f, {{2, -0.0f}, {2 * kPiece + 7, 0.0f}}, std::nullopt,
         -2.0f, -0.0f, 0},
        {"nodata and not finite", 3.0f,
         {{0, -50.0f}, {kPiece, nan}, {kPiece + 1, inf}, {3 * kPiece + 2, -inf}, {17, 4.0f}},
         -50.0f, 3.0f, 4.0f, 4},
        {"nothing with data", nan, {}, std::nullopt, 0.0f, 0.0f, 3 * kPiece + kPiece / 2},
    };
    for (const Case& c : cases) {
        // Three and a half pieces make 3670016 samples, so the last piece is a short one, and 8
        // threads are more than there are pieces.
        std::vector<float> heights(3 * kPiece + kPiece / 2, c.fill);
        for (const auto& [index, height] : c.set) {
            heights[index] = height;
        }
        for (const unsigned threads : {1u, 3u, 8u}) {
            const HeightRange range = findHeightRange(heights, c.noData, threads);
            // The bits are compared because 0.0f == -0.0f is true, which would hide a wrong sign.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(range.lowest),
                      std::bit_cast<std::uint32_t>(c.lowest))
                << c.name << ", " << threads << " threads";
            EXPECT_EQ(std::bit_cast<std::uint32_t>(range.highest),
                      std::bit_cast<std::uint32_t>(c.highest))
                << c.name << ", " << threads << " threads";
            EXPECT_EQ(range.nonFiniteCount, c.withoutData) << c.name;
            EXPECT_EQ(range.finiteCount + range.nonFiniteCount, heights.size()) << c.name;
        }
    }
}

} // namespace

namespace {

TEST(ImageUnits, LevelRowsAgreeWithLevelsOneByOne)
{
    // levelRow takes the flat range and the span apart from heightLevel.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The row holds values that some of the ranges below exclude, such as -7 and 40 against the
    // flat range at 3.5, so both routes must also agree outside the range.
    const std::vector<float> heights = {-2.0f, 9.0f, 3.5f, -7.0f, 40.0f, nan, -0.0f, 2.2f, 8.999f};
    // In order these run from -7 to 40, from -2 to 40 because -7 is nodata, flat at 3.5, and 0 to
    // 0 with no finite sample.
    const HeightRange ranges[] = {
        findHeightRange(heights),
        findHeightRange(heights, -7.0f),
        findHeightRange(std::vector<float>{3.5f, 3.5f}),
        findHeightRange(std::vector<float>{nan}),
    };
    for (const HeightRange& range : ranges) {
        for (const ByteOrder order : {ByteOrder::bigEndian, ByteOrder::littleEndian}) {
            // The filler makes a byte that levelRow leaves unwritten show up as a mismatch.
            std::vector<std::uint8_t> bytes(2 * heights.size(), 0xAB);
            levelRow(heights, range, bytes, order);
            for (std::size_t j = 0; j < heights.size(); ++j) {
                const std::uint16_t level = heightLevel(heights[j], range);
                // Level 14641 is 0x3931: big-endian puts 0x39 at 2 * j and 0x31 after it,
                // little-endian the reverse.
                const std::size_t high = order == ByteOrder::bigEndian ? 2 * j : 2 * j + 1;
                const std::size_t low = order == ByteOrder::bigEndian ? 2 * j + 1 : 2 * j;
                EXPECT_EQ(bytes[high], level >> 8)
                    << range.lowest << " to " << range.highest << ", " << j;
                EXPECT_EQ(bytes[low], level & 0xFF)
                    << range.lowest << " to " << range.highest << ", " << j;
            }
        }
    }
    // Levels are rounded to the nearest, since cutting off the fraction would give 14640 here.
    EXPECT_EQ(heightLevel(3.5f, ranges[0]), 14641); // 10.5 / 47 * 65535 = 14640.6
    EXPECT_EQ(heightLevel(3.5f, ranges[1]), 8582);  // 5.5 / 42 * 65535 = 8582.1
    EXPECT_EQ(heightLevel(40.0f, ranges[1]), 65535);
    EXPECT_EQ(heightLevel(-7.0f, ranges[1]), 0) << "the nodata value";
    EXPECT_EQ(heightLevel(3.5f, ranges[2]), 0) << "a flat range gives 0";
}

} // namespace
