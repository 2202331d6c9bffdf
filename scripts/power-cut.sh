#!/usr/bin/env bash
# The power-cut tests with many cuts each (the test suite makes a few): the
# SQLite store under 16 stations and its negative control (commits never
# flushed: it must lose results), the station's run records, and PostgreSQL
# under four servers, each on the cutfs test file system (tests/tools/cutfs).
# Prints each test's figures: cuts, what was acknowledged, what was lost.
# Usage: scripts/power-cut.sh [BUILD_DIR] [CUTS] [FILTER]
# (FILTER: a GoogleTest filter, e.g. '*Sqlite*'). Needs /dev/fuse (root, or
# fusermount3 with user_allow_other for the PostgreSQL test).
set -euo pipefail
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
build=$(absolute "${1:-build}")
cuts=${2:-100}
filter=${3:-*}
cd "$(dirname "$0")/.."
programs=(cutfs_test sqlite_power_cut_test record_power_cut_test postgres_power_cut_test)
cmake --build "$build" --target cutfs "${programs[@]}" >/dev/null
status=0
for program in "${programs[@]}"; do
  log=$(mktemp)
  started=$(date +%s)
  if TKTEST_POWER_CUTS=$cuts "$build/tests/$program" --gtest_filter="$filter" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  if grep -q "^\[ RUN" "$log"; then
    echo "== $program: $result in $(( $(date +%s) - started )) s"
    grep -E "^\[ (cuts|  SKIPPED|  FAILED) |^\[       OK|^\[  FAILED|Failure|after cut" "$log" || true
    [ $result = passed ] || tail -40 "$log"
  fi
  rm -f "$log"
done
exit $status
