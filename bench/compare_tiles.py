#!/usr/bin/env python3
"""Times whole runs of heightmap_to_tiles against gdalwarp and heightmap_to_mesh.

Usage: bench/compare_tiles.py [BUILD_DIR] [--runs N] [--work DIR] [--cores 0-7]
                              [--threads 8] [--height-scale 100] [--mosaic-runs N]
                              [--small-runs N] [--skip-mesh] [--skip-mosaic]

The terrain is the generator's 8193 map (`generate_heightmap 8193 MAP 20`) at
10 m in WGS 84 / UTM 33N as a tiled float32 GeoTIFF without overviews
(bench/utm_terrain.py, heights times HEIGHT_SCALE: 100 gives 3.9 km of
relief), made in DIR (default /tmp/tilebench) when missing. Every run is
pinned to the same cores (`taskset -c CORES`), and wall time and peak
resident memory (the kernel's ru_maxrss from wait4) are those of the whole
process.

1. The whole pyramid to the default max zoom L (`heightmap_to_tiles DEM OUT
   --threads 8`) against `gdalwarp -t_srs EPSG:4326 -r bilinear -et 0 -multi
   -wo NUM_THREADS=8 -tr S S` of the DEM, S = 180 / 2^L / 256 degrees, run in
   turn N times (default 3), medians. Targets: the tiler at most 1.0 times
   gdalwarp's time and at least 30 M grid samples a second (tiles x 257^2).
   The same for a small DEM, the generator's 111 map at 10 m (`--small-runs`
   runs, default 5), where the start dominates: at most 2 times gdalwarp's.
2. The triangles of level L against `heightmap_to_mesh GRID OUT.glb
   --max-error E_L`, E_L = 77067.34 / 2^L m, GRID being level L's whole grid
   (the samples of its tiles, edges shared, warped as one raster with
   `gdalwarp -r bilinear -et 0`). Target: at most 1.15 times the mesher's.
   The same again on a crop without the fill's cliffs: the DEM warped to
   EPSG:4326 over the level's tiles that lie wholly inside it (`--max-zoom
   L`), where every tile holds terrain only.
3. A 4 x 4 mosaic of the DEM (16 VRTs of the one file with shifted origins
   under one gdalbuildvrt VRT, 32772 x 32772 samples), the whole pyramid:
   peak memory at most 1 GiB and at most 1.25 times the single DEM's.
"""
import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WROTE = re.compile(r"Wrote .* \((\d+) tiles.*levels 0 to (\d+)\)")
LEVEL = re.compile(r"Level (\d+): (\d+) tiles?, (\d+) triangles, max error (\S+) m \(bound (\S+) m\)")
MESH_WROTE = re.compile(r"Wrote .* \((\d+) vertices, (\d+) triangles\)")
MIB = 2**20


def run(argv, cores):
    """Wall time, stdout and peak RSS in bytes of one whole run on `cores`."""
    argv = ["taskset", "-c", cores, *argv]
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Read the pipes before reaping, so that a full pipe cannot stall the tool.
    out = process.stdout.read().decode()
    err = process.stderr.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed: {err.strip()}")
    return elapsed, out, usage.ru_maxrss * 1024


def mark(ok):
    return "met" if ok else "NOT MET"


def ensure_dem(build_dir, work, scale, size=8193):
    heightmap = os.path.join(work, f"m{size}.bin")
    if not os.path.exists(heightmap):
        subprocess.run([os.path.join(build_dir, "generate_heightmap"), str(size), heightmap, "20"],
                       check=True, stdout=subprocess.DEVNULL)
    dem = os.path.join(work, f"dem_x{scale:g}.tif" if size == 8193 else f"dem{size}_x{scale:g}.tif")
    if not os.path.exists(dem):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "utm_terrain.py"), heightmap, "10", dem,
                        str(scale)], check=True)
    return dem


