#!/bin/sh
# Sets up the machine and builds talvex and its tests into ./build (or the directory given as $1,
# with any further arguments passed to CMake). Compiles go through ccache, with paths taken relative
# to the checkout, so another checkout or build directory on the same machine reuses the results.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR="${1:-build}"
[ $# -gt 0 ] && shift
CCACHE_BASEDIR="$(pwd)"
CCACHE_NOHASHDIR=true
export CCACHE_BASEDIR CCACHE_NOHASHDIR
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
cmake --build "$BUILD_DIR"
