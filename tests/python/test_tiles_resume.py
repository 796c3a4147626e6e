"""heightmap_to_tiles run again: a run killed at any moment and started again
ends with the files of one clean run, writing only what was missing; an
update against a pyramid of an older terrain writes only the tiles whose
bytes change, lists them, and leaves the others' files (and times) alone."""
import os
import re
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest
from osgeo import gdal

import heightmap
from conftest import tool

gdal.UseExceptions()
DATA = os.path.join(os.path.dirname(__file__), "..", "data")
LUXEMBOURG = os.path.join(DATA, "luxembourg.tif")
# Levels 0 to 12 of 16-cell tiles: about 500 tiles, half a second on one thread.
OPTIONS = ("--tile-size", 16, "--max-zoom", 12)
RECORD = ".heightmap_run"
# The block raised: rows and columns of the DEM, and the region in degrees
# (its pixels' edges) that --update-region names.
BLOCK = (slice(40, 50), slice(40, 50))


def tiles_command(terrain, out, *options):
    return [tool("heightmap_to_tiles"), str(terrain), str(out), *map(str, options), "--quiet"]


def run_tiles(terrain, out, *options):
    done = subprocess.run(tiles_command(terrain, out, *options), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def reported(stdout):
    """(written, kept, unchanged) from the report's first line."""
    first = stdout.splitlines()[0]
    match = re.match(r"Wrote \S+ \((\d+) tiles(?:, (\d+) kept from an earlier run)?"
                     r"(?:, (\d+) unchanged)?", first)
    assert match, first
    return tuple(int(group or 0) for group in match.groups())


def tile_files(root):
    """{"L/X/Y": path} of every whole tile in the pyramid (temporaries are dot names)."""
    found = {}
    for at, _, files in os.walk(root):
        for name in files:
            if name.endswith(".terrain") and not name.startswith("."):
                level, x = os.path.relpath(at, root).split(os.sep)
                found["%s/%s/%s" % (level, x, name[:-len(".terrain")])] = os.path.join(at, name)
    return found


def pyramid_bytes(root):
    """Every file but the run's own records, by its path."""
    files = {}
    for at, _, names in os.walk(root):
        for name in names:
            if not name.startswith("."):
                with open(os.path.join(at, name), "rb") as f:
                    files[os.path.relpath(os.path.join(at, name), root)] = f.read()
    return files


def mtimes(root):
    return {address: os.stat(path).st_mtime_ns for address, path in tile_files(root).items()}


def killed_after(terrain, out, tiles, *options):
    """Starts a run on one thread and kills it (SIGKILL) once `tiles` tiles are
    on disk, or lets it end when it makes fewer; 0 kills it at once."""
    run = subprocess.Popen(tiles_command(terrain, out, "--threads", 1, *options),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while run.poll() is None and (tiles > 0 and len(tile_files(out)) < tiles):
        time.sleep(0.002)
    run.send_signal(signal.SIGKILL)
    run.wait()


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """Clean runs, whole and shard 2/3, by their options."""
    root = tmp_path_factory.mktemp("clean")
    runs = {}
    for shard in ((), ("--shard", "2/3")):
        out = root / ("shard" if shard else "whole")
        run_tiles(LUXEMBOURG, out, *OPTIONS, *shard)
        runs[shard] = pyramid_bytes(out)
    return runs


@pytest.mark.parametrize("shard", [(), ("--shard", "2/3")], ids=["whole", "shard"])
@pytest.mark.parametrize("tiles", [0, 1, 60, 200, 10 ** 6],
                         ids=["at-once", "first", "early", "late", "never"])
def test_a_killed_run_resumes_to_the_bytes_of_a_clean_run(clean, tmp_path, shard, tiles):
    out = tmp_path / "out"
    killed_after(LUXEMBOURG, out, tiles, *OPTIONS, *shard)
    before = mtimes(out) if out.exists() else {}
    total = len([name for name in clean[shard] if name.endswith(".terrain")])
    assert len(before) >= min(tiles, total)
    written, kept, _ = reported(run_tiles(LUXEMBOURG, out, *OPTIONS, *shard))
    # Every whole tile of the killed run kept, untouched; only the rest made.
    assert kept == len(before)
    assert written == total - kept
    after = mtimes(out)
    assert all(after[address] == when for address, when in before.items())
    assert pyramid_bytes(out) == clean[shard]
    assert not [name for at, _, names in os.walk(out) for name in names
                if name.endswith(".tmp")]


def truncated(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:-1])


def padded(path):
    with open(path, "ab") as f:
        f.write(b"\0")


def replaced_by_junk(path):
    with open(path, "wb") as f:
        f.write(os.urandom(300))


def emptied(path):
    open(path, "wb").close()


def linked_to_its_copy(path):
    shutil.copy(path, path + ".copy")
    os.remove(path)
    os.symlink(os.path.basename(path) + ".copy", path)


def made_a_fifo(path):
    os.remove(path)
    os.mkfifo(path)


@pytest.mark.parametrize("damage", [truncated, padded, replaced_by_junk, emptied,
                                    linked_to_its_copy, made_a_fifo])
def test_a_tile_that_does_not_read_back_whole_is_made_again(clean, tmp_path, damage):
    out = tmp_path / "out"
    run_tiles(LUXEMBOURG, out, *OPTIONS)
    files = tile_files(out)
    damage(files["12/4227/3174"])
    written, kept, _ = reported(run_tiles(LUXEMBOURG, out, *OPTIONS))
    assert (written, kept) == (1, len(files) - 1)
    assert os.path.isfile(files["12/4227/3174"])
    assert not os.path.islink(files["12/4227/3174"])
    for name, data in clean[()].items():
        with open(os.path.join(out, name), "rb") as f:
            assert f.read() == data, name


def test_tiles_left_by_another_run_without_a_record_are_not_trusted(clean, tmp_path):
    out = tmp_path / "out"
    run_tiles(LUXEMBOURG, out, *OPTIONS, "--gzip")
    os.remove(out / RECORD)
    written, kept, _ = reported(run_tiles(LUXEMBOURG, out, *OPTIONS))
    assert kept == 0
    assert pyramid_bytes(out) == clean[()]


def raised_block(directory, rise=150):
    """A copy of the Luxembourg DEM with a block of heights raised."""
    source = gdal.Open(LUXEMBOURG)
    heights = source.GetRasterBand(1).ReadAsArray()
    heights[BLOCK] += rise
    path = os.path.join(str(directory), "raised.tif")
    copy = gdal.GetDriverByName("GTiff").CreateCopy(path, source)
    copy.GetRasterBand(1).WriteArray(heights)
    copy = None
    west, dx, _, north, _, dy = source.GetGeoTransform()
    rows, columns = BLOCK
    region = (west + columns.start * dx, north + rows.stop * dy,
              west + columns.stop * dx, north + rows.start * dy)
    return path, region


@pytest.fixture(scope="module")
def raised(tmp_path_factory):
    directory = tmp_path_factory.mktemp("raised")
    path, region = raised_block(directory)
    rebuilt = {}
    for gzip in ((), ("--gzip",)):
        out = directory / ("rebuilt-gz" if gzip else "rebuilt")
        run_tiles(path, out, *OPTIONS, *gzip)
        rebuilt[gzip] = pyramid_bytes(out)
    return path, region, rebuilt


def listed(path):
    with open(path) as f:
        return f.read().splitlines()


@pytest.mark.parametrize("gzip", [(), ("--gzip",)], ids=["plain", "gzip"])
@pytest.mark.parametrize("how", ["compared", "region"])
def test_an_update_rewrites_and_lists_exactly_the_tiles_that_change(raised, tmp_path, gzip, how):
    path, region, rebuilt = raised
    out = tmp_path / "out"
    run_tiles(LUXEMBOURG, out, *OPTIONS, *gzip)
    old = pyramid_bytes(out)
    before = mtimes(out)
    update = ("--update",) if how == "compared" else (
        "--update-region", ",".join(repr(c) for c in region))
    stdout = run_tiles(path, out, *OPTIONS, *gzip, *update)
    assert pyramid_bytes(out) == rebuilt[gzip]
    changed = sorted(name[:-len(".terrain")] for name in old
                     if name.endswith(".terrain") and old[name] != rebuilt[gzip][name])
    # A handful of the ~500 tiles: the block's at every level and their neighbours.
    assert 10 <= len(changed) < 60
    lines = listed(out / ".heightmap_updated")
    assert sorted(lines) == changed
    # In the pyramid's order: coarse levels first.
    assert [int(line.split("/")[0]) for line in lines] == \
        sorted(int(line.split("/")[0]) for line in lines)
    written, _, unchanged = reported(stdout)
    assert written == len(changed)
    after = mtimes(out)
    assert [address for address in before if after[address] != before[address]] == \
        [address for address in before if address in changed]
    # The record now holds the new terrain: a rerun resumes, keeping every tile.
    assert reported(run_tiles(path, out, *OPTIONS, *gzip))[:2] == (0, len(old) - 1)


def test_an_update_of_shards_lists_each_shards_tiles(raised, tmp_path):
    path, _, rebuilt = raised
    out = tmp_path / "out"
    for k in (1, 2, 3):
        run_tiles(LUXEMBOURG, out, *OPTIONS, "--shard", "%d/3" % k)
    old = pyramid_bytes(out)
    lines = []
    for k in (1, 2, 3):
        run_tiles(path, out, *OPTIONS, "--shard", "%d/3" % k, "--update")
        lines += listed(out / (".heightmap_updated.%d" % k))
    assert pyramid_bytes(out) == rebuilt[()]
    assert sorted(lines) == sorted(name[:-len(".terrain")] for name in old
                                   if name.endswith(".terrain") and old[name] != rebuilt[()][name])


def test_an_update_after_a_stopped_one_lists_every_tile_it_makes(raised, tmp_path):
    path, region, rebuilt = raised
    out = tmp_path / "out"
    run_tiles(LUXEMBOURG, out, *OPTIONS)
    # What an update killed part-way leaves: its marker, some tiles new.
    open(out / ".heightmap_updating", "w").close()
    refused = subprocess.run(tiles_command(LUXEMBOURG, out, *OPTIONS), capture_output=True,
                             text=True)
    assert refused.returncode == 1
    assert refused.stderr.count("\n") == 1 and "run it again with --update" in refused.stderr
    stdout = run_tiles(path, out, *OPTIONS, "--update-region", ",".join(map(repr, region)))
    written, _, unchanged = reported(stdout)
    assert len(listed(out / ".heightmap_updated")) == written + unchanged > written
    assert not os.path.exists(out / ".heightmap_updating")
    assert pyramid_bytes(out) == rebuilt[()]


@pytest.mark.parametrize("options, changed_terrain, message", [
    (("--update", "--max-zoom", 11), True, "was made with --max-zoom 12; this run has --max-zoom 11"),
    (("--update", "--gzip"), True, "was made with no --gzip; this run has --gzip"),
    (("--update-region", "6,49,7,50", "--tile-size", 32), False,
     "was made with --tile-size 16; this run has --tile-size 32"),
    ((), True, "was made from another version of the terrain"),
])
def test_a_rerun_or_update_with_other_tile_deciding_options_is_refused(raised, tmp_path, options,
                                                                       changed_terrain, message):
    path = raised[0] if changed_terrain else LUXEMBOURG
    out = tmp_path / "out"
    run_tiles(LUXEMBOURG, out, *OPTIONS)
    before = mtimes(out)
    refused = subprocess.run(tiles_command(path, out, *OPTIONS, *options),
                             capture_output=True, text=True)
    assert refused.returncode == 1
    assert refused.stderr.count("\n") == 1 and message in refused.stderr, refused.stderr
    assert mtimes(out) == before
    assert not os.path.exists(out / ".heightmap_updated")


def test_the_modules_update_is_the_tools(raised, tmp_path):
    path, region, rebuilt = raised
    out = str(tmp_path / "out")
    heightmap.tiles(LUXEMBOURG, out, tile_size=16, max_zoom=12)
    resumed = heightmap.tiles(LUXEMBOURG, out, tile_size=16, max_zoom=12)
    assert (resumed["tiles"], resumed["tiles_kept"]) == (0, resumed["tiles_in_pyramid"])
    assert sum(level["kept"] for level in resumed["levels"]) == resumed["tiles_kept"]
    updated = heightmap.tiles(path, out, tile_size=16, max_zoom=12, update_region=region)
    assert pyramid_bytes(out) == rebuilt[()]
    assert updated["updated_list"] == os.path.join(out, ".heightmap_updated")
    assert updated["tiles_listed"] == updated["tiles"] == len(listed(updated["updated_list"])) > 0
    assert updated["tiles_outside_region"] > 0
    again = heightmap.tiles(path, out, tile_size=16, max_zoom=12, update=True)
    assert (again["tiles"], again["tiles_unchanged"]) == (0, again["tiles_in_pyramid"])


@pytest.mark.parametrize("keywords, raised_type, text", [
    ({"update_region": "6,49,7,50"}, TypeError, "update_region= must be a tuple"),
    ({"update_region": (6, 49, 7)}, TypeError, "update_region= must be a tuple"),
    ({"update_region": (6, 50, 7, 49)}, ValueError, "south <= north"),
    ({"update_region": (6, 49, 7, 91)}, ValueError, "latitudes -90 to 90"),
    ({"update": 1}, TypeError, "update= must be True or False"),
])
def test_the_modules_update_keywords_are_checked_by_the_tools_rows(tmp_path, keywords,
                                                                   raised_type, text):
    with pytest.raises(raised_type, match=re.escape(text)):
        heightmap.tiles(LUXEMBOURG, str(tmp_path / "out"), **keywords)


@pytest.mark.parametrize("value", ["6,49,7", "6,49,7,50,1", "6,50,7,49", "a,49,7,50",
                                   "6,-91,7,50", "800,49,7,50"])
def test_the_tool_refuses_an_update_region_out_of_its_grammar(tmp_path, value):
    refused = subprocess.run(tiles_command(LUXEMBOURG, tmp_path / "out", "--update-region", value),
                             capture_output=True, text=True)
    assert refused.returncode == 1
    assert refused.stderr == "Invalid update region: %s (W,S,E,N in degrees, latitudes -90 to " \
        "90, S <= N)\n" % value
    assert not os.path.exists(tmp_path / "out")
