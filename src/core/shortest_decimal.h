#pragma once
// Numbers as every text of this project writes them, in reports, messages,
// JSON and GDAL's options alike: the shortest decimal that reads back as the
// same value, so that what is printed is what was used.

#include <string>

namespace heightmap {

// The shortest decimal text that reads back as the same float.
std::string shortestDecimal(float value);
// The shortest decimal text that reads back as the same double.
std::string shortestDecimal(double value);

} // namespace heightmap
