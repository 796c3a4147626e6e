#include <heightmap/images/heightmap_image.h>

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace heightmap {

namespace {

// Samples in one piece of the range's scan, cut by index alone.
constexpr std::size_t kRangePiece = std::size_t{1} << 20;

// The lowest and highest heights with data of each piece (+inf and -inf
// without any) and how many have data. Separate arrays: stored side by
// side, the compiler keeps the two in one register, and they then wait on
// each other, at half the speed.
struct PieceRanges {
    std::vector<float> lowest;
    std::vector<float> highest;
    std::vector<std::size_t> withData;
};

// One loop each with and without a nodata value: a test of it in the loop
// costs a third of the scan.
template <bool kWithNoData>
void scanPiece(std::span<const float> heights, float noDataValue, PieceRanges& pieces,
               std::size_t i)
{
    const std::optional<float> noData =
        kWithNoData ? std::optional<float>(noDataValue) : std::nullopt;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    std::size_t withData = 0;
    for (const float height : heights) {
        if (hasData(height, noData)) {
            lowest = std::min(lowest, height);
            highest = std::max(highest, height);
            ++withData;
        }
    }
    pieces.lowest[i] = lowest;
    pieces.highest[i] = highest;
    pieces.withData[i] = withData;
}

} // namespace

HeightRange findHeightRange(std::span<const float> heights, std::optional<float> noData,
                            unsigned threads)
{
    const std::size_t count = (heights.size() + kRangePiece - 1) / kRangePiece;
    PieceRanges pieces{std::vector<float>(count), std::vector<float>(count),
                       std::vector<std::size_t>(count)};
    forEachPiece(count, threads, [&](std::size_t i) {
        const std::size_t first = i * kRangePiece;
        const std::span<const float> piece =
            heights.subspan(first, std::min(kRangePiece, heights.size() - first));
        if (noData) {
            scanPiece<true>(piece, *noData, pieces, i);
        } else {
            scanPiece<false>(piece, 0.0f, pieces, i);
        }
    });
    // In index order with the scan's own min and max, which keep the first
    // of equal values (0 and -0): the same as one scan of them all.
    HeightRange range;
    range.noData = noData;
    range.lowest = std::numeric_limits<float>::infinity();
    range.highest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        range.lowest = std::min(range.lowest, pieces.lowest[i]);
        range.highest = std::max(range.highest, pieces.highest[i]);
        range.finiteCount += pieces.withData[i];
    }
    range.nonFiniteCount = heights.size() - range.finiteCount;
    if (range.finiteCount == 0) {
        range.lowest = range.highest = 0.0f;
    }
    return range;
}

namespace {

// heightLevel for a range that is not flat, with its span worked out once.
inline std::uint16_t levelIn(float height, std::optional<float> noData, double lowest, double span)
{
    if (!hasData(height, noData)) {
        return 0;
    }
    const double level =
        std::clamp((static_cast<double>(height) - lowest) / span * 65535.0, 0.0, 65535.0);
    // Halves away from zero, as std::round, without its library call.
    const auto whole = static_cast<unsigned>(level);
    return static_cast<std::uint16_t>(whole + static_cast<unsigned>(level - whole >= 0.5));
}

double spanOf(const HeightRange& range)
{
    return static_cast<double>(range.highest) - static_cast<double>(range.lowest);
}

} // namespace

std::uint16_t heightLevel(float height, const HeightRange& range)
{
    if (!(range.highest > range.lowest)) {
        return 0;
    }
    return levelIn(height, range.noData, range.lowest, spanOf(range));
}

void levelRow(std::span<const float> heights, const HeightRange& range,
              std::span<std::uint8_t> bytes, ByteOrder order)
{
    if (bytes.size() != 2 * heights.size()) {
        throw std::invalid_argument("levelRow: needs two bytes per height");
    }
    if (!(range.highest > range.lowest)) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        return;
    }
    // The span once a row and the level inlined: half a second less of the
    // six that a 16385 PNG takes on one thread.
    const double lowest = range.lowest;
    const double span = spanOf(range);
    const std::size_t high = order == ByteOrder::bigEndian ? 0 : 1;
    for (std::size_t j = 0; j < heights.size(); ++j) {
        const std::uint16_t level = levelIn(heights[j], range.noData, lowest, span);
        bytes[2 * j + high] = static_cast<std::uint8_t>(level >> 8);
        bytes[2 * j + (1 - high)] = static_cast<std::uint8_t>(level & 0xFF);
    }
}

