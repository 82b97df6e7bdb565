#!/usr/bin/env python3
"""Median time of one relayed alert: N sequential POSTs to "/dingding" on one kept-alive
connection, each relayed by the binary to a local mock robot (plain HTTP, loopback).

usage: bench/relay_latency.py PATH/TO/sendMsg [N]
"""

import http.client
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import relay_process  # noqa: E402
from mock_chat import MockChatService  # noqa: E402


def main():
    relay_process.BINARY = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    body = json.dumps({"access_token": "bench", "content": "CPU load above 90% on db-1"}).encode()
    with MockChatService() as mock, relay_process.RelayProcess(
            extra_env={"SENDMSG_DINGTALK_URL": mock.base_url()}) as relay:
        connection = http.client.HTTPConnection("127.0.0.1", relay.port)
        timings = []
        for i in range(count + 100):  # the first 100 warm up
            start = time.perf_counter()
            connection.request("POST", "/dingding", body, {"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            elapsed = time.perf_counter() - start
            if answer.status != 200:
                sys.exit(f"relay answered {answer.status}")
            if i >= 100:
                timings.append(elapsed)
        if len(mock.seen) != count + 100:
            sys.exit(f"mock received {len(mock.seen)} alerts, expected {count + 100}")
    timings.sort()
    print(f"{count} sequential alerts: median {statistics.median(timings) * 1000:.3f} ms, "
          f"p90 {timings[int(count * 0.9)] * 1000:.3f} ms, p99 {timings[int(count * 0.99)] * 1000:.3f} ms")


if __name__ == "__main__":
    main()
