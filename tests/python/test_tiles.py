"""heightmap_to_tiles on real DEMs, every tile read back by the independent
reader in quantized_mesh.py and checked as CesiumJS will use it: the header,
the mesh, the edges, the normals, the seams between neighbours, layer.json,
and the bound against the grid remade here with GDAL's own warp."""
import gzip
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

import heightmap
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


def rough_globe(directory):
    """Seeded rough heights over the whole globe, half a degree a sample:
    data on both sides of the antimeridian, and no edge to fill."""
    ds = terrain_fixtures.memory_raster(terrain_fixtures.rough(360, 720, 9))
    ds.SetGeoTransform((-180, 0.5, 0, 90, 0, -0.5))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "globe.tif", ds)
    return os.path.join(directory, "globe.tif")


def rough_globe_0_360(directory):
    """The same heights labelled from 0 to 360 E, as ETOPO5 comes: the globe's
    western half lies past 180 E, and the raster's own edges meet at 0."""
    ds = terrain_fixtures.memory_raster(np.roll(terrain_fixtures.rough(360, 720, 9), 360, axis=1))
    ds.SetGeoTransform((0, 0.5, 0, 90, 0, -0.5))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "globe_0_360.tif", ds)
    return os.path.join(directory, "globe_0_360.tif")


def rough_globe_wider(directory):
    """The globe from 0 E as ETOPO5 lays it: pixels centred on 0, a little
    wider than 360 / 720 degrees, so that the raster ends past 360 E."""
    ds = terrain_fixtures.memory_raster(np.roll(terrain_fixtures.rough(360, 720, 9), 360, axis=1))
    pixel = 0.5 * 1.0000093
    ds.SetGeoTransform((-pixel / 2, pixel, 0, 90, 0, -0.5))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "globe_wider.tif", ds)
    return os.path.join(directory, "globe_wider.tif")


def rough_past_180(directory):
    """Rough heights from 170 to 202 E, half a degree a pixel: across the
    antimeridian in longitudes that run on past it."""
    ds = terrain_fixtures.memory_raster(terrain_fixtures.rough(64, 64, 11))
    ds.SetGeoTransform((170, 0.5, 0, 40, 0, -0.5))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "past_180.tif", ds)
    return os.path.join(directory, "past_180.tif")


def rough_north(directory):
    """Seeded rough heights with cliffs from 60 to 85 degrees north, a tenth
    of a degree a sample: long triangles whose chords sag under the ground,
    where a height as queried strays farther than the point as drawn."""
    ds = terrain_fixtures.memory_raster(terrain_fixtures.rough(250, 100, 5) * 3)
    ds.SetGeoTransform((0, 0.1, 0, 85, 0, -0.1))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "north.tif", ds)
    return os.path.join(directory, "north.tif")


def nan_holes(directory):
    """The Jacksboro DEM as floats with NaN holes (a block, a row, single
    samples) and no nodata value."""
    ds = gdal.Open(os.path.join(directory, "jacksboro.tif"))
    heights = ds.GetRasterBand(1).ReadAsArray().astype(np.float32)
    heights[100:140, 50:120] = np.nan
    heights[200, :] = np.nan
    heights[250:340:9, 30:390:13] = np.nan
    path = os.path.join(directory, "nan_holes.tif")
    out = gdal.GetDriverByName("GTiff").Create(path, ds.RasterXSize, ds.RasterYSize, 1,
                                               gdal.GDT_Float32)
    out.SetGeoTransform(ds.GetGeoTransform())
    out.SetProjection(ds.GetProjection())
    out.GetRasterBand(1).WriteArray(heights)
    out = None
    return path


def gentle_coast(directory):
    """A crop of the Jacksboro DEM brought down to 89 m of relief on its
    3-second samples: at the finest level the whole bound, about one
    sample's spacing, is most of the relief."""
    heights = np.load(os.path.join(terrain_fixtures.SAMPLES, "jacksboro_fault_dem.npz"))
    elevation = heights["elevation"][100:228, 150:278].astype(np.float64)
    low, high = elevation.min(), elevation.max()
    coast = ((elevation - low) / (high - low) * 89.0 + 1.0).astype(np.float32)
    ds = terrain_fixtures.memory_raster(coast)
    dx, dy = float(heights["dx"]), float(heights["dy"])
    ds.SetGeoTransform((float(heights["xmin"]) + 150 * dx, dx, 0,
                        float(heights["ymin"]) - 100 * dy, 0, -dy))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    terrain_fixtures.write(directory, "coast.tif", ds)
    return os.path.join(directory, "coast.tif")


@pytest.fixture(scope="module")
def terrains(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("terrains"))
    terrain_fixtures.real_dems(directory)
    return {"jacksboro": os.path.join(directory, "jacksboro.tif"),
            "holes": holed_topobathy(directory), "globe": rough_globe(directory),
            "globe_0_360": rough_globe_0_360(directory), "globe_wider": rough_globe_wider(directory),
            "past_180": rough_past_180(directory),
            "north": rough_north(directory), "coast": gentle_coast(directory),
            "nan": nan_holes(directory),
            "directory": directory}


def run_tiles(*args):
    return subprocess.run([tool("heightmap_to_tiles"), *map(str, args), "--quiet"],
                          capture_output=True, text=True)


def make_pyramid(terrain, out, *options):
    """The pyramid's folder; the tool's report beside it, in FOLDER.stdout."""
    done = run_tiles(terrain, out, *options)
    assert done.returncode == 0, done.stderr
    with open(str(out) + ".stdout", "w") as f:
        f.write(done.stdout)
    return str(out)


def reported_errors(out):
    """{level: max error in metres} from the report beside the pyramid."""
    with open(out + ".stdout") as f:
        lines = f.read().splitlines()
    assert lines[1].startswith("Heights: above "), lines[1]
    found = {}
    for line in lines[2:]:
        match = re.fullmatch(r"Level (\d+): \d+ tiles?, \d+ triangles, max error (\S+) m "
                             r"\(bound \S+ m\)", line)
        assert match, line
        found[int(match.group(1))] = float(match.group(2))
    return found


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


def metres_per_degree(latitude, a, inverse_flattening):
    """Along a meridian and along a parallel, on the ellipsoid."""
    f = 1.0 / inverse_flattening if inverse_flattening else 0.0
    e2 = f * (2 - f)
    phi = np.radians(latitude)
    w = 1 - e2 * np.sin(phi) ** 2
    radian = np.pi / 180
    return radian * a * (1 - e2) / w ** 1.5, radian * a * np.cos(phi) / np.sqrt(w)


def finest_spacing(ds):
    """The finer pixel spacing in metres at the terrain's centre (a
    geographic terrain here: its degrees on its own ellipsoid)."""
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    assert srs.IsGeographic()
    gt = ds.GetGeoTransform()
    centre = gt[3] + ds.RasterYSize * gt[5] / 2
    along_meridian, along_parallel = metres_per_degree(centre, srs.GetSemiMajor(),
                                                       srs.GetInvFlattening())
    return min(abs(gt[1]) * along_parallel, abs(gt[5]) * along_meridian)


def default_max_zoom(ds, size):
    """The coarsest level whose grid step along a meridian is at most the
    terrain's finer spacing in metres at its centre."""
    level = 0
    while 180.0 / 2 ** level / size * METRES_PER_DEGREE > finest_spacing(ds):
        level += 1
    return level


