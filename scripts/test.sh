#!/usr/bin/env bash
# Installs what is missing, checks the sources' layout, builds the Debian
# package and tests it installed, then builds and runs every test in the four
# presets: default (release with assertions), asan (AddressSanitizer and
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer: every test but the
# browser's report pages, which share no module between threads) and mipsel
# (32-bit MIPS under qemu); then runs every fuzz target for about a minute.
#
#   scripts/test.sh [PART...]     PART: layout package default asan tsan mipsel fuzz
#
# Without a part, every part runs, in that order (what CI runs). Each part
# says how long it took; the end sums up what ran and what was skipped, and
# why (not root, no browser, ...). A part that fails ends the run: the
# summary still comes, with each part that ran, its time and whether it
# passed, and the parts that never ran; the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."

all_parts=(layout package default asan tsan mipsel fuzz)
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=("${all_parts[@]}")
for part in "${parts[@]}"; do
  if [[ " ${all_parts[*]} " != *" $part "* ]]; then
    echo "scripts/test.sh: no part '$part'; the parts are: ${all_parts[*]}" >&2
    exit 2
  fi
done

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
timings=()
skipped=()
failed=""

# Runs one part with its output also kept, to find what it skipped; notes
# its time and outcome, and the first part that failed.
run_part() { # run_part NAME COMMAND...
  local name=$1 start=$SECONDS outcome=passed
  shift
  echo "== $name"
  # The part runs as a job of its own, where `set -e` still stops it at
  # its first failing command (within `cmd || ...` it would not).
  { ("$@") 2>&1 | tee "$logs/$name.log"; } &
  wait $! || outcome=FAILED
  timings+=("$(printf '%-8s %4d s  %s' "$name" $((SECONDS - start)) "$outcome")")
  [ $outcome = passed ] || failed=$name
}

layout() { scripts/format.sh --check; }

package() {
  scripts/package.sh
  local status=0
  tests/package/package_test.sh veskorin_*.deb || status=$?
  [ $status -eq 0 ] || [ $status -eq 77 ]
}

preset() { # preset NAME
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

fuzz() { scripts/fuzz.sh 60; }

# What a part skipped, one line each with the reason: the package test's
# own word, and every test CTest did not run with the reason its output
# gives (a "skipped: ..." line, or GoogleTest's message of a skip).
skips_of() { # skips_of NAME
  local log=$logs/$1.log
  grep -h "package test skipped: " "$log" | sed "s/^package test skipped: /$1: package test (/; s/$/)/" || true
  local last=build/$1/Testing/Temporary/LastTest.log
  sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(Skipped\)$/\1/p' "$log" | while read -r test; do
    local reason=""
    [ -f "$last" ] && reason=$(awk -v name="$test" '
      $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { inside = 1; next }
      inside && /^<end of output>/ { exit }
      inside && after { print; exit }
      inside && /: Skipped$/ { after = 1; next }
      inside && /^skipped: / { sub(/^skipped: /, ""); print; exit }' "$last")
    echo "$1: $test${reason:+ ($reason)}"
  done
}

never_ran=()
run_part deps scripts/deps.sh test
for part in "${parts[@]}"; do
  if [ -n "$failed" ]; then
    never_ran+=("$part")
    continue
  fi
  case $part in
    layout) run_part layout layout ;;
    package) run_part package package ;;
    default | asan | tsan | mipsel) run_part "$part" preset "$part" ;;
    fuzz) run_part fuzz fuzz ;;
  esac
  while IFS= read -r line; do
    [ -n "$line" ] && skipped+=("$line")
  done < <(skips_of "$part")
done

echo "== summary"
printf '  %s\n' "${timings[@]}"
[ ${#never_ran[@]} -eq 0 ] || echo "  never ran, after $failed failed: ${never_ran[*]}"
for part in "${all_parts[@]}"; do
  [[ " ${parts[*]} " == *" $part "* ]] || skipped+=("$part: not asked for")
done
if [ ${#skipped[@]} -eq 0 ]; then
  echo "  nothing skipped"
else
  echo "  skipped:"
  printf '    %s\n' "${skipped[@]}"
fi
if [ -n "$failed" ]; then
  echo "  FAILED: $failed"
  exit 1
fi
