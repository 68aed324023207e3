#!/bin/sh
# Sets up the machine and builds talvex and its tests into ./build (or the directory given as $1,
# with any further arguments passed to CMake).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR="${1:-build}"
[ $# -gt 0 ] && shift
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR"
