#!/usr/bin/env bash
# Whole-station benchmark (not a test): good runs of the built station
# program against tktest-bench (good Pro device, calibration path) and
# tktest-server, each a process, on the real clock.
#
# Each run's wall time is set against its floor: what the program and the
# device require, namely
#   - the program's fixed waits (the sleeps its steps ask for),
#   - the Ethernet stream's scheduled time (scans / scan rate),
#   - the bench's modelled restart time (device.restart_ms per restart),
#   - with --meter: the multimeter's modelled answer times.
# The time spent polling (following the device through a restart, waiting
# for the meter's answers) is shown beside it; the overhead is wall - floor,
# and the table of medians shows where it goes.
#
# Then the same run in-process under the virtual clock, with the meter's real
# timing (100 power-line cycles per value at 50 and at 60 Hz, 9600-baud
# characters on the line): how long a real station run takes and what part
# of it the meter is.
#
# Usage: scripts/benchmark-station.sh [RUNS] [--meter=50|60] [--rt]
#   RUNS        process runs on the real clock (default 1)
#   --meter=HZ  the process runs themselves use the meter's real timing at
#               that mains frequency (several minutes per run)
#   --rt        station, bench and server run under the real-time scheduler
#               (chrt -f 10), so that other work on the machine does not
#               delay their wake-ups. Not for a quiet machine: on a virtual
#               machine it made each device exchange several times slower
#               (65 us instead of 8 us), which the overhead then shows
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build

runs=1
meter_hz=
rt=()
for arg in "$@"; do
  case $arg in
    --meter=50|--meter=60) meter_hz=${arg#--meter=} ;;
    --rt) rt=(chrt -f 10) ;;
    *[!0-9]*|'') echo "usage: scripts/benchmark-station.sh [RUNS] [--meter=50|60] [--rt]" >&2; exit 2 ;;
    *) runs=$arg ;;
  esac
done

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target tktest tktest-bench tktest-server tktest-image tktest-station-benchmark >/dev/null

# The multimeter's real timing at a mains frequency: bench options.
meter_options() {
  case $1 in
    50) echo "--meter.sample_ms=2000 --meter.baud=9600" ;;
    60) echo "--meter.sample_ms=1666.667 --meter.baud=9600" ;;
  esac
}

source scripts/lib/children.sh
tmp=
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "benchmark-station: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tktest-benchmark-station.XXXXXX")

# A working directory: the configuration file and a 128 KiB recovery image.
prepare() {
  mkdir -p "$1"
  printf '%s\n' SSID:TKBench PASS:q5-bench-pass Wireless_IP:127.0.0.3 Wireless_SubNet:255.255.255.0 \
    Wireless_Gateway:127.0.0.1 Wireless_DHCP:0 Ethernet_IP:127.0.0.2 Ethernet_DHCP:0 >"$1/TKTestQ5.cfg"
  head -c 131072 /dev/zero >"$tmp/recovery.bin"
  "$build/tools/tktest-image" pack --product 100007021 --version 0.6606 --in "$tmp/recovery.bin" \
    --out "$1/Q5recovery_6606.bin" >/dev/null
}

# One value of a "key=value" list.
field() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" <<<" $1"; }

