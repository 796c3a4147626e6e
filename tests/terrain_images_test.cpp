// The image units on terrains that the square heightmap file never gives:
// rectangles (rows and columns not to be swapped), sample spacing other than
// 1 x 1, and a nodata value. Checked against a literal evaluation.

#include "png_decode.h"
#include "rough_terrain.h"
#include "test_support.h"
#include <heightmap/core/terrain.h>
#include <heightmap/export/image_export.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/images/normal_map.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

// A finite number, so a sample holding it is a hole only where the terrain's noData is set to it;
// without that the same sample is a height like any other. Tests therefore set both the samples
// and the terrain's noData.
constexpr float kNoData = -9999.0f;

// Calls heightAt once per sample, row by row from the north, and stores row i, column j at i *
// width + j. Spacing and noData stay as makeTerrain leaves them, so callers that need others
// assign them afterwards.
Terrain terrainOf(std::int32_t width, std::int32_t height,
                  const std::function<float(int row, int column)>& heightAt)
{
    Terrain terrain = makeTerrain(width, height);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            terrain.samples()[static_cast<std::size_t>(i * width + j)] = heightAt(i, j);
        }
    }
    return terrain;
}

// Rough and lopsided: any swap of rows and columns or of dx and dy shows.
Terrain roughTerrain(std::int32_t width, std::int32_t height, unsigned seed)
{
    // The generator is made anew from the seed and takes its draws in sample order, so equal
    // arguments give equal heights. NodataIsLikeNotFinite depends on this: it builds the same map
    // three times and changes only some samples.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
    return terrainOf(width, height, [&](int i, int j) {
        // Southwards the ground rises by a steady 3 per row, eastwards by j * j / 2, which gets
        // steeper with the column: 0.5 from column 0 to 1, 5.5 from column 5 to 6. The noise moves
        // each sample by at most 4.
        return 3.0f * static_cast<float>(i) + 0.5f * static_cast<float>(j * j) + noise(random);
    });
}

// Horn's slope written out sample by sample from (row, column), the border
// repeated and a neighbour without data taken as the centre.
std::optional<SurfaceSlope> literalSlope(const Terrain& t, int i, int j, double zScale)
{
    // Clamping the indices is what repeats the border. On a ramp of 2 per column, column 0 has
    // itself as its western neighbour, so the weighted difference is 4 * 2 = 8, and over 8 * dx
    // with dx = 1 that gives 1, half the true slope.
    const auto at = [&](int r, int c) {
        r = std::clamp(r, 0, t.height - 1);
        c = std::clamp(c, 0, t.width - 1);
        return t.samples()[static_cast<std::size_t>(r) * static_cast<std::size_t>(t.width) +
                           static_cast<std::size_t>(c)];
    };
    const float centre = at(i, j);
    // This must come before z is used: z falls back to the centre for a missing neighbour, so the
    // centre has to be a real height. A centre without data has no slope at all.
    if (!hasData(centre, t.noData)) {
        return std::nullopt;
    }
    // Heights are widened to double before the scale is applied. A neighbour without data adds no
    // rise of its own, so the rim of a hole is not shaded as a cliff down to -9999 or turned into
    // NaN.
    const auto z = [&](int di, int dj) {
        const float h = at(i + di, j + dj);
        return static_cast<double>(hasData(h, t.noData) ? h : centre) * zScale;
    };
    // The weights 1, 2, 1 add up to 4 and the two columns lie 2 * dx apart, hence the divisor 8 *
    // dx. The test compares the result exactly, so a rearrangement that rounds differently could
    // make it fail.
    const double east =
        ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) / (8.0 * t.dx);
    const double south =
        ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) / (8.0 * t.dy);
    // Row numbers grow southwards, so the difference between the rows is the slope to the south;
    // its sign is turned to give the slope to the north.
    return SurfaceSlope{east, -south};
}

