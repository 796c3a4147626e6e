#include <heightmap/export/mesh_export.h>

#include <heightmap/core/parallel.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/meshing/data_survey.h>
#include <heightmap/meshing/terrain_mesher.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace heightmap {

namespace {

std::uint64_t countNotFinite(const Terrain& terrain, float zScale)
{
    std::uint64_t count = 0;
    for (const float h : terrain.samples()) {
        count += hasData(h, terrain.noData) && !std::isfinite(scaledHeight(h, zScale));
    }
    return count;
}

// Every sample with data inside a surface triangle, found on the integer
// lattice by exact barycentric weights; a sample on a shared edge counts once.
SurfaceError measureSurface(const Terrain& terrain, const TerrainMesh& mesh, float zScale)
{
    const auto width = static_cast<std::int64_t>(terrain.width);
    std::vector<bool> seen(terrain.sampleCount(), false);
    SurfaceError error;
    double squares = 0.0;
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        std::array<std::array<std::int64_t, 2>, 3> corner{};
        std::array<double, 3> z{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t sample = mesh.vertices[mesh.triangles[t + k]];
            corner[k] = {static_cast<std::int64_t>(sample) % width,
                         static_cast<std::int64_t>(sample) / width};
            z[k] = scaledHeight(terrain.heights[sample], zScale);
        }
        const auto weight = [](const std::array<std::int64_t, 2>& u,
                               const std::array<std::int64_t, 2>& v, std::int64_t x,
                               std::int64_t y) {
            return (v[0] - u[0]) * (y - u[1]) - (v[1] - u[1]) * (x - u[0]);
        };
        const std::int64_t total = weight(corner[0], corner[1], corner[2][0], corner[2][1]);
        if (total == 0) {
            continue;
        }
        const std::int64_t sign = total > 0 ? 1 : -1;
        const auto [left, right] = std::minmax({corner[0][0], corner[1][0], corner[2][0]});
        const auto [top, bottom] = std::minmax({corner[0][1], corner[1][1], corner[2][1]});
        for (std::int64_t y = top; y <= bottom; ++y) {
            for (std::int64_t x = left; x <= right; ++x) {
                const std::int64_t wa = sign * weight(corner[1], corner[2], x, y);
                const std::int64_t wb = sign * weight(corner[2], corner[0], x, y);
                const std::int64_t wc = sign * weight(corner[0], corner[1], x, y);
                const auto sample = static_cast<std::size_t>(y * width + x);
                if (wa < 0 || wb < 0 || wc < 0 || seen[sample]) {
                    continue;
                }
                seen[sample] = true;
                const float h = terrain.heights[sample];
                if (!hasData(h, terrain.noData)) {
                    continue;
                }
                const double surface = (static_cast<double>(wa) * z[0] +
                                        static_cast<double>(wb) * z[1] +
                                        static_cast<double>(wc) * z[2]) /
                                       static_cast<double>(sign * total);
                const double deviation = std::abs(surface - scaledHeight(h, zScale));
                error.maxError = std::max(error.maxError, deviation);
                squares += deviation * deviation;
                ++error.samples;
            }
        }
    }
    if (error.samples > 0) {
        error.rmsError = std::sqrt(squares / static_cast<double>(error.samples));
    }
    return error;
}

// An option as the refusals name it, before its value.
struct OptionName {
    std::string_view words;
    std::string_view keyword;
};

constexpr OptionName kBase{"a base of ", "base="};
constexpr OptionName kFit{"a fit to ", "fit="};
constexpr OptionName kZScale{" at z scale ", " at z_scale="};

std::string named(const OptionName& name, OptionNaming naming)
{
    return std::string(naming == OptionNaming::words ? name.words : name.keyword);
}

void checkOptions(const MeshExportOptions& options)
{
    const auto positive = [](std::optional<double> value) {
        return !value || (std::isfinite(*value) && *value > 0.0);
    };
    if (!(std::isfinite(options.zScale) && options.zScale > 0.0f) ||
        (options.maxError && !(std::isfinite(*options.maxError) && *options.maxError >= 0.0)) ||
        (options.maxTriangles && *options.maxTriangles < 2) || !positive(options.base) ||
        !positive(options.fit)) {
        throw std::invalid_argument("buildTerrainModel: an option outside its range");
    }
}

} // namespace

