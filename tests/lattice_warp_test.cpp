// The warps' source coordinates from the anchored lattice: within the
// stated tolerance of exact PROJ at every sample, failing where PROJ fails,
// and a function of the place alone.

#include "reading/gdal/gdal_lattice_warp.h"
#include "terrain_fixture_suite.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

using namespace heightmap;

// The static SetUpTestSuite hides the base's, so the base's must be called explicitly. GDAL's
// drivers have to be registered before a test calls GDALDataset::Open, which otherwise finds no
// driver for the file.
class LatticeWarpFiles : public TerrainFixtureSuite {
  protected:
    static void SetUpTestSuite()
    {
        TerrainFixtureSuite::SetUpTestSuite();
        GDALAllRegister();
    }
};

// Gives a tile's sample window with one extra sample on each side: tileSize + 1 samples from edge
// to edge, plus two. Tiles are 180 / 2^level degrees wide and y counts from the south, so the
// north edge uses y + 1. Level 4, x 8, y 11 with 64 steps has side 11.25 and step 0.17578125,
// which puts the first sample at -90.17578125, 45.17578125 in a window of 67 by 67.
GridWindow tileWindow(int level, int x, int y, int tileSize)
{
    const double side = std::ldexp(180.0, -level);
    const double step = side / tileSize;
    return {-180.0 + x * side - step, -90.0 + (y + 1) * side + step, step, tileSize + 3,
            tileSize + 3};
}

struct LatticeCase {
    const char* terrain;
    int level, x, y, tileSize;
};

// UTM at the finest level (38 m steps on 30 m pixels) and coarser, and a
// UTM zone's far edge at the antimeridian, where the projection bends most.
const LatticeCase kLatticeCases[] = {
    {"jacksboro_utm.tif", 12, 2178, 2880, 256},      {"jacksboro_utm.tif", 14, 8714, 11522, 256},
    {"jacksboro_utm.tif", 10, 543, 720, 64},         {"jacksboro_utm.tif", 4, 8, 11, 64},
    {"antimeridian_utm60.tif", 13, 16383, 4298, 64}, {"antimeridian_utm.tif", 10, 0, 537, 64},
};

