#!/usr/bin/env bash
# A build without GDAL, as configured on a machine without it: the tools build
# with warnings as errors, convert heightmap files and say why they take
# nothing else.
#   tests/without_gdal.sh [SCRATCH_DIR]   (default: a temporary directory, removed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
    scratch=$1
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi
build=$scratch/build
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEIGHTMAP_WERROR=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GDAL=ON
cmake --build "$build" --target generate_heightmap heightmap_to_image heightmap_to_mesh
"$build/generate_heightmap" 33 "$scratch/map.bin" >/dev/null
"$build/heightmap_to_image" "$scratch/map.bin" "$scratch/map.tif" >/dev/null
"$build/heightmap_to_mesh" "$scratch/map.bin" "$scratch/map.glb" >/dev/null
printf 'ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2\n3 4\n' >"$scratch/grid.asc"
expected="Not a terrain file: $scratch/grid.asc (built without GDAL: only heightmap files are read)"
for tool in heightmap_to_image heightmap_to_mesh; do
    out=$scratch/out.png
    [ "$tool" = heightmap_to_mesh ] && out=$scratch/out.glb
    if message=$("$build/$tool" "$scratch/grid.asc" "$out" 2>&1); then
        echo "without_gdal.sh: $tool read an ASCII grid without GDAL" >&2
        exit 1
    fi
    if [ "$message" != "$expected" ]; then
        echo "without_gdal.sh: $tool said: $message" >&2
        exit 1
    fi
done
echo "without GDAL: the tools build, convert heightmap files and refuse other rasters as they should"
