"""heightmap_to_tiles on real DEMs, every tile read back by the independent
reader in quantized_mesh.py and checked as CesiumJS will use it: the header,
the mesh, the edges, the normals, the seams between neighbours, layer.json,
and the bound against the grid remade here with GDAL's own warp."""
import gzip
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

import quantized_mesh as qm
from conftest import tool

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import terrain_fixtures  # noqa: E402

gdal.UseExceptions()
MAX = qm.MAX
METRES_PER_DEGREE = 111320.0
BOUND_AT_LEVEL_0 = 77067.34
HOLE = -32768.0


def holed_topobathy(directory):
    """The bathymetry DEM with holes: a block, a strip along its north edge
    and single samples, as nodata."""
    ds = gdal.Open(os.path.join(directory, "topobathy.tif"))
    heights = ds.GetRasterBand(1).ReadAsArray().astype(np.float32)
    heights[30:50, 40:75] = HOLE
    heights[:3, :] = HOLE
    heights[70, 10::7] = HOLE
    path = os.path.join(directory, "holes.tif")
    out = gdal.GetDriverByName("GTiff").Create(path, ds.RasterXSize, ds.RasterYSize, 1,
                                               gdal.GDT_Float32)
    out.SetGeoTransform(ds.GetGeoTransform())
    out.SetProjection(ds.GetProjection())
    out.GetRasterBand(1).SetNoDataValue(HOLE)
    out.GetRasterBand(1).WriteArray(heights)
    out = None
    return path


@pytest.fixture(scope="module")
def terrains(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("terrains"))
    terrain_fixtures.real_dems(directory)
    return {"jacksboro": os.path.join(directory, "jacksboro.tif"),
            "holes": holed_topobathy(directory), "directory": directory}


def run_tiles(*args):
    return subprocess.run([tool("heightmap_to_tiles"), *map(str, args), "--quiet"],
                          capture_output=True, text=True)


def make_pyramid(terrain, out, *options):
    done = run_tiles(terrain, out, *options)
    assert done.returncode == 0, done.stderr
    return str(out)


# The grid as the contract defines it, remade independently.

def degrees_extent(ds):
    """The terrain's extent in degrees, as OCTTransformBounds gives it."""
    source = osr.SpatialReference(wkt=ds.GetProjection())
    target = osr.SpatialReference()
    target.ImportFromEPSG(4326)
    for srs in (source, target):
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    gt = ds.GetGeoTransform()
    xs = (gt[0], gt[0] + ds.RasterXSize * gt[1])
    ys = (gt[3], gt[3] + ds.RasterYSize * gt[5])
    transform = osr.CoordinateTransformation(source, target)
    west, south, east, north = transform.TransformBounds(min(xs), min(ys), max(xs), max(ys), 21)
    return west, south, east, north


def default_max_zoom(ds, size):
    """The coarsest level whose grid step along a meridian is at most the
    terrain's finer spacing in metres at its centre (a geographic terrain
    here: degrees of longitude shrink with the cosine of the latitude)."""
    gt = ds.GetGeoTransform()
    centre = gt[3] + ds.RasterYSize * gt[5] / 2
    spacing = METRES_PER_DEGREE * min(abs(gt[1]) * np.cos(np.radians(centre)), abs(gt[5]))
    level = 0
    while 180.0 / 2 ** level / size * METRES_PER_DEGREE > spacing:
        level += 1
    return level


def expected_tiles(extent, level):
    """The tiles whose interior meets the extent; both level-0 tiles always."""
    west, south, east, north = extent
    s = 180.0 / 2 ** level
    xs = [x for x in range(2 ** (level + 1)) if -180 + x * s < east and -180 + (x + 1) * s > west]
    ys = [y for y in range(2 ** level) if -90 + y * s < north and -90 + (y + 1) * s > south]
    tiles = {(x, y) for x in xs for y in ys}
    return tiles | {(0, 0), (1, 0)} if level == 0 else tiles


def reference_grid(ds, level, x, y, size, resampling):
    """(T+1)^2 samples at the tile's grid positions (row 0 north), warped with
    the apron as the tiler's sampler does, nodata to the fill height 0."""
    s = 180.0 / 2 ** level
    step = s / size
    west, north = -180 + x * s, -90 + (y + 1) * s
    warped = gdal.Warp("", ds, format="MEM", dstSRS="EPSG:4326", width=size + 3, height=size + 3,
                       outputBounds=(west - 1.5 * step, north - s - 1.5 * step,
                                     west + s + 1.5 * step, north + 1.5 * step),
                       resampleAlg=resampling, errorThreshold=0, outputType=gdal.GDT_Float32,
                       dstNodata=float("nan"))
    grid = warped.GetRasterBand(1).ReadAsArray()[1:-1, 1:-1].astype(np.float64)
    grid[np.isnan(grid)] = 0.0
    return grid


