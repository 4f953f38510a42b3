#!/usr/bin/env bash
# Replay throughput against the floor of reading the same capture with
# libpcap (bench/pcap_floor.cpp), in the release build:
#
#   blocklist  2 M packets from 10 k sources, a 10 k-range block list sent
#              through --control, one learning rule;
#   fresh      2 M packets, each from a source whose entry has expired, so
#              that every packet is learned anew.
#
# Five rounds (ROUNDS), interleaved: each round runs, for each workload,
# the floor, then the replay with text and with JSON output to /dev/null,
# so that every ratio compares commands that ran side by side. Each command
# is timed on the monotonic clock (nanoseconds), through /usr/bin/time,
# which gives its maximum resident size (a process forked from this script
# would count the script's own size in it). The report gives, per workload and
# output, the median seconds and the median replay/floor ratio of the
# rounds with its spread (least and most), the same for the processor time
# (user and system) each command used, and the memory per entry listed at
# the end: the resident size beyond a replay of one packet (one entry).
# Exits 1 when a goal is missed, after the report.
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

ROUNDS=${ROUNDS:-5} python3 - "$build" "$input" "$out" <<'PY'
import json
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

build, folder, out = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
rounds = int(os.environ["ROUNDS"])
veskorin = str(build / "tools/veskorin")
floor = str(build / "bench/veskorin_pcap_floor")
goals = {("blocklist", "text"): 3.0, ("blocklist", "json"): 3.0,
         ("fresh", "text"): 4.0, ("fresh", "json"): 5.0}
packets = 2_000_000
entry_goal = 200  # bytes of resident size per listed entry


def replay(workload, fmt, capture=None):
    control = ["--control", str(folder / "blocklist.control")] if workload == "blocklist" else []
    capture = capture or folder / f"{workload}.pcap"
    return [veskorin, "replay", "--format", fmt, str(folder / f"{workload}.rules"), str(capture),
            *control]


def timed(command):
    """(seconds on the monotonic clock, maximum resident bytes, processor
    seconds) of one run; the processor time (user and system, from wait4,
    in microseconds) leaves out the waits for a processor on a busy
    machine."""
    rss = out / "maxrss"
    with open(os.devnull, "wb") as null:
        start = time.perf_counter_ns()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(rss), *command],
                                 stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command)} failed")
    return seconds, int(rss.read_text().split()[-1]) * 1024, usage.ru_utime + usage.ru_stime


def entries_listed(workload):
    lines = subprocess.run(replay(workload, "json"), check=True, capture_output=True, text=True)
    return sum(len(o["entries"]) for o in map(json.loads, lines.stdout.splitlines())
               if o["type"] == "list")


runs = {}  # (workload, kind) -> [(seconds, rss)], one per round
for _ in range(rounds):
    for workload in ("blocklist", "fresh"):
        runs.setdefault((workload, "floor"), []).append(
            timed([floor, str(folder / f"{workload}.pcap")]))
        for fmt in ("text", "json"):
            runs.setdefault((workload, fmt), []).append(timed(replay(workload, fmt)))
base = statistics.median(run[1] for run in (timed(replay("fresh", "text", folder / "one.pcap"))
                                             for _ in range(rounds)))

cpu = dict(line.split(":", 1) for line in subprocess.run(
    ["lscpu"], capture_output=True, text=True).stdout.splitlines() if ":" in line)
lines = [f"Machine: {cpu.get('Model name', '?').strip()}, {cpu.get('CPU(s)', '?').strip()} CPUs; "
         f"preset release; {rounds} interleaved rounds; "
         f"{datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}", "",
         "| workload | output | seconds (median) | M packets/s | replay/floor (median) | "
         "spread (least–most) | goal | processor time replay/floor (median; spread) | "
         "max RSS MB | B per listed entry |",
         "|---|---|---|---|---|---|---|---|---|---|"]
missed = False
for workload in ("blocklist", "fresh"):
    floors = runs[workload, "floor"]
    seconds = statistics.median(run[0] for run in floors)
    rss = statistics.median(run[1] for run in floors)
    lines.append(f"| {workload} | libpcap floor | {seconds:.3f} | {packets / seconds / 1e6:.2f} "
                 f"| | | | | {rss / 2**20:.1f} | |")
    entries = entries_listed(workload)
    for fmt in ("text", "json"):
        own = runs[workload, fmt]
        ratios = [o[0] / f[0] for o, f in zip(own, floors)]
        ratio = statistics.median(ratios)
        cpu_ratios = [o[2] / f[2] for o, f in zip(own, floors)]
        seconds = statistics.median(run[0] for run in own)
        rss = statistics.median(run[1] for run in own)
        goal = goals[workload, fmt]
        per_entry = (rss - base) / entries
        missed |= ratio > goal or per_entry > entry_goal
        lines.append(f"| {workload} | {fmt} | {seconds:.3f} | {packets / seconds / 1e6:.2f} | "
                     f"{ratio:.2f} | {min(ratios):.2f}–{max(ratios):.2f} | <= {goal} "
                     f"{'yes' if ratio <= goal else 'NO'} | {statistics.median(cpu_ratios):.2f} "
                     f"({min(cpu_ratios):.2f}–{max(cpu_ratios):.2f}) | {rss / 2**20:.1f} | "
                     f"{per_entry:.0f} ({entries} entries; <= {entry_goal} "
                     f"{'yes' if per_entry <= entry_goal else 'NO'}) |")
(out / "replay.md").write_text("\n".join(lines) + "\n")
(out / "rounds.json").write_text(json.dumps(
    {f"{w} {k}": v for (w, k), v in runs.items()}, indent=1))
print("\n".join(lines))
sys.exit(1 if missed else 0)
PY