// The cosine between the light and the surface normal (-east, -north, 1), scaled to 0..255. Flat
// ground gives 255 * sqrt(1/2) = 180.3, so 180. A sample without a slope gives 0, the same level
// as ground turned away from the light.
std::uint8_t literalShade(const std::optional<SurfaceSlope>& slope)
{
    if (!slope) {
        return 0;
    }
    // The light from azimuth 315 and altitude 45 degrees: (-1/2, 1/2, sqrt(1/2)).
    const double lit = (0.5 * slope->east - 0.5 * slope->north + std::sqrt(0.5)) /
                       std::sqrt(1.0 + slope->east * slope->east + slope->north * slope->north);
    // The clamp comes before the rounding because a negative value would wrap round in the
    // unsigned byte: an east slope of -2 gives -1 + 0.707 above the line, and must end as 0. Both
    // vectors have length 1, so the upper end cannot pass 255.
    return static_cast<std::uint8_t>(std::lround(255.0 * std::max(0.0, lit)));
}

// The whole relief as one byte per sample, in the order of the samples, so that byte k belongs to
// sample k. shadeRow gets the terrain and a row number, and a span of exactly that row's width to
// write to.
std::vector<std::uint8_t> shadedRows(const Terrain& terrain, double zScale = 1.0)
{
    std::vector<std::uint8_t> image(terrain.sampleCount());
    for (int i = 0; i < terrain.height; ++i) {
        shadeRow(terrain, i,
                 std::span(image).subspan(static_cast<std::size_t>(i * terrain.width),
                                          static_cast<std::size_t>(terrain.width)),
                 zScale);
    }
    return image;
}

// The same for the normal map with three bytes per sample: sample k has bytes 3 * k to 3 * k + 2.
// The tests that index into the result rely on this layout.
std::vector<std::uint8_t> normalRows(const Terrain& terrain, double zScale = 1.0)
{
    std::vector<std::uint8_t> image(3 * terrain.sampleCount());
    for (int i = 0; i < terrain.height; ++i) {
        normalRow(terrain, i, zScale, NormalConvention::openGl,
                  std::span(image).subspan(static_cast<std::size_t>(3 * i * terrain.width),
                                           static_cast<std::size_t>(3 * terrain.width)));
    }
    return image;
}

struct Shape {
    std::int32_t width;
    std::int32_t height;
    double dx;
    double dy;
};

TEST(TerrainImages, RectanglesAndSpacingMatchTheLiteralSlopes)
{
    // Each rectangle comes both wide and high, so that a swapped width and height cannot pass, and
    // two of the shapes have dx unlike dy, so that swapped spacings cannot either.
    const Shape shapes[] = {{7, 5, 1.0, 1.0}, {5, 7, 1.0, 1.0}, {7, 5, 2.0, 0.5}, {5, 7, 30.0, 90.0}};
    for (const Shape& shape : shapes) {
        Terrain terrain = roughTerrain(shape.width, shape.height, 11);
        terrain.dx = shape.dx;
        terrain.dy = shape.dy;
        // The vertical scale of 2 has to be the same here, in slopeRow and in literalSlope, as the
        // three results are compared with each other.
        const std::vector<std::uint8_t> relief = shadedRows(terrain, 2.0);
        std::vector<std::optional<SurfaceSlope>> slopes(static_cast<std::size_t>(shape.width));
        for (int i = 0; i < shape.height; ++i) {
            slopeRow(terrain, i, 2.0, slopes);
            for (int j = 0; j < shape.width; ++j) {
                const std::optional<SurfaceSlope> expected = literalSlope(terrain, i, j, 2.0);
                const std::optional<SurfaceSlope>& slope = slopes[static_cast<std::size_t>(j)];
                const std::string where = std::to_string(shape.width) + "x" +
                                          std::to_string(shape.height) + " at " +
                                          std::to_string(i) + "," + std::to_string(j);
                // An assertion and not an expectation, because the lines below dereference both
                // slopes. The map has no holes, so each sample must have one.
                ASSERT_TRUE(slope && expected) << where;
                // Exact equality of doubles: slopeRow has to agree with the literal formula to the
                // last bit, not merely closely.
                EXPECT_EQ(slope->east, expected->east) << where;
                EXPECT_EQ(slope->north, expected->north) << where;
                EXPECT_EQ(relief[static_cast<std::size_t>(i * shape.width + j)],
                          literalShade(expected))
                    << where;
            }
        }
    }
}