def read_pyramid(out):
    tiles = {}
    for level in sorted(os.listdir(out)):
        if level == "layer.json":
            continue
        for x in os.listdir(os.path.join(out, level)):
            for name in os.listdir(os.path.join(out, level, x)):
                assert name.endswith(".terrain"), name
                tiles[int(level), int(x), int(name[:-8])] = qm.read(
                    os.path.join(out, level, x, name))
    return tiles


def available_tiles(layer):
    found = set()
    for level, ranges in enumerate(layer["available"]):
        for r in ranges:
            found |= {(level, x, y) for x in range(r["startX"], r["endX"] + 1)
                      for y in range(r["startY"], r["endY"] + 1)}
    return found


# One tile, on its own.

def vertex_positions(tile, level, x, y):
    s = 180.0 / 2 ** level
    lon = -180 + x * s + tile.u / MAX * s
    lat = -90 + y * s + tile.v / MAX * s
    return qm.geodetic_to_ecef(lon, lat, tile.heights())


def check_mesh(tile):
    count = len(tile.u)
    t = tile.triangles
    assert count > 0 and len(t) > 0
    assert t.min() >= 0 and t.max() < count
    # Every vertex used, each at a place of its own, inside the tile.
    assert len(np.unique(t)) == count
    assert len(np.unique(tile.u * (MAX + 1) + tile.v)) == count
    for c in (tile.u, tile.v, tile.height):
        assert c.min() >= 0 and c.max() <= MAX
    # Counter-clockwise in u (east) and v (north), none flat, and together
    # exactly the square: with no overlap, that is the whole tile once.
    u, v = tile.u[t], tile.v[t]
    doubled = (u[:, 1] - u[:, 0]) * (v[:, 2] - v[:, 0]) - (u[:, 2] - u[:, 0]) * (v[:, 1] - v[:, 0])
    assert (doubled > 0).all()
    assert doubled.sum() == 2 * MAX * MAX
    for edge, on_it in ((tile.west, tile.u == 0), (tile.south, tile.v == 0),
                        (tile.east, tile.u == MAX), (tile.north, tile.v == MAX)):
        assert len(edge) == len(set(edge.tolist()))
        assert set(edge.tolist()) == set(np.nonzero(on_it)[0].tolist())


def check_header(tile, level, x, y, grid):
    s = 180.0 / 2 ** level
    # The float minimum and maximum of the tile's grid.
    assert tile.minimum_height == float(np.float32(grid.min()))
    assert tile.maximum_height == float(np.float32(grid.max()))
    # The centre: over the middle of the tile, at a height within its range.
    mid_lon, mid_lat = -180 + (x + 0.5) * s, -90 + (y + 0.5) * s
    up = qm.surface_normal(mid_lon, mid_lat)
    height = (tile.centre - qm.geodetic_to_ecef(mid_lon, mid_lat, 0.0)) @ up
    assert np.linalg.norm(tile.centre - qm.geodetic_to_ecef(mid_lon, mid_lat, height)) < 1e-6
    assert tile.minimum_height - 1e-6 <= height <= tile.maximum_height + 1e-6

    points = vertex_positions(tile, level, x, y)
    reach = np.linalg.norm(points - tile.sphere_centre, axis=1)
    assert reach.max() <= tile.sphere_radius * (1 + 1e-12)

    # CesiumJS hides the tile while the point is below the horizon: that is
    # right only if no vertex needs the point farther out along its direction.
    # And the point is no farther than the grid's own samples need.
    hop = tile.occlusion_point
    distance = np.linalg.norm(hop)
    radii = qm.occluding_radii(tile.minimum_height)
    if distance < 1e5:
        magnitudes = qm.occlusion_magnitudes(points, hop / distance, radii)
        assert (magnitudes > 0).all() and np.isfinite(magnitudes).all()
        assert magnitudes.max() <= distance * (1 + 1e-12)
        i, j = np.mgrid[0:grid.shape[0], 0:grid.shape[1]]
        size = grid.shape[0] - 1
        samples = qm.geodetic_to_ecef(-180 + x * s + j * s / size, -90 + (y + 1) * s - i * s / size,
                                      grid).reshape(-1, 3)
        needed = max(magnitudes.max(), qm.occlusion_magnitudes(samples, hop / distance, radii).max())
        assert distance <= needed * (1 + 1e-9)
    else:
        # No point hides a tile this wide from every side: it lies far out
        # along the tile's centre, and then only a camera behind the Earth culls it.
        assert level == 0
        direction = tile.centre / radii
        assert np.allclose(hop / distance, direction / np.linalg.norm(direction), atol=1e-12)

    assert tile.extensions == (qm.OCT_VERTEX_NORMALS,)
    normals = tile.decoded_normals()
    lon = -180 + x * s + tile.u / MAX * s
    lat = -90 + y * s + tile.v / MAX * s
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-12)
    # Outwards: the terrain's slopes are far below a right angle.
    assert (np.sum(normals * qm.surface_normal(lon, lat), axis=1) > 0.5).all()


