# Sourced (bash, after scripts/lib/children.sh) by the scripts that run a
# rack of fixtures on virtual benches (demo.sh --fixtures, benchmark-rack.sh),
# from the top of the source tree.
#   rack_benches_start N BUILD DIR SERVER [BENCH OPTION ...]
# starts N tktest-benches (ephemeral ports; flash written to DIR/benchI.flash
# when a bench stops), makes the working folders DIR/fixtureI (TKTestQ5.cfg,
# a recovery image) and writes the rack file DIR/rack.toml: fixture I is
# "fixtureI" on bench I, reporting to the test server SERVER (HOST:PORT).
# rack_settings: more lines for every fixture's settings table.
rack_settings=

rack_benches_start() {
  local count=$1 build=$2 dir=$3 server=$4 i line usb tcp_port meter
  shift 4
  head -c 131072 /dev/urandom >"$dir/recovery.bin"
  printf 'station = "%s"\n' "$build/station/tktest" >"$dir/rack.toml"
  for i in $(seq "$count"); do
    children_start "bench$i" "$build/bench/tktest-bench" --device.usb_port=0 --device.tcp_port=0 \
      --flash.dump="$dir/bench$i.flash" "$@"
    line=$(children_ready "bench$i" "tktest-bench ready")
    usb=$(sed -n 's/.* usb=\([^ ]*\).*/\1/p' <<<"$line")
    tcp_port=$(sed -n 's/.* ethernet=[^:]*:\([0-9]*\).*/\1/p' <<<"$line")
    meter=$(sed -n 's/.* meter=\([^ ]*\).*/\1/p' <<<"$line")
    mkdir -p "$dir/fixture$i"
    # The example configuration file: the bench's network settings.
    cp scripts/windows/TKTestQ5.cfg "$dir/fixture$i/TKTestQ5.cfg"
    "$build/tools/tktest-image" pack --product 100007021 --version 0.6606 \
      --in "$dir/recovery.bin" --out "$dir/fixture$i/Q5recovery_6606.bin" >/dev/null
    cat >>"$dir/rack.toml" <<TOML

[[fixture]]
name = "fixture$i"
folder = "fixture$i"
[fixture.settings]
TKM_USB_ENDPOINT = "$usb"
TKM_TCP_PORT = $tcp_port
TKTEST_COM1 = "$meter"
TKTEST_SERVER = "$server"
TOML
    if [ -n "$rack_settings" ]; then printf '%s\n' "$rack_settings" >>"$dir/rack.toml"; fi
  done
}
