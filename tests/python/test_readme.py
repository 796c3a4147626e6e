"""The README's Python examples, run as a user would run them."""
import pathlib
import re
import sys
import types

import numpy as np
import pytest
from osgeo import gdal

import heightmap

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def block(containing):
    found = [b for b in BLOCKS if containing in b]
    assert len(found) == 1, containing
    return found[0]


def run(code):
    names = {}
    exec(compile(code, str(README), "exec"), names)
    return names


@pytest.fixture
def jacksboro(tmp_path, monkeypatch):
    """jacksboro.tif as the README makes it, in a fresh working directory."""
    monkeypatch.chdir(tmp_path)
    run(block("gdal.Translate(\"jacksboro.tif\""))
    return tmp_path / "jacksboro.tif"


class Pyplot(types.ModuleType):
    """matplotlib.pyplot where matplotlib is not installed: the example's
    drawing calls only record the triangles and write the file."""

    def triplot(self, x, y, triangles, **style):
        self.drawn = len(triangles)

    def gca(self):
        return types.SimpleNamespace(set_aspect=lambda aspect: None)

    def savefig(self, path):
        pathlib.Path(path).write_bytes(b"drawn")


def test_the_first_example_draws_its_triangles(tmp_path, monkeypatch):
    try:
        import matplotlib.pyplot  # noqa: F401
    except ImportError:
        matplotlib = types.ModuleType("matplotlib")
        matplotlib.pyplot = Pyplot("matplotlib.pyplot")
        monkeypatch.setitem(sys.modules, "matplotlib", matplotlib)
        monkeypatch.setitem(sys.modules, "matplotlib.pyplot", matplotlib.pyplot)
    monkeypatch.chdir(tmp_path)
    names = run(block("heightmap.generate(257, 20.0)"))
    count = int(re.search(r"!\[The (\d+) triangles of the mesh", README.read_text())[1])
    assert len(names["mesh"].triangles) == count
    assert (tmp_path / "terrain.glb").stat().st_size > 0
    assert (tmp_path / "triangles.png").stat().st_size > 0


def test_the_gdal_example_meshes_as_the_tool_and_leaves_nodata_out(jacksboro):
    example = block("GetNoDataValue")
    count = int(re.search(r"A real DEM read with GDAL \((\d+) triangles", README.read_text())[1])
    assert len(run(example)["mesh"].triangles) == count
    # The same DEM as users hold it: a corner without data, -32768.
    dataset = gdal.Open(str(jacksboro), gdal.GA_Update)
    band = dataset.GetRasterBand(1)
    band.SetNoDataValue(-32768)
    corner = band.ReadAsArray()
    corner[:60, :80] = -32768
    band.WriteArray(corner)
    dataset = band = None
    mesh = run(example)["mesh"]
    assert mesh.vertices[:, 1].min() >= 236  # the DEM's lowest height
    read = heightmap.mesh(heightmap.read(str(jacksboro)), max_error=5, spacing=(74.6, 92.5))
    for name in ("vertices", "triangles", "normals", "uvs"):
        assert np.array_equal(getattr(mesh, name), getattr(read, name)), name
    assert pathlib.Path("jacksboro.glb").stat().st_size > 0


def test_the_read_terrain_saves_the_tools_file(jacksboro, run_tool):
    assert "heightmap.mesh(heightmap.read(\"jacksboro.tif\"), max_error=5)" in README.read_text()
    heightmap.mesh(heightmap.read("jacksboro.tif"), max_error=5).save("module.glb")
    run_tool("heightmap_to_mesh", jacksboro, "tool.glb", "--max-error", "5")
    assert pathlib.Path("module.glb").read_bytes() == pathlib.Path("tool.glb").read_bytes()
