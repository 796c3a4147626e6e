import numpy as np
import pytest

import heightmap


@pytest.fixture
def rough_map(tmp_path):
    """A rough 97 x 97 map with holes, as a heightmap file and an array."""
    rng = np.random.default_rng(7)
    heights = np.cumsum(rng.normal(0, 3, (97, 97)), axis=0).astype(np.float32)
    heights[40:50, 30:45] = np.nan
    heights[3, 3] = np.inf
    path = tmp_path / "rough.bin"
    heightmap.write(str(path), heights)
    return path, heights


@pytest.mark.parametrize("name, options, tool_args", [
    ("levels.png", {}, []),
    ("levels.r16", {}, []),
    ("heights.tif", {}, []),
    ("relief.png", {"shade": True, "z_scale": 2.5}, ["--shade", "--z-scale", "2.5"]),
    ("normals.png", {"normals": "opengl"}, ["--normals"]),
    ("directx.png", {"normals": "directx"}, ["--normals", "--directx"]),
    ("spaced.png", {"shade": True, "spacing": (2.0, 0.5)}, ["--shade", "--spacing", "2", "0.5"]),
])
def test_images_equal_the_tools_bytes(tmp_path, run_tool, rough_map, name, options, tool_args):
    source, heights = rough_map
    tool_out, module_out = tmp_path / ("tool-" + name), tmp_path / ("module-" + name)
    report = run_tool("heightmap_to_image", source, tool_out, *tool_args)
    lines = heightmap.save_image(str(module_out), heights, **options)
    assert module_out.read_bytes() == tool_out.read_bytes()
    assert "\n".join(lines).replace(str(module_out), "X") == \
        report.rstrip("\n").replace(str(tool_out), "X")
    # A terrain object read from the same file gives the same bytes too.
    again = tmp_path / ("terrain-" + name)
    heightmap.save_image(str(again), heightmap.read(str(source)), **options)
    assert again.read_bytes() == tool_out.read_bytes()


def reference_png(tmp_path, heights):
    path = tmp_path / "reference.png"
    heightmap.save_image(str(path), np.ascontiguousarray(heights, dtype=np.float32))
    return path.read_bytes()


@pytest.mark.parametrize("make", [
    lambda h: h.astype(np.int16),
    lambda h: h.astype(np.uint16),
    lambda h: h.astype(np.int64),
    lambda h: h.astype(np.float64),
    lambda h: np.asfortranarray(h),
    lambda h: np.ascontiguousarray(np.repeat(np.repeat(h, 2, 0), 3, 1))[::2, ::3],
    lambda h: h.astype(">f4"),
    lambda h: h.tolist(),
], ids=["int16", "uint16", "int64", "float64", "fortran", "strided", "big-endian", "list"])
def test_every_real_dtype_and_layout_is_taken(tmp_path, make):
    heights = (np.arange(35 * 20, dtype=np.float32).reshape(35, 20) % 97) * 3
    out = tmp_path / "out.png"
    heightmap.save_image(str(out), make(heights))
    assert out.read_bytes() == reference_png(tmp_path, heights)


@pytest.mark.parametrize("heights, problem", [
    (np.zeros(16, np.float32), "2-D"),
    (np.zeros((2, 3, 4), np.float32), "2-D"),
    (np.zeros((4, 4), np.complex64), "real dtype"),
    (np.zeros((4, 4), object), "real dtype"),
    (np.zeros((4, 4), bool), "real dtype"),
    (np.zeros((0, 4), np.float32), "empty"),
    (np.array([["a", "b"], ["c", "d"]]), "real dtype"),
])
def test_other_arrays_are_refused_naming_the_problem(tmp_path, heights, problem):
    out = tmp_path / "out.png"
    with pytest.raises(ValueError, match=problem):
        heightmap.save_image(str(out), heights)
    assert not out.exists()


@pytest.mark.parametrize("name, options, message", [
    ("out.jpg", {}, "Unknown image format"),
    ("out.tif", {"shade": True}, "needs a .png"),
    ("out.png", {"shade": True, "normals": "opengl"}, "one of"),
    ("out.png", {"normals": "vulkan"}, "opengl"),
    ("out.png", {"z_scale": 0.0}, "z_scale"),
    ("out.png", {"spacing": (1.0, -1.0)}, "spacing"),
])
def test_bad_options_are_value_errors(tmp_path, name, options, message):
    with pytest.raises(ValueError, match=message):
        heightmap.save_image(str(tmp_path / name), np.zeros((4, 4), np.float32), **options)


def test_unwritable_path_is_an_oserror(tmp_path):
    path = str(tmp_path / "missing" / "out.png")
    with pytest.raises(OSError) as raised:
        heightmap.save_image(path, np.zeros((4, 4), np.float32))
    assert raised.value.errno == 2 and raised.value.filename == path
