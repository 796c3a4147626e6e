#!/usr/bin/env python3
"""Times whole runs of heightmap_to_image on one core and on several, and the
GeoTIFF against gdal_translate on the same cores.

Usage: bench/compare_images.py [BUILD_DIR] [--size 16385] [--cores 0-7]
                               [--threads 8] [--runs 3] [--work DIR]

BUILD_DIR holds generate_heightmap and heightmap_to_image (default
build/release). Every command runs under `taskset -c CORES`. It prints the
median wall time of each command over the runs and:
- `.tif` with --threads THREADS against `gdal_translate -co COMPRESS=DEFLATE
  -co PREDICTOR=3 -co ZLEVEL=1 -co TILED=YES -co NUM_THREADS=ALL_CPUS` from an
  uncompressed float GeoTIFF of the same map (target: at most 0.6 x);
- `.png`, `--shade` and `--normals` with --threads THREADS against
  --threads 1 (target: at most 0.35 x);
and checks that every output has the same bytes for both thread counts.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, output, cores, runs):
    times = []
    for _ in range(runs):
        if os.path.exists(output):
            os.remove(output)
        start = time.perf_counter()
        result = subprocess.run(["taskset", "-c", cores] + argv, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, check=False)
        times.append(time.perf_counter() - start)
        if result.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed: {result.stderr}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--size", type=int, default=16385)
    parser.add_argument("--cores", default="0-7")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=None, help="scratch directory (default: a temporary one)")
    args = parser.parse_args()

    generator = os.path.join(args.build, "generate_heightmap")
    tool = os.path.join(args.build, "heightmap_to_image")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        path = lambda name: os.path.join(work, name)
        subprocess.run([generator, str(args.size), path("map.bin")], check=True,
                       stdout=subprocess.DEVNULL)
        # GDAL's input: the same heights, uncompressed.
        subprocess.run([tool, path("map.bin"), path("source.tif")], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["gdal_translate", "-q", "-co", "COMPRESS=NONE", path("source.tif"),
                        path("plain.tif")], check=True)
        os.remove(path("source.tif"))

        print(f"map {args.size} x {args.size}, taskset -c {args.cores}, median of {args.runs}")
        gdal = ["gdal_translate", "-q", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=3", "-co",
                "ZLEVEL=1", "-co", "TILED=YES", "-co", "NUM_THREADS=ALL_CPUS", path("plain.tif"),
                path("gdal.tif")]
        gdal_time = timed(gdal, path("gdal.tif"), args.cores, args.runs)
        gdal_bytes = os.path.getsize(path("gdal.tif"))
        print(f"{'gdal_translate (deflate, predictor 3, level 1, tiled, ALL_CPUS)':64}"
              f" {gdal_time:7.2f} s  {gdal_bytes:>12} bytes")

        cases = [("map.tif", []), ("map.png", []), ("shade.png", ["--shade"]),
                 ("normals.png", ["--normals"])]
        failed = False
        for name, options in cases:
            times = {}
            for threads in (1, args.threads):
                output = path(f"{threads}_{name}")
                argv = [tool, path("map.bin"), output] + options + ["--threads", str(threads)]
                times[threads] = timed(argv, output, args.cores, args.runs)
            same = filecmp.cmp(path(f"1_{name}"), path(f"{args.threads}_{name}"), shallow=False)
            failed = failed or not same
            size = os.path.getsize(path(f"1_{name}"))
            label = " ".join([name.split(".")[1]] + options)
            line = (f"{label:16} 1 thread {times[1]:7.2f} s, {args.threads} threads"
                    f" {times[args.threads]:7.2f} s: {times[args.threads] / times[1]:.2f} x")
            if name.endswith(".tif"):
                line += f", {times[args.threads] / gdal_time:.2f} x gdal_translate"
            print(f"{line}  {size:>12} bytes, {'same bytes' if same else 'BYTES DIFFER'}")
            for threads in (1, args.threads):
                os.remove(path(f"{threads}_{name}"))
        if failed:
            sys.exit("the output depends on the thread count")


if __name__ == "__main__":
    main()
