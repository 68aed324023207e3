#!/bin/sh
# Sets up the machine, builds talvex and runs it on the local data directory ./data.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh build
mkdir -p data
exec ./build/talvex show-host-key -data ./data
