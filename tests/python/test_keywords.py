"""Every keyword of every entry point refuses what its tool refuses, in one
scheme that names the keyword: TypeError "K= must be TYPE, not NAME" for a
value of another type (a bool is no int, bytes are no str), ValueError
"K= must be RANGE, not REPR" for one out of range."""
import math
import subprocess

import numpy as np
import pytest

import heightmap
from conftest import tool

NAN, INF = math.nan, math.inf
HEIGHTS = np.arange(64, dtype=np.float32).reshape(8, 8)


def call(entry, keywords, tmp_path):
    if entry == "generate":
        return heightmap.generate(**{"size": 8, **keywords})
    if entry == "read":
        return heightmap.read(tmp_path / "missing.tif", **keywords)
    if entry == "mesh":
        return heightmap.mesh(HEIGHTS, **keywords)
    if entry == "save_image":
        return heightmap.save_image(tmp_path / "out.png", HEIGHTS, **keywords)
    return heightmap.tiles(tmp_path / "missing.tif", tmp_path / "tiles", **keywords)


TYPE_ERRORS = [
    ("generate", "size", True, "size= must be an int, not bool"),
    ("generate", "size", 8.0, "size= must be an int, not float"),
    ("generate", "amplitude", True, "amplitude= must be a number or a str, not bool"),
    ("generate", "amplitude", b"1.5", "amplitude= must be a number or a str, not bytes"),
    ("read", "band", True, "band= must be an int, not bool"),
    ("read", "band", 1.0, "band= must be an int, not float"),
    ("read", "encoding", b"terrarium", "encoding= must be a str, not bytes"),
    ("mesh", "max_error", True, "max_error= must be a number, not bool"),
    ("mesh", "max_error", "1", "max_error= must be a number, not str"),
    ("mesh", "triangles", True, "triangles= must be an int, not bool"),
    ("mesh", "triangles", 10.0, "triangles= must be an int, not float"),
    ("mesh", "z_scale", False, "z_scale= must be a number, not bool"),
    ("mesh", "spacing", 1.0, "spacing= must be a pair (dx, dy) of numbers, not float"),
    ("mesh", "spacing", (1.0, 2.0, 3.0), "spacing= must be a pair (dx, dy) of numbers, not tuple of 3"),
    ("mesh", "spacing", (True, 1.0), "spacing= must be a pair (dx, dy) of numbers, not a pair holding bool"),
    ("mesh", "base", True, "base= must be a number, not bool"),
    ("mesh", "fit", b"2", "fit= must be a number, not bytes"),
    ("mesh", "nodata", True, "nodata= must be a number, not bool"),
    ("mesh", "threads", True, "threads= must be an int, not bool"),
    ("mesh", "threads", 2.0, "threads= must be an int, not float"),
    ("save_image", "shade", 1, "shade= must be True or False, not int"),
    ("save_image", "normals", b"opengl", "normals= must be a str, not bytes"),
    ("save_image", "z_scale", True, "z_scale= must be a number, not bool"),
    ("save_image", "spacing", "1 1", "spacing= must be a pair (dx, dy) of numbers, not str"),
    ("save_image", "nodata", "0", "nodata= must be a number, not str"),
    ("save_image", "threads", np.True_, f"threads= must be an int, not {type(np.True_).__name__}"),
    ("tiles", "max_zoom", True, "max_zoom= must be an int, not bool"),
    ("tiles", "max_zoom", 3.0, "max_zoom= must be an int, not float"),
    ("tiles", "tile_size", True, "tile_size= must be an int, not bool"),
    ("tiles", "error_scale", True, "error_scale= must be a number, not bool"),
    ("tiles", "finest_error_scale", "1", "finest_error_scale= must be a number, not str"),
    ("tiles", "resampling", b"nearest", "resampling= must be a str, not bytes"),
    ("tiles", "fill_height", True, "fill_height= must be a number, not bool"),
    ("tiles", "shard", (True, True), "shard= must be a pair (K, N) of ints, not a pair holding bool"),
    ("tiles", "shard", "1/2", "shard= must be a pair (K, N) of ints, not str"),
    ("tiles", "threads", True, "threads= must be an int, not bool"),
    ("tiles", "gzip", 1, "gzip= must be True or False, not int"),
    ("tiles", "large_terrain", 1, "large_terrain= must be True or False, not int"),
    ("tiles", "band", True, "band= must be an int, not bool"),
    ("tiles", "encoding", b"terrarium", "encoding= must be a str, not bytes"),
    ("tiles", "metadata_availability", True, "metadata_availability= must be an int, not bool"),
    ("tiles", "parent", b"../world", "parent= must be a str or an os.PathLike of str, not bytes"),
    ("tiles", "vertical_datum", b"egm96", "vertical_datum= must be a str, not bytes"),
]


