#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through ctest.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD=${KV_TEST_BUILD_DIR:-build-test}
JOBS=${KV_JOBS:-$(nproc)}  # build jobs
# Paths relative to the checkout, so that a fresh clone still hits the compiler cache.
export CCACHE_BASEDIR="$(pwd)"
# Nor does the folder the compiler runs in count: builds from other clones share the cache.
export CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
cd "$BUILD"
# Whole fax calls through the modem emulator run in real time but use little CPU, so
# more of them run at once than there are cores.
CTEST_JOBS=$(( JOBS < 8 ? 8 : JOBS ))
ctest --output-on-failure -j "$CTEST_JOBS" --timeout 600
