#!/usr/bin/env bash
# Runs each fuzzer of a fuzz build, starting from its seed inputs, after
# replaying the kept crash inputs; fails on any crash, leak, sanitizer report
# or oversized allocation, leaving the input in BUILD_DIR/fuzz_artifacts/.
#   [FUZZERS="NAME..."] tests/fuzz/run.sh [BUILD_DIR] [SECONDS|ci] [libFuzzer options...]
# `ci` runs a fixed number of inputs from seed 1, the same inputs on any
# machine, so that CI stays green or red for a reason; SECONDS explores from a
# new seed each run. Further arguments go to libFuzzer (e.g. -fork=8).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/fuzz}
budget=${2:-30}
shift $(($# < 2 ? $# : 2))

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The reader allocates no more than the input's length (twice it on a pipe),
# so any allocation beyond a few MiB is a bug; inputs up to 160 KiB reach the
# reader's growing of a stream past its first 64 KiB block.
common=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=1)
declare -A max_len=([heightmap_reader]=163840 [arguments]=4096 [terrain_reader]=4096 [tile_source]=4096)
# The terrain reader fuzzer refuses rasters of more than 2^20 samples, and
# blocks that cost far more than their samples (64 MiB at least), before GDAL
# reserves them: a 4 KiB raster that makes it allocate more than 256 MiB is a
# bug (the interleaved TIFFs of regressions/terrain_reader took 3 to 8.5 GB).
# The tile source fuzzer leaves rasters of more than 2^20 samples unopened
# too (the overviews built at open read a terrain whole).
declare -A malloc_limit=([heightmap_reader]=64 [arguments]=64 [terrain_reader]=256 [tile_source]=256)
# About 30 s each on one core; the tile source's 20 to 45 s (its path
# through the seeds varies with GDAL's state between inputs, and its inputs
# grow slower as they grow: 20000 once took 250 s).
declare -A ci_runs=([heightmap_reader]=90000 [arguments]=800000 [terrain_reader]=10000 [tile_source]=15000)
# FUZZERS picks some of them, e.g. FUZZERS=tile_source.
read -r -a names <<< "${FUZZERS:-heightmap_reader arguments terrain_reader tile_source}"

for name in "${names[@]}"; do
    binary=$build/tests/fuzz/${name}_fuzzer
    artifacts=$build/fuzz_artifacts/$name
    mkdir -p "$artifacts" "$scratch/$name"
    options=("${common[@]}" -malloc_limit_mb="${malloc_limit[$name]}" -max_len="${max_len[$name]}"
             -artifact_prefix="$artifacts/")
    kept=$here/regressions/$name
    if [ -d "$kept" ] && [ -n "$(ls -A "$kept")" ]; then
        echo "== ${name}_fuzzer: the kept inputs of tests/fuzz/regressions/$name"
        "$binary" "${options[@]}" "$kept"/*
    fi
    if [ "$budget" = ci ]; then
        echo "== ${name}_fuzzer: ${ci_runs[$name]} inputs from seed 1 and tests/fuzz/corpus/$name"
        "$binary" "${options[@]}" -seed=1 -runs="${ci_runs[$name]}" "$@" "$scratch/$name" "$here/corpus/$name"
    else
        echo "== ${name}_fuzzer: ${budget} s from tests/fuzz/corpus/$name"
        "$binary" "${options[@]}" -max_total_time="$budget" "$@" "$scratch/$name" "$here/corpus/$name"
    fi
done
