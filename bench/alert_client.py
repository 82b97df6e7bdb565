#!/usr/bin/env python3
"""Sends alerts to "/dingding" for load runs and prints what came back as one JSON line.
With --path and --body-file, the request goes to that target with that body instead (an
Alertmanager route and its payload).

  hold N     opens N connections, then sends one alert on each, so that all N are in flight
             at once, and waits for every answer (--disconnect-after S: hang up S seconds after
             sending instead, without reading the answer)
  count N C  sends N alerts one after another over C kept-alive connections (--rate R: at R
             alerts per second in all, evenly paced)

--watch PIDS samples the summed VmRSS of those processes while the alerts are in flight and
reports it with their summed VmHWM at the end.
"""

import argparse
import asyncio
import hashlib
import itertools
import json
import os
import resource
import statistics
import time

def alert_for(token):
    return b'{"access_token":"' + token + b'","content":"disk /var 91% full on db-7"}'


def request_of(path, body):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: relay\r\n"
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode()
            + b"\r\n\r\n" + body)


REQUEST = request_of("/dingding", alert_for(b"bench-token"))
robots = iter(())  # with --distinct-robots, each request's robot token, one never used before


def next_request():
    token = next(robots, None)
    return REQUEST if token is None else request_of("/dingding", alert_for(token))


def memory_kib(pids, field):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


async def watch_memory(pids, result):
    while True:
        result["max_sampled_rss_kib"] = max(result.get("max_sampled_rss_kib", 0),
                                            memory_kib(pids, "VmRSS"))
        await asyncio.sleep(0.1)


async def read_answer(reader):
    """Reads one answer; returns its status code. The relay's answers carry no body."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            await reader.readexactly(int(line.split(b":")[1]))
    return status


async def connect(port, gate):
    async with gate:
        return await asyncio.open_connection("127.0.0.1", port)


async def hold(args, result):
    gate = asyncio.Semaphore(500)  # bounded bursts keep the listen queue from overflowing
    opened = await asyncio.gather(*(connect(args.port, gate) for _ in range(args.n)),
                                  return_exceptions=True)
    streams = [s for s in opened if not isinstance(s, BaseException)]
    result["connect_failures"] = len(opened) - len(streams)
    started = time.monotonic()

    async def one(reader, writer):
        writer.write(REQUEST)
        try:
            if args.disconnect_after is not None:
                await asyncio.sleep(args.disconnect_after)
                return "hung up", 0.0
            status = await asyncio.wait_for(read_answer(reader), args.timeout)
            return status, time.monotonic() - started
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            return type(e).__name__, time.monotonic() - started
        finally:
            writer.close()

    outcomes = await asyncio.gather(*(one(r, w) for r, w in streams))
    tally = {}
    for status, _ in outcomes:
        tally[str(status)] = tally.get(str(status), 0) + 1
    result["answers"] = tally
    latencies = [t for status, t in outcomes if status == 200]
    if latencies:
        result["answer_s_median"] = round(statistics.median(latencies), 3)
        result["answer_s_max"] = round(max(latencies), 3)


async def count(args, result):
    per_connection = [args.n // args.c + (1 if i < args.n % args.c else 0) for i in range(args.c)]
    tally = {}

    interval = args.c / args.rate if args.rate else 0.0
    loop = asyncio.get_running_loop()

    async def one(share):
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
        due = loop.time()
        try:
            for _ in range(share):
                if interval:
                    due += interval
                    await asyncio.sleep(max(0.0, due - loop.time()))
                writer.write(next_request())
                status = await asyncio.wait_for(read_answer(reader), args.timeout)
                tally[str(status)] = tally.get(str(status), 0) + 1
        finally:
            writer.close()

    await asyncio.gather(*(one(share) for share in per_connection))
    result["answers"] = tally


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["hold", "count"])
    parser.add_argument("n", type=int)
    parser.add_argument("c", type=int, nargs="?", default=1)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--rate", type=float, default=0.0)
    parser.add_argument("--disconnect-after", type=float, default=None)
    parser.add_argument("--watch", default="")
    parser.add_argument("--path", default="/dingding")
    parser.add_argument("--body-file", default="")
    parser.add_argument("--distinct-robots", action="store_true",
                        help="each alert to a robot of its own (no robot's budget runs out)")
    args = parser.parse_args()
    if args.body_file:
        global REQUEST
        with open(args.body_file, "rb") as f:
            REQUEST = request_of(args.path, f.read())
    if args.distinct_robots:
        global robots
        # 64 hex digits, as a DingTalk robot's token is.
        run = hashlib.sha256(f"{os.getpid()}-{time.monotonic_ns()}".encode()).hexdigest()[:48]
        robots = (f"{run}{i:016x}".encode() for i in itertools.count())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    pids = [int(p) for p in args.watch.split(",") if p]
    result = {"mode": args.mode, "alerts": args.n}
    watcher = asyncio.create_task(watch_memory(pids, result)) if pids else None
    started = time.monotonic()
    await (hold if args.mode == "hold" else count)(args, result)
    result["seconds"] = round(time.monotonic() - started, 2)
    if watcher:
        watcher.cancel()
        result["vmhwm_kib"] = memory_kib(pids, "VmHWM")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
