#!/usr/bin/env python3
"""Peak memory of whole runs of heightmap_to_image by thread count.

Usage: bench/image_memory.py [BUILD_DIR] [--size 8193] [--threads 1,15,64,256]
                             [--outputs map.tif,map.png] [--runs 3] [--work DIR]

BUILD_DIR holds generate_heightmap and heightmap_to_image (default
build/release). Each run is `/usr/bin/time -f %M heightmap_to_image MAP OUT
--threads N`; the table gives the lowest peak resident set of the runs, in
MiB, with the wall time of that run. Every output must have the
same bytes for every thread count.
"""
import argparse
import filecmp
import os
import subprocess
import sys
import tempfile
import time

EXTRA = {"shade.png": ["--shade"], "normals.png": ["--normals"]}


def peak(tool, source, output, threads):
    if os.path.exists(output):
        os.remove(output)
    argv = [tool, source, output, "--threads", str(threads), "--quiet"]
    argv += EXTRA.get(os.path.basename(output), [])
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=False)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed: {result.stderr}")
    return int(result.stderr.strip().splitlines()[-1]) / 1024, wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--size", type=int, default=8193)
    parser.add_argument("--threads", default="1,15,64,256")
    parser.add_argument("--outputs", default="map.tif,map.png")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work")
    args = parser.parse_args()
    tool = os.path.join(args.build, "heightmap_to_image")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        source = os.path.join(work, f"map{args.size}.bin")
        subprocess.run([os.path.join(args.build, "generate_heightmap"), str(args.size), source,
                        "20"], check=True, stdout=subprocess.DEVNULL)
        threads = [int(t) for t in args.threads.split(",")]
        print("| output | " + " | ".join(f"{t} threads" for t in threads) + " |")
        print("|---" * (len(threads) + 1) + "|")
        for name in args.outputs.split(","):
            cells = []
            first = None
            for t in threads:
                output = os.path.join(work, f"{t}-{name}")
                runs = [peak(tool, source, output, t) for _ in range(args.runs)]
                mebibytes, wall = min(runs)
                cells.append(f"{mebibytes:.0f} MiB, {wall:.2f} s")
                if first is None:
                    first = output
                elif not filecmp.cmp(first, output, shallow=False):
                    sys.exit(f"{name}: {t} threads wrote other bytes than {threads[0]}")
            print(f"| `{name}` | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
