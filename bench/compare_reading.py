#!/usr/bin/env python3
"""Times reading and meshing a map from a GeoTIFF against the same map from
a heightmap file, as whole processes.

Usage: /usr/bin/python3 bench/compare_reading.py [BUILD_DIR] [--size 8193] [--runs 3]

It writes `generate_heightmap SIZE` and the same samples as a tiled (256 x 256)
uncompressed float32 GeoTIFF, then runs, alternately and RUNS times each,
bench/read_terrain (readTerrain alone) and heightmap_to_mesh (read and mesh)
on both files under /usr/bin/time -v. It prints the median wall time and the
largest peak resident memory of each, against the grid plus 64 MiB for the
read and against the heightmap file's run plus 64 MiB for the mesher, and
the ratios GeoTIFF / heightmap file. A heightmap_to_mesh that does not read the
GeoTIFF yet is reported as such, its row left out. Last, read_terrain on the
GeoTIFF on 1 thread and on every core: both times, and whether both give the
same checksum of the samples.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from osgeo import gdal

gdal.UseExceptions()


def timed(argv):
    """Wall seconds and peak resident bytes of one run, or None if it failed."""
    run = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        return None
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", run.stderr)
    hours, minutes, seconds = wall.groups()
    elapsed = int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    return elapsed, peak * 1024


def write_geotiff(heightmap, path):
    with open(heightmap, "rb") as f:
        n = int.from_bytes(f.read(4), "little")
    samples = np.memmap(heightmap, dtype="<f4", mode="r", offset=4, shape=(n, n))
    ds = gdal.GetDriverByName("GTiff").Create(path, n, n, 1, gdal.GDT_Float32,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256",
                                               "COMPRESS=NONE", "BIGTIFF=YES"])
    band = ds.GetRasterBand(1)
    for top in range(0, n, 1024):
        band.WriteArray(np.asarray(samples[top:top + 1024]), 0, top)
    ds = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--size", type=int, default=8193)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    generate = os.path.join(args.build_dir, "generate_heightmap")
    mesh = os.path.join(args.build_dir, "heightmap_to_mesh")
    read = os.path.join(args.build_dir, "bench", "read_terrain")
    budget = 4 * args.size * args.size + (64 << 20)

    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix="bench-") as scratch:
        heightmap = os.path.join(scratch, "map.bin")
        geotiff = os.path.join(scratch, "map.tif")
        output = os.path.join(scratch, "map.glb")
        subprocess.run([generate, str(args.size), heightmap], check=True, stdout=subprocess.DEVNULL)
        write_geotiff(heightmap, geotiff)
        print(f"{args.size} x {args.size}, median of {args.runs}; budget grid + 64 MiB = "
              f"{budget / 2**20:.0f} MiB")
        for label, program in (("read_terrain", [read]), ("heightmap_to_mesh", [mesh])):
            results = {"heightmap file": [], "GeoTIFF": []}
            for _ in range(args.runs):
                for kind, source in (("heightmap file", heightmap), ("GeoTIFF", geotiff)):
                    argv = program + [source] + ([output] if label == "heightmap_to_mesh" else [])
                    results[kind].append(timed(argv))
            medians = {}
            limit = budget
            for kind, runs in results.items():
                if None in runs:
                    print(f"{label:18} {kind:15} fails: it does not read this input yet")
                    continue
                medians[kind] = statistics.median(t for t, _ in runs)
                peak = max(p for _, p in runs)
                print(f"{label:18} {kind:15} {medians[kind]:8.2f} s  peak {peak / 2**20:7.0f} MiB "
                      f"({'within' if peak <= limit else 'over'} {limit / 2**20:.0f} MiB)")
                # The mesher's own memory comes on top of the grid: the GeoTIFF
                # run may take 64 MiB more than the heightmap file's.
                if label == "heightmap_to_mesh":
                    limit = peak + (64 << 20)
            if len(medians) == 2:
                print(f"{label:18} GeoTIFF / heightmap file: "
                      f"{medians['GeoTIFF'] / medians['heightmap file']:.2f}")
        sums = {}
        for threads in ("1", "0"):
            runs = [timed([read, geotiff, threads]) for _ in range(args.runs)]
            sums[threads] = subprocess.run([read, geotiff, threads], check=True, capture_output=True,
                                           text=True).stdout
            name = "1 thread" if threads == "1" else "every core"
            print(f"read_terrain       GeoTIFF {name:10} {statistics.median(t for t, _ in runs):5.2f} s  "
                  f"peak {max(p for _, p in runs) / 2**20:7.0f} MiB")
        print("read_terrain       GeoTIFF, 1 thread against every core: "
              + ("the same samples" if sums["1"] == sums["0"] else "DIFFERENT samples"))


if __name__ == "__main__":
    sys.exit(main())
