/*
 * Tests a tile's heights and error bound against what the format holds, and words the one-line
 * refusals of a run that asks for too much. heightsProblem does its own testing and returns an
 * empty string when the tile passes, while tooManyTiles and boundTooFine only build their text, so
 * their caller must already have decided to refuse. Both refusals about bounds get their remedy
 * from scaleAdvice, which turns a wanted bound in metres back into option values that reach it.
 * Nothing here keeps state.
 */
#include "export/tile_limits.h"

#include "tiles/pyramid_plan.h"
#include "tiles/quantized_tile.h"

#include <heightmap/core/shortest_decimal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace heightmap {

namespace {

// Level 3, x 5, y 2 gives "3/5/2", the tile's path below the output folder without its extension.
std::string tileName(const TileAddress& tile)
{
    return std::to_string(tile.level) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);
}

// Two figures: what a refusal needs of a scale.
std::string roughly(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

// Up to two figures, so that "give X or more" holds.
double roundedUp(double value)
{
    // The unit is the place of the second significant figure: 0.0123 gives 0.001, and the ceiling
    // of 12.3 units gives 0.013. The value must be above zero, as its logarithm is taken. A value
    // up to 1 never rounds past 1, so the advice stays within the range of the scales.
    const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1.0);
    return std::ceil(value / unit) * unit;
}

// As the report prints them.
std::string metres(double value)
{
    // Narrowing to float first keeps the text short; a double could print up to 17 digits.
    return shortestDecimal(static_cast<float>(value)) + " m";
}

std::string errorScaleNamed(double scale, OptionNaming naming)
{
    return (naming == OptionNaming::words ? "--error-scale " : "error_scale=") + roughly(scale);
}

std::string finestErrorScaleNamed(double scale, OptionNaming naming)
{
    return (naming == OptionNaming::words ? "--finest-error-scale " : "finest_error_scale=") +
           roughly(scale);
}

std::string lowerMaxZoom(OptionNaming naming)
{
    return naming == OptionNaming::words ? "a lower --max-zoom" : "a lower max_zoom";
}

// What reaches a bound of `wanted` metres at `level`: the error scale, else
// at the finest level its own scale, else a coarser pyramid.
std::string scaleAdvice(double wanted, int level, int maxZoom, const TileExportOptions& options,
                        bool orLowerMaxZoom)
{
    // At the finest level both scales multiply the bound, so the finest scale is divided out here;
    // a coarser level answers to the error scale alone.
    const double finest = level == maxZoom ? options.finestErrorScale : 1.0;
    const double errorScale = wanted / (levelError(level, 1.0) * finest);
    // Say the finest level's error is 10 m at scale 1 and its own scale is 0.25. A wanted 1 m
    // needs 1 / 2.5 = 0.4, which the error scale reaches alone. A wanted 5 m needs 2, beyond the
    // scale's limit of 1, and goes on to the next case.
    if (errorScale <= 1.0) {
        return errorScaleNamed(roundedUp(errorScale), options.naming) + " or more" +
               (orLowerMaxZoom ? ", or " + lowerMaxZoom(options.naming) : "");
    }
    const double finestScale = wanted / levelError(level, 1.0);
    // With the error scale at its limit of 1, the finest scale has to do the rest: the same 5 m
    // needs 5 / 10 = 0.5. A wanted 12 m exceeds even both scales at 1, which leaves only a lower
    // finest level.
    if (level == maxZoom && finestScale <= 1.0) {
        return errorScaleNamed(1.0, options.naming) + " and " + finestErrorScaleNamed(roundedUp(finestScale), options.naming) +
               " or more" + (orLowerMaxZoom ? ", or " + lowerMaxZoom(options.naming) : "");
    }
    return lowerMaxZoom(options.naming);
}

} // namespace

