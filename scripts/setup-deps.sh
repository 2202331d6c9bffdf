#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libgmock-dev libsqlite3-dev sqlite3 libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  # prlimit and setpriv for the test server's resource-limit tests.
  util-linux
  # The test server on PostgreSQL: libpq, and a real server for its tests.
  libpq-dev postgresql-15
  # The Windows build and its tests under Wine (scripts/windows.sh).
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
