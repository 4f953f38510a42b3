#!/usr/bin/env bash
# Renders each man page given with man's warnings on and fails on any
# warning or error, naming the page.
#   man_check.sh PAGE...
set -euo pipefail

status=0
for page in "$@"; do
  if ! warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null); then
    echo "$page: man could not render it: $warnings" >&2
    status=1
  elif [ -n "$warnings" ]; then
    echo "$page: man warns:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit $status
