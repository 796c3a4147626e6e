// The tiler's reading stage on real DEMs (tests/terrain_fixtures.py): tile
// grids against the gdalwarp command line, edges shared bit for bit, holes
// and the outside reported as no data and filled by the tiles stage, the
// refusals, the pyramid's depth.

#include "terrain_fixture_suite.h"
#include "test_support.h"

#include "reading/gdal/anchored_lattice.h"
#include "reading/gdal/gdal_lattice_warp.h"
#include "reading/tile_source.h"
#include "tiles/pyramid_plan.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace heightmap;

class TileSourceFiles : public TerrainFixtureSuite {
  protected:
    static void SetUpTestSuite()
    {
        TerrainFixtureSuite::SetUpTestSuite();
        GDALAllRegister();
    }
};

const char* gdalName(Resampling resampling)
{
    switch (resampling) {
    case Resampling::nearest: return "near";
    case Resampling::bilinear: return "bilinear";
    case Resampling::cubic: return "cubic";
    case Resampling::average: return "average";
    }
    return "near";
}

// The grid as the gdalwarp command line warps it, run after run (each over
// its columns), NaN for no data.
std::vector<float> gdalwarpGrid(const std::string& terrain, const std::vector<TileWarp>& warps, int samples,
                                const std::filesystem::path& folder)
{
    std::vector<float> grid(static_cast<std::size_t>(samples) * samples);
    for (const TileWarp& warp : warps) {
        const std::string out = (folder / "gdalwarp.tif").string();
        std::filesystem::remove(out);
        std::vector<std::string> arguments = warp.arguments;
        arguments.insert(arguments.begin(), {GDALWARP_PATH, "-q"});
        arguments.insert(arguments.end(), {terrain, out});
        const ProcessResult run = runProcess(GDALWARP_PATH, arguments);
        if (run.status != 0) {
            throw std::runtime_error("gdalwarp failed: " + run.err);
        }
        GDALDatasetH dataset = GDALOpen(out.c_str(), GA_ReadOnly);
        const CPLErr read = GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, warp.columns, samples,
                                         grid.data() + warp.firstColumn, warp.columns, samples, GDT_Float32, 0,
                                         static_cast<int>(samples * sizeof(float)));
        GDALClose(dataset);
        if (read != CE_None) {
            throw std::runtime_error("gdalwarp's grid does not read");
        }
    }
    return grid;
}

// The average as tile_source.h defines it, worked out again cell by cell:
// each cell's four corners transformed on their own, the box of them in the
// pixels of `terrain` opened at `overview`, the valid pixels under it
// weighted by their area within it. NaN for none.
std::vector<float> cellMeans(const std::string& terrain, int overview, const TileGridPlace& place)
{
    const std::string level = "OVERVIEW_LEVEL=" + std::to_string(overview);
    const char* const options[] = {level.c_str(), nullptr};
    const std::unique_ptr<GDALDataset> whole(GDALDataset::Open(terrain.c_str(), GDAL_OF_RASTER));
    const std::unique_ptr<GDALDataset> raster(
        GDALDataset::Open(terrain.c_str(), GDAL_OF_RASTER, nullptr, overview >= 0 ? options : nullptr));
    if (!whole || !raster) {
        throw std::runtime_error(terrain + " does not open");
    }
    const int width = raster->GetRasterXSize();
    const int height = raster->GetRasterYSize();
    std::vector<double> heights(static_cast<std::size_t>(width) * height);
    std::vector<GByte> valid(heights.size());
    GDALRasterBand* band = raster->GetRasterBand(1);
    if (band->RasterIO(GF_Read, 0, 0, width, height, heights.data(), width, height, GDT_Float64, 0, 0) != CE_None ||
        band->GetMaskBand()->RasterIO(GF_Read, 0, 0, width, height, valid.data(), width, height, GDT_Byte, 0, 0) !=
            CE_None) {
        throw std::runtime_error(terrain + " does not read");
    }
    double t[6];
    double toPixel[6];
    whole->GetGeoTransform(t);
    const double centre = t[0] + whole->GetRasterXSize() / 2.0 * t[1] + whole->GetRasterYSize() / 2.0 * t[2];
    if (raster->GetGeoTransform(t) != CE_None || !GDALInvGeoTransform(t, toPixel)) {
        throw std::runtime_error(terrain + " has no geotransform to invert");
    }
    OGRSpatialReference crs(*whole->GetSpatialRef());
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference degrees;
    degrees.importFromEPSG(4326);
    degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const bool same = crs.IsGeographic() && crs.IsSame(&degrees);
    const std::unique_ptr<OGRCoordinateTransformation> transform(
        same ? nullptr : OGRCreateCoordinateTransformation(&degrees, &crs));
    const int n = place.samples;
    // A projected CRS's corners and centres as the tiler takes them: from
    // the anchored lattice (its offsets from exact PROJ are lattice_warp_test's).
    const bool lattice = transform && !crs.IsGeographic();
    const std::int64_t firstColumn = std::llround((place.west + 180.0) / place.step);
    const std::int64_t firstRow = std::llround((90.0 - place.north) / place.step);
    const auto latticePlaces = [&](double shift, int count) {
        const ExactPlaces exact = [&](const std::vector<std::int64_t>& cs, const std::vector<std::int64_t>& rs,
                                      std::vector<double>& px, std::vector<double>& py, std::vector<int>& ok) {
            px.resize(cs.size());
            py.resize(cs.size());
            ok.assign(cs.size(), 0);
            for (std::size_t k = 0; k < cs.size(); ++k) {
                const double longitude = -180.0 + (static_cast<double>(cs[k]) - shift) * place.step;
                px[k] = longitude - 360.0 * std::floor((longitude + 180.0) / 360.0);
                py[k] = std::clamp(90.0 - (static_cast<double>(rs[k]) - shift) * place.step, -90.0, 90.0);
            }
            transform->Transform(cs.size(), px.data(), py.data(), nullptr, ok.data());
        };
        const PlaceOffset pixels = [&](double dx, double dy) {
            return std::max(std::abs(toPixel[1] * dx + toPixel[2] * dy), std::abs(toPixel[4] * dx + toPixel[5] * dy));
        };
        return anchoredPlaces({firstColumn, firstRow, count, count}, kAnchorEvery, exact, pixels);
    };
    const LatticePlaces corners = lattice ? latticePlaces(0.5, n + 1) : LatticePlaces{};
    const LatticePlaces centres = lattice ? latticePlaces(0.0, n) : LatticePlaces{};
    std::vector<float> grid(static_cast<std::size_t>(n) * n, std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double x[4];
            double y[4];
            int done[4] = {1, 1, 1, 1};
            for (int k = 0; k < 4; ++k) {
                const double longitude = place.west + (j + (k % 2) - 0.5) * place.step;
                x[k] = longitude - 360.0 * std::floor((longitude + 180.0) / 360.0);
                y[k] = std::clamp(place.north - (i + (k / 2) - 0.5) * place.step, -90.0, 90.0);
            }
            const double longitude = place.west + j * place.step;
            double middleX = longitude - 360.0 * std::floor((longitude + 180.0) / 360.0);
            double middleY = std::clamp(place.north - i * place.step, -90.0, 90.0);
            if (lattice) {
                bool all = true;
                for (int k = 0; k < 4; ++k) {
                    const std::size_t at = static_cast<std::size_t>(i + k / 2) * (n + 1) + j + k % 2;
                    x[k] = corners.x[at];
                    y[k] = corners.y[at];
                    all = all && corners.done[at] != 0;
                }
                const std::size_t at = static_cast<std::size_t>(i) * n + j;
                middleX = centres.x[at];
                middleY = centres.y[at];
                if (!all || centres.done[at] == 0) {
                    continue;
                }
            } else if (transform && (!transform->Transform(4, x, y, nullptr, done) ||
                                     !transform->Transform(1, &middleX, &middleY))) {
                continue;
            }
            if (crs.IsGeographic()) {
                for (int k = 1; k < 4; ++k) {
                    x[k] += 360.0 * std::nearbyint((x[0] - x[k]) / 360.0);
                }
                middleX += 360.0 * std::nearbyint((x[0] - middleX) / 360.0);
                const double shift = -360.0 * std::floor(((x[0] + x[1] + x[2] + x[3]) / 4.0 - (centre - 180.0)) / 360.0);
                for (double& v : x) {
                    v += shift;
                }
                middleX += shift;
            }
            if (transform) {
                // A cell across a break of the projection: its centre far from its corners' mean.
                const double side = std::max(*std::max_element(x, x + 4) - *std::min_element(x, x + 4),
                                             *std::max_element(y, y + 4) - *std::min_element(y, y + 4));
                if (std::abs(middleX - (x[0] + x[1] + x[2] + x[3]) / 4.0) > side / 4.0 ||
                    std::abs(middleY - (y[0] + y[1] + y[2] + y[3]) / 4.0) > side / 4.0) {
                    continue;
                }
            }
            double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
            for (int k = 0; k < 4; ++k) {
                const double column = toPixel[0] + toPixel[1] * x[k] + toPixel[2] * y[k];
                const double row = toPixel[3] + toPixel[4] * x[k] + toPixel[5] * y[k];
                left = std::min(left, column);
                right = std::max(right, column);
                top = std::min(top, row);
                bottom = std::max(bottom, row);
            }
            double sum = 0.0;
            double weight = 0.0;
            for (int r = std::max(0, static_cast<int>(std::floor(top))); r < std::min(height, static_cast<int>(std::ceil(bottom))); ++r) {
                const double down = std::min(bottom, r + 1.0) - std::max(top, static_cast<double>(r));
                for (int c = std::max(0, static_cast<int>(std::floor(left))); c < std::min(width, static_cast<int>(std::ceil(right))); ++c) {
                    const double across = std::min(right, c + 1.0) - std::max(left, static_cast<double>(c));
                    const std::size_t p = static_cast<std::size_t>(r) * width + c;
                    if (down > 1e-9 && across > 1e-9 && valid[p] != 0 && std::isfinite(heights[p])) {
                        sum += down * across * heights[p];
                        weight += down * across;
                    }
                }
            }
            if (weight > 0.0) {
                grid[static_cast<std::size_t>(i) * n + j] = static_cast<float>(sum / weight);
            }
        }
    }
    return grid;
}

