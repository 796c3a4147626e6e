// The Python module `heightmap`: the generator, the terrain reader, the
// mesher and the writers on numpy arrays. Each function is a thin layer over
// the library; the GIL is released while the library works.

#include "array_input.h"
#include "keywords.h"
#include "termination_cover.h"
#include "tiles_entry.h"

#include "converter_options.h"
#include "generate_arguments.h"
#include "image_arguments.h"
#include "mesh_arguments.h"

#include <heightmap/core/height_field.h>
#include <heightmap/core/heightmap_file.h>
#include <heightmap/export/image_export.h>
#include <heightmap/export/mesh_export.h>
#include <heightmap/reading/terrain_reader.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace heightmap_python;

namespace {

[[noreturn]] void raiseOsError(int error, const std::string& path)
{
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error, std::strerror(error), path).ptr());
    throw py::error_already_set();
}

const OptionRow& generateRow(heightmap_tools::GenerateArgument id)
{
    return heightmap_tools::rowOf(heightmap_tools::kGenerateArguments, id);
}

// The amplitude is read as the tool reads its text, rounded once to float:
// a float goes through its shortest text, which reads back as that float.
py::array_t<float> generate(const py::object& sizeObject, const py::object& amplitudeObject)
{
    using heightmap_tools::GenerateArgument;
    const OptionValue size = keywordValue(generateRow(GenerateArgument::size), sizeObject);
    const auto amplitude = static_cast<float>(
        keywordValue(generateRow(GenerateArgument::amplitude), amplitudeObject).numbers[0]);
    const auto n = static_cast<py::ssize_t>(size.numbers[0]);
    py::array_t<float> heights({n, n});
    float* samples = heights.mutable_data();
    {
        py::gil_scoped_release released;
        heightmap::synthesizeHeights({samples, static_cast<std::size_t>(n * n)},
                                     static_cast<std::int32_t>(n), amplitude);
    }
    return heights;
}

void writeHeightmap(const std::filesystem::path& pathArgument, const py::array& heights)
{
    const std::string path = pathArgument.string();
    if (heights.ndim() != 2 || heights.shape(0) != heights.shape(1) ||
        !heights.dtype().is(py::dtype::of<float>())) {
        throw py::value_error(
            "write takes a square 2-D float32 array, as the heightmap file holds; got shape " +
            py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                        heights.shape(), heights.shape() + heights.ndim()))))
                .cast<std::string>() +
            " of " + py::str(heights.dtype()).cast<std::string>());
    }
    const auto size = heights.shape(0);
    if (size < 2 || size > heightmap::kMaxGridSize) {
        throw py::value_error("the heightmap file holds sizes 2 to " +
                              std::to_string(heightmap::kMaxGridSize) + ", not " +
                              std::to_string(size));
    }
    const auto samples = py::array_t<float, py::array::c_style>::ensure(heights);
    heightmap::WriteResult result;
    {
        const TerminationCover cover;
        py::gil_scoped_release released;
        result = heightmap::writeHeightmapFile(
            path, static_cast<std::int32_t>(size),
            {samples.data(), static_cast<std::size_t>(size * size)});
    }
    if (result.status != heightmap::WriteStatus::written) {
        raiseOsError(result.error, path);
    }
}

// What heightmap.read gives: the terrain as the converters read it. The
// samples stay as read (nodata values included), so that meshing or saving
// it gives the tools' bytes; `heights` shows them with NaN for no data.
struct PyTerrain {
    heightmap::Terrain terrain;
    py::object heights; // cached

    py::object heightsArray()
    {
        if (heights.is_none()) {
            py::array_t<float> array({static_cast<py::ssize_t>(terrain.height),
                                      static_cast<py::ssize_t>(terrain.width)});
            float* out = array.mutable_data();
            const std::span<const float> in = terrain.samples();
            for (std::size_t k = 0; k < in.size(); ++k) {
                out[k] = heightmap::hasData(in[k], terrain.noData) ? in[k] : std::nanf("");
            }
            array.attr("setflags")(py::arg("write") = false);
            heights = std::move(array);
        }
        return heights;
    }
};

const OptionRow& converterRow(heightmap_tools::ConverterOption id)
{
    return heightmap_tools::converterOption(id);
}