TerrainModelResult buildTerrainModel(const Terrain& terrain, const MeshExportOptions& options)
{
    checkOptions(options);
    TerrainModelResult result;
    const std::string cannot = "Cannot mesh " + options.terrainName + ": ";
    const DataSurvey survey = surveyData(terrain, options.threads);
    if (survey.landCells == 0) {
        result.error = cannot + "no land cell (no 2 x 2 neighbouring samples all have data)";
        return result;
    }

    // The fit folds into the spacing and into the height scale, so that the
    // mesher measures in final units.
    double horizontalScale = 1.0;
    float zScale = options.zScale;
    if (options.fit) {
        const double longer =
            std::max((survey.lastColumn - survey.firstColumn) * terrain.dx,
                     (survey.lastRow - survey.firstRow) * terrain.dy);
        horizontalScale = *options.fit / longer;
        zScale = options.zScale * static_cast<float>(horizontalScale);
        if (!(std::isfinite(horizontalScale) && std::isfinite(zScale) && zScale > 0.0f)) {
            result.error = cannot + named(kFit, options.naming) + shortestDecimal(*options.fit) +
                           " scales by " +
                           shortestDecimal(horizontalScale) + ", outside the float range";
            return result;
        }
        result.statistics.fitScale = horizontalScale;
    }

    // Every x and z is a column or row times the spacing, stored as float:
    // the spacing must stay a normal float, the far side finite.
    const double dx = terrain.dx * horizontalScale;
    const double dy = terrain.dy * horizontalScale;
    const auto fits = [](double spacing, std::int32_t samples) {
        return static_cast<float>(spacing) >= std::numeric_limits<float>::min() &&
               std::isfinite(static_cast<float>((samples - 1) * spacing));
    };
    if (!fits(dx, terrain.width) || !fits(dy, terrain.height)) {
        const std::string spacing = shortestDecimal(dx) + " x " + shortestDecimal(dy);
        result.error = cannot + (options.fit ? named(kFit, options.naming) +
                                                   shortestDecimal(*options.fit) +
                                                   " gives a spacing of " + spacing +
                                                   ", outside the float range"
                                             : "a spacing of " + spacing +
                                                   " is outside the float range");
        return result;
    }

    // Multiplying by S > 0 keeps the order, so the range's ends scale to the
    // scaled range's ends: only when an end overflows can any sample, and
    // only then are they counted.
    const float lowest = scaledHeight(survey.lowest, zScale);
    const float highest = scaledHeight(survey.highest, zScale);
    if (!std::isfinite(lowest) || !std::isfinite(highest)) {
        result.error = cannot + std::to_string(countNotFinite(terrain, zScale)) +
                       " samples are not finite" + named(kZScale, options.naming) +
                       shortestDecimal(options.zScale);
        return result;
    }

    const MeshFormatRow& format = meshFormatRow(options.format);
    MeshModelOptions modelOptions;
    modelOptions.frame = format.frame;
    modelOptions.zScale = zScale;
    modelOptions.horizontalScale = horizontalScale;
    modelOptions.attributes = format.attributes;
    modelOptions.threads = options.threads;
    if (options.base) {
        const auto bottom = static_cast<float>(static_cast<double>(lowest) - *options.base);
        if (!(std::isfinite(bottom) && bottom < lowest)) {
            result.error = cannot + named(kBase, options.naming) + shortestDecimal(*options.base) +
                           " puts the bottom at " + shortestDecimal(bottom) +
                           ", not below the lowest height " + shortestDecimal(lowest);
            return result;
        }
        modelOptions.bottom = bottom;
    }

    const double maxError = options.maxError.value_or(
        (static_cast<double>(highest) - static_cast<double>(lowest)) / 1000.0);
    const std::uint64_t cap =
        options.maxTriangles.value_or(std::numeric_limits<std::uint64_t>::max());
    // An explicit zero keeps every sample: the regular grid of the land cells,
    // unless a triangle cap asks for fewer.
    const bool grid = options.maxError == 0.0 && cap / 2 >= survey.landCells;
    TerrainMesh mesh = grid ? gridMesh(terrain, survey, options.threads)
                            : meshTerrain(terrain, zScale,
                                          {maxError, cap, options.progress, options.threads}, survey);
    result.statistics.maxError = mesh.maxError;
    result.statistics.leftOut = mesh.leftOut;
    result.statistics.surfaceTriangles = mesh.triangles.size() / 3;

    const MeshSummary summary = summarizeMeshModel(terrain, mesh, modelOptions);
    const std::optional<std::string> tooLarge =
        format.sizeProblem ? format.sizeProblem(summary, options.generator) : std::nullopt;
    if (tooLarge) {
        result.error = *tooLarge;
        return result;
    }
    if (options.measureSurface) {
        result.statistics.surface = measureSurface(terrain, mesh, zScale);
    }
    result.model = buildMeshModel(terrain, std::move(mesh), modelOptions);
    mesh = {};
    // The whole grid comes in an order for the GPU already.
    const bool holes = hasHoles(terrain, survey);
    if (format.gpuOrder && !(grid && !holes)) {
        orderForGpu(*result.model, options.threads);
    }
    return result;
}

WriteResult saveMesh(const std::string& path, const MeshModel& model, MeshFormat format,
                     const std::string& generator)
{
    const MeshFormatRow& row = meshFormatRow(format);
    if (model.frame != row.frame) {
        throw std::invalid_argument("saveMesh: the model was built for another format's frame");
    }
    return row.write(path, model, generator);
}

MeshExportResult exportMesh(const Terrain& terrain, const std::string& path,
                            const MeshExportOptions& options)
{
    TerrainModelResult built = buildTerrainModel(terrain, options);
    MeshExportResult result;
    result.statistics = built.statistics;
    if (!built.model) {
        result.error = std::move(built.error);
        result.failure = built.failure;
        return result;
    }
    result.vertices = built.model->vertexCount();
    result.triangles = built.model->triangleCount();
    result.written = saveMesh(path, *built.model, options.format, options.generator);
    return result;
}

} // namespace heightmap
