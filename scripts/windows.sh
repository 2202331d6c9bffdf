#!/usr/bin/env bash
# The Windows build of the station, cross-compiled with mingw-w64 and tested
# under Wine:
#   windows.sh build     tktest.exe and the Windows tests into build-windows/
#   windows.sh test      build, then under Wine: the Windows tests; the
#                        in-process station run on the virtual clock (bench
#                        device and meter in the test program, the meter on
#                        COM2, the far end of a null-modem pair whose near end
#                        is the station's COM1; a Linux tktest-server)
#                        compared with the Linux build's in-process run; and a
#                        whole station run (tktest.exe against the Linux
#                        tktest-bench and tktest-server on the loopback, COM1
#                        mapped to the bench meter's pseudo-terminal) compared
#                        with the same run of the Linux build
#                        and the rack: tktest-rack.exe under Wine running
#                        two fixtures (tktest.exe each) against two Linux
#                        benches and a Linux server, both passing
#   windows.sh package   build-windows/tktest-windows.zip: tktest.exe, an
#                        example TKTestQ5.cfg and the operator's read-me
#   windows.sh benchmark [SECONDS]  device exchanges per second of the Linux
#                        build and of the Windows build under Wine, against
#                        the same Linux bench (a measurement, not a test)
# Wine runs in its own prefix, build-windows/wineprefix, made once.
# Ctrl-C (or SIGTERM) at any point stops every process the script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-windows
linux=$root/${TKTEST_BUILD_DIR:-build}

export WINEPREFIX=$out/wineprefix
export WINEDEBUG=-all
# No .NET or HTML engine: the station needs neither, and Wine would offer to
# download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

build_windows() {
  cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
  cmake --build "$out" -j"$(nproc)"
  # Nothing but system DLLs beside the program.
  local dlls program
  for program in station/tktest.exe tools/rack/tktest-rack.exe; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$out/$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
    for dll in $dlls; do
      case $dll in
        kernel32.dll | msvcrt.dll | user32.dll | ws2_32.dll) ;;
        *) echo "windows.sh: $program needs $dll" >&2; exit 1 ;;
      esac
    done
  done
}

build_linux_programs() {
  if [ ! -f "$linux/CMakeCache.txt" ]; then
    cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
  fi
  cmake --build "$linux" -j"$(nproc)" --target tktest tktest-bench tktest-server tktest-image
  if [ "${1:-}" = test ]; then
    cmake --build "$linux" -j"$(nproc)" --target virtual_station_run_test
  fi
}

case ${1:-} in
  build)
    scripts/setup-deps.sh
    build_windows
    echo "windows.sh: $out/station/tktest.exe"
    exit 0
    ;;
  package)
    scripts/setup-deps.sh
    build_windows
    stage=$out/package/tktest-windows
    rm -rf "$out/package"
    mkdir -p "$stage"
    x86_64-w64-mingw32-strip -o "$stage/tktest.exe" "$out/station/tktest.exe"
    # The files of the package have Windows line ends.
    sed 's/$/\r/' scripts/windows/README.txt >"$stage/README.txt"
    # The configuration file is read line by line up to each line feed; the
    # example keeps plain line feeds, as the station's own files have.
    cp scripts/windows/TKTestQ5.cfg "$stage/TKTestQ5.cfg"
    rm -f "$out/tktest-windows.zip"
    (cd "$out/package" && cmake -E tar cf "$out/tktest-windows.zip" --format=zip tktest-windows)
    echo "windows.sh: $out/tktest-windows.zip"
    cmake -E tar tf "$out/tktest-windows.zip"
    exit 0
    ;;
  test | benchmark) ;;
  *)
    echo "usage: scripts/windows.sh build|test|package|benchmark [SECONDS]" >&2
    exit 2
    ;;
esac

# ---- test ----
source scripts/lib/children.sh
tmp=
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  # The Wine server of this script's prefix (it outlives its programs).
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "windows.sh: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

started=$(date +%s)
scripts/setup-deps.sh
build_windows
build_linux_programs "$1"

