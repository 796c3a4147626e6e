#!/usr/bin/env python3
"""heightmap_to_tiles on a real USGS DEM (matplotlib's jacksboro_fault_dem,
EPSG:4326, 403 x 344 samples of 3 arc-seconds), streamed by CesiumJS in
headless Chromium (tests/js/cesium_client.mjs): the pyramid must load without a
failed request or a page error, and Cesium's heights at points of the DEM must
be the DEM's own plus the geoid's height above the ellipsoid there (EGM96,
as PROJ gives it), within the finest level's bound. Once plain, once gzipped
(served with Content-Encoding: gzip) with a tighter bound. --screenshot saves
the globe of the second (docs/images/cesium_globe.png). Once with a water
mask from a lake written here with OGR (asked for with requestWaterMask and
drawn with the globe's water effect: CesiumJS must report the mask in the
terrain data at every point, and its value where the point is clear of the
lake's shore). Once in a compound CRS that names EGM96 heights.

Then a coast of low relief for its spacing: matplotlib's topobathy (southern
Vancouver Island and the Strait of Georgia, 120 x 91 samples of 2 by 1.3
arc-minutes, 3642 m from sea floor to peak: one and a half samples' spacing,
three times E_L at its finest level), which keeps its relief there only
through the finest level's quarter of E_L. Cesium's heights must follow the
DEM's, where flat tiles would not.

Then Luxembourg's SRTM (tests/data, its border ragged with nodata) with
metadata every 3 levels, the camera flown down to the finest level: no
request fails or goes past it. Last, that pyramid over a rough global one as
its parent (parentUrl): inside Luxembourg Cesium's heights are the child's
tiles', far from it the parent's, each from its pyramid's finest level.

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

import numpy as np
from osgeo import gdal, ogr, osr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import quantized_mesh  # noqa: E402
import terrain_fixtures  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

gdal.UseExceptions()

# E_L = F * 77067.34 m / 2^L, the tiler's bound at level L.
LEVEL_ZERO_ERROR = 77067.34
# The tiler's share of E_L at the finest level, by default.
FINEST_ERROR_SCALE = 0.25
# How closely Cesium's heights must follow a low-relief DEM's at the finest
# level. On topobathy: 0.982 at the default share, 0.915 at 0.5, 0.798 at 1,
# 0.632 for the best flat tiles.
MIN_RELIEF_CORRELATION = 0.95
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
    """West, south, east, north of a DEM in degrees, rows north or south first."""
    west, dx, _, top, _, dy = dem.GetGeoTransform()
    bottom = top + dy * dem.RasterYSize
    return west, min(top, bottom), west + dx * dem.RasterXSize, max(top, bottom)


def extreme_pixels(heights):
    """(row, column) of the highest pixel, the lowest above sea level (a
    coast's lowest land) and the lowest, among those clear of the border."""
    inner = heights[1:-1, 1:-1].astype(np.float64)
    land = np.where(inner > 0, inner, np.inf)
    picks = [inner.argmax(), inner.argmin()]
    if np.isfinite(land).any():
        picks.append(land.argmin())
    return [(row + 1, col + 1) for row, col in (divmod(int(k), inner.shape[1]) for k in picks)]


def grid_points(dem, level, tile_size):
    """Samples of the finest level's grid, with the heights they must have.
    Inside the DEM, a pixel clear of its border (the DEM's bilinear sample):
    a lattice over it, a point on a tile's edge and one on a tile's corner
    (held by two and four tiles), and those nearest the extreme pixels.
    Around it, in the finest tiles' part beyond the DEM (the fill height, 0):
    points halfway out on each side."""
    west, south, east, north = dem_bounds(dem)
    _, dx, _, top, _, dy = dem.GetGeoTransform()
    pixel, row_pixel = abs(dx), abs(dy)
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
    for row, col in extreme_pixels(heights):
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

    # Where the DEM has nodata (a country's border) only points whose
    # bilinear sample has data all round.
    band = dem.GetRasterBand(1)
    nodata = band.GetNoDataValue()
    valid = np.isfinite(heights) & (heights != nodata if nodata is not None else True)

    def with_data(lon, lat):
        col, row = int((lon - west) / dx), int((top - lat) / -dy)
        return valid[max(row - 1, 0):row + 2, max(col - 1, 0):col + 2].all()

    points = []
    for lon, lat in dict.fromkeys(inside):
        if west + pixel < lon < east - pixel and south + row_pixel < lat < north - row_pixel and \
                with_data(lon, lat):
            points.append((lon, lat, dem_sample(dem, lon, lat) + egm96_height(lon, lat)))
    for lon, lat in dict.fromkeys(around):
        # Two pixels clear: the warp's bilinear reaches one pixel beyond the DEM.
        if not (west - 2 * pixel < lon < east + 2 * pixel and
                south - 2 * row_pixel < lat < north + 2 * row_pixel):
            points.append((lon, lat, FILL_HEIGHT))
    return points


def tolerance(level, error_scale):
    """How far Cesium's height may be from the DEM's at a sample of the
    finest grid: the tiler keeps every grid sample's height within the
    bound of the height its triangle gives there as sampleTerrainMostDetailed
    interpolates it (barycentric in the quantized u, v). The points are grid
    samples, whose value is the DEM's bilinear sample there, so the DEM's own
    variation between samples adds nothing; 1 cm covers float32 heights."""
    return error_scale * LEVEL_ZERO_ERROR / 2 ** level + 0.01


def relief_seen(dem, level, seen):
    """Whether Cesium's heights inside the DEM follow its relief: the spread
    and the correlation of the heights sampled against the DEM's at the same
    points, and the same for the best flat tiles (a least-squares plane over
    each finest tile's points), which a low-relief test must tell apart."""
    west, south, east, north = dem_bounds(dem)
    inside = [p for p in seen["points"] if west < p["lon"] < east and south < p["lat"] < north]
    lon, lat, expected, sampled = (np.array([p[key] for p in inside])
                                   for key in ("lon", "lat", "expected", "height"))
    tile = 180.0 / 2 ** level
    holder = np.floor((lon + 180.0) / tile) * 2 ** (level + 1) + np.floor((lat + 90.0) / tile)
    planar = np.empty_like(expected)
    for key in np.unique(holder):
        at = holder == key
        lattice = np.stack([np.ones(at.sum()), lon[at], lat[at]], axis=1)
        planar[at] = lattice @ np.linalg.lstsq(lattice, expected[at], rcond=None)[0]
    return {"points": len(inside), "dem_spread": float(np.ptp(expected)),
            "spread": float(np.ptp(sampled)), "correlation": float(np.corrcoef(expected, sampled)[0, 1]),
            "flat_correlation": float(np.corrcoef(expected, planar)[0, 1]),
            "flat_worst": float(np.abs(planar - expected).max())}


def lake_box(dem):
    """The lake: the DEM's western third, from beyond its edges."""
    west, south, east, north = dem_bounds(dem)
    return west - 0.05, south - 0.05, west + (east - west) / 3, north + 0.05


def write_lake(dem, path):
    west, south, east, north = lake_box(dem)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    source = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    layer = source.CreateLayer("lake", srs, ogr.wkbPolygon)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt(
        "POLYGON ((%r %r, %r %r, %r %r, %r %r, %r %r))"
        % (west, south, east, south, east, north, west, north, west, south)))
    layer.CreateFeature(feature)
    source = None