def worst_deviation(tile, level, x, y, grid):
    """For every grid sample, the distance from its ECEF point to the point
    of the triangle at its own (u, v) (barycentric in the quantized u/v
    triangle, in ECEF). Returns the distances, row 0 north."""
    size = grid.shape[0] - 1
    s = 180.0 / 2 ** level
    corners = vertex_positions(tile, level, x, y)
    t = tile.triangles
    u, v = tile.u[t].astype(np.float64), tile.v[t].astype(np.float64)
    # The samples in each triangle's box: columns j and rows counted from the south.
    cell = MAX / size
    j0 = np.ceil(u.min(axis=1) / cell - 1e-9).astype(np.int64)
    j1 = np.floor(u.max(axis=1) / cell + 1e-9).astype(np.int64)
    r0 = np.ceil(v.min(axis=1) / cell - 1e-9).astype(np.int64)
    r1 = np.floor(v.max(axis=1) / cell + 1e-9).astype(np.int64)
    across, down = np.maximum(j1 - j0 + 1, 0), np.maximum(r1 - r0 + 1, 0)
    counts = across * down
    owner = np.repeat(np.arange(len(t)), counts)
    local = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
    j = j0[owner] + local % across[owner]
    r = r0[owner] + local // across[owner]
    su, sv = j * cell, r * cell
    a, b, c = (np.stack([u[owner, k], v[owner, k]]) for k in range(3))
    det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])
    wb = ((su - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (sv - a[1])) / det
    wc = ((b[0] - a[0]) * (sv - a[1]) - (su - a[0]) * (b[1] - a[1])) / det
    wa = 1 - wb - wc
    inside = (wa >= -1e-12) & (wb >= -1e-12) & (wc >= -1e-12)
    owner, j, r, wa, wb, wc = (q[inside] for q in (owner, j, r, wa, wb, wc))
    i = size - r
    surface = (wa[:, None] * corners[t[owner, 0]] + wb[:, None] * corners[t[owner, 1]] +
               wc[:, None] * corners[t[owner, 2]])
    sample = qm.geodetic_to_ecef(-180 + x * s + j * s / size, -90 + (y + 1) * s - i * s / size,
                                 grid[i, j])
    distance = np.full(grid.shape, np.nan)
    # A sample on an edge lies in both triangles, where they agree: keep the larger.
    np.fmax.at(distance, (i, j), np.linalg.norm(sample - surface, axis=1))
    return distance


# The seams.

def edge_vertices(tile, side):
    """{position along the edge: (height in metres, normal bytes)}."""
    index = {"west": tile.west, "east": tile.east, "south": tile.south, "north": tile.north}[side]
    along = tile.v if side in ("west", "east") else tile.u
    heights = tile.heights()
    return {int(along[k]): (heights[k], tuple(tile.normals[k])) for k in index}


def height_step(tile):
    return (tile.maximum_height - tile.minimum_height) / MAX


def check_seam(first, first_side, second, second_side):
    a, b = edge_vertices(first, first_side), edge_vertices(second, second_side)
    assert a.keys() == b.keys()
    slack = 0.5 * (height_step(first) + height_step(second)) + 1e-6
    for at, (height, normal) in a.items():
        assert abs(height - b[at][0]) <= slack, at
        assert normal == b[at][1], at


def check_pyramid(terrain, out, size, error_scale=1.0):
    """Every check on every tile; returns the worst distance relative to the
    bound at each level."""
    ds = gdal.Open(terrain)
    with open(os.path.join(out, "layer.json")) as f:
        layer = json.load(f)
    tiles = read_pyramid(out)
    max_zoom = layer["maxzoom"]
    assert len(layer["available"]) == max_zoom + 1
    assert set(tiles) == available_tiles(layer)
    extent = degrees_extent(ds)
    default = default_max_zoom(ds, size)
    worst = {}
    for level in range(max_zoom + 1):
        on_level = {(x, y) for (l, x, y) in tiles if l == level}
        assert on_level == expected_tiles(extent, level), level
        bound = error_scale * BOUND_AT_LEVEL_0 / 2 ** level
        resampling = "bilinear" if level >= default else "average"
        worst[level] = 0.0
        for (x, y) in on_level:
            tile = tiles[level, x, y]
            grid = reference_grid(ds, level, x, y, size, resampling)
            check_mesh(tile)
            check_header(tile, level, x, y, grid)
            distance = worst_deviation(tile, level, x, y, grid)
            assert not np.isnan(distance).any(), (level, x, y)
            assert distance.max() <= bound * (1 + 1e-9) + 1e-3, (level, x, y)
            worst[level] = max(worst[level], distance.max() / bound)
            across = 2 ** (level + 1)
            east = ((x + 1) % across, y)
            if east in on_level:
                check_seam(tile, "east", tiles[(level, *east)], "west")
            if (x, y + 1) in on_level:
                check_seam(tile, "north", tiles[level, x, y + 1], "south")
    return max_zoom, worst


@pytest.fixture(scope="module")
def jacksboro(terrains, tmp_path_factory):
    return make_pyramid(terrains["jacksboro"], tmp_path_factory.mktemp("jacksboro"),
                        "--tile-size", 64)


@pytest.fixture(scope="module")
def holes(terrains, tmp_path_factory):
    return make_pyramid(terrains["holes"], tmp_path_factory.mktemp("holes"), "--tile-size", 32)


def test_every_tile_of_a_real_dem(terrains, jacksboro):
    max_zoom, worst = check_pyramid(terrains["jacksboro"], jacksboro, 64)
    assert max_zoom == default_max_zoom(gdal.Open(terrains["jacksboro"]), 64)
    # The bound is used, not met by a grid at every tile.
    assert max(worst.values()) > 0.2


def test_every_tile_of_a_dem_with_holes_below_the_sea(terrains, holes):
    max_zoom, _ = check_pyramid(terrains["holes"], holes, 32)
    assert max_zoom == default_max_zoom(gdal.Open(terrains["holes"]), 32)


def test_a_finer_bound_and_forced_levels(terrains, tmp_path):
    out = make_pyramid(terrains["holes"], tmp_path / "fine", "--tile-size", 16,
                       "--max-zoom", 5, "--error-scale", 0.25)
    max_zoom, _ = check_pyramid(terrains["holes"], out, 16, error_scale=0.25)
    assert max_zoom == 5


def file_names(root):
    return sorted(os.path.relpath(os.path.join(at, name), root)
                  for at, _, files in os.walk(root) for name in files)


def same_files(first, second):
    names = file_names(first)
    assert names == file_names(second)
    for name in names:
        with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
            assert a.read() == b.read(), name


def test_thread_count_changes_no_byte(terrains, jacksboro, tmp_path):
    for threads in (1, 8):
        out = make_pyramid(terrains["jacksboro"], tmp_path / str(threads), "--tile-size", 64,
                           "--threads", threads)
        same_files(jacksboro, out)


def test_gzip_tiles_unpack_to_the_plain_ones(terrains, holes, tmp_path):
    out = make_pyramid(terrains["holes"], tmp_path / "gz", "--tile-size", 32, "--gzip")
    names = file_names(out)
    assert names == file_names(holes)
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            packed = f.read()
        with open(os.path.join(holes, name), "rb") as f:
            plain = f.read()
        if name == "layer.json":
            assert packed == plain
        else:
            assert packed[:2] == b"\x1f\x8b"
            assert gzip.decompress(packed) == plain


def test_shards_make_the_whole_pyramid(terrains, holes, tmp_path):
    out = tmp_path / "shards"
    for k in range(1, 4):
        part = make_pyramid(terrains["holes"], tmp_path / ("part%d" % k), "--tile-size", 32,
                            "--shard", "%d/3" % k)
        make_pyramid(terrains["holes"], out, "--tile-size", 32, "--shard", "%d/3" % k)
        with open(os.path.join(part, "layer.json"), "rb") as a, \
                open(os.path.join(holes, "layer.json"), "rb") as b:
            assert a.read() == b.read()
    same_files(holes, str(out))


def no_crs(directory):
    path = os.path.join(directory, "no_crs.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 8, 8, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((10, 0.01, 0, 50, 0, -0.01))
    ds.GetRasterBand(1).WriteArray(np.ones((8, 8), np.float32))
    ds = None
    return path


@pytest.mark.parametrize("options, message", [
    (["--shard", "0/2"], None),
    (["--shard", "3/2"], None),
    (["--max-zoom", "25"], None),
    (["--tile-size", "100"], None),
    (["--tile-size", "2048"], None),
])
def test_refusals_are_one_line(terrains, tmp_path, options, message):
    out = tmp_path / "out"
    done = run_tiles(terrains["holes"], out, *options)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and done.stderr.endswith("\n"), done.stderr
    if message is not None:
        assert done.stderr == message + "\n"
    assert not out.exists() or not any(out.iterdir())


def test_a_terrain_without_a_crs_is_refused(terrains, tmp_path):
    path = no_crs(terrains["directory"])
    out = tmp_path / "out"
    done = run_tiles(path, out)
    assert done.returncode == 1
    assert done.stderr == ("The terrain has no coordinate reference system: %s "
                           "(give it one with gdal_edit.py -a_srs)\n" % path)
    assert not out.exists() or not any(out.iterdir())
