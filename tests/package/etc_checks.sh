# The files of /etc/veskorin/ in the installed package, sourced by
# package_test.sh (which defines root, work, deb, unit, fail and
# install_into): they are the package's conffiles; the options file names
# every option of the daemon that the unit does not give, each commented
# out, and the unit reads each of its variables; the daemon starts with the
# files as shipped, and with every option uncommented; an edited file
# outlives a reinstall and a removal; and the files of the names before this
# release, lists.txt and lists, take the present names at install.

etc=$root/etc/veskorin
etc_files=(veskorind.env rules.txt start.ctl names)

echo "-- /etc/veskorin: conffiles, as shipped"
conffiles=$(dpkg-deb -I "$deb" conffiles)
for file in "${etc_files[@]}"; do
  [ -f "$etc/$file" ] || fail "the package installs no /etc/veskorin/$file"
  grep -qx "/etc/veskorin/$file" <<<"$conffiles" || fail "/etc/veskorin/$file is not a conffile"
done
if grep -v '^#' "$etc/veskorind.env" | grep -q '[^[:space:]]'; then
  fail "veskorind.env sets an option as shipped: $(grep -v '^#' "$etc/veskorind.env")"
fi

# Every option of veskorind but those the unit gives, those of a dry run,
# --help and --version is in veskorind.env; every variable there is read by
# the unit, and every variable the unit reads is there.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
for option in $("$root/usr/sbin/veskorind" --help | grep -o '^  \(-h,\)\?--[a-z-]*' | sed 's/.*--/--/'); do
  case $option in
    --help | --version | --rules | --control | --runtime-dir | --capture | --drain) continue ;;
  esac
  grep -q -- "\"$option\b" "$etc/veskorind.env" ||
    grep -q -- "^#.* $option\b" "$etc/veskorind.env" ||
    fail "veskorind.env does not show $option"
done
shown=$(sed -n 's/^#\(VESKORIND_[A-Z_]*\)=.*/\1/p' "$etc/veskorind.env" | sort -u)
read_by_unit=$(grep -o '\$VESKORIND_[A-Z_]*' <<<"$exec_start" | tr -d '$' | sort -u)
[ "$shown" = "$read_by_unit" ] ||
  fail "veskorind.env shows $(echo $shown), the unit reads $(echo $read_by_unit)"
grep -qx 'EnvironmentFile=-/etc/veskorin/veskorind.env' "$unit" ||
  fail "the unit does not read /etc/veskorin/veskorind.env"

echo "-- the daemon's dry run on the files as shipped"
"$root/usr/sbin/veskorind" --rules "$etc/rules.txt" --control "$etc/start.ctl" \
  --lists-file "$etc/names" --capture "$work/examples/capture.pcap" >"$work/dry.jsonl" 2>"$work/dry.log" ||
  { cat "$work/dry.log" >&2; fail "veskorind refuses the shipped files in a dry run"; }

# Runs the unit's ExecStart in a network namespace of its own, with the
# variables of the options file ($1) split into words as systemd splits
# $VAR, the paths of /etc/veskorin and /run/veskorin moved into the test's
# root; waits until the status socket answers and stops the daemon.
start_as_the_unit() {
  local options=$1 run=$work/run line pid status=0
  rm -rf "$run" && mkdir -p "$run"
  line=$(sed "s#/etc/veskorin#$etc#g; s#/run/veskorin#$run#g; s#^/usr/#$root/usr/#" <<<"$exec_start")
  sed "s#/etc/veskorin#$etc#g; s#/run/veskorin#$run#g" "$options" >"$work/options.env"
  (
    set -a
    source "$work/options.env"
    set +a
    set +u # an unset variable adds no word, as in the unit
    eval "set -- $line"
    exec unshare --net -- "$@"
  ) >"$work/daemon.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    "$root/usr/bin/veskorin" status --runtime-dir "$run" >"$work/status.txt" 2>&1 && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -TERM "$pid" 2>/dev/null; then
    wait "$pid" || status=$?
    cat "$work/daemon.log" >&2
    fail "veskorind as the unit starts it ($(basename "$options")) exited with $status"
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/daemon.log" >&2; fail "veskorind stopped with $status"; }
  grep -q "filtering queue 0 through $etc/rules.txt" "$work/daemon.log" ||
    { cat "$work/daemon.log" >&2; fail "veskorind did not filter queue 0 with the shipped rules"; }
}

if unshare --net true 2>/dev/null; then
  echo "-- the daemon as the unit starts it: the options file as shipped"
  start_as_the_unit "$etc/veskorind.env"
  # Each option at the value it is shown with, but those that depend on
  # the machine: its interfaces and its CPUs.
  sed -E '/^#VESKORIND_(FAST_PATH|CPUS)=/d; s/^#(VESKORIND_[A-Z_]*=)/\1/' "$etc/veskorind.env" \
    >"$work/every-option.env"
  echo "-- the daemon as the unit starts it: every option uncommented"
  start_as_the_unit "$work/every-option.env"
  grep -q 'veskorin_' "$work/run/metrics.prom" || fail "the uncommented --metrics-file wrote nothing"
else
  echo "package test skipped: the daemon as the unit starts it, for want of a network namespace (unshare --net)"
fi

echo "-- an edited /etc/veskorin file outlives a reinstall and a removal"
sed -i 's/^COMMIT$/-A INPUT -s 192.0.2.66 -j DROP\nCOMMIT/' "$etc/rules.txt"
cp "$etc/rules.txt" "$work/edited-rules.txt"
install_into "$root"
cmp -s "$etc/rules.txt" "$work/edited-rules.txt" || fail "a reinstall overwrote the edited rules.txt"
dpkg --root="$root" --force-script-chrootless --remove veskorin >/dev/null
cmp -s "$etc/rules.txt" "$work/edited-rules.txt" || fail "removing the package lost the edited rules.txt"
[ ! -e "$root/usr/sbin/veskorind" ] || fail "removing the package left veskorind"
install_into "$root"
cmp -s "$etc/rules.txt" "$work/edited-rules.txt" || fail "installing again overwrote the edited rules.txt"

echo "-- the start list and names of the names before this release"
old_root=$work/old-root
mkdir -p "$old_root/var/lib/dpkg/info" "$old_root/var/lib/dpkg/updates" "$old_root/etc/veskorin"
touch "$old_root/var/lib/dpkg/status" "$old_root/var/lib/dpkg/available"
echo "add blocklist 192.0.2.1" >"$old_root/etc/veskorin/lists.txt"
echo "2 blocklist" >"$old_root/etc/veskorin/lists"
install_into "$old_root"
[ "$(cat "$old_root/etc/veskorin/start.ctl")" = "add blocklist 192.0.2.1" ] ||
  fail "lists.txt did not become start.ctl"
[ "$(cat "$old_root/etc/veskorin/names")" = "2 blocklist" ] || fail "lists did not become names"
[ ! -e "$old_root/etc/veskorin/lists.txt" ] && [ ! -e "$old_root/etc/veskorin/lists" ] ||
  fail "the old names are still there: $(ls "$old_root/etc/veskorin")"
cmp -s "$old_root/etc/veskorin/start.ctl.dpkg-dist" "$etc/start.ctl" ||
  fail "the package's start.ctl is not kept beside as start.ctl.dpkg-dist"
dpkg --root="$old_root" --force-script-chrootless --purge veskorin >/dev/null
[ ! -e "$old_root/etc/veskorin" ] || fail "purging left $(ls -A "$old_root/etc/veskorin")"
