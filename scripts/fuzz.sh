#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, libFuzzer), replays each target's corpus,
# then fuzzes each target for SECONDS (60 by default). Fails on any crash,
# leak or timeout; what was found is kept in build/fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(nproc)
targets=(control_datagrams rule_files control_files captures records_decode daemon_sockets)

cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs"
echo "== fuzz corpora"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure -R "^fuzz_"

findings=build/fuzz/findings
mkdir -p "$findings"
status=0
for target in "${targets[@]}"; do
  work=build/fuzz/work/$target
  log=build/fuzz/$target.log
  mkdir -p "$work"
  dictionary=()
  [ -f "fuzz/$target.dict" ] && dictionary=("-dict=fuzz/$target.dict")
  echo "== fuzz $target, $seconds s"
  if ! "build/fuzz/fuzz_$target" "${dictionary[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$findings/$target-" "$work" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target found a fault: $log, and the input in $findings/"
    status=1
  fi
done
exit $status
