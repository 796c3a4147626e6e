import subprocess
import threading

import numpy as np
import pytest

import heightmap
from conftest import tool


def rough(rows, columns, seed=3):
    rng = np.random.default_rng(seed)
    walk = np.cumsum(np.cumsum(rng.normal(0, 1, (rows, columns)), axis=0), axis=1)
    return (walk / 10).astype(np.float32)


def worst_deviation(mesh, heights, spacing=(1.0, 1.0), z_scale=1.0, rms=False):
    """The bound, measured independently of the library: every sample with
    data in a land cell is located in its triangle (x = j dx, z = i dy) and
    compared with the plane there. Returns (max error, samples covered);
    with rms, also the root mean square of the samples' distances."""
    dx, dy = spacing
    rows, columns = heights.shape
    v = mesh.vertices.astype(np.float64)
    covered = np.zeros(heights.shape, bool)
    distance = np.zeros(heights.shape)
    worst = 0.0
    for a, b, c in mesh.triangles:
        (xa, ya, za), (xb, yb, zb), (xc, yc, zc) = v[a], v[b], v[c]
        j0, j1 = int(np.floor(min(xa, xb, xc) / dx)), int(np.ceil(max(xa, xb, xc) / dx))
        i0, i1 = int(np.floor(min(za, zb, zc) / dy)), int(np.ceil(max(za, zb, zc) / dy))
        jj, ii = np.meshgrid(np.arange(j0, j1 + 1), np.arange(i0, i1 + 1))
        x, z = jj * dx, ii * dy
        det = (zb - zc) * (xa - xc) + (xc - xb) * (za - zc)
        wa = ((zb - zc) * (x - xc) + (xc - xb) * (z - zc)) / det
        wb = ((zc - za) * (x - xc) + (xa - xc) * (z - zc)) / det
        wc = 1 - wa - wb
        inside = (wa >= -1e-9) & (wb >= -1e-9) & (wc >= -1e-9)
        surface = wa * ya + wb * yb + wc * yc
        h = heights[ii, jj].astype(np.float32) * np.float32(z_scale)
        worst = max(worst, float(np.max(np.abs(h - surface)[inside], initial=0.0)))
        covered[ii[inside], jj[inside]] = True
        distance[ii[inside], jj[inside]] = np.abs(h - surface)[inside]
    if rms:
        with_data = covered & np.isfinite(heights)
        return worst, covered, float(np.sqrt(np.mean(distance[with_data] ** 2)))
    return worst, covered


@pytest.mark.parametrize("name, options, tool_args", [
    ("default.glb", {}, []),
    ("fine.obj", {"max_error": 0.05}, ["--max-error", "0.05"]),
    ("solid.stl", {"max_error": 0.2, "base": 2.0}, ["--max-error", "0.2", "--base", "2"]),
    ("capped.glb", {"triangles": 300, "z_scale": 3.0}, ["--triangles", "300", "--z-scale", "3"]),
    ("grid.glb", {"max_error": 0.0}, ["--max-error", "0"]),
    ("fitted.stl", {"fit": 100.0, "max_error": 0.1, "base": 1.0},
     ["--fit", "100", "--max-error", "0.1", "--base", "1"]),
    ("spaced.glb", {"spacing": (2.0, 0.5)}, ["--spacing", "2", "0.5"]),
])
def test_meshes_equal_the_tools_bytes(tmp_path, run_tool, name, options, tool_args):
    heights = rough(65, 65)
    source = tmp_path / "map.bin"
    heightmap.write(str(source), heights)
    tool_out, module_out = tmp_path / ("tool-" + name), tmp_path / ("module-" + name)
    run_tool("heightmap_to_mesh", source, tool_out, *tool_args)
    heightmap.mesh(heights, **options).save(str(module_out))
    assert module_out.read_bytes() == tool_out.read_bytes()
    again = tmp_path / ("terrain-" + name)
    heightmap.mesh(heightmap.read(str(source)), **options).save(str(again))
    assert again.read_bytes() == tool_out.read_bytes()


