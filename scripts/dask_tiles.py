#!/usr/bin/env python3
"""Makes one tile pyramid on a Dask cluster: the tiler's command, run once per
shard (`--shard K/N` appended) on the cluster's workers, one shard at a time
on each. Every worker must see the terrain and the output folder at the same
paths (a shared folder), or write its own folder for merging afterwards.

Usage: scripts/dask_tiles.py SCHEDULER SHARDS [options] -- COMMAND...
  SCHEDULER        the scheduler's address, as tcp://host:8786
  SHARDS           N, the number of shards (at least 1)
  --shards LIST    run only these K, as 3,7 or 2-5,9 (default: 1 to N)
  --workers W      wait for W workers before starting, at most --join-timeout
  --join-timeout S seconds to wait for workers, then start with those there,
                   or give up when there are none (default 300)
  --timeout S      a shard running longer than S seconds is stopped and tried
                   on another worker (default: no limit)
  --tries T        tries of a shard, each on a worker it has not failed on
                   while there is one (default 3)
  COMMAND          the tiler as a worker runs it, without --shard, e.g.
                   heightmap_to_tiles /data/dem.tif /shared/tiles --gzip

Prints one line per shard as it ends: the worker that made it and the tiles
the tiler wrote ("T tiles of P"), or the tiler's error; then the sum of the
tiles, and when a shard failed every try, the shards to run again
(`--shards 3,7`) and exit status 1. A worker that fails two shards in a row
and makes none gets no more. A shard's files are written whole or not at
all, so a rerun is safe. The tiler runs in a process group of its own,
stopped when its shard is cancelled, times out or its worker dies.
"""
import argparse
import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from distributed import Client, get_worker, wait

# A worker failing this many shards in a row without making one is broken
# (a full TMPDIR, a missing plugin): it gets no more.
BROKEN_AFTER = 2


def shard_cancelled():
    """Whether the scheduler has let go of the task running on this thread."""
    try:
        from distributed.worker import thread_state
        task = get_worker().state.tasks.get(thread_state.key)
    except (AttributeError, ValueError):
        return False
    return task is None or task.state in ("cancelled", "released", "forgotten")


def stop_group(process):
    """SIGTERM to the tiler's group (it removes its temporary files), then
    SIGKILL if it has not ended within 10 seconds."""
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            pass


def run_shard(command, shard, shards, timeout):
    """Runs on a worker: the tiler for one shard, its output or an exception."""
    argv = [*command, "--shard", "%d/%d" % (shard, shards)]
    # The parent's death (the worker killed) sends the tiler SIGTERM.
    setpriv = shutil.which("setpriv")
    if setpriv:
        argv = [setpriv, "--pdeathsig", "TERM", "--", *argv]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    started = time.monotonic()
    why = None
    while True:
        try:
            out, err = process.communicate(timeout=1)
            break
        except subprocess.TimeoutExpired:
            if timeout and time.monotonic() - started > timeout:
                why = "stopped after %g s (--timeout)" % timeout
            elif shard_cancelled():
                why = "stopped: cancelled"
            if why:
                stop_group(process)
                out, err = process.communicate()
                break
    where = get_worker().address
    if why or process.returncode != 0:
        # The tiler's own line is its last; GDAL's threads may print before it.
        lines = err.strip().splitlines()
        reason = why or "exit %d: %s" % (process.returncode, lines[-1] if lines else "no message")
        raise RuntimeError("shard %d/%d on %s: %s" % (shard, shards, where, reason))
    return where, out


def tile_counts(out):
    """T and P of the tiler's "Wrote OUT (T tiles[ of P, shard K/N], ...)"."""
    match = re.search(r"^Wrote .* \((\d+) tiles?(?: of (\d+))?", out, re.M)
    if not match:
        return None
    return int(match.group(1)), int(match.group(2) or match.group(1))


def shard_list(text, shards):
    """K of "3,7" or "2-5,9", each in 1 .. N."""
    chosen = set()
    for part in text.split(","):
        low, _, high = part.strip().partition("-")
        try:
            first, last = int(low), int(high or low)
        except ValueError:
            raise argparse.ArgumentTypeError("not a list of shards: %s" % text)
        if not 1 <= first <= last <= shards:
            raise argparse.ArgumentTypeError("shards outside 1 .. %d: %s" % (shards, part))
        chosen.update(range(first, last + 1))
    return sorted(chosen)


def parse(argv):
    if "--" not in argv:
        raise SystemExit("usage: dask_tiles.py SCHEDULER SHARDS [options] -- COMMAND...")
    split = argv.index("--")
    parser = argparse.ArgumentParser(prog="dask_tiles.py")
    parser.add_argument("scheduler")
    parser.add_argument("shards", type=int)
    parser.add_argument("--shards", dest="only", default=None, metavar="LIST")
    parser.add_argument("--workers", type=int, default=0, metavar="W")
    parser.add_argument("--join-timeout", type=float, default=300.0, metavar="S")
    parser.add_argument("--timeout", type=float, default=0.0, metavar="S")
    parser.add_argument("--tries", type=int, default=3, metavar="T")
    options = parser.parse_args(argv[:split])
    options.command = argv[split + 1:]
    if options.shards < 1 or not options.command:
        parser.error("give at least one shard and the command after --")
    if options.tries < 1 or options.timeout < 0 or options.join_timeout < 0:
        parser.error("--tries must be at least 1, the timeouts at least 0")
    try:
        options.only = shard_list(options.only, options.shards) if options.only else \
            list(range(1, options.shards + 1))
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    return options


