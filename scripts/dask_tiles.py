#!/usr/bin/env python3
"""Makes one tile pyramid on a Dask cluster: the tiler's command, run once per
shard (`--shard K/N` appended, K = 1 .. N) on the cluster's workers. Every
worker must see the terrain and the output folder at the same paths (a
shared folder), or write its own folder for merging afterwards.

Usage: scripts/dask_tiles.py SCHEDULER SHARDS [--workers W] -- COMMAND...
  SCHEDULER   the scheduler's address, as tcp://host:8786
  SHARDS      N, the number of shards (at least 1)
  --workers W wait for W workers before starting (default: start at once)
  COMMAND     the tiler as a worker runs it, without --shard, e.g.
              heightmap_to_tiles /data/dem.tif /shared/tiles --gzip

Prints one line per shard as it ends (the worker that made it, or the
tiler's error) and exits 1 when a shard failed; a failed shard is run again
up to twice first (a shard's files are written whole or not at all, so a
rerun is safe).
"""
import argparse
import subprocess
import sys

from distributed import Client, as_completed, get_worker


def run_shard(command, shard, shards):
    done = subprocess.run([*command, "--shard", "%d/%d" % (shard, shards)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        # An exception, so that Dask runs the shard again.
        raise RuntimeError("shard %d/%d on %s: exit %d: %s" % (
            shard, shards, get_worker().address, done.returncode, done.stderr.strip()))
    return "shard %d/%d on %s: done" % (shard, shards, get_worker().address)


def parse(argv):
    if "--" not in argv:
        raise SystemExit("usage: dask_tiles.py SCHEDULER SHARDS [--workers W] -- COMMAND...")
    split = argv.index("--")
    parser = argparse.ArgumentParser(prog="dask_tiles.py")
    parser.add_argument("scheduler")
    parser.add_argument("shards", type=int)
    parser.add_argument("--workers", type=int, default=0)
    options = parser.parse_args(argv[:split])
    options.command = argv[split + 1:]
    if options.shards < 1 or not options.command:
        parser.error("give at least one shard and the command after --")
    return options


def main(argv):
    options = parse(argv)
    with Client(options.scheduler) as client:
        if options.workers:
            client.wait_for_workers(options.workers)
        futures = client.map(run_shard, [options.command] * options.shards,
                             range(1, options.shards + 1), [options.shards] * options.shards,
                             pure=False, retries=2)
        failed = 0
        for future in as_completed(futures):
            if future.status == "error":
                print(future.exception(), file=sys.stderr)
                failed += 1
            else:
                print(future.result())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
