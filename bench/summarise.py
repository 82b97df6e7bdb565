#!/usr/bin/env python3
"""Turns "target rep key=value ..." lines into medians, ranges and relay/reference ratios."""

import statistics
import sys

METRICS = [("rps", "requests/s", True), ("p50_ms", "p50 ms", False), ("p99_ms", "p99 ms", False)]


def main(path):
    runs = {}
    for line in open(path):
        target, rep, *pairs = line.split()
        if rep == "0":  # warm-up
            continue
        values = dict(p.split("=", 1) for p in pairs)
        runs.setdefault(target, []).append({k: float(v) for k, v in values.items()})
    targets = sorted(runs, key=lambda t: t != "reference")
    print("| figure | " + " | ".join(f"{t} median (range)" for t in targets) + " | relay / reference |")
    print("|---|" + "---|" * (len(targets) + 1))
    for key, label, _ in METRICS + [("non2xx", "non-2xx answers", None),
                                    ("socket_errors", "socket errors", None)]:
        cells, medians = [], {}
        for t in targets:
            values = [r[key] for r in runs[t]]
            medians[t] = statistics.median(values)
            cells.append(f"{medians[t]:.6g} ({min(values):.6g} to {max(values):.6g})")
        ratio = ""
        if "relay" in medians and medians.get("reference"):
            ratio = f"{medians['relay'] / medians['reference']:.2f}"
        print(f"| {label} | " + " | ".join(cells) + f" | {ratio} |")
    print(f"\n{len(runs.get('relay', []))} interleaved repetitions per target.")


if __name__ == "__main__":
    main(sys.argv[1])
