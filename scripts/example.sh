#!/usr/bin/env bash
# Installs what is missing, builds everything in the default preset, and
# replays the example of examples/ through the module.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh example
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
exec build/default/tools/veskorin replay examples/rules.txt examples/capture.pcap \
  --control examples/control.txt --drain
