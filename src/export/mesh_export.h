#pragma once
// The whole of heightmap_to_mesh's work on a terrain, for the tool and for
// other callers alike: the mesh within the bound, its model in the format's
// frame, and the file.

#include <heightmap/core/failure.h>
#include <heightmap/core/output_file.h>
#include <heightmap/core/terrain.h>
#include <heightmap/export/mesh_formats.h>
#include <heightmap/model/mesh_model.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace heightmap {

struct MeshExportOptions {
    MeshFormat format = MeshFormat::glb;
    float zScale = 1.0f; // finite and > 0: the vertical exaggeration
    // Finite and >= 0, in final mesh units; unset, a thousandth of the scaled
    // height range. An explicit 0 without a cap below the grid keeps every
    // sample of the land cells.
    std::optional<double> maxError;
    std::optional<std::uint64_t> maxTriangles; // >= 2: a cap on the surface's triangles
    // Finite and > 0: a closed solid whose flat bottom lies this far below
    // the lowest height, in final units; with holes, over the land cells only.
    std::optional<double> base;
    // Finite and > 0: the mesh scaled uniformly so that its longer horizontal
    // side measures this many units; maxError and base are then in those units.
    std::optional<double> fit;
    std::string generator;   // the file's asset.generator, first comment or STL header
    std::string terrainName; // how messages name the terrain: its path, for the tool
    OptionNaming naming = OptionNaming::words;
    // Also measure the surface against every sample it covers (maxError and
    // rmsError of MeshStatistics::surface): one more pass over the samples.
    bool measureSurface = false;
    // When set, the mesher's triangle count so far, for a progress indicator.
    std::atomic<std::uint64_t>* progress = nullptr;
    // Threads for meshing and building the model, 0 for every core. The file
    // is the same for any.
    unsigned threads = 0;
};

// The vertical distance between the surface and the samples it covers, in
// final units.
struct SurfaceError {
    double maxError = 0.0;
    double rmsError = 0.0;
    std::uint64_t samples = 0; // samples with data that the surface covers
};

struct MeshStatistics {
    double maxError = 0.0;              // the mesher's measured error, in final units
    std::uint64_t surfaceTriangles = 0; // without the base's walls and bottom
    std::uint64_t leftOut = 0;          // samples with data in no land cell
    std::optional<double> fitScale;     // with a fit: mesh units per unit of spacing
    std::optional<SurfaceError> surface; // with measureSurface
};

struct TerrainModelResult {
    std::optional<MeshModel> model; // set on success, in the frame of options.format
    MeshStatistics statistics;
    std::string error; // otherwise the one line to print, without its line feed
    FailureKind failure = FailureKind::terrain; // every refusal here is the terrain's
};

// Refuses, with its line: a terrain without a land cell (2 x 2 neighbouring
// samples with data), heights that are not finite at the z scale, a base
// that puts the bottom at or above the lowest height, and a mesh too large
// for the format. Throws
// std::invalid_argument for options outside their stated ranges and
// std::bad_alloc when memory runs out.
TerrainModelResult buildTerrainModel(const Terrain& terrain, const MeshExportOptions& options);

// Writes a model that buildTerrainModel made for `format` (in the frame of
// its row); throws std::invalid_argument for a model in another frame.
WriteResult saveMesh(const std::string& path, const MeshModel& model, MeshFormat format,
                     const std::string& generator);

struct MeshExportResult {
    WriteResult written;
    MeshStatistics statistics;
    std::size_t vertices = 0; // in the file
    std::size_t triangles = 0;
    std::string error; // a refusal of buildTerrainModel; nothing written
    FailureKind failure = FailureKind::terrain; // whose `error` is; `written` is the system's
};

// buildTerrainModel, then saveMesh to `path`.
MeshExportResult exportMesh(const Terrain& terrain, const std::string& path,
                            const MeshExportOptions& options);

} // namespace heightmap