def expected_tiles(extent, level):
    """The tiles whose interior meets the extent, or the extent 360 degrees
    round (west > east: across the antimeridian); both level-0 tiles always."""
    west, south, east, north = extent
    if west > east:
        east += 360
    s = 180.0 / 2 ** level
    xs = [x for x in range(2 ** (level + 1))
          if any(-180 + x * s + turn < east and -180 + (x + 1) * s + turn > west
                 for turn in (-360, 0, 360, 720))]
    ys = [y for y in range(2 ** level) if -90 + y * s < north and -90 + (y + 1) * s > south]
    tiles = {(x, y) for x in xs for y in ys}
    return tiles | {(0, 0), (1, 0)} if level == 0 else tiles


class GeoidHeights:
    """The geoid's height above the WGS 84 ellipsoid, as OSR transforms a
    height of 0 in `vertical` (over WGS 84's longitudes and latitudes) to
    EPSG:4979, at every place of a grid: (rows, columns) for the columns'
    longitudes (taken modulo 360) and the rows' latitudes; 0 beyond the poles."""

    def __init__(self, vertical):
        source, target = osr.SpatialReference(), osr.SpatialReference()
        source.SetFromUserInput("EPSG:4326+" + vertical.split(":")[1])
        target.ImportFromEPSG(4979)
        for srs in (source, target):
            srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        self.transform = osr.CoordinateTransformation(source, target)

    def at(self, longitudes, latitudes):
        longitudes = (np.asarray(longitudes) + 180.0) % 360.0 - 180.0
        latitudes = np.clip(latitudes, -90.0, 90.0)
        lon, lat = np.meshgrid(longitudes, latitudes)
        points = np.stack([lon.ravel(), lat.ravel(), np.zeros(lon.size)], axis=1)
        heights = np.array(self.transform.TransformPoints(points))[:, 2]
        return heights.reshape(lon.shape)


class ReferenceGrids:
    """The tiles' grids with their apron, (T+3)^2, row 0 north (grid sample
    (i, j) at [i + 1, j + 1]), nodata to the fill height 0. Nearest,
    bilinear and cubic as gdal.Warp gives them: to EPSG:4326, -et 0, pixel
    centres on the samples with the one-sample apron of the tiler's warp, the
    kernel's scale fixed by the source's pixel and the grid's step (GDAL
    would take it from each warp's windows, and a coarse tile's average would
    then see a few source pixels only). Average as cell_means computes it
    here: the area-weighted mean of the pixels under each sample's cell.
    Whatever overviews the terrain has, it is given GDAL's own average
    overviews (2, 4, ... until one is as coarse as level 0's step) on a VRT
    of its band, and a coarse level reads the finest of them that is at most
    as fine as its step along a meridian, as the tiler does to keep its
    coarse tiles cheap. A float band that declares no nodata has NaN as its
    nodata: gdalwarp's -srcnodata nan, and the overviews built on a VRT that
    declares it. `resampling` and `fill` as --resampling and --fill-height.
    `datum`: the vertical CRS the heights are above (EGM96's by default, as
    the tiler takes a CRS that names none), whose geoid height above the
    ellipsoid is added after the warp; None: the heights as they are."""

    def __init__(self, terrain, size, folder, resampling=None, fill=0.0, datum="EPSG:5773"):
        ds = gdal.Open(terrain)
        self.size, self.path = size, terrain
        self.resampling, self.fill = resampling, fill
        self.geoid = GeoidHeights(datum) if datum else None
        self.spacing = finest_spacing(ds)
        self.default = default_max_zoom(ds, size)
        width, height = ds.RasterXSize, ds.RasterYSize
        gt = ds.GetGeoTransform()
        # Longitudes are read within the turn from half a turn west of a
        # geographic raster's centre (ETOPO5's from 0 E), from 180 W otherwise.
        srs = ds.GetSpatialRef()
        self.turn_west = (gt[0] + width / 2 * gt[1] + height / 2 * gt[2] - 180.0
                          if srs is not None and srs.IsGeographic() else -180.0)
        first = ds.GetRasterBand(1)
        self.nan_nodata = (first.GetNoDataValue() is None
                           and first.DataType in (gdal.GDT_Float32, gdal.GDT_Float64))
        self.centre = gt[0] + width / 2 * gt[1] + height / 2 * gt[2]
        self.pixels = {}
        coarser = 180.0 / size * METRES_PER_DEGREE / self.spacing
        self.own_overviews = coarser > 2
        if self.own_overviews:
            os.makedirs(folder, exist_ok=True)
            self.path = os.path.join(folder, "terrain.vrt")
            gdal.Translate(self.path, ds, format="VRT", bandList=[1],
                           **({"noData": "nan"} if self.nan_nodata else {}))
            factors, factor = [], 2
            # Within the narrower side: GDAL 3.6 crashes on a coarser one.
            while min(width, height) // factor >= 1 and factor / 2 < coarser:
                factors.append(factor)
                factor *= 2
            vrt = gdal.Open(self.path)
            vrt.BuildOverviews("AVERAGE", factors)
            vrt = None
        warped = gdal.Open(self.path)
        band = warped.GetRasterBand(1)
        # (overview, finer spacing in metres, pixel in degrees across, down)
        self.resolutions = [(-1, self.spacing, abs(gt[1]), abs(gt[5]))]
        for k in range(band.GetOverviewCount() if self.own_overviews else 0):
            overview = band.GetOverview(k)
            fx, fy = width / overview.XSize, height / overview.YSize
            self.resolutions.append((k, self.spacing * min(fx, fy), abs(gt[1]) * fx,
                                     abs(gt[5]) * fy))
        self.resolutions[1:] = sorted(self.resolutions[1:], key=lambda r: r[1])

    def grid(self, level, x, y):
        size = self.size
        s = 180.0 / 2 ** level
        step = s / size
        chosen = 0
        while (chosen + 1 < len(self.resolutions)
               and self.resolutions[chosen + 1][1] <= step * METRES_PER_DEGREE):
            chosen += 1
        overview, _, across, down = self.resolutions[chosen]
        source = gdal.OpenEx(self.path, gdal.OF_RASTER,
                             open_options=["OVERVIEW_LEVEL=%d" % overview] if overview >= 0 else [])
        west, north = -180 + x * s - 1.5 * step, -90 + (y + 1) * s + 1.5 * step

        def warp(west, columns):
            warped = gdal.Warp("", source, format="MEM", dstSRS="EPSG:4326",
                               outputBounds=(west, north - (size + 3) * step,
                                             west + columns * step, north),
                               width=columns, height=size + 3, errorThreshold=0,
                               resampleAlg=algorithm,
                               outputType=gdal.GDT_Float32, dstNodata=float("nan"),
                               overviewLevel="NONE",
                               **({"srcNodata": "nan"} if self.nan_nodata else {}),
                               warpOptions=["XSCALE=%r" % (across / step),
                                            "YSCALE=%r" % (down / step)])
            return warped.GetRasterBand(1).ReadAsArray().astype(np.float64)

        algorithm = self.resampling or ("bilinear" if level >= self.default else "average")
        if algorithm == "average":
            grid = self.cell_means(source, overview, west + step / 2, north - step / 2, step)
        else:
            grid = warp(west, size + 3)
            # A sample's height is its longitude's modulo 360 degrees: the columns
            # beyond the turn the terrain is read in are warped a turn round.
            longitude = west + (np.arange(size + 3) + 0.5) * step
            turns = np.floor((longitude - self.turn_west) / 360.0)
            for k in np.unique(turns):
                beyond = turns == k
                if k != 0:
                    first = int(np.argmax(beyond))
                    grid[:, beyond] = warp(west + first * step - 360.0 * k, int(beyond.sum()))
        longitude = west + (np.arange(size + 3) + 0.5) * step
        latitude = north - (np.arange(size + 3) + 0.5) * step
        if self.geoid:
            # Rounded once to float, as the tiler holds heights.
            grid = (grid + self.geoid.at(longitude, latitude)).astype(np.float32).astype(np.float64)
        grid[np.isnan(grid) | (np.abs(latitude) > 90)[:, None]] = self.fill
        return grid


    def cell_means(self, source, overview, west, north, step):
        """The grid whose first sample is at (west, north), each sample the
        mean of the valid pixels (mask, finite) under its cell, a step
        square centred on it, weighted by the area of each within the cell
        (overlaps under 1e-9 pixel are none); NaN where none. The cell's
        corners are taken in [-180, 180), then the cell within 180 degrees
        of the raster's centre, then to pixels by the inverse geotransform
        (a north-up terrain in WGS 84 degrees: the cell's columns and rows
        apart)."""
        if overview not in self.pixels:
            band = source.GetRasterBand(1)
            values = band.ReadAsArray().astype(np.float64)
            valid = (band.GetMaskBand().ReadAsArray() != 0) & np.isfinite(values)
            gt = source.GetGeoTransform()
            assert gt[2] == 0 and gt[4] == 0
            self.pixels[overview] = (np.where(valid, values, 0.0), valid.astype(np.float64),
                                     gdal.InvGeoTransform(gt))
        heights, valid, inverse = self.pixels[overview]
        n = self.size + 3
        corner = np.arange(n + 1)
        longitude = west - step / 2 + corner * step
        longitude = longitude - 360.0 * np.floor((longitude + 180.0) / 360.0)
        latitude = np.clip(north + step / 2 - corner * step, -90.0, 90.0)
        left, right = longitude[:-1], longitude[1:]
        right = right + 360.0 * np.rint((left - right) / 360.0)
        middle = (left + right + left + right) / 4.0
        shift = -360.0 * np.floor((middle - (self.centre - 180.0)) / 360.0)
        columns = np.sort(np.stack([inverse[0] + inverse[1] * (left + shift),
                                    inverse[0] + inverse[1] * (right + shift)]), axis=0)
        rows = np.sort(np.stack([inverse[3] + inverse[5] * latitude[:-1],
                                 inverse[3] + inverse[5] * latitude[1:]]), axis=0)

        def weights(low, high, count):
            start = np.arange(count)[None, :]
            length = np.minimum(high[:, None], start + 1.0) - np.maximum(low[:, None], start)
            return np.where(length > 1e-9, length, 0.0)

        across = weights(columns[0], columns[1], heights.shape[1])
        down = weights(rows[0], rows[1], heights.shape[0])
        total = down @ heights @ across.T
        weight = down @ valid @ across.T
        with np.errstate(invalid="ignore", divide="ignore"):
            means = np.where(weight > 0, total / weight, np.nan)
        return means.astype(np.float32).astype(np.float64)


