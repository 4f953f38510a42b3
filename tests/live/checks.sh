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

# Stops the daemon with SIGTERM and checks that it ends within 10 s with
# exit 0.
stop_daemon() {
  kill -TERM "$daemon_pid"
  for _ in $(seq 100); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$daemon_pid" 2>/dev/null && die "veskorind did not stop within 10 seconds of SIGTERM"
  wait "$daemon_pid"
  local stopped=$?
  daemon_pid=""
  check "veskorind exits 0 on SIGTERM (exit $stopped)" test $stopped = 0
}
