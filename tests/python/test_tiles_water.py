"""heightmap_to_tiles --water: every tile's mask, decoded by the independent
reader in quantized_mesh.py, against the water remade here with GDAL: the
samples without data of the tiler's own grid (Luxembourg's SRTM, no data
beyond its border), or polygons written here with OGR and the same water as
a raster in another CRS, rasterised and warped onto each tile's 256 x 256
pixels. The masks change no other byte of a tile."""
import json
import os
import pathlib
import struct

import numpy as np
import pytest
from osgeo import gdal, ogr, osr

import heightmap
import quantized_mesh as qm
from test_tiles import ReferenceGrids, make_pyramid, read_pyramid, run_tiles

gdal.UseExceptions()
DATA = os.path.join(os.path.dirname(__file__), "..", "data")
LUXEMBOURG = os.path.join(DATA, "luxembourg.tif")
SVALBARD = os.path.join(DATA, "etopo5_svalbard.tif")
SIDE = 256


def tile_bounds(level, x, y):
    s = 180.0 / 2 ** level
    return -180 + x * s, -90 + y * s, -180 + (x + 1) * s, -90 + (y + 1) * s


def nodata_mask(apron):
    """Pixel (r, c) at its centre ((c + 1/2) T / 256, (r + 1/2) T / 256) on
    the tile's (T + 1)^2 samples: 255 times the bilinear weight of those
    without data, rounded half up."""
    size = apron.shape[0] - 3
    missing = np.isnan(apron[1:-1, 1:-1]).astype(np.float64)
    place = (2 * np.arange(SIDE) + 1) * size / (2.0 * SIDE)
    i = np.floor(place).astype(np.int64)
    f = place - i
    rows = missing[i] * (1 - f)[:, None] + missing[i + 1] * f[:, None]
    share = rows[:, i] * (1 - f)[None, :] + rows[:, i + 1] * f[None, :]
    return np.floor(255.0 * share + 0.5).astype(np.uint8)


def stored(mask):
    """A mask as a tile stores it: one byte when all land or all water."""
    if (mask == mask.flat[0]).all() and mask.flat[0] in (0, 255):
        return mask.reshape(-1)[:1]
    return mask


def check_masks(tiles, expected):
    """Every tile's mask is the expected one; returns how many tiles hold one
    byte of land, one of water, and a whole mask."""
    counts = {"land": 0, "water": 0, "mixed": 0}
    for address, tile in tiles.items():
        assert tile.extensions == (qm.OCT_VERTEX_NORMALS, qm.WATER_MASK) + (
            (qm.METADATA,) if tile.metadata else ()), address
        want = stored(expected(*address))
        assert tile.water_mask.shape == want.shape, address
        assert (tile.water_mask == want).all(), (address, int((tile.water_mask != want).sum()))
        counts["mixed" if want.size > 1 else "water" if want[0] == 255 else "land"] += 1
    return counts


def without_mask(path):
    """A tile's bytes without its mask: the extension after the normals,
    before the metadata when the tile has it."""
    with open(path, "rb") as f:
        data = f.read()
    tile = qm.decode(data)
    mask = tile.water_mask
    after = 0
    if tile.metadata is not None:
        # The metadata extension is last: its id, its length, then that many bytes.
        after = next(5 + n for n in range(len(data) - 5, 0, -1)
                     if data[len(data) - n - 5] == qm.METADATA
                     and struct.unpack_from("<I", data, len(data) - n - 4)[0] == n)
    start = len(data) - after - mask.size - 5
    assert data[start] == qm.WATER_MASK
    assert struct.unpack_from("<I", data, start + 1)[0] == mask.size
    return data[:start] + data[len(data) - after:]


def check_only_the_mask_added(with_water, without):
    for root, _, files in os.walk(without):
        for name in files:
            if name.endswith(".terrain"):
                plain = os.path.join(root, name)
                with open(plain, "rb") as f:
                    assert without_mask(os.path.join(with_water, os.path.relpath(plain, without))) == f.read()


def extensions(out):
    with open(os.path.join(out, "layer.json")) as f:
        return json.load(f)["extensions"]


@pytest.fixture(scope="module")
def luxembourg(tmp_path_factory):
    """Three levels finer than its own: tiles inside the border all land."""
    folder = tmp_path_factory.mktemp("luxembourg")
    return {"water": make_pyramid(LUXEMBOURG, folder / "water", "--max-zoom", 11, "--water", "nodata"),
            "plain": make_pyramid(LUXEMBOURG, folder / "plain", "--max-zoom", 11),
            "folder": str(folder)}


def test_water_where_the_dem_has_no_data(luxembourg):
    grids = ReferenceGrids(LUXEMBOURG, 256, luxembourg["folder"] + "/reference", fill=np.nan)
    tiles = read_pyramid(luxembourg["water"])
    counts = check_masks(tiles, lambda level, x, y: nodata_mask(grids.grid(level, x, y)))
    assert min(counts.values()) > 0, counts
    # The coast's pixels take shares: a cell of one, two or three samples without data.
    values = set(np.concatenate([t.water_mask.ravel() for t in tiles.values()]).tolist())
    assert values == {0, 64, 128, 191, 255}
    assert "watermask" in extensions(luxembourg["water"])


