#!/usr/bin/env bash
# The GNU parallel recipe of docs/distributed.md on this machine (`-S :`, the
# local host): each shard into a folder of its own, every shard let finish,
# the failed one found in the job log and run again alone with
# --retry-failed, merged with cp -rn, equals the pyramid of a single run byte
# for byte.
#   tests/distributed/parallel_shards.sh [HEIGHTMAP_TO_TILES]
# (default build/test/heightmap_to_tiles; needs parallel, python3-gdal)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tiler=$(realpath "${1:-$root/build/test/heightmap_to_tiles}")
shards=4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$root/tests/terrain_fixtures.py" "$work/terrain" >/dev/null
terrain=$work/terrain/jacksboro.tif
options=(--tile-size 64 --max-zoom 11 --quiet)

"$tiler" "$terrain" "$work/single" "${options[@]}" >/dev/null
cd "$work"
# A host whose disk refuses shard 3's folder (here a file where it goes):
# the other shards still finish, and the job log names the failed one.
mkdir parts
touch parts/3
status=0
parallel --will-cite -S : -j 1 --joblog shards.log \
    "$tiler" "$terrain" "parts/{}" "${options[@]}" --shard "{}/$shards" ::: $(seq "$shards") || status=$?
[ "$status" -eq 1 ]
failed=$(awk 'NR > 1 && ($7 != 0 || $8 != 0) {print $1}' shards.log)
[ "$failed" = 3 ]
for k in $(seq "$shards"); do
    if [ "$k" -ne 3 ]; then [ -f "parts/$k/layer.json" ]; fi
done
# Fixed, the failed shard again, and only it.
rm parts/3
parallel --will-cite -S : -j 1 --joblog shards.log --retry-failed
[ "$(awk 'NR > 1 {print $1}' shards.log | sort -n | uniq -c | awk '$1 > 1 {print $2}')" = 3 ]
[ -z "$(awk 'NR > 1 {last[$1] = $7 + $8} END {for (k in last) if (last[k] != 0) print k}' shards.log)" ]
mkdir merged
for part in parts/*; do
    cp -rn "$part"/. merged/
done
# Each part holds some tiles, and no tile is in two parts.
for part in parts/*; do
    [ "$(find "$part" -name '*.terrain' | wc -l)" -gt 0 ]
done
[ "$(find parts -name '*.terrain' | wc -l)" -eq "$(find single -name '*.terrain' | wc -l)" ]
# The tiles and layer.json are the single run's; the run record differs in
# the shard count alone.
diff -r -x .heightmap_run single merged
diff <(grep -v '^--shard ' single/.heightmap_run) <(grep -v '^--shard ' merged/.heightmap_run)
grep -qx -- "--shard $shards" merged/.heightmap_run
echo "parallel_shards: $shards shards merged equal the single run"
