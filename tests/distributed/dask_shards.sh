#!/usr/bin/env bash
# One pyramid made in shards on a Dask cluster of this machine (a scheduler
# and three workers on 127.0.0.1) by scripts/dask_tiles.py, as
# docs/distributed.md runs it, equals the pyramid of a single run, file for
# file and byte for byte.
#   tests/distributed/dask_shards.sh [HEIGHTMAP_TO_TILES]
# (default build/test/heightmap_to_tiles; needs python3-distributed, python3-gdal)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tiler=$(realpath "${1:-$root/build/test/heightmap_to_tiles}")
shards=5

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A port free now; the scheduler fails loudly if another process takes it first.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scheduler=tcp://127.0.0.1:$port
dask-scheduler --host 127.0.0.1 --port "$port" --dashboard-address 127.0.0.1:0 >"$work/scheduler.log" 2>&1 &
pids+=($!)
for k in 1 2 3; do
    dask-worker "$scheduler" --host 127.0.0.1 --nthreads 1 --no-dashboard \
        --local-directory "$work/worker$k" >"$work/worker$k.log" 2>&1 &
    pids+=($!)
done

/usr/bin/python3 "$root/tests/terrain_fixtures.py" "$work/terrain" >/dev/null
terrain=$work/terrain/jacksboro.tif
options=(--tile-size 64 --max-zoom 11 --quiet)

"$tiler" "$terrain" "$work/single" "${options[@]}" >/dev/null
if ! timeout 120 /usr/bin/python3 "$root/scripts/dask_tiles.py" "$scheduler" "$shards" --workers 3 \
        -- "$tiler" "$terrain" "$work/sharded" "${options[@]}" >"$work/client.log"; then
    cat "$work/client.log" "$work/scheduler.log" "$work/"worker*.log >&2
    exit 1
fi
cat "$work/client.log"
[ "$(grep -c ': done$' "$work/client.log")" -eq "$shards" ]
# The shards went to more than one worker.
[ "$(sed -n 's/^shard [0-9]*\/[0-9]* on \(.*\): done$/\1/p' "$work/client.log" | sort -u | wc -l)" -ge 2 ]
# The tiles and layer.json are the single run's; the run record differs in
# the shard count alone.
diff -r -x .heightmap_run "$work/single" "$work/sharded"
diff <(grep -v '^--shard ' "$work/single/.heightmap_run") <(grep -v '^--shard ' "$work/sharded/.heightmap_run")
grep -qx -- "--shard $shards" "$work/sharded/.heightmap_run"
[ "$(find "$work/single" -name '*.terrain' | wc -l)" -gt "$shards" ]
echo "dask_shards: $shards shards on 3 workers equal the single run"
