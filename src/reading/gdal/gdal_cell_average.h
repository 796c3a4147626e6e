#pragma once
// The average levels' heights, our own kernel rather than GDALWarp's: each
// sample is the mean of the raster's valid pixels under its cell, each pixel
// weighted by the area of it that the cell covers, the cell taken as the box
// of its four corners in the raster's pixels. GDAL's average clips that box
// to each warp's source window, so a sample shared by two tiles differed
// between them; here it depends on its cell and the raster alone.

#include "reading/tile_source.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <span>

namespace heightmap {

// How a cell's corners in degrees land in the raster's CRS.
struct CellFrame {
    // Null when the raster's CRS is WGS 84 in degrees: the corners as they are.
    OGRCoordinateTransformation* toRaster = nullptr;
    // A geographic CRS's full turn in its own units, 0 for any other: a
    // cell is then taken within half a turn of the raster's centre.
    double turn = 0.0;
    double centre = 0.0;
    // Above 1, a projected CRS's corners and centres come from exact PROJ at
    // every anchorEvery-th place of the level's lattice and bilinear between
    // (reading/gdal/anchored_lattice.h).
    int anchorEvery = 1;
};

// Samples `step` degrees apart from (west, north): the part of a tile's
// grid that can meet the terrain.
struct GridWindow {
    double west;
    double north;
    double step;
    int columns;
    int rows;
};

// Fills `out`, columns x rows floats row-major north first, with the cell
// means of band 1 of `raster` (NaN where the cell covers no valid pixel:
// masked, nodata or not finite). False when GDAL fails to read the pixels.
bool averageCells(GDALDataset& raster, const CellFrame& frame, const GridWindow& grid, std::span<float> out);

} // namespace heightmap
