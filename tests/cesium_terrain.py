#!/usr/bin/env python3
"""heightmap_to_tiles on a real USGS DEM (matplotlib's jacksboro_fault_dem,
EPSG:4326, 403 x 344 samples of 3 arc-seconds), streamed by CesiumJS in
headless Chromium (tests/js/cesium_client.mjs): the pyramid must load without a
failed request or a page error, and Cesium's heights at points of the DEM must
be the DEM's own, within the tiler's bound. Once plain, once gzipped (served
with Content-Encoding: gzip) with a tighter bound.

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

from osgeo import gdal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terrain_fixtures  # noqa: E402

gdal.UseExceptions()

# E_L = F * 77067.34 m / 2^L, the tiler's bound at level L.
LEVEL_ZERO_ERROR = 77067.34
# The smallest radius of curvature of WGS84 (the meridian's at the equator).
SMALLEST_CURVATURE_RADIUS = 6335439.0
METRES_PER_DEGREE = 111320.0


def dem_sample(dem, lon, lat):
    """The DEM at a point, as the tiler's warp takes it: GDAL's bilinear
    sample from the terrain's CRS to EPSG:4326 (a one-pixel warp around it)."""
    h = 1e-7
    out = gdal.Warp("", dem, format="MEM", outputBounds=[lon - h, lat - h, lon + h, lat + h],
                    width=1, height=1, dstSRS="EPSG:4326", resampleAlg="bilinear",
                    errorThreshold=0, outputType=gdal.GDT_Float64)
    return float(out.GetRasterBand(1).ReadAsArray()[0, 0])


def grid_points(dem, level, tile_size):
    """Samples of the finest level's grid inside the DEM, a pixel clear of its
    border: a lattice over it, a point on a tile's edge and one on a tile's
    corner (held by two and four tiles), and the one nearest the highest
    pixel."""
    west, dx, _, north, _, dy = dem.GetGeoTransform()
    east, south = west + dx * dem.RasterXSize, north + dy * dem.RasterYSize
    margin = abs(dx)
    tile = 180.0 / 2 ** level
    step = tile / tile_size

    def node(lon, lat):
        k = round((lon + 180.0) / step)
        m = round((lat + 90.0) / step)
        return k, m

    nodes = []
    for fy in (0.12, 0.37, 0.63, 0.88):
        for fx in (0.12, 0.37, 0.63, 0.88):
            nodes.append(node(west + fx * (east - west), south + fy * (north - south)))
    # The first tile boundary east and north of the middle.
    edge_lon = -180.0 + math.ceil(((west + east) / 2 + 180.0) / tile) * tile
    edge_lat = -90.0 + math.ceil(((south + north) / 2 + 90.0) / tile) * tile
    nodes.append(node(edge_lon, (south + north) / 2))
    nodes.append(node(edge_lon, edge_lat))
    heights = dem.GetRasterBand(1).ReadAsArray()
    row, col = divmod(int(heights.argmax()), dem.RasterXSize)
    nodes.append(node(west + (col + 0.5) * dx, north + (row + 0.5) * dy))

    points = []
    for k, m in dict.fromkeys(nodes):
        lon, lat = -180.0 + k * step, -90.0 + m * step
        if west + margin < lon < east - margin and south + margin < lat < north - margin:
            points.append((lon, lat))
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


def run_case(options, dem_path, name, tool_args, error_scale, screenshot):
    out = os.path.join(options.work, name)
    shutil.rmtree(out, ignore_errors=True)
    started = time.monotonic()
    subprocess.run([options.tool, dem_path, out, "--quiet", *tool_args], check=True)
    tiled = time.monotonic() - started

    with open(os.path.join(out, "layer.json")) as text:
        level = json.load(text)["maxzoom"]
    tile_size = int(tool_args[tool_args.index("--tile-size") + 1]) if "--tile-size" in tool_args else 256
    dem = gdal.Open(dem_path)
    bound = tolerance(level, error_scale)
    points = [{"lon": lon, "lat": lat, "height": dem_sample(dem, lon, lat), "tolerance": bound}
              for lon, lat in grid_points(dem, level, tile_size)]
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
    cases = [
        ("plain", [], 1.0, options.screenshot),
        ("gzip", ["--gzip", "--error-scale", "0.1"], 0.1, None),
    ]
    results = [run_case(options, dem_path, *case) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
