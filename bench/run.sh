#!/usr/bin/env bash
# Builds the benchmarks in a release build and runs the whole suite: every
# benchmark and its peer in the same run, repetitions interleaved, medians
# kept. Writes the JSON reports and the table of ratios to the output
# folder (default build/bench-report) and prints the table.
#
# One pass: the peers allocate from the same huge-page regions as the
# module's entries (bench/region_memory.hpp), with the same flags, data and
# queries, so that every ratio of the table compares like with like.
#
#   bench/run.sh [output folder] [extra benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/bench-report}
shift || true
build=build/release
mkdir -p "$out"

cmake --preset release >/dev/null
cmake --build "$build" -j 6 --target veskorin_bench >/dev/null

common=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true --benchmark_min_time=0.2
        --benchmark_out_format=json)

# Insert + erase at 1e6 runs in a process of its own: the million nodes it
# frees stay in the peers' free lists and would scatter the nodes of every
# smaller std::set after it, where the module's slab reuses whole chunks.
large='^insert_erase/.*/1000000$'
reports=("$out/report.json")
"$build/bench/veskorin_bench" --check
if [ "$#" -eq 0 ]; then
  "$build/bench/veskorin_bench" "${common[@]}" --benchmark_out="$out/report.json" \
    --benchmark_filter="-$large" >/dev/null
  "$build/bench/veskorin_bench" "${common[@]}" --benchmark_out="$out/report-1e6.json" \
    --benchmark_filter="$large" >/dev/null
  reports+=("$out/report-1e6.json")
else
  "$build/bench/veskorin_bench" "${common[@]}" --benchmark_out="$out/report.json" "$@" >/dev/null
fi

status=0
python3 bench/ratios.py "${reports[@]}" >"$out/ratios.md" || status=$?
cat "$out/ratios.md"
lscpu | grep -E '^(Model name|CPU\(s\)):' | sed 's/  */ /g'
exit "$status"
