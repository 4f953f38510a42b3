# The start the live benchmarks share (sourced from the top of the
# checkout, with $script, $needs, $tag and $out set, and the release
# preset's targets to build in $targets): root or a clear refusal, the
# targets built in $build, the output folder, a work directory, the flood
# pair made (flood_pair.sh), and at exit the process under test
# ($consumer, when set) killed, the pair and the work directory removed.
if [ "$(id -u)" -ne 0 ]; then
  echo "$script: needs root ($needs)" >&2
  exit 1
fi

build=build/release
cmake --preset release >/dev/null
# shellcheck disable=SC2086 # one word a target
cmake --build "$build" -j 6 --target $targets >/dev/null

mkdir -p "$out"
work=$(mktemp -d)
. bench/live/flood_pair.sh
consumer=""
cleanup() {
  [ -n "$consumer" ] && kill -KILL "$consumer" 2>/dev/null && wait "$consumer" 2>/dev/null
  remove_flood_pair
  rm -rf "$work"
}
trap cleanup EXIT
make_flood_pair
