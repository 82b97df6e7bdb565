"""A real Prometheus server scrapes the admin listener every second while alerts of every outcome
go through, a chat service among them that answers with code 0 or another, resets or stalls past
the 5 s limit. Afterwards the relay's counters equal the counts of its log lines, promtool accepts
the text, and Prometheus's own query API returns the same figures."""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from admin_client import parse_metrics, request, sample
from chat_fixtures import clean_env
from mock_chat import MockChatService, Reply
from relay_process import RelayProcess, free_port, wait_for

RESET = object()  # the mock resets the connection instead of answering
STALL_SECONDS = 6.0
WORKERS = 8

ZERO = b'{"errcode":0,"errmsg":"ok"}'
OTHER = b'{"errcode":93000,"errmsg":"invalid webhook url"}'
FEISHU_ZERO = b'{"code":0,"msg":"success","data":{}}'
FEISHU_OTHER = b'{"code":9499,"msg":"Bad Request"}'


class FaultyChat(MockChatService):
    def _send(self, sock, answer):
        if answer is RESET:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        super()._send(sock, answer)


def by_content(request):
    return {"zero": Reply(body=ZERO), "other": Reply(body=OTHER), "reset": RESET,
            "stall": Reply(body=ZERO, head_delay=STALL_SECONDS)}[json.loads(request.body)["text"]["content"]]


def alert_plan(chat, closed_port):
    """(path, body, route, expected outcome, expected code) per alert."""
    def ding(content):
        return json.dumps({"access_token": "robot", "content": content}).encode()

    def feishu(hook):
        return json.dumps({"title": "t", "webhook": chat.base_url() + hook, "content": "c"}).encode()

    def wx(corp):
        return json.dumps({"cropID": corp, "secret": "s", "appID": 1000002, "userID": "ops",
                           "content": "c"}).encode()

    mail = json.dumps({"smtpHost": "127.0.0.1", "smtpPort": str(closed_port),
                       "smtpUsername": "a@example.com", "smtpPassword": "pw",
                       "smtpToUser": "ops@example.com", "content": "c"}).encode()
    plan = [("/dingding", ding("stall"), "send_error", None)] * 4
    plan += [("/dingding", ding("zero"), "result", "0")] * 30
    plan += [("/dingding", ding("other"), "result", "other")] * 12
    plan += [("/dingding", ding("reset"), "send_error", None)] * 10
    plan += [("/feishu", feishu("/hook/zero"), "result", "0")] * 8
    plan += [("/feishu", feishu("/hook/other"), "result", "other")] * 5
    plan += [("/wxjqr", ding("zero"), "result", "0")] * 8
    plan += [("/wx", wx("good"), "result", "0")] * 6
    plan += [("/wx", wx("reset"), "token_error", None)] * 3
    plan += [(path, b'{"content":1}', "params_error", None)
             for path in ("/wx", "/wxjqr", "/dingding", "/feishu", "/mail")]
    plan += [("/dingding", b"", "params_error", None)] * 3
    plan += [("/mail", mail, "mail_failed", None)] * 4
    return plan