// band= and encoding=, by the rows of --band and --encoding.
heightmap::TerrainReadOptions readOptions(const py::object& band, const py::object& encoding)
{
    using heightmap_tools::ConverterOption;
    heightmap::TerrainReadOptions options;
    if (const auto value = optionalKeyword(converterRow(ConverterOption::band), band)) {
        options.band = static_cast<int>(value->integers[0]);
    }
    if (const auto value = optionalKeyword(converterRow(ConverterOption::encoding), encoding)) {
        options.encoding = value->word == 0 ? heightmap::HeightEncoding::terrainRgb
                                            : heightmap::HeightEncoding::terrarium;
    }
    return options;
}

PyTerrain readTerrainFile(const std::filesystem::path& pathArgument, const py::object& band,
                          const py::object& encoding)
{
    const std::string path = pathArgument.string();
    const heightmap::TerrainReadOptions options = readOptions(band, encoding);
    heightmap::TerrainReadResult result;
    {
        py::gil_scoped_release released;
        result = heightmap::readTerrain(path, options);
    }
    if (!result.terrain) {
        if (result.systemError != 0) {
            raiseOsError(result.systemError, path);
        }
        throw py::value_error(result.error);
    }
    return PyTerrain{std::move(*result.terrain), py::none()};
}

// A terrain object as it was read, or an array as a terrain of unit spacing.
// Either way the caller's spacing and nodata value, when given, replace the
// terrain's.
unsigned threadsValue(const py::object& threads)
{
    return static_cast<unsigned>(
        keywordValue(converterRow(heightmap_tools::ConverterOption::threads), threads).integers[0]);
}

heightmap::Terrain terrainArgument(const py::handle& heights, const py::object& spacing,
                                   const py::object& noData, unsigned threads)
{
    const std::optional<float> noDataSample = noDataValue(noData);
    const std::optional<OptionValue> spacingValue =
        optionalKeyword(converterRow(heightmap_tools::ConverterOption::spacing), spacing);
    heightmap::Terrain terrain;
    if (py::isinstance<PyTerrain>(heights)) {
        const heightmap::Terrain& read = heights.cast<const PyTerrain&>().terrain;
        py::gil_scoped_release released;
        terrain = copyOfTerrain(read, threads);
        if (noDataSample) {
            terrain.noData = noDataSample;
        }
    } else {
        terrain = terrainFromArray(heights, noDataSample, threads);
    }
    if (spacingValue) {
        heightmap::setSpacing(terrain, spacingValue->numbers[0], spacingValue->numbers[1]);
    }
    return terrain;
}

heightmap::ImageFormat imageFormatFor(const std::string& path, bool shade, bool normals)
{
    if (shade && normals) {
        throw py::value_error("choose one of shade= and normals=");
    }
    const std::optional<heightmap::ImageFormat> format = heightmap::imageFormatOfExtension(path);
    if (!format) {
        throw py::value_error(heightmap::unknownImageFormat(path));
    }
    const heightmap::ImageFormat chosen = shade     ? heightmap::ImageFormat::shadedRelief
                                          : normals ? heightmap::ImageFormat::normalMap
                                                    : *format;
    if (heightmap::imageFormatRow(chosen).file != *format) {
        throw py::value_error(std::string(shade ? "shade=" : "normals=") + " needs a " +
                              heightmap::imageFileExtension(chosen) + " output: " + path);
    }
    return chosen;
}

const OptionRow& imageRow(heightmap_tools::ImageOption id)
{
    return heightmap_tools::rowOf(heightmap_tools::kImageOptions, id);
}

std::vector<std::string> saveImage(const std::filesystem::path& pathArgument, const py::handle& heights,
                                   const py::object& shade, const py::object& normals,
                                   const py::object& zScale, const py::object& spacing,
                                   const py::object& noData, const py::object& threads)
{
    using heightmap_tools::ImageOption;
    const std::string path = pathArgument.string();
    const bool shaded = keywordValue(imageRow(ImageOption::shade), shade).numbers[0] != 0.0;
    const std::optional<OptionValue> convention =
        optionalKeyword(imageRow(ImageOption::normalConvention), normals);
    const double scale = keywordValue(imageRow(ImageOption::zScale), zScale).numbers[0];
    const unsigned threadCount = threadsValue(threads);
    const heightmap::ImageFormat format = imageFormatFor(path, shaded, convention.has_value());
    const heightmap::Terrain terrain = terrainArgument(heights, spacing, noData, threadCount);
    const heightmap::ImageOptions options{scale, convention && convention->word == 1, threadCount};
    heightmap::ImageWriteResult result;
    {
        const TerminationCover cover;
        py::gil_scoped_release released;
        result = heightmap::writeImageFile(path, format, terrain, options);
    }
    if (result.written.status != heightmap::WriteStatus::written) {
        raiseOsError(result.written.error, path);
    }
    return heightmap::imageReport(path, format, options, terrain, result.range);
}