def ensure_mosaic(dem, work):
    """4 x 4 copies of the DEM side by side: VRTs of the one file, no copy on disk."""
    folder = os.path.join(work, "mosaic_" + os.path.splitext(os.path.basename(dem))[0])
    mosaic = folder + ".vrt"
    if os.path.exists(mosaic):
        return mosaic
    os.makedirs(folder, exist_ok=True)
    side = 8193 * 10
    parts = []
    for i in range(4):
        for j in range(4):
            x, y = 400000 + j * side, 5200000 - i * side
            part = os.path.join(folder, f"part{i}{j}.vrt")
            subprocess.run(["gdal_translate", "-q", "-of", "VRT", "-a_ullr", str(x), str(y), str(x + side),
                            str(y - side), os.path.abspath(dem), part], check=True)
            parts.append(part)
    subprocess.run(["gdalbuildvrt", "-q", mosaic, *parts], check=True)
    return mosaic


def pyramid_report(out):
    wrote = WROTE.search(out)
    if not wrote:
        sys.exit(f"unexpected output of heightmap_to_tiles: {out!r}")
    levels = [(int(m[0]), int(m[1]), int(m[2]), float(m[3]), float(m[4])) for m in LEVEL.findall(out)]
    return int(wrote.group(1)), int(wrote.group(2)), levels


def tile_runs(tool, terrain, output, args, runs):
    times, peaks, out = [], [], ""
    for _ in range(runs):
        shutil.rmtree(output, ignore_errors=True)
        elapsed, out, peak = run([tool, terrain, output, "--threads", str(args.threads), "--quiet"], args.cores)
        times.append(elapsed)
        peaks.append(peak)
    return times, peaks, out


def print_levels(levels):
    for level, tiles, triangles, error, bound in levels:
        over = "" if error <= bound else "  ABOVE THE BOUND"
        print(f"    level {level:2}: {tiles:6} tiles, {triangles:9} triangles, max error {error:.6g} m "
              f"(bound {bound:.6g} m){over}")


def level_grid(output, level, tile_size=256):
    """gdalwarp's -te and -ts for the level's tiles as one raster: pixel centres on the samples."""
    with open(os.path.join(output, "layer.json")) as file:
        ranges = json.load(file)["available"][level]
    x0, x1 = min(r["startX"] for r in ranges), max(r["endX"] for r in ranges)
    y0, y1 = min(r["startY"] for r in ranges), max(r["endY"] for r in ranges)
    s = 180.0 / 2**level
    step = s / tile_size
    west, east = -180.0 + x0 * s - step / 2, -180.0 + (x1 + 1) * s + step / 2
    south, north = -90.0 + y0 * s - step / 2, -90.0 + (y1 + 1) * s + step / 2
    across, down = (x1 - x0 + 1) * tile_size + 1, (y1 - y0 + 1) * tile_size + 1
    return ["-te", repr(west), repr(south), repr(east), repr(north), "-ts", str(across), str(down)]


