import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal

import heightmap


def rough(rows, columns, seed=3):
    rng = np.random.default_rng(seed)
    walk = np.cumsum(np.cumsum(rng.normal(0, 1, (rows, columns)), axis=0), axis=1)
    return (walk / 10).astype(np.float32)


def same_mesh(a, b):
    return all(np.array_equal(getattr(a, k), getattr(b, k))
               for k in ("vertices", "triangles", "normals", "uvs"))


@pytest.mark.parametrize("convert", [
    lambda h: h.astype(np.float64),
    lambda h: h.astype(">f4"),
    lambda h: np.asfortranarray(h),
    lambda h: np.pad(h, ((0, 0), (0, 5)))[:, :-5],
    lambda h: h[::-1][::-1],
    lambda h: (h * 100).astype(np.int32),
    lambda h: h.tolist(),
])
def test_every_layout_and_dtype_gives_the_float32_arrays_mesh(convert):
    heights = rough(40, 33)
    given = convert(heights)
    expected = np.asarray(given).astype(np.float32)
    assert same_mesh(heightmap.mesh(given, max_error=0.05), heightmap.mesh(expected, max_error=0.05))


def test_nodata_samples_are_holes_as_nan_is(tmp_path):
    dem = (rough(60, 70) * 100).astype(np.int16)
    dem[:12, :20] = -32768
    dem[40, 50] = -32768
    holes = np.where(dem == -32768, np.nan, dem.astype(np.float32))
    with_nodata = heightmap.mesh(dem, nodata=-32768, max_error=2)
    assert same_mesh(with_nodata, heightmap.mesh(holes, max_error=2))
    assert with_nodata.vertices[:, 1].min() > -32768
    assert with_nodata.max_error == heightmap.mesh(holes, max_error=2).max_error
    # An image of it: the levels span the data only, a .tif keeps the value.
    heightmap.save_image(str(tmp_path / "nan.png"), holes)
    heightmap.save_image(str(tmp_path / "nodata.png"), dem, nodata=-32768.0)
    assert (tmp_path / "nan.png").read_bytes() == (tmp_path / "nodata.png").read_bytes()
    heightmap.save_image(str(tmp_path / "dem.tif"), dem, nodata=-32768)
    written = gdal.Open(str(tmp_path / "dem.tif"))
    band = written.GetRasterBand(1)
    assert band.GetNoDataValue() == -32768
    assert np.array_equal(band.ReadAsArray(), dem.astype(np.float32))


def test_nodata_replaces_a_read_terrains_own(tmp_path):
    heights = rough(30, 30)
    heights[5:9, 5:9] = 7.0
    path = str(tmp_path / "map.bin")
    heightmap.write(path, heights)
    terrain = heightmap.read(path)
    assert terrain.nodata is None
    expected = heightmap.mesh(np.where(heights == 7.0, np.nan, heights), max_error=0.1)
    assert same_mesh(heightmap.mesh(terrain, nodata=7, max_error=0.1), expected)
    assert not same_mesh(heightmap.mesh(terrain, max_error=0.1), expected)


def run_limited(code, cwd, limit_bytes=3 << 30):
    """Runs code in a python whose address space is limited; returns it done."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's shadow memory does not fit an address-space limit")
    program = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))
        import numpy as np
        import heightmap
    """) + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


@pytest.mark.parametrize("call", [
    "heightmap.mesh(big)",
    "heightmap.mesh(np.broadcast_to(np.float64(0), big.shape))",
    "heightmap.save_image('never.png', big)",
])
def test_an_array_too_large_for_memory_is_a_memory_error(tmp_path, call):
    done = run_limited(f"""
        big = np.broadcast_to(np.float32(0), (46340, 46340))
        try:
            {call}
        except MemoryError:
            print("MemoryError")
    """, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "MemoryError\n"
    assert not list(tmp_path.iterdir())