# The run's options, beside the pyramid: not a file a globe reads.
RUN_RECORD = ".heightmap_run"


def read_pyramid(out):
    tiles = {}
    for level in sorted(os.listdir(out)):
        if level in ("layer.json", RUN_RECORD):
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


def learned_availability(layer, tiles):
    """The tiles a client learns of as it descends, as CesiumJS reads them:
    without metadataAvailability layer.json's levels, every one; with M,
    layer.json's first levels, then each known tile at level 0, M, 2M ...
    below the finest carries the ranges of the M levels below it (offset 0
    level L+1), within its own subtree, and no other tile carries any."""
    known = available_tiles(layer)
    max_zoom = layer["maxzoom"]
    m = layer.get("metadataAvailability")
    if m is None:
        assert len(layer["available"]) == max_zoom + 1
        assert all(tile.metadata is None for tile in tiles.values())
        return known
    assert "metadata" in layer["extensions"] and m > 0
    assert len(layer["available"]) == min(m, 10, max_zoom) + 1
    for (level, x, y), tile in sorted(tiles.items()):
        if level % m or level == max_zoom:
            assert tile.metadata is None, (level, x, y)
            continue
        # A client reads a tile's metadata only once it knows the tile.
        assert (level, x, y) in known, (level, x, y)
        below = tile.metadata["available"]
        assert len(below) == min(m, max_zoom - level), (level, x, y)
        for offset, ranges in enumerate(below):
            depth = offset + 1
            for r in ranges:
                assert x << depth <= r["startX"] <= r["endX"] < (x + 1) << depth, (level, x, y, r)
                assert y << depth <= r["startY"] <= r["endY"] < (y + 1) << depth, (level, x, y, r)
                known |= {(level + depth, u, v) for u in range(r["startX"], r["endX"] + 1)
                          for v in range(r["startY"], r["endY"] + 1)}
    return known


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


def check_header(tile, level, x, y, grid, ulps=0):
    s = 180.0 / 2 ** level
    # The float minimum and maximum of the tile's grid; within `ulps` float
    # steps where the grid adds a geoid height that the tiler interpolates
    # between PROJ's values at the geoid grid's nodes (some 1e-12 m off
    # PROJ's value at the sample, which may round the float the other way).
    for got, want in ((tile.minimum_height, grid.min()), (tile.maximum_height, grid.max())):
        want = np.float32(want)
        assert abs(got - float(want)) <= ulps * float(np.spacing(abs(want))), (got, float(want))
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
    # And the point is no farther than the grid's own samples need (but for
    # the rounding of points on the ellipsoid, see occlusion_magnitudes).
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
        assert distance <= needed * (1 + 1e-7)
    else:
        # No point hides a tile this wide from every side: it lies far out
        # along the tile's centre, and then only a camera behind the Earth culls it.
        assert level == 0
        direction = tile.centre / radii
        assert np.allclose(hop / distance, direction / np.linalg.norm(direction), atol=1e-12)



def check_normals(tile, level, x, y, apron):
    """Each vertex's normal is its sample's in the level's grid: the cross
    product of the central differences east and north of the neighbours'
    ECEF points (the apron's beyond the edges); at a pole, straight along
    the axis. Within the octahedral encoding's two bytes."""
    # Metadata after the normals where a tile carries availability.
    assert tile.extensions == (qm.OCT_VERTEX_NORMALS,) + ((qm.METADATA,) if tile.metadata else ())
    size = apron.shape[0] - 3
    s = 180.0 / 2 ** level
    step = s / size
    k = np.arange(-1, size + 2)
    lon, lat = np.meshgrid(-180 + x * s + k * step, -90 + (y + 1) * s - k * step)
    points = qm.geodetic_to_ecef(lon, lat, apron)
    j = np.rint(tile.u / MAX * size).astype(np.int64) + 1
    i = size - np.rint(tile.v / MAX * size).astype(np.int64) + 1
    east = points[i, j + 1] - points[i, j - 1]
    north = points[i - 1, j] - points[i + 1, j]
    expected = np.cross(east, north)
    expected /= np.linalg.norm(expected, axis=1)[:, None]
    at = lat[i, j]
    pole = np.abs(at) == 90
    expected[pole] = np.stack([0 * at, 0 * at, np.sign(at)], axis=1)[pole]
    decoded = tile.decoded_normals()
    assert np.allclose(np.linalg.norm(decoded, axis=1), 1.0, atol=1e-12)
    cosines = np.sum(decoded * expected, axis=1)
    assert cosines.min() > np.cos(0.03), cosines.min()
    return cosines.min()


