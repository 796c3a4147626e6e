#pragma once
// GDAL, loaded only when a raster needs it: libgdal brings some hundred and
// ten libraries, whose loading costs every run about 50 ms, more than many
// whole conversions of a heightmap file. The GDAL reader and GDAL's GeoKey
// writer live in the plugin heightmap_gdal.so, loaded on first use.

#include <heightmap/core/terrain.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace heightmap {

struct GdalTerrainRead;
struct GdalTileSource;
struct GdalTileSourceOpen;
struct TileSourceOptions;
struct TileGridPlace;
struct TileWarp;
struct GdalWaterSource;
struct GdalWaterSourceOpen;
struct GeoExtent;
enum class Resampling;

// Bumped whenever this interface changes, so that a stale plugin is refused.
inline constexpr int kGdalPluginVersion = 11;

struct GdalPlugin {
    int version;
    GdalTerrainRead (*readRaster)(const std::string& path, const TerrainReadOptions& options,
                                  unsigned threads);
    // GeoKeys of `wkt` into the GTIF* `gtif`; false when GDAL cannot express it.
    bool (*setCrsKeys)(void* gtif, const std::string& wkt);
    // The tiler's source (see tile_source.h).
    GdalTileSourceOpen (*openTileSource)(const std::string& path, const TileSourceOptions& options);
    void (*closeTileSource)(GdalTileSource* source);
    std::string (*sampleTileGrid)(GdalTileSource& source, const TileGridPlace& place, Resampling resampling,
                                  float* out, std::size_t count);
    std::vector<TileWarp> (*tileWarps)(GdalTileSource& source, const TileGridPlace& place, Resampling resampling);
    // The tiler's water file (see water_source.h).
    GdalWaterSourceOpen (*openWaterSource)(const std::string& path);
    void (*closeWaterSource)(GdalWaterSource* source);
    std::string (*sampleWaterMask)(GdalWaterSource& source, const GeoExtent& tile, std::uint8_t* out,
                                   std::size_t count);
    int (*tileOverview)(GdalTileSource& source, const TileGridPlace& place);
};

// The plugin, looked for beside the program (or the library holding this
// code), in ../lib/heightmap from there, and in the installed library
// folder; loaded once. Empty when the build has no GDAL or the plugin is not
// found: `problem` then says which (for a message).
const GdalPlugin* gdalPlugin(std::string* problem = nullptr);

} // namespace heightmap
