#!/usr/bin/env bash
# Whole-station benchmark (not a test). A full good run of the built station
# program against tktest-bench (good Pro device, calibration path) and
# tktest-server, on the real clock: its wall time beside the sum of the waits
# the program itself asked for on that run (its sleeps: the physical floor of
# this station), with the overhead as a ratio. Then the same run in-process
# under the virtual clock. Usage: scripts/bench-station.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1}
build=$(pwd)/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target tktest tktest-bench tktest-server tktest-image tktest-station_bench >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A working directory: the configuration file and a 128 KiB recovery image.
prepare() {
  mkdir -p "$1"
  printf '%s\n' SSID:TKBench PASS:q5-bench-pass Wireless_IP:127.0.0.3 Wireless_SubNet:255.255.255.0 \
    Wireless_Gateway:127.0.0.1 Wireless_DHCP:0 Ethernet_IP:127.0.0.2 Ethernet_DHCP:0 >"$1/TKTestQ5.cfg"
  head -c 131072 /dev/zero >"$tmp/recovery.bin"
  "$build/tools/tktest-image" pack --product 100007021 --version 0.6606 --in "$tmp/recovery.bin" \
    --out "$1/Q5recovery_6606.bin" >/dev/null
}

wait_for() {  # file pattern
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "bench-station: no '$2' in $1" >&2
  return 1
}

echo "== station process, real clock (good Pro device) =="
for run in $(seq "$runs"); do
  dir=$tmp/run$run
  prepare "$dir/work"
  "$build/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$dir/server.db" >"$dir/server.out" 2>/dev/null &
  pids+=($!)
  "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0 >"$dir/bench.out" 2>/dev/null &
  pids+=($!)
  wait_for "$dir/server.out" "listening on"
  wait_for "$dir/bench.out" "ready"
  line=$(cat "$dir/bench.out")
  start=$(date +%s.%N)
  (cd "$dir/work" && TKTEST_SLEEP_LOG="$dir/sleeps" \
    TKM_USB_ENDPOINT=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line") \
    TKM_TCP_PORT=$(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line") \
    TKTEST_COM1=$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line") \
    TKTEST_SERVER=$(sed -n 's/.*listening on //p' "$dir/server.out") \
    "$build/station/tktest" </dev/null >"$dir/station.out" 2>&1) || true
  end=$(date +%s.%N)
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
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
"$build/tools/tktest-station_bench" --dir="$tmp/inproc"
