import numpy as np
import pytest

import heightmap


@pytest.mark.parametrize("size, amplitude, text", [
    (256, 20.0, "20.0"),
    (2, 10.0, "10"),
    (33, 0.1, "0.1"),
    (17, -3.7, "-3.7"),
    (9, "1e-3", "1e-3"),
    (9, "2.5m", "2.5m"),
])
def test_generate_equals_the_tool_bit_for_bit(tmp_path, run_tool, size, amplitude, text):
    path = tmp_path / "tool.bin"
    run_tool("generate_heightmap", size, path, text)
    expected = np.fromfile(path, dtype="<f4", offset=4).reshape(size, size)
    heights = heightmap.generate(size, amplitude)
    assert heights.dtype == np.float32 and heights.shape == (size, size)
    assert heights.tobytes() == expected.tobytes()


def test_default_amplitude_is_the_tools(tmp_path, run_tool):
    path = tmp_path / "tool.bin"
    run_tool("generate_heightmap", 65, path)
    assert heightmap.generate(65).tobytes() == path.read_bytes()[4:]


@pytest.mark.parametrize("args, message", [
    ((1,), "size= must be 2 to 46340, not 1"),
    ((-5,), "size= must be 2 to 46340, not -5"),
    ((46341,), "size= must be 2 to 46340, not 46341"),
    ((8, "abc"), "amplitude= must be a number within float32's range, not 'abc'"),
    ((8, "1e999"), "amplitude= must be a number within float32's range, not '1e999'"),
])
def test_refusals_name_the_keyword(args, message):
    with pytest.raises(ValueError) as refused:
        heightmap.generate(*args)
    assert str(refused.value) == message


def test_write_gives_the_tools_file(tmp_path, run_tool):
    tool_path, module_path = tmp_path / "tool.bin", tmp_path / "module.bin"
    run_tool("generate_heightmap", 128, tool_path, "7.5")
    heightmap.write(str(module_path), heightmap.generate(128, 7.5))
    assert module_path.read_bytes() == tool_path.read_bytes()


@pytest.mark.parametrize("heights", [
    np.zeros((4, 5), np.float32),
    np.zeros((4, 4), np.float64),
    np.zeros(16, np.float32),
    np.zeros((1, 1), np.float32),
])
def test_write_takes_square_float32_only(tmp_path, heights):
    path = tmp_path / "refused.bin"
    with pytest.raises(ValueError):
        heightmap.write(str(path), heights)
    assert not path.exists()


def test_write_failure_is_an_oserror_with_errno_and_filename(tmp_path):
    path = str(tmp_path / "missing" / "map.bin")
    with pytest.raises(OSError) as raised:
        heightmap.write(path, np.zeros((4, 4), np.float32))
    assert raised.value.errno == 2 and raised.value.filename == path
