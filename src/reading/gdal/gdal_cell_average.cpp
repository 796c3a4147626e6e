#include "reading/gdal/gdal_cell_average.h"

#include "reading/gdal/anchored_lattice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace heightmap {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// An overlap thinner than this, in pixels, is the rounding of a corner that
// lies on a pixel's edge, not a part of the pixel.
constexpr double kSliver = 1e-9;

// A cell in the raster's pixels (columns right, rows down); NaN when a
// corner does not transform.
struct Box {
    double left = kNone;
    double top = kNone;
    double right = kNone;
    double bottom = kNone;
};

// The corners of the grid's cells, (n + 1)^2 row-major north first, in the
// raster's CRS, and where a transform is needed the cells' centres, n^2.
// Longitudes are taken in [-180, 180) before the transform, so that a place
// 360 degrees round transforms to the same bits.
struct Corners {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> centreX;
    std::vector<double> centreY;
};

double aroundTheGlobe(double longitude)
{
    return longitude - 360.0 * std::floor((longitude + 180.0) / 360.0);
}

void transformPlaces(OGRCoordinateTransformation& transform, std::vector<double>& x, std::vector<double>& y)
{
    std::vector<int> done(x.size(), 0);
    transform.Transform(x.size(), x.data(), y.data(), nullptr, done.data());
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (done[k] == 0) {
            x[k] = y[k] = kNone;
        }
    }
}

// Places of the level's lattice by index: a corner's index is its cell's,
// the corner north-west of the sample. Every one is a dyadic multiple of 45
// degrees, exact in doubles: a place shared by two tiles is the same number
// in both, whatever the window.
struct PlaceFrame {
    double step;
    bool corners;
    double longitude(std::int64_t column) const
    {
        return aroundTheGlobe(-180.0 + (static_cast<double>(column) - (corners ? 0.5 : 0.0)) * step);
    }
    double latitude(std::int64_t row) const
    {
        return std::clamp(90.0 - (static_cast<double>(row) - (corners ? 0.5 : 0.0)) * step, -90.0, 90.0);
    }
};

void placesOf(const PlaceFrame& frame, const LatticeWindow& window, const CellFrame& cells,
              const std::array<double, 6>& toPixel, std::vector<double>& x, std::vector<double>& y)
{
    const std::size_t count = static_cast<std::size_t>(window.columns) * window.rows;
    if (cells.toRaster == nullptr || cells.anchorEvery <= 1 || cells.turn > 0.0) {
        x.resize(count);
        y.resize(count);
        for (int i = 0; i < window.rows; ++i) {
            for (int j = 0; j < window.columns; ++j) {
                const std::size_t k = static_cast<std::size_t>(i) * window.columns + j;
                x[k] = frame.longitude(window.firstColumn + j);
                y[k] = frame.latitude(window.firstRow + i);
            }
        }
        if (cells.toRaster != nullptr) {
            transformPlaces(*cells.toRaster, x, y);
        }
        return;
    }
    const ExactPlaces exact = [&](const std::vector<std::int64_t>& cs, const std::vector<std::int64_t>& rs,
                                  std::vector<double>& px, std::vector<double>& py, std::vector<int>& done) {
        px.resize(cs.size());
        py.resize(cs.size());
        for (std::size_t k = 0; k < cs.size(); ++k) {
            px[k] = frame.longitude(cs[k]);
            py[k] = frame.latitude(rs[k]);
        }
        transformPlaces(*cells.toRaster, px, py);
        done.resize(cs.size());
        for (std::size_t k = 0; k < cs.size(); ++k) {
            done[k] = std::isfinite(px[k]) && std::isfinite(py[k]) ? 1 : 0;
        }
    };
    // The offset in the raster's pixels.
    const PlaceOffset pixels = [&](double dx, double dy) {
        return std::max(std::abs(toPixel[1] * dx + toPixel[2] * dy), std::abs(toPixel[4] * dx + toPixel[5] * dy));
    };
    LatticePlaces places = anchoredPlaces(window, cells.anchorEvery, exact, pixels);
    x = std::move(places.x);
    y = std::move(places.y);
}

