/*
 * Writes and compares the text that records which options and terrain a folder of tiles was made
 * from. runRecord builds the text for the present run, runRecordConflict sets it against the
 * folder's own, and updatedRunRecord merges the two for an update. Both of the latter go through
 * parseRecord, which splits each line at its first space into a name and a value; values are then
 * compared as plain text, so a change in how one is spelled makes existing folders differ. The
 * functions work on strings alone and leave reading and writing the record to their caller.
 */
#include "export/tile_run_record.h"

#include <heightmap/images/heightmap_image.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace heightmap {

namespace {

// Must match to the letter when a record is read back: changing it makes every existing folder's
// record unreadable, and runs into them are refused.
constexpr const char* kFirstLine = "heightmap_to_tiles run record 1";
constexpr const char* kTerrainFile = "terrain-file";

// These words are stored in folders and compared there, so they have to stay as they are. "unset"
// also tells shown() to leave the option out of a message.
const char* resamplingName(const std::optional<TileResampling>& resampling)
{
    if (!resampling) {
        return "unset";
    }
    switch (*resampling) {
    case TileResampling::nearest: return "nearest";
    case TileResampling::bilinear: return "bilinear";
    case TileResampling::cubic: return "cubic";
    case TileResampling::average: return "average";
    }
    return "unset";
}

const char* encodingName(HeightEncoding encoding)
{
    switch (encoding) {
    case HeightEncoding::band: return "unset";
    case HeightEncoding::terrainRgb: return "terrain-rgb";
    case HeightEncoding::terrarium: return "terrarium";
    }
    return "unset";
}

// For a grid the value is the name or path as given, so the same grid under another path counts as
// a different option.
std::string verticalDatumName(const TileExportOptions& options)
{
    switch (options.verticalDatum) {
    case TileVerticalDatum::fromCrs: return "unset";
    case TileVerticalDatum::egm96: return "egm96";
    case TileVerticalDatum::egm2008: return "egm2008";
    case TileVerticalDatum::ellipsoid: return "ellipsoid";
    case TileVerticalDatum::grid: return options.verticalGrid;
    }
    return "unset";
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// The lines after the first, in order; false for a text that is no record.
bool parseRecord(const std::string& text, Lines& lines)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFirstLine) {
        return false;
    }
    while (std::getline(in, line)) {
        // A blank line, a line without a space or one that starts with a space makes the whole
        // text no record. Lines read before it stay in `lines`, so the result is of use only when
        // this returns true.
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || space == 0) {
            return false;
        }
        // Only the first space separates, so a value may hold spaces, as the five numbers after
        // "terrain" and a path do, and may be empty.
        lines.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return true;
}

// As a user would have typed it; empty for an option not given.
std::string shown(const std::string& name, const std::string& value)
{
    if (name == "terrain") {
        return "a terrain over " + value;
    }
    if (name == kTerrainFile) {
        // The value "1000 abc" reads "a terrain file of 1000 bytes, version abc".
        return "a terrain file of " + value.substr(0, value.find(' ')) + " bytes, version " +
               value.substr(value.find(' ') + 1);
    }
    // These values stand for an option left alone, and a shard count of 1 for a run that is not
    // split; the empty text makes side() skip them.
    if (value == "unset" || value == "no" || (name == "--shard" && value == "1")) {
        return {};
    }
    if (value == "yes") {
        return name;
    }
    // The record holds only the shard count, so a literal K stands for the part: "--shard K/24".
    return name == "--shard" ? name + " K/" + value : name + " " + value;
}

// "--error-scale 1 --gzip", or "no --gzip" when none of `names` was given.
std::string side(const std::vector<std::string>& names, const std::map<std::string, std::string>& values)
{
    std::string given;
    for (const std::string& name : names) {
        // A name the record lacks is treated like one left at its default, so either side of a
        // message can be written from the same list of names.
        const auto found = values.find(name);
        const std::string text = found == values.end() ? std::string() : shown(name, found->second);
        if (!text.empty()) {
            given += (given.empty() ? "" : " ") + text;
        }
    }
    if (!given.empty()) {
        return given;
    }
    // Reached when there is nothing to show for any of the names: --gzip and --band give "no
    // --gzip, --band".
    std::string none = "no";
    for (const std::string& name : names) {
        none += (none == "no" ? " " : ", ") + name;
    }
    return none;
}

// Only when given, so that a folder made before --water takes runs without
// it. The text as given: a newline in a path would end the line.
std::string waterLine(std::string water)
{
    if (water.empty()) {
        return {};
    }
    std::replace(water.begin(), water.end(), '\n', '?');
    return "--water " + water + "\n";
}

} // namespace

