#include <heightmap/meshing/data_survey.h>

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace heightmap {

namespace {

// Rows [begin, end); the cells between row begin - 1 and begin count too.
DataSurvey surveyRows(const Terrain& terrain, std::int32_t begin, std::int32_t end)
{
    DataSurvey survey;
    const auto width = static_cast<std::size_t>(terrain.width);
    std::vector<std::uint8_t> above(width, 0);
    std::vector<std::uint8_t> here(width, 0);
    if (begin > 0) {
        const std::span<const float> row = terrain.row(begin - 1);
        for (std::size_t j = 0; j < width; ++j) {
            above[j] = hasData(row[j], terrain.noData);
        }
    }
    for (std::int32_t i = begin; i < end; ++i) {
        const std::span<const float> row = terrain.row(i);
        for (std::size_t j = 0; j < width; ++j) {
            const float h = row[j];
            here[j] = hasData(h, terrain.noData);
            if (here[j]) {
                survey.lowest = std::min(survey.lowest, h);
                survey.highest = std::max(survey.highest, h);
                ++survey.withData;
            }
        }
        for (std::size_t j = 0; i > 0 && j + 1 < width; ++j) {
            if (above[j] && above[j + 1] && here[j] && here[j + 1]) {
                ++survey.landCells;
                survey.firstRow = std::min(survey.firstRow, i - 1);
                survey.lastRow = i;
                survey.firstColumn = std::min(survey.firstColumn, static_cast<std::int32_t>(j));
                survey.lastColumn = std::max(survey.lastColumn, static_cast<std::int32_t>(j + 1));
            }
        }
        std::swap(above, here);
    }
    return survey;
}

} // namespace

DataSurvey surveyData(const Terrain& terrain, unsigned threads)
{
    constexpr std::int32_t kBandRows = 64;
    std::vector<DataSurvey> bands(
        static_cast<std::size_t>((std::int64_t{terrain.height} + kBandRows - 1) / kBandRows));
    forEachPiece(bands.size(), threads, [&](std::size_t band) {
        const auto begin = static_cast<std::int32_t>(band) * kBandRows;
        // In 64 bits: the last band of a map of 2^31 - 1 rows ends past int's range.
        const auto end = static_cast<std::int32_t>(
            std::min<std::int64_t>(terrain.height, std::int64_t{begin} + kBandRows));
        bands[band] = surveyRows(terrain, begin, end);
    });
    // Joined in row order, so that of equal extremes (0 and -0) the same one
    // wins as in one pass.
    DataSurvey survey;
    for (const DataSurvey& band : bands) {
        survey.lowest = std::min(survey.lowest, band.lowest);
        survey.highest = std::max(survey.highest, band.highest);
        survey.withData += band.withData;
        survey.landCells += band.landCells;
        survey.firstRow = std::min(survey.firstRow, band.firstRow);
        survey.lastRow = std::max(survey.lastRow, band.lastRow);
        survey.firstColumn = std::min(survey.firstColumn, band.firstColumn);
        survey.lastColumn = std::max(survey.lastColumn, band.lastColumn);
    }
    return survey;
}

} // namespace heightmap
