"""The relay's outbound HTTP client end to end: redirects, gzip, bounds, time limits, TLS and the
root store, HTTP/2, and proxies, each seen through a chat route of the real binary."""

import base64
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from chat_fixtures import LogAudit, call, calls_at_once, make_test_ca, remove_dir
from connect_proxy import ConnectProxy
from h2_chat import MAX_CONCURRENT_STREAMS, Behaviour, H2ChatService
from hostile_chat import HostileChatService, answer, send_for
from mock_chat import OK_BODY, MockChatService, Reply, redirect
from relay_process import (EVENT_LOOP_DESCRIPTORS, RESERVED_DESCRIPTORS, free_port, io_threads,
                           wait_for_port)

audit = LogAudit()
DING_TOKEN = audit.secret("TOKEN-ding-c81f")
CORP_SECRET = audit.secret("SECRET-corp-20aa")
WX_TOKEN = audit.secret("TOKEN-wx-e6b9")
HOOK = audit.secret("/hook/HOOK-feishu-77d0")
RESULT_OK = b"message send result: " + OK_BODY
ca_dir = None


def setUpModule():
    global ca_dir
    ca_dir = make_test_ca()


def tearDownModule():
    remove_dir(ca_dir)
    audit.check_no_leaks()


def cert(name):
    return (os.path.join(ca_dir, f"{name}.pem"), os.path.join(ca_dir, f"{name}.key"))


def feishu(webhook, content="alert"):
    return json.dumps({"title": "t", "webhook": webhook, "content": content}).encode()


def feishu_text(content="alert"):
    return ('{"msg_type":"post","content":{"post":{"zh_cn":{"title":"t",'
            '"content":[[{"tag":"text","text":"%s"}]]}}}}' % content).encode()


def dingding(content):
    return json.dumps({"access_token": DING_TOKEN, "content": content}).encode()


class PlainHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.url = cls.mock.base_url()
        cls.relay = audit.relay(SENDMSG_DINGTALK_URL=cls.url)
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def tearDown(self):
        self.assertEqual(self.mock.violations, [])

    def test_redirects(self):
        """301/302/303 go on as a GET without body, 307/308 repeat the POST; no Referer."""
        self.mock.reply("/final", lambda r: Reply(body=b"final " + r.method))
        for status, method, body in [(301, b"GET", b""), (302, b"GET", b""), (303, b"GET", b""),
                                     (307, b"POST", feishu_text()), (308, b"POST", feishu_text())]:
            with self.subTest(status):
                self.mock.reply(f"/hook/{status}", redirect(status, "/final"))
                self.mock.take_requests()
                logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/hook/{status}"))
                self.assertEqual(logged, [b"message send result: final " + method])
                first, second = self.mock.take_requests()
                self.assertEqual((first.method, first.body), (b"POST", feishu_text()))
                self.assertEqual((second.method, second.path, second.body), (method, b"/final", body))
                self.assertEqual(second.header(b"Content-Length"), [str(len(body)).encode()] if body else [])
                self.assertEqual(first.header(b"Referer") + second.header(b"Referer"), [])

    def test_other_3xx_answers_are_results_not_redirects(self):
        for status in [300, 304, 305, 306]:
            with self.subTest(status):
                self.mock.reply(f"/hook/{status}", redirect(status, "/final"))
                self.mock.take_requests()
                logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/hook/{status}"))
                expected = b"" if status == 304 else b"<a href='moved'>moved</a>"
                self.assertEqual(logged, [b"message send result: " + expected])
                self.assertEqual(len(self.mock.take_requests()), 1)

    def test_at_most_ten_redirects(self):
        for hop in range(11):
            self.mock.reply(f"/chain/{hop}", redirect(302, f"/chain/{hop + 1}"))
        self.mock.reply("/chain/11", Reply(body=b"end of chain"))
        logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/chain/1"))
        self.assertEqual(logged, [b"message send result: end of chain"])
        logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/chain/0"))
        self.assertEqual(len(logged), 1)
        self.assertTrue(logged[0].startswith(f"message send error: POST {self.url}: ".encode()), logged)
        self.assertIn(b"redirects", logged[0])

    def test_redirect_to_other_schemes_is_refused(self):
        for target in ["file:///etc/passwd", f"gopher://127.0.0.1:{self.mock.port}/_x",
                       f"ftp://127.0.0.1:{self.mock.port}/x"]:
            with self.subTest(target):
                self.mock.reply("/hook/away", redirect(302, target))
                self.mock.take_requests()
                logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/hook/away"))
                self.assertEqual(len(logged), 1)
                self.assertTrue(
                    logged[0].startswith(f"message send error: POST {self.url}: ".encode()), logged)
                self.assertIn(f'unsupported protocol scheme "{target.split(":")[0]}"'.encode(),
                              logged[0])
                self.assertEqual(len(self.mock.take_requests()), 1)

    def test_a_backslash_in_a_url_is_refused(self):
        """Browser-style parsers read the host before the backslash, a plain RFC 3986 parser the
        one after the "@": such a URL is refused, given or as a redirect, and nothing is sent."""
        other = audit.watch(MockChatService())
        try:
            tricky = f"http://127.0.0.1:{other.port}\\@127.0.0.1:{self.mock.port}/hook/x"
            self.mock.reply("/hook/tricky", redirect(302, tricky))
            self.mock.take_requests()
            refused = b"invalid URL (character a URL cannot hold)"
            logged = call(self, self.relay, "/feishu", feishu(tricky))
            self.assertEqual(logged, [b"message send error: POST: " + refused])
            logged = call(self, self.relay, "/feishu", feishu(f"{self.url}/hook/tricky"))
            self.assertEqual(logged, [f"message send error: POST {self.url}: redirect: ".encode() + refused])
            self.assertEqual([r.path for r in self.mock.take_requests()], [b"/hook/tricky"])
            self.assertEqual(other.take_requests(), [])
        finally:
            other.close()

    def test_answers(self):
        big = b"0123456789abcdef" * (96 * 1024)  # 1.5 MiB on one log line
        cases = [
            ("gzip is asked for and decoded", Reply(body='{"ok":"压缩"}'.encode(), gzip=True),
             '{"ok":"压缩"}'.encode()),
            ("an error status is a result", Reply(status=500, body=b"upstream exploded"),
             b"upstream exploded"),
            ("only the first MiB of a body is kept", Reply(body=big), big[:1024 * 1024]),
        ]
        for name, reply, logged_body in cases:
            with self.subTest(name):
                self.mock.reply("/robot/send", reply)
                self.mock.take_requests()
                logged = call(self, self.relay, "/dingding", dingding("x"))
                self.assertEqual(logged, [b"message send result: " + logged_body])
                (request,) = self.mock.take_requests()
                self.assertEqual(request.header(b"Accept-Encoding"), [b"gzip"])
        self.mock.reply("/robot/send", Reply())

    def test_connections_are_kept_for_later_calls(self):
        # Both alerts on one caller connection, so that one I/O thread (with its own kept
        # connections) relays them.
        self.mock.take_requests()
        before = len(self.relay.log_lines())
        alerts = [("/dingding", dingding("one"), b""), ("/feishu", feishu(self.url + HOOK),
                                                         b"Connection: close\r\n")]
        raw = b"".join(f"POST {path} HTTP/1.1\r\nHost: relay\r\nContent-Length: {len(body)}\r\n"
                       .encode() + close + b"\r\n" + body for path, body, close in alerts)
        answers = self.relay.exchange(raw)
        self.assertEqual(answers.count(b"HTTP/1.1 200 "), 2, answers)
        self.relay.wait_for(lambda: len(self.relay.log_lines()) >= before + 2, timeout=5)
        first, second = self.mock.take_requests()
        self.assertEqual(first.connection, second.connection)

    def test_concurrent_alerts_all_arrive(self):
        self.mock.reply("/robot/send", Reply(head_delay=0.5))
        self.mock.take_requests()
        contents = [f"alert {i}" for i in range(24)]
        calls_at_once(self, self.relay, "/dingding", [dingding(c) for c in contents])
        self.mock.reply("/robot/send", Reply())
        received = sorted(json.loads(r.body)["text"]["content"] for r in self.mock.take_requests())
        self.assertEqual(received, sorted(contents))