def test_arrays_of_a_mesh_in_the_gltf_frame():
    heights = rough(40, 57)
    mesh = heightmap.mesh(heights, max_error=0.1, spacing=(2.0, 3.0), z_scale=1.5)
    v, t = mesh.vertices, mesh.triangles
    assert v.dtype == np.float32 and v.shape[1] == 3
    assert t.dtype == np.uint32 and t.shape[1] == 3 and t.max() < len(v)
    assert mesh.normals.shape == v.shape and mesh.uvs.shape == (len(v), 2)
    assert np.allclose(np.linalg.norm(mesh.normals, axis=1), 1, atol=1e-5)
    j, i = v[:, 0] / 2.0, v[:, 2] / 3.0
    assert np.array_equal(j, np.round(j)) and np.array_equal(i, np.round(i))
    assert v[:, 0].max() == 56 * 2.0 and v[:, 2].max() == 39 * 3.0
    assert np.allclose(mesh.uvs[:, 0], (j + 0.5) / 57) and np.allclose(mesh.uvs[:, 1], (i + 0.5) / 40)
    heights_at = heights[i.astype(int), j.astype(int)] * np.float32(1.5)
    assert np.array_equal(v[:, 1], heights_at)
    # Counter-clockwise seen from above (+y), in x-z: the normal of every
    # triangle points up.
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    assert (np.cross(b - a, c - a)[:, 1] > 0).all()
    worst, covered, rms = worst_deviation(mesh, heights, (2.0, 3.0), 1.5, rms=True)
    assert covered.all()
    assert worst <= 0.1 and mesh.max_error <= 0.1
    assert abs(worst - mesh.max_error) < 1e-6
    assert 0 < mesh.rms_error <= mesh.max_error
    assert mesh.rms_error == pytest.approx(rms, rel=1e-5)


def test_max_error_is_the_tools_line(tmp_path, run_tool):
    heights = rough(300, 300, seed=5)
    heights[100:140, 30:90] = np.nan
    source = tmp_path / "map.bin"
    heightmap.write(str(source), heights)
    for error in (0.02, 0.3):
        printed = run_tool("heightmap_to_mesh", source, tmp_path / "m.glb", "--max-error", error)
        line = next(l for l in printed.splitlines() if l.startswith("Max error: "))
        assert heightmap.mesh(heights, max_error=error).max_error == float(line[11:])


@pytest.mark.parametrize("max_error", [0.0, 0.02, 0.3])
def test_bound_holds_at_every_sample_with_holes(max_error):
    heights = rough(50, 50, seed=11)
    heights[20:30, 15:35] = np.nan
    heights[0:3, 40:] = np.inf
    heights[45, 2] = np.nan
    mesh = heightmap.mesh(heights, max_error=max_error)
    worst, covered = worst_deviation(mesh, heights)
    assert worst <= max_error + 1e-6
    data = np.isfinite(heights)
    land = data[:-1, :-1] & data[1:, :-1] & data[:-1, 1:] & data[1:, 1:]
    in_land = np.zeros_like(data)
    for di in (0, 1):
        for dj in (0, 1):
            in_land[di:di + 49, dj:dj + 49] |= land
    assert np.array_equal(covered, in_land)
    assert mesh.left_out == int((data & ~in_land).sum())
    # The triangles' area over x-z is the number of land cells: nothing outside.
    v, t = mesh.vertices.astype(float), mesh.triangles
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    assert np.isclose(np.cross(b - a, c - a)[:, 1].sum() / 2, land.sum())


@pytest.mark.parametrize("heights, options, message", [
    (np.full((4, 4), np.nan, np.float32), {}, "no land cell"),
    (rough(8, 8), {"max_error": -1.0}, "max_error= must be finite"),
    (rough(8, 8), {"triangles": 1}, "triangles= must be at least 2"),
    (rough(8, 8), {"z_scale": 0.0}, "z_scale= must be finite"),
    (rough(8, 8), {"z_scale": 1e300}, "z_scale= must be finite"),
    (rough(8, 8), {"base": -2.0}, "base= must be finite"),
    (rough(8, 8), {"fit": float("nan")}, "fit= must be finite"),
    (rough(8, 8), {"spacing": (0.0, 1.0)}, "spacing= must be \\(dx, dy\\) each finite"),
    (rough(8, 8), {"nodata": 1e300}, "nodata= must be within"),
    (np.zeros((8,), np.float32), {}, "2-D"),
])
def test_refusals_are_value_errors(heights, options, message):
    with pytest.raises(ValueError, match=message):
        heightmap.mesh(heights, **options)


