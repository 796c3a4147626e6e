#pragma once
// numpy arrays in: what the module accepts as a map of heights, and the one
// conversion to float32 that it allows itself.

#include <heightmap/terrain.h>

#include <pybind11/numpy.h>

namespace heightmap_python {

namespace py = pybind11;

// A C-ordered float32 copy or view of any 2-D array of a real dtype (signed,
// unsigned or floating), rows as numpy gives them: row 0 north. Throws
// py::value_error naming the problem for any other array (1-D, 3-D, complex,
// object, boolean, empty).
py::array_t<float, py::array::c_style> heightsArray(const py::handle& object);

// The same samples as a terrain (one copy), spacing 1 x 1, NaN for no data.
heightmap::Terrain terrainFromArray(const py::array_t<float, py::array::c_style>& heights);

} // namespace heightmap_python