constexpr const char* kMeshGenerator = "heightmap_to_mesh " HEIGHTMAP_VERSION;

// A read-only numpy view of one of the model's arrays: the model lives as long
// as any view of it, and save() writes the same model.
template <typename T>
py::array modelArray(const std::shared_ptr<heightmap::MeshModel>& model,
                     const std::vector<T>& values, py::ssize_t columns)
{
    auto* owner = new std::shared_ptr<heightmap::MeshModel>(model);
    py::capsule release(owner, [](void* p) {
        delete static_cast<std::shared_ptr<heightmap::MeshModel>*>(p);
    });
    const auto rows = static_cast<py::ssize_t>(values.size()) / columns;
    py::array_t<T> array({rows, columns}, values.data(), release);
    array.attr("setflags")(py::arg("write") = false);
    return array;
}

heightmap::MeshFormat meshFormatFor(const std::string& path)
{
    const std::optional<heightmap::MeshFormat> format = heightmap::meshFormatOfExtension(path);
    if (!format) {
        throw py::value_error(heightmap::unknownMeshFormat(path));
    }
    return *format;
}

// What heightmap.mesh gives: the glTF frame's model as numpy arrays, and
// what save() needs to write any format as the tool does. A format whose row
// asks for another model (another frame, attributes or order) gets one made
// on demand by the same steps, so that its bytes are the tool's too; so is
// the measurement of the surface against every sample, which only rms_error
// needs.
struct PyMesh {
    heightmap::Terrain terrain;
    heightmap::MeshExportOptions options;
    std::shared_ptr<heightmap::MeshModel> gltfModel;
    std::map<heightmap::MeshFormat, std::shared_ptr<heightmap::MeshModel>> otherModels;
    heightmap::MeshStatistics statistics;
    py::object vertices, triangles, normals, uvs;
};

heightmap::TerrainModelResult buildModel(const heightmap::Terrain& terrain,
                                         const heightmap::MeshExportOptions& options)
{
    heightmap::TerrainModelResult built;
    {
        py::gil_scoped_release released;
        built = heightmap::buildTerrainModel(terrain, options);
    }
    if (!built.model) {
        // Every refusal of the mesher is the terrain's: a value.
        throw py::value_error(built.error);
    }
    return built;
}

PyMesh meshTerrainArray(const py::handle& heights, const py::object& maxError,
                        const py::object& triangles, const py::object& zScale,
                        const py::object& spacing, const py::object& base, const py::object& fit,
                        const py::object& noData, const py::object& threads)
{
    using heightmap_tools::MeshOption;
    const auto row = [](MeshOption id) -> const OptionRow& {
        return heightmap_tools::rowOf(heightmap_tools::kMeshOptions, id);
    };
    const auto number = [](const std::optional<OptionValue>& value) -> std::optional<double> {
        return value ? std::optional<double>(value->numbers[0]) : std::nullopt;
    };
    const std::optional<double> maxErrorValue = number(optionalKeyword(row(MeshOption::maxError), maxError));
    const std::optional<OptionValue> triangleValue = optionalKeyword(row(MeshOption::triangles), triangles);
    const auto scale = static_cast<float>(keywordValue(row(MeshOption::zScale), zScale).numbers[0]);
    const std::optional<double> baseValue = number(optionalKeyword(row(MeshOption::base), base));
    const std::optional<double> fitValue = number(optionalKeyword(row(MeshOption::fit), fit));
    const unsigned threadCount = threadsValue(threads);
    PyMesh mesh;
    mesh.terrain = terrainArgument(heights, spacing, noData, threadCount);
    mesh.options.format = heightmap::MeshFormat::glb;
    mesh.options.zScale = scale;
    // -0 is 0, as the tool takes it.
    mesh.options.maxError = maxErrorValue && *maxErrorValue == 0.0 ? 0.0 : maxErrorValue;
    if (triangleValue) {
        mesh.options.maxTriangles = triangleValue->integers[0];
    }
    mesh.options.base = baseValue;
    mesh.options.fit = fitValue;
    mesh.options.generator = kMeshGenerator;
    mesh.options.terrainName = "the terrain";
    mesh.options.naming = heightmap::OptionNaming::keywords;
    mesh.options.threads = threadCount;
    heightmap::TerrainModelResult built = buildModel(mesh.terrain, mesh.options);
    mesh.statistics = built.statistics;
    mesh.gltfModel = std::make_shared<heightmap::MeshModel>(std::move(*built.model));
    const heightmap::MeshModel& model = *mesh.gltfModel;
    mesh.vertices = modelArray(mesh.gltfModel, model.positions, 3);
    mesh.triangles = modelArray(mesh.gltfModel, model.indices, 3);
    mesh.normals = modelArray(mesh.gltfModel, model.normals, 3);
    mesh.uvs = modelArray(mesh.gltfModel, model.texcoords, 2);
    return mesh;
}

