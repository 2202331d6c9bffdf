#!/usr/bin/env bash
# The test server's store: runs ingested per second (a 43-point cal line and
# a 32-row test line each) beside bare SQLite commits on the same disk in
# the same run, and query times on a generated store of about STORE_RUNS
# runs (made in DATA_DIR on the first run and kept there; several GB for a
# million runs).
# Usage: scripts/benchmark-store.sh [BUILD_DIR] [DATA_DIR] [RUNS] [ROUNDS] [STORE_RUNS]
# BUILD_DIR (default build) and DATA_DIR (default BUILD_DIR) are taken from
# the folder the script is called in; the script itself runs in the repository.
set -euo pipefail
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
build=${1:-}
dir=${2:-}
runs=${3:-500}
rounds=${4:-5}
store_runs=${5:-1000000}
[ -n "$build" ] && build=$(absolute "$build")
[ -n "$dir" ] && dir=$(absolute "$dir")
cd "$(dirname "$0")/.."
build=${build:-$PWD/build}
dir=${dir:-$build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target tktest-store-benchmark >/dev/null
exec "$build/benchmarks/tktest-store-benchmark" "$dir" "$runs" "$rounds" "$store_runs"
