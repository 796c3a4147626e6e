#!/usr/bin/env python3
"""heightmap_to_tiles on a real USGS DEM (matplotlib's jacksboro_fault_dem,
EPSG:4326, 403 x 344 samples of 3 arc-seconds), streamed by CesiumJS in
headless Chromium (tests/js/cesium_client.mjs): the pyramid must load without a
failed request or a page error, and Cesium's heights at points of the DEM must
be the DEM's own plus the geoid's height above the ellipsoid there (EGM96,
as PROJ gives it), within the tiler's bound. Once plain, once gzipped
(served with Content-Encoding: gzip) with a tighter bound, once in a
compound CRS that names EGM96 heights. --screenshot saves the globe of the
second (docs/images/cesium_globe.png).

Usage: /usr/bin/python3 tests/cesium_terrain.py --tool PATH --node PATH
           --client PATH --work DIR [--chromium PATH] [--screenshot FILE]
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import time

from osgeo import gdal, osr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terrain_fixtures  # noqa: E402

gdal.UseExceptions()

# E_L = F * 77067.34 m / 2^L, the tiler's bound at level L.
LEVEL_ZERO_ERROR = 77067.34
# The smallest radius of curvature of WGS84 (the meridian's at the equator).
SMALLEST_CURVATURE_RADIUS = 6335439.0
METRES_PER_DEGREE = 111320.0
# The tiler's height where there is no data, by default.
FILL_HEIGHT = 0.0


def dem_sample(dem, lon, lat):
    """The DEM at a point, as the tiler's warp takes it: GDAL's bilinear
    sample from the terrain's CRS to EPSG:4326 (a one-pixel warp around it),
    its heights as the DEM holds them (no vertical shift of GDAL's own)."""
    h = 1e-7
    out = gdal.Warp("", dem, options=["-novshift"], format="MEM",
                    outputBounds=[lon - h, lat - h, lon + h, lat + h],
                    width=1, height=1, dstSRS="EPSG:4326", resampleAlg="bilinear",
                    errorThreshold=0, outputType=gdal.GDT_Float64)
    return float(out.GetRasterBand(1).ReadAsArray()[0, 0])


def egm96_height(lon, lat):
    """EGM96's height above the WGS 84 ellipsoid, as OSR transforms a height
    of 0 in EPSG:4326+5773 to EPSG:4979: what the tiler adds to a DEM's
    heights that name EGM96 or no vertical datum."""
    source, target = osr.SpatialReference(), osr.SpatialReference()
    source.SetFromUserInput("EPSG:4326+5773")
    target.ImportFromEPSG(4979)
    for srs in (source, target):
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return osr.CoordinateTransformation(source, target).TransformPoint(lon, lat, 0.0)[2]


def dem_bounds(dem):
    west, dx, _, north, _, dy = dem.GetGeoTransform()
    return west, north + dy * dem.RasterYSize, west + dx * dem.RasterXSize, north


def grid_points(dem, level, tile_size):
    """Samples of the finest level's grid, with the heights they must have.
    Inside the DEM, a pixel clear of its border (the DEM's bilinear sample):
    a lattice over it, a point on a tile's edge and one on a tile's corner
    (held by two and four tiles), and the one nearest the highest pixel.
    Around it, in the finest tiles' part beyond the DEM (the fill height, 0):
    points halfway out on each side."""
    west, south, east, north = dem_bounds(dem)
    _, dx, _, top, _, dy = dem.GetGeoTransform()
    pixel = abs(dx)
    tile = 180.0 / 2 ** level
    step = tile / tile_size

    def snapped(lon, lat):
        return (-180.0 + round((lon + 180.0) / step) * step,
                -90.0 + round((lat + 90.0) / step) * step)

    inside = []
    across = 20
    for a in range(across):
        for b in range(across):
            inside.append(snapped(west + (b + 0.5) / across * (east - west),
                                  south + (a + 0.5) / across * (north - south)))
    # The first tile boundary east and north of the middle.
    edge_lon = -180.0 + math.ceil(((west + east) / 2 + 180.0) / tile) * tile
    edge_lat = -90.0 + math.ceil(((south + north) / 2 + 90.0) / tile) * tile
    inside.append(snapped(edge_lon, (south + north) / 2))
    inside.append(snapped(edge_lon, edge_lat))
    heights = dem.GetRasterBand(1).ReadAsArray()
    row, col = divmod(int(heights.argmax()), dem.RasterXSize)
    inside.append(snapped(west + (col + 0.5) * dx, top + (row + 0.5) * dy))

    # The finest tiles' outer edges: those whose interior meets the DEM.
    outer_west = -180.0 + math.floor((west + 180.0) / tile) * tile
    outer_east = -180.0 + math.ceil((east + 180.0) / tile) * tile
    outer_south = -90.0 + math.floor((south + 90.0) / tile) * tile
    outer_north = -90.0 + math.ceil((north + 90.0) / tile) * tile
    around = []
    for f in (0.25, 0.5, 0.75):
        lon = west + f * (east - west)
        lat = south + f * (north - south)
        around += [snapped((outer_west + west) / 2, lat), snapped((east + outer_east) / 2, lat),
                   snapped(lon, (outer_south + south) / 2), snapped(lon, (north + outer_north) / 2)]

    points = []
    for lon, lat in dict.fromkeys(inside):
        if west + pixel < lon < east - pixel and south + pixel < lat < north - pixel:
            points.append((lon, lat, dem_sample(dem, lon, lat) + egm96_height(lon, lat)))
    for lon, lat in dict.fromkeys(around):
        # Two pixels clear: the warp's bilinear reaches one pixel beyond the DEM.
        if not (west - 2 * pixel < lon < east + 2 * pixel and south - 2 * pixel < lat < north + 2 * pixel):
            points.append((lon, lat, FILL_HEIGHT))
    return points


def tolerance(level, error_scale):
    """How far Cesium's height may be from the DEM's at a sample of the
    finest grid. The tiler keeps each grid sample within E_L of its tile's
    flat triangle in ECEF; Cesium interpolates a triangle's heights instead,
    a surface that bows above that flat triangle by up to d^2 / 8R for a
    triangle d across (at most a tile's diagonal). The points are grid
    samples, whose value is the DEM's bilinear sample there, so the DEM's own
    variation between samples adds nothing; 1 cm covers float32 heights."""
    tile_diagonal = 180.0 / 2 ** level * METRES_PER_DEGREE * math.sqrt(2.0)
    bow = tile_diagonal ** 2 / (8.0 * SMALLEST_CURVATURE_RADIUS)
    return error_scale * LEVEL_ZERO_ERROR / 2 ** level + bow + 0.01


def run_case(options, dem_path, name, tool_args, error_scale, screenshot, terrain=None):
    """`terrain`: a DEM of the case's own instead of `dem_path`."""
    dem_path = terrain or dem_path
    out = os.path.join(options.work, name)
    shutil.rmtree(out, ignore_errors=True)
    started = time.monotonic()
    tiler = subprocess.run([options.tool, dem_path, out, "--quiet", *tool_args],
                           capture_output=True, text=True)
    if tiler.returncode != 0:
        sys.stdout.write(tiler.stdout + tiler.stderr)
        print(f"FAILED: {name}: heightmap_to_tiles exited {tiler.returncode}")
        return False
    tiled = time.monotonic() - started

    with open(os.path.join(out, "layer.json")) as text:
        level = json.load(text)["maxzoom"]
    tile_size = int(tool_args[tool_args.index("--tile-size") + 1]) if "--tile-size" in tool_args else 256
    dem = gdal.Open(dem_path)
    bound = tolerance(level, error_scale)
    points = [{"lon": lon, "lat": lat, "height": height, "tolerance": bound}
              for lon, lat, height in grid_points(dem, level, tile_size)]
    points_path = os.path.join(options.work, name + "_points.json")
    with open(points_path, "w") as text:
        json.dump(points, text)

    command = [options.node, options.client, "--tiles", out, "--points", points_path,
               "--chromium", options.chromium]
    if "--gzip" in tool_args:
        command.append("--gzip")
    if screenshot:
        command += ["--screenshot", screenshot]
    started = time.monotonic()
    client = subprocess.run(command, capture_output=True, text=True)
    streamed = time.monotonic() - started
    sys.stderr.write(client.stderr)
    if client.returncode != 0:
        sys.stdout.write(client.stdout)
        print(f"FAILED: {name}: cesium_client exited {client.returncode}")
        return False
    seen = json.loads(client.stdout)
    print(f"ok: {name}: level {level}, {len(points)} points within {bound:.2f} m "
          f"(worst {seen['worstDifference']:.2f} m), {seen['tileResponses']} tiles served; "
          f"tiler {tiled:.1f} s, Cesium {streamed:.1f} s")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--screenshot")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    terrain_fixtures.real_dems(options.work)
    dem_path = os.path.join(options.work, "jacksboro.tif")
    # The picture from the tighter pyramid: at the default bound, large
    # triangles spread their corners' normals into facets.
    # The same heights in a compound CRS that names their datum.
    compound_path = os.path.join(options.work, "jacksboro_egm96.tif")
    gdal.Translate(compound_path, dem_path, outputSRS="EPSG:4326+5773")
    cases = [
        ("plain", [], 1.0, None),
        ("gzip", ["--gzip", "--error-scale", "0.1"], 0.1, options.screenshot),
        ("compound", ["--error-scale", "0.1"], 0.1, None, compound_path),
    ]
    results = [run_case(options, dem_path, *case) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
