#!/usr/bin/env bash
# Two downstream builds of the library, as its README describes them:
# tests/consumer against a staged `cmake --install` (find_package), and
# tests/embed, a C++17 project, through add_subdirectory. Checks the installed
# tree too: the tools with their man pages, the public headers, the globe
# page and the pyramid server and nothing of the tools' or tests' own files.
#   tests/consumers.sh [SCRATCH_DIR]   (default: a temporary directory, removed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
    scratch=$1
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi
prefix=$scratch/prefix
flags="-Wall -Wextra -Wpedantic -Werror"

fail() {
    echo "consumers.sh: $*" >&2
    exit 1
}

echo "-- staged install into $prefix"
cmake -S "$root" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEIGHTMAP_WERROR=ON
cmake --build "$scratch/build"
rm -rf "$prefix"
cmake --install "$scratch/build" --prefix "$prefix"

[ -f "$prefix/lib/libheightmap.a" ] || fail "libheightmap.a is not installed"
grep -q 'set(PACKAGE_VERSION "1.0.0")' "$prefix/lib/cmake/heightmap/heightmapConfigVersion.cmake" ||
    fail "the package version is not 1.0.0"
for tool in "$prefix"/bin/*; do
    page=$prefix/share/man/man1/$(basename "$tool").1
    [ -f "$page" ] || fail "no man page for $(basename "$tool")"
done
for page in "$prefix"/share/man/man1/*.1; do
    [ -x "$prefix/bin/$(basename "$page" .1)" ] || fail "a man page without its tool: $page"
done
# The installed headers are exactly the public set of src/public_headers.txt,
# at <heightmap/STAGE/NAME.h> and, as forwarders, at their earlier names.
expected=()
while read -r library path; do
    [ "$library" = heightmap ] || [ -f "$prefix/lib/libheightmap_export.a" ] || continue
    expected+=("heightmap/$path")
    earlier=heightmap/$(basename "$path")
    [ "$library" = heightmap ] || earlier=heightmap/$library/$(basename "$path")
    [ "$earlier" = "heightmap/$path" ] || expected+=("$earlier")
done < <(grep '^[a-z]' "$root/src/public_headers.txt")
installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "installed headers differ from the public set: $(diff <(echo "$installed") <(printf '%s\n' "${expected[@]}" | sort) | grep '^[<>]' | tr '\n' ' ')"
# Each one compiles on its own with nothing but the prefix on the include path.
(cd "$prefix/include" && find heightmap -name '*.h') | while read -r header; do
    echo "#include <$header>" | "${CXX:-c++}" -std=c++20 $flags -fsyntax-only -I "$prefix/include" -x c++ - ||
        fail "installed header does not compile on its own: $header"
done
[ "$(cd "$prefix" && find . -type f | grep -vE '^\./(bin|include/heightmap|lib|share/man/man1|share/heightmap)/')" = "" ] ||
    fail "unexpected files installed"
# share/heightmap: the globe page and the pyramid server, a program.
shared=$(cd "$prefix/share/heightmap" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$shared" = "globe.html serve_tiles.py " ] ||
    fail "share/heightmap holds $shared, not globe.html serve_tiles.py"
[ -x "$prefix/share/heightmap/serve_tiles.py" ] || fail "serve_tiles.py is installed without its x bit"

echo "-- the installed tools read a raster through their GDAL plugin"
if [ -f "$prefix/lib/heightmap/heightmap_gdal.so" ]; then
    "$prefix/bin/generate_heightmap" 17 "$scratch/raster.bin" >/dev/null
    "$prefix/bin/heightmap_to_image" "$scratch/raster.bin" "$scratch/raster.tif" >/dev/null
    "$prefix/bin/heightmap_to_mesh" "$scratch/raster.tif" "$scratch/raster.glb" >/dev/null ||
        fail "the installed heightmap_to_mesh does not read a GeoTIFF"
else
    echo "(no GDAL plugin installed: GDAL missing)"
fi

echo "-- the installed Python module, imported from the prefix"
site=$(find "$prefix/lib" -maxdepth 3 -type d -name site-packages | head -n 1)
if [ -n "$site" ]; then
    [ -f "$site/heightmap.pyi" ] || fail "the Python module's stubs are not installed"
    PYTHONPATH=$site /usr/bin/python3 -c "
import heightmap, numpy
assert heightmap.__file__.startswith('$site'), heightmap.__file__
mesh = heightmap.mesh(heightmap.generate(33, 5.0), max_error=0.01)
assert len(mesh.triangles) > 2 and mesh.max_error <= 0.01
" || fail "the installed Python module does not work"
else
    echo "(no Python module installed: pybind11 or numpy missing)"
fi

echo "-- find_package(heightmap) from tests/consumer"
cmake -S "$root/tests/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$scratch/consumer"
"$scratch/consumer/consumer" "$scratch"

echo "-- add_subdirectory from the C++17 project tests/embed"
cmake -S "$root/tests/embed" -B "$scratch/embed" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$scratch/embed"
"$scratch/embed/embed" "$scratch"
