#!/usr/bin/env python3
"""A chat robot service for load runs: answers each robot call after a delay, or misbehaves.

Strict about what it accepts: POST /robot/send?access_token=... with Content-Type
application/json and a JSON body; anything else is answered 400 and counted as bad.
GET /stats gives the counters as JSON; GET /stats?reset zeroes them.

--faults F makes that fraction of calls fail, alternately by a reset connection (RST, no
answer) and by an answer that stalls after its first bytes and never ends.
Every accepted call appends one line to --log ("ok", "reset" or "stall").
"""

import argparse
import asyncio
import json
import random
import resource
import socket
import struct

ANSWER_BODY = b'{"errcode":0,"errmsg":"ok"}'


class Stats:
    def __init__(self):
        self.reset()

    def reset(self):
        self.calls = 0
        self.bad = 0
        self.in_flight = 0
        self.peak_in_flight = 0
        self.faults = 0

    def as_json(self):
        return json.dumps({"calls": self.calls, "bad": self.bad, "in_flight": self.in_flight,
                           "peak_in_flight": self.peak_in_flight, "faults": self.faults}).encode()


def answer(status, body, close=False):
    head = (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n")
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


def reset_connection(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class Server:
    def __init__(self, args):
        self.args = args
        self.stats = Stats()
        self.log = open(args.log, "a", buffering=1 << 16) if args.log else None
        self.fault_turn = 0

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")

    def is_valid_call(self, method, target, headers, body):
        if method != "POST" or not target.startswith("/robot/send?access_token="):
            return False
        if headers.get("content-type") != "application/json":
            return False
        try:
            json.loads(body)
        except ValueError:
            return False
        return True

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                if method == "GET" and target.startswith("/stats"):
                    if self.log:
                        self.log.flush()
                    writer.write(answer("200 OK", self.stats.as_json()))
                    if target.endswith("?reset"):
                        self.stats.reset()
                    continue
                if not self.is_valid_call(method, target, headers, body):
                    self.stats.bad += 1
                    writer.write(answer("400 Bad Request", b'{"errcode":400,"errmsg":"bad call"}',
                                        close=True))
                    await writer.drain()
                    break
                self.stats.calls += 1
                if self.args.faults and random.random() < self.args.faults:
                    self.stats.faults += 1
                    self.fault_turn += 1
                    if self.fault_turn % 2:
                        self.note("reset")
                        reset_connection(writer)
                        return
                    self.note("stall")
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 100\r\n\r\n{\"errcode\"")
                    await reader.read()  # until the caller gives up
                    break
                self.note("ok")
                self.stats.in_flight += 1
                self.stats.peak_in_flight = max(self.stats.peak_in_flight, self.stats.in_flight)
                try:
                    if self.args.delay:
                        await asyncio.sleep(self.args.delay)
                finally:
                    self.stats.in_flight -= 1
                writer.write(answer("200 OK", ANSWER_BODY))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--faults", type=float, default=0.0)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server(args)
    listener = await asyncio.start_server(server.handle, "127.0.0.1", args.port, backlog=8192)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
