#!/usr/bin/env bash
# One pyramid made in shards on a Dask cluster of this machine (a scheduler
# and three workers on 127.0.0.1, one with a full TMPDIR) by
# scripts/dask_tiles.py, as docs/distributed.md runs it: the shards that
# failed named, run again alone, and the whole equal to the pyramid of a
# single run, file for file and byte for byte; a shard's command stopped at
# its timeout and when its worker dies.
#   tests/distributed/dask_shards.sh [HEIGHTMAP_TO_TILES]
# (default build/test/heightmap_to_tiles; needs python3-distributed, python3-gdal)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tiler=$(realpath "${1:-$root/build/test/heightmap_to_tiles}")
shards=5

work=$(mktemp -d)
pids=()
mounted=
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$mounted" ]; then umount "$mounted" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The third worker's TMPDIR is full: a small file system on a loop device
# with a few blocks left, enough for the scratch folder but not for the
# overviews; where none can be mounted, a TMPDIR that is a file.
full=$work/full
mkdir "$full"
if [ "$(id -u)" -eq 0 ] && truncate -s 2M "$work/full.img" && mkfs.ext2 -q -F "$work/full.img" &&
        mount -o loop "$work/full.img" "$full" 2>/dev/null; then
    mounted=$full
    dd if=/dev/zero of="$full/filler" bs=1k status=none 2>/dev/null || true
    truncate -s -8K "$full/filler"
    reason="No space left on device"
else
    rmdir "$full"
    touch "$full"
    reason="Not a directory"
fi

# A port free now; the scheduler fails loudly if another process takes it first.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scheduler=tcp://127.0.0.1:$port
dask-scheduler --host 127.0.0.1 --port "$port" --dashboard-address 127.0.0.1:0 >"$work/scheduler.log" 2>&1 &
pids+=($!)
for k in 1 2 3; do
    tmpdir=$work
    if [ "$k" -eq 3 ]; then tmpdir=$full; fi
    TMPDIR=$tmpdir dask-worker "$scheduler" --host 127.0.0.1 --nthreads 1 --no-dashboard \
        --local-directory "$work/worker$k" >"$work/worker$k.log" 2>&1 &
    pids+=($!)
done

/usr/bin/python3 "$root/tests/terrain_fixtures.py" "$work/terrain" >/dev/null
terrain=$work/terrain/jacksboro.tif
options=(--tile-size 64 --max-zoom 11 --quiet)
client() {
    timeout 120 /usr/bin/python3 "$root/scripts/dask_tiles.py" "$scheduler" "$@"
}
show_logs() {
    cat "$work/"client*.log "$work/scheduler.log" "$work/"worker*.log >&2
}

"$tiler" "$terrain" "$work/single" "${options[@]}" >/dev/null
# One try each: the shards the full worker took fail, named with its TMPDIR
# and the system's reason, and the client says which to run again.
status=0
client "$shards" --workers 3 --tries 1 -- "$tiler" "$terrain" "$work/sharded" "${options[@]}" \
    >"$work/client1.log" 2>"$work/client1.err" || status=$?
cat "$work/client1.log" "$work/client1.err"
if [ "$status" -ne 1 ]; then show_logs; exit 1; fi
grep -q "TMPDIR=$full.*($reason" "$work/client1.err"
again=$(sed -n 's/^failed shards: .* (again with --shards \([0-9,]*\))$/\1/p' "$work/client1.err")
[ -n "$again" ]
[ "$(grep -c ': done, [0-9]* tiles of [0-9]*$' "$work/client1.log")" -eq $((shards - $(echo "$again" | tr ',' '\n' | wc -l))) ]

# Only those again, with the default tries: each goes to a worker it has
# not failed on, and the pyramid is whole.
if ! client "$shards" --shards "$again" -- "$tiler" "$terrain" "$work/sharded" "${options[@]}" \
        >"$work/client2.log" 2>"$work/client2.err"; then
    cat "$work/client2.err"; show_logs; exit 1
fi
cat "$work/client2.log"
[ "$(grep -c ': done, ' "$work/client2.log")" -eq "$(echo "$again" | tr ',' '\n' | wc -l)" ]
# The shards went to more than one worker.
[ "$(cat "$work/client1.log" "$work/client2.log" | sed -n 's/^shard [0-9]*\/[0-9]* on \(.*\): done, .*$/\1/p' | sort -u | wc -l)" -ge 2 ]
# The counts the shards printed add up to the pyramid's.
total=$(cat "$work/client1.log" "$work/client2.log" | sed -n 's/^shard .*: done, \([0-9]*\) tiles of [0-9]*$/\1/p' | paste -sd+ | bc)
[ "$total" -eq "$(find "$work/single" -name '*.terrain' | wc -l)" ]
# The tiles and layer.json are the single run's; the run record differs in
# the shard count alone.
diff -r -x .heightmap_run "$work/single" "$work/sharded"
diff <(grep -v '^--shard ' "$work/single/.heightmap_run") <(grep -v '^--shard ' "$work/sharded/.heightmap_run")
grep -qx -- "--shard $shards" "$work/sharded/.heightmap_run"
[ "$(find "$work/single" -name '*.terrain' | wc -l)" -gt "$shards" ]

# A shard past --timeout, one whose worker is killed and one whose client
# is: the command (here a sleep that notes its PID) outlives none of them.
sleeper=(bash -c 'echo $$ >"$0"; exec sleep 60')
status=0
client 1 --timeout 2 --tries 1 -- "${sleeper[@]}" "$work/timed.pid" >"$work/client3.log" 2>&1 || status=$?
cat "$work/client3.log"
[ "$status" -eq 1 ] && grep -q "stopped after 2 s (--timeout)" "$work/client3.log"
! kill -0 "$(cat "$work/timed.pid")" 2>/dev/null
client 1 --tries 1 -- "${sleeper[@]}" "$work/killed.pid" >"$work/client4.log" 2>&1 &
killed_client=$!
for _ in $(seq 100); do [ -s "$work/killed.pid" ] && break; sleep 0.1; done
sleeper_pid=$(cat "$work/killed.pid")
kill -KILL "$(ps -o ppid= -p "$sleeper_pid")"
status=0
wait "$killed_client" || status=$?
[ "$status" -eq 1 ] && grep -q "worker lost" "$work/client4.log"
for _ in $(seq 50); do kill -0 "$sleeper_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$sleeper_pid" 2>/dev/null
# The client gone: the scheduler lets go of its shard, and the worker stops
# the command.
client 1 --tries 1 -- "${sleeper[@]}" "$work/dropped.pid" >"$work/client5.log" 2>&1 &
dropped_client=$!
for _ in $(seq 100); do [ -s "$work/dropped.pid" ] && break; sleep 0.1; done
sleeper_pid=$(cat "$work/dropped.pid")
kill -KILL "$dropped_client"
wait "$dropped_client" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$sleeper_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$sleeper_pid" 2>/dev/null
echo "dask_shards: $shards shards on 3 workers, the failed ones again, equal the single run"
