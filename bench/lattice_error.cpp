// The anchored lattice's worst offset from exact PROJ, in source pixels, over
// whole tiles (259^2 samples) at the centre and near two corners of a DEM,
// at levels 13, 12, 10, 8 and 5: bench/lattice_error DEM.tif
#include "reading/gdal/gdal_lattice_warp.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gdal_priv.h>
#include <memory>
#include <ogr_spatialref.h>
using namespace heightmap;
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DEM.tif\n", argv[0]);
        return 2;
    }
    GDALAllRegister();
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(argv[1], GDAL_OF_RASTER));
    double t[6];
    ds->GetGeoTransform(t);
    OGRSpatialReference crs(*ds->GetSpatialRef());
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference deg;
    deg.importFromEPSG(4326);
    deg.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&crs, &deg));
    for (int corner = 0; corner < 3; ++corner) {
        double fx = corner == 0   ? 0.5
                    : corner == 1 ? 0.02
                                  : 0.98,
               fy = corner == 0   ? 0.5
                    : corner == 1 ? 0.02
                                  : 0.98;
        double x = t[0] + fx * ds->GetRasterXSize() * t[1],
               y = t[3] + fy * ds->GetRasterYSize() * t[5];
        ct->Transform(1, &x, &y);
        for (int level : {13, 12, 10, 8, 5}) {
            const double side = std::ldexp(180.0, -level);
            const int tx = static_cast<int>(std::floor((x + 180.0) / side));
            const int ty = static_cast<int>(std::floor((y + 90.0) / side));
            const double step = side / 256;
            GridWindow w{-180.0 + tx * side - step, -90.0 + (ty + 1) * side + step, step, 259, 259};
            SourcePlaces p = sourcePlaces(*ds, w, kAnchorEvery);
            double worst = 0;
            size_t n = 0, inside = 0;
            for (size_t k = 0; k < p.x.size(); ++k) {
                if (!std::isfinite(p.exactX[k]))
                    continue;
                ++n;
                if (p.exactX[k] >= 0 && p.exactX[k] <= ds->GetRasterXSize() && p.exactY[k] >= 0 &&
                    p.exactY[k] <= ds->GetRasterYSize())
                    ++inside;
                worst = std::max(
                    {worst, std::abs(p.x[k] - p.exactX[k]), std::abs(p.y[k] - p.exactY[k])});
            }
            std::printf(
                "%s level %d tile %d/%d (%s): worst %.3g px over %zu samples (%zu on the raster)\n",
                argv[1], level, tx, ty,
                corner == 0   ? "centre"
                : corner == 1 ? "north-west"
                              : "south-east",
                worst, n, inside);
        }
    }
}