// What a tile's grid should be: the cell means, or gdalwarp's runs.
std::vector<float> expectedGrid(const std::string& terrain, TileSource& source, const TileAddress& tile,
                                Resampling resampling, const std::filesystem::path& folder)
{
    const TileGridPlace place = tileGridPlace(tile, source.tileSize());
    return resampling == Resampling::average
               ? cellMeans(terrain, tileOverview(source, tile), place)
               : gdalwarpGrid(terrain, tileWarps(source, tile, resampling), place.samples, folder);
}

// A copy of `name` with the overviews that the source builds at open for
// tiles of `tileSize` without them, as gdaladdo -r average builds them:
// factors 2, 4, ... until one reaches level 0's step over the terrain's
// spacing or the overview is one sample across its narrower side. A float
// band that declares no nodata is copied as a VRT declaring NaN its nodata,
// so that the average leaves its NaN out.
std::string copyWithOverviews(const std::filesystem::path& folder, const std::string& name, int tileSize,
                              double spacingMetres)
{
    std::string copy = (folder / ("overviews_" + std::to_string(tileSize) + "_" + name)).string();
    GDALDatasetH dataset = GDALOpen((folder / name).c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    int hasNoData = 0;
    GDALGetRasterNoDataValue(band, &hasNoData);
    const bool nanNoData = !hasNoData && GDALDataTypeIsFloating(GDALGetRasterDataType(band));
    const int across = std::min(GDALGetRasterXSize(dataset), GDALGetRasterYSize(dataset));
    if (nanNoData) {
        copy += ".vrt";
    }
    if (std::filesystem::exists(copy)) {
        GDALClose(dataset);
        return copy;
    }
    if (nanNoData) {
        GDALDatasetH vrt =
            GDALCreateCopy(GDALGetDriverByName("VRT"), copy.c_str(), dataset, FALSE, nullptr, nullptr, nullptr);
        if (vrt == nullptr || GDALSetRasterNoDataValue(GDALGetRasterBand(vrt, 1),
                                                       std::numeric_limits<double>::quiet_NaN()) != CE_None) {
            throw std::runtime_error("the VRT of " + name + " does not write");
        }
        GDALClose(vrt);
    } else {
        std::filesystem::copy_file(folder / name, copy);
    }
    GDALClose(dataset);
    const double needed = 180.0 / tileSize * 111320.0 / spacingMetres;
    std::vector<std::string> gdaladdo = {GDALADDO_PATH, "-q", "-ro", "-r", "average", copy};
    for (int factor = 2; across / factor >= 1 && factor / 2 < needed; factor *= 2) {
        gdaladdo.push_back(std::to_string(factor));
    }
    const ProcessResult run = runProcess(GDALADDO_PATH, gdaladdo);
    if (run.status != 0) {
        throw std::runtime_error("gdaladdo failed: " + run.err);
    }
    return copy;
}

// The heights as gdalwarp gives them unless `datum` asks for their conversion.
TileSourceOpen openOrFail(const std::string& terrain, int tileSize,
                          VerticalDatum datum = VerticalDatum::ellipsoid)
{
    TileSourceOptions options;
    options.tileSize = tileSize;
    options.verticalDatum = datum;
    TileSourceOpen opened = openTileSource(terrain, options);
    if (!opened.source) {
        throw std::runtime_error("open failed: " + opened.error);
    }
    return opened;
}

std::vector<float> sampled(TileSource& source, const TileAddress& tile, Resampling resampling, int tileSize)
{
    std::vector<float> grid(static_cast<std::size_t>(tileSize + 3) * (tileSize + 3));
    const std::string error = sampleTileGrid(source, tile, resampling, grid);
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return grid;
}

std::uint32_t bits(float value)
{
    std::uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

std::vector<float> filled(std::vector<float> grid, float fill)
{
    fillNoData(grid, fill);
    return grid;
}

// The same samples: no data at the same places, the same bits elsewhere (a
// NaN's payload says nothing).
::testing::AssertionResult sameSamples(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.size() << " samples against " << b.size();
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::isnan(a[k]) != std::isnan(b[k]) || (!std::isnan(a[k]) && bits(a[k]) != bits(b[k]))) {
            return ::testing::AssertionFailure() << "sample " << k << ": " << a[k] << " against " << b[k];
        }
    }
    return ::testing::AssertionSuccess();
}

struct WarpCase {
    const char* terrain;
    TileAddress tile;
    Resampling resampling;
    int tileSize;
    bool overview; // the level's step is at least twice the terrain's spacing
    bool holes;    // the tile crosses the DEM's edge or its holes
    std::size_t warps = 1; // 2 at the antimeridian: its columns beyond it warped 360 degrees round
};

