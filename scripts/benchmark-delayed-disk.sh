#!/usr/bin/env bash
# The PostgreSQL benchmark (scripts/benchmark-postgres.sh) on a disk that
# takes time to flush: PostgreSQL's data folder and the SQLite files on the
# cutfs test file system (tests/tools/cutfs), whose every fsync takes
# DELAY_US (default 2000: a server SSD without a power-loss cache), beside
# the bare commits of both on it.
# Usage: scripts/benchmark-delayed-disk.sh [BUILD_DIR] [DELAY_US] [COUNT] [ROUNDS] [ONLY]
# Needs /dev/fuse and, for PostgreSQL's user, allow_other (root, or
# user_allow_other in /etc/fuse.conf).
set -euo pipefail
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
build=$(absolute "${1:-build}")
delay=${2:-2000}
count=${3:-2000}
rounds=${4:-3}
only=${5:-}
cd "$(dirname "$0")/.."
. scripts/lib/children.sh
cmake --build "$build" --target cutfs >/dev/null

tmp=$(mktemp -d /tmp/tkdisk.XXXXXX)
chmod 755 "$tmp"  # PostgreSQL's user reaches the mount inside
mkdir "$tmp/disk" "$tmp/mnt"
children_dir=$tmp
cleanup() {
  trap - EXIT INT TERM HUP
  children_cleanup
  if grep -q " $tmp/mnt " /proc/mounts; then
    umount -l "$tmp/mnt" 2>/dev/null || fusermount3 -u -z "$tmp/mnt" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

children_start cutfs "$build/tests/cutfs" "$tmp/disk" "$tmp/mnt" --fsync-delay-us "$delay" --allow-other
for _ in $(seq 100); do
  grep -q " $tmp/mnt " /proc/mounts && break
  kill -0 "${children[-1]}" 2>/dev/null || { cat "$tmp/cutfs.err" >&2; exit 1; }
  sleep 0.1
done
grep -q " $tmp/mnt " /proc/mounts || { echo "benchmark-delayed-disk: cutfs did not mount" >&2; exit 1; }
echo "Disk: cutfs over $(df --output=source "$tmp/disk" | tail -1), every fsync delayed by $delay us"
scripts/benchmark-postgres.sh "$build" "$tmp/mnt" "$count" "$rounds" ${only:+"$only"}
echo "cutfs: $(tr '\n' ' ' <"$tmp/mnt/.cutfs")"
