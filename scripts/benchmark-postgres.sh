#!/usr/bin/env bash
# Benchmark of the test server on PostgreSQL beside SQLite: serial numbers
# and runs per second with 1, 16 and 64 stations (the 64 over 4 servers),
# beside bare commits of each database in the same run. Starts a
# PostgreSQL of its own (Debian's postgresql-15, its default durability:
# fsync on, synchronous_commit on) in a temporary folder under DATA_DIR,
# where the SQLite files go too, and removes everything at the end.
# Usage: scripts/benchmark-postgres.sh [BUILD_DIR] [DATA_DIR] [COUNT] [ROUNDS] [ONLY]
# (ONLY: the measures whose name contains this text, e.g. "PostgreSQL runs")
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
data=${2:-$build}
count=${3:-2000}
rounds=${4:-3}
bin=${TKTEST_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
[ -x "$bin/postgres" ] || { echo "benchmark-postgres: PostgreSQL not found (scripts/setup-deps.sh)" >&2; exit 1; }
cmake --build "$build" --target tktest-postgres-benchmark >/dev/null

tmp=$(mktemp -d "$data/tkbench-pg.XXXXXX")
tmp=$(cd "$tmp" && pwd)
pg=
# PostgreSQL runs in a process group of its own: on any exit, a fast
# shutdown, then KILL for what is left.
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$pg" ]; then
    kill -INT "$pg" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pg" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pg" 2>/dev/null || true
    wait 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# PostgreSQL does not run as root: as root, the postgres user owns the cluster.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=postgres; id "$user" >/dev/null 2>&1 || user=nobody
  chown "$user" "$tmp"
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
fi
"${as_user[@]}" "$bin/initdb" -D "$tmp/data" -U tktest --auth=trust -E UTF8 --locale=C >"$tmp/initdb.log" 2>&1 ||
  { cat "$tmp/initdb.log" >&2; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setsid "${as_user[@]}" "$bin/postgres" -D "$tmp/data" -p "$port" -c listen_addresses=127.0.0.1 \
  -c unix_socket_directories="$tmp" -c max_connections=300 >"$tmp/postgres.log" 2>&1 </dev/null &
pg=$!
for _ in $(seq 100); do
  "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
  kill -0 "$pg" 2>/dev/null || { cat "$tmp/postgres.log" >&2; exit 1; }
  sleep 0.1
done
echo "PostgreSQL $("$bin/postgres" --version | awk '{print $3}'): fsync $("$bin/psql" -XAtq -h 127.0.0.1 -p "$port" -U tktest -d postgres -c 'SHOW fsync'), synchronous_commit $("$bin/psql" -XAtq -h 127.0.0.1 -p "$port" -U tktest -d postgres -c 'SHOW synchronous_commit')"
"$build/benchmarks/tktest-postgres-benchmark" "host=127.0.0.1 port=$port user=tktest" "$tmp" "$count" "$rounds" ${5:+"$5"}
