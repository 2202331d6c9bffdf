#!/usr/bin/env bash
# Serial numbers per second with 1 and 16 stations, beside bare SQLite commits
# (WAL, synchronous FULL) on the same disk in the same run.
# Usage: scripts/benchmark-server.sh [BUILD_DIR] [DATA_DIR] [COUNT] [ROUNDS]
# BUILD_DIR (default build) and DATA_DIR (default BUILD_DIR) are taken from
# the folder the script is called in; the script itself runs in the repository.
set -euo pipefail
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
build=${1:-}
dir=${2:-}
count=${3:-1000}
rounds=${4:-5}
[ -n "$build" ] && build=$(absolute "$build")
[ -n "$dir" ] && dir=$(absolute "$dir")
cd "$(dirname "$0")/.."
build=${build:-$PWD/build}
dir=${dir:-$build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target tktest-server-benchmark >/dev/null
exec "$build/benchmarks/tktest-server-benchmark" "$dir" "$count" "$rounds"
