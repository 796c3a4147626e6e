#!/usr/bin/env bash
# Installs what this project needs on Debian or Ubuntu, and runs the README's
# first steps on top of it:
#   scripts/setup.sh [install]   the packages the tools need
#   scripts/setup.sh install-tests   those and what the tests need
#   scripts/setup.sh example     install, build every tool, run the example pipeline
#   scripts/setup.sh test        install-tests, then configure, build and run every test
# Packages are installed only when missing, with sudo when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

tool_packages=(cmake ninja-build g++ zlib1g-dev libtiff-dev libgeotiff-dev libmeshoptimizer-dev
               libgdal-dev libproj-dev proj-data libdeflate-dev pybind11-dev python3-dev python3-numpy)
test_packages=(libpng-dev libgtest-dev libgmock-dev libbenchmark-dev clang-14 libfuzzer-14-dev libclang-rt-14-dev
               mandoc man-db gdal-bin python3-gdal python3-pytest python-matplotlib-data
               python3-distributed parallel blender prusa-slicer admesh ca-certificates)

usage() {
    echo "usage: scripts/setup.sh [install | install-tests | example | test]" >&2
    exit 2
}

# Echoed first, so that the user sees each step the script takes for them.
step() {
    echo "+ $*"
    "$@"
}

is_debian_like() {
    [ -r /etc/os-release ] || return 1
    local id="" id_like=""
    # shellcheck disable=SC1091
    id=$(. /etc/os-release && echo "${ID:-}")
    id_like=$(. /etc/os-release && echo "${ID_LIKE:-}")
    case " $id $id_like " in
        *" debian "* | *" ubuntu "*) ;;
        *) return 1 ;;
    esac
    command -v apt-get >/dev/null && command -v dpkg-query >/dev/null
}

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
    local wanted=("$@")
    if ! is_debian_like; then
        echo "scripts/setup.sh: not Debian or Ubuntu; install these (Debian's names) with your system's tools: ${wanted[*]}" >&2
        exit 1
    fi
    local missing=() package
    for package in "${wanted[@]}"; do
        is_installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "scripts/setup.sh: not root and no sudo; as root run: apt-get install ${missing[*]}" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "+ apt-get install ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_tools() {
    install_packages "${tool_packages[@]}"
}

install_tests() {
    local wanted=("${tool_packages[@]}" "${test_packages[@]}")
    # Node.js from elsewhere (nodesource, nvm) is fine; Debian's only where none is.
    command -v npm >/dev/null || wanted+=(nodejs npm)
    command -v chromium >/dev/null || wanted+=(chromium)
    install_packages "${wanted[@]}"
}

run_example() {
    install_tools
    cd "$root"
    step cmake --preset release
    step cmake --build --preset release
    local bin=build/release out=build/example
    mkdir -p "$out"
    step "$bin/generate_heightmap" 1025 "$out/map.bin" 20
    step "$bin/heightmap_to_image" "$out/map.bin" "$out/map.png"
    step "$bin/heightmap_to_mesh" "$out/map.bin" "$out/map.glb" --max-error 0.05
    # Placed on the globe as a web map tile, for the tiler, which needs a CRS.
    step "$bin/heightmap_to_image" "$out/map.bin" "$out/map.tif" --tile 12/2200/1400
    step "$bin/heightmap_to_tiles" "$out/map.tif" "$out/terrain" --quiet
}

run_tests() {
    install_tests
    cd "$root"
    # The glTF and Cesium checks need the pinned node packages; with them
    # installed, a missing one is a failure rather than a skipped check.
    step npm ci --prefix tests/js --no-audit --no-fund
    step cmake --preset test -DHEIGHTMAP_GLTF_CHECKS=ON
    step cmake --build --preset test
    step ctest --preset test
}

[ $# -le 1 ] || usage
case "${1:-install}" in
    install) install_tools ;;
    install-tests) install_tests ;;
    example) run_example ;;
    test) run_tests ;;
    *) usage ;;
esac
