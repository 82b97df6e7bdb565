#!/usr/bin/env python3
"""How often a new robot finds both its buckets full of busy robots: robots arrive at random
(each alert to a new robot), each busy for one interval, in a table of buckets of eight, with
one bucket per robot or the less busy of two. Prints, for each share of the slots busy on
average, the share of robots that found no slot. Pure Python, a few seconds a row."""
import heapq
import random

BUCKET_SLOTS = 8


def refused(buckets, load, choices, intervals=30, seed=1):
    rnd = random.Random(seed)
    rate = load * buckets * BUCKET_SLOTS  # robots per interval
    busy = [0] * buckets
    ends = []  # (time, bucket), a robot going idle
    t, counted, full = 0.0, 0, 0
    while t < intervals:
        t += rnd.expovariate(rate)
        while ends and ends[0][0] <= t:
            busy[heapq.heappop(ends)[1]] -= 1
        bucket = min((rnd.randrange(buckets) for _ in range(choices)), key=busy.__getitem__)
        warm = t > 5  # counted once the table is as busy as it gets
        counted += warm
        if busy[bucket] == BUCKET_SLOTS:
            full += warm
            continue
        busy[bucket] += 1
        heapq.heappush(ends, (t + 1, bucket))
    return full / counted


if __name__ == "__main__":
    print("| slots busy | one bucket | the less busy of two |")
    print("|---|---|---|")
    for load in (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8):
        print(f"| {load:.0%} | {refused(4096, load, 1):.1e} | {refused(4096, load, 2):.1e} |")