// sourcePlaces returns the interpolated coordinates together with the exact ones, so one call
// supplies both sides of the comparison.
TEST_F(LatticeWarpFiles, EverySampleIsWithinTheToleranceOfExactProj)
{
    for (const LatticeCase& c : kLatticeCases) {
        SCOPED_TRACE(std::string(c.terrain) + " " + std::to_string(c.level) + "/" +
                     std::to_string(c.x) + "/" + std::to_string(c.y));
        const std::unique_ptr<GDALDataset> dataset(
            GDALDataset::Open(path(c.terrain).c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(dataset);
        const SourcePlaces places =
            sourcePlaces(*dataset, tileWindow(c.level, c.x, c.y, c.tileSize), kAnchorEvery);
        // The loop below indexes the coordinate arrays by this count, so a wrong size ends the
        // test.
        ASSERT_EQ(places.x.size(), static_cast<std::size_t>((c.tileSize + 3) * (c.tileSize + 3)));
        double worst = 0.0;
        std::size_t placed = 0;
        for (std::size_t k = 0; k < places.x.size(); ++k) {
            // A coordinate that is not finite marks a place PROJ could not transform. The lattice
            // may neither invent a coordinate there nor lose one that exact PROJ finds.
            ASSERT_EQ(std::isfinite(places.x[k]), std::isfinite(places.exactX[k]))
                << "sample " << k;
            if (std::isfinite(places.exactX[k])) {
                ++placed;
                // The error is the larger of the two axis offsets in source pixels, not their
                // distance.
                worst = std::max({worst, std::abs(places.x[k] - places.exactX[k]),
                                  std::abs(places.y[k] - places.exactY[k])});
            }
        }
        // Without a placed sample worst would stay 0 and the tolerance check would pass without
        // testing anything.
        EXPECT_GT(placed, 0u);
        EXPECT_LE(worst, kLatticeTolerance);
        std::cout << c.terrain << " " << c.level << "/" << c.x << "/" << c.y << ": worst " << worst
                  << " source pixel over " << placed << " samples\n";
    }
}

// A sample's coordinates are its place's: the columns two tiles share and
// the rows of the tile below, bit for bit, the cells split or not.
TEST_F(LatticeWarpFiles, NeighboursShareTheirSamplesBitForBit)
{
    for (const LatticeCase& c : kLatticeCases) {
        SCOPED_TRACE(std::string(c.terrain) + " " + std::to_string(c.level));
        const std::unique_ptr<GDALDataset> dataset(
            GDALDataset::Open(path(c.terrain).c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(dataset);
        // Neighbouring windows overlap by three samples: the shared edge and one step on either
        // side of it.
        const int t = c.tileSize;
        const int n = t + 3;
        const SourcePlaces here =
            sourcePlaces(*dataset, tileWindow(c.level, c.x, c.y, t), kAnchorEvery);
        // For the level 13 case x is 16383, the last of 16384 columns, so this window starts
        // around 180 degrees and runs beyond it. The shared columns must still match there.
        const SourcePlaces east =
            sourcePlaces(*dataset, tileWindow(c.level, c.x + 1, c.y, t), kAnchorEvery);
        // Tile rows count from the south, so the tile below has the smaller y.
        const SourcePlaces south =
            sourcePlaces(*dataset, tileWindow(c.level, c.x, c.y - 1, t), kAnchorEvery);
        // Two NaNs count as equal whatever their bits. Everything else is compared byte for byte,
        // which is stricter than ==, because 0 and -0 differ.
        const auto same = [](double a, double b) {
            return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
        };
        for (int r = 0; r < n; ++r) {
            for (int j = 0; j < 3; ++j) {
                // Columns t, t + 1 and t + 2 here are columns 0, 1 and 2 of the eastern window.
                // With t = 64, column 65 is the shared edge and is column 1 there.
                const std::size_t a = static_cast<std::size_t>(r) * n + t + j;
                const std::size_t b = static_cast<std::size_t>(r) * n + j;
                ASSERT_TRUE(same(here.x[a], east.x[b]) && same(here.y[a], east.y[b]))
                    << "row " << r;
            }
        }
        for (int i = 0; i < 3; ++i) {
            for (int col = 0; col < n; ++col) {
                // Window rows run southwards, so the last three rows here are the first three of
                // the southern window.
                const std::size_t a = static_cast<std::size_t>(t + i) * n + col;
                const std::size_t b = static_cast<std::size_t>(i) * n + col;
                ASSERT_TRUE(same(here.x[a], south.x[b]) && same(here.y[a], south.y[b]))
                    << "column " << col;
            }
        }
    }
}

} // namespace

namespace {

// The average's cell corners in a projected CRS: the same lattice over
// OGR's transform, its offsets measured in the raster's pixels.
TEST_F(LatticeWarpFiles, CellCornersAreWithinTheToleranceOfExactProj)
{
    const std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(path("jacksboro_utm.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(dataset);
    double t[6];
    double toPixel[6];
    ASSERT_EQ(dataset->GetGeoTransform(t), CE_None);
    // The inverse turns projected coordinates into pixel positions, so that errors can be compared
    // with a tolerance stated in pixels.
    ASSERT_TRUE(GDALInvGeoTransform(t, toPixel));
    // The reference is copied because its axis order is changed next, and the dataset's own must
    // stay as it is.
    OGRSpatialReference crs(*dataset->GetSpatialRef());
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference degrees;
    degrees.importFromEPSG(4326);
    // Without this, EPSG:4326 takes latitude first, while the points below are passed with
    // longitude in x.
    degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&degrees, &crs));
    ASSERT_TRUE(transform);
    for (const LatticeCase& c : kLatticeCases) {
        // The transform and the pixel size belong to this one raster, so cases on other files do
        // not apply.
        if (std::string(c.terrain) != "jacksboro_utm.tif") {
            continue;
        }
        SCOPED_TRACE(c.level);
        const GridWindow w = tileWindow(c.level, c.x, c.y, c.tileSize);
        // cs and rs are parallel lists: entry k of both makes one point. Indices count steps from
        // -180 eastwards and from 90 southwards, and the half step moves from a sample to the
        // corner of its cell. The points are transformed in place, with success reported for each
        // point in ok.
        const ExactPlaces exact = [&](const std::vector<std::int64_t>& cs,
                                      const std::vector<std::int64_t>& rs, std::vector<double>& px,
                                      std::vector<double>& py, std::vector<int>& ok) {
            px.resize(cs.size());
            py.resize(cs.size());
            ok.assign(cs.size(), 0);
            for (std::size_t k = 0; k < cs.size(); ++k) {
                px[k] = -180.0 + (static_cast<double>(cs[k]) - 0.5) * w.step;
                py[k] = 90.0 - (static_cast<double>(rs[k]) - 0.5) * w.step;
            }
            transform->Transform(cs.size(), px.data(), py.data(), nullptr, ok.data());
        };
        // This converts a difference between two positions, so the constant terms toPixel[0] and
        // toPixel[3] cancel and are left out.
        const auto pixels = [&](double dx, double dy) {
            return std::max(std::abs(toPixel[1] * dx + toPixel[2] * dy),
                            std::abs(toPixel[4] * dx + toPixel[5] * dy));
        };
        // Rounding recovers the whole lattice index from degrees that carry rounding error. At
        // level 4, x 8, y 11 the window starts at column 511 and row 255. A row of n samples has n
        // + 1 cell corners, hence the added ones.
        const LatticeWindow window{std::llround((w.west + 180.0) / w.step),
                                   std::llround((90.0 - w.north) / w.step), w.columns + 1,
                                   w.rows + 1};
        const LatticePlaces places = anchoredPlaces(window, kAnchorEvery, exact, pixels);
        // With an anchor at each step nothing is left to interpolate, so this run serves as the
        // reference.
        const LatticePlaces exactly = anchoredPlaces(window, 1, exact, pixels);
        double worst = 0.0;
        for (std::size_t k = 0; k < places.x.size(); ++k) {
            // Both runs must fail at the same corners, and failed corners are left out of the
            // error.
            ASSERT_EQ(places.done[k], exactly.done[k]) << "corner " << k;
            if (exactly.done[k] != 0) {
                worst =
                    std::max(worst, pixels(places.x[k] - exactly.x[k], places.y[k] - exactly.y[k]));
            }
        }
        EXPECT_LE(worst, kLatticeTolerance);
        std::cout << "corners at level " << c.level << ": worst " << worst << " pixel\n";
    }
}

} // namespace