@pytest.mark.parametrize("entry, keyword, value, message", TYPE_ERRORS)
def test_a_value_of_another_type_is_a_type_error(tmp_path, entry, keyword, value, message):
    with pytest.raises(TypeError) as refused:
        call(entry, {keyword: value}, tmp_path)
    assert str(refused.value) == message


# The tool's flag and the value's text, where the tool takes that option:
# it refuses the same value.
VALUE_ERRORS = [
    ("generate", "size", 1, "size= must be 2 to 46340, not 1", None),
    ("generate", "size", 2**70, f"size= must be 2 to 46340, not {2**70}", None),
    ("generate", "amplitude", "x", "amplitude= must be a number within float32's range, not 'x'", None),
    ("generate", "amplitude", 1e39, "amplitude= must be a number within float32's range, not 1e+39", None),
    ("read", "band", 0, "band= must be 1 to 2147483647, not 0", None),
    ("read", "band", 2**31, "band= must be 1 to 2147483647, not 2147483648", None),
    ("read", "encoding", "mapbox", "encoding= must be 'terrain-rgb' or 'terrarium', not 'mapbox'", None),
    ("mesh", "max_error", -1.0, "max_error= must be finite and at least 0, not -1.0", ("--max-error", "-1")),
    ("mesh", "max_error", NAN, "max_error= must be finite and at least 0, not nan", ("--max-error", "nan")),
    ("mesh", "max_error", INF, "max_error= must be finite and at least 0, not inf", ("--max-error", "inf")),
    ("mesh", "triangles", 1, "triangles= must be at least 2, not 1", ("--triangles", "1")),
    ("mesh", "z_scale", 0.0, "z_scale= must be finite in float32 and above 0, not 0.0", ("--z-scale", "0")),
    ("mesh", "z_scale", 1e39, "z_scale= must be finite in float32 and above 0, not 1e+39", ("--z-scale", "1e39")),
    ("mesh", "z_scale", 1e-40, "z_scale= must be finite in float32 and above 0, not 1e-40", ("--z-scale", "1e-40")),
    ("mesh", "spacing", (1.0, NAN), "spacing= must be (dx, dy) each finite and above 0, not (1.0, nan)",
     ("--spacing", "1", "nan")),
    ("mesh", "spacing", (0, 1), "spacing= must be (dx, dy) each finite and above 0, not (0, 1)",
     ("--spacing", "0", "1")),
    ("mesh", "base", INF, "base= must be finite and above 0, not inf", ("--base", "inf")),
    ("mesh", "base", 1e-310, "base= must be finite and above 0, not 1e-310", ("--base", "1e-310")),
    ("mesh", "fit", -INF, "fit= must be finite and above 0, not -inf", ("--fit", "-inf")),
    ("mesh", "nodata", 1e39, "nodata= must be within float32's range, not 1e+39", None),
    ("mesh", "threads", -1, "threads= must be 0 to 4294967295, not -1", ("--threads", "-1")),
    ("save_image", "normals", "vulkan", "normals= must be 'opengl' or 'directx', not 'vulkan'", None),
    ("save_image", "z_scale", NAN, "z_scale= must be finite and above 0, not nan", ("--z-scale", "nan")),
    ("save_image", "z_scale", -2, "z_scale= must be finite and above 0, not -2", ("--z-scale", "-2")),
    ("save_image", "spacing", (1, INF), "spacing= must be (dx, dy) each finite and above 0, not (1, inf)",
     ("--spacing", "1", "inf")),
    ("save_image", "threads", 2**32, "threads= must be 0 to 4294967295, not 4294967296",
     ("--threads", "4294967296")),
    ("tiles", "max_zoom", 30, "max_zoom= must be 0 to 24, not 30", ("--max-zoom", "30")),
    ("tiles", "max_zoom", -1, "max_zoom= must be 0 to 24, not -1", ("--max-zoom", "-1")),
    ("tiles", "tile_size", 17, "tile_size= must be a power of two from 16 to 1024, not 17", ("--tile-size", "17")),
    ("tiles", "error_scale", NAN, "error_scale= must be above 0 and at most 1, not nan", ("--error-scale", "nan")),
    ("tiles", "error_scale", INF, "error_scale= must be above 0 and at most 1, not inf", ("--error-scale", "inf")),
    ("tiles", "finest_error_scale", 0, "finest_error_scale= must be above 0 and at most 1, not 0",
     ("--finest-error-scale", "0")),
    ("tiles", "resampling", "lanczos",
     "resampling= must be 'nearest', 'bilinear', 'cubic' or 'average', not 'lanczos'", ("--resampling", "lanczos")),
    ("tiles", "fill_height", NAN, "fill_height= must be finite in float32, not nan", ("--fill-height", "nan")),
    ("tiles", "fill_height", INF, "fill_height= must be finite in float32, not inf", ("--fill-height", "inf")),
    ("tiles", "fill_height", 1e39, "fill_height= must be finite in float32, not 1e+39", ("--fill-height", "1e39")),
    ("tiles", "shard", (0, 3), "shard= must be (K, N) with 1 <= K <= N <= 4294967295, not (0, 3)", ("--shard", "0/3")),
    ("tiles", "shard", (1, 2**32), f"shard= must be (K, N) with 1 <= K <= N <= 4294967295, not (1, {2**32})",
     ("--shard", f"1/{2**32}")),
    ("tiles", "threads", -1, "threads= must be 0 to 4294967295, not -1", ("--threads", "-1")),
    ("tiles", "band", 0, "band= must be 1 to 2147483647, not 0", ("--band", "0")),
    ("tiles", "encoding", "mapbox", "encoding= must be 'terrain-rgb' or 'terrarium', not 'mapbox'",
     ("--encoding", "mapbox")),
    ("tiles", "metadata_availability", 25, "metadata_availability= must be 0 to 24, not 25",
     ("--metadata-availability", "25")),
    ("tiles", "parent", "", "parent= must be a str of 1 to 512 characters, none a control character, "
     "not ''", ("--parent", "")),
    ("tiles", "parent", "../world\n", "parent= must be a str of 1 to 512 characters, none a control "
     "character, not '../world\\n'", ("--parent", "../world\n")),
    ("tiles", "parent", "x" * 513, "parent= must be a str of 1 to 512 characters, none a control "
     "character, not '%s'" % ("x" * 513), ("--parent", "x" * 513)),
    ("tiles", "vertical_datum", "my geoid.tif",
     "vertical_datum= must be 'egm96', 'egm2008', 'ellipsoid', or a file's name or path without blanks, "
     "not 'my geoid.tif'", ("--vertical-datum", "my geoid.tif")),
]

