#!/bin/sh
# The test server's store: runs ingested per second (a 43-point cal line and
# a 32-row test line each) beside bare SQLite commits on the same disk in
# the same run, and query times on a generated store of about STORE_RUNS
# runs (made in DATA_DIR on the first run and kept there; several GB for a
# million runs).
# Usage: scripts/bench-store.sh [BUILD_DIR] [DATA_DIR] [RUNS] [ROUNDS] [STORE_RUNS]
set -e
build=${1:-build}
dir=${2:-$build}
runs=${3:-500}
rounds=${4:-5}
store_runs=${5:-1000000}
cmake --build "$build" --target tktest-store-benchmark >/dev/null
exec "$build/testserver/tktest-store-benchmark" "$dir" "$runs" "$rounds" "$store_runs"
