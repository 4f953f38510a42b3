#!/usr/bin/env bash
# Builds the Debian package veskorin_VERSION_ARCH.deb in the repository's
# root, from the release preset's settings (default where the tree has no
# release preset) in a build directory of its own, and prints its name.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh example
preset=default
cmake --list-presets 2>/dev/null | grep -q '"release"' && preset=release
build=build/package
# Only what the package holds is built; CPack then installs without
# building the rest.
cmake --preset "$preset" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DVESKORIN_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target veskorin_packaged -j "${JOBS:-$(nproc)}"
rm -f veskorin_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mv "$build"/veskorin_*.deb .
ls veskorin_*.deb
