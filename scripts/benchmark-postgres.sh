#!/usr/bin/env bash
# Benchmark of the test server on PostgreSQL beside SQLite: serial numbers
# and runs per second with 1, 16 and 64 stations (the 64 over 4 servers),
# beside bare commits of each database in the same run. Starts a
# PostgreSQL of its own (Debian's postgresql-15, its default durability:
# fsync on, synchronous_commit on) in a temporary folder under DATA_DIR,
# where the SQLite files go too, and removes everything at the end.
# Usage: scripts/benchmark-postgres.sh [BUILD_DIR] [DATA_DIR] [COUNT] [ROUNDS] [ONLY]
# (ONLY: the measures whose name contains this text, e.g. "PostgreSQL runs")
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
data=${2:-$build}
count=${3:-2000}
rounds=${4:-3}
. scripts/lib/postgres.sh
bin=$pg_bin
[ -x "$bin/postgres" ] || { echo "benchmark-postgres: PostgreSQL not found (scripts/setup-deps.sh)" >&2; exit 1; }
cmake --build "$build" --target tktest-postgres-benchmark >/dev/null

tmp=$(mktemp -d "$data/tkbench-pg.XXXXXX")
tmp=$(cd "$tmp" && pwd)
# PostgreSQL runs in a process group of its own (scripts/lib/postgres.sh):
# on any exit, a fast shutdown, then KILL for what is left.
cleanup() {
  trap - EXIT INT TERM HUP
  pg_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

pg_start "$tmp" -c max_connections=300
echo "PostgreSQL $("$bin/postgres" --version | awk '{print $3}'): fsync $("$bin/psql" -XAtq -h 127.0.0.1 -p "$port" -U tktest -d postgres -c 'SHOW fsync'), synchronous_commit $("$bin/psql" -XAtq -h 127.0.0.1 -p "$port" -U tktest -d postgres -c 'SHOW synchronous_commit')"
"$build/benchmarks/tktest-postgres-benchmark" "host=127.0.0.1 port=$port user=tktest" "$tmp" "$count" "$rounds" ${5:+"$5"}
