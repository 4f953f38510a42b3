#!/usr/bin/env bash
# Checks the Debian package as a user meets it: lintian finds no error; it
# installs into a fresh root; the installed veskorin reports the package's
# version and replays the example from the installed sample files as
# examples/expected.txt says; every installed command has its man page and
# completion, and the pages render without warnings; the unit is not
# enabled and names the installed commands; the files of /etc/veskorin/
# are conffiles, cover every option of the daemon, and the daemon starts
# with them as shipped; an edited one outlives a removal and a reinstall,
# and the files of the names before this release take the present ones;
# and purging the package leaves nothing behind.
#   tests/package/package_test.sh PACKAGE.deb
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: installing into a root with dpkg needs root"
  exit 77
fi

root=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$root" "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

echo "-- lintian"
if ! report=$(lintian --fail-on error "$deb" 2>&1); then
  echo "$report" >&2
  fail "lintian reports errors"
fi

echo "-- install into a fresh root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The fresh root holds no libraries, so dpkg is told to go on without them;
# the installed commands run against the host's.
# Nor a shell: the maintainer scripts run outside it, on its files
# ($DPKG_ROOT).
install_into() {
  dpkg --root="$1" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg could not install the package"; }
}
install_into "$root"
version=$(dpkg-deb -f "$deb" Version)
dpkg --root="$root" -s veskorin | grep -qx 'Status: install ok installed' ||
  fail "dpkg does not show the package as installed"

echo "-- installed commands"
[ "$("$root/usr/bin/veskorin" --version)" = "veskorin $version" ] ||
  fail "veskorin --version does not say $version"
commands=(veskorin)
if [ -e "$root/usr/sbin/veskorind" ]; then
  commands+=(veskorind)
  "$root/usr/sbin/veskorind" --version | grep -qF "$version" ||
    fail "veskorind --version does not say $version"
fi
[ -e "$root/usr/sbin/veskorin-bridge" ] && commands+=(veskorin-bridge)

echo "-- Depends names the package of every library the commands link"
depends=$(dpkg-deb -f "$deb" Depends)
ldconfig -p >"$work/libraries"
for command in "${commands[@]}"; do
  binary=$(find "$root/usr" -path "*bin/$command")
  for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v lib="$library" '$1 == lib && !found { print $NF; found = 1 }' "$work/libraries")
    owner=$( (dpkg -S "$path" || dpkg -S "$(realpath "$path")") 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
    [ -n "$owner" ] || fail "no package holds $library"
    [[ ", $depends" == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$command links $library of $owner, which Depends does not name: $depends"
  done
done

echo "-- the example, from the installed sample files"
examples=$root/usr/share/doc/veskorin/examples
mkdir "$work/examples"
cp "$examples/rules.txt" "$examples/control.txt" "$examples/capture.pcap" "$work/examples/"
(cd "$work" && "$root/usr/bin/veskorin" replay examples/rules.txt examples/capture.pcap \
  --control examples/control.txt --drain) >"$work/replay.txt"
diff -u "$source_dir/examples/expected.txt" "$work/replay.txt" ||
  fail "the installed example's replay differs from examples/expected.txt"

[ -f "$root/usr/share/doc/veskorin/README.md" ] || fail "the package carries no README.md"

echo "-- man pages and completion"
pages=()
for command in "${commands[@]}"; do
  page=$(find "$root/usr/share/man" -name "$command.[18].gz")
  [ -n "$page" ] || fail "$command has no man page"
  pages+=("$page")
  [ -f "$root/usr/share/bash-completion/completions/$command" ] || fail "$command has no completion"
done
"$source_dir/tests/package/man_check.sh" "${pages[@]}" || fail "a man page does not render cleanly"

echo "-- the unit is installed, not enabled, and runs the installed commands"
if [ -d "$root/etc/systemd" ]; then
  fail "the package enables something under /etc/systemd: $(find "$root/etc/systemd")"
fi
if [ -e "$root/usr/sbin/veskorind" ]; then
  unit=$root/usr/lib/systemd/system/veskorind.service
  [ -f "$unit" ] || fail "no unit at /usr/lib/systemd/system/veskorind.service"
  grep -q '^ExecStart=/usr/sbin/veskorind ' "$unit" || fail "ExecStart is not /usr/sbin/veskorind"
  grep -q '^ExecReload=/usr/bin/veskorin reload ' "$unit" || fail "ExecReload is not veskorin reload"
  grep -qx 'RestartPreventExitStatus=1' "$unit" || fail "a bad rules file would restart in a loop"
fi

if [ -e "$root/usr/sbin/veskorind" ]; then
  source "$source_dir/tests/package/etc_checks.sh"
fi

echo "-- purge"
dpkg --root="$root" --force-script-chrootless --purge veskorin >/dev/null
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" \
  -not -path "$root/var/lib/dpkg" -not -path "$root/var/lib/dpkg/*")
[ -z "$left" ] || fail "removing the package left: $left"

echo "package test passed: $(basename "$deb"), ${#commands[@]} commands, ${#pages[@]} man pages"