// Inside the DEM, across its edge (outside and the UTM raster's nodata
// corners), across the holes, at the default max zoom and coarser. Steps
// along a meridian: 38.2 m at 12 (T 256) and 13 (T 64), 152.9 m at 11 (T 64),
// against 30 m (UTM), 74.6 m (degrees) and 2.4 km (topobathy).
const WarpCase kWarpCases[] = {
    {"jacksboro_utm.tif", {12, 1089 * 2, 1440 * 2}, Resampling::bilinear, 256, false, false},
    {"jacksboro_utm.tif", {13, 4357, 5762}, Resampling::bilinear, 64, false, false},
    {"jacksboro_utm.tif", {13, 4357, 5762}, Resampling::nearest, 64, false, false},
    {"jacksboro_utm.tif", {13, 4357, 5762}, Resampling::cubic, 64, false, false},
    {"jacksboro_utm.tif", {10, 543, 720}, Resampling::average, 64, true, true},
    {"jacksboro_holes.tif", {11, 1089, 1440}, Resampling::bilinear, 256, false, true},
    {"jacksboro_holes.tif", {11, 1089, 1440}, Resampling::bilinear, 64, true, false},
    {"jacksboro_mask.tif", {11, 1089, 1440}, Resampling::bilinear, 256, false, true},
    {"jacksboro_mask.tif", {11, 1089, 1440}, Resampling::average, 256, false, true},
    {"jacksboro_holes.tif", {9, 272, 360}, Resampling::average, 64, true, true},
    // Coarse tiles where the DEM is a few samples: only those are warped or averaged.
    {"jacksboro_utm.tif", {4, 8, 11}, Resampling::cubic, 64, true, true},
    {"jacksboro_utm.tif", {2, 2, 2}, Resampling::bilinear, 256, true, true},
    {"jacksboro_utm.tif", {2, 2, 2}, Resampling::average, 64, true, true},
    {"topobathy.tif", {6, 19, 49}, Resampling::bilinear, 32, true, true},
    // At the antimeridian (the globe's rows beyond the poles are its holes).
    {"globe.tif", {0, 0, 0}, Resampling::average, 64, true, true, 2},
    {"globe.tif", {0, 1, 0}, Resampling::bilinear, 64, true, true, 2},
    {"globe.tif", {3, 0, 5}, Resampling::bilinear, 64, false, false, 2},
    {"globe.tif", {3, 15, 2}, Resampling::average, 64, false, false, 2},
    {"antimeridian_utm60.tif", {13, 16383, 4298}, Resampling::bilinear, 64, false, false, 2},
    {"antimeridian_utm.tif", {10, 0, 537}, Resampling::average, 64, true, true, 2},
};

// Whether the terrain is in WGS 84 degrees: its warps take exact places,
// the same bits as gdalwarp's.
bool inDegrees(const std::string& terrain)
{
    const std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(terrain.c_str(), GDAL_OF_RASTER));
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    const OGRSpatialReference* crs = dataset ? dataset->GetSpatialRef() : nullptr;
    return crs != nullptr && crs->IsGeographic() && crs->IsSame(&wgs84);
}

// The kernel's scale across, from the warp's arguments.
double warpScale(const TileWarp& warp)
{
    for (const std::string& word : warp.arguments) {
        if (word.rfind("XSCALE=", 0) == 0) {
            return std::stod(word.substr(7));
        }
    }
    return 1.0;
}

// How far a sample warped at the lattice's places (within kLatticeTolerance
// source pixel of exact PROJ's) may be from gdalwarp's: its height moves
// at most that shift times the surface's slope, bounded here by four times
// the largest step to a neighbour in the exact grid, per pixel. Nearest
// may take the pixel next to its own, which a neighbour holds; beside no
// data (a neighbour without) the sample may have none. Null: no bound.
struct Nearby {
    double variation = 0.0;
    bool noData = false;
};

Nearby nearby(const std::vector<float>& grid, std::size_t n, std::size_t k)
{
    Nearby around;
    const auto row = static_cast<std::ptrdiff_t>(k / n);
    const auto column = static_cast<std::ptrdiff_t>(k % n);
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(row - 1, 0); i <= std::min<std::ptrdiff_t>(row + 1, n - 1); ++i) {
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(column - 1, 0); j <= std::min<std::ptrdiff_t>(column + 1, n - 1);
             ++j) {
            const float v = grid[static_cast<std::size_t>(i) * n + j];
            if (std::isnan(v)) {
                around.noData = true;
            } else if (!std::isnan(grid[k])) {
                around.variation = std::max(around.variation, std::abs(static_cast<double>(v) - grid[k]));
            }
        }
    }
    return around;
}

bool nearbyValue(const std::vector<float>& grid, std::size_t n, std::size_t k, float value)
{
    const auto row = static_cast<std::ptrdiff_t>(k / n);
    const auto column = static_cast<std::ptrdiff_t>(k % n);
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(row - 1, 0); i <= std::min<std::ptrdiff_t>(row + 1, n - 1); ++i) {
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(column - 1, 0); j <= std::min<std::ptrdiff_t>(column + 1, n - 1);
             ++j) {
            if (bits(grid[static_cast<std::size_t>(i) * n + j]) == bits(value)) {
                return true;
            }
        }
    }
    return false;
}

// The source marks no data, the tiles stage's fill puts the fill height
// there and nowhere else. A projected terrain's heights are within the
// lattice's tolerance of gdalwarp's, a geographic one's bit for bit.
TEST_F(TileSourceFiles, GridsAreGdalwarpsWithNoDataMarkedThenFilled)
{
    const float fill = -1234.5f;
    for (const WarpCase& c : kWarpCases) {
        SCOPED_TRACE(std::string(c.terrain) + " " + std::to_string(c.tile.level) + "/" +
                     std::to_string(c.tile.x) + "/" + std::to_string(c.tile.y) + " " + gdalName(c.resampling));
        const TileSourceOpen opened = openOrFail(path(c.terrain), c.tileSize);
        const std::vector<float> grid = sampled(*opened.source, c.tile, c.resampling, c.tileSize);
        const std::vector<float> tile = filled(grid, fill);
        const std::vector<TileWarp> warps = tileWarps(*opened.source, c.tile, c.resampling);
        const bool overview = tileOverview(*opened.source, c.tile) >= 0;
        EXPECT_EQ(overview, c.overview);
        if (c.resampling == Resampling::average) {
            EXPECT_TRUE(warps.empty());
        } else {
            ASSERT_EQ(warps.size(), c.warps);
            EXPECT_EQ(warps.front().firstColumn, 0);
            EXPECT_EQ(warps.front().columns, c.tileSize + 3);
            EXPECT_EQ(warps.front().arguments.front() == "-oo", overview);
        }
        const std::string terrain =
            overview ? copyWithOverviews(directory->path(), c.terrain, c.tileSize, opened.info.finestSpacingMetres)
                     : path(c.terrain);
        const std::vector<float> expected =
            expectedGrid(terrain, *opened.source, c.tile, c.resampling, directory->path());
        ASSERT_EQ(grid.size(), expected.size());
        const std::size_t n = c.tileSize + 3;
        const double step = std::ldexp(180.0, -c.tile.level) / c.tileSize;
        const double north = -90.0 + (c.tile.y + 1) * std::ldexp(180.0, -c.tile.level) + step;
        const bool exact = c.resampling == Resampling::average || inDegrees(path(c.terrain));
        const double scale = exact ? 1.0 : warpScale(warps.front());
        const double perSample = 4.0 * kLatticeTolerance * std::max(scale, 1.0 / scale);
        std::size_t holes = 0;
        std::size_t data = 0;
        std::size_t moved = 0;
        for (std::size_t k = 0; k < grid.size(); ++k) {
            // Beyond a pole a cell's box still reaches the terrain.
            const bool polar = std::abs(north - static_cast<double>(k / n) * step) > 90.0;
            const bool none = std::isnan(expected[k]) || polar;
            const float want = none ? fill : expected[k];
            holes += std::isnan(expected[k]) ? 1 : 0;
            data += std::isnan(expected[k]) ? 0 : 1;
            if (!exact && !polar) {
                const Nearby around = nearby(expected, n, k);
                if (std::isnan(grid[k]) != std::isnan(expected[k])) {
                    ASSERT_TRUE(around.noData) << "sample " << k << ": " << grid[k] << " against " << expected[k];
                    ++moved;
                    continue;
                }
                if (!std::isnan(grid[k])) {
                    const double off = std::abs(static_cast<double>(grid[k]) - expected[k]);
                    const bool near = c.resampling == Resampling::nearest
                                          ? nearbyValue(expected, n, k, grid[k])
                                          : off <= perSample * around.variation + 1e-6 * (std::abs(want) + 1.0);
                    ASSERT_TRUE(near) << "sample " << k << ": " << grid[k] << " against " << want << ", "
                                      << around.variation << " to a neighbour";
                    moved += bits(grid[k]) != bits(want) && c.resampling == Resampling::nearest ? 1 : 0;
                    ASSERT_EQ(bits(tile[k]), bits(grid[k]));
                    continue;
                }
            }
            ASSERT_EQ(std::isnan(grid[k]), none) << "sample " << k << ": " << grid[k];
            if (!none) {
                ASSERT_EQ(bits(grid[k]), bits(want)) << "sample " << k << ": " << grid[k] << " against " << want;
            }
            ASSERT_EQ(bits(tile[k]), bits(want)) << "sample " << k << ": " << tile[k] << " against " << want;
        }
        EXPECT_GT(data, 0u);
        EXPECT_EQ(holes > 0, c.holes);
        // A pixel's edge or no data's within the tolerance: a few samples at most.
        EXPECT_LE(moved, grid.size() / 100);
    }
}

