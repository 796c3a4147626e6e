#!/usr/bin/env python3
"""The Python module against the library it wraps.

Usage: bench/python_mesh.py [BUILD_DIR] [--size 4097] [--error 0.01] [--runs 3]

1. heightmap.mesh on the generator's map (amplitude 20) against the
   library's own time for the same mesh (bench program mesh_model_time, the
   same buildTerrainModel call), median of the runs: the binding's cost is the
   one copy of the array into the terrain (the mesh's arrays are views of its
   model); target at most 1.05 x. bench/python_vs_tool.py compares with the
   whole tool.
2. Two meshes in two Python threads against the same two one after the
   other: the GIL is released while the library works, so together they take
   clearly less wall time.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def median_time(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--size", type=int, default=4097)
    parser.add_argument("--error", type=float, default=0.01)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    import heightmap

    heights = heightmap.generate(args.size, 20.0)
    with tempfile.TemporaryDirectory(prefix="python-mesh-") as scratch:
        path = os.path.join(scratch, "map.bin")
        heightmap.write(path, heights)
        out = subprocess.run([os.path.join(args.build_dir, "bench", "mesh_model_time"), path,
                              str(args.error), str(args.runs)],
                             check=True, capture_output=True, text=True).stdout.split()
        library, library_triangles = float(out[0]), int(out[1])

    mesh = heightmap.mesh(heights, max_error=args.error)
    assert len(mesh.triangles) == library_triangles, (len(mesh.triangles), library_triangles)
    python = median_time(lambda: heightmap.mesh(heights, max_error=args.error), args.runs)
    ratio = python / library
    print(f"n={args.size} E={args.error}: {library_triangles} triangles; library {library:.3f} s, "
          f"heightmap.mesh {python:.3f} s = {ratio:.3f} x "
          f"({'met' if ratio <= 1.05 else 'NOT MET'}: at most 1.05 x), median of {args.runs}")

    second = heightmap.generate(args.size, 35.0)
    one_after_the_other = median_time(
        lambda: (heightmap.mesh(heights, max_error=args.error),
                 heightmap.mesh(second, max_error=args.error)), args.runs)

    def together():
        threads = [threading.Thread(target=heightmap.mesh, args=(m,),
                                    kwargs={"max_error": args.error}) for m in (heights, second)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    in_two_threads = median_time(together, args.runs)
    print(f"two meshes: one after the other {one_after_the_other:.3f} s, in two Python threads "
          f"{in_two_threads:.3f} s = {in_two_threads / one_after_the_other:.2f} x")


if __name__ == "__main__":
    main()
