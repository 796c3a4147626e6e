#include "array_input.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace heightmap_python {

py::array_t<float, py::array::c_style> heightsArray(const py::handle& object)
{
    if (!py::isinstance<py::array>(object)) {
        // Lists of lists and other sequences go through numpy's own reading.
        const py::module_ numpy = py::module_::import("numpy");
        return heightsArray(numpy.attr("asarray")(object));
    }
    const auto array = py::reinterpret_borrow<py::array>(object);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::value_error("heights must have a real dtype (integer or floating), not " +
                              py::str(array.dtype()).cast<std::string>());
    }
    if (array.ndim() != 2) {
        throw py::value_error("heights must be a 2-D array (rows, columns), not " +
                              std::to_string(array.ndim()) + "-D");
    }
    if (array.shape(0) == 0 || array.shape(1) == 0) {
        throw py::value_error("heights must not be empty, got shape (" +
                              std::to_string(array.shape(0)) + ", " +
                              std::to_string(array.shape(1)) + ")");
    }
    const auto max = static_cast<py::ssize_t>(std::numeric_limits<std::int32_t>::max());
    if (array.shape(0) > max || array.shape(1) > max ||
        static_cast<std::uint64_t>(array.shape(0)) * static_cast<std::uint64_t>(array.shape(1)) >
            heightmap::kMaxTerrainSamples) {
        throw py::value_error("heights must hold at most 2^31 - 1 samples");
    }
    return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
}

heightmap::Terrain terrainFromArray(const py::array_t<float, py::array::c_style>& heights)
{
    heightmap::Terrain terrain = heightmap::makeTerrain(static_cast<std::int32_t>(heights.shape(1)),
                                                        static_cast<std::int32_t>(heights.shape(0)));
    std::memcpy(terrain.heights.get(), heights.data(), terrain.sampleCount() * sizeof(float));
    return terrain;
}

} // namespace heightmap_python
