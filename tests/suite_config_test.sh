#!/usr/bin/env bash
# Runs the suite again with list names in /etc/veskorin, where an installed
# package keeps them, and expects it to pass as it does without: every
# command a test runs gets its configuration from the test. /etc is laid
# over with a writable layer in a mount namespace of this test's own, so
# the machine's /etc stays as it was. Exit 77 (skip) without root or
# mount namespaces.
#   suite_config_test.sh CTEST BUILD_DIR
set -uo pipefail
ctest=${1:?usage: suite_config_test.sh CTEST BUILD_DIR}
build=${2:?usage: suite_config_test.sh CTEST BUILD_DIR}

if [ "$(id -u)" != 0 ]; then
  echo "skipped: laying a names file over /etc needs root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The names that the tests give their lists, swapped, and one more: any
# command that read them would show other labels, complete other words or
# change another list.
lay_over_etc='
  mount -t tmpfs tmpfs "$1" && mkdir "$1/upper" "$1/work" &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc ||
    { echo "skipped: /etc cannot be laid over in a mount namespace"; exit 77; }
  mkdir -p /etc/veskorin
  printf "# not the tests names\n2 udp-senders\n1 blocklist\n7 other\n" >/etc/veskorin/names
  cp /etc/veskorin/names /etc/veskorin/lists
  echo "/etc/veskorin/names:"; cat /etc/veskorin/names
  # The fleet tests read no names and take half a minute, and the fast
  # path test runs no list command; this test itself would run forever.
  "$2" --test-dir "$3" -j 8 --output-on-failure \
    -E "^(suite_reads_no_machine_config|fleet_.*|live_fast_path)$"
'
unshare --mount --propagation private true 2>/dev/null ||
  { echo "skipped: no mount namespaces here"; exit 77; }
unshare --mount --propagation private bash -c "$lay_over_etc" _ "$work" "$ctest" "$build"
