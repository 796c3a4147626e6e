#!/usr/bin/env python3
"""heightmap_to_tiles's pyramids streamed by 3d-tiles-renderer's
QuantizedMeshPlugin in headless Chromium (tests/js/tiles_renderer_client.mjs),
the camera flown down to the finest level: no request fails, goes past
maxzoom or asks for a tile the pyramid lacks. Luxembourg's SRTM (its border
ragged with nodata) with metadata every 3 levels and without metadata,
Fiji across 180 degrees with metadata every 2, and the Jacksboro DEM with the
default.

Usage: /usr/bin/python3 tests/tiles_renderer_terrain.py --tool PATH --node PATH
           --client PATH --work DIR [--chromium PATH]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terrain_fixtures  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def run_case(options, name, terrain, tool_args):
    out = os.path.join(options.work, name)
    shutil.rmtree(out, ignore_errors=True)
    tiler = subprocess.run([options.tool, terrain, out, "--quiet", *tool_args],
                           capture_output=True, text=True)
    if tiler.returncode != 0:
        sys.stdout.write(tiler.stdout + tiler.stderr)
        print(f"FAILED: {name}: heightmap_to_tiles exited {tiler.returncode}")
        return False
    client = subprocess.run([options.node, options.client, "--tiles", out, "--chromium", options.chromium],
                            capture_output=True, text=True)
    sys.stderr.write(client.stderr)
    if client.returncode != 0:
        sys.stdout.write(client.stdout)
        print(f"FAILED: {name}: tiles_renderer_client exited {client.returncode}")
        return False
    seen = json.loads(client.stdout)
    print(f"ok: {name}: down to level {seen['maxZoom']}, tile requests by level {seen['requests']}")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    terrain_fixtures.real_dems(options.work)
    luxembourg = os.path.join(DATA, "luxembourg.tif")
    cases = [
        ("coast", luxembourg, ["--tile-size", "64", "--metadata-availability", "3"]),
        ("coast_without_metadata", luxembourg, ["--tile-size", "64", "--metadata-availability", "0"]),
        ("antimeridian", os.path.join(DATA, "etopo5_fiji.tif"),
         ["--tile-size", "32", "--max-zoom", "8", "--metadata-availability", "2"]),
        ("jacksboro", os.path.join(options.work, "jacksboro.tif"), []),
    ]
    results = [run_case(options, *case) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
