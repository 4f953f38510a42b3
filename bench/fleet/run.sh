#!/usr/bin/env bash
# The fleet's figures, as root, in the release preset: three routers
# (veskorind in network namespaces of their own, each with its
# veskorin-bridge) on one JetStream server on loopback. Writes results.tsv
# to the output folder and prints the table (see fleet_bench.cpp).
#
#   bench/fleet/run.sh [output folder]        (default build/fleet-bench-report)
#   ADDS=1000 SYNC_ENTRIES=100000 PARTITION_SECONDS=30 PARTITION_CHANGES=10000 bench/fleet/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/fleet-bench-report}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/fleet/run.sh: needs root (network namespaces, the kernel's packet queue)" >&2
  exit 1
fi
build=build/release
cmake --preset release >/dev/null
cmake --build "$build" -j 6 --target veskorin_fleet_bench >/dev/null
mkdir -p "$out"
"$build/bench/fleet/veskorin_fleet_bench" "$out/results.tsv"
