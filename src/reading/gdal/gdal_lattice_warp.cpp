/*
 * Runs GDAL's warper into a raster in memory, with the source coordinates of the samples taken
 * from a table instead of computed by the warper chunk by chunk. prepare makes the destination,
 * GDAL's exact transformer and, when anchorEvery is above 1, the table; warpOnLattice then gives
 * the warper either latticeTransform with that table or GDAL's own transformer, and copies the
 * result out. sourcePlaces goes through the same prepare, so that it measures the coordinates the
 * warp uses. The Lattice borrows the transformer that WarpParts owns, so WarpParts must outlive
 * it.
 */
#include "reading/gdal/gdal_lattice_warp.h"

#include <heightmap/core/shortest_decimal.h>

#include <gdal_alg.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace heightmap {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Owns GDAL's transformer and destroys it on scope exit, early returns included; null until
// prepare has created it.
struct ExactTransformer {
    void* handle = nullptr;
    ~ExactTransformer()
    {
        if (handle != nullptr) {
            GDALDestroyGenImgProjTransformer(handle);
        }
    }
};

// The window's samples by their index on the level's global lattice:
// column (longitude + 180) / step, row (90 - latitude) / step, both exact.
struct Lattice {
    // GDAL's transformers start with a signature; ours is none of theirs.
    char signature[8] = {};
    // Borrowed from WarpParts, not freed here.
    void* exact = nullptr;
    // The global place of the window's north-west sample; a global index minus this one is a pixel
    // of the destination.
    std::int64_t firstColumn = 0;
    std::int64_t firstRow = 0;
    int columns = 0;
    int rows = 0;
    // The source pixel of each sample and whether it was found, row by row, columns x rows long
    // once fill has run. With anchorEvery at 1 they stay empty and must not be indexed.
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int> done;

    // Exact PROJ at global places, through the window's pixels: each sum
    // there is exact, so a place gives the same bits in any window.
    void exactAt(const std::vector<std::int64_t>& columnsAt,
                 const std::vector<std::int64_t>& rowsAt, std::vector<double>& outX,
                 std::vector<double>& outY, std::vector<int>& ok) const
    {
        const std::size_t n = columnsAt.size();
        outX.resize(n);
        outY.resize(n);
        ok.assign(n, 0);
        std::vector<double> z(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            // A sample sits at its pixel's centre, hence the half. Places outside the window work
            // as well: with firstColumn 760, column 758 becomes -1.5, which the destination's
            // geotransform extends to.
            outX[k] = static_cast<double>(columnsAt[k] - firstColumn) + 0.5;
            outY[k] = static_cast<double>(rowsAt[k] - firstRow) + 0.5;
        }
        // The overall result is not used: the loop below judges the points one by one, so one
        // failing place does not spoil the others.
        GDALGenImgProjTransform(exact, TRUE, static_cast<int>(n), outX.data(), outY.data(),
                                z.data(), ok.data());
        for (std::size_t k = 0; k < n; ++k) {
            if (ok[k] == 0 || !std::isfinite(outX[k]) || !std::isfinite(outY[k])) {
                ok[k] = 0;
                outX[k] = outY[k] = kNone;
            }
        }
    }

    bool inside(std::int64_t column, std::int64_t row) const
    {
        return column >= firstColumn && column < firstColumn + columns && row >= firstRow &&
               row < firstRow + rows;
    }

    // Row-major index into x, y and done; the place must be inside the window, which is not
    // checked here. With the window starting at (760, 160) and 256 columns, place (762, 161) gives
    // 1 * 256 + 2 = 258.
    std::size_t at(std::int64_t column, std::int64_t row) const
    {
        return static_cast<std::size_t>(row - firstRow) * columns +
               static_cast<std::size_t>(column - firstColumn);
    }

    // Builds the table through two callbacks: exact coordinates from exactAt, and the size of an
    // offset as the larger of its two axes, in source pixels. exact, firstColumn, firstRow,
    // columns and rows must be set beforehand.
    void fill(int anchorEvery)
    {
        const ExactPlaces places = [this](const std::vector<std::int64_t>& cs,
                                          const std::vector<std::int64_t>& rs,
                                          std::vector<double>& px, std::vector<double>& py,
                                          std::vector<int>& ok) { exactAt(cs, rs, px, py, ok); };
        const PlaceOffset pixels = [](double dx, double dy) {
            return std::max(std::abs(dx), std::abs(dy));
        };
        LatticePlaces filled =
            anchoredPlaces({firstColumn, firstRow, columns, rows}, anchorEvery, places, pixels);
        x = std::move(filled.x);
        y = std::move(filled.y);
        done = std::move(filled.done);
    }
};

