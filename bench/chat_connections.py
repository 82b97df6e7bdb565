#!/usr/bin/env python3
"""Calls, connections and resumed TLS sessions per caller, from a bench chat service's log.

Usage: chat_connections.py LOG NAME=TOKEN:PORT...
A log line is "<token> <status> <port>:<connection> <r or .><TLS version> <protocol> <time>";
a caller is known by the token it sends and the port it calls.
"""

import sys


def main(log, callers):
    wanted = {}
    for caller in callers:
        name, key = caller.split("=", 1)
        wanted[tuple(key.split(":"))] = name
    calls, connections = {}, {}
    for line in open(log):
        fields = line.split()
        if len(fields) < 6:
            continue
        token, status, connection, tls, protocol = fields[:5]
        name = wanted.get((token, connection.split(":")[0]))
        if name is None:
            continue
        calls[name] = calls.get(name, 0) + 1
        # The first call seen on a connection tells whether its handshake resumed a session.
        connections.setdefault(name, {}).setdefault(connection, (tls, protocol))
    print("| caller | calls | connections | calls per connection | TLS sessions resumed | protocol |")
    print("|---|---|---|---|---|---|")
    for name in wanted.values():
        opened = connections.get(name, {})
        n = len(opened)
        resumed = sum(1 for tls, _ in opened.values() if tls.startswith("r"))
        tls_used = any("TLS" in tls for tls, _ in opened.values())
        protocols = ", ".join(sorted({p for _, p in opened.values()}))
        share = f"{resumed} of {n} ({100 * resumed / n:.0f}%)" if tls_used and n else "-"
        per = f"{calls.get(name, 0) / n:.0f}" if n else "-"
        print(f"| {name} | {calls.get(name, 0)} | {n} | {per} | {share} | {protocols} |")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
