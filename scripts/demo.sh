#!/usr/bin/env bash
# The main job: builds everything, then runs one station against the virtual
# bench and our test server, all on this machine:
#   - tktest-server on a new database file,
#   - tktest-bench with a good Pro device, its jig and the multimeter,
#   - a working directory with TKTestQ5.cfg and a recovery image made with
#     tktest-image,
#   - the station program there, its report, then what the test server
#     stored for the device.
# The test server also serves its dashboard; the script prints its address
# before the station starts, so the run can be watched arriving there.
# Everything runs in a temporary directory that is removed at the end.
# Ctrl-C (or SIGTERM, or the terminal closing) at any point stops every
# process the script started.
#
#   scripts/demo.sh          run once, then stop everything
#   scripts/demo.sh --keep   after the run, keep the test server and its
#                            dashboard up until Ctrl-C
#   scripts/demo.sh --fixtures N   a rack: N virtual benches (each its own
#                            device, jig and meter; new devices that get
#                            their serial numbers and MACs from the server),
#                            one test server, and tktest-rack running every
#                            fixture once; its summary gives each fixture's
#                            verdict and serial number
#
# Environment (for tests; not needed to run the demo):
#   TKTEST_DEMO_BUILD=0   use the build in place, do not install or build
#   TKTEST_BUILD_DIR=DIR  the build folder (default: build)
# Exit code 0 when the station reports "** Passed **", 1 otherwise.
set -euo pipefail
keep=0
fixtures=0
usage="usage: scripts/demo.sh [--keep] [--fixtures N]"
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --fixtures)
      fixtures=${2:-}
      shift
      [[ $fixtures =~ ^[1-9][0-9]?$ ]] && [ "$fixtures" -le 35 ] || { echo "$usage (N: 1 to 35)" >&2; exit 2; }
      ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TKTEST_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

# Each child runs in a process group of its own (scripts/lib/children.sh), so
# a group kill reaches whatever it may have started: TERM first, KILL for
# what is left.
source scripts/lib/children.sh
tmp=
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "${TKTEST_DEMO_BUILD:-1}" != 0 ]; then
  scripts/setup-deps.sh
  echo "Building (this takes a few minutes on a fresh machine) ..."
  scripts/build.sh "$build"
