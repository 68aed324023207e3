#!/bin/sh
# Sets up the machine, builds talvex and runs the daemon on the local data directory ./data,
# listening on the loopback address only (deployments use the default, every address).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh build
mkdir -p data
exec ./build/talvex server -data ./data -listen 127.0.0.1:2222