TOOLS = {"mesh": ("heightmap_to_mesh", "m.glb"), "save_image": ("heightmap_to_image", "i.png"),
         "tiles": ("heightmap_to_tiles", "tiles")}


@pytest.mark.parametrize("entry, keyword, value, message, option", VALUE_ERRORS)
def test_a_value_out_of_range_is_a_value_error_the_tool_refuses_too(tmp_path, entry, keyword, value,
                                                                    message, option):
    with pytest.raises(ValueError) as refused:
        call(entry, {keyword: value}, tmp_path)
    assert str(refused.value) == message
    assert not (tmp_path / "tiles").exists()
    if option is not None:
        name, output = TOOLS[entry]
        done = subprocess.run([tool(name), str(tmp_path / "missing.bin"), str(tmp_path / output),
                               *option], capture_output=True, text=True)
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith(("Invalid ", "Unknown ")), done.stderr


def test_every_keyword_of_the_tiler_is_in_the_table():
    keywords = {keyword for entry, keyword, *_ in TYPE_ERRORS + VALUE_ERRORS if entry == "tiles"}
    assert keywords == {"max_zoom", "tile_size", "error_scale", "finest_error_scale", "resampling",
                        "fill_height", "shard", "threads", "gzip", "band", "encoding",
                        "metadata_availability", "parent", "vertical_datum", "large_terrain"}


def test_an_unknown_keyword_of_the_tiler_is_a_type_error(tmp_path):
    with pytest.raises(TypeError) as refused:
        heightmap.tiles(tmp_path / "missing.tif", tmp_path / "tiles", max_zoon=3)
    assert str(refused.value) == "tiles() got an unexpected keyword argument 'max_zoon'"


@pytest.mark.parametrize("keywords", [
    {"max_zoom": np.int64(3), "tile_size": np.int32(64), "error_scale": np.float32(0.5),
     "fill_height": np.float64(-5), "shard": [1, 1], "threads": np.uint8(2), "gzip": np.True_},
    {"max_zoom": None, "tile_size": None, "resampling": "nearest", "band": 1, "encoding": None},
])
def test_numpy_scalars_lists_and_none_are_taken(tmp_path, keywords):
    # Taken: the file is what fails, after every keyword was read.
    with pytest.raises(Exception) as failed:
        heightmap.tiles(tmp_path / "missing.tif", tmp_path / "tiles", **keywords)
    assert not isinstance(failed.value, TypeError)
    assert "=" not in str(failed.value)