fi
for program in station/tktest bench/tktest-bench testserver/tktest-server tools/tktest-image tools/rack/tktest-rack; do
  [ -x "$build/$program" ] || { echo "demo: $build/$program is missing" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tktest-demo.XXXXXX")

children_dir=$tmp

echo "== Test server =="
# The dashboard on a free port of the loopback (TKTEST_DEMO_HTTP=HOST:PORT
# to choose one).
children_start server "$build/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$tmp/server.db" \
  --http "${TKTEST_DEMO_HTTP:-127.0.0.1:0}"
line=$(children_ready server "listening on")
echo "$line (database $tmp/server.db)"
server_endpoint=${line##* }
dashboard=$(children_ready server "dashboard on")
dashboard=${dashboard##* }
echo "Dashboard: $dashboard (open it in a browser to watch the run arrive)"

if [ "$fixtures" -gt 0 ]; then
  source scripts/lib/rack_benches.sh
  echo "== $fixtures virtual benches: new Q5-Pro devices, their jigs and HP34401A meters =="
  rack_benches_start "$fixtures" "$build" "$tmp" "$server_endpoint" --identity.unprogrammed=1
  echo "== Rack file $tmp/rack.toml =="
  cat "$tmp/rack.toml"
  echo "== tktest-rack --once =="
  result=0
  "$build/tools/rack/tktest-rack" --once "$tmp/rack.toml" || result=$?
  echo "Console logs: $tmp/fixture*/console/"
  if [ $keep -eq 1 ]; then
    echo "== Dashboard: $dashboard =="
    echo "The test server and its dashboard stay up; Ctrl-C stops them."
    trap 'echo; echo "demo: stopped"; exit $result' INT TERM HUP
    wait "${children[0]}" || true
  fi
  exit $result
fi

echo "== Virtual bench: a good Q5-Pro, its jig and the HP34401A =="
# Ephemeral ports, so that the demo runs beside anything else; the
# calibration path carries the multimeter and the calibration constants.
children_start bench "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0
line=$(children_ready bench "tktest-bench ready")
echo "$line"
usb=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line")
tcp_port=$(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line")
meter=$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line")

echo "== Working directory =="
work=$tmp/station
mkdir -p "$work"
cat >"$work/TKTestQ5.cfg" <<'EOF'
SSID:TKBench
PASS:q5-bench-pass
Wireless_IP:127.0.0.3
Wireless_SubNet:255.255.255.0
Wireless_Gateway:127.0.0.1
Wireless_DHCP:0
Ethernet_IP:127.0.0.2
Ethernet_DHCP:0
EOF
# A recovery image of 32 pages: any binary will do for the virtual device.
head -c 131072 /dev/urandom >"$tmp/recovery.bin"
"$build/tools/tktest-image" pack --product 100007021 --version 0.6606 \
  --in "$tmp/recovery.bin" --out "$work/Q5recovery_6606.bin"
"$build/tools/tktest-image" show "$work/Q5recovery_6606.bin"
ls -l "$work"

echo "== Station =="
echo "TKM_USB_ENDPOINT=$usb TKM_TCP_PORT=$tcp_port TKTEST_SERVER=$server_endpoint TKTEST_COM1=$meter"
# End of input stands for the Enter key at the end. The station's output goes
# to a log that is shown as it grows (the log exists before tail looks).
: >"$tmp/station.log"
(cd "$work" && exec env TKM_USB_ENDPOINT="$usb" TKM_TCP_PORT="$tcp_port" \
  TKTEST_SERVER="$server_endpoint" TKTEST_COM1="$meter" \
  setsid "$build/station/tktest" </dev/null >"$tmp/station.log" 2>&1) &
station=$!
children+=("$station")
tail -n +1 -f --pid="$station" "$tmp/station.log" &
children+=($!)
status=0
wait "$station" || status=$?
wait "${children[-1]}" 2>/dev/null || true
echo
if [ $status -ne 0 ]; then
  echo "demo: the station ended with exit code $status" >&2
fi

# The final report: from the last header to the key prompt.
report=$(awk '/^TKTest [0-9.]+, /{buf=""} {buf=buf $0 "\n"} END{printf "%s", buf}' "$tmp/station.log" | tr -d '\r')
passed=$(grep -c '^ .\{28\}Passed ' <<<"$report" || true)
rows=$(sed -n '/^-TEST-/,$p' <<<"$report" | grep -c '^ ' || true)
overall=$(sed -n 's/^Overall Result: *//p' <<<"$report")
echo "== Result: $passed of $rows rows Passed, overall $overall =="

serial=$(sed -n 's/^ Serial Number .*[^0-9]\([0-9]\{6,\}\) *$/\1/p' <<<"$report")
if [ -n "$serial" ]; then
  echo "== What the test server stored for device $serial =="
  "$build/testserver/tktest-server" show "$serial" --db "$tmp/server.db" || true
else
  echo "== The run reached no serial number; devices the test server knows =="
  "$build/testserver/tktest-server" devices --db "$tmp/server.db" || true
fi

result=0
[ "$overall" = "** Passed **" ] && [ "$passed" -eq 32 ] && [ "$rows" -eq 32 ] || result=1
if [ $keep -eq 1 ]; then
  echo "== Dashboard: $dashboard =="
  echo "The test server and its dashboard stay up; Ctrl-C stops them."
  # Ctrl-C is the way out here, not an interruption: the exit code stays the run's.
  trap 'echo; echo "demo: stopped"; exit $result' INT TERM HUP
  wait "${children[0]}" || true
  echo "demo: the test server ended" >&2
fi
exit $result