// The refusal of a pyramid beyond what the terrain supports, naming the
// finest level that is not.
std::string tooManyTiles(const GeoExtent& extent, int maxZoom, int terrainLevel,
                         const TileExportOptions& options)
{
    const std::uint64_t count = planPyramid(extent, maxZoom).count;
    char tiles[32];
    // Counts below a thousand million print in full, larger ones to two figures such as 2.3e+10.
    std::snprintf(tiles, sizeof tiles, count < 1'000'000'000 ? "%.0f" : "%.2g",
                  static_cast<double>(count));
    const std::string finest = std::to_string(finestWithinTerrain(extent, maxZoom, terrainLevel));
    const bool words = options.naming == OptionNaming::words;
    return "Too many tiles: " + std::string(words ? "--max-zoom " : "max_zoom=") +
           std::to_string(maxZoom) + " makes " + tiles +
           " tiles where this terrain's own finest level is " + std::to_string(terrainLevel) +
           (words ? " (give --max-zoom " + finest + " or lower, or --beyond-terrain to insist)"
                  : " (give max_zoom=" + finest + " or lower, or beyond_terrain=True to insist)");
}

std::string heightRange()
{
    return "(heights from " + std::to_string(static_cast<long>(kLowestHeight)) + " to " +
           std::to_string(static_cast<long>(kHighestHeight)) + " m)";
}

// Both ends are included. NaN fails both comparisons and so counts as out of range, as do the
// infinities.
bool heightInRange(double height)
{
    return height >= kLowestHeight && height <= kHighestHeight;
}

// A finest bound below kFinestBound, with the scale that reaches it.
std::string boundTooFine(int maxZoom, const TileExportOptions& options)
{
    return "Too small an error scale: " + errorScaleNamed(options.errorScale, options.naming) +
           " with " + finestErrorScaleNamed(options.finestErrorScale, options.naming) +
           " gives level " + std::to_string(maxZoom) + " a bound of " +
           metres(levelBound(maxZoom, maxZoom, options.errorScale, options.finestErrorScale)) +
           ", below the 1 mm that 16-bit heights resolve (give " +
           scaleAdvice(kFinestBound, maxZoom, maxZoom, options, true) + ")";
}

std::string heightsProblem(std::span<const float> grid, const TileAddress& tile, int maxZoom,
                           double bound, const TileExportOptions& options)
{
    // T + 1 vertices along an edge plus one apron sample at either end: 259 for a tile size of
    // 256. The grid is read row after row without a check of its length, so it must hold side *
    // side samples.
    const auto side = static_cast<std::size_t>(options.tileSize) + 3;
    // Starting each at the opposite end of the range lets the first inner sample replace both,
    // since a sample outside the range returns before it gets that far.
    double lowest = kHighestHeight;
    double highest = kLowestHeight;
    for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
            const double h = grid[i * side + j];
            // The apron is tested too, so a height just outside the tile's edge can refuse it.
            if (!heightInRange(h)) {
                return "Heights beyond what a tile holds: " + shortestDecimal(static_cast<float>(h)) +
                       " m in tile " + tileName(tile) + " " + heightRange();
            }
            // Only the tile's own samples, indices 1 to T + 1, set the span; the apron would widen
            // the 16-bit step with heights the tile does not store.
            if (i > 0 && j > 0 && i + 1 < side && j + 1 < side) {
                lowest = std::min(lowest, h);
                highest = std::max(highest, h);
            }
        }
    }
    // Rounding to the nearest step moves a height by up to half a step. A flat tile has a step of
    // zero, and a bound equal to half a step still passes.
    const double halfStep = 0.5 * (highest - lowest) / kQuantizedMax;
    if (bound < halfStep) {
        return "Too fine a bound for tile " + tileName(tile) + ": its heights span " +
               metres(highest - lowest) + ", in 16-bit steps of " + metres(2.0 * halfStep) +
               ", and its bound is " + metres(bound) + " (give " +
               scaleAdvice(halfStep, tile.level, maxZoom, options, false) + ")";
    }
    return {};
}

} // namespace heightmap