def current_workers(client):
    return sorted(client.scheduler_info()["workers"])


def join_workers(client, wanted, seconds):
    """The workers there after waiting up to `seconds` for `wanted`."""
    if wanted:
        try:
            client.wait_for_workers(wanted, timeout=seconds)
        except Exception:  # distributed raises TimeoutError of its own kinds
            pass
    deadline = time.monotonic() + seconds
    workers = current_workers(client)
    while not workers and time.monotonic() < deadline:
        time.sleep(1)
        workers = current_workers(client)
    if wanted and len(workers) < wanted:
        print("only %d of %d workers after %g s: starting with them" % (len(workers), wanted, seconds),
              file=sys.stderr)
    return workers


class Run:
    """The client's book of shards: those waiting, running (on which worker,
    since when), made and failed, and the workers given up on."""

    def __init__(self, options):
        self.options = options
        self.waiting = list(options.only)
        self.failed_on = {k: [] for k in options.only}  # the workers each shard failed on
        self.last_error = {}
        self.running = {}  # future -> (shard, worker, started)
        self.made = {}     # shard -> (worker, tiles, pyramid)
        self.given_up = []
        self.broken = set()
        self.failures_in_row = {}

    def failure(self, shard, worker, message):
        print(message, file=sys.stderr, flush=True)
        self.failed_on[shard].append(worker)
        self.last_error[shard] = message
        in_row = self.failures_in_row.get(worker, 0) + 1
        self.failures_in_row[worker] = in_row
        if in_row >= BROKEN_AFTER and worker not in self.broken:
            self.broken.add(worker)
            print("worker %s failed %d shards in a row: it gets no more" % (worker, in_row),
                  file=sys.stderr, flush=True)
        if len(self.failed_on[shard]) < self.options.tries:
            self.waiting.insert(0, shard)
        else:
            self.given_up.append(shard)

    def next_for(self, worker, usable):
        """The first waiting shard that has not failed on `worker`; else one
        that has failed on every usable worker, to try once more here."""
        for shard in self.waiting:
            if worker not in self.failed_on[shard]:
                self.waiting.remove(shard)
                return shard
        for shard in self.waiting:
            if all(w in self.failed_on[shard] for w in usable):
                self.waiting.remove(shard)
                return shard
        return None


def main(argv):
    options = parse(argv)
    with Client(options.scheduler) as client:
        join_workers(client, options.workers, options.join_timeout)
        run = Run(options)
        alone_since = None
        while run.waiting or run.running:
            workers = current_workers(client)
            usable = [w for w in workers if w not in run.broken]
            busy = {worker for _, worker, _ in run.running.values()}
            for worker in usable:
                if worker in busy or not run.waiting:
                    continue
                shard = run.next_for(worker, usable)
                if shard is None:
                    continue
                future = client.submit(run_shard, options.command, shard, options.shards,
                                       options.timeout, key="tiles-shard-%d-of-%d-try-%d-%s" % (
                                           shard, options.shards, len(run.failed_on[shard]) + 1,
                                           os.urandom(4).hex()),
                                       workers=[worker], allow_other_workers=False, pure=False)
                run.running[future] = (shard, worker, time.monotonic())
            if workers and not usable and not run.running:
                print("every worker is given up on", file=sys.stderr)
                run.given_up.extend(run.waiting)
                run.waiting.clear()
                break
            if not usable and not run.running:
                alone_since = alone_since or time.monotonic()
                if time.monotonic() - alone_since > options.join_timeout:
                    print("no worker to run shards on for %g s" % options.join_timeout,
                          file=sys.stderr)
                    run.given_up.extend(run.waiting)
                    run.waiting.clear()
                    break
            else:
                alone_since = None
            if run.running:
                try:
                    wait(list(run.running), timeout=1, return_when="FIRST_COMPLETED")
                except (TimeoutError, asyncio.TimeoutError):
                    pass
            else:
                time.sleep(1)
            now = time.monotonic()
            workers = set(current_workers(client))
            for future, (shard, worker, started) in list(run.running.items()):
                late = options.timeout and now - started > options.timeout + 30
                lost = worker not in workers
                if future.done():
                    del run.running[future]
                    if future.status == "finished":
                        where, out = future.result()
                        counts = tile_counts(out)
                        run.made[shard] = (where, *(counts or (0, 0)))
                        run.failures_in_row[worker] = 0
                        print("shard %d/%d on %s: done, %s" % (
                            shard, options.shards, where,
                            "%d tiles of %d" % counts if counts else "no tile count printed"),
                            flush=True)
                    else:
                        run.failure(shard, worker, str(future.exception()))
                elif lost or late:
                    # Its worker is gone or silent: the shard goes elsewhere.
                    del run.running[future]
                    future.cancel()
                    run.failure(shard, worker, "shard %d/%d on %s: %s" % (
                        shard, options.shards, worker,
                        "worker lost" if lost else "no answer %g s past --timeout" % 30))
        total = sum(tiles for _, tiles, _ in run.made.values())
        pyramids = {pyramid for _, _, pyramid in run.made.values()}
        print("%d of %d shards made, %d tiles%s" % (
            len(run.made), len(options.only), total,
            " of %d" % pyramids.pop() if len(pyramids) == 1 else ""), flush=True)
        if run.given_up:
            failed = sorted(run.given_up)
            print("failed shards: %s (again with --shards %s)" % (
                " ".join(str(k) for k in failed), ",".join(str(k) for k in failed)), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
