#!/usr/bin/env python3
"""Times whole runs of generate_heightmap against write_floor, interleaved.

Usage: bench/compare_floor.py [BUILD_DIR] [--runs N] [--sizes 4096,8192]

For each size it runs the tool (`generate_heightmap N file 10`) and the floor
(`write_floor N file`) alternately, removing the output before every run so
that neither pays for truncating the other's file. It prints the median wall
time of each, the median of the per-pair ratios tool/floor, and the peak
resident memory of each (the kernel's ru_maxrss from wait4) against the
budget 4*n*n + 8 MiB.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed_run(argv, output):
    if os.path.exists(output):
        os.remove(output)
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return elapsed, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--sizes", default="4096,8192")
    args = parser.parse_args()
    tool = os.path.join(args.build_dir, "generate_heightmap")
    floor = os.path.join(args.build_dir, "bench", "write_floor")

    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix="bench-") as scratch:
        output = os.path.join(scratch, "map.bin")
        for n in (int(s) for s in args.sizes.split(",")):
            tool_times, floor_times, ratios = [], [], []
            tool_rss = floor_rss = 0
            for _ in range(args.runs):
                t, tool_peak = timed_run([tool, str(n), output, "10"], output)
                f, floor_peak = timed_run([floor, str(n), output], output)
                tool_times.append(t)
                floor_times.append(f)
                ratios.append(t / f)
                tool_rss = max(tool_rss, tool_peak)
                floor_rss = max(floor_rss, floor_peak)
            budget = 4 * n * n + 8 * 2**20
            mib = 2**20
            print(f"n={n}: tool {statistics.median(tool_times) * 1e3:.1f} ms, "
                  f"floor {statistics.median(floor_times) * 1e3:.1f} ms, "
                  f"median ratio {statistics.median(ratios):.3f} ({args.runs} interleaved pairs)")
            print(f"n={n}: peak RSS tool {tool_rss / mib:.1f} MiB, floor {floor_rss / mib:.1f} MiB, "
                  f"budget {budget / mib:.1f} MiB ({'within' if tool_rss <= budget else 'OVER'})")


if __name__ == "__main__":
    main()