def test_water_changes_no_other_byte_and_a_run_without_it_has_no_mask(luxembourg):
    check_only_the_mask_added(luxembourg["water"], luxembourg["plain"])
    assert "watermask" not in extensions(luxembourg["plain"])
    for address, tile in read_pyramid(luxembourg["plain"]).items():
        assert tile.water_mask is None and qm.WATER_MASK not in tile.extensions, address


def test_water_nodata_at_another_tile_size_and_through_the_module(luxembourg, tmp_path):
    out = tmp_path / "module"
    heightmap.tiles(LUXEMBOURG, out, max_zoom=9, tile_size=64, water="nodata")
    grids = ReferenceGrids(LUXEMBOURG, 64, str(tmp_path / "reference"), fill=np.nan)
    check_masks(read_pyramid(str(out)), lambda level, x, y: nodata_mask(grids.grid(level, x, y)))
    tool = make_pyramid(LUXEMBOURG, tmp_path / "tool", "--max-zoom", 9, "--tile-size", 64, "--water", "nodata")
    for root, _, files in os.walk(tool):
        for name in files:
            if name.endswith(".terrain"):
                mine = os.path.join(root, name)
                with open(mine, "rb") as a, open(os.path.join(out, os.path.relpath(mine, tool)), "rb") as b:
                    assert a.read() == b.read(), mine


# Polygons written here, and the same water as a raster in UTM.

SEA = [
    # Open water west of Spitsbergen with an island in it, and a fjord.
    "POLYGON ((4 74, 12 74, 12 80.5, 4 80.5, 4 74), (4.5 76, 5.3 76.3, 5 78, 4.5 76))",
    "MULTIPOLYGON (((14 77.8, 17.3 78.1, 16.2 78.6, 14 77.8)), ((25 74.5, 27 74.8, 26 75.5, 25 74.5)))",
]


POLYGONS_ONLY = "SELECT * FROM sea WHERE ST_GeometryType(geom) IN ('POLYGON', 'MULTIPOLYGON')"


def sea_polygons(folder):
    path = os.path.join(folder, "coast.gpkg")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    source = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    layer = source.CreateLayer("sea", srs, ogr.wkbUnknown)
    for wkt in SEA + ["LINESTRING (20 76, 30 80)", "POINT (33 79)"]:
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(feature)
    source = None
    return path


def sea_raster(folder, polygons):
    """The polygons burnt as 3 at a hundredth of a degree, warped to UTM 33N
    at 1 km, 0 elsewhere, and a strip of the nodata value 9 across the open
    water: land."""
    degrees = gdal.Rasterize("", polygons, format="MEM", xRes=0.01, yRes=0.01, outputBounds=(0, 72, 40, 84),
                             burnValues=[3], outputType=gdal.GDT_Byte, initValues=[0], SQLDialect="SQLITE",
                             SQLStatement=POLYGONS_ONLY)
    path = os.path.join(folder, "coast.tif")
    gdal.Warp(path, degrees, format="GTiff", dstSRS="EPSG:32633", xRes=1000, yRes=1000,
              outputBounds=(200000, 8200000, 800000, 8960000), resampleAlg="near")
    ds = gdal.Open(path, gdal.GA_Update)
    band = ds.GetRasterBand(1)
    values = band.ReadAsArray()
    assert (values == 3).any() and (values == 0).any()
    values[50:60, :] = 9
    band.WriteArray(values)
    band.SetNoDataValue(9)
    ds = None
    return path


@pytest.fixture(scope="module")
def coast(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("coast"))
    polygons = sea_polygons(folder)
    raster = sea_raster(folder, polygons)
    return {"polygons": polygons, "raster": raster, "folder": folder,
            "vector_tiles": make_pyramid(SVALBARD, os.path.join(folder, "by_polygons"), "--max-zoom", 6,
                                         "--water", polygons),
            "raster_tiles": make_pyramid(SVALBARD, os.path.join(folder, "by_raster"), "--max-zoom", 6,
                                         "--water", raster)}


def rasterised(polygons, level, x, y):
    """The polygons alone, as gdal_rasterize burns them onto the tile's pixels."""
    source = ogr.Open(polygons)
    only = source.ExecuteSQL(POLYGONS_ONLY, dialect="SQLITE")
    grid = gdal.GetDriverByName("MEM").Create("", SIDE, SIDE, 1, gdal.GDT_Byte)
    west, south, east, north = tile_bounds(level, x, y)
    grid.SetGeoTransform((west, (east - west) / SIDE, 0, north, 0, -(north - south) / SIDE))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    grid.SetProjection(srs.ExportToWkt())
    gdal.RasterizeLayer(grid, [1], only, burn_values=[255])
    return grid.GetRasterBand(1).ReadAsArray()


