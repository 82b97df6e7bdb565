"""Talking to the relay's admin listener: plain requests, and scrapes parsed into samples."""

import http.client
import os
import re

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def request(port, path, method="GET", host="127.0.0.1", timeout=5):
    """One request on a fresh connection; returns (status, headers as a dict, body bytes)."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def parse_metrics(text):
    """{(name, ((label, value), ...)): value} for every sample line of the text format."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            raise ValueError(f"not a sample line: {line!r}")
        name, labels, value = match.groups()
        samples[(name, tuple(sorted(LABEL.findall(labels or ""))))] = float(value)
    return samples


def scrape(port, host="127.0.0.1"):
    status, _, body = request(port, "/metrics", host=host)
    if status != 200:
        raise AssertionError(f"/metrics answered {status}")
    return parse_metrics(body.decode())


def sample(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def listening_sockets(pid):
    """How many TCP sockets the process listens on (from /proc: its socket inodes in LISTEN)."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    count = 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    count += 1
    return count
