#!/usr/bin/env python3
"""Reads a benchmark JSON report and prints ours/peer ratios from medians.

A benchmark is named <group>[/<variant>]/<structure>[/<N>]; the module's
structure is "veskorin". For every other structure of the same group,
variant and N, the ratio is median(veskorin) / median(peer). The goals of
the suite are checked at the end. Exits 1 when a benchmark reported an
error (a failed cross-check) or when a goal is missed, after printing all.
"""
import json
import sys

OURS = "veskorin"

# (ours, peer, goal, what): ours/peer must be at most goal; a goal of None
# is a ratio only stated.
GOALS = [
    ("containment/uniform/veskorin/1000", "containment/uniform/std_set/1000", 1.0,
     "Containment at 1e3, uniform, vs std::set"),
    ("containment/uniform/veskorin/1000000", "containment/uniform/std_set/1000000", 1.0,
     "Containment at 1e6, uniform, vs std::set"),
    ("containment/hot/veskorin/1000000", "containment/hot/std_set/1000000", 1.0,
     "Containment at 1e6, hot traffic, vs std::set"),
    ("insert_erase/veskorin/100000", "insert_erase/std_set/100000", 1.0,
     "Insert + erase at 1e5 vs std::set"),
    ("insert_erase/veskorin/1000000", "insert_erase/std_set/1000000", None,
     "Insert + erase at 1e6 vs std::set"),
    ("sweep/veskorin/100000", "sweep/std_set/100000", 1.5,
     "Sweep per expired entry at 1e5 vs std::set erase"),
    ("packet/veskorin/1000", "packet/bare_lookup/1000", 1.25,
     "Per packet at 1e3 vs the bare lookup"),
    ("packet/veskorin/100000", "packet/bare_lookup/100000", 1.1,
     "Per packet at 1e5 vs the bare lookup"),
]
# Reserve per entry over sizeof(veskorin_entry): the allocator's overhead.
MEMORY_GOAL = 1.05
# Flat layouts that take no inserts: columns to read the distance from, not
# peers with goals.
REFERENCES = {"sorted_vector", "eytzinger", "static_16ary"}


def split(name):
    """(group/variant, structure, N) of a benchmark name."""
    parts = name.split("/")
    n = parts.pop() if parts[-1].isdigit() else ""
    parts = [p for p in parts if not p.startswith("iterations:")]
    return "/".join(parts[:-1]), parts[-1], n


def medians(report):
    out, errors = {}, []
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message', 'error')}")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        out[name] = b
    return out, errors


def main(paths):
    runs, errors = {}, []
    for path in paths:
        with open(path) as f:
            more, more_errors = medians(json.load(f))
        runs.update(more)
        errors += more_errors
    bad = bool(errors)
    for e in errors:
        print("ERROR", e)

    print("| Benchmark | N | peer | ours ns | peer ns | ours/peer |")
    print("|---|---|---|---|---|---|")
    for name, b in sorted(runs.items()):
        group, structure, n = split(name)
        if structure != OURS or group == "memory":
            continue
        for peer_name, p in sorted(runs.items()):
            pg, ps, pn = split(peer_name)
            if pg == group and pn == n and ps != OURS:
                label = f"{ps} (reference)" if ps in REFERENCES else ps
                print(f"| {group} | {n} | {label} | {b['real_time']:.1f} | {p['real_time']:.1f} "
                      f"| {b['real_time'] / p['real_time']:.2f} |")

    print()
    print("| Goal | ours/peer | goal | met |")
    print("|---|---|---|---|")
    for ours, peer, goal, what in GOALS:
        if ours not in runs or peer not in runs:
            print(f"| {what} | not run | {goal} | - |")
            continue
        ratio = runs[ours]["real_time"] / runs[peer]["real_time"]
        if goal is None:
            print(f"| {what} | {ratio:.2f} | stated | - |")
            continue
        met = ratio <= goal
        bad |= not met
        print(f"| {what} | {ratio:.2f} | <= {goal} | {'yes' if met else 'NO'} |")
    mem = runs.get("memory/veskorin/1000000/iterations:1")
    if mem:
        ratio = mem["reserved_per_entry"] / mem["record_bytes"]
        met = ratio <= MEMORY_GOAL
        bad |= not met
        print(f"| Memory per entry at 1e6 (reserve / sizeof) | {ratio:.3f} | <= {MEMORY_GOAL} "
              f"| {'yes' if met else 'NO'} |")
        peer = runs.get("memory/std_set/1000000/iterations:1", {})
        print()
        print(f"Memory at 1e6: entry record {mem['record_bytes']:.0f} B, reserve "
              f"{mem['reserved_per_entry']:.1f} B/entry, resident {mem['resident_per_entry']:.1f} "
              f"B/entry; std::set node {peer.get('record_bytes', 0):.0f} B, resident "
              f"{peer.get('resident_per_entry', 0):.1f} B/node")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
