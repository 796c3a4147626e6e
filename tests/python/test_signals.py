"""A save stopped by a termination signal leaves nothing behind, and the
module takes no signal that the caller handles."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# A 2049 grid mesh: a .glb of about 230 MB, long enough to stop mid-way.
CHILD = """
import os, signal, sys, time
import heightmap
directory = sys.argv[1]
{setup}
mesh = heightmap.mesh(heightmap.generate(2049, 20.0), max_error=0)
print("caught before", caught(), flush=True)
try:
    mesh.save(os.path.join(directory, "big.glb"))
    print("saved", flush=True)
    time.sleep(0.5)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("caught after", caught(), flush=True)
"""

# As an interactive python has them, whatever this test's parent ignores
# (nohup, a shell's background job).
CAUGHT = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)


def caught():
    status = open("/proc/self/status").read()
    mask = int(next(l for l in status.splitlines() if l.startswith("SigCgt:")).split()[1], 16)
    return [s for s in ("SIGINT", "SIGTERM", "SIGHUP") if mask >> (getattr(signal, s) - 1) & 1]
"""


def caught_by(pid):
    with open(f"/proc/{pid}/status") as status:
        line = next(l for l in status if l.startswith("SigCgt:"))
    return int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1 == 1


def signal_mid_save(tmp_path, setup, number):
    """Runs the child, stops it while its temporary file is being written,
    sends it the signal; returns (child, its output, SIGTERM caught then)."""
    code = CAUGHT + textwrap.dedent(CHILD.format(setup=setup))
    child = subprocess.Popen([sys.executable, "-c", code, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]:
        assert child.poll() is None and time.monotonic() < deadline, child.communicate()
        time.sleep(0.001)
    os.kill(child.pid, signal.SIGSTOP)
    assert not (tmp_path / "big.glb").exists(), "the save ended before the signal"
    caught_then = caught_by(child.pid)
    os.kill(child.pid, number)
    os.kill(child.pid, signal.SIGCONT)
    out, err = child.communicate(timeout=60)
    return child, out, err, caught_then


def assert_one_whole_glb(directory):
    assert [p.name for p in directory.iterdir()] == ["big.glb"]
    with open(directory / "big.glb", "rb") as glb:
        header = glb.read(12)
    assert header[:4] == b"glTF"
    assert int.from_bytes(header[8:12], "little") == (directory / "big.glb").stat().st_size
    (directory / "big.glb").unlink()  # 230 MB


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_that_kills_leaves_no_temporary_file(tmp_path, number):
    child, out, err, caught_then = signal_mid_save(tmp_path, "", number)
    assert child.returncode == -number, err
    assert out == "caught before ['SIGINT']\n"  # Python's own SIGINT handler only
    assert caught_then
    assert list(tmp_path.iterdir()) == []


def test_the_callers_handlers_stay_and_the_save_completes(tmp_path):
    setup = "signal.signal(signal.SIGTERM, lambda *a: print('handled', flush=True))"
    child, out, err, caught_then = signal_mid_save(tmp_path, setup, signal.SIGTERM)
    assert child.returncode == 0, err
    # Python runs the handler as soon as the save has returned.
    assert out.splitlines() == ["caught before ['SIGINT', 'SIGTERM']", "handled", "saved",
                                "caught after ['SIGINT', 'SIGTERM']"]
    assert_one_whole_glb(tmp_path)


def test_keyboard_interrupt_comes_after_a_complete_save(tmp_path):
    child, out, err, caught_then = signal_mid_save(tmp_path, "", signal.SIGINT)
    assert child.returncode == 0, err
    assert out.splitlines() == ["caught before ['SIGINT']", "interrupted",
                                "caught after ['SIGINT']"]
    assert_one_whole_glb(tmp_path)


def test_after_a_save_the_default_actions_are_back(tmp_path):
    code = CAUGHT + textwrap.dedent("""
        import os, signal, sys
        import heightmap
        mesh = heightmap.mesh(heightmap.generate(65, 20.0))
        for name in ("m.glb", "m.stl"):
            mesh.save(os.path.join(sys.argv[1], name))
        heightmap.save_image(os.path.join(sys.argv[1], "m.png"), heightmap.generate(65, 1.0))
        heightmap.write(os.path.join(sys.argv[1], "m.bin"), heightmap.generate(65, 1.0))
        print(caught(), flush=True)
        os.kill(os.getpid(), signal.SIGTERM)
    """)
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == "['SIGINT']\n"
    assert done.returncode == -signal.SIGTERM
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.bin", "m.glb", "m.png", "m.stl"]


# A pyramid of some ten thousand tiles: long enough to stop half way.
TILES_CHILD = """
import sys
import numpy as np
from osgeo import gdal, osr
import heightmap
dem, out = sys.argv[1], sys.argv[2]
rows = np.add.outer(np.arange(512), np.arange(512)).astype(np.float32)
ds = gdal.GetDriverByName("GTiff").Create(dem, 512, 512, 1, gdal.GDT_Float32)
ds.SetGeoTransform((10.0, 0.0002, 0, 45.0, 0, -0.0002))
srs = osr.SpatialReference()
srs.ImportFromEPSG(4326)
ds.SetProjection(srs.ExportToWkt())
ds.GetRasterBand(1).WriteArray(np.sin(rows / 40.0) * 300.0)
ds = None
print("caught before", caught(), flush=True)
try:
    heightmap.tiles(dem, out, tile_size=32, max_zoom=18, threads=2)
    print("tiled", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("caught after", caught(), flush=True)
"""


def signal_mid_tiles(tmp_path, number):
    """Runs the child's tiles() with a TMPDIR of its own, sends it the signal
    once tiles are being written; returns (child, out, err, OUT, TMPDIR)."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    out = tmp_path / "out"
    code = CAUGHT + TILES_CHILD
    child = subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "dem.tif"), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TMPDIR=str(scratch)))
    deadline = time.monotonic() + 60
    while not (out / "18").is_dir():
        assert child.poll() is None and time.monotonic() < deadline, child.communicate()
        time.sleep(0.001)
    os.kill(child.pid, number)
    stdout, err = child.communicate(timeout=60)
    return child, stdout, err, out, scratch


def assert_whole_tiles_only(out):
    import quantized_mesh as qm
    for at, _, names in os.walk(out):
        for name in names:
            if os.path.join(at, name) == os.path.join(out, ".heightmap_run"):
                continue
            assert name.endswith(".terrain"), name
            qm.read(os.path.join(at, name))


def test_keyboard_interrupt_stops_tiles_within_a_tile(tmp_path):
    child, out, err, tiles, scratch = signal_mid_tiles(tmp_path, signal.SIGINT)
    assert child.returncode == 0, err
    assert out.splitlines() == ["caught before ['SIGINT']", "interrupted",
                                "caught after ['SIGINT']"]
    # Stopped before the end: the pyramid's last file was never written.
    assert not (tiles / "layer.json").exists()
    assert_whole_tiles_only(tiles)
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_that_kills_tiles_leaves_no_temporaries(tmp_path, number):
    child, out, err, tiles, scratch = signal_mid_tiles(tmp_path, number)
    assert child.returncode == -number, err
    assert_whole_tiles_only(tiles)
    assert list(scratch.iterdir()) == []