// GDAL's transformer signature: the samples' centres from the lattice, any
// other place (the source window's edges) exact.
int latticeTransform(void* argument, int dstToSrc, int count, double* x, double* y, double* z,
                     int* success)
{
    const Lattice& lattice = *static_cast<const Lattice*>(argument);
    // The table holds destination to source alone; the other direction goes straight to GDAL.
    if (dstToSrc == 0) {
        return GDALGenImgProjTransform(lattice.exact, dstToSrc, count, x, y, z, success);
    }
    int all = TRUE;
    for (int k = 0; k < count; ++k) {
        // A centre has a whole number left once the half is taken off: x = 3.5 gives 3 and is
        // looked up, while the pixel edge x = 3.0 gives 2.5 and goes to the exact transform.
        const double fx = x[k] - 0.5;
        const double fy = y[k] - 0.5;
        const auto column = static_cast<std::int64_t>(std::floor(fx));
        const auto row = static_cast<std::int64_t>(std::floor(fy));
        if (fx == static_cast<double>(column) && fy == static_cast<double>(row) &&
            lattice.inside(column + lattice.firstColumn, row + lattice.firstRow)) {
            const std::size_t at = lattice.at(column + lattice.firstColumn, row + lattice.firstRow);
            x[k] = lattice.x[at];
            y[k] = lattice.y[at];
            success[k] = lattice.done[at];
        } else {
            GDALGenImgProjTransform(lattice.exact, TRUE, 1, x + k, y + k, z + k, success + k);
        }
        all = all && success[k] != 0;
    }
    return all;
}

// Holds what must live for the whole warp; both parts are released on whichever path the caller
// returns.
struct WarpParts {
    GDALDatasetH destination = nullptr;
    ExactTransformer exact;
    ~WarpParts()
    {
        if (destination != nullptr) {
            GDALClose(destination);
        }
    }
};

// A MEM raster of the window's samples, pixel centres on them.
GDALDatasetH destinationOf(const GridWindow& window)
{
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDataset* dataset =
        mem != nullptr ? mem->Create("", window.columns, window.rows, 1, GDT_Float32, nullptr)
                       : nullptr;
    if (dataset == nullptr) {
        return nullptr;
    }
    // The geotransform gives the outer corner of the first pixel, half a step beyond its sample:
    // with west 10 and step 0.25 the edge is 9.875, and the centre falls back on 10.
    const double half = window.step / 2.0;
    double transform[6] = {window.west - half,  window.step, 0.0,
                           window.north + half, 0.0,         -window.step};
    dataset->SetGeoTransform(transform);
    OGRSpatialReference degrees;
    degrees.importFromEPSG(4326);
    // EPSG:4326 itself puts latitude first; this order makes x the longitude, as the geotransform
    // above has it.
    degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    dataset->SetSpatialRef(&degrees);
    dataset->GetRasterBand(1)->SetNoDataValue(kNone);
    return GDALDataset::ToHandle(dataset);
}

// Sets up the parts shared by the warp and the measurement. On false the parts may be half built,
// and the caller's WarpParts cleans them up.
bool prepare(GDALDataset& from, const GridWindow& window, int anchorEvery, WarpParts& parts,
             Lattice& lattice)
{
    parts.destination = destinationOf(window);
    if (parts.destination == nullptr) {
        return false;
    }
    // As gdalwarp -novshift: the heights are made ellipsoidal after the warp.
    const char* const options[] = {"STRIP_VERT_CS=YES", nullptr};
    parts.exact.handle = GDALCreateGenImgProjTransformer2(
        GDALDataset::ToHandle(&from), parts.destination, const_cast<char**>(options));
    if (parts.exact.handle == nullptr) {
        return false;
    }
    lattice.exact = parts.exact.handle;
    // Rounded to the nearest index: west 10 with step 0.25 gives column 760, and north 50 gives
    // row 160.
    lattice.firstColumn = std::llround((window.west + 180.0) / window.step);
    lattice.firstRow = std::llround((90.0 - window.north) / window.step);
    lattice.columns = window.columns;
    lattice.rows = window.rows;
    // Comes last, because fill calls exactAt, which needs the transformer and the window's origin.
    if (anchorEvery > 1) {
        lattice.fill(anchorEvery);
    }
    return true;
}

} // namespace

