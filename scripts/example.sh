#!/usr/bin/env bash
# Installs what is missing, builds the veskorin command in the default
# preset, and replays the example of examples/ through the module.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "== $*" >&2; }

step "installing what building needs (scripts/deps.sh example)"
scripts/deps.sh example
step "configuring the default preset (build/default)"
cmake --preset default >/dev/null
step "building the veskorin command"
if [ -t 2 ]; then
  cmake --build --preset default --target veskorin -j "$(nproc)" >&2
else
  cmake --build --preset default --target veskorin -j "$(nproc)" >/dev/null
fi
step "replaying examples/capture.pcap through examples/rules.txt"
exec build/default/tools/veskorin replay examples/rules.txt examples/capture.pcap \
  --control examples/control.txt --drain
