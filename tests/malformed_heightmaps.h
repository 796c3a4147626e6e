#pragma once
// Byte strings that are not heightmap files, with what the reader says of each.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct MalformedHeightmap {
    std::string name;
    std::string bytes;
    std::string reason;       // read from a regular file, whose length is known
    std::string streamReason; // read from a pipe, which is read no further than needed
};

std::string heightmapHeader(std::int32_t size);
std::vector<MalformedHeightmap> malformedHeightmaps();

// The line readTerrain gives for the case in a regular file at `path`: the
// heightmap reader's reason where the header names a possible size (a
// damaged heightmap file), otherwise GDAL's refusal, as no driver takes any
// of these bytes.
std::string terrainRefusal(const MalformedHeightmap& c, const std::string& path);

// Names the case in test output, instead of dumping its bytes.
inline void PrintTo(const MalformedHeightmap& c, std::ostream* os)
{
    *os << c.name;
}