// The shard index is left out, so that all N shards produce the same record and can share a
// folder. Options such as the thread count are not recorded either, as they do not change the
// tiles. A line added here for every run would make folders recorded without it differ, because a
// name found on one side only is a conflict.
std::string runRecord(const TileExportOptions& options, int maxZoom, const TileSourceInfo& terrain,
                      const std::string& identity)
{
    const GeoExtent& e = terrain.extent;
    std::string text = std::string(kFirstLine) + "\n";
    // The level resolved for this run, not the option, so giving the terrain's own finest level
    // explicitly matches leaving it unset.
    text += "--max-zoom " + std::to_string(maxZoom) + "\n";
    text += "--tile-size " + std::to_string(options.tileSize) + "\n";
    text += "--error-scale " + shortestDecimal(options.errorScale) + "\n";
    text += "--finest-error-scale " + shortestDecimal(options.finestErrorScale) + "\n";
    text += std::string("--resampling ") + resamplingName(options.resampling) + "\n";
    text += "--fill-height " + shortestDecimal(options.fillHeight) + "\n";
    text += std::string("--gzip ") + (options.gzip ? "yes" : "no") + "\n";
    text += "--band " + (options.read.band ? std::to_string(*options.read.band) : "unset") + "\n";
    text += std::string("--encoding ") + encodingName(options.read.encoding) + "\n";
    text += "--metadata-availability " + std::to_string(options.metadataAvailability) + "\n";
    text += "--parent " + (options.parentUrl.empty() ? std::string("unset") : options.parentUrl) + "\n";
    text += "--vertical-datum " + verticalDatumName(options) + "\n";
    text += "--shard " + std::to_string(options.shardCount) + "\n";
    text += waterLine(options.water);
    text += "terrain " + shortestDecimal(e.west) + " " + shortestDecimal(e.south) + " " +
            shortestDecimal(e.east) + " " + shortestDecimal(e.north) + " " +
            shortestDecimal(terrain.finestSpacingMetres) + "\n";
    text += std::string(kTerrainFile) + " " + identity + "\n";
    return text;
}

std::string updatedRunRecord(const std::string& theirs, const std::string& mine)
{
    Lines theirLines;
    Lines myLines;
    if (!parseRecord(theirs, theirLines) || !parseRecord(mine, myLines)) {
        return mine;
    }
    // The old version's line must go before the new one is added: with two of them, the map in
    // runRecordConflict would keep the first, the outdated one.
    std::erase_if(theirLines, [](const auto& line) { return line.first == kTerrainFile; });
    std::string text = std::string(kFirstLine) + "\n";
    // The other lines come from the folder, not from this run: an update of the whole pyramid has
    // "--shard 1", and writing that over "--shard 24" would shut out the folder's later shards.
    for (const auto& [name, value] : theirLines) {
        text += name + " " + value + "\n";
    }
    for (const auto& [name, value] : myLines) {
        if (name == kTerrainFile) {
            text += name + " " + value + "\n";
        }
    }
    return text;
}

std::string runRecordConflict(const std::string& folder, const std::string& theirs,
                              const std::string& mine, bool update)
{
    Lines theirLines;
    Lines myLines;
    if (!parseRecord(theirs, theirLines) || !parseRecord(mine, myLines)) {
        return folder + " holds a run record this tool does not read: " + folder + "/" +
               kRunRecordName + " (remove " + folder + " or the record)";
    }
    const std::map<std::string, std::string> theirValues(theirLines.begin(), theirLines.end());
    const std::map<std::string, std::string> myValues(myLines.begin(), myLines.end());
    std::vector<std::string> differing;
    // Going through both lists catches names that only one record has. The folder's order comes
    // first, and the search in `differing` keeps a name that is in both from being listed twice.
    for (const Lines* lines : {&theirLines, &myLines}) {
        for (const auto& [name, value] : *lines) {
            const auto theirs = theirValues.find(name);
            const auto mine = myValues.find(name);
            const bool same = theirs != theirValues.end() && mine != myValues.end() &&
                              theirs->second == mine->second;
            // One-sided on purpose: a whole run fits a folder of 24 shards, but a run of 24 shards
            // into a folder of a whole run is refused, with "no --shard" against "--shard K/24".
            const bool wholeRun = name == "--shard" && mine != myValues.end() && mine->second == "1";
            // Excuses the file's version alone. The "terrain" line with extent and spacing is
            // still compared, so an update from a terrain of another extent is refused.
            const bool updated = update && name == kTerrainFile;
            if (!same && !wholeRun && !updated &&
                std::find(differing.begin(), differing.end(), name) == differing.end()) {
                differing.push_back(name);
            }
        }
    }
    if (differing.empty()) {
        return {};
    }
    // Only when the version is the sole difference would --update be enough to let the run in;
    // with other options differing as well, the general message below names them all.
    if (differing.size() == 1 && differing[0] == kTerrainFile) {
        return folder + " was made from another version of the terrain (" +
               side(differing, theirValues) + "; this run has " + side(differing, myValues) +
               "): --update rewrites the tiles that change, or remove " + folder;
    }
    return folder + " was made with " + side(differing, theirValues) + "; this run has " +
           side(differing, myValues) + " (remove " + folder + " or use the same options)";
}

} // namespace heightmap
