"""A strict HTTP/2 chat service double on raw frames, for end-to-end tests of the relay's HTTP/2
sessions: it speaks only "h2" over TLS, answers requests with a scripted body, and records per
connection what the client did (requests, PINGs, GOAWAY, closing).

Each accepted connection gets a Behaviour from `behaviour(n)` (n counts connections from 0):
its SETTINGS, the SETTINGS it sends once the first request has come, how many requests it
answers before going silent, whether it answers PINGs, and how long it waits before an answer. A frame that breaks the protocol, or a request without a
body or whose body is cut short, is recorded as a violation.
"""

import ssl
import struct
import threading
from dataclasses import dataclass, field

from loopback_service import LoopbackService, server_tls_context

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
MAX_CONCURRENT_STREAMS = 3
MAX_FRAME = 16384
OK_BODY = b'{"errcode":0,"errmsg":"ok"}'


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


@dataclass
class Behaviour:
    settings: dict = field(default_factory=dict)  # {identifier: value} in the server's SETTINGS
    settings_after_first_request: dict = field(default_factory=dict)  # sent before its answer
    answers: int = -1          # requests answered before going silent; -1: all
    ack_pings: bool = True
    answer_delay: float = 0.0  # seconds before each answer


@dataclass
class Connection:
    requests: int = 0          # requests whose end has arrived
    pings: int = 0
    goaway: bool = False       # the client sent GOAWAY
    closed: bool = False       # the client closed (or reset) the connection
    goaway_before_close: bool = False


class H2ChatService(LoopbackService):
    def __init__(self, tls, behaviour=lambda n: Behaviour(), body=OK_BODY):
        self.behaviour = behaviour
        self.body = body
        self.connections = []
        self.bodies = []  # every request body, in the order the requests ended
        self.violations = []
        self.max_open = 0
        self._lock = threading.Lock()
        self._context = server_tls_context(tls, "h2")
        super().__init__()

    def base_url(self, host="localhost"):
        return f"https://{host}:{self.port}"

    def open_connections(self):
        with self._lock:
            return sum(1 for c in self.connections if not c.closed)

    def _violation(self, text):
        with self._lock:
            self.violations.append(text)

    def _serve_socket(self, sock):
        with self._lock:
            number = len(self.connections)
            record = Connection()
            self.connections.append(record)
            self.max_open = max(self.max_open, sum(1 for c in self.connections if not c.closed))
        behaviour = self.behaviour(number)
        sock.settimeout(120)
        try:
            sock = self._context.wrap_socket(sock, server_side=True)
            if sock.selected_alpn_protocol() != "h2":
                self._violation("the client did not choose h2")
                return
            _Conversation(self, sock, record, behaviour).run()
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self._lock:
                record.closed = True
                record.goaway_before_close = record.goaway
            sock.close()


class _Conversation:
    def __init__(self, service, sock, record, behaviour):
        self.service, self.sock, self.record, self.behaviour = service, sock, record, behaviour
        self.write_lock = threading.Lock()
        self.bodies = {}  # stream -> body so far, for open requests
        self.answered = 0
        self.last_stream = 0

    def send(self, data):
        with self.write_lock:
            self.sock.sendall(data)

    def run(self):
        settings = b"".join(struct.pack(">HI", k, v) for k, v in self.behaviour.settings.items())
        self.send(frame(SETTINGS, 0, 0, settings))
        pending = b""
        while len(pending) < len(PREFACE):
            chunk = self.sock.recv(65536)
            if not chunk:
                return
            pending += chunk
        if not pending.startswith(PREFACE):
            self.service._violation("no connection preface")
            return
        pending = pending[len(PREFACE):]
        while True:
            while len(pending) >= 9:
                length = int.from_bytes(pending[:3], "big")
                if length > MAX_FRAME:
                    self.service._violation(f"frame of {length} bytes")
                    return
                if len(pending) < 9 + length:
                    break
                kind, flags = pending[3], pending[4]
                stream = int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF
                self.take(kind, flags, stream, pending[9:9 + length])
                pending = pending[9 + length:]
            chunk = self.sock.recv(65536)
            if not chunk:
                return
            pending += chunk

    def take(self, kind, flags, stream, payload):
        if kind == HEADERS:
            if stream % 2 == 0 or stream <= self.last_stream:
                self.service._violation(f"HEADERS on stream {stream}")
            self.last_stream = stream
            if not flags & END_HEADERS:
                self.service._violation("request header block in CONTINUATION frames")
            self.bodies[stream] = b""
            if flags & END_STREAM:
                self.service._violation("request without a body")
        elif kind == DATA:
            if stream not in self.bodies:
                self.service._violation(f"DATA on stream {stream} with no request open")
                return
            self.bodies[stream] += payload
            if payload:
                increment = struct.pack(">I", len(payload))
                self.send(frame(WINDOW_UPDATE, 0, 0, increment) +
                          frame(WINDOW_UPDATE, 0, stream, increment))
            if flags & END_STREAM:
                self.ended(stream, self.bodies.pop(stream))
        elif kind == PING and not flags & ACK:
            with self.service._lock:
                self.record.pings += 1
            if self.behaviour.ack_pings:
                self.send(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            with self.service._lock:
                self.record.goaway = True
        elif kind == RST_STREAM:
            self.bodies.pop(stream, None)
        elif kind not in (SETTINGS, WINDOW_UPDATE, PRIORITY):
            self.service._violation(f"frame of type {kind}")

    def ended(self, stream, body):
        with self.service._lock:
            self.record.requests += 1
            self.service.bodies.append(body)
        later = self.behaviour.settings_after_first_request
        if later and self.record.requests == 1:
            self.send(frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v)
                                                     for k, v in later.items())))
        if 0 <= self.behaviour.answers <= self.answered:
            return  # silent from now on
        self.answered += 1
        answer = (frame(HEADERS, END_HEADERS, stream, b"\x08\x03200") +
                  frame(DATA, END_STREAM, stream, self.service.body))
        if self.behaviour.answer_delay:
            threading.Timer(self.behaviour.answer_delay, self.send_quietly, [answer]).start()
        else:
            self.send(answer)

    def send_quietly(self, data):
        try:
            self.send(data)
        except OSError:
            pass
