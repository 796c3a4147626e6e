#!/usr/bin/env python3
"""A GeoTIFF in UTM of the generator's map, for bench/tile_source_bench.cpp:
the heightmap file's samples at SPACING metres in WGS 84 / UTM 33N (EPSG
32633), origin 400000 E 5200000 N, float32 in 256 x 256 tiles, heights times
HEIGHT_SCALE (default 1000). The generator's map spans about -11 to 28 at
amplitude 20, so 1000 gives 39 km of relief, slopes to 72 degrees at 10 m;
100 gives an alpine 3.9 km, slopes to 18 degrees.

Usage: /usr/bin/python3 bench/utm_terrain.py HEIGHTMAP_FILE SPACING OUTPUT.tif [HEIGHT_SCALE]
"""
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()


def main():
    source, spacing, output = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    scale = float(sys.argv[4]) if len(sys.argv) > 4 else 1000.0
    raw = np.fromfile(source, dtype="<u4", count=1)
    n = int(raw[0])
    heights = np.fromfile(source, dtype="<f4", offset=4).reshape(n, n)
    ds = gdal.GetDriverByName("GTiff").Create(output, n, n, 1, gdal.GDT_Float32,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform((400000, spacing, 0, 5200000, 0, -spacing))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(heights * scale)
    ds = None


if __name__ == "__main__":
    main()
