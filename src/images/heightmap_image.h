#pragma once
// Turning a terrain into image rows: 16-bit levels scaled to the range of the
// heights with data, and an 8-bit shaded relief from the surface's slopes.

#include <heightmap/core/height_field.h>
// The reports' numbers, which code using this header has taken from it.
#include <heightmap/core/shortest_decimal.h>
#include <heightmap/core/terrain.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace heightmap {

// The heights with data (hasData) and how many samples have none.
struct HeightRange {
    float lowest = 0.0f;  // lowest height with data; meaningless when finiteCount is 0
    float highest = 0.0f; // highest height with data
    std::size_t finiteCount = 0;    // samples with data
    std::size_t nonFiniteCount = 0; // samples without data: NaN, infinite or the nodata value
    std::optional<float> noData;    // the value that means no data, as given to findHeightRange
};

// Scanned in pieces on up to `threads` threads (0: every core); the result
// does not depend on how many.
HeightRange findHeightRange(std::span<const float> heights,
                            std::optional<float> noData = std::nullopt, unsigned threads = 1);

// Linear: the lowest height with data gives 0 and the highest 65535, rounded
// to nearest. A flat range, and a sample without data, give 0.
std::uint16_t heightLevel(float height, const HeightRange& range);

enum class ByteOrder { bigEndian, littleEndian };

// The levels of one row of heights as 16-bit samples, big-endian (a PNG's
// byte order) unless told otherwise: `bytes` holds 2 * heights.size() entries.
void levelRow(std::span<const float> heights, const HeightRange& range,
              std::span<std::uint8_t> bytes, ByteOrder order = ByteOrder::bigEndian);

// Marks the samples without data of a row as transparent: `pixels` holds, at
// its start, heights.size() pixels of `colorBytes` bytes, and is widened in
// place to heights.size() pixels of colorBytes + alphaBytes, each colour
// followed by its alpha: all bits set (opaque) for a height with data, 0
// (transparent) for one without. `pixels` holds exactly that many bytes.
void appendAlpha(std::span<std::uint8_t> pixels, std::size_t colorBytes, std::size_t alphaBytes,
                 std::span<const float> heights, std::optional<float> noData);

// Rise per unit of distance towards the east (growing column) and the north
// (falling row).
struct SurfaceSlope {
    double east = 0.0;
    double north = 0.0;
};

// The slope at a sample by Horn's method: the 3 x 3 neighbourhood, each
// height times `zScale`, columns dx and rows dy apart, the border repeated
// past the edge and neighbours without data taken as the centre. Empty for a
// sample without data.
std::optional<SurfaceSlope> hornSlope(const Terrain& terrain, std::int32_t row,
                                      std::int32_t column, double zScale);
// The same on a square grid, samples one unit apart, NaN and infinite
// heights being the ones without data.
std::optional<SurfaceSlope> hornSlope(const HeightGrid& grid, std::int32_t row, std::int32_t column,
                                      double zScale);

// hornSlope for every sample of terrain row `row`, one entry each; faster
// than sample by sample.
void slopeRow(const Terrain& terrain, std::int32_t row, double zScale,
              std::span<std::optional<SurfaceSlope>> slopes);

struct UnitNormal {
    double east = 0.0;
    double north = 0.0;
    double up = 1.0;
};

// The unit vector along (-east, -north, 1). A slope past the double range
// (from a huge z-scale) counts as the steepest finite one.
UnitNormal unitNormal(const SurfaceSlope& slope);

// Fills `levels` (terrain.width entries) with the relief of terrain row
// `row`, lit from the north-west (azimuth 315 degrees, the top of the image
// being north) at 45 degrees, as round(255 * max(0, cos)), with the slopes of
// slopeRow for heights times `zScale`; a sample without data gives 0.
void shadeRow(const Terrain& terrain, std::int32_t row, std::span<std::uint8_t> levels,
              double zScale = 1.0);

} // namespace heightmap
