"""The inbound server's time limits: no caller holds a connection for ever, however it sends,
and no running handler is cut. The limits are shortened for the tests."""

import socket
import threading
import time
import unittest

from mock_chat import MockChatService, Reply
from relay_process import RelayProcess

SCALE = 0.02
HEADER = 60 * SCALE
BODY_WAIT = 60 * SCALE
BODY = 120 * SCALE
IDLE = 75 * SCALE
WRITE = 60 * SCALE
SLACK = 3.0  # for a loaded machine and the sanitizer builds


class Trickle:
    """Sends `first`, then one byte of `then` every `every` seconds, until the socket fails or the
    test ends, while the caller waits for the relay to close the connection."""

    def __init__(self, sock, first, then, every):
        self.sock, self.first, self.then, self.every = sock, first, then, every
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.thread.start()

    def _send(self):
        try:
            self.sock.sendall(self.first)
            for byte in self.then:
                if self.stopped.wait(self.every):
                    return
                self.sock.sendall(bytes([byte]))
        except OSError:
            pass

    def stop(self):
        self.stopped.set()
        self.thread.join()


def seconds_until_closed(sock, timeout):
    """Reads until the relay closes; returns (seconds, bytes read), or (None, ...) on time-out."""
    sock.settimeout(timeout)
    start = time.monotonic()
    data = bytearray()
    try:
        while chunk := sock.recv(65536):
            data.extend(chunk)
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None, bytes(data)
    return time.monotonic() - start, bytes(data)


class TimeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = MockChatService()
        cls.mock.reply("/robot/send", Reply(head_delay=3.0))  # longer than every inbound limit
        cls.relay = RelayProcess(extra_env={
            "SENDMSG_TEST_INBOUND_TIME_SCALE": str(SCALE),
            "SENDMSG_DINGTALK_URL": cls.mock.base_url(),
        }).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.__exit__(None, None, None)
        cls.mock.close()

    def test_callers_that_send_slowly_or_not_at_all_are_cut_off(self):
        post = b"POST /dingding HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"
        cases = [
            # (name, first bytes, then one byte at a time, seconds between them, limit, logged)
            ("new connection, nothing sent", b"", b"", 0, IDLE, None),
            ("header trickle", b"POST /dingding HTTP/1.1\r\n", b"X-Slow: 1\r\n" * 100, 0.1,
             HEADER, None),
            ("header stalls", b"POST /dingding HTTP/1.1\r\nHost:", b"", 0, HEADER, None),
            ("body stalls", post + b"{", b"", 0, BODY_WAIT,
             b"params error: unexpected end of JSON input"),
            ("body trickle, each byte within the wait", post + b"{", b'"content":"' + b"a" * 900,
             BODY_WAIT * 0.6, BODY, b"params error: unexpected end of JSON input"),
        ]
        for name, first, then, every, limit, logged in cases:
            with self.subTest(name), self.relay.connect() as s:
                before = len(self.relay.log_lines())
                trickle = Trickle(s, first, then, every)
                try:
                    took, answer = seconds_until_closed(s, limit + SLACK)
                finally:
                    trickle.stop()
                self.assertIsNotNone(took, "still open")
                self.assertEqual(answer, b"")  # the body's handler ran, but no answer went out
                if logged:
                    self.assertEqual(self.relay.wait_for_log(before + 1)[before:], [logged])

    def test_a_kept_connection_closes_when_idle(self):
        with self.relay.connect() as s:
            s.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
            took, answers = seconds_until_closed(s, IDLE + SLACK)
        self.assertIsNotNone(took, "still open")
        self.assertTrue(answers.startswith(b"HTTP/1.1 404 "), answers)

    def test_a_running_handler_is_never_cut(self):
        # The chat service answers after 3 s: past the idle, header, body and write limits.
        before = len(self.relay.log_lines())
        with self.relay.connect() as s:
            s.sendall(b"POST /dingding HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")
            s.settimeout(10)
            answer = s.recv(1000)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(self.relay.wait_for_log(before + 1)[before].startswith(
            b"message send result: "))

    def test_a_caller_that_never_reads_its_answers_is_cut_off(self):
        request = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.relay.port))
            # More answers than the socket buffers on both sides hold; the relay reads requests
            # only as long as it can write their answers, so sending stops too.
            s.settimeout(1)
            sent = 0
            try:
                for _ in range(60_000):
                    s.sendall(request)
                    sent += 1
            except (socket.timeout, OSError):
                pass
            time.sleep(WRITE + SLACK)
            took, answers = seconds_until_closed(s, 10)
        self.assertIsNotNone(took, "still open")
        self.assertLess(answers.count(b"HTTP/1.1 404 "), sent)


if __name__ == "__main__":
    unittest.main()
