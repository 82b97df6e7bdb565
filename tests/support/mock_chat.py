"""A strict mock of the chat services, over HTTP or HTTPS, for end-to-end tests.

Every request is recorded exactly as it arrived (method, target with its query, header lines in
order, body bytes, and the connection it came on). Anything that is not a well-framed HTTP/1.1
request is recorded as a violation and answered 400, so a test that checks `violations` catches a
client that frames requests badly. Answers are scripted per path (the target without its query).
"""

import base64
import gzip
import hashlib
import hmac
import json
import ssl
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import parse_qs

from loopback_service import LoopbackService, server_tls_context

MAX_HEAD = 64 * 1024
MAX_BODY = 8 * 1024 * 1024
OK_BODY = b'{"errcode":0,"errmsg":"ok"}'
REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           500: "Internal Server Error"}


@dataclass
class Request:
    method: bytes
    target: bytes
    headers: list  # [(name bytes, value bytes)] in the order sent
    body: bytes
    connection: int  # which accepted connection carried it

    @property
    def path(self):
        path = self.target.split(b"?", 1)[0]
        if path.startswith(b"http://"):
            path = b"/" + path[len(b"http://"):].partition(b"/")[2]
        return path

    def header(self, name):
        """The values of a header, matched without regard to case."""
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header_names(self):
        return sorted(n.lower() for n, _ in self.headers)


@dataclass
class Reply:
    status: int = 200
    body: bytes = OK_BODY
    headers: list = field(default_factory=list)  # extra [(name, value)] str pairs
    gzip: bool = False          # send the body gzip-compressed, with Content-Encoding
    head_delay: float = 0.0     # seconds to wait before sending anything
    trickle: float = 0.0        # seconds between single body bytes (headers go out at once)


# What the robot services answer to a call that is signed wrongly, late, or not at all.
DINGTALK_BAD_SIGN = b'{"errcode":310000,"errmsg":"sign not match"}'
DINGTALK_BAD_TIMESTAMP = b'{"errcode":310000,"errmsg":"invalid timestamp"}'
FEISHU_OK = b'{"StatusCode":0,"StatusMessage":"success","code":0,"data":{},"msg":"success"}'
FEISHU_BAD_SIGN = (b'{"code":19021,"data":{},"msg":"sign match fail or timestamp is not within '
                   b'one hour from current time"}')
FEISHU_BAD_REQUEST = b'{"code":9499,"data":{},"msg":"Bad Request"}'
SIGN_WINDOW = 3600  # seconds either side of the service's clock


def _hmac_base64(key, message):
    return base64.b64encode(hmac.new(key, message, hashlib.sha256).digest()).decode()


def dingtalk_sign(timestamp_ms, secret):
    """Base64 of HMAC-SHA256 keyed with the secret over "timestamp\nsecret" (not encoded)."""
    return _hmac_base64(secret.encode(), f"{timestamp_ms}\n{secret}".encode())


def feishu_sign(timestamp_s, secret):
    """Base64 of HMAC-SHA256 keyed with "timestamp\nsecret" over nothing."""
    return _hmac_base64(f"{timestamp_s}\n{secret}".encode(), b"")


def dingtalk_robot(secret):
    """A DingTalk robot created with the sign setting: its calls need "timestamp" (Unix
    milliseconds within an hour of now) and "sign" once each in the query, decoded as a form
    decodes it (a bare "+" is a space), or they are refused with errcode 310000 and status 200."""
    def answer(request):
        query = parse_qs(request.target.partition(b"?")[2].decode(), keep_blank_values=True)
        timestamps, signs = query.get("timestamp", []), query.get("sign", [])
        if len(timestamps) != 1 or not timestamps[0].isdigit() or \
                abs(int(timestamps[0]) / 1000 - time.time()) > SIGN_WINDOW:
            return Reply(body=DINGTALK_BAD_TIMESTAMP)
        if len(signs) != 1 or not hmac.compare_digest(signs[0], dingtalk_sign(timestamps[0], secret)):
            return Reply(body=DINGTALK_BAD_SIGN)
        return Reply()
    return answer


def feishu_robot(secret):
    """A Feishu robot with signature verification: the JSON body needs "timestamp" (Unix seconds,
    within an hour of now) and its "sign", or the call is refused with code 19021."""
    def answer(request):
        try:
            body = json.loads(request.body)
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return Reply(status=400, body=FEISHU_BAD_REQUEST)
        timestamp, sign = str(body.get("timestamp", "")), body.get("sign")
        if not timestamp.isdigit() or abs(int(timestamp) - time.time()) > SIGN_WINDOW or \
                not isinstance(sign, str) or not hmac.compare_digest(sign, feishu_sign(timestamp, secret)):
            return Reply(body=FEISHU_BAD_SIGN)
        return Reply(body=FEISHU_OK)
    return answer


