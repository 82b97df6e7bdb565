"""Alert storms for end-to-end tests: many requests to the relay, each on a connection of its own,
sent on a schedule, with when each was answered and how."""

import asyncio
import resource
import time
from dataclasses import dataclass


@dataclass
class Answer:
    index: int
    status: int      # 0 when no answer came
    body: bytes
    sent: float      # monotonic time the request went
    latency: float   # seconds from sending to the whole answer
    head: bytes = b""  # the status line and header lines


async def _one(port, path, body, index, start, at, gate, timeout, headers):
    await asyncio.sleep(max(0.0, start + at - time.monotonic()))
    async with gate:
        sent = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port),
                                                    timeout)
        except (OSError, asyncio.TimeoutError):
            return Answer(index, 0, b"", sent, time.monotonic() - sent)
        head = [f"POST {path} HTTP/1.1", "Host: relay", "Content-Type: application/json",
                f"Content-Length: {len(body)}", "Connection: close"]
        head += [f"{name}: {value}" for name, value in headers]
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        try:
            head, body = await asyncio.wait_for(_read_answer(reader), timeout)
        except (OSError, ValueError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            head, body = b"", b""
        finally:
            writer.close()
        latency = time.monotonic() - sent
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return Answer(index, status, body, sent, latency, head)


async def _read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return head, await reader.readexactly(length)


def storm(port, requests, seconds=0.0, concurrency=2000, timeout=90.0, headers=()):
    """Sends `requests` ([(path, body bytes)], or [(path, body, seconds from the start)]) evenly
    spread over `seconds` unless they say when, at most `concurrency` at a time; returns their
    Answers in the order given."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(concurrency, len(requests)) + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    async def run():
        gate = asyncio.Semaphore(concurrency)
        start = time.monotonic()
        step = seconds / len(requests) if requests else 0.0
        return await asyncio.gather(*(
            _one(port, request[0], request[1], i, start,
                 request[2] if len(request) > 2 else i * step, gate, timeout, headers)
            for i, request in enumerate(requests)))
    return asyncio.run(run())
