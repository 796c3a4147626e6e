#!/usr/bin/env python3
"""Times whole runs of heightmap_to_mesh against the figures of hmm and delatin.

Usage: bench/compare_meshers.py [BUILD_DIR] [--runs N] [--sizes 4097,1025,8193]
                                [--maps DIR] [--errors 0.01,0.05,0.2]
                                [--terrain own|rough|jacksboro] [--extra-args "..."]

For each map size and bound it runs `heightmap_to_mesh MAP out.glb --max-error E`
N times (default 3) and prints the median wall time, the triangle count and
the measured max error the tool reports, and the peak resident memory (the
kernel's ru_maxrss from wait4). The maps are DIR/mN.bin (default /tmp/maps),
made with the built generate_heightmap (`generate_heightmap N FILE 20`) when
missing; `--terrain rough` takes DIR/roughN.bin, a fractal map of the bench
program rough_map (seed 1, relief 600), and `--terrain jacksboro` the real USGS
DEM of matplotlib's sample data cropped to 344 x 344 (errors 1,5,20 by
default), where the peers' figures were measured on the same crop. Beside ours stand hmm's and delatin's figures, measured whole-process
on the same 4097 map on the development machine (hmm reads a 16-bit PNG of
it and may overshoot E by half a level), and the targets, each marked met or
not: no sample beyond E, triangles at most the fewest of the peers, wall time
at most half of hmm's, memory at most the grid plus 64 MiB.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

# size -> bound -> (triangles, wall seconds), median of 3 runs.
PEERS = {
    4097: {
        0.01: {"hmm": (130003, 3.03), "delatin": (129642, 5.65)},
        0.05: {"hmm": (25361, 2.18), "delatin": (25554, 3.98)},
        0.2: {"hmm": (5988, 1.19), "delatin": (6008, 2.40)},
    },
}
JACKSBORO_PEERS = {
    344: {
        1.0: {"hmm": (204300, 0.27), "delatin": (195035, 0.84)},
        5.0: {"hmm": (99422, 0.10), "delatin": (96763, 0.46)},
        20.0: {"hmm": (20693, 0.03), "delatin": (20583, 0.23)},
    },
}
JACKSBORO = "/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz"

WROTE = re.compile(r"Wrote .* \((\d+) vertices, (\d+) triangles\)")
MAX_ERROR = re.compile(r"Max error: (\S+)")


def run_tool(argv):
    """Wall time, stdout and peak RSS in bytes of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Read the pipes before reaping, so that a full pipe cannot stall the tool.
    out = process.stdout.read().decode()
    err = process.stderr.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{argv} failed with status {process.returncode}: {err.strip()}")
    return elapsed, out, usage.ru_maxrss * 1024


def ensure_map(build_dir, path, n):
    if os.path.exists(path):
        return
    generator = os.path.join(build_dir, "generate_heightmap")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    print(f"making {path} with {generator}")
    subprocess.run([generator, str(n), path, "20"], check=True, stdout=subprocess.DEVNULL)


def ensure_rough_map(build_dir, path, n):
    if os.path.exists(path):
        return
    program = os.path.join(build_dir, "bench", "rough_map")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    print(f"making {path} with {program}")
    subprocess.run([program, str(n), "1", path, "600"], check=True)


def ensure_jacksboro(path):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    script = ("import numpy, struct, sys; "
              f"e = numpy.load('{JACKSBORO}')['elevation'][:344, :344].astype('<f4'); "
              "open(sys.argv[1], 'wb').write(struct.pack('<i', 344) + e.tobytes())")
    subprocess.run(["/usr/bin/python3", "-c", script, path], check=True)


def mark(ok):
    return "met" if ok else "NOT MET"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="4097")
    parser.add_argument("--maps", default="/tmp/maps")
    parser.add_argument("--errors")
    parser.add_argument("--terrain", choices=("own", "rough", "jacksboro"), default="own")
    parser.add_argument("--extra-args", default="", help="more arguments for the tool")
    args = parser.parse_args()
    if args.terrain == "jacksboro":
        args.sizes = "344"
    errors = args.errors or ("1,5,20" if args.terrain == "jacksboro" else
                             "0.6,3,12" if args.terrain == "rough" else "0.01,0.05,0.2")
    peer_table = {"own": PEERS, "rough": {}, "jacksboro": JACKSBORO_PEERS}[args.terrain]
    tool = os.path.join(args.build_dir, "heightmap_to_mesh")
    mib = 2**20

    with tempfile.TemporaryDirectory(prefix="meshers-") as scratch:
        output = os.path.join(scratch, "out.glb")
        for n in (int(s) for s in args.sizes.split(",")):
            if args.terrain == "own":
                path = os.path.join(args.maps, f"m{n}.bin")
                ensure_map(args.build_dir, path, n)
            elif args.terrain == "rough":
                path = os.path.join(args.maps, f"rough{n}.bin")
                ensure_rough_map(args.build_dir, path, n)
            else:
                path = os.path.join(args.maps, "jacksboro344.bin")
                ensure_jacksboro(path)
            budget = 4 * n * n + 64 * mib
            for bound in (float(e) for e in errors.split(",")):
                times, peak = [], 0
                for _ in range(args.runs):
                    elapsed, out, rss = run_tool([tool, path, output, "--max-error", str(bound),
                                                  *args.extra_args.split()])
                    times.append(elapsed)
                    peak = max(peak, rss)
                wrote, measured = WROTE.search(out), MAX_ERROR.search(out)
                if not wrote or not measured:
                    sys.exit(f"unexpected output of {tool}: {out!r}")
                triangles, max_error = int(wrote.group(2)), float(measured.group(1))
                wall = statistics.median(times)
                print(f"n={n} E={bound}: {triangles} triangles, max error {max_error:.9g} "
                      f"({mark(max_error <= bound)}), {wall:.3f} s median of {args.runs}, "
                      f"peak RSS {peak / mib:.1f} MiB of {budget / mib:.1f} ({mark(peak <= budget)})")
                peers = peer_table.get(n, {}).get(bound)
                if not peers:
                    continue
                for name, (peer_triangles, peer_wall) in peers.items():
                    print(f"    {name}: {peer_triangles} triangles, {peer_wall:.2f} s")
                # Real terrain: at most 0.8 of the fewest peer triangles at the
                # finest bound, 0.65 at the coarser ones; wall time at most
                # hmm's up to 1025 a side and half of it from 4097 on.
                fewest = min(t for t, _ in peers.values())
                if args.terrain != "own":
                    fewest = int(fewest * (0.8 if bound == min(peer_table[n]) else 0.65))
                hmm_share = 0.5 if n >= 4097 else 1.0
                hmm_wall = peers["hmm"][1] * hmm_share
                print(f"    triangles <= {fewest}: {mark(triangles <= fewest)} "
                      f"({100 * (triangles / fewest - 1):+.1f}%); "
                      f"wall <= {hmm_wall:.3f} s ({hmm_share:g} x hmm): {mark(wall <= hmm_wall)}")


if __name__ == "__main__":
    main()
