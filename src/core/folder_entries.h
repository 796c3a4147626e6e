#pragma once
// The names in an open folder, read through a duplicate of its descriptor so
// that the caller's stays open and unmoved.

#include <string>
#include <vector>

namespace heightmap {

// Every name but "." and ".."; empty when the folder cannot be read.
std::vector<std::string> folderEntries(int folder);

} // namespace heightmap
