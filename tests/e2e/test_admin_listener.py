"""The admin listener of the built binary: off unless adminPort is set, on 127.0.0.1 unless
adminAddress says otherwise, health and readiness, and metrics that match a run whose outcomes
are known, each against its log line."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from admin_client import listening_sockets, request, sample, scrape
from chat_fixtures import clean_env
from mock_chat import MockChatService, Reply
from relay_process import (RefusingPort, RelayProcess, accepts, free_port, io_threads, run_to_exit,
                           wait_for_port)
from smtp_server import ScriptedSmtpServer, certificates, trust_test_ca

TOKEN = "admin-test-token-5d1c"


def relay_with(lines, **env):
    """A relay on a free port with more properties lines, once it listens: on its main port, and
    on its admin port when the lines set one (it opens after the main one)."""
    port = free_port()
    relay = RelayProcess(f"msgPort={port}\n{lines}".encode(), env=clean_env(**env))
    relay.port = port
    relay.wait_listening()
    settings = dict(line.split("=", 1) for line in lines.splitlines())
    if "adminPort" in settings:
        host = settings.get("adminAddress", "127.0.0.1")
        if not relay.wait_for(lambda: accepts(int(settings["adminPort"]), host)):
            relay.stop()
            raise RuntimeError("the admin listener did not open")
    return relay


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class Listener(unittest.TestCase):
    def test_off_unless_admin_port_is_set(self):
        admin = free_port()
        cases = [("", 1), ("adminAddress=127.0.0.1\n", 1), (f"adminPort={admin}\n", 2)]
        for lines, sockets in cases:
            with self.subTest(lines), relay_with(lines) as relay:
                self.assertEqual(listening_sockets(relay.proc.pid), sockets)
                if sockets == 1:
                    self.assertTrue(refused("127.0.0.1", admin))
                else:
                    self.assertEqual(request(admin, "/-/healthy")[0], 200)
                self.assertEqual(relay.log_lines(), [])

    def test_on_loopback_unless_told(self):
        for address, reachable, other in [(None, "127.0.0.1", "::1"), ("::1", "::1", "127.0.0.1"),
                                          ("127.0.0.2", "127.0.0.2", "127.0.0.1")]:
            admin = free_port()
            lines = f"adminPort={admin}\n" + (f"adminAddress={address}\n" if address else "")
            with self.subTest(address), relay_with(lines):
                self.assertEqual(request(admin, "/-/ready", host=reachable)[0], 200)
                self.assertTrue(refused(other, admin))

    def test_bounded_requests(self):
        """Requests are small and bodiless: anything else gets 400 and the connection closes;
        a kept-alive connection carries further requests."""
        admin = free_port()
        healthy = b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n",
                  [b"400"], True),
                 (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", [b"400"], True),
                 (healthy * 3, [b"200"] * 3, False)]
        with relay_with(f"adminPort={admin}\n"):
            for raw, statuses, closes in cases:
                with self.subTest(raw[:30]), socket.create_connection(("127.0.0.1", admin)) as s:
                    s.settimeout(5)
                    s.sendall(raw)
                    data = b""
                    while data.count(b"HTTP/1.1 ") < len(statuses):
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, data)
                        data += chunk
                    self.assertEqual(re.findall(rb"HTTP/1\.1 (\d+)", data), statuses)
                    if closes:
                        self.assertEqual(s.recv(65536), b"")

    def test_idle_connections_cannot_shut_health_checks_out(self):
        """Every place held by connections that send nothing or a request that never ends: each
        new connection takes the place of the one waiting longest, so probes get through."""
        admin = free_port()
        with relay_with(f"adminPort={admin}\n"):
            idle = [socket.create_connection(("127.0.0.1", admin)) for _ in range(16)]
            for s in idle[::2]:
                s.sendall(b"GET /-/healthy HTTP/1.1\r\n")  # begun, never ended

            def probe():
                try:
                    return request(admin, "/-/healthy", timeout=2)[0]
                except (OSError, http.client.HTTPException) as error:
                    return repr(error)
            self.assertEqual([probe() for _ in range(20)], [200] * 20)
            for s in idle:
                s.close()

    def test_a_new_connection_must_bring_its_request_soon(self):
        """Scaled by 0.1: a new connection has 0.5 s for its first request, a kept one 6 s for
        each next one."""
        admin = free_port()
        healthy = b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n"
        with relay_with(f"adminPort={admin}\n", SENDMSG_TEST_INBOUND_TIME_SCALE="0.1"), \
                socket.create_connection(("127.0.0.1", admin)) as fresh, \
                socket.create_connection(("127.0.0.1", admin)) as kept:
            for s in (fresh, kept):
                s.settimeout(5)
            kept.sendall(healthy)
            self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200 "))
            time.sleep(1.5)
            fresh.settimeout(1)  # well before the 6 s a kept connection has
            self.assertEqual(fresh.recv(65536), b"")  # closed
            kept.sendall(healthy)
            self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200 "))

    def test_ready_from_the_moment_the_main_listener_accepts(self):
        """Polled from the start: refused, perhaps 503, then 200 for good; the first 200 means an
        alert is served."""
        main, admin = free_port(), free_port()
        relay = RelayProcess(f"msgPort={main}\nadminPort={admin}\n".encode(), env=clean_env())
        relay.port = main
        try:
            seen = []
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and (not seen or seen[-1] != 200):
                try:
                    seen.append(request(admin, "/-/ready", timeout=2)[0])
                except ConnectionRefusedError:
                    seen.append(None)
            self.assertEqual(seen[-1], 200, seen)
            answer = relay.post("/dingding", b"{}")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            self.assertLessEqual(set(seen[:-1]), {None, 503})
            for _ in range(20):
                self.assertEqual(request(admin, "/-/ready")[0], 200)
        finally:
            relay.stop()

    def test_not_ready_while_draining(self):
        """SIGTERM with an alert in flight: ready turns 503 at once, health and metrics go on."""
        admin = free_port()
        with MockChatService() as mock:
            mock.reply("/robot/send", Reply(head_delay=2))
            relay = relay_with(f"adminPort={admin}\n", SENDMSG_DINGTALK_URL=mock.base_url())
            try:
                caller = threading.Thread(target=lambda: answers.append(
                    relay.post("/dingding", b'{"access_token":"t","content":"c"}')))
                answers = []
                caller.start()
                self.assertTrue(relay.wait_for(lambda: len(mock.seen) == 1))
                self.assertEqual(request(admin, "/-/ready")[0], 200)
                relay.proc.send_signal(signal.SIGTERM)
                self.assertTrue(relay.wait_for(lambda: request(admin, "/-/ready")[0] == 503))
                self.assertEqual(request(admin, "/-/healthy")[0], 200)
                self.assertEqual(sample(scrape(admin), "sendmsg_alerts_in_flight",
                                        route="/dingding"), 1)
                caller.join(timeout=10)
                self.assertTrue(answers[0].startswith(b"HTTP/1.1 200 "), answers)
                self.assertEqual(relay.proc.wait(timeout=10), 0)
            finally:
                relay.stop()

    def test_bad_settings_exit_1_after_the_banner(self):
        taken_port, admin = free_port(), free_port()
        cases = [
            ("adminPort=65536", "listen tcp 127.0.0.1:65536: invalid port"),
            (f"adminPort={admin}\nadminAddress=localhost",
             f"listen tcp localhost:{admin}: not an IP address"),
            (f"adminPort={taken_port}\nadminAddress=::1",
             f"listen tcp [::1]:{taken_port}: Address already in use"),
        ]
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::1", taken_port))
            taken.listen()
            for lines, error in cases:
                with self.subTest(lines):
                    result = run_to_exit(f"msgPort={free_port()}\n{lines}\n")
                    self.assertEqual(result.returncode, 1, result.stderr)
                    banner, line = result.stderr.decode().splitlines()
                    self.assertTrue(banner.startswith("TARNOVA alert relay service"))
                    self.assertEqual(line[20:], error)


class Metrics(unittest.TestCase):
    """One relay, alerts of every outcome; the scrape must show exactly what the log says."""

    @classmethod
    def setUpClass(cls):
        cls.mock = MockChatService()
        cls.mock.reply("/robot/send", lambda r: {
            b"zero": Reply(),
            b"other": Reply(body=b'{"errcode":310000,"errmsg":"keywords not in content"}'),
            b"none": Reply(status=500, body=b"<html>upstream gone</html>"),
        }[json.loads(r.body)["text"]["content"].encode()])
        cls.mock.reply("/hook/zero", Reply(body=b'{"code":0,"msg":"success","data":{}}'))
        cls.mock.reply("/hook/other", Reply(body=b'{"code":19021,"msg":"sign match fail"}'))
        cls.smtp = ScriptedSmtpServer(implicit_tls=True)
        cls.admin = free_port()
        refusing = RefusingPort()
        cls.addClassCleanup(refusing.close)
        cls.closed = f"http://127.0.0.1:{refusing.port}"
        cls.relay = relay_with(f"adminPort={cls.admin}\nmsgToken={TOKEN}\n",
                               SENDMSG_DINGTALK_URL=cls.mock.base_url(),
                               SENDMSG_WECHAT_WORK_URL=cls.closed, **trust_test_ca())

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.smtp.close()
        cls.mock.close()

    def send(self, path, body, token=TOKEN, extra=b""):
        head = (f"POST {path} HTTP/1.1\r\nHost: relay\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n").encode()
        if token:
            head += f"Authorization: Bearer {token}\r\n".encode()
        return self.relay.exchange(head + extra + b"\r\n" + body)

    def test_figures_match_the_log(self):
        mail = {"smtpHost": "127.0.0.1", "smtpUsername": "a@example.com", "smtpPassword": "pw",
                "smtpToUser": "ops@example.com", "content": "disk full"}
        alerts = [
            ("/dingding", {"access_token": "t", "content": "zero"}),
            ("/dingding", {"access_token": "t", "content": "zero"}),
            ("/dingding", {"access_token": "t", "content": "other"}),
            ("/dingding", {"access_token": "t", "content": "none"}),
            ("/dingding", "[]"),
            ("/feishu", {"webhook": self.mock.base_url() + "/hook/zero", "content": "c"}),
            ("/feishu", {"webhook": self.mock.base_url() + "/hook/other", "content": "c"}),
            ("/feishu", {"webhook": self.closed + "/hook/x", "content": "c"}),
            ("/wx", {"cropID": "c", "secret": "s", "content": "c"}),
            ("/wxjqr", {"access_token": "t", "content": "c"}),
            ("/wxjqr", ""),
            ("/mail", {**mail, "smtpPort": str(self.smtp.port)}),
            ("/mail", {**mail, "smtpPort": str(free_port())}),
            ("/mail", '{"smtpPort":25}'),
        ]
        for path, body in alerts:
            raw = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self.assertTrue(self.send(path, raw).startswith(b"HTTP/1.1 200 "))
        # Too large to be read: the route's params error, its handler never runs.
        big = (f"POST /feishu HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer {TOKEN}\r\n"
               f"Content-Length: {4 * 1024 * 1024 + 1}\r\n\r\n").encode()
        self.assertTrue(self.relay.exchange(big).startswith(b"HTTP/1.1 200 "))
        self.assertTrue(self.send("/dingding", b"{}", token="wrong").startswith(b"HTTP/1.1 401 "))

        def count(prefix):
            return sum(1 for line in self.relay.log_lines() if line.startswith(prefix))

        self.assertTrue(self.relay.wait_for(lambda: count(b"unauthorized:") == 1))
        samples = scrape(self.admin)
        lines = self.relay.log_lines()
        prefixes = (b"message send result:", b"message send error:", b"gettoken error:",
                    b"params error:", b"unauthorized:")
        mail_failures = [line for line in lines if not line.startswith(prefixes)]  # text alone

        expected = {
            "/dingding": {"received": 5, "result": 4, "send_error": 0, "params_error": 1,
                          "codes": (2, 1, 1), "failed": 3},
            "/feishu": {"received": 4, "result": 2, "send_error": 1, "params_error": 1,
                        "codes": (1, 1, 0), "failed": 3},
            "/wx": {"received": 1, "result": 0, "send_error": 0, "token_error": 1,
                    "params_error": 0, "codes": (0, 0, 0), "failed": 1},
            "/wxjqr": {"received": 2, "result": 0, "send_error": 1, "params_error": 1,
                       "codes": (0, 0, 0), "failed": 2},
            "/mail": {"received": 3, "mail_sent": 1, "mail_failed": 1, "params_error": 1,
                      "failed": 2},
        }
        for route, figures in expected.items():
            with self.subTest(route):
                self.assertEqual(sample(samples, "sendmsg_alerts_received_total", route=route),
                                 figures["received"])
                for outcome in ("result", "send_error", "token_error", "params_error",
                                "mail_sent", "mail_failed"):
                    if outcome in figures:
                        self.assertEqual(sample(samples, "sendmsg_alert_outcomes_total",
                                                route=route, outcome=outcome), figures[outcome],
                                         outcome)
                for code, n in zip(("0", "other", "none"), figures.get("codes", ())):
                    self.assertEqual(sample(samples, "sendmsg_chat_results_total", route=route,
                                            code=code), n, code)
                self.assertEqual(sample(samples, "sendmsg_alerts_failed_total", route=route),
                                 figures["failed"])
                self.assertEqual(sample(samples, "sendmsg_alerts_in_flight", route=route), 0)
                self.assertEqual(sample(samples, "sendmsg_delivery_duration_seconds_count",
                                        route=route), figures["received"])
                self.assertEqual(sample(samples, "sendmsg_delivery_duration_seconds_bucket",
                                        route=route, le="+Inf"), figures["received"])

        def total(outcome):
            return sum(value for (name, labels), value in samples.items()
                       if name == "sendmsg_alert_outcomes_total" and ("outcome", outcome) in labels)

        self.assertEqual(total("result"), count(b"message send result:"))
        self.assertEqual(total("send_error"), count(b"message send error:"))
        self.assertEqual(total("token_error"), count(b"gettoken error:"))
        self.assertEqual(total("params_error"), count(b"params error:"))
        self.assertEqual(total("mail_failed"), len(mail_failures))
        self.assertEqual(sample(samples, "sendmsg_unauthorized_requests_total"), 1)
        self.assertEqual(len(lines), 6 + 2 + 1 + 4 + 1 + 1, lines)  # nothing else was logged
        # Connections to the mock are kept between calls, each I/O thread its own.
        kept = sample(samples, "sendmsg_outbound_connections_kept", protocol="http/1.1")
        self.assertEqual(sample(samples, "sendmsg_outbound_connections_open", protocol="http/1.1"),
                         kept)
        self.assertTrue(1 <= kept <= io_threads(), kept)

    def test_inbound_connections_open(self):
        def inbound():
            return sample(scrape(self.admin), "sendmsg_inbound_connections_open")

        self.assertTrue(self.relay.wait_for(lambda: inbound() == 0))
        with self.relay.connect() as caller:
            caller.sendall(b"GET /nope HTTP/1.1\r\nHost: relay\r\n\r\n")
            self.assertTrue(caller.recv(4096).startswith(b"HTTP/1.1 404 "))
            self.assertEqual(inbound(), 1)
        self.assertTrue(self.relay.wait_for(lambda: inbound() == 0))


class Http2Gauges(unittest.TestCase):
    def test_a_session_is_open_and_kept_until_the_server_goes(self):
        ca = certificates()
        port = free_port()
        server = subprocess.Popen(
            ["nghttpd", "--echo-upload", "-a", "127.0.0.1", "-d", ca, str(port),
             os.path.join(ca, "good.key"), os.path.join(ca, "good.pem")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        admin = free_port()
        try:
            wait_for_port(port)
            with relay_with(f"adminPort={admin}\n", SENDMSG_DINGTALK_URL=f"https://localhost:{port}",
                            **trust_test_ca()) as relay:
                relay.post("/dingding", b'{"access_token":"t","content":"over h2"}')
                self.assertEqual(len(relay.wait_for_log(1)), 1)

                def gauges():
                    samples = scrape(admin)
                    return [sample(samples, name, protocol=protocol)
                            for name in ("sendmsg_outbound_connections_open",
                                         "sendmsg_outbound_connections_kept")
                            for protocol in ("h2", "http/1.1")]

                self.assertEqual(gauges(), [1, 0, 1, 0])
                server.terminate()
                server.wait(timeout=10)
                self.assertTrue(relay.wait_for(lambda: gauges() == [0, 0, 0, 0]), gauges())
        finally:
            if server.poll() is None:
                server.terminate()
                server.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