void appendAlpha(std::span<std::uint8_t> pixels, std::size_t colorBytes, std::size_t alphaBytes,
                 std::span<const float> heights, std::optional<float> noData)
{
    const std::size_t pixelBytes = colorBytes + alphaBytes;
    if (pixels.size() != pixelBytes * heights.size()) {
        throw std::invalid_argument("appendAlpha: not one pixel per height");
    }
    // From the last pixel back, so that no colour is overwritten before it moves.
    for (std::size_t j = heights.size(); j-- > 0;) {
        std::uint8_t* pixel = pixels.data() + j * pixelBytes;
        std::memmove(pixel, pixels.data() + j * colorBytes, colorBytes);
        const std::uint8_t alpha = hasData(heights[j], noData) ? 0xFF : 0x00;
        std::fill(pixel + colorBytes, pixel + pixelBytes, alpha);
    }
}

namespace {

struct Light {
    double east;
    double north;
    double up;
};

constexpr double kDegree = std::numbers::pi / 180.0;

Light lightFrom(double azimuthDegrees, double altitudeDegrees)
{
    const double azimuth = azimuthDegrees * kDegree;
    const double altitude = altitudeDegrees * kDegree;
    return {std::sin(azimuth) * std::cos(altitude), std::cos(azimuth) * std::cos(altitude),
            std::sin(altitude)};
}

// The samples that the slopes read: the terrain's, or a square grid's with
// unit spacing.
struct SampleView {
    const float* heights;
    std::int32_t width;
    std::int32_t height;
    double dx;
    double dy;
    std::optional<float> noData;
};

SampleView viewOf(const Terrain& terrain, const char* function)
{
    if (terrain.width < 1 || terrain.height < 1 || terrain.heights == nullptr) {
        throw std::invalid_argument(std::string(function) + ": a terrain without samples");
    }
    return {terrain.heights.get(), terrain.width, terrain.height, terrain.dx, terrain.dy,
            terrain.noData};
}

// `rows` are the row above, the row and the row below (the border repeated),
// `columns` the same around the sample's column.
std::optional<SurfaceSlope> slopeAmong(const SampleView& view, const float* const rows[3],
                                       const std::int32_t columns[3], double zScale)
{
    const float centre = rows[1][columns[1]];
    if (!hasData(centre, view.noData)) {
        return std::nullopt;
    }
    // z[di][dj]: the 3 x 3 neighbourhood from the north-west corner.
    double z[3][3];
    const auto slope = [&](double scale) {
        for (int di = 0; di < 3; ++di) {
            for (int dj = 0; dj < 3; ++dj) {
                const float h = rows[di][columns[dj]];
                z[di][dj] = static_cast<double>(hasData(h, view.noData) ? h : centre) * scale;
            }
        }
        double towardsEast =
            ((z[0][2] + 2 * z[1][2] + z[2][2]) - (z[0][0] + 2 * z[1][0] + z[2][0])) / 8.0;
        double towardsSouth =
            ((z[2][0] + 2 * z[2][1] + z[2][2]) - (z[0][0] + 2 * z[0][1] + z[0][2])) / 8.0;
        // The same as dividing by 8 dx at once (dividing by 8 is exact), and
        // a tenth faster on unit spacing, which then needs no division.
        if (view.dx != 1.0) {
            towardsEast /= view.dx;
        }
        if (view.dy != 1.0) {
            towardsSouth /= view.dy;
        }
        return SurfaceSlope{towardsEast, -towardsSouth};
    };
    const SurfaceSlope scaled = slope(zScale);
    if (std::isfinite(scaled.east) && std::isfinite(scaled.north)) {
        return scaled;
    }
    // Heights scaled past the double range: scaling the slope instead gives
    // an infinite slope where the neighbours would give inf - inf.
    const SurfaceSlope unscaled = slope(1.0);
    return SurfaceSlope{unscaled.east * zScale, unscaled.north * zScale};
}

struct Neighbourhood {
    const float* rows[3];
};

// Row index growing southwards: north is the row above.
Neighbourhood rowsAround(const SampleView& view, std::int32_t row)
{
    const auto rowAt = [&](std::int32_t i) {
        return view.heights + static_cast<std::size_t>(std::clamp(i, 0, view.height - 1)) *
                                  static_cast<std::size_t>(view.width);
    };
    return {{rowAt(row - 1), rowAt(row), rowAt(row + 1)}};
}

std::optional<SurfaceSlope> slopeAt(const SampleView& view, std::int32_t row, std::int32_t column,
                                    double zScale)
{
    if (row < 0 || row >= view.height || column < 0 || column >= view.width) {
        throw std::invalid_argument("hornSlope: sample outside the terrain");
    }
    const std::int32_t columns[3] = {std::max(column - 1, 0), column,
                                     std::min(column + 1, view.width - 1)};
    return slopeAmong(view, rowsAround(view, row).rows, columns, zScale);
}

} // namespace

