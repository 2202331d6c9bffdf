#!/usr/bin/env bash
# Whole-station benchmark (not a test). A full good run of the built station
# program against tktest-bench (good Pro device, calibration path) and
# tktest-server, on the real clock: its wall time beside the sum of the waits
# the program itself asked for on that run (its sleeps: the physical floor of
# this station), with the overhead as a ratio. Then the same run in-process
# under the virtual clock. Usage: scripts/benchmark-station.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1}
build=$(pwd)/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tktest tktest-bench tktest-server tktest-image tktest-station-benchmark >/dev/null

source scripts/lib/children.sh
tmp=$(mktemp -d)
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A working directory: the configuration file and a 128 KiB recovery image.
prepare() {
  mkdir -p "$1"
  printf '%s\n' SSID:TKBench PASS:q5-bench-pass Wireless_IP:127.0.0.3 Wireless_SubNet:255.255.255.0 \
    Wireless_Gateway:127.0.0.1 Wireless_DHCP:0 Ethernet_IP:127.0.0.2 Ethernet_DHCP:0 >"$1/TKTestQ5.cfg"
  head -c 131072 /dev/zero >"$tmp/recovery.bin"
  "$build/tools/tktest-image" pack --product 100007021 --version 0.6606 --in "$tmp/recovery.bin" \
    --out "$1/Q5recovery_6606.bin" >/dev/null
}

echo "== station process, real clock (good Pro device) =="
for run in $(seq "$runs"); do
  dir=$tmp/run$run
  prepare "$dir/work"
  children_dir=$dir
  children_start server "$build/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$dir/server.db"
  server_line=$(children_ready server "listening on")
  children_start bench "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0
  line=$(children_ready bench "tktest-bench ready")
  start=$(date +%s.%N)
  (cd "$dir/work" && TKTEST_SLEEP_LOG="$dir/sleeps" \
    TKM_USB_ENDPOINT=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line") \
    TKM_TCP_PORT=$(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line") \
    TKTEST_COM1=$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line") \
    TKTEST_SERVER=${server_line##* } \
    "$build/station/tktest" </dev/null >"$dir/station.out" 2>&1) || true
  end=$(date +%s.%N)
  children_cleanup
  overall=$(tr -d '\r' <"$dir/station.out" | sed -n 's/^Overall Result: *//p' | tail -1)
  read -r _ sleeps _ slept_ms <"$dir/sleeps"
  awk -v s="$start" -v e="$end" -v ms="$slept_ms" -v n="$sleeps" -v o="$overall" 'BEGIN {
    wall = e - s; floor = ms / 1000
    printf "run: wall %.2f s; the program'"'"'s own waits %.2f s (%d sleeps); overhead x%.3f (%.2f s above the floor); %s\n",
           wall, floor, n, wall / floor, wall - floor, o }'
done
echo
echo "== the same run in-process, virtual clock =="
prepare "$tmp/inproc"
"$build/benchmarks/tktest-station-benchmark" --dir="$tmp/inproc"