def worst_deviation(tile, level, x, y, grid):
    """For every grid sample, in the triangle that holds it at its own (u, v)
    (barycentric in the quantized u/v triangle): the distance from its ECEF
    point to the triangle's point there, as a viewer draws it, and the
    difference of its height from the triangle's height there, as
    sampleTerrainMostDetailed interpolates it (the decoded corner heights so
    weighted). Returns both, row 0 north."""
    size = grid.shape[0] - 1
    s = 180.0 / 2 ** level
    corners = vertex_positions(tile, level, x, y)
    t = tile.triangles
    u, v = tile.u[t].astype(np.float64), tile.v[t].astype(np.float64)
    levels = tile.height[t].astype(np.float64) / MAX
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
    low, high = tile.minimum_height, tile.maximum_height
    queried = low + (wa * levels[owner, 0] + wb * levels[owner, 1] +
                     wc * levels[owner, 2]) * (high - low)
    drawn, height = np.full(grid.shape, np.nan), np.full(grid.shape, np.nan)
    # A sample on an edge lies in both triangles, where they agree: keep the larger.
    np.fmax.at(drawn, (i, j), np.linalg.norm(sample - surface, axis=1))
    np.fmax.at(height, (i, j), np.abs(queried - grid[i, j]))
    return drawn, height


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


def check_bounds(bounds, extent):
    """layer.json's bounds: the extent within the poles, its longitudes in
    [-180, 180] (west > east across the antimeridian), the whole round for
    one 360 degrees wide."""
    west, south, east, north = bounds
    assert -180 <= west <= 180 and -180 <= east <= 180, bounds
    assert -90 <= south < north <= 90, bounds
    assert south == max(extent[1], -90) and north == min(extent[3], 90), (bounds, extent)
    across = (extent[2] - extent[0]) % 360 or 360
    if extent[2] - extent[0] >= 360:
        assert (west, east) == (-180, 180), bounds
    else:
        assert ((east - west) % 360 or 360) == pytest.approx(across, abs=1e-9), (bounds, extent)
        assert (west - extent[0]) % 360 == pytest.approx(0, abs=1e-9), (bounds, extent)


def check_pyramid(terrain, out, size, error_scale=1.0, resampling=None, fill=0.0,
                  antimeridian=True, finest_error_scale=0.25, datum="EPSG:5773"):
    """Every check on every tile; returns the finest level and the worst
    distance relative to the bound at each level. `antimeridian`: check the
    seam at 180 degrees too (between the first and the last tile of a row).
    The finest level's bound is `finest_error_scale` of its level's. `datum`
    as ReferenceGrids takes it."""
    ds = gdal.Open(terrain)
    grids = ReferenceGrids(terrain, size, out + ".reference", resampling, fill, datum)
    with open(os.path.join(out, "layer.json")) as f:
        layer = json.load(f)
    tiles = read_pyramid(out)
    max_zoom = layer["maxzoom"]
    assert set(tiles) == learned_availability(layer, tiles)
    extent = degrees_extent(ds)
    check_bounds(layer["bounds"], extent)
    worst, metres = {}, {}
    for level in range(max_zoom + 1):
        on_level = {(x, y) for (l, x, y) in tiles if l == level}
        assert on_level == expected_tiles(extent, level), level
        bound = error_scale * BOUND_AT_LEVEL_0 / 2 ** level
        if level == max_zoom:
            bound *= finest_error_scale
        worst[level] = metres[level] = 0.0
        for (x, y) in on_level:
            tile = tiles[level, x, y]
            apron = grids.grid(level, x, y)
            grid = apron[1:-1, 1:-1]
            check_mesh(tile)
            check_header(tile, level, x, y, grid, ulps=1 if datum else 0)
            check_normals(tile, level, x, y, apron)
            drawn, queried = worst_deviation(tile, level, x, y, grid)
            assert not np.isnan(drawn).any(), (level, x, y)
            assert drawn.max() <= bound * (1 + 1e-9) + 1e-3, (level, x, y)
            assert queried.max() <= bound * (1 + 1e-9) + 1e-3, (level, x, y)
            error = max(drawn.max(), queried.max())
            worst[level] = max(worst[level], error / bound)
            metres[level] = max(metres[level], error)
            across = 2 ** (level + 1)
            east = ((x + 1) % across, y)
            if east in on_level and (antimeridian or x + 1 < across):
                check_seam(tile, "east", tiles[(level, *east)], "west")
            if (x, y + 1) in on_level:
                check_seam(tile, "north", tiles[level, x, y + 1], "south")
    # The report is the tiles' own worst, as the tool prints it (a float).
    if os.path.exists(out + ".stdout"):
        reported = reported_errors(out)
        assert set(reported) == set(metres)
        for level, error in metres.items():
            assert abs(reported[level] - error) <= 1e-6 * error + 1e-6, (level, reported[level],
                                                                         error)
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


def test_every_tile_of_a_rough_map_far_north(terrains, tmp_path):
    out = make_pyramid(terrains["north"], tmp_path / "north", "--tile-size", 32)
    _, worst = check_pyramid(terrains["north"], out, 32)
    assert max(worst.values()) > 0.5


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def border_errors(terrain, out, size, level, bound):
    """The worst error of the level's tiles' border samples, over the bound."""
    grids = ReferenceGrids(terrain, size, out + ".borders")
    worst = 0.0
    for (l, x, y), tile in read_pyramid(out).items():
        if l == level:
            drawn, queried = worst_deviation(tile, level, x, y, grids.grid(level, x, y)[1:-1, 1:-1])
            error = np.maximum(drawn, queried)
            worst = max(worst, error[0].max(), error[-1].max(), error[:, 0].max(), error[:, -1].max())
    return worst / bound


def test_every_tile_of_luxembourg_with_its_edges_at_nearly_the_bound(tmp_path):
    # SRTM with nodata: the bound and the seams hold with the edges simplified
    # to the bound less half the largest height step (547 m down to the fill's
    # 0 m, over 32767); a border sample beyond half the bound and that step
    # shows that they use it.
    terrain = os.path.join(DATA, "luxembourg.tif")
    out = make_pyramid(terrain, tmp_path / "luxembourg", "--tile-size", 32)
    max_zoom, _ = check_pyramid(terrain, out, 32)
    bound = 0.25 * BOUND_AT_LEVEL_0 / 2 ** max_zoom
    assert border_errors(terrain, out, 32, max_zoom, bound) > 0.5 + 547 / 32767 / bound


def test_every_tile_of_a_dem_with_holes_below_the_sea(terrains, holes):
    max_zoom, _ = check_pyramid(terrains["holes"], holes, 32)
    assert max_zoom == default_max_zoom(gdal.Open(terrains["holes"]), 32)