Corners cornersOf(const GridWindow& grid, const CellFrame& frame, const std::array<double, 6>& toPixel)
{
    const std::int64_t firstColumn = std::llround((grid.west + 180.0) / grid.step);
    const std::int64_t firstRow = std::llround((90.0 - grid.north) / grid.step);
    Corners corners;
    placesOf({grid.step, true}, {firstColumn, firstRow, grid.columns + 1, grid.rows + 1}, frame, toPixel, corners.x,
             corners.y);
    if (frame.toRaster != nullptr) {
        placesOf({grid.step, false}, {firstColumn, firstRow, grid.columns, grid.rows}, frame, toPixel,
                 corners.centreX, corners.centreY);
    }
    return corners;
}

// Whether a transformed cell is whole: its centre's image within a quarter
// of the box's larger side from its corners' mean, as any smooth map keeps
// a small cell. A cell across a break of the CRS (a projection's far side)
// has corners on both sides and a box over anything between.
bool wholeCell(const std::array<double, 4>& x, const std::array<double, 4>& y, double centreX, double centreY)
{
    const auto [left, right] = std::minmax({x[0], x[1], x[2], x[3]});
    const auto [top, bottom] = std::minmax({y[0], y[1], y[2], y[3]});
    const double side = std::max(right - left, bottom - top);
    const double meanX = (x[0] + x[1] + x[2] + x[3]) / 4.0;
    const double meanY = (y[0] + y[1] + y[2] + y[3]) / 4.0;
    return std::abs(centreX - meanX) <= side / 4.0 && std::abs(centreY - meanY) <= side / 4.0;
}

// The box of the cell's corners (north-west, north-east, south-west,
// south-east) in pixels. In a geographic CRS the corners (and the centre)
// are first taken within half a turn of the first, then the cell within
// half a turn of the raster's centre, as GDAL's warp reads a raster past
// 180 E. Where a transform took the corners, the cell must be whole.
Box cellBox(std::array<double, 4> x, const std::array<double, 4>& y, std::array<double, 2> centre,
            const CellFrame& frame, const std::array<double, 6>& toPixel)
{
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(x[k]) || !std::isfinite(y[k])) {
            return {};
        }
    }
    if (frame.turn > 0.0) {
        for (int k = 1; k < 4; ++k) {
            x[k] += frame.turn * std::nearbyint((x[0] - x[k]) / frame.turn);
        }
        centre[0] += frame.turn * std::nearbyint((x[0] - centre[0]) / frame.turn);
        const double middle = (x[0] + x[1] + x[2] + x[3]) / 4.0;
        const double shift = -frame.turn * std::floor((middle - (frame.centre - frame.turn / 2.0)) / frame.turn);
        for (double& v : x) {
            v += shift;
        }
        centre[0] += shift;
    }
    if (frame.toRaster != nullptr && !wholeCell(x, y, centre[0], centre[1])) {
        return {};
    }
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (int k = 0; k < 4; ++k) {
        const double column = toPixel[0] + toPixel[1] * x[k] + toPixel[2] * y[k];
        const double row = toPixel[3] + toPixel[4] * x[k] + toPixel[5] * y[k];
        box = {std::min(box.left, column), std::min(box.top, row), std::max(box.right, column),
               std::max(box.bottom, row)};
    }
    return box;
}

// The raster's pixels over a window, and whether each is valid.
struct Pixels {
    int column = 0;
    int row = 0;
    int columns = 0;
    int rows = 0;
    std::vector<double> heights;
    std::vector<GByte> valid;
};

bool readPixels(GDALRasterBand& band, Pixels& pixels)
{
    const std::size_t count = static_cast<std::size_t>(pixels.columns) * pixels.rows;
    pixels.heights.resize(count);
    pixels.valid.assign(count, 255);
    if (band.RasterIO(GF_Read, pixels.column, pixels.row, pixels.columns, pixels.rows, pixels.heights.data(),
                      pixels.columns, pixels.rows, GDT_Float64, 0, 0, nullptr) != CE_None) {
        return false;
    }
    // The mask says what nodata, a mask band or an alpha band leave out.
    if ((band.GetMaskFlags() & GMF_ALL_VALID) == 0 &&
        band.GetMaskBand()->RasterIO(GF_Read, pixels.column, pixels.row, pixels.columns, pixels.rows,
                                     pixels.valid.data(), pixels.columns, pixels.rows, GDT_Byte, 0, 0,
                                     nullptr) != CE_None) {
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(pixels.heights[k])) {
            pixels.valid[k] = 0;
        }
    }
    return true;
}