class ConnectionBound(unittest.TestCase):
    """Outbound connections keep to half the open-files limit: alerts beyond it wait for a
    connection to come back instead of failing for want of a descriptor."""

    def test_alerts_beyond_the_bound_wait_and_are_delivered(self):
        mock = audit.watch(MockChatService())
        mock.reply("/robot/send", Reply(head_delay=0.5))
        # 100 callers and 100 calls would need more than 200 descriptors beside the event loops'.
        files = 200 + EVENT_LOOP_DESCRIPTORS * io_threads()
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        contents = [f"alert {i}" for i in range(100)]
        try:
            with audit.relay(preexec_fn=limit, SENDMSG_DINGTALK_URL=mock.base_url()) as relay:
                logged = calls_at_once(self, relay, "/dingding", [dingding(c) for c in contents])
                self.assertEqual(logged, [RESULT_OK] * len(contents))
        finally:
            mock.close()
        received = sorted(json.loads(r.body)["text"]["content"] for r in mock.take_requests())
        self.assertEqual(received, sorted(contents))
        self.assertLess(mock.connections, len(contents))


class TimeLimit(unittest.TestCase):
    """Five seconds per call, body included; a body cut short by the limit is still the result."""

    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.mock.reply("/late/head", Reply(head_delay=6))
        cls.mock.reply("/slow/body", Reply(body=b"0123456789" * 4, trickle=0.25))
        cls.relay = audit.relay()
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def test_answer_head_after_the_limit_is_an_error(self):
        logged = call(self, self.relay, "/feishu", feishu(self.mock.base_url() + "/late/head"))
        self.assertEqual(len(logged), 1)
        self.assertTrue(logged[0].startswith(
            f"message send error: POST {self.mock.base_url()}: ".encode()), logged)
        self.assertIn(b"timed out", logged[0].lower())

    def test_body_cut_by_the_limit_is_the_result(self):
        logged = call(self, self.relay, "/feishu", feishu(self.mock.base_url() + "/slow/body"))
        self.assertEqual(len(logged), 1)
        prefix = b"message send result: "
        self.assertTrue(logged[0].startswith(prefix), logged)
        kept = logged[0][len(prefix):]
        self.assertTrue(0 < len(kept) < 40 and (b"0123456789" * 4).startswith(kept), kept)


def endless_body(sock, _):
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
    send_for(sock, b"x" * 65536, 20)
    return False