TEST_F(TileSourceFiles, NeighboursShareTheirEdgesBitForBit)
{
    const int t = 64;
    const std::size_t n = t + 3;
    const TileSourceOpen opened = openOrFail(path("jacksboro_utm.tif"), t, VerticalDatum::fromCrs);
    for (const Resampling resampling : {Resampling::bilinear, Resampling::average}) {
        for (const int level : {13, 14}) {
            SCOPED_TRACE(std::string(gdalName(resampling)) + " at level " + std::to_string(level));
            const std::uint32_t x = level == 13 ? 4357 : 8714;
            const std::uint32_t y = level == 13 ? 5762 : 11524;
            const std::vector<float> tile = sampled(*opened.source, {level, x, y}, resampling, t);
            const std::vector<float> east = sampled(*opened.source, {level, x + 1, y}, resampling, t);
            const std::vector<float> south = sampled(*opened.source, {level, x, y - 1}, resampling, t);
            std::size_t compared = 0;
            for (std::size_t r = 0; r < n; ++r) {
                for (std::size_t c = 0; c < 3; ++c) {
                    // Columns T .. T + 2 of the tile are 0 .. 2 of its east neighbour.
                    ASSERT_EQ(bits(tile[r * n + t + c]), bits(east[r * n + c])) << r << " " << c;
                    ASSERT_EQ(bits(tile[(t + c) * n + r]), bits(south[c * n + r])) << r << " " << c;
                    compared += std::isnan(tile[r * n + t + c]) ? 0 : 1;
                }
            }
            EXPECT_GT(compared, n) << "the edges should hold terrain";
        }
    }
}

// Tiles on either side of the antimeridian see the same samples there, the
// terrain included beyond it: in UTM zones 1 and 60 across it, in degrees
// running on past 180, and on a whole globe that ends at 180 W and 180 E,
// whose every sample holds terrain (GDALWarp alone leaves 180 E without
// data there). Every row of tiles over the terrain, with every resampling.
TEST_F(TileSourceFiles, NeighboursAcrossTheAntimeridianShareTheirEdges)
{
    const int t = 64;
    const std::size_t n = t + 3;
    struct Case {
        const char* terrain;
        int levels[2];
        bool whole; // every sample within the poles holds terrain
    };
    const Case cases[] = {{"antimeridian_utm.tif", {10, 13}, false},
                          {"antimeridian_utm60.tif", {10, 13}, false},
                          {"antimeridian_degrees.tif", {10, 13}, false},
                          {"globe.tif", {0, 3}, true},
                          {"globe_0_360.tif", {0, 3}, true}};
    for (const Case& c : cases) {
        const TileSourceOpen opened = openOrFail(path(c.terrain), t, VerticalDatum::fromCrs);
        for (const Resampling resampling :
             {Resampling::bilinear, Resampling::average, Resampling::nearest, Resampling::cubic}) {
            for (const int level : c.levels) {
                SCOPED_TRACE(std::string(c.terrain) + " " + gdalName(resampling) + " at level " +
                             std::to_string(level));
                const double s = std::ldexp(180.0, -level);
                const auto row = [&](double latitude) {
                    return std::min(static_cast<std::uint32_t>((90.0 + latitude) / s), tilesDown(level) - 1);
                };
                std::size_t data = 0;
                for (std::uint32_t y = row(opened.info.extent.south + 0.01); y <= row(opened.info.extent.north - 0.01);
                     ++y) {
                    const std::vector<float> west = sampled(*opened.source, {level, 0, y}, resampling, t);
                    const std::vector<float> east =
                        sampled(*opened.source, {level, tilesAcross(level) - 1, y}, resampling, t);
                    const double north = -90.0 + (y + 1) * s + s / t;
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool polar = std::abs(north - static_cast<double>(r) * s / t) >= 90.0;
                        for (std::size_t c3 = 0; c3 < 3; ++c3) {
                            // Columns T .. T + 2 of the east tile are 0 .. 2 of the west one.
                            ASSERT_EQ(bits(east[r * n + t + c3]), bits(west[r * n + c3]))
                                << "tile row " << y << ", row " << r << ", column " << c3;
                            data += std::isnan(west[r * n + c3]) ? 0 : 1;
                            if (c.whole && !polar) {
                                ASSERT_FALSE(std::isnan(west[r * n + c3]))
                                    << "tile row " << y << ", row " << r << " " << c3;
                            }
                        }
                    }
                }
                EXPECT_GT(data, n) << "the edge should hold terrain";
            }
        }
    }
}

// Beyond the antimeridian a globe from 180 W has the heights that the same
// globe from 0 E, across which it lies, has there in gdalwarp's one warp of
// the whole grid (or in the cell means): the terrain across it, not merely
// the same in both tiles. But for the columns on either raster's own edge
// (180 W, 0 E), where each kernel sees one side only.
TEST_F(TileSourceFiles, BeyondTheAntimeridianIsTheTerrainAcrossIt)
{
    const int t = 64;
    const std::size_t n = t + 3;
    const TileSourceOpen ending = openOrFail(path("globe.tif"), t);
    const TileSourceOpen across = openOrFail(path("globe_0_360.tif"), t);
    for (const Resampling resampling : {Resampling::bilinear, Resampling::average}) {
        for (const TileAddress& tile : {TileAddress{0, 0, 0}, TileAddress{0, 1, 0}, TileAddress{3, 0, 5},
                                        TileAddress{3, 15, 2}, TileAddress{3, 15, 7}}) {
            SCOPED_TRACE(std::string(gdalName(resampling)) + " " + std::to_string(tile.level) + "/" +
                         std::to_string(tile.x) + "/" + std::to_string(tile.y));
            const std::vector<float> grid = sampled(*ending.source, tile, resampling, t);
            const std::string terrain =
                tileOverview(*across.source, tile) >= 0
                    ? copyWithOverviews(directory->path(), "globe_0_360.tif", t, across.info.finestSpacingMetres)
                    : path("globe_0_360.tif");
            const std::vector<float> expected =
                resampling == Resampling::average
                    ? cellMeans(terrain, tileOverview(*across.source, tile), tileGridPlace(tile, t))
                    : gdalwarpGrid(terrain, {tileWarps(*across.source, tile, resampling).front()}, t + 3,
                                   directory->path());
            const TileGridPlace place = tileGridPlace(tile, t);
            std::size_t compared = 0;
            for (std::size_t r = 0; r < n; ++r) {
                if (std::abs(place.north - static_cast<double>(r) * place.step) > 90.0) {
                    continue;
                }
                for (std::size_t c = 0; c < n; ++c) {
                    if (std::fmod(place.west + static_cast<double>(c) * place.step, 180.0) != 0.0) {
                        const float want = expected[r * n + c];
                        ASSERT_EQ(std::isnan(grid[r * n + c]), std::isnan(want)) << "row " << r << ", column " << c;
                        if (!std::isnan(want)) {
                            ASSERT_EQ(bits(grid[r * n + c]), bits(want)) << "row " << r << ", column " << c;
                            ++compared;
                        }
                    }
                }
            }
            EXPECT_GT(compared, n * n / 2);
        }
    }
}

