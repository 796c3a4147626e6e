#pragma once
// GDALWarp's kernels at source coordinates of our own: exact PROJ at the
// anchors of the level's global sample lattice, every kAnchorEvery samples,
// and bilinear between them, a lattice cell split down to exact samples
// where that strays beyond kLatticeTolerance source pixels. A sample's
// coordinates are those of its place alone, so that neighbours share theirs.

#include "reading/gdal/anchored_lattice.h"
#include "reading/gdal/gdal_cell_average.h"

#include <gdal_priv.h>
#include <gdalwarper.h>

#include <cstddef>
#include <vector>

namespace heightmap {

struct LatticeWarp {
    GDALResampleAlg algorithm = GRA_Bilinear;
    double xScale = 1.0;
    double yScale = 1.0;
    bool nanNoData = false;         // the source's NaN are no data
    int anchorEvery = kAnchorEvery; // 1: exact PROJ at every sample
};

// Warps band 1 of `from` to the window's samples (pixel centres on them,
// in WGS 84 degrees) into `out`, rows `lineFloats` apart, NaN without data.
// False on GDAL's failure.
bool warpOnLattice(GDALDataset& from, const LatticeWarp& warp, const GridWindow& window, float* out,
                   std::size_t lineFloats);

// The source pixel coordinates of the window's samples as the warp takes
// them, and exact PROJ's; NaN where a transform fails. For the error
// measurements.
struct SourcePlaces {
    std::vector<double> x, y;           // lattice
    std::vector<double> exactX, exactY; // exact
};
SourcePlaces sourcePlaces(GDALDataset& from, const GridWindow& window, int anchorEvery);

} // namespace heightmap
