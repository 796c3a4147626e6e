#!/usr/bin/env python3
"""heightmap.mesh against the whole heightmap_to_mesh run for the same map.

Usage: bench/python_vs_tool.py [BUILD_DIR] [--module-dir DIR] [--size 4097] [--runs 5]

For the generator's map (amplitude 20) at the default bound, E = 0.01 and
E = 0 (the full grid): the tool's wall time, reading the heightmap file and
writing the .glb, against heightmap.mesh on the array in this process (the
array's copy, the mesh, the model and its numpy arrays), medians of the
runs, taken in turn. Target: heightmap.mesh no slower than the tool. --module-dir takes the
module from elsewhere (an older build), the tool still from BUILD_DIR.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def interleaved_medians(first, second, runs):
    """Runs the two in turn, so that both see the same load of a shared
    machine; returns their medians."""
    times = ([], [])
    for _ in range(runs):
        for work, spent in zip((first, second), times):
            start = time.perf_counter()
            work()
            spent.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--module-dir")
    parser.add_argument("--size", type=int, default=4097)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir or os.path.join(args.build_dir, "python"))
    import heightmap

    heights = heightmap.generate(args.size, 20.0)
    tool = os.path.join(args.build_dir, "heightmap_to_mesh")
    with tempfile.TemporaryDirectory(prefix="python-vs-tool-") as scratch:
        source, out = os.path.join(scratch, "map.bin"), os.path.join(scratch, "out.glb")
        heightmap.write(source, heights)
        for error in (None, 0.01, 0.0):
            flags = [] if error is None else ["--max-error", str(error)]
            options = {} if error is None else {"max_error": error}
            mesh = heightmap.mesh(heights, **options)
            tool_time, module_time = interleaved_medians(
                lambda: subprocess.run([tool, source, out, *flags], check=True,
                                       capture_output=True),
                lambda: heightmap.mesh(heights, **options), args.runs)
            ratio = module_time / tool_time
            print(f"n={args.size} E={'default' if error is None else error}: "
                  f"{len(mesh.triangles)} triangles; tool {tool_time:.3f} s, "
                  f"heightmap.mesh {module_time:.3f} s = {ratio:.2f} x "
                  f"({'met' if ratio <= 1.0 else 'NOT MET'}), median of {args.runs}")
            del mesh


if __name__ == "__main__":
    main()
