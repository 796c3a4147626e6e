#include "array_input.h"

#include "converter_options.h"
#include "keywords.h"

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace heightmap_python {

namespace {

py::array checkedArray(const py::handle& object)
{
    if (!py::isinstance<py::array>(object)) {
        // Lists of lists and other sequences go through numpy's own reading.
        const py::module_ numpy = py::module_::import("numpy");
        return checkedArray(numpy.attr("asarray")(object));
    }
    auto array = py::reinterpret_borrow<py::array>(object);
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
    return array;
}

// Fresh pages are touched on every core, not one: faulting them in is most
// of a large copy's time.
void copySamples(float* to, const float* from, std::size_t count, unsigned threads)
{
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    heightmap::forEachPiece((count + kPiece - 1) / kPiece, threads, [&](std::size_t piece) {
        const std::size_t start = piece * kPiece;
        std::memcpy(to + start, from + start, std::min(kPiece, count - start) * sizeof(float));
    });
}

} // namespace

heightmap::Terrain terrainFromArray(const py::handle& object, std::optional<float> noData,
                                    unsigned threads)
{
    const py::array array = checkedArray(object);
    heightmap::Terrain terrain = heightmap::makeTerrain(static_cast<std::int32_t>(array.shape(1)),
                                                        static_cast<std::int32_t>(array.shape(0)));
    terrain.noData = noData;
    const bool float32 = array.dtype().is(py::dtype::of<float>());
    if (float32 && (array.flags() & py::array::c_style) != 0) {
        const auto* from = static_cast<const float*>(array.data());
        py::gil_scoped_release released;
        copySamples(terrain.heights.get(), from, terrain.sampleCount(), threads);
        return terrain;
    }
    // Any other layout or dtype: numpy writes the float32 samples into the
    // terrain's memory, with no array of its own in between. The capsule only
    // keeps numpy from copying; the terrain owns the memory.
    const py::array_t<float> into({array.shape(0), array.shape(1)}, terrain.heights.get(),
                                  py::capsule(terrain.heights.get(), [](void*) {}));
    py::module_::import("numpy").attr("copyto")(into, array, py::arg("casting") = "unsafe");
    return terrain;
}

heightmap::Terrain copyOfTerrain(const heightmap::Terrain& terrain, unsigned threads)
{
    heightmap::Terrain copy = heightmap::makeTerrain(terrain.width, terrain.height);
    copySamples(copy.heights.get(), terrain.heights.get(), terrain.sampleCount(), threads);
    copy.dx = terrain.dx;
    copy.dy = terrain.dy;
    copy.georeference = terrain.georeference;
    copy.noData = terrain.noData;
    return copy;
}

std::optional<float> noDataValue(const py::handle& value)
{
    const std::optional<OptionValue> sample =
        optionalKeyword(heightmap_tools::converterOption(heightmap_tools::ConverterOption::noData), value);
    if (!sample) {
        return std::nullopt;
    }
    return static_cast<float>(sample->numbers[0]);
}

} // namespace heightmap_python
