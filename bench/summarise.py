#!/usr/bin/env python3
"""Turns "target rep key=value ..." lines into medians, ranges and ratios to a reference.

Usage: summarise.py RESULTS TARGET=COMPARED...  (each TARGET set against the one it names)
"""

import statistics
import sys


def summary(values):
    return statistics.median(values), min(values), max(values)


def cell(values):
    median, low, high = summary(values)
    return f"{median:.6g} ({low:.6g} to {high:.6g})"


def main(path, pairs):
    runs = {}
    for line in open(path):
        target, rep, *fields = line.split()
        if rep == "0":  # warm-up
            continue
        values = dict(f.split("=", 1) for f in fields)
        runs.setdefault(target, []).append({k: float(v) for k, v in values.items()})
    compared = dict(p.split("=", 1) for p in pairs)
    print("| target | requests/s median (range) | × compared | p50 ms | p99 ms median (range) |"
          " p99 × compared | CPU µs per alert median (range) | CPU × compared |"
          " non-2xx, socket errors |")
    print("|---|---|---|---|---|---|---|---|---|")
    order = []
    for target, reference in compared.items():
        order += [t for t in (reference, target) if t not in order]
    order += [t for t in runs if t not in order]
    for target in order:
        reps = runs[target]
        def median(key, t=target):
            return statistics.median(r[key] for r in runs[t])
        reference = compared.get(target)
        rps_ratio = p99_ratio = cpu_ratio = ""
        if reference in runs:
            rps_ratio = f"{median('rps') / median('rps', reference):.3f}"
            p99_ratio = f"{median('p99_ms') / median('p99_ms', reference):.3f}"
            cpu_ratio = f"{median('cpu_us') / median('cpu_us', reference):.3f}"
        errors = f"{sum(r['non2xx'] for r in reps):.0f}, {sum(r['socket_errors'] for r in reps):.0f}"
        print(f"| {target} | {cell([r['rps'] for r in reps])} | {rps_ratio} |"
              f" {median('p50_ms'):.3g} | {cell([r['p99_ms'] for r in reps])} | {p99_ratio} |"
              f" {cell([r['cpu_us'] for r in reps])} | {cpu_ratio} | {errors} |")
    print(f"\n{len(next(iter(runs.values())))} interleaved repetitions per target.")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