// A height is its longitude's modulo 360: the globe from 0 E covers the
// whole round, and every tile of it has the samples of the same heights
// labelled from 180 W, to the bit, but within reach of the kernel from
// either raster's own edge (0 and 180 degrees), where it sees one side only.
TEST_F(TileSourceFiles, AGlobeFrom0EHasTheSamplesOfTheGlobeFrom180W)
{
    const int t = 64;
    const std::size_t n = t + 3;
    const TileSourceOpen ending = openOrFail(path("globe.tif"), t, VerticalDatum::fromCrs);
    const TileSourceOpen across = openOrFail(path("globe_0_360.tif"), t, VerticalDatum::fromCrs);
    EXPECT_EQ(across.info.extent, (GeoExtent{-180, -90, 180, 90}));
    EXPECT_EQ(across.info.defaultMaxZoom, ending.info.defaultMaxZoom);
    for (const Resampling resampling : {Resampling::bilinear, Resampling::average}) {
        for (int level = 0; level <= 3; ++level) {
            std::size_t compared = 0;
            for (const TileAddress& tile : levelTiles(across.info.extent, level)) {
                SCOPED_TRACE(std::string(gdalName(resampling)) + " " + std::to_string(tile.level) + "/" +
                             std::to_string(tile.x) + "/" + std::to_string(tile.y));
                const std::vector<float> want = sampled(*ending.source, tile, resampling, t);
                const std::vector<float> got = sampled(*across.source, tile, resampling, t);
                const TileGridPlace place = tileGridPlace(tile, t);
                // Two of the level's overview pixels, or of the raster's.
                const double reach = std::max(2.0 * place.step, 1.0);
                for (std::size_t c = 0; c < n; ++c) {
                    const double longitude = place.west + static_cast<double>(c) * place.step;
                    const double fromEdge = std::abs(std::remainder(longitude, 180.0));
                    for (std::size_t r = 0; r < n && fromEdge > reach; ++r) {
                        ASSERT_EQ(std::isnan(got[r * n + c]), std::isnan(want[r * n + c])) << r << " " << c;
                        if (!std::isnan(want[r * n + c])) {
                            ASSERT_EQ(bits(got[r * n + c]), bits(want[r * n + c])) << r << " " << c;
                            ++compared;
                        }
                    }
                }
            }
            EXPECT_GT(compared, levelTiles(across.info.extent, level).size() * n * n / 2) << level;
        }
    }
}

// Where the terrain does not reach the antimeridian, its columns warped 360
// degrees round are as much without data as the whole grid's warp made
// them: the level-0 tiles keep the bytes of that warp alone.
TEST_F(TileSourceFiles, AwayFromTheAntimeridianTheWrappedColumnsChangeNothing)
{
    // Sizes at which some of level 0's samples fall on the terrain.
    for (const auto& [terrain, t] : {std::pair{"jacksboro.tif", 64}, std::pair{"jacksboro_utm.tif", 64},
                                     std::pair{"topobathy.tif", 128}}) {
        const TileSourceOpen opened = openOrFail(path(terrain), t);
        for (const Resampling resampling : {Resampling::bilinear, Resampling::average}) {
            for (const TileAddress& tile : {TileAddress{0, 0, 0}, TileAddress{0, 1, 0}}) {
                SCOPED_TRACE(std::string(terrain) + " " + gdalName(resampling) + " " + std::to_string(tile.x));
                const std::vector<TileWarp> warps = tileWarps(*opened.source, tile, resampling);
                // The whole grid, then whatever columns lie beyond the terrain's turn.
                ASSERT_EQ(warps.empty(), resampling == Resampling::average);
                const bool overview = tileOverview(*opened.source, tile) >= 0;
                const std::string copy =
                    overview ? copyWithOverviews(directory->path(), terrain, t, opened.info.finestSpacingMetres)
                             : path(terrain);
                // The cell means take no columns round: they are the whole grid's.
                const std::vector<float> alone =
                    resampling == Resampling::average
                        ? cellMeans(copy, tileOverview(*opened.source, tile), tileGridPlace(tile, t))
                        : gdalwarpGrid(copy, {warps.front()}, t + 3, directory->path());
                const std::vector<float> grid = sampled(*opened.source, tile, resampling, t);
                EXPECT_TRUE(sameSamples(grid, alone));
                std::size_t data = 0;
                for (const float height : alone) {
                    data += std::isnan(height) ? 0 : 1;
                }
                // Bilinear and the cell means alike find these DEMs in the western tile only.
                EXPECT_EQ(data > 0, tile.x == 0);
            }
        }
    }
}

// The band's scale and offset apply after the warp, in double, as the
// terrain reader applies them.
TEST_F(TileSourceFiles, ScaleAndOffsetApplyToTheWarpedHeights)
{
    const int t = 64;
    const TileAddress tile{13, 4357, 5762};
    const TileSourceOpen scaled = openOrFail(path("jacksboro_scaled.tif"), t);
    const TileSourceOpen plain = openOrFail(path("jacksboro.tif"), t);
    const std::vector<float> heights = sampled(*scaled.source, tile, Resampling::bilinear, t);
    const std::vector<float> raw = sampled(*plain.source, tile, Resampling::bilinear, t);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        ASSERT_EQ(bits(heights[k]), bits(static_cast<float>(static_cast<double>(raw[k]) * 0.5 + 10.0))) << k;
    }
}

// --band chooses the band that the warps read, fine and coarse.
TEST_F(TileSourceFiles, TheChosenBandIsWarped)
{
    const int t = 64;
    TileSourceOptions options;
    options.tileSize = t;
    options.read.band = 2;
    const TileSourceOpen second = openTileSource(path("jacksboro_second_band.tif"), options);
    ASSERT_TRUE(second.source) << second.error;
    const TileSourceOpen alone = openOrFail(path("jacksboro.tif"), t, VerticalDatum::fromCrs);
    for (const auto& [tile, resampling] : {std::pair{TileAddress{13, 4357, 5762}, Resampling::bilinear},
                                           std::pair{TileAddress{9, 272, 360}, Resampling::average}}) {
        const std::vector<float> chosen = sampled(*second.source, tile, resampling, t);
        const std::vector<float> expected = sampled(*alone.source, tile, resampling, t);
        EXPECT_TRUE(sameSamples(chosen, expected)) << tile.level;
        EXPECT_NE(chosen[chosen.size() / 2], 0.0f);
    }
}

TEST_F(TileSourceFiles, BeyondThePolesIsNoData)
{
    const int t = 16;
    const std::size_t n = t + 3;
    const TileSourceOpen opened = openOrFail(path("topobathy.tif"), t);
    const std::vector<float> north = sampled(*opened.source, {0, 0, 0}, Resampling::bilinear, t);
    const std::vector<float> tile = filled(north, 77.0f);
    for (std::size_t c = 0; c < n; ++c) {
        EXPECT_TRUE(std::isnan(north[c])) << c;
        EXPECT_TRUE(std::isnan(north[(n - 1) * n + c])) << c;
        EXPECT_EQ(tile[c], 77.0f) << c;
        EXPECT_EQ(tile[(n - 1) * n + c], 77.0f) << c;
    }
}

// An infinite height is no data: NaN in the grid, as nodata is.
TEST_F(TileSourceFiles, InfiniteHeightsAreMarkedNoData)
{
    const int width = 300;
    const int height = 200;
    std::vector<float> heights(static_cast<std::size_t>(width) * height, 100.0f);
    std::fill(heights.begin(), heights.begin() + 50 * width, std::numeric_limits<float>::infinity());
    std::fill(heights.begin() + 100 * width, heights.end(), -std::numeric_limits<float>::infinity());
    const std::string file = (directory->path() / "infinite.tif").string();
    GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), width, height, 1, GDT_Float32,
                                      nullptr);
    double transform[6] = {10.0, 0.001, 0.0, 45.0, 0.0, -0.001};
    GDALSetGeoTransform(dataset, transform);
    GDALSetProjection(dataset, "EPSG:4326");
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, width, height, heights.data(), width,
                           height, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(dataset);
    const int t = 64;
    const TileSourceOpen opened = openOrFail(file, t);
    // 10.02 .. 10.11 E, 44.91 .. 45 N: the infinite rows and the finite ones.
    for (const Resampling resampling : {Resampling::nearest, Resampling::bilinear, Resampling::average}) {
        SCOPED_TRACE(gdalName(resampling));
        const std::vector<float> grid = sampled(*opened.source, {11, 2162, 1535}, resampling, t);
        std::size_t none = 0;
        std::size_t hundred = 0;
        for (const float h : grid) {
            EXPECT_FALSE(std::isinf(h));
            none += std::isnan(h) ? 1 : 0;
            hundred += h == 100.0f ? 1 : 0;
        }
        EXPECT_GT(none, grid.size() / 4);
        EXPECT_GT(hundred, grid.size() / 4);
    }
}

