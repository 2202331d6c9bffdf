#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing,
# and the browser test's npm packages (tests/browser, from its lock file).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libsqlite3-dev sqlite3 libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  # prlimit and setpriv for the test server's resource-limit tests.
  util-linux
  # The dashboard's server (libmicrohttpd, HTTPS with GnuTLS), the tests' HTTP
  # client (cpp-httplib, with OpenSSL), openssl to make the tests' certificates,
  # and the browser test (chromium).
  libmicrohttpd-dev libcpp-httplib-dev openssl chromium
  # The dashboard's sign-in (Argon2id password hashes) and the certificate
  # test's PDF reader (pdftotext, pdftoppm).
  libsodium-dev poppler-utils
  # The test server on PostgreSQL: libpq, and a real server for its tests.
  libpq-dev postgresql-15
  # The Windows build and its tests under Wine (scripts/windows.sh).
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64
  # The null-modem pair of its in-process station run (two joined pseudo-terminals).
  socat
  # The power-cut tests' file system (tests/tools/cutfs) on FUSE 3.
  libfuse3-dev fuse3
  # The rack's rack file and the test server's configuration file (TOML,
  # toml++; header-only in the rack, also in the Windows build).
  libtomlplusplus-dev
  # The test server's /metrics parsed in the tests, and its Debian package
  # checked (lintian; systemd-analyze verify).
  python3-prometheus-client lintian systemd dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js with npm drives the browser test; any installed node will do.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
# puppeteer-core only (no browser download): it drives Debian's chromium.
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
   [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
