"""A CONNECT-only HTTP proxy for end-to-end tests.

Every tunnel goes to one upstream on loopback, whatever host the client asked for, so a client
configured with real service host names reaches a local mock and nothing leaves the machine.
Each CONNECT is recorded; any other request is a violation and is refused with 405.
"""

import socket
import threading

from loopback_service import LoopbackService


class ConnectProxy(LoopbackService):
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.connects = []    # [(target, headers)] as (bytes, [bytes lines])
        self.violations = []
        self._lock = threading.Lock()
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}"

    def targets(self):
        with self._lock:
            return [target for target, _ in self.connects]

    def _serve_socket(self, client):
        client.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        head, _, early = head.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        hosts = [line.split(b":", 1)[1].strip() for line in lines[1:]
                 if line.lower().startswith(b"host:")]
        if len(parts) != 3 or parts[0] != b"CONNECT" or hosts != [parts[1]] or early:
            with self._lock:
                self.violations.append(lines[0])
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        with self._lock:
            self.connects.append((parts[1], lines[1:]))
        with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30) as upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=_pipe, args=(upstream, client), daemon=True)
            back.start()
            _pipe(client, upstream)
            back.join(timeout=30)


def _pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass
