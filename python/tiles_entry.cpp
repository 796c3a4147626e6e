#include "tiles_entry.h"

#include "termination_cover.h"

#include <heightmap/export/tile_export.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

heightmap::TileResampling resamplingNamed(const std::string& name)
{
    if (name == "nearest") {
        return heightmap::TileResampling::nearest;
    }
    if (name == "bilinear") {
        return heightmap::TileResampling::bilinear;
    }
    if (name == "cubic") {
        return heightmap::TileResampling::cubic;
    }
    if (name == "average") {
        return heightmap::TileResampling::average;
    }
    throw py::value_error("resampling= must be \"nearest\", \"bilinear\", \"cubic\" or \"average\", not \"" +
                          name + "\"");
}

heightmap::TileExportOptions tileOptions(std::optional<int> maxZoom, int tileSize, double errorScale,
                                         const std::optional<std::string>& resampling,
                                         float fillHeight,
                                         std::optional<std::pair<long long, long long>> shard,
                                         long long threads, bool gzip, std::optional<int> band,
                                         const std::optional<std::string>& encoding)
{
    heightmap::TileExportOptions options;
    if (maxZoom && (*maxZoom < 0 || *maxZoom > 24)) {
        throw py::value_error("max_zoom= must be 0 to 24, not " + std::to_string(*maxZoom));
    }
    options.maxZoom = maxZoom;
    if (tileSize < 16 || tileSize > 1024 || (tileSize & (tileSize - 1)) != 0) {
        throw py::value_error("tile_size= must be a power of two from 16 to 1024, not " +
                              std::to_string(tileSize));
    }
    options.tileSize = tileSize;
    if (!(errorScale > 0.0) || errorScale > 1.0) {
        throw py::value_error("error_scale= must be above 0 and at most 1");
    }
    options.errorScale = errorScale;
    if (resampling) {
        options.resampling = resamplingNamed(*resampling);
    }
    options.fillHeight = fillHeight;
    if (shard) {
        const auto [index, count] = *shard;
        if (index < 1 || index > count || count > 0xffffffffLL) {
            throw py::value_error("shard= must be (K, N) with 1 <= K <= N");
        }
        options.shardIndex = static_cast<std::uint32_t>(index);
        options.shardCount = static_cast<std::uint32_t>(count);
    }
    if (threads < 0 || threads > 0xffffffffLL) {
        throw py::value_error("threads= must be at least 0 (0: every core)");
    }
    options.threads = static_cast<unsigned>(threads);
    options.gzip = gzip;
    if (band && *band < 1) {
        throw py::value_error("band= must be at least 1, not " + std::to_string(*band));
    }
    options.read.band = band;
    if (encoding) {
        if (*encoding == "terrain-rgb") {
            options.read.encoding = heightmap::HeightEncoding::terrainRgb;
        } else if (*encoding == "terrarium") {
            options.read.encoding = heightmap::HeightEncoding::terrarium;
        } else {
            throw py::value_error("Unknown encoding: " + *encoding +
                                  " (terrain-rgb or terrarium, or None for the band's values)");
        }
    }
    return options;
}

py::dict summary(const heightmap::TileExportResult& result)
{
    py::list levels;
    for (const heightmap::TileLevelReport& level : result.levels) {
        py::dict entry;
        entry["level"] = level.level;
        entry["tiles"] = level.tiles;
        entry["vertices"] = level.vertices;
        entry["triangles"] = level.triangles;
        entry["bound"] = level.bound;
        entry["max_error"] = level.maxError;
        levels.append(std::move(entry));
    }
    py::dict out;
    out["bounds"] = py::make_tuple(result.bounds[0], result.bounds[1], result.bounds[2], result.bounds[3]);
    out["max_zoom"] = result.maxZoom;
    out["tiles"] = result.tilesWritten;
    out["tiles_in_pyramid"] = result.tilesInPyramid;
    out["levels"] = std::move(levels);
    return out;
}

py::dict makeTiles(const std::filesystem::path& path, const std::filesystem::path& outDir,
                   std::optional<int> maxZoom, int tileSize, double errorScale,
                   const std::optional<std::string>& resampling, float fillHeight,
                   std::optional<std::pair<long long, long long>> shard, long long threads, bool gzip,
                   std::optional<int> band, const std::optional<std::string>& encoding,
                   bool beyondTerrain)
{
    heightmap::TileExportOptions options = tileOptions(
        maxZoom, tileSize, errorScale, resampling, fillHeight, shard, threads, gzip, band, encoding);
    options.beyondTerrain = beyondTerrain;
    options.naming = heightmap::OptionNaming::keywords;
    heightmap::TileExportResult result;
    {
        const heightmap_python::TerminationCover cover;
        py::gil_scoped_release released;
        result = heightmap::exportTiles(path.string(), outDir.string(), options);
    }
    if (!result.error.empty()) {
        // Writing failed: the system's; the terrain refused: a value.
        if (result.systemError) {
            PyErr_SetString(PyExc_OSError, result.error.c_str());
            throw py::error_already_set();
        }
        throw py::value_error(result.error);
    }
    return summary(result);
}

} // namespace

void addTilesEntry(py::module_& module)
{
    module.def("tiles", &makeTiles, py::arg("path"), py::arg("out_dir"), py::kw_only(),
               py::arg("max_zoom") = py::none(), py::arg("tile_size") = 256,
               py::arg("error_scale") = 1.0, py::arg("resampling") = py::none(),
               py::arg("fill_height") = 0.0f, py::arg("shard") = py::none(), py::arg("threads") = 0,
               py::arg("gzip") = false, py::arg("band") = py::none(), py::arg("encoding") = py::none(),
               py::arg("beyond_terrain") = false,
               R"(tiles(path, out_dir, *, max_zoom=None, tile_size=256, error_scale=1.0, resampling=None, fill_height=0.0, shard=None, threads=0, gzip=False, band=None, encoding=None, beyond_terrain=False) -> dict

What heightmap_to_tiles writes: the terrain at path (a raster with a
coordinate reference system) as a quantized-mesh-1.0 pyramid in out_dir
(out_dir/L/x/y.terrain and out_dir/layer.json), the same bytes as the tool
for the same options. The GIL is released while it runs.

max_zoom     the finest level, 0 to 24; None: the terrain's own spacing.
tile_size    grid cells across a tile, a power of two from 16 to 1024.
error_scale  level L keeps every sample within error_scale * 77067.34 m / 2^L.
resampling   "nearest", "bilinear", "cubic" or "average"; None: bilinear at
             the terrain's own finest level and finer, average coarser.
fill_height  the height where there is no data.
shard        (K, N): only the K-th of N parts of the tiles.
threads      0 for every core; the files do not depend on it.
gzip         gzip the tiles (serve them with Content-Encoding: gzip).
beyond_terrain  a max_zoom more than 4 levels finer than the terrain's own
             and over a million tiles, refused without it.

Returns {"bounds": (west, south, east, north), "max_zoom", "tiles" (written),
"tiles_in_pyramid", "levels": [{"level", "tiles", "vertices", "triangles",
"bound", "max_error"}, ...]}. Raises ValueError for a terrain or option the
tool refuses, OSError when a file cannot be written.)");
}
