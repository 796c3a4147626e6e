#!/usr/bin/env python3
"""Times heightmap_to_mesh on maps with holes against the same maps without.

Usage: bench/compare_holes.py [BUILD_DIR] [--runs N] [--maps DIR] [--threads 1,CORES]

Each map is written as a float32 GeoTIFF in UTM (EPSG:32617, 10 m) twice: as
it is, and as an island, nodata (-9999) outside a circle that leaves a tenth
of the map's side free at each edge, with a round lake inside. The maps: the
generator's 4097 map (`generate_heightmap 4097 FILE 20`), the bench program
rough_map's fractal 4097 map at E = 0.5 and 2049 normal noise with a single
NaN sample (a hole of one sample, the mesher's worst case for a grid of
spikes). Prints the median wall time and peak RSS of N runs (default 3) for
each thread count (default one and every core) and the ratio with holes to
without; the target is at most 1.5 on more than one thread.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()


def write_tif(path, heights, nodata=None):
    rows, cols = heights.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal.GDT_Float32,
                                              ["TILED=YES"])
    ds.SetGeoTransform([500000, 10, 0, 4000000, 0, -10])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32617)
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(heights)
    ds = None


def island(heights):
    rows, cols = heights.shape
    y, x = np.mgrid[:rows, :cols]
    r2 = (y - rows // 2) ** 2 + (x - cols // 2) ** 2
    out = heights.copy()
    outer = (0.4 * min(rows, cols)) ** 2
    lake = (0.08 * min(rows, cols)) ** 2
    out[(r2 > outer) | (r2 < lake)] = -9999
    return out


def heightmap_file(path):
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(4), "little")
        return np.frombuffer(f.read(), dtype="<f4").reshape(size, size)


def maps(build, folder):
    """(name, plain tif, holes tif, extra args) for each map, made when missing."""
    os.makedirs(folder, exist_ok=True)
    own = os.path.join(folder, "m4097.bin")
    if not os.path.exists(own):
        subprocess.run([os.path.join(build, "generate_heightmap"), "4097", own, "20"],
                       check=True, stdout=subprocess.DEVNULL)
    rough = os.path.join(folder, "rough4097.bin")
    if not os.path.exists(rough):
        subprocess.run([os.path.join(build, "bench", "rough_map"), "4097", "1", rough],
                       check=True, stdout=subprocess.DEVNULL)
    result = []
    for name, source, args in (("own 4097", own, []), ("rough 4097", rough, ["--max-error", "0.5"])):
        plain = os.path.join(folder, name.replace(" ", "_") + ".tif")
        holes = os.path.join(folder, name.replace(" ", "_") + "_island.tif")
        if not (os.path.exists(plain) and os.path.exists(holes)):
            heights = heightmap_file(source)
            write_tif(plain, heights)
            write_tif(holes, island(heights), -9999)
        result.append((name, plain, holes, args))
    plain = os.path.join(folder, "noise2049.tif")
    holes = os.path.join(folder, "noise2049_nan.tif")
    if not (os.path.exists(plain) and os.path.exists(holes)):
        noise = np.random.default_rng(5).standard_normal((2049, 2049)).astype(np.float32)
        write_tif(plain, noise)
        noise[1000, 1000] = np.nan
        write_tif(holes, noise)
    result.append(("normal noise 2049, one NaN", plain, holes, []))
    return result


def run(argv):
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = process.stderr.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed: {err}")
    return time.perf_counter() - start, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--maps", default="/tmp/maps")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--make-maps", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_maps:
        maps(args.build_dir, args.maps)
        return
    # The maps are made in a process of their own: a child forked from this
    # one would start its peak RSS from this one's.
    subprocess.run([sys.executable, __file__, args.build_dir, "--maps", args.maps, "--make-maps"],
                   check=True)
    tool = os.path.join(args.build_dir, "heightmap_to_mesh")
    out = os.path.join(args.maps, "holes_out.glb")
    for name, plain, holes, extra in maps(args.build_dir, args.maps):
        for threads in (int(t) for t in args.threads.split(",")):
            figures = []
            for path in (plain, holes):
                runs = [run([tool, path, out, "--threads", str(threads), *extra])
                        for _ in range(args.runs)]
                figures.append((statistics.median(r[0] for r in runs),
                                max(r[1] for r in runs) / 2**20))
            (t0, m0), (t1, m1) = figures
            target = "" if threads == 1 else f" ({'met' if t1 / t0 <= 1.5 else 'NOT MET'})"
            print(f"{name}, {threads} threads: {t0:.3f} s ({m0:.0f} MiB) without holes, "
                  f"{t1:.3f} s ({m1:.0f} MiB) with: {t1 / t0:.2f} x{target}")


if __name__ == "__main__":
    main()
