#pragma once
// numpy arrays in: what the module accepts as a map of heights, and the one
// conversion to float32 that it allows itself.

#include <heightmap/core/terrain.h>

#include <pybind11/numpy.h>

#include <optional>

namespace heightmap_python {

namespace py = pybind11;

// Any 2-D array of a real dtype (signed, unsigned or floating), rows as
// numpy gives them (row 0 north), as a terrain of spacing 1 x 1: its float32
// samples are converted straight into the terrain's own memory, by numpy's
// rounding, and NaN, infinite and `noData` samples have no data. Throws
// py::value_error naming the problem for any other array (1-D, 3-D, complex,
// object, boolean, empty), std::bad_alloc (MemoryError) when the terrain's
// memory cannot be had. Releases the GIL for a float32 array's copy.
heightmap::Terrain terrainFromArray(const py::handle& object, std::optional<float> noData,
                                    unsigned threads);

// A read terrain's copy for a mesh or an image to own; the samples copied on
// up to `threads` threads.
heightmap::Terrain copyOfTerrain(const heightmap::Terrain& terrain, unsigned threads);

// The nodata= keyword (None, or a number) as a float32 sample value, the
// reader's rounding; TypeError for another type, ValueError beyond float's
// finite range.
std::optional<float> noDataValue(const py::handle& value);

} // namespace heightmap_python
