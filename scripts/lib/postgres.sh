# Sourced by the benchmark scripts that need a PostgreSQL of their own
# (bash). Debian's server in a folder of the caller's, on a free loopback
# port, in a process group of its own.
#   pg_bin                       the server's programs (TKTEST_PG_BIN, or the
#                                newest /usr/lib/postgresql/*/bin)
#   pg_start DIR [OPTION...]     initdb DIR/data and start the server with
#                                the postgres OPTIONs (-c name=value ...);
#                                sets pg (its pid) and port; exits on failure
#   pg_stop                      a fast shutdown, then KILL for what is left

pg_bin=${TKTEST_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
pg=
port=

pg_start() {
  local dir=$1; shift
  # PostgreSQL does not run as root: as root, the postgres user owns the cluster.
  local as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    local user=postgres
    id "$user" >/dev/null 2>&1 || user=nobody
    chown "$user" "$dir"
    as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
  fi
  "${as_user[@]}" "$pg_bin/initdb" -D "$dir/data" -U tktest --auth=trust -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  setsid "${as_user[@]}" "$pg_bin/postgres" -D "$dir/data" -p "$port" -c listen_addresses=127.0.0.1 \
    -c unix_socket_directories="$dir" "$@" >"$dir/postgres.log" 2>&1 </dev/null &
  pg=$!
  for _ in $(seq 100); do
    "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && return 0
    kill -0 "$pg" 2>/dev/null || { cat "$dir/postgres.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "PostgreSQL did not start within 10 s" >&2
  exit 1
}

pg_stop() {
  [ -n "$pg" ] || return 0
  kill -INT "$pg" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pg" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pg" 2>/dev/null || true
  wait 2>/dev/null || true
  pg=
}