def endless_interim_answers(sock, _):
    send_for(sock, b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" * 100, 20)
    return False


def endless_chunk_extension(sock, _):
    sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;")
    send_for(sock, b"a" * 65536, 20)
    return False


class HostileAnswers(unittest.TestCase):
    """A chat service that never stops sending holds a call no longer than its 5 seconds, and no
    more memory than the bounds. Each service sends for 20 s: a relay that read on would keep the
    caller past its 10 s wait for the answer."""

    @classmethod
    def setUpClass(cls):
        cls.relay = audit.relay()
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_answers_without_end(self):
        cases = [
            # Once the header is there, the time limit only cuts the body short.
            ("a body without end", endless_body,
             lambda url: b"message send result: " + b"x" * (1024 * 1024)),
            ("interim answers without end", endless_interim_answers,
             lambda url: f"message send error: POST {url}: timed out (5 s call limit) while "
                         "waiting for the answer".encode()),
            # The chunk-size line outgrows its bound long before the time limit.
            ("a chunk extension without end", endless_chunk_extension,
             lambda url: b"message send result: "),
        ]
        for name, behaviour, expected in cases:
            with self.subTest(name), HostileChatService(behaviour) as service:
                logged = call(self, self.relay, "/feishu", feishu(service.base_url() + HOOK))
                self.assertEqual(logged, [expected(service.base_url())])
                self.assertEqual(len(service.arrivals), 1)


def push_after_the_first_answer(sock, arrival):
    if arrival.number == 1:
        sock.sendall(answer(b"first"))
        time.sleep(0.3)
        sock.sendall(answer(b"pushed"))
    else:
        sock.sendall(answer(b"second"))


def alerts_in_turn(testcase, relay, bodies, pause, path="/feishu"):
    """Sends each alert to `path` on one caller connection, so that one I/O thread (with its own
    kept connections) relays them all, waiting for each answer and `pause` seconds between them;
    returns the log lines written meanwhile."""
    before = len(relay.log_lines())
    with relay.connect(timeout=15) as caller:
        for i, body in enumerate(bodies):
            if i > 0:
                time.sleep(pause)
            caller.sendall(f"POST {path} HTTP/1.1\r\nHost: relay\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            answer_head = b""
            while b"\r\n\r\n" not in answer_head:
                answer_head += caller.recv(4096)
            testcase.assertTrue(answer_head.startswith(b"HTTP/1.1 200 "), answer_head)
    relay.wait_for(lambda: len(relay.log_lines()) >= before + len(bodies), timeout=5)
    return relay.log_lines()[before:]


class KeptConnections(unittest.TestCase):
    """A kept connection carries the next call only when the server has sent nothing since its
    last answer, over HTTP and HTTPS; TLS housekeeping does not count."""

    @classmethod
    def setUpClass(cls):
        cls.relay = audit.relay(SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem"))
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_an_answer_nobody_asked_for_is_never_taken_for_the_next(self):
        for tls in (None, cert("good")):
            with self.subTest(https=tls is not None), \
                    HostileChatService(push_after_the_first_answer, tls=tls) as service:
                logged = alerts_in_turn(self, self.relay, [feishu(service.base_url() + HOOK)] * 2,
                                        pause=0.6)
                self.assertEqual(logged, [b"message send result: first",
                                          b"message send result: second"])
                self.assertEqual([a.connection for a in service.arrivals], [1, 2])

    def test_a_quiet_connection_is_reused(self):
        for tls in (None, cert("good")):
            with self.subTest(https=tls is not None), audit.watch(MockChatService(tls=tls)) as mock:
                logged = alerts_in_turn(self, self.relay, [feishu(mock.base_url() + HOOK)] * 2,
                                        pause=0.6)
                self.assertEqual(logged, [RESULT_OK] * 2)
                first, second = mock.take_requests()
                self.assertEqual(first.connection, second.connection)
                self.assertEqual(mock.violations, [])


class NewConnections(unittest.TestCase):
    """A new HTTPS connection resumes the chat service's TLS session, and calls that find no
    connection to a service while one is being opened wait for it: it carries them all
    (HTTP/2), or gives them the session to resume (HTTP/1.1)."""

    def relay(self):
        return audit.relay(SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem"))

    def test_new_connections_resume_the_session(self):
        with audit.watch(MockChatService(tls=cert("good"))) as mock, self.relay() as relay:
            # Each answer closes its connection, so that every alert needs a new one.
            mock.reply(HOOK, Reply(headers=[("Connection", "close")]))
            logged = alerts_in_turn(self, relay, [feishu(mock.base_url() + HOOK)] * 3, pause=0)
            self.assertEqual(logged, [RESULT_OK] * 3)
            self.assertEqual(mock.tls_resumed, [False, True, True])

    def test_a_burst_opens_one_connection_or_full_handshake_per_thread(self):
        h2 = H2ChatService(cert("good"), lambda n: Behaviour(answer_delay=0.3))
        self.addCleanup(h2.close)
        h1 = audit.watch(MockChatService(tls=cert("good")))
        self.addCleanup(h1.close)
        h1.reply(HOOK, Reply(head_delay=0.3))
        alerts = 24
        # HTTP/2: one connection per I/O thread. HTTP/1.1: without the wait for the first
        # connection's session every one is a full handshake; with it, the later ones offer the
        # session, but on a loaded machine the test server was seen to decline most of them.
        for name, service, opened, most in [
                ("HTTP/2: connections", h2, lambda: len(h2.connections), io_threads()),
                ("HTTP/1.1: full handshakes", h1, lambda: h1.tls_resumed.count(False), alerts - 1)]:
            with self.subTest(name), self.relay() as relay:
                body = feishu(service.base_url("localhost") + HOOK)
                logged = calls_at_once(self, relay, "/feishu", [body] * alerts)
                self.assertEqual(len(logged), alerts)
                self.assertLessEqual(opened(), most)
        self.assertEqual(h2.violations, [])
        self.assertEqual(len(h1.requests), alerts)


class Tls(unittest.TestCase):
    """Certificates are checked against the root store built from SSL_CERT_FILE / SSL_CERT_DIR."""

    @classmethod
    def setUpClass(cls):
        cls.empty_dir = tempfile.mkdtemp(prefix="sendmsg-nocerts-")
        cls.ca_only_dir = tempfile.mkdtemp(prefix="sendmsg-cadir-")
        shutil.copy(os.path.join(ca_dir, "ca.pem"), cls.ca_only_dir)
        cls.relay = audit.relay(SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem"),
                                SSL_CERT_DIR=cls.empty_dir)
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        remove_dir(cls.empty_dir)
        remove_dir(cls.ca_only_dir)

    def test_certificates(self):
        cases = [
            ("good", None),
            ("cn_only", b"hostname mismatch"),  # a name in the subject CN alone is not enough
            ("expired", b"certificate has expired"),
            ("other", b"hostname mismatch"),
            ("untrusted", b"unable to get local issuer certificate"),
        ]
        for name, reason in cases:
            with self.subTest(name), audit.watch(MockChatService(tls=cert(name))) as mock:
                origin = mock.base_url("localhost")
                logged = call(self, self.relay, "/feishu", feishu(origin + HOOK))
                if reason is None:
                    self.assertEqual(logged, [RESULT_OK])
                    self.assertEqual(len(mock.requests), 1)
                    continue
                self.assertEqual(len(logged), 1)
                self.assertTrue(logged[0].startswith(
                    f"message send error: POST {origin}: ".encode()), logged)
                self.assertIn(reason, logged[0])
                self.assertEqual(mock.requests, [])

    def test_roots_come_only_from_the_configured_places(self):
        ca_file = os.path.join(ca_dir, "ca.pem")
        cases = [
            ("system roots only", {"SSL_CERT_DIR": self.empty_dir}, False),
            ("CA in SSL_CERT_DIR", {"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": self.ca_only_dir},
             True),
            ("CA in one of several SSL_CERT_DIR entries",
             {"SSL_CERT_FILE": "/nonexistent",
              "SSL_CERT_DIR": f"{self.empty_dir}:{self.ca_only_dir}"}, True),
            ("SSL_CERT_FILE replaces the bundle", {"SSL_CERT_FILE": ca_file,
                                                   "SSL_CERT_DIR": self.empty_dir}, True),
        ]
        with audit.watch(MockChatService(tls=cert("good"))) as mock:
            for name, env, trusted in cases:
                with self.subTest(name), audit.relay(**env) as relay:
                    logged = call(self, relay, "/feishu", feishu(mock.base_url() + HOOK))
                    if trusted:
                        self.assertEqual(logged, [RESULT_OK])
                    else:
                        self.assertIn(b"unable to get local issuer certificate", logged[0])


class Http2(unittest.TestCase):
    def test_http2_is_spoken_when_the_server_offers_it(self):
        """nghttpd speaks nothing but HTTP/2 and echoes what it is posted."""
        port = free_port()
        key, pem = cert("good")[1], cert("good")[0]
        log_path = os.path.join(ca_dir, "nghttpd.log")
        with open(log_path, "wb") as log:
            server = subprocess.Popen(
                ["nghttpd", "--echo-upload", "-v", "-a", "127.0.0.1", "-d", ca_dir, str(port), key, pem],
                stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(port)
            with audit.relay(SENDMSG_DINGTALK_URL=f"https://localhost:{port}",
                             SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem")) as relay:
                # Two alerts on one caller connection (one I/O thread, one kept session), the
                # second after the first call's 5 s are over: the session outlives that limit.
                logged = alerts_in_turn(self, relay, [dingding("over h2")] * 2, pause=5.5,
                                        path="/dingding")
        finally:
            server.terminate()
            server.wait(timeout=10)
        text = b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"over h2"}}'
        self.assertEqual(logged, [b"message send result: " + text] * 2)
        with open(log_path, "rb") as f:
            server_log = f.read()
        self.assertEqual(server_log.count(b"The negotiated protocol: h2"), 1)
        self.assertIn(b":method: POST", server_log)
        self.assertIn(f":path: /robot/send?access_token={DING_TOKEN}".encode(), server_log)
        self.assertIn(b"content-type: application/json", server_log)


class Http2Sessions(unittest.TestCase):
    """HTTP/2 connections are kept like the others: within the descriptor bound, closed (GOAWAY
    first) once of no more use, and put to the test after a call timed out. Their 30 s idle limit
    is checked by the pool's unit tests, on a clock of their own."""

    def service(self, behaviour=lambda n: Behaviour()):
        service = H2ChatService(cert("good"), behaviour)
        self.addCleanup(service.close)
        self.addCleanup(lambda: self.assertEqual(service.violations, []))
        return service

    def relay(self, service, open_files=None):
        limit = None
        if open_files:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        return audit.relay(preexec_fn=limit, SENDMSG_DINGTALK_URL=service.base_url(),
                           SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem"))

    def test_a_session_that_takes_no_more_streams_is_closed(self):
        # Each connection's server takes one request, then allows no more streams.
        service = self.service(
            lambda n: Behaviour(settings_after_first_request={MAX_CONCURRENT_STREAMS: 0}))
        alerts = 60  # kept open, their connections would use up the 64 beside the event loops'
        with self.relay(service, open_files=64 + EVENT_LOOP_DESCRIPTORS * io_threads()) as relay:
            for i in range(alerts):
                self.assertEqual(call(self, relay, "/dingding", dingding(f"alert {i}")), [RESULT_OK])
            # Each I/O thread closes its last one at its next alert or sweep.
            self.assertTrue(relay.wait_for(lambda: service.open_connections() <= io_threads()))
            closed = [c for c in service.connections if c.closed]
            self.assertEqual([c.goaway_before_close for c in closed], [True] * len(closed))
        self.assertEqual(len(service.connections), alerts)

    def test_sessions_count_against_the_descriptor_bound(self):
        # One stream per connection: 100 alerts at once would need 100 connections.
        service = self.service(lambda n: Behaviour(settings={MAX_CONCURRENT_STREAMS: 1},
                                                   answer_delay=0.5))
        contents = [f"alert {i}" for i in range(100)]
        threads = io_threads()
        files = 200 + EVENT_LOOP_DESCRIPTORS * threads
        with self.relay(service, open_files=files) as relay:
            logged = calls_at_once(self, relay, "/dingding", [dingding(c) for c in contents])
        self.assertEqual(logged, [RESULT_OK] * len(contents))
        received = sorted(json.loads(body)["text"]["content"] for body in service.bodies)
        self.assertEqual(received, sorted(contents))
        usable = files - RESERVED_DESCRIPTORS - EVENT_LOOP_DESCRIPTORS * threads
        self.assertLessEqual(service.max_open, max(1, usable // 2 // threads) * threads)

    def test_a_session_silent_after_a_time_out_is_not_used_again(self):
        # The first connection answers once, then neither answers nor PINGs back.
        service = self.service(lambda n: Behaviour(answers=1, ack_pings=False) if n == 0
                               else Behaviour())
        with self.relay(service) as relay:
            # One caller connection: one I/O thread, one set of kept sessions.
            with relay.connect(timeout=15) as caller:
                for i in range(3):
                    body = dingding(f"alert {i}")
                    caller.sendall(f"POST /dingding HTTP/1.1\r\nHost: relay\r\n"
                                   f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        answer += caller.recv(4096)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            logged = relay.wait_for_log(3, timeout=5)
            self.assertTrue(relay.wait_for(lambda: service.connections[0].closed, timeout=5))
        self.assertEqual(logged[0], RESULT_OK)
        self.assertTrue(logged[1].startswith(b"message send error: ") and b"timed out" in logged[1],
                        logged[1])
        self.assertEqual(logged[2:], [RESULT_OK])
        stalled = service.connections[0]
        self.assertEqual((stalled.requests, stalled.pings, stalled.goaway_before_close), (2, 1, True))


class Proxy(unittest.TestCase):
    """The default chat hosts, reached through an HTTPS proxy from the environment: the proxy
    sends every tunnel to the mock, which holds a certificate for the real host names."""

    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService(tls=cert("chat_hosts")))
        cls.mock.reply("/cgi-bin/gettoken",
                       Reply(body=json.dumps({"access_token": WX_TOKEN}).encode()))
        cls.proxy = ConnectProxy(cls.mock.port)
        cls.local = audit.watch(MockChatService())
        cls.relay = audit.relay(
            HTTPS_PROXY=cls.proxy.url, HTTP_PROXY=cls.proxy.url,
            https_proxy="http://127.0.0.1:9", ALL_PROXY="http://127.0.0.1:9",  # never consulted
            SSL_CERT_FILE=os.path.join(ca_dir, "ca.pem"))
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.proxy.close()
        cls.mock.close()
        cls.local.close()

    def test_default_hosts_through_the_proxy(self):
        logged = call(self, self.relay, "/dingding", dingding("via proxy"))
        self.assertEqual(logged, [RESULT_OK])
        body = json.dumps({"cropID": "corp1", "secret": CORP_SECRET, "appID": 3, "userID": "u",
                           "content": "via proxy"}).encode()
        logged = call(self, self.relay, "/wx", body)
        self.assertEqual(logged, [RESULT_OK])

        self.assertEqual(set(self.proxy.targets()),
                         {b"oapi.dingtalk.com:443", b"qyapi.weixin.qq.com:443"})
        self.assertEqual(self.proxy.violations, [])
        sent = [(r.header(b"Host"), r.target) for r in self.mock.take_requests()]
        self.assertEqual(sent, [
            ([b"oapi.dingtalk.com"], f"/robot/send?access_token={DING_TOKEN}".encode()),
            ([b"qyapi.weixin.qq.com"], f"/cgi-bin/gettoken?corpid=corp1&corpsecret={CORP_SECRET}".encode()),
            ([b"qyapi.weixin.qq.com"], f"/cgi-bin/message/send?access_token={WX_TOKEN}".encode()),
        ])

    def test_loopback_is_never_proxied(self):
        before = len(self.proxy.targets())
        for origin in [self.local.base_url(), self.local.base_url("localhost")]:
            with self.subTest(origin):
                self.assertEqual(call(self, self.relay, "/feishu", feishu(origin + HOOK)), [RESULT_OK])
        self.assertEqual(len(self.local.take_requests()), 2)
        self.assertEqual(len(self.proxy.targets()), before)
        self.assertEqual(self.proxy.violations, [])

    def test_redirect_from_a_proxied_host_to_loopback_goes_direct(self):
        self.mock.reply("/cgi-bin/webhook/send", redirect(307, self.local.base_url() + "/moved"))
        body = json.dumps({"access_token": "k", "content": "moved"}).encode()
        self.assertEqual(call(self, self.relay, "/wxjqr", body), [RESULT_OK])
        (moved,) = self.local.take_requests()
        self.assertEqual((moved.method, moved.target), (b"POST", b"/moved"))
        self.assertEqual(self.proxy.violations, [])


class PlainHttpProxy(unittest.TestCase):
    """Plain HTTP goes to the HTTP_PROXY as an absolute-form request, with the proxy's and the
    URL's credentials each in their own header."""

    def test_absolute_form_to_the_proxy(self):
        proxy = audit.watch(MockChatService(as_proxy=True))
        audit.secret("pr%3Axy")
        audit.secret("s%40cret")
        try:
            with audit.relay(HTTP_PROXY=f"http://proxy%20user:pr%3Axy@127.0.0.1:{proxy.port}") as relay:
                hook = "http://hook%20user:s%40cret@hooks.example:8080/open-apis/bot/v2/hook/abc?x=1"
                logged = call(self, relay, "/feishu", feishu(hook))
                self.assertEqual(logged, [RESULT_OK])
        finally:
            proxy.close()
        (request,) = proxy.take_requests()
        self.assertEqual(request.method, b"POST")
        self.assertEqual(request.target, b"http://hooks.example:8080/open-apis/bot/v2/hook/abc?x=1")
        self.assertEqual(request.header(b"Host"), [b"hooks.example:8080"])
        self.assertEqual(request.header(b"Proxy-Authorization"),
                         [b"Basic " + base64.b64encode(b"proxy user:pr:xy")])
        self.assertEqual(request.header(b"Authorization"),
                         [b"Basic " + base64.b64encode(b"hook user:s@cret")])
        self.assertEqual(proxy.violations, [])


if __name__ == "__main__":
    unittest.main()