class PrometheusScrape(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="sendmsg-prometheus-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.chat = FaultyChat()
        self.addCleanup(self.chat.close)
        self.chat.reply("/robot/send", by_content)
        self.chat.reply("/cgi-bin/webhook/send", Reply(body=ZERO))  # its text is not JSON
        self.chat.reply("/cgi-bin/gettoken", lambda r: RESET if b"corpid=reset" in r.target
                        else Reply(body=b'{"errcode":0,"access_token":"tok","expires_in":7200}'))
        self.chat.reply("/cgi-bin/message/send", Reply(body=ZERO))
        self.chat.reply("/hook/zero", Reply(body=FEISHU_ZERO))
        self.chat.reply("/hook/other", Reply(body=FEISHU_OTHER))
        self.admin = free_port()
        main = free_port()
        self.relay = RelayProcess(f"msgPort={main}\nadminPort={self.admin}\n".encode(),
                                  env=clean_env(SENDMSG_DINGTALK_URL=self.chat.base_url(),
                                                SENDMSG_WECHAT_WORK_URL=self.chat.base_url()))
        self.relay.port = main
        self.addCleanup(self.relay.stop)
        self.relay.wait_listening()
        self.prometheus = self.start_prometheus()

    def start_prometheus(self):
        port = free_port()
        config = os.path.join(self.workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: sendmsg\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{self.admin}']\n")
        log = open(os.path.join(self.workdir, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        server = subprocess.Popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.workdir, 'data')}",
             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.terminate(), server.wait(timeout=20)))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if request(port, "/-/ready")[0] == 200:
                    return port
            except OSError:
                pass
            self.assertIsNone(server.poll(), "prometheus exited")
            time.sleep(0.2)
        self.fail("prometheus did not get ready")

    def query(self, expression):
        """The instant vector of an expression: {labels without job and instance: value}."""
        url = (f"http://127.0.0.1:{self.prometheus}/api/v1/query?"
               + urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=10) as answer:
            data = json.load(answer)
        self.assertEqual(data["status"], "success", data)
        return {tuple(sorted((k, v) for k, v in series["metric"].items()
                             if k not in ("job", "instance", "__name__"))): float(series["value"][1])
                for series in data["data"]["result"]}

    def scrape_text(self):
        status, headers, body = request(self.admin, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body

    def assert_promtool_accepts(self, text):
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                 timeout=30)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, b"", b""))

    def test_counters_equal_the_log_and_what_prometheus_stored(self):
        self.assertTrue(wait_for(lambda: self.query('up{job="sendmsg"}') == {(): 1.0}, 15, 0.25))
        plan = alert_plan(self.chat, free_port())
        # The stalled alerts first, so that they are in flight while the rest goes through.
        stalls = [threading.Thread(target=self.relay.post, args=(path, body, 15))
                  for path, body, _, _ in plan[:4]]
        for thread in stalls:
            thread.start()
        pending = list(plan[4:])
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not pending:
                        return
                    path, body, _, _ = pending.pop()
                answer = self.relay.post(path, body, timeout=15)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)

        workers = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for thread in workers:
            thread.start()
        time.sleep(1.5)
        self.assert_promtool_accepts(self.scrape_text())  # mid-run, alerts in flight
        for thread in workers + stalls:
            thread.join(timeout=30)
        self.assertTrue(self.relay.wait_for(lambda: len(self.relay.log_lines()) >= len(plan)))

        text = self.scrape_text()
        self.assert_promtool_accepts(text)
        samples = parse_metrics(text.decode())
        self.assert_counters_match_the_log(samples, self.relay.log_lines(), plan)

        # Prometheus has scraped the final figures within a second or two; then every series
        # it holds equals the relay's own.
        families = ["sendmsg_alerts_received_total", "sendmsg_alert_outcomes_total",
                    "sendmsg_chat_results_total", "sendmsg_alerts_failed_total",
                    "sendmsg_delivery_duration_seconds_count"]
        ours = {name: {labels: value for (n, labels), value in samples.items() if n == name}
                for name in families}
        self.assertTrue(wait_for(
            lambda: all(self.query(name) == ours[name] for name in families), 15, 0.25),
            {name: (self.query(name), ours[name]) for name in families})
        # It also saw the stalled alerts in flight, and timed them past the 5 s limit.
        peak = self.query('max_over_time(sendmsg_alerts_in_flight{route="/dingding"}[5m])')
        self.assertGreaterEqual(peak[(("route", "/dingding"),)], 4)
        late = self.query('sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="10"}'
                          ' - ignoring(le) '
                          'sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="5"}')
        self.assertEqual(list(late.values()), [4.0])

    def assert_counters_match_the_log(self, samples, lines, plan):
        def count(prefix):
            return sum(1 for line in lines if line.startswith(prefix))

        def total(name, label, value):
            return sum(v for (n, labels), v in samples.items() if n == name and (label, value) in labels)

        results = [json.loads(line.split(b": ", 1)[1]) for line in lines
                   if line.startswith(b"message send result: ")]
        codes = [r.get("errcode", r.get("code")) for r in results]
        known = (b"message send result: ", b"message send error: ", b"gettoken error: ",
                 b"params error: ")
        self.assertEqual(total("sendmsg_alert_outcomes_total", "outcome", "result"), len(results))
        self.assertEqual(total("sendmsg_chat_results_total", "code", "0"), codes.count(0))
        self.assertEqual(total("sendmsg_chat_results_total", "code", "other"),
                         len(codes) - codes.count(0))
        self.assertEqual(total("sendmsg_chat_results_total", "code", "none"), 0)
        self.assertEqual(total("sendmsg_alert_outcomes_total", "outcome", "send_error"),
                         count(b"message send error: "))
        self.assertEqual(total("sendmsg_alert_outcomes_total", "outcome", "token_error"),
                         count(b"gettoken error: "))
        self.assertEqual(total("sendmsg_alert_outcomes_total", "outcome", "params_error"),
                         count(b"params error: "))
        self.assertEqual(total("sendmsg_alert_outcomes_total", "outcome", "mail_failed"),
                         sum(1 for line in lines if not line.startswith(known)))
        self.assertEqual(len(lines), len(plan))
        # Per route, what the plan says each alert must end as.
        for route in ("/wx", "/wxjqr", "/dingding", "/feishu", "/mail"):
            mine = [row for row in plan if row[0] == route]
            with self.subTest(route):
                self.assertEqual(sample(samples, "sendmsg_alerts_received_total", route=route),
                                 len(mine))
                for outcome in {row[2] for row in mine}:
                    self.assertEqual(sample(samples, "sendmsg_alert_outcomes_total", route=route,
                                            outcome=outcome),
                                     sum(1 for row in mine if row[2] == outcome))
                failed = sum(1 for row in mine if row[2] != "result" or row[3] != "0")
                self.assertEqual(sample(samples, "sendmsg_alerts_failed_total", route=route), failed)
                self.assertEqual(sample(samples, "sendmsg_alerts_in_flight", route=route), 0)

if __name__ == "__main__":
    unittest.main()
