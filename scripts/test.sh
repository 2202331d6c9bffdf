#!/usr/bin/env bash
# The whole test suite: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each with every test (the sanitizer pass
# leaves out the real-time tier, which runs the built programs on the real
# clock); then the Windows build's tests under Wine (scripts/windows.sh test).
#
# The real-time tier waits on real clocks (each scenario is a minute of a
# station's own waits) and hardly needs the CPU, so all of it runs at once,
# in the background, while the CPU-bound part (the other tests, the sanitizer
# build and its tests) goes on; its output is shown at the end. The load
# tier (labels "load" and "power-cut": several servers under many stations, each test up to
# five minutes) runs beside it, one test at a time, so that the fast tier
# keeps its one-minute bound per test. The package tier (label "package":
# CPack and lintian) runs after the fast tier.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
jobs=$(( $(nproc) + 2 ))
status=0
scripts/build.sh build
realtime_log=build/real-time-tests.log
# In a process group of its own, so that stopping it reaches every test.
setsid bash -c 'cd build && exec ctest --output-on-failure -j12 -L real-time' >"$realtime_log" 2>&1 </dev/null &
realtime=$!
load_log=build/load-tests.log
setsid bash -c 'cd build && exec ctest --output-on-failure -L "load|power-cut"' >"$load_log" 2>&1 </dev/null &
load=$!
# Stops the background tiers when the script is interrupted or fails.
trap 'kill -TERM -- "-$realtime" "-$load" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure -j"$jobs" -LE "real-time|load|power-cut|package") || status=1
# The test server's Debian package: built, lintian, unpacked and run
# (packaging/package_test.sh).
(cd build && ctest --output-on-failure -L package) || status=1
scripts/build.sh build-asan -DTKTEST_SANITIZE=ON -DTKTEST_BENCHMARKS=OFF -DTKTEST_REAL_TIME_TESTS=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE real-time) || status=1
scripts/windows.sh test || status=1
echo "== load tier (build/, ctest -L \"load|power-cut\") =="
wait "$load" || status=1
cat "$load_log"
echo "== real-time tier (build/, ctest -L real-time) =="
wait "$realtime" || status=1
trap - EXIT
cat "$realtime_log"
exit $status
