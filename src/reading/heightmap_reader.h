#pragma once
// Reads a heightmap file (see heightmap_file.h) back into a grid, strictly:
// the header must give a size from 2 to 46340 and the file must hold exactly
// 4 + 4 * size * size bytes.

#include <heightmap/core/height_field.h>

#include <optional>
#include <string>

namespace heightmap {

struct HeightmapReadError {
    enum class Kind { openFailed, readFailed, malformed };
    Kind kind = Kind::malformed;
    int error = 0;      // errno, for openFailed and readFailed
    std::string reason; // for malformed: what was found against what was expected
    // For malformed: the header names a possible size, so that the file is
    // most likely a damaged heightmap file.
    bool sizeInRange = false;
};

struct HeightmapReadResult {
    std::optional<HeightGrid> grid; // set on success
    HeightmapReadError error;       // meaningful when grid is empty
};

// Samples are taken as little-endian floats whatever the host. A regular
// file's length is checked before anything is allocated; any other input (a
// pipe, a device) is read into a grid that grows as the data arrives, so a
// header that promises more than comes costs only what came. At most one byte
// past the samples is read. Throws std::bad_alloc when the memory for the
// samples cannot be had. A regular file is read in pieces on up to `threads`
// threads (0: every core); the grid does not depend on how many.
HeightmapReadResult readHeightmapFile(const std::string& path, unsigned threads = 1);

// The one line a tool prints for a failed read of `path`, without the line
// feed: "Failed to open file: PATH (reason)", "Failed to read file: PATH
// (reason)" or "Not a heightmap file: PATH (reason)".
std::string describeReadError(const std::string& path, const HeightmapReadError& error);

} // namespace heightmap