double rmsError(PyMesh& mesh)
{
    if (!mesh.statistics.surface) {
        heightmap::MeshExportOptions options = mesh.options;
        options.measureSurface = true;
        mesh.statistics.surface = buildModel(mesh.terrain, options).statistics.surface;
    }
    return mesh.statistics.surface->rmsError;
}

const heightmap::MeshModel& modelFor(PyMesh& mesh, heightmap::MeshFormat format)
{
    if (heightmap::sameMeshModel(format, mesh.options.format)) {
        return *mesh.gltfModel;
    }
    std::shared_ptr<heightmap::MeshModel>& made = mesh.otherModels[format];
    if (!made) {
        heightmap::MeshExportOptions options = mesh.options;
        options.format = format;
        made = std::make_shared<heightmap::MeshModel>(std::move(*buildModel(mesh.terrain, options).model));
    }
    return *made;
}

void saveMeshFile(PyMesh& mesh, const std::filesystem::path& pathArgument)
{
    const std::string path = pathArgument.string();
    const heightmap::MeshFormat format = meshFormatFor(path);
    const heightmap::MeshModel& model = modelFor(mesh, format);
    heightmap::WriteResult written;
    {
        const TerminationCover cover;
        py::gil_scoped_release released;
        written = heightmap::saveMesh(path, model, format, mesh.options.generator);
    }
    if (written.status != heightmap::WriteStatus::written) {
        raiseOsError(written.error, path);
    }
}

} // namespace

