#!/usr/bin/env python3
"""The tiler on a mosaic far larger than memory: COLS x ROWS copies of one
UTM DEM side by side in one VRT (every source the same file), tiled shard by
shard under an address-space limit, each shard's wall time, peak resident set
(/usr/bin/time -v) and the most its overview folder under TMPDIR held (du,
every second).

Usage: /usr/bin/python3 bench/mosaic_scale.py TILER DEM.tif COLSxROWS WORK N K [K ...]
           [--threads T] [--limit BYTES] [--max-zoom Z]

DEM.tif is a float32 GeoTIFF in 256 x 256 blocks (bench/utm_terrain.py's
output, or that warped to EPSG:4326); WORK a scratch folder (mosaic.vrt,
tmp/ and out_K/ go there). K = 0 runs the pyramid's open alone (--max-zoom 0).
"""
import argparse
import os
import re
import shutil
import subprocess
import threading
import time
from xml.sax.saxutils import escape

from osgeo import gdal

gdal.UseExceptions()


def write_mosaic(dem, cols, rows, path):
    ds = gdal.Open(dem)
    across, down = ds.RasterXSize, ds.RasterYSize
    x0, dx, _, y0, _, dy = ds.GetGeoTransform()
    wkt = ds.GetProjection()
    sources = []
    for row in range(rows):
        for col in range(cols):
            sources.append(
                f'    <SimpleSource><SourceFilename relativeToVRT="0">{os.path.abspath(dem)}</SourceFilename>'
                f'<SourceBand>1</SourceBand>'
                f'<SourceProperties RasterXSize="{across}" RasterYSize="{down}" DataType="Float32" BlockXSize="256" BlockYSize="256"/>'
                f'<SrcRect xOff="0" yOff="0" xSize="{across}" ySize="{down}"/>'
                f'<DstRect xOff="{col * across}" yOff="{row * down}" xSize="{across}" ySize="{down}"/></SimpleSource>')
    with open(path, "w") as f:
        f.write(f'<VRTDataset rasterXSize="{cols * across}" rasterYSize="{rows * down}">\n'
                f'  <SRS>{escape(wkt)}</SRS>\n'
                f'  <GeoTransform>{x0!r}, {dx!r}, 0, {y0!r}, 0, {dy!r}</GeoTransform>\n'
                f'  <VRTRasterBand dataType="Float32" band="1" blockXSize="256" blockYSize="256">\n'
                + "\n".join(sources) + "\n  </VRTRasterBand>\n</VRTDataset>\n")
    return cols * across, rows * down


def folder_bytes(path):
    out = subprocess.run(["du", "-sb", path], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else 0


def run_shard(args, vrt, k):
    tmp = os.path.join(args.work, "tmp")
    # Its own folder, emptied: a rerun would keep the tiles already made.
    out = os.path.join(args.work, f"out_{k}")
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    command = ["/usr/bin/time", "-v", "prlimit", f"--as={args.limit}", args.tiler, vrt, out,
               "--threads", str(args.threads), "--large-terrain"]
    if k == 0:
        command += ["--max-zoom", "0"]
    else:
        command += ["--shard", f"{k}/{args.n}"]
        if args.max_zoom is not None:
            command += ["--max-zoom", str(args.max_zoom)]
    env = dict(os.environ, TMPDIR=tmp)
    most = [0]
    done = threading.Event()

    def watch():
        while not done.wait(1.0):
            most[0] = max(most[0], folder_bytes(tmp))

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    wall = time.monotonic() - start
    done.set()
    watcher.join()
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    user = re.search(r"User time \(seconds\): ([\d.]+)", result.stderr)
    system = re.search(r"System time \(seconds\): ([\d.]+)", result.stderr)
    wrote = re.search(r"Wrote .*\((\d+) tiles of (\d+)", result.stdout)
    print(f"shard {k}/{args.n}: status {result.returncode}, wall {wall:.1f} s, "
          f"cpu {float(user[1]) + float(system[1]):.1f} s, peak {int(rss[1]) / 1024:.0f} MiB, "
          f"TMPDIR at most {most[0] / 2**20:.0f} MiB, "
          f"tiles {wrote[1] if wrote else '?'} of {wrote[2] if wrote else '?'}", flush=True)
    for line in result.stdout.splitlines():
        if line.startswith("Level") and not line.split(":")[1].strip().startswith("0 tiles"):
            print("   ", line)
    if result.returncode != 0:
        print(result.stdout[-2000:], result.stderr[-2000:])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tiler")
    p.add_argument("dem")
    p.add_argument("copies", help="COLSxROWS, or one number for a square")
    p.add_argument("work")
    p.add_argument("n", type=int)
    p.add_argument("shards", type=int, nargs="+")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--limit", type=int, default=1 << 30)
    p.add_argument("--max-zoom", type=int)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cols, _, rows = args.copies.partition("x")
    vrt = os.path.join(args.work, f"mosaic_{args.copies}.vrt")
    width, height = write_mosaic(args.dem, int(cols), int(rows or cols), vrt)
    print(f"{vrt}: {width} x {height} samples, {width * height * 4 / 1e9:.1f} GB as float32", flush=True)
    for k in args.shards:
        run_shard(args, vrt, k)


if __name__ == "__main__":
    main()