DATA = os.path.join(os.path.dirname(__file__), "..", "data")


# ETOPO5 far north (tests/data/README.md), where a coarse level's cell
# covers many of the DEM's pixels along a parallel: neighbours once ended
# their shared edges at different vertices (5/32/30 and 5/33/30 with
# --error-scale 0.1), and the root tiles of 128 differed at 78.75 N. And
# across 180 degrees in degrees past it (Fiji, 179 to 181.5 E), which once
# stopped at 180.
@pytest.mark.parametrize("dem, size, options", [
    ("etopo5_fiji", 128, []),
    ("etopo5_fiji", 512, ["--error-scale", 0.1]),
    ("etopo5_svalbard", 256, []),
    ("etopo5_svalbard", 256, ["--error-scale", 0.1]),
    ("etopo5_svalbard", 128, []),
    # The average levels alone: the finer ones hold most of the tiles.
    ("etopo5_80n", 256, ["--error-scale", 0.1, "--max-zoom", 5]),
    ("etopo5_80n", 512, ["--max-zoom", 4]),
    ("etopo5_arctic", 128, ["--error-scale", 0.1, "--max-zoom", 4]),
])
def test_every_tile_of_etopo5_crops(tmp_path, dem, size, options):
    terrain = os.path.join(DATA, dem + ".tif")
    out = make_pyramid(terrain, tmp_path / "out", "--tile-size", size, *options)
    given = dict(zip(options[::2], options[1::2]))
    max_zoom, _ = check_pyramid(terrain, out, size, error_scale=given.get("--error-scale", 1.0))
    assert max_zoom == given.get("--max-zoom", default_max_zoom(gdal.Open(terrain), size))


def test_no_level_shows_data_beyond_the_dem(tmp_path):
    # A fill far below the terrain: every vertex above it is a sample with
    # data, within one of its level's cells of the DEM's extent.
    fill = -20000.0
    for dem, size in (("etopo5_svalbard", 128), ("etopo5_80n", 256)):
        terrain = os.path.join(DATA, dem + ".tif")
        out = make_pyramid(terrain, tmp_path / dem, "--tile-size", size, "--fill-height", fill)
        west, south, east, north = degrees_extent(gdal.Open(terrain))
        levels = set()
        for (level, x, y), tile in read_pyramid(out).items():
            s = 180.0 / 2 ** level
            step = s / size
            data = tile.heights() > fill + 0.5 * height_step(tile)
            lon = -180 + x * s + tile.u[data] / MAX * s
            lat = -90 + y * s + tile.v[data] / MAX * s
            assert (lon >= west - step).all() and (lon <= east + step).all(), (dem, level, x, y)
            assert (lat >= south - step).all() and (lat <= north + step).all(), (dem, level, x, y)
            if data.any() and (~data).any():
                levels.add(level)
        # The fill shows at the edge of the DEM at every level.
        assert levels == set(range(max(levels) + 1)), (dem, levels)


@pytest.mark.parametrize("method, factors", [("average", []), ("nearest", ["3", "9"])])
def test_the_dems_own_overviews_change_no_byte(tmp_path, method, factors):
    plain, carrying = tmp_path / "plain", tmp_path / "carrying"
    for folder in (plain, carrying):
        folder.mkdir()
        gdal.Translate(str(folder / "dem.tif"), os.path.join(DATA, "etopo5_svalbard.tif"))
    subprocess.run(["gdaladdo", "-q", "-r", method, str(carrying / "dem.tif"), *factors], check=True)
    assert gdal.Open(str(carrying / "dem.tif")).GetRasterBand(1).GetOverviewCount() > 0
    first = make_pyramid(plain / "dem.tif", tmp_path / "first", "--tile-size", 128)
    second = make_pyramid(carrying / "dem.tif", tmp_path / "second", "--tile-size", 128)
    same_files(first, second)
    check_pyramid(str(carrying / "dem.tif"), second, 128)


@pytest.mark.parametrize("terrain, size, options", [
    ("holes", 16, {"--max-zoom": 5, "--error-scale": 0.25}),
    ("holes", 32, {"--resampling": "cubic", "--fill-height": -120.5}),
    ("jacksboro", 32, {"--max-zoom": 12, "--resampling": "nearest", "--error-scale": 0.5,
                       "--finest-error-scale": 0.5}),
    ("jacksboro", 64, {"--finest-error-scale": 1}),
])
def test_forced_levels_bounds_resampling_and_fill(terrains, tmp_path, terrain, size, options):
    arguments = [word for pair in options.items() for word in map(str, pair)]
    out = make_pyramid(terrains[terrain], tmp_path / "out", "--tile-size", size, *arguments)
    max_zoom, _ = check_pyramid(terrains[terrain], out, size,
                                error_scale=options.get("--error-scale", 1.0),
                                resampling=options.get("--resampling"),
                                fill=options.get("--fill-height", 0.0),
                                finest_error_scale=options.get("--finest-error-scale", 0.25))
    if "--max-zoom" in options:
        assert max_zoom == options["--max-zoom"]


def test_nan_is_no_data_at_every_level(terrains, tmp_path):
    # Against GDAL's warp with -srcnodata nan, from overviews that leave NaN
    # out: the fill where data is missing and nowhere else, at every level.
    # The heights as they are: the grids without a geoid's height.
    out = make_pyramid(terrains["nan"], tmp_path / "nan", "--tile-size", 64,
                       "--vertical-datum", "ellipsoid")
    max_zoom, _ = check_pyramid(terrains["nan"], out, 64, datum=None)
    tiles = read_pyramid(out)
    grids = ReferenceGrids(terrains["nan"], 64, out + ".holes", fill=float("nan"), datum=None)
    for level in range(max_zoom + 1):
        for (l, x, y), tile in tiles.items():
            if l == level and level >= 5:
                grid = grids.grid(level, x, y)[1:-1, 1:-1]
                if np.isfinite(grid).any():
                    # No height with data is pulled down toward the fill, 0.
                    assert np.nanmin(grid) >= 236.0, (level, x, y)
                    assert tile.maximum_height == float(np.float32(np.nanmax(grid)))


def reported_triangles(out):
    """{level: triangles} from the report beside the pyramid."""
    with open(out + ".stdout") as f:
        lines = f.read().splitlines()[2:]
    return {int(line.split()[1][:-1]): int(line.split()[4]) for line in lines}


