#pragma once
// One pass over a terrain's samples, on every core, for what both the mesh
// model and the mesher need to know before they start.

#include <heightmap/core/terrain.h>

#include <cstdint>
#include <limits>

namespace heightmap {

// What the pass finds: the range of the heights with data
// and the land cells (the squares between 2 x 2 samples that all have data).
struct DataSurvey {
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    std::uint64_t withData = 0;
    std::uint64_t landCells = 0;
    // The samples that the land cells span.
    std::int32_t firstRow = std::numeric_limits<std::int32_t>::max();
    std::int32_t lastRow = -1;
    std::int32_t firstColumn = std::numeric_limits<std::int32_t>::max();
    std::int32_t lastColumn = -1;
};

// In bands of rows on up to `threads` threads (0: every core), joined in row
// order: the same for any number.
DataSurvey surveyData(const Terrain& terrain, unsigned threads);

// Whether some sample has no data.
inline bool hasHoles(const Terrain& terrain, const DataSurvey& survey)
{
    return survey.withData != terrain.sampleCount();
}

} // namespace heightmap