PYBIND11_MODULE(heightmap, module)
{
    // Each docstring starts with its own signature, as a man page's synopsis.
    py::options options;
    options.disable_function_signatures();
    module.doc() = "Terrain heightmaps: the exact generator, the terrain reader, the mesher "
                   "and the image and mesh writers of heightmap_to_image and heightmap_to_mesh, "
                   "on numpy arrays (rows, columns), row 0 north.";
    module.attr("__version__") = HEIGHTMAP_VERSION;
    addTilesEntry(module);

    module.def("generate", &generate, py::arg("size"), py::arg("amplitude") = 10.0,
               R"(generate(size, amplitude=10.0) -> numpy.ndarray

The heightmap that generate_heightmap writes, as a float32 array of shape
(size, size), equal bit for bit to the file's samples for the same arguments.

size       2 to 46340 samples a side.
amplitude  the height of the cone in the middle; a float, or a str read as
           the tool reads its argument. A float goes through its shortest
           text, so generate(256, 0.1) equals `generate_heightmap 256 f 0.1`.

Raises TypeError for another type (a bool is no int, bytes are no str) and
ValueError for a value the tool refuses, naming the keyword: "size= must be
2 to 46340, not 1", "amplitude= must be a number within float32's range,
not 'abc'".)");

    py::class_<PyTerrain>(module, "Terrain", R"(A terrain as heightmap.read gives it.

heights    float32 array (H, W), row 0 north, NaN where there is no data
spacing    (dx, dy): sample spacing east-west and north-south; metres for a
           geographic CRS (converted at the centre latitude)
crs        the coordinate reference system as WKT, or None
epsg       its EPSG code, or None
origin     (x, y) CRS coordinates of the north-west sample's centre, easting
           or longitude first, or None without a geotransform
nodata     the band's nodata value, or None)")
        .def_property_readonly("heights", &PyTerrain::heightsArray)
        .def_property_readonly("width", [](const PyTerrain& t) { return t.terrain.width; })
        .def_property_readonly("height", [](const PyTerrain& t) { return t.terrain.height; })
        .def_property_readonly("spacing",
                               [](const PyTerrain& t) {
                                   return py::make_tuple(t.terrain.dx, t.terrain.dy);
                               })
        .def_property_readonly("crs",
                               [](const PyTerrain& t) -> py::object {
                                   const std::string& wkt = t.terrain.georeference.crsWkt;
                                   return wkt.empty() ? py::object(py::none()) : py::str(wkt);
                               })
        .def_property_readonly("epsg",
                               [](const PyTerrain& t) { return t.terrain.georeference.epsg; })
        .def_property_readonly("origin",
                               [](const PyTerrain& t) -> py::object {
                                   const auto origin = heightmap::northWestCentre(t.terrain);
                                   if (!origin) {
                                       return py::none();
                                   }
                                   return py::make_tuple((*origin)[0], (*origin)[1]);
                               })
        .def_property_readonly("nodata", [](const PyTerrain& t) { return t.terrain.noData; })
        .def("__repr__", [](const PyTerrain& t) {
            return "<heightmap.Terrain " + std::to_string(t.terrain.width) + "x" +
                   std::to_string(t.terrain.height) + ">";
        });

    module.def("read", &readTerrainFile, py::arg("path"), py::arg("band") = py::none(),
               py::arg("encoding") = py::none(),
               R"(read(path, band=None, encoding=None) -> Terrain

Reads a terrain as heightmap_to_image and heightmap_to_mesh read it: the
heightmap file, or any single-band raster GDAL opens (GeoTIFF, COG, HGT, DTED,
Arc/Info ASCII grid, VRT, PNG, ENVI, ...).

band      which band (1-based); its scale and offset are applied. None:
          band 1, but a raster of several 8-bit bands (a web map tile) is
          refused unless an encoding is given, as the tools refuse it.
encoding  None for the band's values, or "terrain-rgb" / "terrarium" for the
          RGB tiles of web maps.

Raises OSError (errno, filename) when the file cannot be opened or read, and
ValueError with the tools' one-line reason for anything else (not a terrain
file, a missing band, a rotated geotransform, ...).)");

    module.def("save_image", &saveImage, py::arg("path"), py::arg("heights"), py::kw_only(),
               py::arg("shade") = false, py::arg("normals") = py::none(),
               py::arg("z_scale") = 1.0, py::arg("spacing") = py::none(),
               py::arg("nodata") = py::none(), py::arg("threads") = 0,
               R"(save_image(path, heights, *, shade=False, normals=None, z_scale=1.0, spacing=None, nodata=None, threads=0) -> list[str]

Writes an image as heightmap_to_image does, the same bytes for the same
heights and options; the format comes from the extension of path:
  .png             16-bit grayscale levels, lowest height 0, highest 65535
  .png shade=True  8-bit shaded relief, lit from the north-west at 45 degrees
  .png normals="opengl" or "directx"   8-bit RGB tangent-space normal map
  .r16, .raw       the 16-bit levels, headerless, little-endian
  .tif, .tiff      float32 GeoTIFF of the heights themselves (a Terrain from
                   heightmap.read keeps its CRS, geotransform and nodata)

heights  a Terrain from heightmap.read, or any 2-D array of a real dtype
         (rows, columns), row 0 north; NaN and infinite samples have no data.
z_scale  multiplies the heights for the relief and the normal map only.
spacing  (dx, dy) for the slopes, instead of the terrain's own (1 x 1 for an
         array).
nodata   a height that has no data, such as a GeoTIFF band's -32768 (taken
         as float32, as the reader takes it); instead of a Terrain's own.
         A .tif keeps it as its nodata value.
threads  compression threads, 0 for every core; the bytes are the same for
         any count.

