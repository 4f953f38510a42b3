#!/usr/bin/env bash
# Replay throughput against the floor of reading the same capture with
# libpcap (bench/pcap_floor.cpp), in one run, in the release build:
#
#   blocklist  2 M packets from 10 k sources, a 10 k-range block list sent
#              through --control, one learning rule;
#   fresh      2 M packets, each from a source whose entry has expired, so
#              that every packet is learned anew.
#
# Each workload runs the floor, then the replay with text and with JSON
# output (to /dev/null), each once, and reports seconds, packets per second,
# replay/floor, the maximum resident size, and that size beyond a replay of
# a replay of one packet that leaves a single entry, per entry still listed
# at the end.
#
#   bench/replay_run.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/replay-report}
build=build/release
input=build/replay-input
mkdir -p "$out"

cmake --preset release >/dev/null
cmake --build "$build" -j 6 --target veskorin veskorin_pcap_floor >/dev/null
[ -f "$input/fresh.pcap" ] || python3 bench/make_replay_input.py "$input"
# One packet, for the resident size of a replay that holds one entry.
head -c $((24 + 16 + 42)) "$input/blocklist.pcap" >"$input/one.pcap"

timed() { # label, command...: appends "label seconds maxrss_kb" to $out/times
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" -a -o "$out/times" "$@" >/dev/null
}

: >"$out/times"
for workload in blocklist fresh; do
  control=()
  [ "$workload" = blocklist ] && control=(--control "$input/blocklist.control")
  rules="$input/$workload.rules"
  timed "$workload floor" "$build/bench/veskorin_pcap_floor" "$input/$workload.pcap"
  timed "$workload text" "$build/tools/veskorin" replay "$rules" "$input/$workload.pcap" "${control[@]}"
  timed "$workload json" "$build/tools/veskorin" replay --format json "$rules" \
    "$input/$workload.pcap" "${control[@]}"
  timed "$workload base" "$build/tools/veskorin" replay "$input/fresh.rules" "$input/one.pcap"
  "$build/tools/veskorin" replay --format json "$rules" "$input/$workload.pcap" "${control[@]}" |
    python3 -c 'import json, sys
print(sum(len(o["entries"]) for o in map(json.loads, sys.stdin) if o["type"] == "list"))' \
      >"$out/$workload.entries"
done
python3 - "$out" <<'PY'
import sys
from pathlib import Path
out = Path(sys.argv[1])
runs = {}
for line in (out / "times").read_text().splitlines():
    workload, kind, seconds, rss = line.split()
    runs[workload, kind] = (float(seconds), int(rss) * 1024)
goals = {"blocklist": 3.0, "fresh": 4.0}
print("| workload | output | seconds | M packets/s | replay/floor | goal | max RSS MB | "
      "B per listed entry |")
print("|---|---|---|---|---|---|---|---|")
for workload, goal in goals.items():
    floor = runs[workload, "floor"][0]
    base = runs[workload, "base"][1]
    entries = int((out / f"{workload}.entries").read_text())
    print(f"| {workload} | libpcap floor | {floor:.2f} | {2.0 / floor:.2f} | | | "
          f"{runs[workload, 'floor'][1] / 2**20:.1f} | |")
    for kind in ("text", "json"):
        seconds, rss = runs[workload, kind]
        ratio = seconds / floor
        print(f"| {workload} | {kind} | {seconds:.2f} | {2.0 / seconds:.2f} | {ratio:.1f} | "
              f"<= {goal} {'yes' if ratio <= goal else 'NO'} | {rss / 2**20:.1f} | "
              f"{(rss - base) / entries:.0f} ({entries} entries) |")
PY
