#pragma once
// GDAL's messages: kept off the console, and its last one as one line for
// the reader's refusals.

#include <string>

namespace heightmap {

// Everything GDAL would print on this thread goes to CPLGetLastErrorMsg
// instead while it lives (GDAL's handlers are per thread).
struct QuietGdal {
    QuietGdal();
    ~QuietGdal();
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
};

// GDAL's last message on this thread on one line, without the path it often
// starts with (the line names the path already) and without its closing
// full stop; `fallback` when there is none.
std::string gdalReason(const std::string& path, const char* fallback);

} // namespace heightmap
