#pragma once
// The whole image conversion of a terrain, one entry for every front end (the
// tool, bindings), so that all of them write the same bytes and report the
// same lines.

#include <heightmap/core/output_file.h>
#include <heightmap/core/terrain.h>
#include <heightmap/export/image_formats.h>
#include <heightmap/images/heightmap_image.h>

#include <optional>
#include <string>
#include <vector>

namespace heightmap {

struct ImageWriteResult {
    WriteResult written;
    HeightRange range; // of the terrain's samples, for the report
};

// Creates or truncates `path` and writes `terrain` as `format`: the PNG
// carries min_height and max_height texts when any sample has data. Where
// samples have no data the PNGs gain an alpha channel, 0 on exactly those
// samples and all ones elsewhere: 16-bit gray and alpha for the levels, 8-bit
// gray and alpha for the relief, RGBA for the normal map; their colour stays
// what it is without alpha (level 0, relief 0, the flat normal). Throws
// std::invalid_argument for a terrain without samples and std::bad_alloc
// when a row buffer cannot be had.
ImageWriteResult writeImageFile(const std::string& path, ImageFormat format,
                                const Terrain& terrain, const ImageOptions& options);

// "16-bit grayscale", "normal map, DirectX", ...
std::string imageFormatName(ImageFormat format, const ImageOptions& options);

// What became of the samples without data in `format`: "made transparent"
// (the PNGs), "written as 0" (raw levels) or "kept as they are" (GeoTIFF).
std::string noDataFate(ImageFormat format);

// The lines that say what was written, without line feeds:
// "Wrote PATH (WxH, FORMAT)", "Heights: LOW to HIGH" and, when some samples
// have no data, "Not finite: K samples, FATE" ("No data: ..." for a terrain
// with a nodata value).
std::vector<std::string> imageReport(const std::string& path, ImageFormat format,
                                     const ImageOptions& options, const Terrain& terrain,
                                     const HeightRange& range);

} // namespace heightmap
