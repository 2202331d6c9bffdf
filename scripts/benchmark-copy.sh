#!/usr/bin/env bash
# Throughput of tktest-server copy: a generated store of about RUNS runs
# (tktest-history: 32 rows and a 43-point calibration set per run) copied
# SQLite -> PostgreSQL and back, each with its final comparison. Starts a
# PostgreSQL of its own (Debian's postgresql-15, fsync on) in a temporary
# folder under DATA_DIR, where the SQLite files go too, and removes
# everything at the end.
# Usage: scripts/benchmark-copy.sh [BUILD_DIR] [DATA_DIR] [DEVICES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
data=${2:-$build}
devices=${3:-80000}
. scripts/lib/postgres.sh
bin=$pg_bin
[ -x "$bin/postgres" ] || { echo "benchmark-copy: PostgreSQL not found (scripts/setup-deps.sh)" >&2; exit 1; }
cmake --build "$build" --target tktest-server tktest-history >/dev/null

tmp=$(mktemp -d "$data/tkbench-copy.XXXXXX")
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

pg_start "$tmp"
"$bin/createdb" -h 127.0.0.1 -p "$port" -U tktest factory
target="host=127.0.0.1 port=$port user=tktest dbname=factory"

echo "== a generated store of $devices devices =="
start=$(date +%s.%N)
"$build/tools/tktest-history" --db "$tmp/line.db" --devices "$devices" --days 60 --stations 4 >/dev/null
runs=$(sqlite3 "$tmp/line.db" 'SELECT COUNT(*) FROM runs')
echo "runs: $runs, rows: $(sqlite3 "$tmp/line.db" 'SELECT COUNT(*) FROM steps'), calibration points: $(sqlite3 "$tmp/line.db" 'SELECT COUNT(*) FROM cal_points'), file: $(du -m "$tmp/line.db" | cut -f1) MB, made in $(echo "$(date +%s.%N) - $start" | bc) s"

copy() {
  local from=$1 to=$2 name=$3
  local begin end out
  begin=$(date +%s.%N)
  out=$("$build/testserver/tktest-server" copy --from "$from" --to "$to" 2>/dev/null)
  end=$(date +%s.%N)
  local copied
  copied=$(grep -m1 '^copied\|^resumed' <<<"$out")
  local seconds=${copied##* in }; seconds=${seconds% s}
  echo "$name: $copied; $(echo "scale=0; $runs / $seconds" | bc) runs/s copying; with the final comparison $(echo "scale=1; ($end - $begin) / 1" | bc) s"
  grep -q "may be served" <<<"$out" || { echo "$out"; exit 1; }
}
copy "$tmp/line.db" "$target" "SQLite -> PostgreSQL"
copy "$target" "$tmp/back.db" "PostgreSQL -> SQLite"
