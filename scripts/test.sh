#!/usr/bin/env bash
# Installs what is missing, checks the sources' layout, builds the Debian
# package and tests it installed, then builds and runs every test in the four
# presets: default (release with assertions), asan (AddressSanitizer and
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer: every test but the
# browser's report pages, which share no module between threads) and mipsel
# (32-bit MIPS under qemu); then runs every fuzz target for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
echo "== layout"
scripts/format.sh --check
echo "== package"
scripts/package.sh
tests/package/package_test.sh veskorin_*.deb || [ $? -eq 77 ]
jobs=$(nproc)
for preset in default asan tsan mipsel; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== fuzz"
scripts/fuzz.sh 60