results=$tmp/results
: >"$results"
echo "== station process, real clock (good Pro device${meter_hz:+, meter at ${meter_hz} Hz and 9600 baud}${rt:+, real-time scheduler}) =="
for run in $(seq "$runs"); do
  dir=$tmp/run$run
  prepare "$dir/work"
  children_dir=$dir
  children_start server "${rt[@]}" "$build/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$dir/server.db"
  children_ready server "listening on" >/dev/null
  # shellcheck disable=SC2046
  children_start bench "${rt[@]}" "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0 $(meter_options "$meter_hz")
  line=$(children_ready bench "ready")
  start=$(date +%s.%N)
  (cd "$dir/work" && TKTEST_SLEEP_LOG="$dir/waits" \
    TKM_USB_ENDPOINT=$(field "$line" usb) \
    TKM_TCP_PORT=$(field "$line" ethernet | sed 's/.*://') \
    TKTEST_COM1=$(field "$line" meter) \
    TKTEST_SERVER=$(sed -n 's/.*listening on //p' "$dir/server.out") \
    "${rt[@]}" "$build/station/tktest" </dev/null >"$dir/station.out" 2>&1) || true
  end=$(date +%s.%N)
  children_cleanup  # the bench prints what it modelled as it stops
  overall=$(tr -d '\r' <"$dir/station.out" | sed -n 's/^Overall Result: *//p' | tail -1)
  stopping=$(grep -m1 "stopping" "$dir/bench.out" || true)
  # One line per run: wall and the tally, in microseconds.
  awk -v s="$start" -v e="$end" -v o="$overall" \
      -v restarts="$(field "$stopping" restarts)" -v restart_ms="$(field "$stopping" restart_ms)" \
      -v meter_us="$(field "$stopping" meter_modelled_us)" '
    { n[$1] = $2; asked[$1] = $3; took[$1] = $4 }
    END {
      wall = (e - s) * 1e6
      restart = restarts * restart_ms * 1000
      floor = asked["fixed_sleep"] + asked["stream"] + restart + meter_us
      printf "wall %.0f fixed %.0f fixed_took %.0f fixed_n %d stream %.0f stream_took %.0f restart %.0f restarts %d",
             wall, asked["fixed_sleep"], took["fixed_sleep"], n["fixed_sleep"], asked["stream"], took["stream"],
             restart, restarts
      printf " meter %.0f meter_took %.0f meter_n %d reconnect_took %.0f reconnect_n %d exchange_took %.0f exchange_n %d",
             meter_us, took["meter_reply"], n["meter_reply"], took["reconnect"], n["reconnect"],
             took["exchange"], n["exchange"]
      printf " floor %.0f overhead %.0f result %s\n", floor, wall - floor, (o == "** Passed **" ? "passed" : "FAILED")
    }' "$dir/waits" >>"$results"
  tail -1 "$results" | awk -v run="$run" '{
      for (i = 1; i < NF; i += 2) v[$i] = $(i + 1)
      printf "run %d: wall %.3f s = floor %.3f s (fixed waits %.3f, stream %.3f, restart %.3f, meter %.3f)",
             run, v["wall"] / 1e6, v["floor"] / 1e6, v["fixed"] / 1e6, v["stream"] / 1e6, v["restart"] / 1e6,
             v["meter"] / 1e6
      printf " + overhead %.3f s (%.2f %%); polling %.3f s (restart %.3f, meter %.3f); %s\n",
             v["overhead"] / 1e6, 100 * v["overhead"] / v["floor"],
             (v["reconnect_took"] + v["meter_took"]) / 1e6, v["reconnect_took"] / 1e6, v["meter_took"] / 1e6,
             v["result"] }'
done

