"""A chat service that misbehaves on purpose, over HTTP or HTTPS, for end-to-end tests of the relay's
outbound client.

It reads each request whole (head, and a body of its Content-Length) and hands the raw socket to a
scripted behaviour, which writes whatever bytes it likes: answers that never end, interim answers
without end, answers nobody asked for. Requests that are not well-framed HTTP/1.1 are recorded as
violations and the connection is closed.
"""

import ssl
import threading
import time
from dataclasses import dataclass

from loopback_service import LoopbackService, server_tls_context

MAX_HEAD = 64 * 1024


@dataclass
class Arrival:
    number: int      # counts every request the service has read, from 1
    connection: int  # which accepted connection carried it, from 1
    head: bytes


def answer(body, status=200, headers=()):
    """The bytes of a complete answer with a Content-Length."""
    head = [f"HTTP/1.1 {status} Status", f"Content-Length: {len(body)}", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def send_for(sock, data, seconds):
    """Sends `data` over and over for `seconds`, or until the relay hangs up."""
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            sock.sendall(data)
    except OSError:
        pass


class HostileChatService(LoopbackService):
    """`behaviour(sock, arrival)` answers one request on the raw socket; returning False closes
    the connection. `tls` is a (cert, key) pair for HTTPS."""

    def __init__(self, behaviour, tls=None):
        self.behaviour = behaviour
        self.arrivals = []
        self.violations = []
        self._accepted = 0
        self._lock = threading.Lock()
        self._context = server_tls_context(tls, "http/1.1")
        super().__init__()

    def base_url(self, host="127.0.0.1"):
        return f"{'https' if self._context else 'http'}://{host}:{self.port}"

    def _serve_socket(self, sock):
        with self._lock:
            self._accepted += 1
            connection = self._accepted
        sock.settimeout(30)
        try:
            if self._context is not None:
                sock = self._context.wrap_socket(sock, server_side=True)
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    chunk = sock.recv(65536)
                    if not chunk or len(pending) > MAX_HEAD:
                        return
                    pending += chunk
                head, _, pending = pending.partition(b"\r\n\r\n")
                length = self._body_length(head)
                if length is None:
                    return
                while len(pending) < length:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                pending = pending[length:]
                with self._lock:
                    arrival = Arrival(len(self.arrivals) + 1, connection, head)
                    self.arrivals.append(arrival)
                if self.behaviour(sock, arrival) is False:
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            sock.close()

    def _body_length(self, head):
        lines = head.split(b"\r\n")
        if not lines[0].endswith(b" HTTP/1.1"):
            self.violations.append(lines[0])
            return None
        lengths = [line.split(b":", 1)[1].strip() for line in lines[1:]
                   if line.lower().startswith(b"content-length:")]
        if len(lengths) > 1 or (lengths and not lengths[0].isdigit()):
            self.violations.append(b"bad Content-Length")
            return None
        return int(lengths[0]) if lengths else 0
