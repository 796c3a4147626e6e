// The terrain reader's parts that need no fixture rasters: the refusal of
// the fuzzer's costly files (kept in tests/fuzz), the windows a
// raster is read in, and the spacing line.

#include "scoped_gdal_option.h"

#include "reading/gdal/gdal_sample_reader.h"
#include <heightmap/reading/terrain_reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

// Found by fuzzing: a few hundred bytes of TIFF whose blocks interleave
// thousands of bands, for which GDAL would reserve gigabytes before failing.
TEST(TerrainReader, RefusesBlocksThatCostFarMoreThanTheSamples)
{
    const std::string folder = std::string(READER_FUZZ_DIR) + "/regressions/terrain_reader";
    const struct {
        std::string file;
        std::string cause;
    } cases[] = {
        {"interleaved-12033-bands.tif",
         "each block of 65287x1 samples interleaves 12033 bands: 3.1 GB to decode for 326435 samples"},
        {"interleaved-65025-bands.tif",
         "each block of 2064x16 samples interleaves 65025 bands: 8.6 GB to decode for 1778 samples"},
    };
    for (const auto& c : cases) {
        const std::string file = folder + "/" + c.file;
        ::testing::internal::CaptureStderr();
        const TerrainReadResult read = readTerrain(file, {});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(read.terrain);
        EXPECT_EQ(read.error, "Too costly to read: " + file + " (" + c.cause + ")");
    }
}

// Found by fuzzing: files of a few hundred bytes declaring huge rasters, for
// which a GDAL driver reserves (but never touches) gigabytes on opening them:
// a byte a pixel of an RLE BMP, a scanline of a CTable2 grid. The reader
// passes on the refusal that follows, at the cost of an open, where those
// drivers are asked for; by default they stay shut. Kept out of the fuzzer's
// replay, whose malloc limit counts the reservation.
TEST(TerrainReader, RefusesRastersThatGdalReservesMemoryForOnOpening)
{
    const std::string folder = std::string(READER_FUZZ_DIR) + "/reservations/";
    const struct {
        std::string file, drivers, before, after; // the error around the path
    } cases[] = {
        {"rle-bmp-134m-rows.bmp", "BMP", "Not a terrain file: ",
         " (The BMP file is probably corrupted or too large. Image width = 2)"},
        {"ctable2-222776912-columns", "CTable2", "Too large: ",
         " is 222776912x662026, more than 2147483647 samples"},
        {"rle-bmp-134m-rows.bmp", "", "Not a terrain file: ",
         " (GDAL's BMP driver is not among the elevation formats read; HEIGHTMAP_GDAL_DRIVERS=BMP adds it)"},
        {"ctable2-222776912-columns", "", "Not a terrain file: ",
         " (GDAL's CTable2 driver is not among the elevation formats read; HEIGHTMAP_GDAL_DRIVERS=CTable2 adds "
         "it)"},
    };
    for (const auto& c : cases) {
        const ScopedGdalOption drivers("HEIGHTMAP_GDAL_DRIVERS", c.drivers.c_str());
        const std::string file = folder + c.file;
        ::testing::internal::CaptureStderr();
        const TerrainReadResult read = readTerrain(file, {});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(read.terrain);
        EXPECT_EQ(read.error, c.before + file + c.after);
    }
}

// Windows cover the raster once, in row-major order, offsets in 64 bits: a
// column of 2^31 - 1 samples ends where it should.
TEST(RasterWindows, CoverTheRasterOnceInOrder)
{
    const std::int64_t most = 2147483647;
    const struct {
        std::int64_t width, height, blockWidth, blockHeight;
    } cases[] = {{1, most, 1, 1},   {1, most, 128, 128}, {8193, 8193, 256, 256},
                 {5, 3, 100000, 100000}, {1100, 700, 1100, 3}, {7, 254, 2064, 16}};
    for (const auto& c : cases) {
        const std::vector<RasterWindow> windows = rasterWindows(c.width, c.height, c.blockWidth, c.blockHeight);
        std::int64_t covered = 0;
        std::int64_t row = 0;
        std::int64_t column = 0;
        for (const RasterWindow& w : windows) {
            ASSERT_EQ(w.row, row) << c.width << "x" << c.height;
            ASSERT_EQ(w.column, column) << c.width << "x" << c.height;
            ASSERT_GT(w.rows, 0);
            ASSERT_GT(w.columns, 0);
            ASSERT_LE(w.column + w.columns, c.width);
            ASSERT_LE(w.row + w.rows, c.height);
            ASSERT_LE(w.rows * w.columns, std::max<std::int64_t>(std::int64_t{1} << 18, c.blockWidth * c.blockHeight));
            covered += w.rows * w.columns;
            column += w.columns;
            if (column == c.width) {
                column = 0;
                row += w.rows;
            }
        }
        EXPECT_EQ(row, c.height);
        EXPECT_EQ(covered, c.width * c.height);
    }
}

// One decimal from a metre up, as always; below it enough digits to be true
// (pixels of 1e-7 degrees are millimetres, not "0.0").
TEST(SpacingReport, PrintsDigitsEnoughToBeTrue)
{
    const struct {
        double dx, dy;
        std::string line;
    } cases[] = {
        {74.573, 92.475, "Spacing: 74.6 x 92.5 m at latitude 60.25 (from degrees)"},
        {1.0, 2439.14, "Spacing: 1.0 x 2439.1 m at latitude 60.25 (from degrees)"},
        {0.0079, 0.0111, "Spacing: 0.0079 x 0.011 m at latitude 60.25 (from degrees)"},
        {0.54, 0.099, "Spacing: 0.54 x 0.099 m at latitude 60.25 (from degrees)"},
    };
    for (const auto& c : cases) {
        Terrain t = makeTerrain(1, 1);
        t.dx = c.dx;
        t.dy = c.dy;
        t.georeference.degreesLatitude = 60.25;
        EXPECT_EQ(spacingReport(t), c.line);
    }
}

} // namespace
