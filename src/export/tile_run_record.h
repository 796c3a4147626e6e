#pragma once
// What a tiler's run into a folder was asked for: the options that decide
// its tiles, the shard count and the terrain's extent, kept in the folder
// (OUT/.heightmap_run) so that a later shard or rerun that would mix other
// tiles in is refused. The terrain's path is not in it: the same file read
// from another path makes the same tiles. Its version is (terrainIdentity):
// a rerun on the same version resumes, one on another is refused unless it
// updates.

#include <heightmap/export/tile_export.h>

#include "reading/tile_source.h"

#include <string>

namespace heightmap {

inline constexpr const char* kRunRecordName = ".heightmap_run";

// The record's text: a first line naming it, then one "NAME VALUE" line an
// option in the tool's words ("--error-scale 0.5", "--gzip yes", "--band
// unset", "--shard 24" for N shards; "--water nodata" or its path only when
// given), then "terrain W S E N SPACING" and "terrain-file SIZE DIGEST"
// (`identity`).
// `maxZoom` is the run's finest level, given or the terrain's own.
std::string runRecord(const TileExportOptions& options, int maxZoom, const TileSourceInfo& terrain,
                      const std::string& identity);

// What an update leaves: the record `theirs` with the terrain-file line of
// `mine`, so that a folder of N shards stays one.
std::string updatedRunRecord(const std::string& theirs, const std::string& mine);

// Empty when a run whose record is `mine` may add its tiles to a folder
// recorded as `theirs`: every line the same, but a run of one shard (the
// whole pyramid) fits a folder of any shard count. Otherwise the one line
// that refuses it, naming what differs on both sides, such as "OUT was made
// with --error-scale 1 --gzip; this run has --error-scale 0.5 (remove OUT or
// use the same options)". With `update`, the terrain-file lines may differ;
// without, a record that lacks one (a folder of an earlier tiler) differs.
std::string runRecordConflict(const std::string& folder, const std::string& theirs,
                              const std::string& mine, bool update = false);

} // namespace heightmap