bool warpOnLattice(GDALDataset& from, const LatticeWarp& warp, const GridWindow& window, float* out,
                   std::size_t lineFloats)
{
    // Declared before the lattice so that it is destroyed after it.
    WarpParts parts;
    Lattice lattice;
    if (!prepare(from, window, warp.anchorEvery, parts, lattice)) {
        return false;
    }
    GDALWarpOptions* options = GDALCreateWarpOptions();
    options->hSrcDS = GDALDataset::ToHandle(&from);
    options->hDstDS = parts.destination;
    options->nBandCount = 1;
    // GDALDestroyWarpOptions frees these arrays with CPLFree, so they have to come from GDAL's
    // allocator.
    options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    options->panSrcBands[0] = 1;
    options->panDstBands[0] = 1;
    options->eResampleAlg = warp.algorithm;
    // Function and argument must change together: latticeTransform casts its argument to a
    // Lattice, GDAL's function expects its own handle.
    options->pfnTransformer = warp.anchorEvery > 1 ? latticeTransform : GDALGenImgProjTransform;
    options->pTransformerArg =
        warp.anchorEvery > 1 ? static_cast<void*>(&lattice) : parts.exact.handle;
    // One value for the one band, in a fresh array at each call, since the options free their
    // arrays separately.
    const auto one = [](double value) {
        auto* array = static_cast<double*>(CPLMalloc(sizeof(double)));
        array[0] = value;
        return array;
    };
    options->padfDstNoDataReal = one(kNone);
    options->padfDstNoDataImag = one(0.0);
    int hasNoData = 0;
    const double noData = from.GetRasterBand(1)->GetNoDataValue(&hasNoData);
    // nanNoData takes precedence over the band's declared value; with neither, the source has no
    // nodata value set.
    if (warp.nanNoData || hasNoData) {
        options->padfSrcNoDataReal = one(warp.nanNoData ? kNone : noData);
        options->padfSrcNoDataImag = one(0.0);
    }
    // Starts the destination at NaN. Without it, samples that the source does not reach would keep
    // the zeros of a new MEM raster and pass for heights.
    options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "INIT_DEST", "NO_DATA");
    options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "NUM_THREADS", "1");
    // Fixed by the caller, as GDAL would otherwise estimate the scales from the chunk being
    // warped, and the kernel's width could differ between windows.
    options->papszWarpOptions =
        CSLSetNameValue(options->papszWarpOptions, "XSCALE", shortestDecimal(warp.xScale).c_str());
    options->papszWarpOptions =
        CSLSetNameValue(options->papszWarpOptions, "YSCALE", shortestDecimal(warp.yScale).c_str());
    // Has to follow the band and nodata settings, from which GDAL picks the type it works in.
    GDALWarpResolveWorkingDataType(options);
    bool warped = false;
    {
        // The inner scope ends the operation before the options are destroyed.
        GDALWarpOperation operation;
        warped = operation.Initialize(options) == CE_None &&
                 operation.ChunkAndWarpImage(0, 0, window.columns, window.rows) == CE_None;
    }
    GDALDestroyWarpOptions(options);
    // Rows are lineFloats * sizeof(float) bytes apart, so a window can fill part of a wider grid:
    // with 200 columns and lineFloats 300, the 100 floats between rows stay untouched. After a
    // failed warp nothing is written to out.
    return warped && GDALDataset::FromHandle(parts.destination)
                             ->GetRasterBand(1)
                             ->RasterIO(GF_Read, 0, 0, window.columns, window.rows, out,
                                        window.columns, window.rows, GDT_Float32, sizeof(float),
                                        static_cast<GSpacing>(lineFloats * sizeof(float)),
                                        nullptr) == CE_None;
}

SourcePlaces sourcePlaces(GDALDataset& from, const GridWindow& window, int anchorEvery)
{
    SourcePlaces places;
    WarpParts parts;
    Lattice lattice;
    if (!prepare(from, window, anchorEvery, parts, lattice)) {
        // The four vectors are still empty here, which is how a caller can tell that the setup
        // failed.
        return places;
    }
    std::vector<std::int64_t> cs;
    std::vector<std::int64_t> rs;
    // Row by row, the order of the lattice's own table, so that index k means the same sample in x
    // and exactX.
    for (int r = 0; r < window.rows; ++r) {
        for (int c = 0; c < window.columns; ++c) {
            cs.push_back(lattice.firstColumn + c);
            rs.push_back(lattice.firstRow + r);
        }
    }
    std::vector<int> ok;
    lattice.exactAt(cs, rs, places.exactX, places.exactY, ok);
    // At 1 the warp uses GDAL's transformer directly and there is no table, so the exact places
    // stand for both.
    places.x = anchorEvery > 1 ? lattice.x : places.exactX;
    places.y = anchorEvery > 1 ? lattice.y : places.exactY;
    return places;
}

} // namespace heightmap
