#!/bin/sh
# Installs what is missing, builds, and runs the server's main job.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=${KV_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
exec "$BUILD/bin/kvserver" "$@"