def test_the_finest_level_keeps_a_gentle_dems_relief(terrains, tmp_path):
    coast = terrains["coast"]
    out = make_pyramid(coast, tmp_path / "coast", "--tile-size", 64)
    # Every sample of the finest level within a quarter of its level's bound.
    max_zoom, worst = check_pyramid(coast, out, 64)
    assert max_zoom == default_max_zoom(gdal.Open(coast), 64)
    assert worst[max_zoom] > 0.2
    with open(out + ".stdout") as f:
        finest = f.read().splitlines()[-1]
    # The report gives the finest level's own bound, as a float's shortest text.
    assert finest.endswith(" (bound %s m)" % np.float32(0.25 * BOUND_AT_LEVEL_0 / 2 ** max_zoom))

    # At 1 the finest level is what a level above the finest is: the same bytes
    # (without metadata, which a level above the finest may carry).
    whole = make_pyramid(coast, tmp_path / "whole", "--tile-size", 64, "--finest-error-scale", 1,
                         "--metadata-availability", 0)
    deeper = make_pyramid(coast, tmp_path / "deeper", "--tile-size", 64,
                          "--max-zoom", max_zoom + 1, "--metadata-availability", 0)
    names = [n for n in file_names(whole) if n != "layer.json"]
    assert names and all(int(n.split("/")[0]) <= max_zoom for n in names)
    for name in names:
        with open(os.path.join(whole, name), "rb") as a, \
                open(os.path.join(deeper, name), "rb") as b:
            assert a.read() == b.read(), name
    check_pyramid(coast, whole, 64, finest_error_scale=1.0)
    default, full = reported_triangles(out), reported_triangles(whole)
    assert {level: default[level] for level in range(max_zoom)} == \
        {level: full[level] for level in range(max_zoom)}
    assert default[max_zoom] > 2 * full[max_zoom]


@pytest.fixture(scope="module")
def globe(terrains, tmp_path_factory):
    return make_pyramid(terrains["globe"], tmp_path_factory.mktemp("globe"), "--tile-size", 512,
                        "--error-scale", 0.002)


def test_tiles_of_more_than_65536_vertices_over_the_whole_globe(terrains, globe):
    # 32-bit indices; the seam at lon 0 with data on both sides.
    tiles = read_pyramid(globe)
    assert set(tiles) == {(0, 0, 0), (0, 1, 0)}
    assert all(len(tile.u) > 65536 for tile in tiles.values())
    check_pyramid(terrains["globe"], globe, 512, error_scale=0.002, antimeridian=False)


def test_the_seam_at_the_antimeridian(globe):
    tiles = read_pyramid(globe)
    check_seam(tiles[0, 1, 0], "east", tiles[0, 0, 0], "west")


def test_a_globe_from_0_e_has_the_tiles_of_the_globe_from_180_w(terrains, tmp_path):
    # Labelled from 0, the same heights make the same bytes, but for the
    # tiles on either raster's own edge (0 and 180 degrees), where GDAL's
    # kernel sees one side only: there the edge's samples are each raster's
    # own, and the rest of the tile is the same within one height step.
    ending = make_pyramid(terrains["globe"], tmp_path / "ending", "--tile-size", 64)
    across = make_pyramid(terrains["globe_0_360"], tmp_path / "across", "--tile-size", 64)
    max_zoom, _ = check_pyramid(terrains["globe_0_360"], across, 64)
    names = file_names(ending)
    assert names == file_names(across)
    edges, compared = 0, 0
    for name in names:
        with open(os.path.join(ending, name), "rb") as a, open(os.path.join(across, name), "rb") as b:
            same = a.read() == b.read()
        if name == "layer.json":
            assert same
            continue
        level, x, y = (int(part) for part in re.fullmatch(r"(\d+)/(\d+)/(\d+)\.terrain", name).groups())
        s = 180.0 / 2 ** level
        seams = {side for side, at in (("west", -180 + x * s), ("east", -180 + (x + 1) * s))
                 if at % 180 == 0}
        if not seams:
            assert same, name
            continue
        edges += 1
        first, second = qm.read(os.path.join(ending, name)), qm.read(os.path.join(across, name))
        slack = max(height_step(first), height_step(second)) + 1e-6
        off_seam = [(0 if "west" in seams else None), (MAX if "east" in seams else None)]
        heights = {(int(u), int(v)): h for u, v, h in zip(first.u, first.v, first.heights())
                   if int(u) not in off_seam}
        for u, v, h in zip(second.u, second.v, second.heights()):
            if (int(u), int(v)) in heights:
                assert abs(h - heights[int(u), int(v)]) <= slack, (name, int(u), int(v))
                compared += 1
    assert max_zoom == 3 and edges == 2 + 8 + 16 + 32 and compared > 1000


# At 64, level 4 reads the whole resolution, where GDALWarp takes no
# longitude round from a raster a little wider than the globe.
@pytest.mark.parametrize("terrain, size", [("globe_0_360", 16), ("globe_wider", 64)])
def test_a_globe_from_0_e_has_tiles_on_both_hemispheres_at_every_level(terrains, tmp_path, terrain, size):
    # Rough everywhere: a flat tile is one that read no terrain.
    out = make_pyramid(terrains[terrain], tmp_path / "out", "--tile-size", size,
                       "--max-zoom", 4)
    tiles = read_pyramid(out)
    for level in range(5):
        columns = {x for (l, x, _) in tiles if l == level}
        assert columns == set(range(2 ** (level + 1))), level
    flat = [address for address, tile in tiles.items() if tile.maximum_height - tile.minimum_height < 1]
    assert not flat, flat[:10]
    check_pyramid(terrains[terrain], out, size)
    with open(os.path.join(out, "layer.json")) as f:
        assert json.load(f)["bounds"] == [-180, -90, 180, 90]


def test_a_dem_past_180_e_has_tiles_on_both_sides_of_the_antimeridian(terrains, tmp_path):
    out = make_pyramid(terrains["past_180"], tmp_path / "out", "--tile-size", 32)
    max_zoom, _ = check_pyramid(terrains["past_180"], out, 32)
    tiles = read_pyramid(out)
    for level in range(1, max_zoom + 1):
        columns = {x for (l, x, _) in tiles if l == level}
        assert 0 in columns and 2 ** (level + 1) - 1 in columns, level
    with open(os.path.join(out, "layer.json")) as f:
        assert json.load(f)["bounds"] == [170, 8, -158, 40]


def file_names(root):
    """The pyramid's files: its tiles and layer.json."""
    return sorted(os.path.relpath(os.path.join(at, name), root)
                  for at, _, files in os.walk(root) for name in files
                  if os.path.join(at, name) != os.path.join(root, RUN_RECORD))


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


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data")


@pytest.mark.parametrize("name, options, m", [
    # Luxembourg's SRTM, its border ragged with nodata: 12 levels, metadata at 0, 3, 6, 9.
    ("luxembourg.tif", ["--tile-size", 32, "--metadata-availability", 3], 3),
    # Fiji across 180 degrees: two ranges a level.
    ("etopo5_fiji.tif", ["--tile-size", 16, "--max-zoom", 9, "--metadata-availability", 2], 2),
    # Svalbard's coast, the default.
    ("etopo5_svalbard.tif", ["--tile-size", 16, "--max-zoom", 8], 10),
    # Off: layer.json lists every level, no tile carries any.
    ("luxembourg.tif", ["--tile-size", 32, "--metadata-availability", 0], None),
])
def test_the_tiles_availability_is_the_files_written_whole_and_in_shards(tmp_path, name, options, m):
    terrain = os.path.join(DATA, name)
    whole = make_pyramid(terrain, tmp_path / "whole", *options)
    for k in range(1, 4):
        make_pyramid(terrain, tmp_path / "shards", *options, "--shard", "%d/3" % k)
    same_files(whole, str(tmp_path / "shards"))
    with open(os.path.join(whole, "layer.json")) as f:
        layer = json.load(f)
    assert layer.get("metadataAvailability") == m
    tiles = read_pyramid(whole)
    assert set(tiles) == learned_availability(layer, tiles)
    if m is not None:
        # Below level 0 too where the pyramid is deeper than M.
        carrying = {level for (level, _, _), tile in tiles.items() if tile.metadata}
        assert carrying == set(range(0, layer["maxzoom"], m)), carrying
        assert os.path.getsize(os.path.join(whole, "layer.json")) < 4096


