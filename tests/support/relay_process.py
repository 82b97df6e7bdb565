"""Runs the built sendMsg binary in a temporary working directory for end-to-end tests, and the
port helpers every test shares."""

import fcntl
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("SENDMSG_BIN", "")
LOG_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def io_threads():
    """The relay's I/O threads when started from this process: one per core it may run on."""
    return len(os.sched_getaffinity(0))


# Descriptors every relay holds beyond its connections: a fixed reserve, and each I/O thread's
# event loop (epoll, eventfd, timerfd).
RESERVED_DESCRIPTORS = 64
EVENT_LOOP_DESCRIPTORS = 3


# Ports for a relay or a server a test starts later. Below the kernel's ephemeral range, which
# starts at 32768: a port the kernel once gave out there may go to any outgoing connection before
# the relay binds it. Above the benchmarks' ports (18400 on).
TEST_PORTS = range(20000, 32768)
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "sendmsg-test-ports")
_held_port_locks = []


def free_port():
    """A loopback port nothing listens on, held for the rest of this process by a lock file so
    that no test running beside it, in this run or another, is given it too."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    for _ in range(1000):
        port = random.choice(TEST_PORTS)
        lock = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::", port))
        except OSError:
            os.close(lock)
            continue
        _held_port_locks.append(lock)  # a descriptor: released when this process ends
        return port
    raise RuntimeError("no free test port in 1000 tries")


class RefusingPort:
    """A loopback port that refuses every connection for as long as this holds it: bound and
    never listening, so that no other program (a test's server beside this one) can take it."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]

    def close(self):
        self._socket.close()


def accepts(port, host="127.0.0.1"):
    """Whether something accepts connections on host:port right now."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def wait_for_port(port, host="127.0.0.1", timeout=10.0):
    if not wait_for(lambda: accepts(port, host), timeout, interval=0.05):
        raise RuntimeError(f"nothing listens on {host} port {port}")


def run_to_exit(properties, timeout=10, env=None):
    """Runs the binary with `properties` (bytes or text) as its configuration file, or with none,
    and waits for it to exit; returns the completed process."""
    with tempfile.TemporaryDirectory() as workdir:
        if properties is not None:
            os.makedirs(os.path.join(workdir, "config"))
            with open(os.path.join(workdir, "config", "application.properties"), "wb") as f:
                f.write(properties.encode() if isinstance(properties, str) else properties)
        return subprocess.run([BINARY], cwd=workdir, env=env, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)


class RelayProcess:
    """The relay started with `properties` as its configuration file.

    Standard error is collected in the background; `stderr()` gives all of it so far.
    With no properties given, a free port is chosen and written as msgPort, followed by the
    lines of `extra_properties`.
    """

    def __init__(self, properties=None, env=None, extra_env=None, preexec_fn=None,
                 extra_properties=b""):
        self.workdir = tempfile.mkdtemp(prefix="sendmsg-")
        if properties is None:
            self.port = free_port()
            properties = f"msgPort={self.port}\n".encode() + extra_properties
        else:
            self.port = None
        if properties is not False:
            os.makedirs(os.path.join(self.workdir, "config"))
            with open(os.path.join(self.workdir, "config", "application.properties"), "wb") as f:
                f.write(properties)
        run_env = dict(os.environ if env is None else env)
        run_env.update(extra_env or {})
        self.proc = subprocess.Popen(
            [BINARY], cwd=self.workdir, env=run_env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=preexec_fn)
        self._stderr = bytearray()
        self._stdout = bytearray()
        self._lock = threading.Lock()
        self._readers = [
            threading.Thread(target=self._drain, args=(self.proc.stderr, self._stderr), daemon=True),
            threading.Thread(target=self._drain, args=(self.proc.stdout, self._stdout), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _drain(self, pipe, sink):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            with self._lock:
                sink.extend(chunk)

    def stderr(self):
        with self._lock:
            return bytes(self._stderr)

    def stdout(self):
        with self._lock:
            return bytes(self._stdout)

    def log_lines(self):
        """Whole log lines without their time stamps (the banner is not a log line). A long line
        reaches the pipe in pieces: the text after the last line end is not a line yet."""
        return [LOG_LINE.sub(b"", line) for line in self.stderr().split(b"\n")[:-1]
                if LOG_LINE.match(line)]

    def wait_for(self, predicate, timeout=10.0):
        return wait_for(predicate, timeout)

    def wait_for_log(self, count, timeout=10.0):
        """Waits until at least `count` log lines have been written; returns them."""
        self.wait_for(lambda: len(self.log_lines()) >= count, timeout)
        return self.log_lines()

    def wait_listening(self, timeout=10.0):
        if not wait_for(lambda: accepts(self.port), timeout):
            raise RuntimeError("relay did not start listening: " + self.stderr().decode(errors="replace"))

    def connect(self, timeout=10.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def exchange(self, raw, timeout=10.0):
        """Sends raw bytes on a new connection and returns everything until the server closes."""
        with self.connect(timeout) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            return recv_all(s)

    def post(self, path, body, timeout=10.0):
        """POSTs body (bytes) with Connection: close; returns the raw answer."""
        head = (f"POST {path} HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        return self.exchange(head + body, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for t in self._readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        if self.port is not None:
            self.wait_listening()
        return self

    def __exit__(self, *exc):
        self.stop()


def recv_all(sock):
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data.extend(chunk)
    return bytes(data)