def warped(raster, level, x, y):
    """The raster as gdalwarp -r near takes it at the tile's pixels: non-zero water, nodata land."""
    out = gdal.Warp("", raster, format="MEM", dstSRS="EPSG:4326", outputBounds=tile_bounds(level, x, y),
                    width=SIDE, height=SIDE, resampleAlg="near", errorThreshold=0,
                    outputType=gdal.GDT_Float64, dstNodata=float("nan"))
    values = out.GetRasterBand(1).ReadAsArray()
    return np.where((values != 0) & ~np.isnan(values), 255, 0).astype(np.uint8)


def test_water_in_polygons_is_gdals_rasterisation_on_every_tile(coast):
    tiles = read_pyramid(coast["vector_tiles"])
    counts = check_masks(tiles, lambda level, x, y: rasterised(coast["polygons"], level, x, y))
    assert min(counts.values()) > 0, counts
    assert "watermask" in extensions(coast["vector_tiles"])


def test_water_in_a_raster_is_gdals_nearest_warp_on_every_tile(coast):
    tiles = read_pyramid(coast["raster_tiles"])
    counts = check_masks(tiles, lambda level, x, y: warped(coast["raster"], level, x, y))
    assert min(counts.values()) > 0, counts
    # The same water: the masks differ only along the raster's kilometre
    # pixels and its strip of nodata.
    by_polygons = read_pyramid(coast["vector_tiles"])
    mixed = [a for a, t in tiles.items() if t.water_mask.size > 1 and by_polygons[a].water_mask.size > 1]
    assert mixed
    for address in mixed:
        assert (tiles[address].water_mask == by_polygons[address].water_mask).mean() > 0.8, address


def test_water_through_the_module_takes_a_path(coast, tmp_path):
    out = tmp_path / "module"
    heightmap.tiles(SVALBARD, out, max_zoom=6, water=pathlib.Path(coast["polygons"]))
    mine = read_pyramid(str(out))
    theirs = read_pyramid(coast["vector_tiles"])
    assert set(mine) == set(theirs)
    for address in mine:
        assert (mine[address].water_mask == theirs[address].water_mask).all(), address


def test_water_is_in_the_run_record(coast, tmp_path):
    out = tmp_path / "out"
    make_pyramid(SVALBARD, out, "--max-zoom", 3, "--water", "nodata")
    done = run_tiles(SVALBARD, out, "--max-zoom", 3)
    assert done.returncode == 1
    assert done.stderr == ("%s was made with --water nodata; this run has no --water "
                           "(remove %s or use the same options)\n" % (out, out))


def points_only(folder):
    path = os.path.join(folder, "points.gpkg")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    source = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    layer = source.CreateLayer("wells", srs, ogr.wkbPoint)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (10 78)"))
    layer.CreateFeature(feature)
    source = None
    return path


def shapefile_without_crs(folder):
    path = os.path.join(folder, "nocrs.shp")
    source = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(path)
    layer = source.CreateLayer("nocrs", None, ogr.wkbPolygon)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt(SEA[0]))
    layer.CreateFeature(feature)
    source = None
    return path


def raster_without_crs(folder):
    path = os.path.join(folder, "nocrs.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 8, 8, 1, gdal.GDT_Byte)
    ds.SetGeoTransform((10, 0.5, 0, 80, 0, -0.5))
    ds = None
    return path


def not_water(folder):
    path = os.path.join(folder, "notes.txt")
    with open(path, "w") as f:
        f.write("the sea is west\n")
    return path


@pytest.mark.parametrize("make, line", [
    (not_water, "Not a water file: {} (neither a raster nor a vector GDAL reads: "
                "no GDAL driver recognises it)"),
    (raster_without_crs, "The water raster has no coordinate reference system: {} "
                         "(give it one with gdal_translate -a_srs EPSG:CODE {} OUT.tif)"),
    (shapefile_without_crs, "The water layer nocrs has no coordinate reference system: {}"),
    (points_only, "No polygons in the water file: {} (its polygons are the water)"),
])
def test_water_refuses_a_file_in_one_line(tmp_path, make, line):
    path = make(str(tmp_path))
    out = tmp_path / "out"
    done = run_tiles(SVALBARD, out, "--water", path)
    assert done.returncode == 1
    assert done.stderr == line.format(path, path) + "\n"
    assert not out.exists() or not any(out.iterdir())
    with pytest.raises(ValueError, match="^" + line.format(path, path).replace("(", r"\(").replace(")", r"\)")):
        heightmap.tiles(SVALBARD, tmp_path / "module", water=path)


@pytest.mark.parametrize("value, error, message", [
    (3, TypeError, "water= must be a str or an os.PathLike of str, not int"),
    ("", ValueError, "water= must be a str of 1 to 4096 characters, none a control character, not ''"),
])
def test_water_keyword_refusals(tmp_path, value, error, message):
    with pytest.raises(error, match="^" + message + "$"):
        heightmap.tiles(SVALBARD, tmp_path / "out", water=value)
