#pragma once
// What tells one version of a terrain file from another, cheaply enough to
// take at every run: a rerun on the same file resumes, one on a changed file
// is refused unless it asks to update.

#include <string>

namespace heightmap {

// "SIZE DIGEST": the file's size in bytes and a 64-bit FNV-1a digest, in
// hexadecimal, of its first and last 64 KiB (a GeoTIFF's header and
// directories, whose strip sizes change with any compressed sample; a VRT
// whole) and of 64 blocks of 4 KiB spread evenly between. Not its time or
// path: a copy on another machine is the same terrain to every shard.
// "unknown" when the path is no regular file that can be read (a GDAL
// virtual path, a subdataset's name). A VRT's sources are not followed.
std::string terrainIdentity(const std::string& path);

} // namespace heightmap