def test_the_parent_url_is_in_layer_json_and_the_run_record(tmp_path):
    terrain = os.path.join(DATA, "luxembourg.tif")
    out = make_pyramid(terrain, tmp_path / "child", "--tile-size", 64, "--parent", '../world "1"/')
    with open(os.path.join(out, "layer.json")) as f:
        assert json.load(f)["parentUrl"] == '../world "1"/'
    # A shard with another parent would write another layer.json: refused.
    done = run_tiles(terrain, out, "--tile-size", 64, "--parent", "../other/", "--shard", "1/2")
    assert done.returncode == 1
    assert "--parent ../world \"1\"/" in done.stderr and "--parent ../other/" in done.stderr, done.stderr
    # So is one whose tiles would carry other metadata.
    done = run_tiles(terrain, out, "--tile-size", 64, "--parent", '../world "1"/',
                     "--metadata-availability", 4, "--shard", "1/2")
    assert done.returncode == 1
    assert "--metadata-availability 10" in done.stderr and "--metadata-availability 4" in done.stderr


def test_the_modules_shards_make_the_tools_pyramid(terrains, holes, tmp_path):
    # As the Dask client of docs/distributed.md calls it.
    written = [heightmap.tiles(terrains["holes"], str(tmp_path / "module"), tile_size=32,
                               shard=(k, 4))["tiles"] for k in range(1, 5)]
    assert all(count > 0 for count in written)
    same_files(holes, str(tmp_path / "module"))
    assert sum(written) == len(file_names(holes)) - 1


def no_crs(directory):
    path = os.path.join(directory, "no_crs.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 8, 8, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((10, 0.01, 0, 50, 0, -0.01))
    ds.GetRasterBand(1).WriteArray(np.ones((8, 8), np.float32))
    ds = None
    return path


@pytest.mark.parametrize("options, message", [
    (["--shard", "0/2"], "Invalid shard: 0/2 (K/N with 1 <= K <= N)"),
    (["--shard", "3/2"], "Invalid shard: 3/2 (K/N with 1 <= K <= N)"),
    (["--max-zoom", "25"], "Invalid max zoom: 25 (levels 0 to 24)"),
    (["--tile-size", "100"], "Invalid tile size: 100 (a power of two from 16 to 1024)"),
    (["--tile-size", "2048"], "Invalid tile size: 2048 (a power of two from 16 to 1024)"),
])
def test_refusals_are_one_line(terrains, tmp_path, options, message):
    out = tmp_path / "out"
    done = run_tiles(terrains["holes"], out, *options)
    assert done.returncode == 1
    assert done.stderr == message + "\n"
    assert not out.exists() or not any(out.iterdir())


def test_a_terrain_without_a_crs_is_refused(terrains, tmp_path):
    path = no_crs(terrains["directory"])
    out = tmp_path / "out"
    done = run_tiles(path, out)
    assert done.returncode == 1
    assert done.stderr == ("The terrain has no coordinate reference system: %s "
                           "(give it one with gdal_translate -a_srs EPSG:CODE %s OUT.tif)\n" % (path, path))
    assert not out.exists() or not any(out.iterdir())


def degrees_tiff(path, heights, transform):
    """A Float32 GeoTIFF in EPSG:4326 of `heights` (rows north first)."""
    rows, cols = heights.shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), cols, rows, 1, gdal.GDT_Float32)
    ds.SetGeoTransform(transform)
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    ds.GetRasterBand(1).WriteArray(heights)
    ds = None
    return str(path)


def module_in_its_own_python(call, env=None):
    """heightmap.`call` in an interpreter of its own, which prints what it
    returns or raises: a crash fails the test and not the whole run."""
    code = ("import heightmap\n"
            "try:\n    print(repr(heightmap.%s))\n"
            "except Exception as e:\n    print(type(e).__name__, e)\n" % call)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("width, height", [(30, 40), (40, 30), (3, 500), (500, 3), (2, 2)])