std::optional<SurfaceSlope> hornSlope(const Terrain& terrain, std::int32_t row,
                                      std::int32_t column, double zScale)
{
    return slopeAt(viewOf(terrain, "hornSlope"), row, column, zScale);
}

std::optional<SurfaceSlope> hornSlope(const HeightGrid& grid, std::int32_t row, std::int32_t column,
                                      double zScale)
{
    checkGridSpan(grid.size, grid.sampleCount(), "hornSlope");
    return slopeAt({grid.heights.get(), grid.size, grid.size, 1.0, 1.0, std::nullopt}, row, column,
                   zScale);
}

void slopeRow(const Terrain& terrain, std::int32_t row, double zScale,
              std::span<std::optional<SurfaceSlope>> slopes)
{
    const SampleView view = viewOf(terrain, "slopeRow");
    if (row < 0 || row >= view.height || slopes.size() != static_cast<std::size_t>(view.width)) {
        throw std::invalid_argument("slopeRow: row outside the terrain, or not one slope per sample");
    }
    const Neighbourhood around = rowsAround(view, row);
    for (std::int32_t j = 0; j < view.width; ++j) {
        const std::int32_t columns[3] = {std::max(j - 1, 0), j, std::min(j + 1, view.width - 1)};
        slopes[static_cast<std::size_t>(j)] = slopeAmong(view, around.rows, columns, zScale);
    }
}

UnitNormal unitNormal(const SurfaceSlope& slope)
{
    const auto finite = [](double value) {
        constexpr double steepest = std::numeric_limits<double>::max();
        return std::isnan(value) ? 0.0 : std::max(-steepest, std::min(value, steepest));
    };
    double east = -finite(slope.east);
    double north = -finite(slope.north);
    double up = 1.0;
    double squared = 1.0 + east * east + north * north;
    if (!std::isfinite(squared)) {
        const double largest = std::max(std::abs(east), std::abs(north));
        east /= largest;
        north /= largest;
        up /= largest;
        squared = east * east + north * north + up * up;
    }
    const double length = std::sqrt(squared);
    return {east / length, north / length, up / length};
}

void shadeRow(const Terrain& terrain, std::int32_t row, std::span<std::uint8_t> levels,
              double zScale)
{
    if (levels.size() != static_cast<std::size_t>(terrain.width)) {
        throw std::invalid_argument("shadeRow: not one level per sample");
    }
    std::vector<std::optional<SurfaceSlope>> slopes(levels.size());
    slopeRow(terrain, row, zScale, slopes);
    const Light light = lightFrom(315.0, 45.0);
    for (std::size_t j = 0; j < levels.size(); ++j) {
        const std::optional<SurfaceSlope>& slope = slopes[j];
        if (!slope) {
            levels[j] = 0;
            continue;
        }
        // The surface normal is (-east, -north, 1) before normalising.
        const double squared = 1.0 + slope->east * slope->east + slope->north * slope->north;
        double lit = 0.0;
        if (std::isfinite(squared)) {
            lit = (-slope->east * light.east - slope->north * light.north + light.up) /
                  std::sqrt(squared);
        } else {
            const UnitNormal normal = unitNormal(*slope);
            lit = normal.east * light.east + normal.north * light.north + normal.up * light.up;
        }
        levels[j] = static_cast<std::uint8_t>(std::round(255.0 * std::max(0.0, lit)));
    }
}

} // namespace heightmap