TEST(TerrainImages, SlopeIsRiseOverTheSpacing)
{
    // The relief of a plane tilted east with dx = 2 is that of half the tilt
    // with dx = 1; the same northwards with dy.
    struct Case {
        const char* name;
        std::function<float(int, int)> steep;
        std::function<float(int, int)> gentle;
        double dx;
        double dy;
    };
    // In each case the steep rise divided by the spacing is the gentle rise: 3 / 2 = 1.5, -8 / 4 =
    // -2, and -1 / 0.5 = -2, where a spacing below 1 makes the slope steeper. The spacings are
    // powers of two, so the division is exact in binary and the images can be compared byte for
    // byte.
    const Case cases[] = {
        {"east, dx 2", [](int, int j) { return 3.0f * j; }, [](int, int j) { return 1.5f * j; }, 2.0, 1.0},
        {"west, dx 4", [](int, int j) { return -8.0f * j; }, [](int, int j) { return -2.0f * j; }, 4.0, 1.0},
        {"south, dy 2", [](int i, int) { return 3.0f * i; }, [](int i, int) { return 1.5f * i; }, 1.0, 2.0},
        {"north, dy 0.5", [](int i, int) { return -1.0f * i; }, [](int i, int) { return -2.0f * i; }, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        Terrain spaced = terrainOf(9, 6, c.steep);
        spaced.dx = c.dx;
        spaced.dy = c.dy;
        const Terrain unit = terrainOf(9, 6, c.gentle);
        EXPECT_EQ(shadedRows(spaced), shadedRows(unit)) << c.name;
        EXPECT_EQ(normalRows(spaced), normalRows(unit)) << c.name;
        // And the spacing is not ignored: the steep plane on unit spacing differs.
        EXPECT_NE(shadedRows(terrainOf(9, 6, c.steep)), shadedRows(unit)) << c.name;
    }
}

TEST(TerrainImages, NodataIsLikeNotFinite)
{
    // A lake of nodata and a NaN: the same images as the map with NaN in the
    // lake, which the square grid's tests pin, but for the counts' wording.
    Terrain withNoData = roughTerrain(8, 6, 5);
    withNoData.noData = kNoData;
    Terrain withNaN = roughTerrain(8, 6, 5);
    // On a map 8 wide, 9, 10, 17 and 18 are rows 1 and 2 of columns 1 and 2, a lake with land
    // around it; 40 is row 5, column 0, a corner where the hole meets the repeated border.
    for (const std::size_t k : {9u, 10u, 17u, 18u, 40u}) {
        withNoData.samples()[k] = kNoData;
        withNaN.samples()[k] = std::numeric_limits<float>::quiet_NaN();
    }
    // The last corner is infinite in both maps, so the map with a nodata value also has a hole of
    // the other kind. That makes 6 samples without data and leaves 42 of the 48.
    withNoData.samples()[47] = withNaN.samples()[47] = std::numeric_limits<float>::infinity();

    const HeightRange range = findHeightRange(withNoData.samples(), withNoData.noData);
    const HeightRange nanRange = findHeightRange(withNaN.samples());
    EXPECT_EQ(range.finiteCount, 42u);
    EXPECT_EQ(range.nonFiniteCount, 6u);
    EXPECT_EQ(range.lowest, nanRange.lowest) << "the nodata value is no height";
    EXPECT_EQ(range.highest, nanRange.highest);
    EXPECT_GT(range.lowest, kNoData);
    EXPECT_EQ(heightLevel(kNoData, range), 0);
    EXPECT_EQ(heightLevel(range.highest, range), 65535);

    for (int i = 0; i < 6; ++i) {
        // Two bytes per sample, 8 samples to a row.
        std::vector<std::uint8_t> levels(16);
        std::vector<std::uint8_t> nanLevels(16);
        levelRow(withNoData.row(i), range, levels);
        levelRow(withNaN.row(i), nanRange, nanLevels);
        EXPECT_EQ(levels, nanLevels) << "row " << i;
    }
    const std::vector<std::uint8_t> relief = shadedRows(withNoData);
    EXPECT_EQ(relief, shadedRows(withNaN));
    EXPECT_EQ(normalRows(withNoData), normalRows(withNaN));
    EXPECT_EQ(relief[9], 0);
    const std::vector<std::uint8_t> normals = normalRows(withNoData);
    // Bytes 27 to 29 are sample 9, inside the lake. A hole is drawn as level ground: the sideways
    // parts are 0, in the middle of the byte range at 128, and the upward part is 1, at 255.
    EXPECT_EQ((std::vector<std::uint8_t>(normals.begin() + 27, normals.begin() + 30)),
              (std::vector<std::uint8_t>{128, 128, 255}));

    // Without the nodata value the same samples are heights: the images differ.
    Terrain asHeights = roughTerrain(8, 6, 5);
    for (const std::size_t k : {9u, 10u, 17u, 18u, 40u}) {
        asHeights.samples()[k] = kNoData;
    }
    EXPECT_NE(shadedRows(asHeights), relief);
}

TEST(TerrainImages, ReportLines)
{
    struct Case {
        Shape shape;
        std::optional<float> noData;
        ImageFormat format;
        std::vector<std::string> lines;
    };
    // The wording of the last line depends on two things: "No data" replaces "Not finite" once the
    // terrain has a nodata value, and its ending tells what the format does with holes. The count
    // takes in both kinds, so the cases with a nodata value say 2 samples, one NaN and one nodata.
    const Case cases[] = {
        {{7, 5, 1, 1}, std::nullopt, ImageFormat::grayscalePng,
         {"Wrote out (7x5, 16-bit grayscale)", "Heights: 1 to 35", "Not finite: 1 samples, made transparent"}},
        {{5, 7, 1, 1}, kNoData, ImageFormat::floatGeoTiff,
         {"Wrote out (5x7, 32-bit float GeoTIFF)", "Heights: 1 to 35", "No data: 2 samples, kept as they are"}},
        {{5, 7, 1, 1}, kNoData, ImageFormat::normalMap,
         {"Wrote out (5x7, normal map, OpenGL)", "Heights: 1 to 35", "No data: 2 samples, made transparent"}},
        {{5, 7, 1, 1}, kNoData, ImageFormat::rawLevels,
         {"Wrote out (5x7, 16-bit raw little-endian)", "Heights: 1 to 35", "No data: 2 samples, written as 0"}},
    };
    for (const Case& c : cases) {
        // Heights count up from 1 in sample order, to 35 in both shapes. The holes at samples 3
        // and 4 take out the heights 4 and 5 only, so the reported range stays 1 to 35.
        Terrain terrain = terrainOf(c.shape.width, c.shape.height, [&](int i, int j) {
            return static_cast<float>(i * c.shape.width + j + 1);
        });
        terrain.noData = c.noData;
        terrain.samples()[3] = std::numeric_limits<float>::quiet_NaN();
        if (c.noData) {
            terrain.samples()[4] = *c.noData;
        }
        const HeightRange range = findHeightRange(terrain.samples(), terrain.noData);
        const std::vector<std::string> lines = imageReport("out", c.format, {}, terrain, range);
        EXPECT_EQ(lines, c.lines) << c.lines.front();
    }
    // With no sample left there is no lowest or highest height to print, and the report has to say
    // so in words.
    Terrain empty = terrainOf(3, 2, [](int, int) { return kNoData; });
    empty.noData = kNoData;
    EXPECT_EQ(imageReport("out", ImageFormat::shadedRelief, {}, empty,
                          findHeightRange(empty.samples(), empty.noData)),
              (std::vector<std::string>{"Wrote out (3x2, 8-bit shaded relief)",
                                        "Heights: none with data",
                                        "No data: 6 samples, made transparent"}));
}

TEST(TerrainImages, PngsOfARectangleAreWideAndLow)
{
    TemporaryDirectory dir;
    Terrain terrain = roughTerrain(7, 3, 2);
    terrain.noData = kNoData;
    // Row 1, column 1: one hole off the border, which is enough to give the written PNGs an alpha
    // channel.
    terrain.samples()[8] = kNoData;
    const HeightRange range = findHeightRange(terrain.samples(), terrain.noData);
    for (const ImageFormat format :
         {ImageFormat::grayscalePng, ImageFormat::shadedRelief, ImageFormat::normalMap}) {
        const std::string path = dir.path() / "map.png";
        const ImageWriteResult written = writeImageFile(path, format, terrain, {});
        ASSERT_TRUE(written.written == WriteStatus::written) << written.written.reason();
        EXPECT_EQ(written.range.nonFiniteCount, 1u);
        const std::optional<DecodedPng> png = decodePng(path);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, 7u);
        EXPECT_EQ(png->height, 3u);
        // The step from pixel to pixel is taken from the file, because the alpha channel widens
        // it: 2 values for gray and 4 for colour. Only the first value of each pixel is compared
        // here, the gray level or the normal's first component.
        const std::size_t channels = static_cast<std::size_t>(png->channels);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 7; ++j) {
                const std::size_t k = static_cast<std::size_t>(i * 7 + j);
                const std::uint16_t pixel = png->pixels[k * channels];
                if (format == ImageFormat::grayscalePng) {
                    EXPECT_EQ(pixel, heightLevel(terrain.samples()[k], range)) << i << "," << j;
                } else if (format == ImageFormat::shadedRelief) {
                    EXPECT_EQ(pixel, shadedRows(terrain)[k]) << i << "," << j;
                } else {
                    EXPECT_EQ(pixel, normalRows(terrain)[3 * k]) << i << "," << j;
                }
            }
        }
    }
}

