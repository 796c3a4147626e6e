// The Python module `heightmap`: the generator, the terrain reader, the
// mesher and the writers on numpy arrays. Each function is a thin layer over
// the library; the GIL is released while the library works.

#include "array_input.h"

#include <heightmap/export/terrain_reader.h>
#include <heightmap/height_field.h>
#include <heightmap/heightmap_file.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The tool reads its amplitude as text, rounded once to float. Python's
// shortest text of a float reads back as that float, so going through it
// gives the tool's float for the same number written the same way.
float amplitudeValue(const py::handle& amplitude)
{
    const std::string text = py::isinstance<py::str>(amplitude)
                                 ? amplitude.cast<std::string>()
                                 : py::repr(py::float_(py::reinterpret_borrow<py::object>(amplitude)))
                                       .cast<std::string>();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) {
        throw py::value_error("Invalid amplitude: " + text);
    }
    return value;
}

py::array_t<float> generate(const py::int_& sizeObject, const py::object& amplitudeObject)
{
    const long long size = sizeObject.cast<long long>();
    if (size < 2) {
        throw py::value_error("Size must be at least 2");
    }
    if (size > heightmap::kMaxGridSize) {
        throw py::value_error("Size must be at most " + std::to_string(heightmap::kMaxGridSize));
    }
    const float amplitude = amplitudeValue(amplitudeObject);
    const auto n = static_cast<py::ssize_t>(size);
    py::array_t<float> heights({n, n});
    float* samples = heights.mutable_data();
    {
        py::gil_scoped_release released;
        heightmap::synthesizeHeights({samples, static_cast<std::size_t>(n * n)},
                                     static_cast<std::int32_t>(size), amplitude);
    }
    return heights;
}

void writeHeightmap(const std::string& path, const py::array& heights)
{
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
        py::gil_scoped_release released;
        result = heightmap::writeHeightmapFile(
            path, static_cast<std::int32_t>(size),
            {samples.data(), static_cast<std::size_t>(size * size)});
    }
    if (result.status != heightmap::WriteStatus::written) {
        raiseOsError(result.error, path);
    }
}

} // namespace

PYBIND11_MODULE(heightmap, module)
{
    module.doc() = "Terrain heightmaps: the exact generator, the terrain reader, the mesher "
                   "and the image and mesh writers of heightmap_to_image and heightmap_to_mesh, "
                   "on numpy arrays (rows, columns), row 0 north.";
    module.attr("__version__") = HEIGHTMAP_VERSION;

    module.def("generate", &generate, py::arg("size"), py::arg("amplitude") = 10.0,
               R"(generate(size, amplitude=10.0) -> numpy.ndarray

The heightmap that generate_heightmap writes, as a float32 array of shape
(size, size), equal bit for bit to the file's samples for the same arguments.

size       2 to 46340 samples a side.
amplitude  the height of the cone in the middle; a float, or a str read as
           the tool reads its argument. A float goes through its shortest
           text, so generate(256, 0.1) equals `generate_heightmap 256 f 0.1`.

Raises ValueError with the tool's reason: "Size must be at least 2",
"Size must be at most 46340", "Invalid amplitude: TEXT".)");

    module.def("write", &writeHeightmap, py::arg("path"), py::arg("heights"),
               R"(write(path, heights) -> None

Writes the heightmap file: a little-endian 32-bit size n, then the n x n
float32 samples, row 0 first. Only a square 2-D float32 array is taken
(ValueError otherwise; convert with heights.astype(numpy.float32)). Nothing
incomplete is left behind: a failure raises OSError with errno and filename.)");
}
