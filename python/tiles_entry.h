#pragma once
// heightmap.tiles: the pyramid of heightmap_to_tiles from Python.

#include <pybind11/pybind11.h>

void addTilesEntry(pybind11::module_& module);