// Any NaN is no data, whatever its sign or payload, and so is an infinity;
// every other height, negative zero included, keeps its bits.
TEST(FillNoData, PutsTheFillAtNaNsAndInfinitiesAlone)
{
    const auto fromBits = [](std::uint32_t b) {
        float value;
        std::memcpy(&value, &b, sizeof value);
        return value;
    };
    struct Case {
        float height;
        bool none;
    };
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), true},
        {-std::numeric_limits<float>::quiet_NaN(), true},
        {std::numeric_limits<float>::signaling_NaN(), true},
        {fromBits(0x7fc01234u), true},
        {fromBits(0xff800001u), true},
        {0.0f, false},
        {-0.0f, false},
        {std::numeric_limits<float>::infinity(), true},
        {-std::numeric_limits<float>::infinity(), true},
        {std::numeric_limits<float>::denorm_min(), false},
        {-std::numeric_limits<float>::max(), false},
        {-1234.5f, false},
    };
    for (const float fill : {0.0f, -0.0f, -1234.5f}) {
        std::vector<float> grid;
        for (const Case& c : cases) {
            grid.push_back(c.height);
        }
        fillNoData(grid, fill);
        for (std::size_t k = 0; k < grid.size(); ++k) {
            EXPECT_EQ(bits(grid[k]), bits(cases[k].none ? fill : cases[k].height)) << k << " with fill " << fill;
        }
    }
}

