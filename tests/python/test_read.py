import numpy as np
import pytest
from osgeo import gdal, osr

import heightmap

JACKSBORO = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"


@pytest.fixture
def jacksboro(tmp_path):
    """matplotlib's USGS DEM as the GeoTIFF a user holds: int16, WGS 84, with
    a nodata value over a corner."""
    dem = np.load(JACKSBORO)
    elevation = dem["elevation"].copy()
    elevation[:20, :30] = -32768
    path = str(tmp_path / "jacksboro.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, elevation.shape[1], elevation.shape[0], 1,
                                              gdal.GDT_Int16)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0.0, float(dem["ymin"]), 0.0,
                        -float(dem["dy"])))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).SetNoDataValue(-32768)
    ds.GetRasterBand(1).WriteArray(elevation)
    ds = None
    return path, elevation, dem


def test_read_gives_what_the_converters_read(jacksboro):
    path, elevation, dem = jacksboro
    terrain = heightmap.read(path)
    assert terrain.heights.shape == (344, 403) and terrain.heights.dtype == np.float32
    expected = elevation.astype(np.float32)
    expected[elevation == -32768] = np.nan
    assert np.array_equal(terrain.heights, expected, equal_nan=True)
    assert terrain.epsg == 4326 and "WGS 84" in terrain.crs
    assert terrain.nodata == -32768
    dx, dy = terrain.spacing
    assert round(dx, 1) == 74.6 and round(dy, 1) == 92.5
    x, y = terrain.origin
    assert x == pytest.approx(float(dem["xmin"]) + float(dem["dx"]) / 2)
    assert y == pytest.approx(float(dem["ymin"]) - float(dem["dy"]) / 2)


def test_a_read_terrain_meshes_and_saves_as_the_tools_do(tmp_path, run_tool, jacksboro):
    path = jacksboro[0]
    terrain = heightmap.read(path)
    for name, options, args in [("dem.glb", {"max_error": 5.0}, ["--max-error", "5"]),
                                ("dem.obj", {"max_error": 5.0}, ["--max-error", "5"]),
                                ("dem.tif", None, []), ("relief.png", {"shade": True}, ["--shade"])]:
        tool_out, module_out = tmp_path / ("tool-" + name), tmp_path / ("module-" + name)
        if name.endswith((".glb", ".obj")):
            run_tool("heightmap_to_mesh", path, tool_out, *args)
            mesh = heightmap.mesh(terrain, **options)
            assert mesh.left_out == 0
            mesh.save(str(module_out))
        else:
            run_tool("heightmap_to_image", path, tool_out, *args)
            heightmap.save_image(str(module_out), terrain, **(options or {}))
        assert module_out.read_bytes() == tool_out.read_bytes(), name


@pytest.mark.parametrize("make, error, match", [
    (lambda d: d / "missing.tif", OSError, "No such file"),
    (lambda d: d, OSError, "Is a directory"),
    (lambda d: (d / "notes.txt").write_text("not a raster") and d / "notes.txt", ValueError,
     "Not a terrain file"),
])
def test_read_errors(tmp_path, make, error, match):
    path = str(make(tmp_path))
    with pytest.raises(error, match=match) as raised:
        heightmap.read(path)
    if error is OSError:
        assert raised.value.errno and raised.value.filename == path


def test_read_options_are_checked(jacksboro):
    path = jacksboro[0]
    with pytest.raises(ValueError, match="Band 2 does not exist"):
        heightmap.read(path, band=2)
    with pytest.raises(ValueError, match="encoding= must be 'terrain-rgb' or 'terrarium', not 'mapbox'"):
        heightmap.read(path, encoding="mapbox")
    with pytest.raises(ValueError, match="terrain-rgb needs"):
        heightmap.read(path, encoding="terrain-rgb")


def test_a_web_tile_needs_its_encoding(tmp_path):
    # A Terrain-RGB tile read as band 1 would be its red channel: the tools
    # refuse it, and so does the module unless told how to read it.
    path = str(tmp_path / "tile.png")
    rgb = np.zeros((3, 4, 4), dtype=np.uint8)
    rgb[1] = 1  # -10000 + 256 * 0.1
    mem = gdal.GetDriverByName("MEM").Create("", 4, 4, 3, gdal.GDT_Byte)
    for k in range(3):
        mem.GetRasterBand(k + 1).WriteArray(rgb[k])
    gdal.GetDriverByName("PNG").CreateCopy(path, mem)
    with pytest.raises(ValueError, match="Which heights"):
        heightmap.read(path)
    assert np.all(heightmap.read(path, encoding="terrain-rgb").heights == np.float32(-9974.4))
    assert np.all(heightmap.read(path, band=2).heights == 1)