# The prefix is made once; later runs reuse it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix $WINEPREFIX =="
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tktest-windows.XXXXXX")
children_dir=$tmp
# One Wine server for the whole test (stopped by cleanup).
wineserver -p >/dev/null 2>&1 || true
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A test server and a bench (a good Pro device, its jig and the meter) named
# $1; sets ${1}_server ${1}_usb ${1}_tcp_port ${1}_meter.
start_peers() {
  local tag=$1 line
  children_start "$tag-server" "$linux/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$tmp/$tag-server.db"
  line=$(children_ready "$tag-server" "listening on")
  printf -v "${tag}_server" '%s' "${line##* }"
  children_start "$tag-bench" "$linux/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0
  line=$(children_ready "$tag-bench" "tktest-bench ready")
  printf -v "${tag}_usb" '%s' "$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line")"
  printf -v "${tag}_tcp_port" '%s' "$(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line")"
  printf -v "${tag}_meter" '%s' "$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line")"
}

# Wine reaches COMn through the link $WINEPREFIX/dosdevices/comn. Its mount
# manager remakes those links whenever the Wine server starts, from the
# registry key Software\Wine\Ports (else to the machine's /dev/ttyS*), so
# the port goes there too; the server is kept running for the whole test.
# map_com N PATH; an empty path: no COMn.
map_com() {
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1
  if [ -n "$2" ]; then
    ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
  else
    rm -f "$WINEPREFIX/dosdevices/com$1"
  fi
}
map_com1() { map_com 1 "$1"; }

# Runs a Windows program under Wine; its output goes to $tmp/<name>.log.
run_wine() {
  local name=$1; shift
  wine "$@" >"$tmp/$name.log" 2>&1 </dev/null
}

if [ "$1" = benchmark ]; then
  cmake --build "$linux" -j"$(nproc)" --target tktest-devlink-benchmark
  seconds=${2:-2}
  children_start bench "$linux/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0
  usb=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$(children_ready bench "tktest-bench ready")")
  echo "== Linux build =="
  TKM_USB_ENDPOINT=$usb "$linux/benchmarks/tktest-devlink-benchmark" --seconds="$seconds"
  echo "== Windows build under Wine =="
  TKM_USB_ENDPOINT=$usb wine "$out/benchmarks/tktest-devlink-benchmark.exe" --seconds="$seconds" </dev/null
  exit 0
fi