# Medians over the runs, and where the overhead goes.
awk '
  function median(name,   i, j, t, c, a) {
    c = 0
    for (i = 1; i <= rows; ++i) a[++c] = val[i, name]
    for (i = 1; i <= c; ++i) for (j = i + 1; j <= c; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  { ++rows; for (i = 1; i < NF; i += 2) val[rows, $i] = $(i + 1); if ($NF != "passed") failed++ }
  END {
    if (rows == 0) exit
    for (r = 1; r <= rows; ++r) {
      val[r, "pct"] = 100 * val[r, "overhead"] / val[r, "floor"]
      val[r, "oversleep"] = val[r, "fixed_took"] - val[r, "fixed"]
      val[r, "stream_over"] = val[r, "stream_took"] - val[r, "stream"]
      val[r, "follow"] = val[r, "reconnect_took"] - val[r, "restart"]
      val[r, "meter_over"] = val[r, "meter_took"] - val[r, "meter"]
      # The exchanges that found the device restarting include the polling.
      val[r, "exchanges"] = val[r, "exchange_took"] - val[r, "reconnect_took"]
      val[r, "rest"] = val[r, "overhead"] - val[r, "oversleep"] - val[r, "stream_over"] - val[r, "follow"] \
                       - val[r, "meter_over"] - val[r, "exchanges"]
    }
    printf "\nmedian of %d run(s)%s:\n", rows, failed ? " (" failed " did not pass!)" : ""
    printf "  wall %.3f s, floor %.3f s, overhead %.3f s = %.3f %% above the floor\n",
           median("wall") / 1e6, median("floor") / 1e6, median("overhead") / 1e6, median("pct")
    printf "  floor: fixed waits %.3f s (%d sleeps), stream %.3f s, restart %.3f s (%d), meter %.3f s\n",
           median("fixed") / 1e6, median("fixed_n"), median("stream") / 1e6, median("restart") / 1e6,
           median("restarts"), median("meter") / 1e6
    printf "  polling: %.3f s following the device through its restart, %.3f s waiting for %d meter answers\n",
           median("reconnect_took") / 1e6, median("meter_took") / 1e6, median("meter_n")
    printf "\n  where the overhead goes (medians)          s\n"
    printf "  %-42s %8.4f\n", "oversleep of the fixed waits", median("oversleep") / 1e6
    printf "  %-42s %8.4f\n", "stream beyond its schedule", median("stream_over") / 1e6
    printf "  %-42s %8.4f\n", "device back -> station connected again", median("follow") / 1e6
    printf "  %-42s %8.4f\n", "meter answers beyond their modelled time", median("meter_over") / 1e6
    printf "  %-42s %8.4f\n", sprintf("%d device exchanges outside the stream", median("exchange_n")),
           median("exchanges") / 1e6
    printf "  %-42s %8.4f\n", "the rest (start, server, console, files)", median("rest") / 1e6
  }' "$results"

echo
echo "== the same run in-process, virtual clock =="
inproc() {  # label, extra bench options
  local label=$1; shift
  rm -rf "$tmp/inproc"
  prepare "$tmp/inproc"
  "$build/benchmarks/tktest-station-benchmark" --dir="$tmp/inproc" "$@" >"$tmp/inproc.out" || true
  sed -n 's/^summary: //p' "$tmp/inproc.out"
}
inproc "bench meter" | sed 's/^/bench meter (answers at once): /'
overhead_s=$(awk '{ for (i = 1; i < NF; i += 2) if ($i == "overhead") { o[++n] = $(i + 1) } }
  END { if (n == 0) { print 0; exit } for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (o[j] < o[i]) { t = o[i]; o[i] = o[j]; o[j] = t }
        print (n % 2 ? o[(n + 1) / 2] : (o[n / 2] + o[n / 2 + 1]) / 2) / 1e6 }' "$results")
echo
echo "== a real station run: the multimeter's real timing (100 power-line cycles per value, 9600 baud) =="
for hz in 50 60; do
  # shellcheck disable=SC2046
  line=$(inproc "$hz" $(meter_options "$hz"))
  awk -v hz="$hz" -v over="$overhead_s" '{
      for (i = 1; i < NF; i += 2) v[$i] = $(i + 1)
      total = v["virtual_s"] + over
      printf "%d Hz: a real run takes about %.1f s (%.1f min): floor %.1f s + %.2f s overhead measured above;", hz,
             total, total / 60, v["virtual_s"], over
      printf " the meter is %.1f s of it (%.1f %%, %d readings), the rest of the floor %.1f s; %s\n",
             v["meter_s"], 100 * v["meter_s"] / total, v["meter_readings"], v["virtual_s"] - v["meter_s"], v["result"]
    }' <<<"$line"
done