def compare_inner(tiler, mesher, tiles_out, level, dem, args):
    """Item 2 on the level's tiles wholly inside the DEM: no cliff down to the fill."""
    with open(os.path.join(tiles_out, "layer.json")) as file:
        west, south, east, north = json.load(file)["bounds"]
    # The UTM square's footprint leans: keep clear of its slanted sides.
    margin_x, margin_y = 0.07 * (east - west), 0.07 * (north - south)
    s = 180.0 / 2**level
    x0, x1 = math.ceil((west + margin_x + 180) / s), math.floor((east - margin_x + 180) / s)
    y0, y1 = math.ceil((south + margin_y + 90) / s), math.floor((north - margin_y + 90) / s)
    crop = os.path.join(args.work, f"inner_level{level}.tif")
    run(["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-et", "0", "-multi",
         "-wo", f"NUM_THREADS={args.threads}", "-co", "TILED=YES",
         "-te", repr(-180 + x0 * s), repr(-90 + y0 * s), repr(-180 + x1 * s), repr(-90 + y1 * s),
         "-ts", str((x1 - x0) * 256), str((y1 - y0) * 256), dem, crop], args.cores)
    output = os.path.join(args.work, "inner_tiles")
    shutil.rmtree(output, ignore_errors=True)
    _, out, _ = run([tiler, crop, output, "--threads", str(args.threads), "--quiet", "--max-zoom", str(level)],
                    args.cores)
    _, _, levels = pyramid_report(out)
    grid = os.path.join(args.work, f"inner_level{level}_grid.tif")
    run(["gdalwarp", "-q", "-overwrite", "-r", "bilinear", "-et", "0", *level_grid(output, level), crop, grid],
        args.cores)
    bound = 77067.34 / 2**level
    _, out, _ = run([mesher, grid, os.path.join(args.work, "inner.glb"), "--max-error", repr(bound)], args.cores)
    mesh_triangles = int(MESH_WROTE.search(out).group(2))
    _, _, triangles, error, _ = levels[level]
    print(f"   without cliffs ({x1 - x0} x {y1 - y0} tiles wholly inside): {triangles} triangles, max error "
          f"{error:.6g} m; heightmap_to_mesh {mesh_triangles}: ratio {triangles / mesh_triangles:.3f} "
          f"(<= 1.15: {mark(triangles <= 1.15 * mesh_triangles)})")


