# What the live tests share (sourced, with $sender, $receiver and $work
# set): checks that count their failures, commands in either namespace,
# and a stop that shows the daemon's log.

# The commands read no names file but the one a check gives them.
export VESKORIN_NAMES=
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
not() { ! "$@"; }
in_sender() { ip netns exec "$sender" "$@"; }
in_receiver() { ip netns exec "$receiver" "$@"; }
die() {
  echo "FAIL: $*"
  [ -f "$work/daemon.log" ] && sed 's/^/  daemon: /' "$work/daemon.log"
  exit 1
}
