#pragma once
// Reads a heightmap file (see heightmap_file.h) back into a grid, strictly:
// the header must give a size from 2 to 46340 and the file must hold exactly
// 4 + 4 * size * size bytes.

#include "height_field.h"

#include <optional>
#include <string>

struct HeightmapReadError {
    bool openFailed = false; // the file could not be opened or read at all
    std::string reason;      // otherwise: what was found against what was expected
};

struct HeightmapReadResult {
    std::optional<HeightGrid> grid; // set on success
    HeightmapReadError error;       // meaningful when grid is empty
};

// Samples are taken as little-endian floats whatever the host. Throws
// std::bad_alloc when a grid of the size in the header cannot be allocated.
HeightmapReadResult readHeightmapFile(const std::string& path);
