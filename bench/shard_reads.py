#!/usr/bin/env python3
"""The bytes each shard of heightmap_to_tiles reads from the terrain file.

Usage: bench/shard_reads.py TILER DEM N [K ...] [-- TILER_OPTIONS...]

Runs `TILER DEM OUT --shard K/N` for each K given (default every K from 1 to
N) under `strace -ff -y`, and prints per shard the bytes its read and
pread64 calls on DEM returned (all reads: what an uncached shared folder
serves) and the distinct bytes among them (what a cache in front of it
fetches once), offsets followed through lseek. The page cache plays no
part, so the figures hold on a machine where the file is cached. Needs
strace. A DEM: bench/utm_terrain.py of `generate_heightmap 8193 MAP 20`.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile


def reads(dem, command):
    """(all bytes, distinct bytes) that `command` read from `dem`."""
    log = tempfile.mkdtemp()
    try:
        subprocess.run(["strace", "-ff", "-ttt", "-qq", "-y", "-e", "trace=read,pread64,lseek",
                        "-o", log + "/t", *command],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        call = re.compile(r"^(\d+\.\d+) (read|pread64|lseek)\((\d+)<" + re.escape(dem) +
                          r">, (.*)\) = (\d+)")
        calls = []
        for name in glob.glob(log + "/t.*"):
            with open(name) as trace:
                calls += [m.groups() for m in map(call.match, trace) if m]
    finally:
        shutil.rmtree(log)
    # In time order, so that each read follows its thread's lseek.
    calls.sort(key=lambda c: float(c[0]))
    total = 0
    spans = []
    position = {}
    for _, name, fd, arguments, returned in calls:
        got = int(returned)
        if name == "lseek":
            position[fd] = got
            continue
        total += got
        if name == "pread64":
            offset = int(arguments.rsplit(",", 1)[1])
        else:
            offset = position.get(fd, 0)
            position[fd] = offset + got
        spans.append((offset, offset + got))
    distinct = 0
    end = -1
    for first, last in sorted(spans):
        if last > end:
            distinct += last - max(first, end)
            end = last
    return total, distinct


def main(argv):
    options = []
    if "--" in argv:
        options = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if len(argv) < 3:
        raise SystemExit(__doc__)
    tiler, dem, shards = argv[0], os.path.realpath(argv[1]), int(argv[2])
    chosen = [int(k) for k in argv[3:]] or list(range(1, shards + 1))
    work = tempfile.mkdtemp()
    try:
        print("shard  all reads (MB)  distinct (MB)  of the file's %.1f MB" % (os.path.getsize(dem) / 1e6))
        for k in chosen:
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            total, distinct = reads(dem, [tiler, dem, out, "--quiet", "--shard", "%d/%d" % (k, shards),
                                          *options])
            print("%d/%d  %.1f  %.1f" % (k, shards, total / 1e6, distinct / 1e6), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1:])