echo "== Windows tests under Wine =="
start_peers unit
map_com1 "$unit_meter"
tests=("$out"/tests/windows/*.exe)
for exe in "${tests[@]}"; do
  name=$(basename "$exe" .exe)
  [ "$name" = virtual_station_run_test ] && continue  # below, with its null-modem pair
  if TKM_USB_ENDPOINT=$unit_usb TKM_TCP_PORT=$unit_tcp_port TKTEST_SERVER=$unit_server \
      run_wine "$name" "$exe" --gtest_filter=-ComPortMissing.*; then
    echo "  $name: $(grep -m1 'PASSED' "$tmp/$name.log" || echo ok)"
  else
    fail "$name"; cat "$tmp/$name.log" >&2
  fi
  # (Output in text mode has CR LF line ends.)
  tr -d '\r' <"$tmp/$name.log" | grep '^note:' | sed 's/^/  /' || true
  # A test skipped where Wine cannot stand in for Windows says why.
  tr -d '\r' <"$tmp/$name.log" | grep -A1 ': Skipped$' | grep -v ': Skipped$\|^--$' | sed 's/^/  skipped: /' || true
done

# What Wine made of the line settings, read back from the Linux side: the
# handshake the Windows API cannot show under Wine (see com_port_test).
settings=$(stty -F "$unit_meter" -a)
for flag in speed\ 9600 cs8 cstopb -parenb crtscts; do
  grep -q -- "\(^\|[ ;]\)$flag\($\|[ ;]\)" <<<"$settings" || fail "COM1 line settings lack '$flag': $settings"
done
echo "  COM1 termios (read on Linux): 9600 baud, cs8, cstopb, -parenb, crtscts"

# No COM1 at all: the open error with the system's code.
map_com1 ""
if run_wine com_port_missing "$out/tests/windows/com_port_test.exe" --gtest_filter=ComPortMissing.*; then
  echo "  com_port_test (no COM1): $(grep -m1 'PASSED' "$tmp/com_port_missing.log")"
else
  fail "com_port_test without COM1"; cat "$tmp/com_port_missing.log" >&2
fi

echo "== In-process station run under Wine, virtual clock =="
# A test server of its own, so that what the run stores can be read back.
children_start virtual-server "$linux/testserver/tktest-server" serve --listen 127.0.0.1:0 --db "$tmp/virtual-server.db"
virtual_server=$(children_ready virtual-server "listening on")
virtual_server=${virtual_server##* }
# A null-modem pair: two pseudo-terminals joined by socat, COM1 (the
# station's) at one end and COM2 (the in-process bench meter's) at the other.
children_start modem socat PTY,link="$tmp/com1",rawer PTY,link="$tmp/com2",rawer
for _ in $(seq 100); do
  [ -e "$tmp/com1" ] && [ -e "$tmp/com2" ] && break
  sleep 0.1
done
map_com 1 "$tmp/com1"
map_com 2 "$tmp/com2"
run_started=$(date +%s)
# A bound on a run that hangs: the run takes well under a minute.
if TKTEST_SERVER=$virtual_server TKTEST_RUN_CONSOLE="Z:$tmp/virtual-win-console.txt" timeout 300 \
    wine "$out/tests/windows/virtual_station_run_test.exe" >"$tmp/virtual_station_run.log" 2>&1 </dev/null; then
  echo "  virtual_station_run_test: $(grep -m1 'PASSED' "$tmp/virtual_station_run.log") ($(( $(date +%s) - run_started )) s)"
  tr -d '\r' <"$tmp/virtual_station_run.log" | grep '^note:' | sed 's/^/  /' || true
else
  fail "virtual_station_run_test"; cat "$tmp/virtual_station_run.log" >&2
fi
children_stop "${children[-1]}"
map_com 2 ""
# What the run sent the server: its results line and the 43 calibration points.
"$linux/testserver/tktest-server" show 470010002 --db "$tmp/virtual-server.db" >"$tmp/virtual-stored.txt" 2>&1 || true
stored_results=$(grep -c '^result ' "$tmp/virtual-stored.txt" || true)
stored_points=$(grep -c '^cal ' "$tmp/virtual-stored.txt" || true)
if [ "$stored_results" -eq 1 ] && [ "$stored_points" -eq 43 ]; then
  echo "  test server: 1 results line and 43 calibration points stored for device 470010002"
else
  fail "the in-process run stored $stored_results results lines and $stored_points calibration points:"
  cat "$tmp/virtual-stored.txt" >&2
fi
# The Linux build's in-process run (its bench meter on a pseudo-terminal, its
# test server in-process): the same console, times and measured values aside.
if TKTEST_RUN_CONSOLE="$tmp/virtual-lin-console.txt" "$linux/tests/virtual_station_run_test" \
    --gtest_filter='VirtualStationRun.*' >"$tmp/virtual-lin.log" 2>&1; then
  mask_values() { sed -E -f scripts/windows/mask-run.sed "$1"; }
  mask_values "$tmp/virtual-lin-console.txt" >"$tmp/virtual-lin-masked.txt"
  mask_values "$tmp/virtual-win-console.txt" >"$tmp/virtual-win-masked.txt" 2>/dev/null || true
  if cmp -s "$tmp/virtual-lin-masked.txt" "$tmp/virtual-win-masked.txt"; then
    echo "  console: $(wc -c <"$tmp/virtual-win-console.txt") bytes, the same as the Linux in-process run's (masked)"
  else
    fail "the in-process runs' consoles differ (Linux <, Windows >):"
    diff -a "$tmp/virtual-lin-masked.txt" "$tmp/virtual-win-masked.txt" | head -40 >&2 || true
  fi
else
  fail "the Linux in-process run"; cat "$tmp/virtual-lin.log" >&2
fi

echo "== Whole station: tktest.exe under Wine and the Linux tktest, side by side =="
head -c 131072 /dev/urandom >"$tmp/recovery.bin"
prepare_workdir() {
  local work=$1
  mkdir -p "$work"
  cp scripts/windows/TKTestQ5.cfg "$work/TKTestQ5.cfg"
  "$linux/tools/tktest-image" pack --product 100007021 --version 0.6606 \
    --in "$tmp/recovery.bin" --out "$work/Q5recovery_6606.bin" >/dev/null
}
start_peers lin
start_peers win
prepare_workdir "$tmp/lin-station"
prepare_workdir "$tmp/win-station"
map_com1 "$win_meter"

(cd "$tmp/lin-station" && exec env TKM_USB_ENDPOINT="$lin_usb" TKM_TCP_PORT="$lin_tcp_port" \
  TKTEST_SERVER="$lin_server" TKTEST_COM1="$lin_meter" \
  setsid "$linux/station/tktest" </dev/null >"$tmp/lin-console.txt" 2>&1) &
lin_pid=$!
children+=("$lin_pid")
(cd "$tmp/win-station" && exec env TKM_USB_ENDPOINT="$win_usb" TKM_TCP_PORT="$win_tcp_port" \
  TKTEST_SERVER="$win_server" setsid wine "$out/station/tktest.exe" </dev/null >"$tmp/win-console.txt" 2>"$tmp/win-console.err") &
win_pid=$!
children+=("$win_pid")
lin_status=0
wait "$lin_pid" || lin_status=$?
win_status=0
wait "$win_pid" || win_status=$?
[ $lin_status -eq 0 ] || fail "the Linux station ended with $lin_status"
[ $win_status -eq 0 ] || fail "tktest.exe ended with $win_status"

# The final report: from the last header to the key prompt.
report() {
  awk '/^TKTest [0-9.]+, /{buf=""} {buf=buf $0 "\n"} END{printf "%s", buf}' "$1" | tr -d '\r'
}
win_report=$(report "$tmp/win-console.txt")
passed=$(grep -c '^ .\{28\}Passed ' <<<"$win_report" || true)
rows=$(sed -n '/^-TEST-/,$p' <<<"$win_report" | grep -c '^ ' || true)
overall=$(sed -n 's/^Overall Result: *//p' <<<"$win_report")
echo "  tktest.exe: $passed of $rows rows Passed, overall $overall"
[ "$overall" = "** Passed **" ] && [ "$passed" -eq 32 ] && [ "$rows" -eq 32 ] ||
  fail "tktest.exe did not pass the device"$'\n'"$win_report"

# Byte for byte the same console, times and measured values aside: both are
# masked the same way (scripts/windows/mask-run.sed), CR LF line ends kept (a
# standard output in text mode would have written CR CR LF).
sed -E -f scripts/windows/mask-run.sed "$tmp/lin-console.txt" >"$tmp/lin-masked.txt"
sed -E -f scripts/windows/mask-run.sed "$tmp/win-console.txt" >"$tmp/win-masked.txt"
if cmp -s "$tmp/lin-masked.txt" "$tmp/win-masked.txt"; then
  echo "  console: $(wc -c <"$tmp/win-console.txt") bytes, the same as the Linux build's (masked)"
else
  fail "the consoles differ (Linux <, Windows >):"
  diff -a "$tmp/lin-masked.txt" "$tmp/win-masked.txt" | head -40 >&2 || true
fi

# The same lines on both test servers.
serial=$(sed -n 's/^ Serial Number .*[^0-9]\([0-9]\{6,\}\) *$/\1/p' <<<"$win_report")
for tag in lin win; do
  "$linux/testserver/tktest-server" show "$serial" --db "$tmp/$tag-server.db" >"$tmp/$tag-stored.txt" 2>&1 || true
  sed -E -f scripts/windows/mask-run.sed "$tmp/$tag-stored.txt" >"$tmp/$tag-stored-masked.txt"
done
if [ -n "$serial" ] && [ -s "$tmp/win-stored.txt" ] && cmp -s "$tmp/lin-stored-masked.txt" "$tmp/win-stored-masked.txt"; then
  echo "  test server: the same $(wc -l <"$tmp/win-stored.txt") lines stored for device $serial (masked)"
else
  fail "the test servers stored different lines for device '$serial' (Linux <, Windows >):"
  diff -a "$tmp/lin-stored-masked.txt" "$tmp/win-stored-masked.txt" | head -40 >&2 || true
fi

echo "== The rack: tktest-rack.exe under Wine, two fixtures on Linux benches =="
# The Windows station opens COM1 itself and has no setting for another
# port, and Wine opens COM1 for every program of a prefix alike: the two
# stations cannot each have their own meter at the same time here. So the
# rack is driven by commands on its input (a FIFO), the runs overlap, and
# COM1 is switched from the first bench's meter to the second's between
# their meter steps: fixture2 is started when fixture1 begins its last meter
# step ("Test AIn Accuracy", about 22 s), COM1 moves on once fixture1 is past
# it, well before fixture2 reaches "Calibrate" (about 45 s after its start:
# its WiFi module takes 20 s to associate, where the station waits up to 30).
rack_dir=$tmp/rack
mkdir -p "$rack_dir"
rack_file=$rack_dir/rack.toml
printf 'station = "%s"\n' "Z:$out/station/tktest.exe" >"$rack_file"
declare -A rack_meter
for i in 1 2; do
  children_start "rack-bench$i" "$linux/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0 \
    --identity.serial=47004000$i --identity.mac=0A7CE300400$i $([ $i = 2 ] && echo --net.associate_ms=20000)
  line=$(children_ready "rack-bench$i" "tktest-bench ready")
  prepare_workdir "$rack_dir/fixture$i"
  rack_meter[$i]=$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line")
  cat >>"$rack_file" <<TOML

[[fixture]]
name = "fixture$i"
folder = "fixture$i"
[fixture.settings]
TKM_USB_ENDPOINT = "$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line")"
TKM_TCP_PORT = $(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line")
TKTEST_SERVER = "$win_server"
# The meter behind this fixture's COM1 (the Linux station opens it itself).
TKTEST_COM1 = "${rack_meter[$i]}"
TOML
done
# Waits (6 minutes at most) for a line of the rack's output. (The patterns
# are not anchored at the line end: Windows output ends its lines in CR LF.
# grep reads the files itself: with pipefail, "tr | grep -q" could fail when
# grep stops reading first.)
rack_wait() {
  for _ in $(seq 3600); do
    grep -q -- "$1" "$tmp/rack.log" && return 0
    kill -0 "$rack_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
map_com1 "${rack_meter[1]}"
mkfifo "$tmp/rack.in"
(cd "$rack_dir" && exec wine "$out/tools/rack/tktest-rack.exe" rack.toml) \
  <"$tmp/rack.in" >"$tmp/rack.log" 2>"$tmp/rack.err" &
rack_pid=$!
children+=("$rack_pid")
exec 7>"$tmp/rack.in"
echo fixture1 >&7
rack_wait '^\[1\] fixture1 *running  28/32 Test AIn Accuracy' || fail "fixture1 never reached Test AIn Accuracy"
echo fixture2 >&7
# A second start of a running fixture is refused.
echo fixture1 >&7
rack_wait '^rack: fixture1 is running' || fail "the rack did not refuse a second run of fixture1"
rack_wait '^\[1\] fixture1 *running  29/32 Save Manufacturing Info' || fail "fixture1 never got past the meter"
if grep -q '^\[2\] fixture2 *running  2[6-9]/32' "$tmp/rack.log"; then
  fail "fixture2 reached the meter steps before COM1 was its own"
fi
map_com1 "${rack_meter[2]}"
# End of input: the rack waits for the running stations, then sums up.
exec 7>&-
rack_status=0
wait "$rack_pid" || rack_status=$?
summary=$(tr -d '\r' <"$tmp/rack.log" | grep -E '^fixture[12]: ' || true)
echo "$summary" | sed 's/^/  /'
if [ $rack_status -eq 0 ] && grep -qx 'fixture1: \*\* Passed \*\* 470040001' <<<"$summary" &&
   grep -qx 'fixture2: \*\* Passed \*\* 470040002' <<<"$summary"; then
  echo "  tktest-rack.exe: both fixtures passed, each on its own bench, their runs overlapping"
else
  fail "tktest-rack.exe ended with $rack_status"
  tail -40 "$tmp/rack.log" >&2; cat "$tmp/rack.err" >&2
fi
for i in 1 2; do
  logs=("$rack_dir/fixture$i"/console/*.log)
  grep -qa '^Overall Result: *\*\* Passed \*\*' "${logs[0]}" 2>/dev/null ||
    fail "fixture$i's console log does not hold its passing report"
done

echo "== windows.sh test: $failures failure(s), $(( $(date +%s) - started )) s =="
[ $failures -eq 0 ]