Returns the tool's report lines. Raises TypeError for a keyword of another
type, ValueError for a value the tool refuses ("z_scale= must be finite and
above 0, not 0.0") and OSError (errno, filename) when the file cannot be written; nothing
incomplete is left behind, also when a signal ends the process (see
Mesh.save).)");

    py::class_<PyMesh>(module, "Mesh", R"(A mesh as heightmap.mesh gives it.

vertices    float32 (V, 3) in the glTF frame of heightmap_to_mesh: sample
            (row i, column j) with height h at x = j dx, y = S h, z = i dy
            (Y up, north-west sample at the origin), scaled by a fit
triangles   uint32 (T, 3), counter-clockwise seen from above (outside)
normals     float32 (V, 3), unit length
uvs         float32 (V, 2): u = (j + 0.5) / W, v = (i + 0.5) / H
max_error   the largest vertical distance between a sample with data and the
            surface, in final units, as heightmap_to_mesh prints it
rms_error   the root mean square of those distances, measured on first use
            (one more run of the mesher, and a pass over every sample)
left_out    samples with data in no land cell (not part of the surface)
scale       the fit's scale factor, or None
save(path)  writes .glb, .obj or .stl, the tool's bytes for the same input)")
        .def_readonly("vertices", &PyMesh::vertices)
        .def_readonly("triangles", &PyMesh::triangles)
        .def_readonly("normals", &PyMesh::normals)
        .def_readonly("uvs", &PyMesh::uvs)
        .def_property_readonly("max_error", [](const PyMesh& m) { return m.statistics.maxError; })
        .def_property_readonly("rms_error", &rmsError)
        .def_property_readonly("left_out", [](const PyMesh& m) { return m.statistics.leftOut; })
        .def_property_readonly("scale", [](const PyMesh& m) { return m.statistics.fitScale; })
        .def("save", &saveMeshFile, py::arg("path"),
             R"(save(path) -> None

Writes the mesh as heightmap_to_mesh writes it for the same terrain and
options, in the format of the path's extension: .glb (binary glTF 2.0), .obj
or .stl (binary, Z up; the closed solid to print, with base=). Raises
OSError (errno, filename) when the file cannot be written; nothing
incomplete is left behind, also when SIGTERM, SIGINT or SIGHUP ends the
process during the save: where such a signal's action is the default, the
temporary file is removed first while a save runs (and the action is the
default again after it); with a handler (Python's KeyboardInterrupt, or
signal.signal's) the save completes and the handler runs after it.)")
        .def("__repr__", [](const PyMesh& m) {
            return "<heightmap.Mesh " + std::to_string(m.gltfModel->vertexCount()) +
                   " vertices, " + std::to_string(m.gltfModel->triangleCount()) + " triangles>";
        });

    module.def("mesh", &meshTerrainArray, py::arg("heights"), py::kw_only(),
               py::arg("max_error") = py::none(), py::arg("triangles") = py::none(),
               py::arg("z_scale") = 1.0, py::arg("spacing") = py::none(),
               py::arg("base") = py::none(), py::arg("fit") = py::none(),
               py::arg("nodata") = py::none(), py::arg("threads") = 0,
               R"(mesh(heights, *, max_error=None, triangles=None, z_scale=1.0, spacing=None, base=None, fit=None, nodata=None, threads=0) -> Mesh

Simplifies a terrain into a triangle mesh whose surface stays within
max_error of every sample with data, as heightmap_to_mesh does.

heights    a Terrain from heightmap.read (its spacing and georeferencing are
           used), or any 2-D array of a real dtype (rows, columns), row 0
           north; NaN and infinite samples are holes. A cell between 2 x 2
           samples is land when all four have data; the surface covers
           exactly the land cells.
max_error  the vertical bound in final units; None: a thousandth of the
           scaled height range; 0: every sample (the full grid).
triangles  a cap on the surface's triangles (at least 2): refinement stops
           there, and max_error says what was reached.
z_scale    the vertical exaggeration S.
spacing    (dx, dy) between columns and rows, instead of the terrain's own
           (1 x 1 for an array).
base       a closed solid whose flat bottom lies this far below the lowest
           height, in final units; with holes, walls follow the land's
           outline and a lake is a hole through the solid.
fit        scale the mesh uniformly so that its longer horizontal side
           measures this; max_error and base are then in those final units.
nodata     a height that has no data, such as a GeoTIFF band's -32768 (taken
           as float32, as the reader takes it): those samples are holes, as
           NaN is; instead of a Terrain's own.
threads    0 for every core; the mesh is the same for any count.

Raises TypeError for a keyword of another type ("triangles= must be an int,
not float"), ValueError for a value the tool refuses ("triangles= must be at
least 2, not 1") and for a terrain the tool refuses (no
land cell, heights not finite at the z scale, a base not below the lowest
height, too large for the format), naming the keywords; MemoryError when
memory runs out.)");

    module.def("write", &writeHeightmap, py::arg("path"), py::arg("heights"),
               R"(write(path, heights) -> None

Writes the heightmap file: a little-endian 32-bit size n, then the n x n
float32 samples, row 0 first. Only a square 2-D float32 array is taken
(ValueError otherwise; convert with heights.astype(numpy.float32)). Nothing
incomplete is left behind, also when a signal ends the process (see
Mesh.save): a failure raises OSError with errno and filename.)");
}
