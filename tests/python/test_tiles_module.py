"""heightmap.tiles: the tool's very files, its summary, and refusals that
name the keywords."""
import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal, osr

import heightmap

JACKSBORO = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"


@pytest.fixture
def dem(tmp_path):
    d = np.load(JACKSBORO)
    elevation = d["elevation"]
    path = str(tmp_path / "jacksboro.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, elevation.shape[1], elevation.shape[0], 1,
                                              gdal.GDT_Int16)
    ds.SetGeoTransform((float(d["xmin"]), float(d["dx"]), 0.0, float(d["ymin"]), 0.0,
                        -float(d["dy"])))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(elevation)
    ds = None
    return path


def files_under(root):
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def test_tiles_writes_the_tools_files_and_sums_them_up(dem, tmp_path):
    summary = heightmap.tiles(dem, tmp_path / "py", tile_size=64, max_zoom=9, gzip=True,
                              shard=(1, 1), threads=2)
    subprocess.run([os.environ["HEIGHTMAP_TOOLS"] + "/heightmap_to_tiles", dem,
                    str(tmp_path / "tool"), "--tile-size", "64", "--max-zoom", "9", "--gzip",
                    "--quiet"], check=True, capture_output=True)
    written = files_under(tmp_path / "py")
    assert len(written) > 10 and written == files_under(tmp_path / "tool")

    assert summary["max_zoom"] == 9
    west, south, east, north = summary["bounds"]
    assert -84.5 < west < east < -83.9 and 36.4 < south < north < 36.8
    levels = summary["levels"]
    assert [level["level"] for level in levels] == list(range(10))
    assert sum(level["tiles"] for level in levels) == summary["tiles"] == summary["tiles_in_pyramid"]
    for level in levels:
        # The finest level keeps to a quarter of its level's bound.
        share = 0.25 if level["level"] == 9 else 1.0
        assert level["bound"] == pytest.approx(share * 77067.34 / 2 ** level["level"])
        assert 0 <= level["max_error"] <= level["bound"]
        assert level["triangles"] >= 2 * level["tiles"]


@pytest.mark.parametrize("keywords, message", [
    ({"tile_size": 100}, "tile_size= must be a power of two from 16 to 1024, not 100"),
    ({"max_zoom": 25}, "max_zoom= must be 0 to 24, not 25"),
    ({"error_scale": 0.0}, "error_scale= must be above 0 and at most 1, not 0.0"),
    ({"shard": (3, 2)}, "shard= must be (K, N) with 1 <= K <= N <= 4294967295, not (3, 2)"),
    ({"resampling": "lanczos"},
     "resampling= must be 'nearest', 'bilinear', 'cubic' or 'average', not 'lanczos'"),
    ({"threads": -1}, "threads= must be 0 to 4294967295, not -1"),
])
def test_tiles_refuses_keywords_out_of_range(dem, tmp_path, keywords, message):
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", **keywords)
    assert str(refused.value) == message
    assert not (tmp_path / "out").exists()


def test_tiles_refuses_levels_far_beyond_the_terrain_unless_insisted_on(dem, tmp_path):
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", max_zoom=24)
    assert str(refused.value).startswith("Too many tiles: max_zoom=24 makes ")
    assert str(refused.value).endswith(" or lower, or beyond_terrain=True to insist)")
    with pytest.raises(ValueError):
        heightmap.tiles(dem, tmp_path / "out", max_zoom=19, shard=(1, 100000))
    summary = heightmap.tiles(dem, tmp_path / "out", max_zoom=19, shard=(1, 100000),
                              beyond_terrain=True)
    assert summary["tiles_in_pyramid"] > 1000000 and 0 < summary["tiles"] < 20


def test_tiles_refuses_heights_and_bounds_beyond_what_a_tile_holds(dem, tmp_path):
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", fill_height=1e30)
    assert str(refused.value) == ("fill_height= beyond what a tile holds: 1e+30 "
                                  "(heights from -100000 to 100000 m)")
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", error_scale=1e-300, max_zoom=9)
    assert str(refused.value).startswith("Too small an error scale: error_scale=1e-300 with "
                                         "finest_error_scale=0.25 gives level 9 a bound of ")
    assert str(refused.value).endswith(" (give error_scale=2.7e-05 or more, or a lower max_zoom)")
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", error_scale=1e-300, max_zoom=9,
                        finest_error_scale=1)
    assert str(refused.value).endswith(" (give error_scale=6.7e-06 or more, or a lower max_zoom)")
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(dem, tmp_path / "out", max_zoom=24, finest_error_scale=0.1,
                        beyond_terrain=True)
    assert str(refused.value).endswith(" (give error_scale=1 and finest_error_scale=0.22 or "
                                       "more, or a lower max_zoom)")

    huge = str(tmp_path / "huge.tif")
    ds = gdal.GetDriverByName("GTiff").Create(huge, 30, 20, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((10.0, 0.001, 0.0, 20.0, 0.0, -0.001))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(np.full((20, 30), 1e30, dtype=np.float32))
    ds = None
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(huge, tmp_path / "huge")
    assert str(refused.value).startswith("Heights beyond what a tile holds: 1e+30 m in tile ")
    assert str(refused.value).endswith(" (heights from -100000 to 100000 m)")


def test_tiles_raises_the_tools_refusals(tmp_path):
    flat = tmp_path / "map.bin"
    heightmap.write(flat, heightmap.generate(33))
    with pytest.raises(ValueError) as refused:
        heightmap.tiles(flat, tmp_path / "out")
    assert str(refused.value) == (f"The terrain has no coordinate reference system: {flat} "
                                  f"(give it one with gdal_translate -a_srs EPSG:CODE {flat} OUT.tif)")
    with pytest.raises(OSError) as failed:
        heightmap.tiles(flat, flat)
    assert str(failed.value) == f"Not a folder: {flat}"
