"""Who can reach the relay: msgAddress binds the main listener to one address, and msgToken makes
every route ask for a bearer token; without either, nothing changes."""

import base64
import json
import re
import socket
import unittest

from chat_fixtures import LogAudit, clean_env
from mock_chat import MockChatService
from relay_process import RelayProcess, accepts, free_port, recv_all, run_to_exit

audit = LogAudit()
TOKEN = audit.secret("Zm9vYmFy-relay-token-8c41~")
WRONG = audit.secret("Zm9vYmFy-relay-token-0000~")
UNAUTHORIZED = re.compile(rb"^HTTP/1\.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n"
                          rb"Date: [^\r]+ GMT\r\nConnection: close\r\nContent-Length: 0\r\n\r\n$")


def tearDownModule():
    audit.check_no_leaks()


def start_relay(lines, **env):
    port = free_port()
    relay = RelayProcess(f"msgPort={port}\n{lines}".encode(), env=clean_env(**env))
    relay.port = port
    audit.relays.append(relay)
    return relay


def connect(host, port, timeout=5):
    return socket.create_connection((host, port), timeout=timeout)


def exchange(host, port, raw):
    with connect(host, port) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s)


def alert(content, authorization=(), path="/dingding", extra=""):
    body = json.dumps({"access_token": "robot", "content": content}).encode()
    head = f"POST {path} HTTP/1.1\r\nHost: relay\r\nContent-Length: {len(body)}\r\n{extra}"
    head += "".join(f"Authorization: {value}\r\n" for value in authorization)
    return (head + "\r\n").encode() + body


class BindAddress(unittest.TestCase):
    def test_one_address_only(self):
        cases = [("127.0.0.1", "127.0.0.1", ["::1", "127.0.0.2"]),
                 ("::1", "::1", ["127.0.0.1"]),
                 ("[::1]", "::1", ["127.0.0.1"])]
        for address, reachable, others in cases:
            with self.subTest(address):
                relay = start_relay(f"msgAddress={address}\n")
                try:
                    self.assertTrue(relay.wait_for(lambda: accepts(relay.port, reachable)))
                    answer = exchange(reachable, relay.port,
                                      b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer)
                    for other in others:
                        with self.assertRaises(ConnectionRefusedError, msg=other):
                            connect(other, relay.port).close()
                    self.assertEqual(relay.log_lines(), [])
                finally:
                    relay.stop()

    def test_bad_address_exits_1_after_the_banner(self):
        port = free_port()
        cases = [("localhost", f"listen tcp localhost:{port}: not an IP address"),
                 ("127.0.0.256", f"listen tcp 127.0.0.256:{port}: not an IP address"),
                 ("::1::2", f"listen tcp [::1::2]:{port}: not an IP address"),
                 ("192.0.2.1", f"listen tcp 192.0.2.1:{port}: Cannot assign requested address")]
        for address, error in cases:
            with self.subTest(address):
                result = run_to_exit(f"msgPort={port}\nmsgAddress={address}\n")
                self.assertEqual(result.returncode, 1)
                banner, line = result.stderr.decode().splitlines()
                self.assertTrue(banner.startswith("TARNOVA alert relay service"))
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                self.assertEqual(line[20:], error)


class BearerToken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.relay = start_relay(f"msgToken={TOKEN}\n", SENDMSG_DINGTALK_URL=cls.mock.base_url())
        cls.relay.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def delivered(self):
        return [json.loads(r.body)["text"]["content"] for r in self.mock.take_requests()]

    def test_only_the_right_token_reaches_the_chat_service(self):
        basic = base64.b64encode(f"relay:{TOKEN}".encode()).decode()
        cases = [
            ("no header", [], "no Authorization header"),
            ("wrong token", [f"Bearer {WRONG}"], "wrong token"),
            ("token and more", [f"Bearer {TOKEN}x"], "wrong token"),
            ("token cut short", [f"Bearer {TOKEN[:-1]}"], "wrong token"),
            ("token in another case", [f"Bearer {TOKEN.upper()}"], "wrong token"),
            ("Basic credentials", [f"Basic {basic}"], "not a Bearer token"),
            ("the token alone", [TOKEN], "not a Bearer token"),
            ("another scheme", [f"Token {TOKEN}"], "not a Bearer token"),
            ("scheme without token", ["Bearer"], "not a Bearer token"),
            ("two headers", [f"Bearer {TOKEN}", f"Bearer {TOKEN}"],
             "more than one Authorization header"),
            ("right token", [f"Bearer {TOKEN}"], None),
            ("scheme in lower case", [f"bearer {TOKEN}"], None),
        ]
        self.mock.take_requests()
        for name, authorization, refusal in cases:
            with self.subTest(name):
                before = len(self.relay.log_lines())
                answer = self.relay.exchange(alert(name, authorization))
                logged = self.relay.wait_for_log(before + 1)[before:]
                if refusal is None:
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
                    self.assertEqual(self.delivered(), [name])
                    self.assertEqual(logged, [b'message send result: {"errcode":0,"errmsg":"ok"}'])
                else:
                    self.assertRegex(answer, UNAUTHORIZED)
                    self.assertEqual(logged,
                                     [f"unauthorized: /dingding from 127.0.0.1 ({refusal})".encode()])
        self.assertEqual(self.delivered(), [])

    def test_refused_before_the_body_is_read(self):
        """No 100 Continue, no decoding (an invalid body logs no params error), the caller's
        IPv6 address, and the path without its query."""
        before = len(self.relay.log_lines())
        raw = (b"POST /mail?key=abc HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\n"
               b"Authorization: Bearer " + WRONG.encode() + b"\r\nContent-Length: 9\r\n\r\nnot json!")
        answer = exchange("::1", self.relay.port, raw)
        self.assertRegex(answer, UNAUTHORIZED)
        self.assertEqual(self.relay.wait_for_log(before + 1)[before:],
                         [b"unauthorized: /mail from ::1 (wrong token)"])

    def test_paths_that_are_not_routes_need_no_token(self):
        for target, status in [("/nope", b"404"), ("//dingding", b"301")]:
            with self.subTest(target):
                answer = self.relay.exchange(
                    f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer)


class NoTokenSet(unittest.TestCase):
    def test_any_caller_is_served_as_before(self):
        with audit.watch(MockChatService()) as mock:
            relay = start_relay("", SENDMSG_DINGTALK_URL=mock.base_url())
            try:
                relay.wait_listening()
                for authorization in ([], [f"Bearer {WRONG}"], ["Basic eDp5"]):
                    answer = relay.exchange(alert("open", authorization,
                                                  extra="Connection: close\r\n"))
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertEqual(len(mock.take_requests()), 3)
                self.assertEqual(len(relay.wait_for_log(3)), 3)
            finally:
                relay.stop()


if __name__ == "__main__":
    unittest.main()