def lake_water(dem, lon, lat, level):
    """The mask's value at a point two mask pixels or more from the lake's
    shore (255 in it, 0 out of it), or None nearer."""
    west, south, east, north = lake_box(dem)
    margin = 2 * 180.0 / 2 ** level / 256
    if west + margin < lon < east - margin and south + margin < lat < north - margin:
        return 255
    if lon < west - margin or lon > east + margin or lat < south - margin or lat > north + margin:
        return 0
    return None


def option_value(tool_args, name, default):
    return float(tool_args[tool_args.index(name) + 1]) if name in tool_args else default


def run_client(options, tiles, points, client_args, name):
    """cesium_client's JSON, or None after saying why it failed."""
    points_path = os.path.join(options.work, name + "_points.json")
    with open(points_path, "w") as text:
        json.dump(points, text)
    command = [options.node, options.client, "--tiles", tiles, "--points", points_path,
               "--chromium", options.chromium, *client_args]
    client = subprocess.run(command, capture_output=True, text=True)
    sys.stderr.write(client.stderr)
    if client.returncode != 0:
        sys.stdout.write(client.stdout)
        print(f"FAILED: {name}: cesium_client exited {client.returncode}")
        return None
    return json.loads(client.stdout)


def run_case(options, dem_path, name, tool_args, error_scale, screenshot, relief=False, client_args=()):
    """Tiles the DEM, has Cesium sample the finest level at grid_points and
    holds each height to the finest level's bound; with `relief`, the heights
    inside must also follow the DEM's relief (relief_seen)."""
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
    tile_size = int(option_value(tool_args, "--tile-size", 256))
    dem = gdal.Open(dem_path)
    # Every point is on the finest level, meshed to its share of E_L.
    bound = tolerance(level, error_scale * option_value(tool_args, "--finest-error-scale",
                                                        FINEST_ERROR_SCALE))
    points = [{"lon": lon, "lat": lat, "height": height, "tolerance": bound}
              for lon, lat, height in grid_points(dem, level, tile_size)]
    water = "--water" in tool_args
    for point in points if water else []:
        value = lake_water(dem, point["lon"], point["lat"], level)
        if value is not None:
            point["water"] = value
    client_args = [*client_args, *(["--gzip"] if "--gzip" in tool_args else []),
                   *(["--water-mask"] if water else []),
                   *(["--screenshot", screenshot] if screenshot else [])]
    started = time.monotonic()
    seen = run_client(options, out, points, client_args, name)
    streamed = time.monotonic() - started
    if seen is None:
        return False
    requested = seen["tileRequests"]["terrain"]
    if not requested.get(str(level)):
        print(f"FAILED: {name}: no tile of the finest level {level} requested: {requested}")
        return False
    if water and not seen["waterPoints"]:
        print(f"FAILED: {name}: no point found water in its tile's mask")
        return False
    shown = ""
    if relief:
        r = relief_seen(dem, level, seen)
        shown = (f"; relief {r['spread']:.1f} m of the DEM's {r['dem_spread']:.1f} m at {r['points']} points, "
                 f"correlation {r['correlation']:.4f} (flat tiles {r['flat_correlation']:.4f}, "
                 f"{r['flat_worst']:.1f} m off)")
        if not (r["flat_worst"] > bound and r["flat_correlation"] < MIN_RELIEF_CORRELATION):
            print(f"FAILED: {name}: flat tiles would pass here, the DEM shows nothing{shown}")
            return False
        if not r["correlation"] >= MIN_RELIEF_CORRELATION:
            print(f"FAILED: {name}: Cesium's heights do not follow the DEM's relief{shown}")
            return False
    print(f"ok: {name}: level {level}, {len(points)} points within {bound:.2f} m "
          f"(worst {seen['worstDifference']:.2f} m), {seen['tileResponses']} tiles served "
          f"({requested} by level), "
          f"{'%d points in water, ' % seen['waterPoints'] if water else ''}"
          f"{len(seen['sampledTiles'])} sampled; tiler {tiled:.1f} s, Cesium {streamed:.1f} s{shown}")
    return True