def test_the_module_tiles_thin_rasters(tmp_path, width, height):
    path = degrees_tiff(tmp_path / "thin.tif", np.full((height, width), 100, np.float32),
                        (10, 0.006 / width, 0, 45, 0, -0.008 / height))
    out = tmp_path / "out"
    done = module_in_its_own_python("tiles(%r, %r)['max_zoom']" % (path, str(out)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().isdigit(), done.stdout
    assert (out / "layer.json").exists()


def test_the_module_tiles_infinite_heights_as_no_data(tmp_path):
    heights = np.full((200, 300), 100, np.float32)
    heights[:50] = np.inf
    heights[100:, ::7] = -np.inf
    path = degrees_tiff(tmp_path / "inf.tif", heights, (10, 0.001, 0, 45, 0, -0.001))
    out = tmp_path / "out"
    done = module_in_its_own_python("tiles(%r, %r)['tiles'] > 0" % (path, str(out)))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True\n"


@pytest.mark.parametrize("transform, reason", [
    ((float("nan"), 0.001, 0, 45, 0, -0.001), "its geotransform nan 0.001 0 45 0 -0.001 is not finite"),
    ((10, 1e300, 0, 45, 0, -1e300),
     "its extent, longitudes 10 to 6.4e+301 and latitudes -6.4e+301 to 45, is no place on Earth"),
])
def test_the_module_refuses_a_terrain_that_is_no_place_on_earth(tmp_path, transform, reason):
    path = degrees_tiff(tmp_path / "nowhere.tif", np.full((64, 64), 100, np.float32), transform)
    done = module_in_its_own_python("tiles(%r, %r)" % (path, str(tmp_path / "out")))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ValueError Not a terrain file: %s (%s)\n" % (path, reason)


@pytest.mark.parametrize("tmpdir, raised", [
    ("/nonexistent", "OSError Cannot make a temporary folder for %s's overviews in TMPDIR=/nonexistent "
                     "(No such file or directory)"),
    ("", None),
])
def test_the_module_raises_oserror_for_a_tmpdir_that_takes_no_folder(tmp_path, tmpdir, raised):
    path = degrees_tiff(tmp_path / "fine.tif", np.full((40, 30), 100, np.float32),
                        (10, 0.0002, 0, 45, 0, -0.0002))
    env = dict(os.environ, TMPDIR=tmpdir)
    done = module_in_its_own_python("tiles(%r, %r)['max_zoom']" % (path, str(tmp_path / "out")), env)
    assert done.returncode == 0, done.stderr
    if raised:
        assert done.stdout == raised % path + "\n"
    else:
        assert done.stdout.strip().isdigit(), done.stdout


def test_the_module_refuses_what_the_other_tools_find_too_large(tmp_path):
    path = str(tmp_path / "sparse.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 100000, 100000, 1, gdal.GDT_Float32,
                                              options=["SPARSE_OK=YES", "TILED=YES"])
    ds.SetGeoTransform((0, 1e-5, 0, 1, 0, -1e-5))
    ds.SetProjection(terrain_fixtures.srs_wkt(4326))
    ds = None
    done = module_in_its_own_python("tiles(%r, %r)" % (path, str(tmp_path / "out")))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("ValueError Too large: %s is 100000x100000, more than 2147483647 samples "
                           "(give large_terrain=True to tile up to 1099511627776: its overviews take "
                           "about a byte a sample in TMPDIR)\n" % path)


# Heights above the ellipsoid.

DATA = os.path.join(os.path.dirname(__file__), "..", "data")


def first_lines(out):
    with open(out + ".stdout") as f:
        return f.read().splitlines()[:2]


def retagged(terrain, directory, name, crs):
    """The same raster in another CRS (a compound or a 3D one)."""
    path = os.path.join(directory, name)
    gdal.Translate(path, terrain, outputSRS=crs)
    return path


def test_heights_below_the_sea_keep_the_bound_and_the_horizon(tmp_path):
    # ETOPO5's Arctic Ocean, its depths above EGM96 made heights above the
    # ellipsoid: every tile within its bound against the grids plus PROJ's
    # geoid height, the occlusion points right (check_header) for heights
    # under the ellipsoid.
    arctic = os.path.join(DATA, "etopo5_arctic.tif")
    out = make_pyramid(arctic, tmp_path / "arctic", "--tile-size", 64, "--max-zoom", 4)
    assert first_lines(out)[1] == ("Heights: above EGM96 (the CRS names no vertical datum; "
                                   "--vertical-datum names another)")
    max_zoom, worst = check_pyramid(arctic, out, 64)
    assert max_zoom == 4 and max(worst.values()) > 0.2
    lowest = min(tile.minimum_height for tile in read_pyramid(out).values())
    assert lowest < -4000


@pytest.mark.parametrize("crs, options, heights, like", [
    # Heights above EGM96, named four ways: the same tiles.
    (None, [], "above EGM96 (the CRS names no vertical datum; --vertical-datum names another)", "egm96"),
    (None, ["--vertical-datum", "egm96"], "above EGM96 (--vertical-datum egm96)", "egm96"),
    (None, ["--vertical-datum", "egm96_15.gtx"],
     "above the geoid of egm96_15.gtx (--vertical-datum egm96_15.gtx)", "egm96"),
    ("EPSG:4326+5773", [], "above EGM96 height (the CRS's vertical CRS; --vertical-datum names another)",
     "egm96"),
    # Heights as they are: asked, or a 3D CRS's own.
    (None, ["--vertical-datum", "ellipsoid"], "above the ellipsoid (--vertical-datum ellipsoid)", "kept"),
    ("EPSG:4979", [], "above the ellipsoid (the CRS's heights are ellipsoidal; --vertical-datum names "
                      "another)", "kept"),
    ("EPSG:4326+5773", ["--vertical-datum", "ellipsoid"],
     "above the ellipsoid (--vertical-datum ellipsoid)", "kept"),
])
def test_the_datum_of_the_heights_and_the_reports_line(terrains, tmp_path, crs, options, heights, like):
    terrain = terrains["holes"]
    if crs:
        terrain = retagged(terrain, str(tmp_path), "tagged.tif", crs)
    out = make_pyramid(terrain, tmp_path / "out", "--tile-size", 32, *options)
    assert first_lines(out)[1] == "Heights: " + heights
    reference = make_pyramid(terrains["holes"], tmp_path / "reference", "--tile-size", 32,
                             *(["--vertical-datum", "ellipsoid"] if like == "kept" else []))
    same_files(reference, out)
    # Against GDAL's warp plus OSR's geoid height, or the warp alone.
    check_pyramid(terrains["holes"], out, 32, datum="EPSG:5773" if like == "egm96" else None)


def proj_without_grids(directory):
    """The environment of a PROJ that has its database and no grid: a
    PROJ_DATA folder of proj.db alone, a user folder of nothing."""
    data = os.path.join(directory, "proj_data")
    os.makedirs(data, exist_ok=True)
    database = next(os.path.join(folder, "proj.db") for folder in osr.GetPROJSearchPaths()
                    if os.path.exists(os.path.join(folder, "proj.db")))
    os.symlink(database, os.path.join(data, "proj.db"))
    user = os.path.join(directory, "user")
    os.makedirs(user, exist_ok=True)
    env = dict(os.environ, PROJ_DATA=data, PROJ_LIB=data, XDG_DATA_HOME=user, PROJ_NETWORK="ON")
    return env, "%s/proj and %s" % (user, data)


@pytest.mark.parametrize("options, line", [
    ([], "PROJ finds no geoid grid us_nga_egm96_15.tif for EGM96: {path} (it looks in {folders}; add it "
         "with projsync --file us_nga_egm96_15, or copy us_nga_egm96_15.tif from "
         "https://cdn.proj.org/us_nga_egm96_15.tif into one of those folders)"),
    (["--vertical-datum", "egm2008"],
     "PROJ finds no geoid grid us_nga_egm08_25.tif for EGM2008: {path} (it looks in {folders}; add it "
     "with projsync --file us_nga_egm08_25, or copy us_nga_egm08_25.tif from "
     "https://cdn.proj.org/us_nga_egm08_25.tif into one of those folders)"),
    (["--vertical-datum", "egm96_15.gtx"],
     "PROJ finds no geoid grid egm96_15.gtx: {path} (it looks in {folders}; copy the grid into one of "
     "those folders, or give its path)"),
    (["--vertical-datum", "ellipsoid"], None),
])
def test_a_grid_that_proj_cannot_find_is_refused_naming_it(terrains, tmp_path, options, line):
    # PROJ_NETWORK=ON in the environment: the tiler keeps the network off all the same.
    env, folders = proj_without_grids(str(tmp_path))
    out = tmp_path / "out"
    path = terrains["holes"]
    done = subprocess.run([tool("heightmap_to_tiles"), path, str(out), "--quiet", *options],
                          capture_output=True, text=True, env=env)
    if line is None:
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode == 1
    assert done.stderr == line.format(path=path, folders=folders) + "\n"
    assert not out.exists() or not any(out.iterdir())
    # Nothing was downloaded.
    assert not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "proj")) or \
        not any(name.endswith((".tif", ".gtx")) for name in
                os.listdir(os.path.join(env["XDG_DATA_HOME"], "proj")))


def test_the_module_takes_the_vertical_datum_and_refuses_as_the_tool(terrains, tmp_path):
    summary = heightmap.tiles(terrains["holes"], str(tmp_path / "module"), tile_size=32,
                              vertical_datum="ellipsoid")
    assert summary["heights"] == "above the ellipsoid (vertical_datum='ellipsoid')"
    tool_out = make_pyramid(terrains["holes"], tmp_path / "tool", "--tile-size", 32,
                            "--vertical-datum", "ellipsoid")
    same_files(tool_out, str(tmp_path / "module"))
    default = heightmap.tiles(terrains["holes"], str(tmp_path / "default"), tile_size=32)
    assert default["heights"] == ("above EGM96 (the CRS names no vertical datum; vertical_datum= "
                                  "names another)")
    env, folders = proj_without_grids(str(tmp_path))
    done = module_in_its_own_python("tiles(%r, %r, vertical_datum='egm2008')"
                                    % (terrains["holes"], str(tmp_path / "refused")), env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ValueError PROJ finds no geoid grid us_nga_egm08_25.tif for EGM2008: "
                                  "%s (it looks in %s;" % (terrains["holes"], folders))