def redirect(status, location):
    """A redirect with a body, as servers send; a client that follows it must drop the body."""
    return Reply(status=status, body=b"<a href='moved'>moved</a>", headers=[("Location", location)])


class MockChatService(LoopbackService):
    """Listens on 127.0.0.1; `tls` is a (cert, key) pair for HTTPS, with ALPN http/1.1 only.
    With `as_proxy` it takes only absolute-form targets ("http://host/path"), as a forwarding
    HTTP proxy does, and answers them itself; Request.path is then the URL's path."""

    def __init__(self, tls=None, as_proxy=False):
        self.as_proxy = as_proxy
        self.requests = []
        self.seen = []  # every request, never cleared
        self.violations = []
        self.tls_failures = []
        self.tls_resumed = []  # per TLS connection, whether it resumed a session
        self.connections = 0
        self._replies = {}
        self._lock = threading.Lock()
        self._context = server_tls_context(tls, "http/1.1")
        super().__init__()

    def base_url(self, host="127.0.0.1"):
        return f"{'https' if self._context else 'http'}://{host}:{self.port}"

    def reply(self, path, answer):
        """Scripts the answer for a path (bytes or str): a Reply, or a function(Request) -> Reply."""
        with self._lock:
            self._replies[path.encode() if isinstance(path, str) else path] = answer

    def take_requests(self):
        with self._lock:
            taken, self.requests = self.requests, []
            return taken

    # --- serving ---

    def _serve_socket(self, sock):
        with self._lock:
            self.connections += 1
            connection = self.connections
        sock.settimeout(30)
        if self._context is not None:
            try:
                sock = self._context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                with self._lock:
                    self.tls_failures.append(str(e))
                return
            with self._lock:
                self.tls_resumed.append(sock.session_reused)
        reader = _Reader(sock)
        try:
            while True:
                request, problem = self._read_request(reader, connection)
                if request is None and problem is None:
                    return  # the client closed between requests
                if problem is not None:
                    with self._lock:
                        self.violations.append(problem)
                    self._send(sock, Reply(status=400, body=problem.encode(),
                                           headers=[("Connection", "close")]))
                    return
                with self._lock:
                    self.requests.append(request)
                    self.seen.append(request)
                    answer = self._replies.get(request.path, Reply())
                if callable(answer):
                    answer = answer(request)
                self._send(sock, answer)
        except OSError:
            return
        finally:
            sock.close()

    def _read_request(self, reader, connection):
        head = reader.read_until(b"\r\n\r\n", MAX_HEAD)
        if head is None:
            return None, ("request head too long or cut off" if reader.pending else None)
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].split(b" ")
        form = b"http://" if self.as_proxy else b"/"
        if len(parts) != 3 or parts[2] != b"HTTP/1.1" or not parts[1].startswith(form):
            return None, f"bad request line {lines[0]!r}"
        method, target, _ = parts
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip() or b" " in name:
                return None, f"bad header line {line!r}"
            headers.append((name, value.strip(b" \t")))
        request = Request(method, target, headers, b"", connection)
        if len(request.header(b"Host")) != 1:
            return None, "not exactly one Host header"
        if request.header(b"Transfer-Encoding"):
            return None, "chunked request body"
        lengths = request.header(b"Content-Length")
        if len(lengths) > 1 or (lengths and not lengths[0].isdigit()):
            return None, "bad Content-Length"
        length = int(lengths[0]) if lengths else 0
        if method == b"POST" and not lengths:
            return None, "POST without Content-Length"
        if length > MAX_BODY:
            return None, "body too large"
        body = reader.read_exactly(length)
        if body is None:
            return None, "body cut off"
        request.body = body
        return request, None

    def _send(self, sock, answer):
        body = gzip.compress(answer.body) if answer.gzip else answer.body
        head = [f"HTTP/1.1 {answer.status} {REASONS.get(answer.status, 'Status')}",
                "Content-Type: application/json", f"Content-Length: {len(body)}"]
        if answer.gzip:
            head.append("Content-Encoding: gzip")
        head += [f"{n}: {v}" for n, v in answer.headers]
        head = ("\r\n".join(head) + "\r\n\r\n").encode()
        if answer.head_delay:
            time.sleep(answer.head_delay)
        if not answer.trickle:
            sock.sendall(head + body)  # one write: no wait on the client's delayed ACK
            return
        sock.sendall(head)
        for i in range(len(body)):
            sock.sendall(body[i:i + 1])
            time.sleep(answer.trickle)


class _Reader:
    """Buffered reads from a socket, with bounds."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        self.pending += chunk
        return bool(chunk)

    def read_until(self, marker, limit):
        while marker not in self.pending:
            if len(self.pending) > limit or not self._fill():
                return None
        end = self.pending.index(marker) + len(marker)
        data, self.pending = self.pending[:end], self.pending[end:]
        return data

    def read_exactly(self, count):
        while len(self.pending) < count:
            if not self._fill():
                return None
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