# The library words these for the tool ("a base of", "a fit to", "z scale"); the
# module names its keywords instead.
RAMP = np.arange(64, dtype=np.float32).reshape(8, 8)


@pytest.mark.parametrize("heights, options, message", [
    (RAMP * np.float32(1e30), {"z_scale": 1e8},
     "Cannot mesh the terrain: 60 samples are not finite at z_scale=1e+08"),
    (RAMP, {"base": 1e39},
     "Cannot mesh the terrain: base=1e+39 puts the bottom at -inf, not below the lowest height 0"),
    (RAMP + np.float32(1e30), {"base": 1.0},
     "Cannot mesh the terrain: base=1 puts the bottom at 1e+30, not below the lowest height 1e+30"),
    (RAMP, {"fit": 1e-300},
     "Cannot mesh the terrain: fit=1e-300 scales by 1.4285714285714285e-301, outside the float range"),
])
def test_the_libraries_refusals_name_keywords(tmp_path, heights, options, message):
    with pytest.raises(ValueError) as raised:
        heightmap.mesh(heights, **options)
    assert str(raised.value) == message
    # The tool's own line for the same map keeps its words.
    if options == {"base": 1e39}:
        source = tmp_path / "map.bin"
        heightmap.write(str(source), heights)
        done = subprocess.run([tool("heightmap_to_mesh"), str(source), str(tmp_path / "m.stl"),
                               "--base", "1e39"], capture_output=True, text=True)
        assert done.stderr == (f"Cannot mesh {source}: a base of 1e+39 puts the bottom at -inf, "
                               "not below the lowest height 0\n")


def test_save_errors(tmp_path):
    mesh = heightmap.mesh(rough(8, 8))
    with pytest.raises(ValueError, match="Unknown mesh format"):
        mesh.save(str(tmp_path / "m.ply"))
    path = str(tmp_path / "missing" / "m.glb")
    with pytest.raises(OSError) as raised:
        mesh.save(path)
    assert raised.value.errno == 2 and raised.value.filename == path


def test_the_mesh_is_the_same_for_any_thread_count(tmp_path):
    heights = rough(600, 450, seed=5)
    files = []
    for threads in (1, 3, 0):
        path = tmp_path / f"t{threads}.glb"
        heightmap.mesh(heights, max_error=0.05, threads=threads).save(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1] == files[2]


def test_meshes_in_threads_equal_meshes_in_turn():
    maps = [rough(129, 129, seed) for seed in (1, 2)]
    alone = [heightmap.mesh(m, max_error=0.01).triangles for m in maps]
    together = [None, None]

    def run(k):
        together[k] = heightmap.mesh(maps[k], max_error=0.01).triangles

    threads = [threading.Thread(target=run, args=(k,)) for k in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(a, b) for a, b in zip(alone, together))


def test_every_format_in_the_tools_usage_is_saved_as_the_tool_writes_it(tmp_path):
    usage = subprocess.run([tool("heightmap_to_mesh"), "--help"], capture_output=True,
                           text=True, check=True).stdout
    listed = usage.split("Formats, from the mesh file's extension:\n")[1].split("\n\n")[0]
    extensions = [line.split()[0] for line in listed.splitlines()]
    assert extensions
    heightmap.write(str(tmp_path / "map.bin"), rough(12, 12))
    mesh = heightmap.mesh(rough(12, 12), max_error=0.05)
    for extension in extensions:
        mine, tools = tmp_path / ("py" + extension), tmp_path / ("tool" + extension)
        mesh.save(str(mine))
        subprocess.run([tool("heightmap_to_mesh"), str(tmp_path / "map.bin"), str(tools),
                        "--max-error", "0.05", "--quiet"], capture_output=True, check=True)
        assert mine.read_bytes() == tools.read_bytes(), extension
