#!/usr/bin/env python3
"""Scrapes the relay's admin listener every INTERVAL seconds, as Prometheus would, on one
kept-alive connection, until stopped; each scrape appends "<status> <bytes> <ms>" to the log
("error <reason> 0 <ms>" when it failed). Bounded by --seconds."""

import argparse
import http.client
import signal
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    connection = None
    end = time.monotonic() + args.seconds
    with open(args.log, "a", buffering=1) as log:
        next_scrape = time.monotonic()
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
                connection.request("GET", "/metrics", headers={"Accept": "text/plain"})
                answer = connection.getresponse()
                size = len(answer.read())
                log.write(f"{answer.status} {size} {(time.monotonic() - started) * 1000:.2f}\n")
            except (OSError, http.client.HTTPException) as error:
                connection = None
                log.write(f"error {type(error).__name__} 0 {(time.monotonic() - started) * 1000:.2f}\n")
            next_scrape += args.interval
            time.sleep(max(0.0, next_scrape - time.monotonic()))


if __name__ == "__main__":
    main()