// The length of [low, high] within [start, start + 1], nothing for a sliver.
double overlap(double low, double high, int start)
{
    const double length = std::min(high, start + 1.0) - std::max(low, static_cast<double>(start));
    return length > kSliver ? length : 0.0;
}

// The area-weighted mean of the valid pixels under the box, in row-major
// order; NaN when it covers none.
double cellMean(const Pixels& pixels, const Box& box)
{
    if (!std::isfinite(box.left) || !std::isfinite(box.top)) {
        return kNone;
    }
    const auto within = [](double at, int first, int count) {
        return static_cast<int>(std::clamp(at, static_cast<double>(first), static_cast<double>(first + count)));
    };
    const int firstRow = within(std::floor(box.top), pixels.row, pixels.rows);
    const int endRow = within(std::ceil(box.bottom), pixels.row, pixels.rows);
    const int firstColumn = within(std::floor(box.left), pixels.column, pixels.columns);
    const int endColumn = within(std::ceil(box.right), pixels.column, pixels.columns);
    double sum = 0.0;
    double weight = 0.0;
    for (int r = firstRow; r < endRow; ++r) {
        const double down = overlap(box.top, box.bottom, r);
        if (down == 0.0) {
            continue;
        }
        const std::size_t line = static_cast<std::size_t>(r - pixels.row) * pixels.columns;
        for (int c = firstColumn; c < endColumn; ++c) {
            const double across = overlap(box.left, box.right, c);
            const std::size_t k = line + static_cast<std::size_t>(c - pixels.column);
            if (across > 0.0 && pixels.valid[k] != 0) {
                const double w = down * across;
                sum += w * pixels.heights[k];
                weight += w;
            }
        }
    }
    return weight > 0.0 ? sum / weight : kNone;
}

} // namespace

bool averageCells(GDALDataset& raster, const CellFrame& frame, const GridWindow& grid, std::span<float> out)
{
    std::array<double, 6> transform{};
    std::array<double, 6> toPixel{};
    if (raster.GetGeoTransform(transform.data()) != CE_None || !GDALInvGeoTransform(transform.data(), toPixel.data())) {
        return false;
    }
    const int n = grid.columns;
    const int across = n + 1;
    const Corners corners = cornersOf(grid, frame, toPixel);
    std::vector<Box> boxes(static_cast<std::size_t>(n) * grid.rows);
    Box reach{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < grid.rows; ++i) {
        for (int j = 0; j < n; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * across + j;
            const std::size_t below = k + across;
            const std::size_t cell = static_cast<std::size_t>(i) * n + j;
            const std::array<double, 2> centre = frame.toRaster != nullptr
                                                     ? std::array<double, 2>{corners.centreX[cell], corners.centreY[cell]}
                                                     : std::array<double, 2>{0.0, 0.0};
            const Box box = cellBox({corners.x[k], corners.x[k + 1], corners.x[below], corners.x[below + 1]},
                                    {corners.y[k], corners.y[k + 1], corners.y[below], corners.y[below + 1]}, centre,
                                    frame, toPixel);
            boxes[cell] = box;
            if (std::isfinite(box.left)) {
                reach = {std::min(reach.left, box.left), std::min(reach.top, box.top),
                         std::max(reach.right, box.right), std::max(reach.bottom, box.bottom)};
            }
        }
    }
    // The window that every box reaches, within the raster; its pixels are
    // the raster's whatever the window, so it changes no sample.
    Pixels pixels;
    const double width = raster.GetRasterXSize();
    const double height = raster.GetRasterYSize();
    if (std::isfinite(reach.left)) {
        pixels.column = static_cast<int>(std::clamp(std::floor(reach.left), 0.0, width));
        pixels.row = static_cast<int>(std::clamp(std::floor(reach.top), 0.0, height));
        pixels.columns = static_cast<int>(std::clamp(std::ceil(reach.right), 0.0, width)) - pixels.column;
        pixels.rows = static_cast<int>(std::clamp(std::ceil(reach.bottom), 0.0, height)) - pixels.row;
    }
    if (pixels.columns > 0 && pixels.rows > 0 && !readPixels(*raster.GetRasterBand(1), pixels)) {
        return false;
    }
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        out[k] = pixels.columns > 0 && pixels.rows > 0 ? static_cast<float>(cellMean(pixels, boxes[k]))
                                                       : std::numeric_limits<float>::quiet_NaN();
    }
    return true;
}

} // namespace heightmap