// matplotlib's USGS DEM of the Jacksboro fault (403 x 344), with a lake of
// the nodata value and a ring of NaN cut in it.
Terrain jacksboroWithHoles()
{
    // A file that cannot be opened or read in full is recorded as a failure with EXPECT, since the
    // ASSERT macros return without a value and cannot stand in a function that returns a Terrain.
    // The function then goes on, hence the check for null before reading.
    Terrain terrain = makeTerrain(403, 344);
    std::FILE* file = std::fopen(JACKSBORO_F32_PATH, "rb");
    EXPECT_NE(file, nullptr) << JACKSBORO_F32_PATH;
    if (file != nullptr) {
        EXPECT_EQ(std::fread(terrain.heights.get(), sizeof(float), terrain.sampleCount(), file),
                  terrain.sampleCount());
        std::fclose(file);
    }
    terrain.noData = kNoData;
    for (int i = 0; i < terrain.height; ++i) {
        for (int j = 0; j < terrain.width; ++j) {
            float& h = terrain.samples()[static_cast<std::size_t>(i * terrain.width + j)];
            // The squared distance from row 200, column 100, which avoids a root: 900 to 1600 is a
            // ring between radius 30 and 40. The rectangle in rows 40 to 89 lies clear of it and
            // holds 50 * 80 = 4000 samples.
            const int ring = (i - 200) * (i - 200) + (j - 100) * (j - 100);
            if (i >= 40 && i < 90 && j >= 250 && j < 330) {
                h = kNoData;
            } else if (ring >= 900 && ring < 1600) {
                h = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
    return terrain;
}

// A rough map whose valleys below 350 are holes: ragged edges, single samples.
Terrain roughWithHoles()
{
    constexpr std::int32_t n = 300;
    const std::vector<float> heights = roughHeights(n, 21);
    // Holes here are infinite and no nodata value is set. Together with the nodata and NaN of the
    // other map, HolesAreTransparentAndDataOpaque thus meets every kind of hole.
    Terrain terrain = terrainOf(n, n, [&](int i, int j) {
        const float h = heights[static_cast<std::size_t>(i * n + j)];
        return h < 350.0f ? std::numeric_limits<float>::infinity() : h;
    });
    return terrain;
}

// Read in binary, so that no line ending is translated. A file that cannot be opened gives an
// empty string, and two such would compare equal, so the writes have to be checked before the
// bytes are.
std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TerrainImages, HolesAreTransparentAndDataOpaque)
{
    TemporaryDirectory dir;
    const std::pair<const char*, Terrain (*)()> maps[] = {{"jacksboro", jacksboroWithHoles},
                                                          {"rough", roughWithHoles}};
    struct Kind {
        ImageFormat format;
        int bitDepth;
        int colorType; // with alpha
        std::size_t colourChannels;
    };
    const Kind kinds[] = {{ImageFormat::grayscalePng, 16, PNG_COLOR_TYPE_GRAY_ALPHA, 1},
                          {ImageFormat::shadedRelief, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 1},
                          {ImageFormat::normalMap, 8, PNG_COLOR_TYPE_RGB_ALPHA, 3}};
    for (const auto& [name, make] : maps) {
        const Terrain terrain = make();
        const HeightRange range = findHeightRange(terrain.samples(), terrain.noData);
        // Guards the test itself: with almost no holes, or almost no land, the comparisons below
        // would pass without showing much.
        ASSERT_GT(range.nonFiniteCount, terrain.sampleCount() / 50) << name;
        ASSERT_GT(range.finiteCount, terrain.sampleCount() / 2) << name;
        const std::vector<std::uint8_t> relief = shadedRows(terrain);
        const std::vector<std::uint8_t> normals = normalRows(terrain);
        for (const Kind& kind : kinds) {
            const std::string path = dir.path() / "holes.png";
            const ImageWriteResult written = writeImageFile(path, kind.format, terrain, {1.0, false, 1});
            ASSERT_TRUE(written.written == WriteStatus::written) << written.written.reason();
            const std::optional<DecodedPng> png = decodePng(path);
            ASSERT_TRUE(png) << name;
            EXPECT_EQ(png->colorType, kind.colorType) << name;
            EXPECT_EQ(png->bitDepth, kind.bitDepth) << name;
            const std::vector<std::uint16_t> alpha = alphaOf(*png);
            const DecodedPng colour = colourOnly(*png);
            ASSERT_EQ(alpha.size(), terrain.sampleCount());
            const std::uint16_t opaque = kind.bitDepth == 16 ? 65535 : 255;
            // Mismatches are counted and reported once per image, as an expectation for each of
            // more than a hundred thousand pixels could flood the output.
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < terrain.sampleCount(); ++k) {
                const bool data = hasData(terrain.samples()[k], terrain.noData);
                wrong += alpha[k] != (data ? opaque : 0);
                // The colour is what it is without alpha.
                for (std::size_t c = 0; c < kind.colourChannels; ++c) {
                    // The alpha is already taken out of colour, so the step is the number of
                    // colour channels alone: the second component of sample 2 in a normal map is
                    // at 2 * 3 + 1 = 7, the same place as in normals.
                    const std::uint16_t value = colour.pixels[k * kind.colourChannels + c];
                    const std::uint16_t expected =
                        kind.format == ImageFormat::grayscalePng
                            ? heightLevel(terrain.samples()[k], range)
                            : (kind.format == ImageFormat::shadedRelief ? relief[k]
                                                                        : normals[3 * k + c]);
                    wrong += value != expected;
                }
            }
            EXPECT_EQ(wrong, 0u) << name << ", format " << static_cast<int>(kind.format);
            // The same bytes on several threads.
            const std::string several = dir.path() / "several.png";
            // Only the last option differs from the first write, 7 in place of 1. Dividing the
            // work must not show in the file, down to the compressed bytes.
            ASSERT_TRUE(writeImageFile(several, kind.format, terrain, {1.0, false, 7}).written ==
                        WriteStatus::written);
            EXPECT_EQ(bytesOf(several), bytesOf(path)) << name;
        }
    }
}

TEST(TerrainImages, MapsWithoutHolesHaveNoAlpha)
{
    TemporaryDirectory dir;
    Terrain terrain = roughTerrain(40, 30, 8);
    terrain.noData = kNoData; // declared, but no sample has it
    // The plain types, without alpha: the channel has to follow from holes found in the samples,
    // not from a nodata value being declared.
    const std::pair<ImageFormat, int> kinds[] = {{ImageFormat::grayscalePng, PNG_COLOR_TYPE_GRAY},
                                                 {ImageFormat::shadedRelief, PNG_COLOR_TYPE_GRAY},
                                                 {ImageFormat::normalMap, PNG_COLOR_TYPE_RGB}};
    for (const auto& [format, colorType] : kinds) {
        const std::string path = dir.path() / "whole.png";
        ASSERT_TRUE(writeImageFile(path, format, terrain, {}).written == WriteStatus::written);
        const std::optional<DecodedPng> png = decodePng(path);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->colorType, colorType);
    }
}

} // namespace