def against_gdalwarp(tiler, dem, tiles_out, warped, args, runs):
    """Medians of the pyramid and of gdalwarp to its finest level's cell size, run in turn."""
    _, _, out = tile_runs(tiler, dem, tiles_out, args, 1)
    _, max_zoom, _ = pyramid_report(out)
    step = 180.0 / 2**max_zoom / 256
    warp = ["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-et", "0", "-multi",
            "-wo", f"NUM_THREADS={args.threads}", "-tr", repr(step), repr(step), dem, warped]
    tile_times, tile_peaks, warp_times, warp_peaks = [], [], [], []
    for _ in range(runs):
        times, peaks, out = tile_runs(tiler, dem, tiles_out, args, 1)
        tile_times += times
        tile_peaks += peaks
        elapsed, _, peak = run(warp, args.cores)
        warp_times.append(elapsed)
        warp_peaks.append(peak)
    return step, out, tile_times, tile_peaks, warp_times, warp_peaks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build/bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/tilebench")
    parser.add_argument("--cores", default="0-7")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--height-scale", type=float, default=100.0)
    parser.add_argument("--mosaic-runs", type=int, default=1)
    parser.add_argument("--small-runs", type=int, default=5)
    parser.add_argument("--skip-mesh", action="store_true")
    parser.add_argument("--skip-mosaic", action="store_true")
    args = parser.parse_args()
    tiler = os.path.join(args.build_dir, "heightmap_to_tiles")
    mesher = os.path.join(args.build_dir, "heightmap_to_mesh")
    os.makedirs(args.work, exist_ok=True)
    dem = ensure_dem(args.build_dir, args.work, args.height_scale)
    tiles_out = os.path.join(args.work, "tiles")
    warped = os.path.join(args.work, "warped.tif")

    # The default max zoom first, for gdalwarp's cell size.
    step, out, tile_times, tile_peaks, warp_times, warp_peaks = against_gdalwarp(
        tiler, dem, tiles_out, warped, args, args.runs)
    written, max_zoom, levels = pyramid_report(out)
    tile_wall, warp_wall = statistics.median(tile_times), statistics.median(warp_times)
    rate = written * 257**2 / tile_wall
    single_peak = max(tile_peaks)
    print(f"DEM {dem}: 8193 x 8193 at 10 m, EPSG:32633, heights x {args.height_scale:g}; "
          f"cores {args.cores}, {args.threads} threads, median of {args.runs}")
    print(f"1. heightmap_to_tiles: {written} tiles, levels 0 to {max_zoom}, {tile_wall:.2f} s "
          f"(runs {', '.join(f'{t:.2f}' for t in tile_times)}), peak {single_peak / MIB:.0f} MiB")
    print_levels(levels)
    print(f"   gdalwarp -tr {step!r}: {warp_wall:.2f} s (runs {', '.join(f'{t:.2f}' for t in warp_times)}), "
          f"peak {max(warp_peaks) / MIB:.0f} MiB")
    print(f"   ratio {tile_wall / warp_wall:.2f} (<= 1.0: {mark(tile_wall <= warp_wall)}); "
          f"{rate / 1e6:.1f} M grid samples/s (>= 30 M: {mark(rate >= 30e6)})")
    small = ensure_dem(args.build_dir, args.work, args.height_scale, 111)
    step, out, tile_times, _, warp_times, _ = against_gdalwarp(
        tiler, small, os.path.join(args.work, "small_tiles"), os.path.join(args.work, "small_warped.tif"), args,
        args.small_runs)
    written, max_zoom, _ = pyramid_report(out)
    tile_wall, warp_wall = statistics.median(tile_times), statistics.median(warp_times)
    print(f"   small DEM {small} (111 x 111): {written} tiles, levels 0 to {max_zoom}, {tile_wall:.3f} s "
          f"(runs {', '.join(f'{t:.3f}' for t in tile_times)}); gdalwarp -tr {step!r}: {warp_wall:.3f} s "
          f"(runs {', '.join(f'{t:.3f}' for t in warp_times)}); ratio {tile_wall / warp_wall:.2f} "
          f"(<= 2: {mark(tile_wall <= 2 * warp_wall)})")

    if not args.skip_mesh:
        grid = os.path.join(args.work, f"level{max_zoom}_grid.tif")
        run(["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-et", "0", "-multi",
             "-wo", f"NUM_THREADS={args.threads}", *level_grid(tiles_out, max_zoom), dem, grid], args.cores)
        bound = 77067.34 / 2**max_zoom
        elapsed, out, peak = run([mesher, grid, os.path.join(args.work, "grid.glb"), "--max-error",
                                  repr(bound)], args.cores)
        wrote = MESH_WROTE.search(out)
        if not wrote:
            sys.exit(f"unexpected output of heightmap_to_mesh: {out!r}")
        mesh_triangles = int(wrote.group(2))
        tile_triangles = levels[max_zoom][2]
        print(f"2. level {max_zoom}: {tile_triangles} triangles in {levels[max_zoom][1]} tiles; "
              f"heightmap_to_mesh on its grid at E = {bound:.6g} m: {mesh_triangles} triangles "
              f"({elapsed:.2f} s, {peak / MIB:.0f} MiB)")
        ratio = tile_triangles / mesh_triangles
        print(f"   ratio {ratio:.3f} (<= 1.15: {mark(ratio <= 1.15)})")
        compare_inner(tiler, mesher, tiles_out, max_zoom, dem, args)

    if not args.skip_mosaic:
        mosaic = ensure_mosaic(dem, args.work)
        times, peaks, out = tile_runs(tiler, mosaic, os.path.join(args.work, "mosaic_tiles"), args,
                                      args.mosaic_runs)
        written, top, levels = pyramid_report(out)
        peak = max(peaks)
        print(f"3. mosaic {mosaic} (32772 x 32772): {written} tiles, levels 0 to {top}, "
              f"{statistics.median(times):.2f} s, {written * 257**2 / statistics.median(times) / 1e6:.1f} M "
              f"grid samples/s, peak {peak / MIB:.0f} MiB")
        print_levels(levels)
        print(f"   peak <= 1024 MiB: {mark(peak <= MIB * 1024)}; "
              f"<= 1.25 x the DEM's {single_peak / MIB:.0f} MiB: {mark(peak <= 1.25 * single_peak)} "
              f"({peak / single_peak:.2f})")


if __name__ == "__main__":
    main()