TEST_F(TileSourceFiles, SamplesDoNotDependOnTheThread)
{
    const int t = 64;
    const TileSourceOpen opened = openOrFail(path("jacksboro_utm.tif"), t, VerticalDatum::fromCrs);
    const std::vector<TileAddress> tiles = {{13, 4357, 5762}, {13, 4358, 5762}, {13, 4357, 5761},
                                            {12, 2178, 2881}, {11, 1089, 1440}, {13, 4356, 5763}};
    std::vector<std::vector<float>> alone;
    for (const TileAddress& tile : tiles) {
        alone.push_back(sampled(*opened.source, tile, Resampling::bilinear, t));
    }
    std::vector<std::vector<float>> together(tiles.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        threads.emplace_back([&, k] { together[k] = sampled(*opened.source, tiles[k], Resampling::bilinear, t); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_TRUE(sameSamples(alone[k], together[k])) << k;
    }
}

TEST_F(TileSourceFiles, ExtentSpacingAndDefaultMaxZoom)
{
    struct Case {
        const char* terrain;
        int tileSize;
        GeoExtent extent;
        double spacing;
        int maxZoom;
    };
    // UTM at 30 m: 180/2^12/256 * 111320 = 19.1 m <= 30 < 38.2 m at level 11.
    // Degrees: 3" of longitude at 36.5896 N on WGS84 is 74.573 m <= 76.4 m
    // (level 10) is false, 38.2 m at level 11.
    const Case cases[] = {
        {"jacksboro_utm.tif", 256, {-84.42350054002424, 36.43880794717309, -84.06666847902386, 36.74072797236502},
         30.0, 12},
        {"jacksboro_utm.tif", 64, {-84.42350054002424, 36.43880794717309, -84.06666847902386, 36.74072797236502},
         30.0, 14},
        {"jacksboro_holes.tif", 256, {-84.41375, 36.44625, -84.41375 + 403 * 0.0008333333333333334, 36.73291666666667},
         74.57315670903003, 11},
        {"jacksboro.nc", 256, {-84.41375, 36.44625, -84.41375 + 403 * 0.0008333333333333334, 36.73291666666667},
         74.57315670903003, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terrain);
        const TileSourceOpen opened = openOrFail(path(c.terrain), c.tileSize);
        EXPECT_NEAR(opened.info.extent.west, c.extent.west, 1e-9);
        EXPECT_NEAR(opened.info.extent.south, c.extent.south, 1e-9);
        EXPECT_NEAR(opened.info.extent.east, c.extent.east, 1e-9);
        EXPECT_NEAR(opened.info.extent.north, c.extent.north, 1e-9);
        EXPECT_NEAR(opened.info.finestSpacingMetres, c.spacing, 1e-6);
        EXPECT_EQ(opened.info.defaultMaxZoom, c.maxZoom);
    }
    EXPECT_EQ(defaultMaxZoom(19.11, 256), 12);
    EXPECT_EQ(defaultMaxZoom(1e-6, 256), 24);
    EXPECT_EQ(defaultMaxZoom(1e6, 256), 0);
}

// A netCDF DEM gives the tiles of the same DEM as a GeoTIFF, bit for bit,
// through the overviews built at open (levels 6 and 9) and without (11).
TEST_F(TileSourceFiles, NetCdfGivesTheTilesOfItsGeoTiff)
{
    const int t = 64;
    const TileSourceOpen netcdf = openOrFail(path("jacksboro.nc"), t);
    const TileSourceOpen geotiff = openOrFail(path("jacksboro.tif"), t);
    for (const int level : {6, 9, 11}) {
        const double degrees = 180.0 / std::ldexp(1.0, level);
        const TileAddress tile{level, static_cast<std::uint32_t>(std::floor((-84.3 + 180.0) / degrees)),
                               static_cast<std::uint32_t>(std::floor((36.6 + 90.0) / degrees))};
        for (const Resampling resampling : {Resampling::bilinear, Resampling::average}) {
            SCOPED_TRACE(std::string(gdalName(resampling)) + " at level " + std::to_string(level));
            const std::vector<float> fromNetcdf = sampled(*netcdf.source, tile, resampling, t);
            EXPECT_TRUE(sameSamples(fromNetcdf, sampled(*geotiff.source, tile, resampling, t)));
            EXPECT_GT(std::count_if(fromNetcdf.begin(), fromNetcdf.end(), [](float h) { return !std::isnan(h); }), 0);
        }
    }
}

TEST_F(TileSourceFiles, RefusalsAreOneLine)
{
    const std::string heightmap = (directory->path() / "map.heightmap").string();
    std::string bytes(4 + 4 * 4, '\0');
    bytes[0] = 2;
    writeFile(heightmap, bytes);
    const auto none = [](const std::string& terrain) {
        return "The terrain has no coordinate reference system: " + terrain +
               " (give it one with gdal_translate -a_srs EPSG:CODE " + terrain + " OUT.tif)";
    };
    struct Case {
        std::string terrain;
        std::string line;
    };
    const Case cases[] = {
        {heightmap, none(heightmap)},
        {path("levels.png"), none(path("levels.png"))},
        {path("notes.txt"), "Not a terrain file: " + path("notes.txt") + " (no GDAL driver recognises it)"},
        {directory->path().string(), "Not a terrain file: " + directory->path().string() + " (not a regular file)"},
        {"/dev/null", "Not a terrain file: /dev/null (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terrain);
        const TileSourceOpen opened = openTileSource(c.terrain, {});
        EXPECT_FALSE(opened.source);
        EXPECT_EQ(opened.error, c.line);
    }
    EXPECT_EQ(openTileSource(path("local.tif"), {}).error,
              "Cannot transform the terrain's coordinate reference system to EPSG:4326: " + path("local.tif") +
                  " (PROJ finds no coordinate operation from arbitrary to WGS 84)");

    // The reader's bombs: a few hundred bytes promising gigabytes a block.
    for (const char* name : {"interleaved-12033-bands.tif", "interleaved-65025-bands.tif"}) {
        const std::string bomb = std::string(READER_FUZZ_DIR) + "/regressions/terrain_reader/" + name;
        TileSourceOptions band;
        band.read.band = 1;
        const TileSourceOpen costly = openTileSource(bomb, band);
        EXPECT_FALSE(costly.source);
        EXPECT_TRUE(costly.error.starts_with("Too costly to read: " + bomb + " (")) << costly.error;
    }

    // A netCDF header that declares an attribute of 1.7 GB.
    const std::string bomb = std::string(READER_FUZZ_DIR) + "/regressions/tile_source/netcdf_bomb.nc";
    EXPECT_EQ(openTileSource(bomb, {}).error,
              "Too costly to read: " + bomb +
                  " (its netCDF header declares an attribute of 1761607694 bytes in a file of 10352 bytes)");

    TileSourceOptions band;
    band.read.band = 2;
    EXPECT_EQ(openTileSource(path("jacksboro_utm.tif"), band).error,
              "Band 2 does not exist: " + path("jacksboro_utm.tif") + " has 1 band");
}

// The tile source fuzzer's terrains of no place, refused at open on every
// path that reaches their geotransform: one band, or three decoded.
TEST_F(TileSourceFiles, TheFuzzersTerrainsOfNoPlaceAreRefusedAtOpen)
{
    const std::string kept = std::string(READER_FUZZ_DIR) + "/regressions/tile_source/";
    const std::string infinite = kept + "tiff-infinite-origin.tif";
    const std::string pole = kept + "tiff-beyond-the-pole.tif";
    const std::string flat = kept + "vrt-rows-of-no-height.vrt";
    const std::string notFinite =
        " (its geotransform -inf 2.6300679507741868e+212 0 -30 0 -3.809850540671636e+180 is not finite)";
    struct Case {
        std::string terrain;
        TerrainReadOptions read;
        std::string line;
    };
    const Case cases[] = {
        {infinite, {1, HeightEncoding::band}, "Not a terrain file: " + infinite + notFinite},
        {infinite, {std::nullopt, HeightEncoding::terrainRgb}, "Not a terrain file: " + infinite + notFinite},
        {infinite, {std::nullopt, HeightEncoding::terrarium}, "Not a terrain file: " + infinite + notFinite},
        {pole, {std::nullopt, HeightEncoding::band},
         "Not a terrain file: " + pole +
             " (its extent, longitudes 10.000000013433878 to 10.080000013433878 and latitudes 352692636766745.44 to "
             "352692636766745.5, is no place on Earth)"},
        {flat, {std::nullopt, HeightEncoding::band},
         "Not a terrain file: " + flat + " (its geotransform gives pixels of 100 x 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terrain);
        TileSourceOptions options;
        options.read = c.read;
        const TileSourceOpen opened = openTileSource(c.terrain, options);
        EXPECT_FALSE(opened.source);
        EXPECT_EQ(opened.error, c.line);
    }
}

// Terrain-RGB and Terrarium bytes give the tiles of their heights stored as
// floats, at a fine level and at a coarse one (through overviews of the
// decoded heights).
TEST_F(TileSourceFiles, EncodedHeightsGiveTheTilesOfTheirDecodedHeights)
{
    const int t = 64;
    for (const auto& [name, encoding] : {std::pair{"terrain_rgb", HeightEncoding::terrainRgb},
                                         std::pair{"terrarium", HeightEncoding::terrarium}}) {
        SCOPED_TRACE(name);
        TileSourceOptions options;
        options.tileSize = t;
        options.read.encoding = encoding;
        const TileSourceOpen encoded = openTileSource(path(std::string("jacksboro_") + name + ".tif"), options);
        ASSERT_TRUE(encoded.source) << encoded.error;
        const TileSourceOpen decoded =
            openOrFail(path(std::string("jacksboro_") + name + "_decoded.tif"), t, VerticalDatum::fromCrs);
        for (const auto& [tile, resampling] : {std::pair{TileAddress{13, 4357, 5762}, Resampling::bilinear},
                                               std::pair{TileAddress{9, 272, 360}, Resampling::average}}) {
            const std::vector<float> fromBytes = sampled(*encoded.source, tile, resampling, t);
            const std::vector<float> fromFloats = sampled(*decoded.source, tile, resampling, t);
            EXPECT_TRUE(sameSamples(fromBytes, fromFloats)) << tile.level;
            EXPECT_NE(fromBytes[fromBytes.size() / 2], 0.0f);
        }
    }
}

// Without overviews the coarse levels read a set built at open, as gdaladdo
// -r average builds it, and not the whole terrain: a coarse tile equals the
// cell means over the level's overview of a copy that gdaladdo gave those
// overviews.
TEST_F(TileSourceFiles, CoarseTilesReadOverviewsBuiltAtOpen)
{
    const int t = 64;
    const TileSourceOpen opened = openOrFail(path("jacksboro_utm.tif"), t);
    // 1034 x 1088 at 30 m; level 0's step is 180/64 * 111320 m, 10436 times
    // coarser: factors 2 .. 1024 (1034 / 1024 >= 1).
    const std::string copy = copyWithOverviews(directory->path(), "jacksboro_utm.tif", t, 30.0);
    struct Case {
        TileAddress tile;
        // The finest overview as coarse as the level's step, 180 / 2^L / 64 *
        // 111320 m: 39.1 km at 3 takes 1024 (15.5 km: 517 x 544 samples),
        // 4.9 km at 6 takes 128, 611 m at 9 takes 16, 76 m at 12 takes 2.
        int overview;
    };
    const Case cases[] = {{{3, 4, 5}, 9}, {{6, 34, 45}, 6}, {{9, 272, 360}, 3}, {{12, 2178, 2880}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile.level));
        EXPECT_EQ(tileOverview(*opened.source, c.tile), c.overview);
        // Bilinear forced at a coarse level reads the same overview.
        const std::vector<TileWarp> warps = tileWarps(*opened.source, c.tile, Resampling::bilinear);
        ASSERT_EQ(warps.size(), 1u);
        ASSERT_GE(warps[0].arguments.size(), 2u);
        EXPECT_EQ(warps[0].arguments[1], "OVERVIEW_LEVEL=" + std::to_string(c.overview));
        const std::vector<float> grid = sampled(*opened.source, c.tile, Resampling::average, t);
        const std::vector<float> expected = cellMeans(copy, c.overview, tileGridPlace(c.tile, t));
        EXPECT_TRUE(sameSamples(grid, expected));
        std::size_t data = 0;
        for (const float height : expected) {
            data += std::isnan(height) ? 0 : 1;
        }
        EXPECT_GT(data, 0u);
    }
}

// A float band's NaN are no data though it declares none: at every level,
// averaged or interpolated, from the overviews built at open too, the grid
// is gdalwarp's with -srcnodata nan (or the cell means), from overviews that
// gdaladdo -r average built on a VRT declaring NaN its nodata. Without that, GDAL's kernels
// spread NaN over the samples next to a hole, and the fill pulls them down.
TEST_F(TileSourceFiles, NaNIsNoDataWhereTheBandDeclaresNone)
{
    const int t = 64;
    const TileSourceOpen opened = openOrFail(path("jacksboro_nan.tif"), t);
    const std::string vrt =
        copyWithOverviews(directory->path(), "jacksboro_nan.tif", t, opened.info.finestSpacingMetres);
    ASSERT_TRUE(vrt.ends_with(".vrt"));
    const struct {
        TileAddress tile;
        Resampling resampling;
    } cases[] = {
        {{13, 4354, 5763}, Resampling::bilinear}, {{13, 4354, 5763}, Resampling::cubic},
        {{11, 1088, 1440}, Resampling::bilinear}, {{11, 1088, 1440}, Resampling::average},
        {{9, 272, 360}, Resampling::average},     {{6, 34, 45}, Resampling::average},
        {{3, 4, 5}, Resampling::average},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile.level) + " " + gdalName(c.resampling));
        const std::vector<float> grid = sampled(*opened.source, c.tile, c.resampling, t);
        std::vector<TileWarp> warps = tileWarps(*opened.source, c.tile, c.resampling);
        for (TileWarp& warp : warps) {
            const auto given = std::find(warp.arguments.begin(), warp.arguments.end(), "-srcnodata");
            if (given != warp.arguments.end()) {
                warp.arguments.erase(given, given + 2);
            }
            warp.arguments.insert(warp.arguments.end(), {"-srcnodata", "nan"});
        }
        const std::vector<float> expected =
            c.resampling == Resampling::average
                ? cellMeans(vrt, tileOverview(*opened.source, c.tile), tileGridPlace(c.tile, t))
                : gdalwarpGrid(vrt, warps, t + 3, directory->path());
        EXPECT_TRUE(sameSamples(grid, expected));
        std::size_t holes = 0;
        for (const float height : expected) {
            holes += std::isnan(height) ? 1 : 0;
        }
        EXPECT_GT(holes, 0u);
        EXPECT_LT(holes, expected.size());
        // The fill lands exactly on the holes; the heights elsewhere are the DEM's.
        const std::vector<float> tile = filled(grid, -1234.5f);
        for (std::size_t k = 0; k < tile.size(); ++k) {
            ASSERT_EQ(tile[k] == -1234.5f, std::isnan(expected[k])) << "sample " << k;
            if (!std::isnan(expected[k])) {
                ASSERT_GE(tile[k], 236.0f) << "sample " << k;
            }
        }
    }
}

// The geoid's height above the WGS 84 ellipsoid at (longitude, latitude) in
// degrees, from EGM96 heights as GDAL's OSR transforms them to EPSG:4979.
class Egm96Undulation {
  public:
    Egm96Undulation()
    {
        OSRSetFromUserInput(from_, "EPSG:4326+5773");
        OSRSetFromUserInput(to_, "EPSG:4979");
        OSRSetAxisMappingStrategy(from_, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(to_, OAMS_TRADITIONAL_GIS_ORDER);
        transform_ = OCTNewCoordinateTransformation(from_, to_);
    }
    ~Egm96Undulation()
    {
        OCTDestroyCoordinateTransformation(transform_);
        OSRDestroySpatialReference(from_);
        OSRDestroySpatialReference(to_);
    }
    Egm96Undulation(const Egm96Undulation&) = delete;
    Egm96Undulation& operator=(const Egm96Undulation&) = delete;
    double at(double longitude, double latitude) const
    {
        double z = 0.0;
        if (transform_ == nullptr || !OCTTransform(transform_, 1, &longitude, &latitude, &z)) {
            throw std::runtime_error("OSR does not transform EGM96 heights");
        }
        return z;
    }

  private:
    OGRSpatialReferenceH from_ = OSRNewSpatialReference(nullptr);
    OGRSpatialReferenceH to_ = OSRNewSpatialReference(nullptr);
    OGRCoordinateTransformationH transform_ = nullptr;
};

// Heights above EGM96, named by the CRS, taken so for want of a vertical
// datum or named by the option (as a word or as the grid's file), become
// heights above the ellipsoid: each sample the unconverted one plus the
// geoid's height at its longitude (modulo 360) and latitude, to the bit.
TEST_F(TileSourceFiles, HeightsAboveEgm96GainTheGeoidsHeightThere)
{
    const int t = 64;
    const Egm96Undulation undulation;
    struct Case {
        const char* terrain;
        VerticalDatum datum;
        std::string grid;
        TileAddress tile;
        HeightsSource source;
        const char* datumName;
    };
    const Case cases[] = {
        {"jacksboro_utm.tif", VerticalDatum::fromCrs, "", {13, 4357, 5762}, HeightsSource::noVerticalCrs, "EGM96"},
        {"jacksboro_utm_egm96.tif", VerticalDatum::fromCrs, "", {13, 4357, 5762}, HeightsSource::verticalCrs,
         "EGM96 height"},
        {"jacksboro_utm_egm96.tif", VerticalDatum::fromCrs, "", {10, 543, 720}, HeightsSource::verticalCrs,
         "EGM96 height"},
        {"jacksboro_utm.tif", VerticalDatum::egm96, "", {13, 4357, 5762}, HeightsSource::option, "EGM96"},
        {"jacksboro_utm.tif", VerticalDatum::grid, "egm96_15.gtx", {13, 4357, 5762}, HeightsSource::option,
         "the geoid of egm96_15.gtx"},
        // Across the antimeridian, and the rows at the poles.
        {"globe.tif", VerticalDatum::fromCrs, "", {0, 0, 0}, HeightsSource::noVerticalCrs, "EGM96"},
        {"globe_0_360.tif", VerticalDatum::fromCrs, "", {3, 15, 2}, HeightsSource::noVerticalCrs, "EGM96"},
        {"topobathy.tif", VerticalDatum::fromCrs, "", {6, 19, 49}, HeightsSource::noVerticalCrs, "EGM96"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terrain) + " " + std::to_string(static_cast<int>(c.datum)) + " " +
                     std::to_string(c.tile.level));
        TileSourceOptions options;
        options.tileSize = t;
        options.verticalDatum = c.datum;
        options.verticalGrid = c.grid;
        const TileSourceOpen converted = openTileSource(path(c.terrain), options);
        ASSERT_TRUE(converted.source) << converted.error;
        EXPECT_EQ(converted.info.heightsSource, c.source);
        EXPECT_EQ(converted.info.heightsDatum, c.datumName);
        const TileSourceOpen plain = openOrFail(path(c.terrain), t);
        EXPECT_EQ(plain.info.heightsDatum, "the ellipsoid");
        const std::vector<float> raw = sampled(*plain.source, c.tile, Resampling::bilinear, t);
        const std::vector<float> grid = sampled(*converted.source, c.tile, Resampling::bilinear, t);
        const TileGridPlace place = tileGridPlace(c.tile, t);
        const auto n = static_cast<std::size_t>(place.samples);
        std::size_t data = 0;
        double largest = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t col = 0; col < n; ++col) {
                const std::size_t k = r * n + col;
                ASSERT_EQ(std::isnan(grid[k]), std::isnan(raw[k])) << r << " " << col;
                if (std::isnan(raw[k])) {
                    continue;
                }
                double longitude = place.west + static_cast<double>(col) * place.step;
                longitude = longitude >= 180.0 ? longitude - 360.0 : longitude < -180.0 ? longitude + 360.0 : longitude;
                const double geoid = undulation.at(longitude, place.north - static_cast<double>(r) * place.step);
                ASSERT_EQ(bits(grid[k]), bits(static_cast<float>(static_cast<double>(raw[k]) + geoid)))
                    << r << " " << col << ": " << grid[k] << " against " << raw[k] << " + " << geoid;
                largest = std::max(largest, std::abs(geoid));
                ++data;
            }
        }
        EXPECT_GT(data, n);
        // EGM96 lies 106 m below the ellipsoid to 85 m above it; none of these places is on the ellipsoid.
        EXPECT_GT(largest, 1.0);
        EXPECT_LT(largest, 107.0);
    }
}