def rough_globe(directory):
    """Seeded rough heights over the whole globe, a degree a sample, about
    1000 m: nothing like the child's fill height of 0."""
    ds = terrain_fixtures.memory_raster(terrain_fixtures.rough(180, 360, 5))
    ds.SetGeoTransform((-180, 1, 0, 90, 0, -1))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "rough_globe.tif", ds)
    return os.path.join(directory, "rough_globe.tif")


def tile_height(pyramid, level, lon, lat):
    """The height a viewer interpolates at a point from the pyramid's tile of
    that level, as decoded from the file."""
    size = 180.0 / 2 ** level
    x, y = int((lon + 180.0) // size), int((lat + 90.0) // size)
    tile = quantized_mesh.read(os.path.join(pyramid, str(level), str(x), f"{y}.terrain"))
    return quantized_mesh.height_at(tile, (lon + 180.0 - x * size) / size, (lat + 90.0 - y * size) / size)


def run_parent_case(options):
    """Luxembourg's pyramid with a rough global one as its parent, both served:
    inside Luxembourg the heights of the child's finest tiles, far from it
    (beyond every child tile below level 0) those of the parent's."""
    world = os.path.join(options.work, "world")
    child = os.path.join(options.work, "luxembourg_child")
    for out in (world, child):
        shutil.rmtree(out, ignore_errors=True)
    runs = [[rough_globe(options.work), world, "--tile-size", "64", "--error-scale", "0.05"],
            [os.path.join(DATA, "luxembourg.tif"), child, "--tile-size", "64", "--parent", "../world/"]]
    for args in runs:
        tiler = subprocess.run([options.tool, *args, "--quiet"], capture_output=True, text=True)
        if tiler.returncode != 0:
            sys.stdout.write(tiler.stdout + tiler.stderr)
            print(f"FAILED: parent: heightmap_to_tiles exited {tiler.returncode}")
            return False
    with open(os.path.join(world, "layer.json")) as text:
        world_zoom = json.load(text)["maxzoom"]
    with open(os.path.join(child, "layer.json")) as text:
        child_layer = json.load(text)
    child_zoom = child_layer["maxzoom"]
    west, south, east, north = child_layer["bounds"]
    inside = [(west + (east - west) * a, south + (north - south) * b)
              for a, b in ((0.4, 0.4), (0.5, 0.6), (0.6, 0.45), (0.45, 0.55))]
    far = [(120.3, -30.2), (-60.7, 10.4), (100.1, 20.6), (-150.2, 60.3), (170.5, -80.1)]
    points = []
    for lon, lat in inside:
        points.append({"lon": lon, "lat": lat, "height": tile_height(child, child_zoom, lon, lat),
                       "level": child_zoom, "tolerance": 0.05})
    for lon, lat in far:
        height = tile_height(world, world_zoom, lon, lat)
        if abs(height) < 100:
            print(f"FAILED: parent: the parent's height {height} at {lon}, {lat} is the child's fill's")
            return False
        points.append({"lon": lon, "lat": lat, "height": height, "level": world_zoom, "tolerance": 0.05})
    seen = run_client(options, child, points, ["--serve", f"world={world}"], "parent")
    if seen is None:
        return False
    requested = seen["tileRequests"]
    if not requested.get("world") or not requested.get("terrain"):
        print(f"FAILED: parent: tiles not taken from both pyramids: {requested}")
        return False
    print(f"ok: parent: {len(inside)} points from the child's level {child_zoom}, {len(far)} from "
          f"the parent's level {world_zoom} (worst {seen['worstDifference']:.3f} m); "
          f"tiles by pyramid and level {requested}")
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
    lake = os.path.join(options.work, "lake.gpkg")
    if os.path.exists(lake):
        os.remove(lake)
    jacksboro = os.path.join(options.work, "jacksboro.tif")
    write_lake(gdal.Open(jacksboro), lake)
    # The same heights in a compound CRS that names their datum.
    compound = os.path.join(options.work, "jacksboro_egm96.tif")
    gdal.Translate(compound, jacksboro, outputSRS="EPSG:4326+5773")
    # The picture from the tighter pyramid: at the default bound, large
    # triangles spread their corners' normals into facets.
    cases = [
        (jacksboro, "plain", [], 1.0, None),
        (jacksboro, "gzip", ["--gzip", "--error-scale", "0.1"], 0.1, options.screenshot),
        (compound, "compound", ["--error-scale", "0.1"], 0.1, None),
        (os.path.join(options.work, "topobathy.tif"), "coast", [], 1.0, None, True),
        (jacksboro, "water", ["--water", lake], 1.0, None),
        (os.path.join(DATA, "luxembourg.tif"), "metadata", ["--tile-size", "64", "--metadata-availability", "3"],
         1.0, None, False, ["--close-up"]),
    ]
    results = [run_case(options, *case) for case in cases]
    results.append(run_parent_case(options))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
