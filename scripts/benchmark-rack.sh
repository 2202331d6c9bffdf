#!/usr/bin/env bash
# Rack benchmark (not a test): N fixtures at once on one machine, each a good
# station run of the built station program on its own tktest-bench (good Pro
# device, its jig and meter), one tktest-server, all driven by
# `tktest-rack --once --timing` on the real clock. Each run's wall time is
# set against its floor (the station's fixed waits, the Ethernet stream's
# scheduled time, the bench's modelled restart and meter times: 61.40 s for
# a good run) and the station program's processor time per run is shown
# (tktest-rack-benchmark does the accounting). Goal: with 8 fixtures every
# run within 1 % of its floor.
#
# Usage: scripts/benchmark-rack.sh [N ...]   (default: 1 4 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/${TKTEST_BUILD_DIR:-build}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 8)
for n in "${counts[@]}"; do
  [[ $n =~ ^[1-9][0-9]?$ ]] && [ "$n" -le 35 ] || { echo "usage: scripts/benchmark-rack.sh [N ...] (N: 1 to 35)" >&2; exit 2; }
done

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target tktest tktest-bench tktest-server tktest-image tktest-rack tktest-rack-benchmark >/dev/null

source scripts/lib/children.sh
source scripts/lib/rack_benches.sh
tmp=
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "benchmark-rack: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tktest-benchmark-rack.XXXXXX")

echo "== $(nproc) processors; load average $(cut -d' ' -f1-3 /proc/loadavg) =="
status=0
for n in "${counts[@]}"; do
  dir=$tmp/rack$n
  mkdir -p "$dir"
  children_dir=$dir
  children_start server "$build/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$dir/server.db"
  server=$(children_ready server "listening on")
  # Each station appends its wait tally to its folder's file "waits".
  rack_settings='TKTEST_SLEEP_LOG = "waits"'
  rack_benches_start "$n" "$build" "$dir" "${server##* }"
  "$build/tools/rack/tktest-rack" --once --timing "$dir/rack.toml" >"$dir/rack.out" 2>&1 || true
  children_cleanup  # each bench prints its closing line (restarts, meter time) as it stops
  echo "== $n fixture(s) at once =="
  fixtures=()
  for i in $(seq "$n"); do fixtures+=("fixture$i=$dir/fixture$i/waits,$dir/bench$i.out"); done
  "$build/benchmarks/tktest-rack-benchmark" --rack-output "$dir/rack.out" "${fixtures[@]}" | grep -v '^summary: ' ||
    { status=1; grep -E '^fixture[0-9]+: ' "$dir/rack.out" >&2 || true; }
done
exit $status