// A geoid grid that PROJ does not find, or a height system PROJ knows no
// grid for, refuses the terrain at open in one line naming the grid or the
// system; nothing is downloaded.
TEST_F(TileSourceFiles, HeightsThatProjCannotConvertAreRefusedAtOpen)
{
    struct Case {
        const char* terrain;
        VerticalDatum datum;
        std::string grid;
        std::string starts;
    };
    const Case cases[] = {
        {"jacksboro_utm.tif", VerticalDatum::grid, "no_such_geoid.tif",
         "PROJ finds no geoid grid no_such_geoid.tif: " + path("jacksboro_utm.tif") + " (it looks in "},
        {"jacksboro_utm.tif", VerticalDatum::grid, "/nonexistent/geoid.gtx",
         "PROJ cannot read the geoid grid /nonexistent/geoid.gtx: " + path("jacksboro_utm.tif") +
             " (not found, or not a grid that PROJ reads)"},
        {"dhhn2016.tif", VerticalDatum::fromCrs, "",
         "PROJ finds no geoid grid GCG2016.txt for DHHN2016 height: " + path("dhhn2016.tif") + " (it looks in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terrain + (" " + c.grid));
        TileSourceOptions options;
        options.verticalDatum = c.datum;
        options.verticalGrid = c.grid;
        const TileSourceOpen opened = openTileSource(path(c.terrain), options);
        EXPECT_FALSE(opened.source);
        EXPECT_TRUE(opened.error.starts_with(c.starts)) << opened.error;
        EXPECT_EQ(opened.error.find('\n'), std::string::npos);
    }
    // Kept as they are, the same heights open.
    TileSourceOptions ellipsoid;
    ellipsoid.verticalDatum = VerticalDatum::ellipsoid;
    EXPECT_TRUE(openTileSource(path("dhhn2016.tif"), ellipsoid).source);
}

} // namespace
