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
    targets = sorted(runs, key=lambda t: (t != "reference", t))
    ratios = [("relay", "reference")]
    if "relay-admin" in runs:  # ADMIN_SCRAPE=1: the admin listener on and scraped
        ratios.append(("relay-admin", "relay"))
    print("| figure | " + " | ".join(f"{t} median (range)" for t in targets) + " | "
          + " | ".join(f"{a} / {b}" for a, b in ratios) + " |")
    print("|---|" + "---|" * (len(targets) + len(ratios)))
    for key, label, _ in METRICS + [("non2xx", "non-2xx answers", None),
                                    ("socket_errors", "socket errors", None)]:
        cells, medians = [], {}
        for t in targets:
            values = [r[key] for r in runs[t]]
            medians[t] = statistics.median(values)
            cells.append(f"{medians[t]:.6g} ({min(values):.6g} to {max(values):.6g})")
        shown = []
        for a, b in ratios:
            precision = 2 if b == "reference" else 3
            shown.append(f"{medians[a] / medians[b]:.{precision}f}"
                          if a in medians and medians.get(b) else "")
        print(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(shown) + " |")
    print(f"\n{len(runs.get('relay', []))} interleaved repetitions per target.")


if __name__ == "__main__":
    main(sys.argv[1])
