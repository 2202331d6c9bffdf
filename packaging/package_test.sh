#!/usr/bin/env bash
# The test server's Debian package, as an administrator meets it: built by
# CPack in the build folder, checked by lintian (no errors), unpacked with
# dpkg-deb -x into a temporary root and run from there against a
# configuration file (check-config, then serve with /healthz and /metrics
# answering); its unit checked by systemd-analyze verify.
#   package_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
source "$here/../scripts/lib/children.sh"
work=$(mktemp -d)
children_dir=$work
trap 'children_cleanup; rm -rf "$work"' EXIT

cd "$build"
cmake --build . --target tktest-server tktest-server-docs -j2 >/dev/null
rm -f tktest-server_*.deb
cpack -G DEB >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls tktest-server_*_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "== lintian =="
lintian --fail-on error --display-info "$deb"

echo "== unpacked into $work/root =="
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tktest-server etc/tktest-server/tktest-server.toml etc/tktest-server/stations.toml \
         lib/systemd/system/tktest-server.service usr/share/man/man1/tktest-server.1.gz \
         usr/share/doc/tktest-server/copyright; do
  [ -e "$root/$f" ] || { echo "missing from the package: /$f"; exit 1; }
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for f in postinst prerm postrm conffiles; do
  grep -qx "./$f" <<<"$control" || { echo "no $f in the package's control"; exit 1; }
done

echo "== the unit =="
# As installed, but naming the unpacked program (this machine has no
# /usr/bin/tktest-server) and finding the unpacked man page.
mkdir -p "$work/units"
sed "s|/usr/bin/tktest-server|$root/usr/bin/tktest-server|" "$root/lib/systemd/system/tktest-server.service" \
  >"$work/units/tktest-server.service"
MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/tktest-server.service"

echo "== run from the unpacked root =="
# The installed configuration, pointed at places inside the temporary root.
config=$work/tktest-server.toml
sed -e "s|/var/lib/tktest-server|$work/var|; s|/etc/tktest-server|$root/etc/tktest-server|" \
    -e 's|^listen = .*|listen = "127.0.0.1:0"|; s|^http = .*|http = "127.0.0.1:0"|' \
    "$root/etc/tktest-server/tktest-server.toml" >"$config"
mkdir -p "$work/var"
printf '[stations]\n00001702 = "3C61E92F"\n' >"$root/etc/tktest-server/stations.toml"
chmod 640 "$root/etc/tktest-server/stations.toml"
"$root/usr/bin/tktest-server" check-config "$config"
"$root/usr/bin/tktest-server" --help >/dev/null
children_start server "$root/usr/bin/tktest-server" serve --config "$config"
children_ready server "listening on" >/dev/null
line=$(children_ready server "dashboard on")
url=${line#*dashboard on }
health=$(curl -sf "${url}healthz")
[ "$health" = "ok" ] || { echo "healthz: $health"; exit 1; }
metrics=$(curl -sf "${url}metrics")
grep -q '^tktest_open_connections 0' <<<"$metrics" || { echo "no metrics: $metrics"; exit 1; }
[ -f "$work/var/tktest-server.db" ] || { echo "the store is not where the configuration says"; exit 1; }
echo "package test: ok"
