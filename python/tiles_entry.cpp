#include "tiles_entry.h"

#include "interrupt_stop.h"
#include "keywords.h"
#include "termination_cover.h"

#include "converter_options.h"
#include "tiles_arguments.h"

#include <heightmap/export/tile_export.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace heightmap_python;

namespace {

// Each keyword by its row in kTilesOptions, as heightmap_to_tiles reads its
// options; one left out or None keeps the tool's default.
heightmap::TileExportOptions tileOptions(const py::kwargs& keywords)
{
    for (const auto& [name, value] : keywords) {
        bool known = false;
        for (const OptionRow& row : heightmap_tools::kTilesOptions) {
            known = known || (!row.keyword.empty() && row.keyword == name.cast<std::string>());
        }
        if (!known) {
            throw py::type_error("tiles() got an unexpected keyword argument '" +
                                 name.cast<std::string>() + "'");
        }
    }
    heightmap::TileExportOptions options;
    for (const OptionRow& row : heightmap_tools::kTilesOptions) {
        if (row.keyword.empty()) {
            continue;
        }
        const py::str name(std::string(row.keyword));
        const std::optional<OptionValue> value =
            keywords.contains(name) ? optionalKeyword(row, keywords[name]) : std::nullopt;
        if (!value) {
            continue;
        }
        const auto& integers = value->integers;
        if (row.shared) {
            switch (static_cast<heightmap_tools::ConverterOption>(row.id)) {
            case heightmap_tools::ConverterOption::band:
                options.read.band = static_cast<int>(integers[0]);
                break;
            case heightmap_tools::ConverterOption::encoding:
                options.read.encoding = value->word == 0 ? heightmap::HeightEncoding::terrainRgb
                                                         : heightmap::HeightEncoding::terrarium;
                break;
            case heightmap_tools::ConverterOption::threads:
                options.threads = static_cast<unsigned>(integers[0]);
                break;
            case heightmap_tools::ConverterOption::spacing:
            case heightmap_tools::ConverterOption::tile:
            case heightmap_tools::ConverterOption::quiet:
            case heightmap_tools::ConverterOption::noData:
                break; // no keyword of tiles()
            }
            continue;
        }
        switch (static_cast<heightmap_tools::TilesOption>(row.id)) {
        case heightmap_tools::TilesOption::maxZoom:
            options.maxZoom = static_cast<int>(integers[0]);
            break;
        case heightmap_tools::TilesOption::tileSize:
            options.tileSize = static_cast<int>(integers[0]);
            break;
        case heightmap_tools::TilesOption::errorScale:
            options.errorScale = value->numbers[0];
            break;
        case heightmap_tools::TilesOption::finestErrorScale:
            options.finestErrorScale = value->numbers[0];
            break;
        case heightmap_tools::TilesOption::resampling:
            options.resampling = static_cast<heightmap::TileResampling>(value->word);
            break;
        case heightmap_tools::TilesOption::fillHeight:
            options.fillHeight = static_cast<float>(value->numbers[0]);
            break;
        case heightmap_tools::TilesOption::gzip:
            options.gzip = value->numbers[0] != 0.0;
            break;
        case heightmap_tools::TilesOption::largeTerrain:
            options.largeTerrain = value->numbers[0] != 0.0;
            break;
        case heightmap_tools::TilesOption::beyondTerrain:
            options.beyondTerrain = value->numbers[0] != 0.0;
            break;
        case heightmap_tools::TilesOption::shard:
            options.shardIndex = static_cast<std::uint32_t>(integers[0]);
            options.shardCount = static_cast<std::uint32_t>(integers[1]);
            break;
        case heightmap_tools::TilesOption::update:
            options.update = options.update || value->numbers[0] != 0.0;
            break;
        case heightmap_tools::TilesOption::updateRegion: {
            const auto& n = value->numbers;
            options.updateRegion = std::array<double, 4>{n[0], n[1], n[2], n[3]};
            options.update = true;
            break;
        }
        case heightmap_tools::TilesOption::water:
            options.water = value->text;
            break;
        case heightmap_tools::TilesOption::metadataAvailability:
            options.metadataAvailability = static_cast<int>(integers[0]);
            break;
        case heightmap_tools::TilesOption::parent:
            options.parentUrl = value->text;
            break;
        case heightmap_tools::TilesOption::verticalDatum:
            options.verticalDatum = static_cast<heightmap::TileVerticalDatum>(value->word + 1);
            options.verticalGrid = value->text;
            break;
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
        entry["kept"] = level.kept;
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
    out["tiles_kept"] = result.tilesKept;
    out["tiles_unchanged"] = result.tilesUnchanged;
    out["tiles_outside_region"] = result.tilesOutsideRegion;
    out["tiles_listed"] = result.tilesListed;
    out["updated_list"] = result.updatedList.empty() ? py::object(py::none())
                                                     : py::object(py::str(result.updatedList));
    out["levels"] = std::move(levels);
    out["heights"] = result.heights;
    return out;
}

py::dict makeTiles(const std::filesystem::path& path, const std::filesystem::path& outDir,
                   const py::kwargs& keywords)
{
    heightmap::TileExportOptions options = tileOptions(keywords);
    options.naming = heightmap::OptionNaming::keywords;
    heightmap::TileExportResult result;
    {
        const heightmap_python::TerminationCover cover;
        const heightmap_python::InterruptStop interrupt;
        options.stop = interrupt.flag();
        {
            py::gil_scoped_release released;
            result = heightmap::exportTiles(path.string(), outDir.string(), options);
        }
        if (interrupt.interrupted()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    }
    if (!result.error.empty()) {
        // Writing failed: the system's; the terrain refused: a value.
        if (result.failure == heightmap::FailureKind::system) {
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
    module.def("tiles", &makeTiles, py::arg("path"), py::arg("out_dir"),
               R"(tiles(path, out_dir, *, max_zoom=None, tile_size=256, error_scale=1.0, finest_error_scale=0.25, resampling=None, fill_height=0.0, shard=None, threads=0, gzip=False, band=None, encoding=None, beyond_terrain=False, update=False, update_region=None, water=None, metadata_availability=10, parent=None, vertical_datum=None, large_terrain=False) -> dict

What heightmap_to_tiles writes: the terrain at path (a raster with a
coordinate reference system) as a quantized-mesh-1.0 pyramid in out_dir
(out_dir/L/x/y.terrain and out_dir/layer.json), the same bytes as the tool
for the same options. The GIL is released while it runs.

max_zoom     the finest level, 0 to 24; None: the terrain's own spacing.
tile_size    grid cells across a tile, a power of two from 16 to 1024.
error_scale  level L keeps every sample within error_scale * 77067.34 m / 2^L.
finest_error_scale  the finest level keeps to this share of that bound, above
             0 and at most 1, so that it keeps the terrain's relief.
resampling   "nearest", "bilinear", "cubic" or "average"; None: bilinear at
             the terrain's own finest level and finer, average coarser.
fill_height  the height where there is no data.
shard        (K, N): only the K-th of N parts of the tiles.
threads      0 for every core; the files do not depend on it.
gzip         gzip the tiles (serve them with Content-Encoding: gzip).
large_terrain  a terrain of more than 2^31 samples (up to 2^40), refused
             without it: its overviews take a byte a sample in TMPDIR.
beyond_terrain  a max_zoom more than 4 levels finer than the terrain's own
             and over a million tiles, refused without it.
update       against a pyramid of another version of the terrain: every tile
             made and compared with its file, only those that differ written
             and listed, "L/X/Y" a line, in out_dir/.heightmap_updated.
             Without it, a rerun keeps the whole tiles of an earlier run of
             the same terrain and options, and makes the rest.
update_region  (west, south, east, north) in degrees: update only the tiles
             whose grids see this region of changed heights.
water        a water mask in every tile (quantized-mesh's watermask, listed
             in layer.json): "nodata" for water where the terrain has no
             data, or the path (str or os.PathLike) of a raster (non-zero is
             water, its nodata land) or of a vector (its polygons are water);
             None: no mask.
metadata_availability  M, 0 to 24: tiles at levels 0, M, 2M ... list the
             tiles of the M levels below them and layer.json only the first
             levels; 0: layer.json lists every level.
parent       layer.json's parentUrl (a str): the pyramid a client takes tiles
             from where this one has none, relative to this one's URL.
vertical_datum  what the heights are above, converted by PROJ to the WGS 84
             ellipsoid that the tiles hold: "egm96", "egm2008", "ellipsoid"
             (kept as they are) or a PROJ geoid grid's file name or path;
             None: the CRS's vertical datum, EGM96 where it names none.

band         which band (1-based); None: band 1.
encoding     "terrain-rgb" or "terrarium" for heights packed in RGB.

None for any keyword keeps its default. Returns {"bounds": (west, south,
east, north), "max_zoom", "tiles" (written), "tiles_in_pyramid",
"tiles_kept" (whole files of an earlier run), "tiles_unchanged" (update:
made, the same as their files), "tiles_outside_region", "updated_list" (the
update's list file, or None) and "tiles_listed" (the lines it holds), "levels": [{"level", "tiles" (made or kept),
"kept", "vertices", "triangles", "bound", "max_error" (of the tiles made)},
...], "heights": what the heights were taken above and why, as the tool's
line "Heights: ..." says it}.
Raises TypeError for a keyword of another type ("max_zoom= must be an int,
not bool") and ValueError for a value the tool refuses ("max_zoom= must be 0
to 24, not 30") or a terrain it refuses, OSError when a file cannot be
written.)");
}
