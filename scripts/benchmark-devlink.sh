#!/usr/bin/env bash
# Device-link benchmark: feedback exchanges per second against the virtual
# bench, beside libmodbus's own bandwidth test on the same machine, and the
# 128 KiB flash write and read-back. Usage: scripts/benchmark-devlink.sh [SECONDS]
# Installs libmodbus-dev (benchmark only) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-2}
build=build-devlink-bench

if ! dpkg -s libmodbus-dev >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q libmodbus-dev
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tktest-bench tktest-devlink-benchmark >/dev/null

# libmodbus's bandwidth programs, built from the examples it ships.
examples=/usr/share/doc/libmodbus-dev/examples
mkdir -p "$build/libmodbus"
for prog in bandwidth-server-one bandwidth-client; do
  src="$examples/$prog.c"
  [ -f "$src" ] || { gunzip -c "$src.gz" > "$build/libmodbus/$prog.c"; src="$build/libmodbus/$prog.c"; }
  gcc -O2 -o "$build/libmodbus/$prog" "$src" $(pkg-config --cflags --libs libmodbus)
done

source scripts/lib/children.sh
tmp=$(mktemp -d)
children_dir=$tmp
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Ours runs before and after libmodbus's test, so that a machine whose load
# changes during the run shows it.
children_start bench "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0
line=$(children_ready bench "tktest-bench ready")
endpoint=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line")
echo "== our library against the virtual bench (loopback) =="
TKM_USB_ENDPOINT=$endpoint "$build/benchmarks/tktest-devlink-benchmark" --seconds="$seconds"

echo
echo "== libmodbus bandwidth-server-one / bandwidth-client (127.0.0.1:1502) =="
children_start modbus "$build/libmodbus/bandwidth-server-one" tcp
server_pid=${children[-1]}
# It prints nothing when it listens: wait until 127.0.0.1:1502 (0x05DE) is
# in the kernel's table of listening sockets, or the server has died.
listening=0
for _ in $(seq 100); do
  grep -q ':05DE 00000000:0000 0A' /proc/net/tcp && { listening=1; break; }
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [ $listening -ne 1 ]; then
  echo "libmodbus bandwidth-server-one did not listen on 127.0.0.1:1502:" >&2
  cat "$tmp/modbus.out" "$tmp/modbus.err" >&2
  exit 1
fi
"$build/libmodbus/bandwidth-client" tcp > "$tmp/client" 2>&1
children_stop "$server_pid"
grep -q "^WRITE AND READ REGISTERS" "$tmp/client" || { echo "libmodbus client failed:" >&2; cat "$tmp/client" >&2; exit 1; }
# Each section: "* N x P values" then "* T ms for B bytes"; N requests in T ms.
awk '
  /^READ BITS|^READ REGISTERS|^WRITE AND READ REGISTERS/ { section = $0; want = 1 }
  want && /values$/ { split($2, a, " "); n = $2; p = $4 }
  want && / ms for / { t = $2; printf "libmodbus %-26s %9.0f requests/s  %7.1f us round trip (%d points each)\n", section, n / (t / 1000), 1000 * t / n, p; want = 0 }
' "$tmp/client"

echo
echo "== our library again, after libmodbus =="
TKM_USB_ENDPOINT=$endpoint "$build/benchmarks/tktest-devlink-benchmark" --seconds="$seconds"
