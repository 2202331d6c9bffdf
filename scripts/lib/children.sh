# Sourced by scripts that start servers (bash). Each child runs in a process
# group of its own (setsid), so that a group kill reaches whatever it started;
# children_cleanup stops them all: TERM first, KILL for what is left.
#   children_dir=DIR             where child output goes (DIR/NAME.out, .err)
#   children_start NAME CMD...   start CMD; its pid is ${children[-1]}
#   children_ready NAME PATTERN  wait (10 s at most) for PATTERN in NAME.out,
#                                print the line; fail at once if the child died
#   children_stop PID            stop one child's group and reap it
#   children_cleanup             stop every child (install it on EXIT)

children=()
children_dir=

children_start() {
  local name=$1; shift
  setsid "$@" >"$children_dir/$name.out" 2>"$children_dir/$name.err" </dev/null &
  children+=($!)
}

children_ready() {
  local name=$1 pattern=$2 pid=${children[-1]}
  for _ in $(seq 100); do
    if grep -q "$pattern" "$children_dir/$name.out" 2>/dev/null; then
      grep -m1 "$pattern" "$children_dir/$name.out"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited before it was ready:" >&2
      cat "$children_dir/$name.err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name did not become ready within 10 s:" >&2
  cat "$children_dir/$name.err" >&2
  return 1
}

children_stop() {
  local pid=$1
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

children_cleanup() {
  local pid alive
  for pid in "${children[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${children[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${children[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  children=()
}
