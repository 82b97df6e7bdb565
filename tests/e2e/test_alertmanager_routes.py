"""The Alertmanager routes end to end: Alertmanager's and Grafana's webhook payloads rendered and
sent to strict mocks of each service with the credentials of the query, the answer that tells the
sender whether to retry, the retryStatuses setting of the five older routes, and the start-up
checks of the rendering settings."""

import http.client
import json
import os
import shutil
import tempfile
import unittest
from urllib.parse import parse_qs, quote, unquote

from chat_fixtures import LogAudit, clean_env
from mock_chat import (FEISHU_OK, OK_BODY, MockChatService, Reply, dingtalk_robot, dingtalk_sign,
                       feishu_robot)
from relay_process import free_port, run_to_exit

audit = LogAudit()
DING_TOKEN = audit.secret("TOKENding5e21")
DING_SECRET = audit.secret("SECding9a0f")
ROBOT_KEY = audit.secret("KEY-robot-4c7d")
HOOK_ID = audit.secret("hook-feishu-17b3")
FEISHU_SECRET = audit.secret("SECfeishu2d6e")
CORP_ID = audit.secret("wwcorp0c55")
CORP_SECRET = audit.secret("corp-secret_81e")

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "alerts")
HOOK_PATH = f"/open-apis/bot/v2/hook/{HOOK_ID}"
TEMPLATE = "{{{heading}}} from {{receiver}}\n{{#alerts}}- {{alertname}} on {{instance}}\n{{/alerts}}"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


FIRING = fixture("alertmanager_firing.json")
RESOLVED = fixture("alertmanager_resolved.json")


def post(relay, target, body):
    """POSTs body to the relay; returns (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=15)
    try:
        connection.request("POST", target, body, {"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def query_of(request):
    return parse_qs(request.target.partition(b"?")[2].decode(), keep_blank_values=True)


def feishu_text(body):
    return body["card"]["elements"][0]["content"]


def start_relay(case, extra_properties=b"", **env):
    """A relay whose chat services are all the mock, its templates in a folder of the test's."""
    case.templates = tempfile.mkdtemp(prefix="sendmsg-templates-")
    with open(os.path.join(case.templates, "short.mustache"), "w") as f:
        f.write(TEMPLATE)
    base = case.mock.base_url()
    properties = (f"alertTimeZone=Asia/Shanghai\ntemplateDir={case.templates}\n".encode()
                  + extra_properties)
    case.relay = audit.relay(extra_properties=properties, SENDMSG_DINGTALK_URL=base,
                             SENDMSG_WECHAT_WORK_URL=base, SENDMSG_FEISHU_URL=base, **env)
    case.relay.__enter__()


def stop_relay(case):
    case.relay.stop()
    case.mock.close()
    shutil.rmtree(case.templates, ignore_errors=True)


def tearDownModule():
    audit.check_no_leaks()


class AlertmanagerRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        start_relay(cls)

    @classmethod
    def tearDownClass(cls):
        stop_relay(cls)

    def setUp(self):
        self.mock.reply("/robot/send", Reply())
        self.mock.reply("/cgi-bin/webhook/send", Reply())
        self.mock.reply(HOOK_PATH, Reply(body=FEISHU_OK))
        self.mock.take_requests()

    def deliver(self, target, body=FIRING, status=200):
        """Posts to the relay; checks the answer and that exactly one call went out and one line
        was logged; returns the call and the line."""
        before = len(self.relay.log_lines())
        code, headers, answer = post(self.relay, target, body)
        self.assertEqual(code, status, answer)
        if status == 200:
            self.assertEqual(answer, b"")
        sent = self.mock.take_requests()
        self.assertEqual(len(sent), 1, sent)
        self.relay.wait_for(lambda: len(self.relay.log_lines()) > before, timeout=5)
        logged = self.relay.log_lines()[before:]
        self.assertEqual(len(logged), 1, logged)
        return sent[0], logged[0]

    def test_each_robot_gets_its_rendering_with_the_query_credentials(self):
        cases = [
            (f"/alertmanager/dingding?access_token={DING_TOKEN}", "/robot/send",
             {"access_token": [DING_TOKEN]}, lambda b: b["markdown"]["text"], OK_BODY),
            (f"/alertmanager/wxjqr?access_token={ROBOT_KEY}", "/cgi-bin/webhook/send",
             {"key": [ROBOT_KEY]}, lambda b: b["markdown"]["content"], OK_BODY),
            (f"/alertmanager/feishu?hook={HOOK_ID}", HOOK_PATH, {}, feishu_text, FEISHU_OK),
        ]
        for target, path, query, text_of, result in cases:
            with self.subTest(target.partition("?")[0]):
                request, logged = self.deliver(target)
                self.assertEqual(request.path.decode(), path)
                self.assertEqual(query_of(request), query)
                self.assertEqual(request.header(b"Content-Type"), [b"application/json"])
                body = json.loads(request.body)
                text = text_of(body)
                self.assertIn("HighCPU", text)
                self.assertIn("CPU above 90% on db-1", text)
                self.assertIn("db-1:9100", text)
                self.assertIn("2026-12-16 18:15:14 +08:00", text)  # 10:15:14Z in Asia/Shanghai
                self.assertEqual(logged, b"message send result: " + result)
        card = json.loads(request.body)["card"]
        self.assertEqual(card["header"]["template"], "red")
        self.assertIn("[FIRING:", card["header"]["title"]["content"])

    def test_resolving_sends_the_resolved_message(self):
        request, _ = self.deliver(f"/alertmanager/feishu?hook={HOOK_ID}", RESOLVED)
        card = json.loads(request.body)["card"]
        self.assertEqual(card["header"]["template"], "green")
        self.assertIn("[RESOLVED:", card["header"]["title"]["content"])

    def test_signed_robots(self):
        self.mock.reply("/robot/send", dingtalk_robot(DING_SECRET))
        self.mock.reply(HOOK_PATH, feishu_robot(FEISHU_SECRET))
        request, logged = self.deliver(
            f"/alertmanager/dingding?access_token={DING_TOKEN}&secret={DING_SECRET}")
        self.assertEqual(logged, b"message send result: " + OK_BODY)
        query = query_of(request)
        self.assertEqual(query["sign"], [dingtalk_sign(query["timestamp"][0], DING_SECRET)])
        _, logged = self.deliver(f"/alertmanager/feishu?hook={HOOK_ID}&secret={FEISHU_SECRET}")
        self.assertEqual(logged, b"message send result: " + FEISHU_OK)

    def test_query_values_are_percent_decoded(self):
        request, _ = self.deliver("/alertmanager/dingding?access_token="
                                  + "".join(f"%{b:02X}" for b in DING_TOKEN.encode())
                                  + "&at=%2B86-13800000000")
        self.assertEqual(query_of(request)["access_token"], [DING_TOKEN])
        body = json.loads(request.body)
        self.assertEqual(body["at"]["atMobiles"], ["+86-13800000000"])
        self.assertIn("@+86-13800000000", body["markdown"]["text"])

    def test_grafana_payloads_current_and_9x(self):
        cases = [
            ("grafana_current.json", ["[FIRING:1] High memory usage", "B=44.2",
                                      "[Dashboard](https://play.grafana.org/d/000000012/memory",
                                      "![image](https://play.grafana.org/public/img/attachments/"]),
            ("grafana_9.json", ["[FIRING:2] High memory usage", "value=14151.331895396988"]),
        ]
        for name, shown in cases:
            with self.subTest(name):
                request, _ = self.deliver(f"/alertmanager/dingding?access_token={DING_TOKEN}",
                                          fixture(name))
                text = json.loads(request.body)["markdown"]["text"]
                self.assertIn("This alert was triggered for zone us-1", text)
                self.assertIn("https://play.grafana.org/alerting/silence/new?", text)
                for part in shown:
                    self.assertIn(part, text)

    def test_a_template_named_in_the_query(self):
        request, _ = self.deliver(f"/alertmanager/wxjqr?access_token={ROBOT_KEY}&tpl=short")
        content = json.loads(request.body)["markdown"]["content"]
        self.assertTrue(content.startswith("[FIRING:3] HighCPU from hook\n- HighCPU on db-1:9100"),
                        content)

    def test_requests_that_cannot_be_sent_are_400_and_call_nothing(self):
        ding = f"/alertmanager/dingding?access_token={DING_TOKEN}"
        cases = [
            ("/alertmanager/dingding", FIRING, "access_token is missing"),
            ("/alertmanager/dingding?access_token=", FIRING, "access_token is missing"),
            ("/alertmanager/dingding?access_token=a%2Fb", FIRING, "access_token is malformed"),
            ("/alertmanager/dingding?access_token=a%zz", FIRING, "malformed escape"),
            (f"{ding}&secret=a%26b", FIRING, "secret is malformed"),
            ("/alertmanager/feishu?access_token=x", FIRING, "hook is missing"),
            (f"/alertmanager/feishu?hook={HOOK_ID}/../x", FIRING, "hook is malformed"),
            ("/alertmanager/wx?cropID=c&secret=s&appID=x&userID=u", FIRING, "appID is malformed"),
            ("/alertmanager/wx?cropID=c&secret=s&appID=1", FIRING, "userID is missing"),
            (ding, b'{"content":"disk full"}', "not an Alertmanager or Grafana webhook payload"),
            (ding, b"not json", "not an Alertmanager or Grafana webhook payload"),
            (f"{ding}&tpl=nosuch", FIRING, "tpl: no template of that name"),
            (f"{ding}&at=a<b", FIRING, "at:"),
        ]
        for target, body, reason in cases:
            with self.subTest(target=target, body=body[:20]):
                before = len(self.relay.log_lines())
                status, headers, answer = post(self.relay, target, body)
                self.assertEqual(status, 400, answer)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertIn(reason, json.loads(answer)["error"])
                self.relay.wait_for(lambda: len(self.relay.log_lines()) > before, timeout=5)
                logged = self.relay.log_lines()[before:]
                self.assertEqual(len(logged), 1, logged)
                self.assertTrue(logged[0].startswith(b"params error: "), logged)
                self.assertEqual(self.mock.take_requests(), [])

    def test_the_answer_says_whether_to_retry(self):
        # Each answer of the service as the route maps it, one send each: without pacing, which
        # would leave the robot alone after its first rate-limit answer (test_pacing.py).
        base = self.mock.base_url()
        relay = audit.relay(extra_properties=b"pacingAlertmanager=off\n",
                            SENDMSG_DINGTALK_URL=base, SENDMSG_WECHAT_WORK_URL=base,
                            SENDMSG_FEISHU_URL=base)
        relay.__enter__()
        self.addCleanup(relay.stop)
        ding = f"/alertmanager/dingding?access_token={DING_TOKEN}"
        robot = f"/alertmanager/wxjqr?access_token={ROBOT_KEY}"
        feishu = f"/alertmanager/feishu?hook={HOOK_ID}"
        cases = [
            # (route, path, service's reply, status for the sender)
            (ding, "/robot/send", Reply(), 200),
            (ding, "/robot/send", Reply(status=500, body=b"busy"), 503),
            (ding, "/robot/send", Reply(status=429, body=b""), 503),
            (ding, "/robot/send", Reply(body=b'{"errcode":130101,"errmsg":"send too fast"}'), 503),
            (ding, "/robot/send", Reply(body=b'{"errcode":310000,"errmsg":"keywords not in content"}'),
             422),
            (ding, "/robot/send", Reply(body=b'{"errcode":300001,"errmsg":"token is not exist"}'), 422),
            (ding, "/robot/send", Reply(body=b"<html>gateway</html>"), 422),
            (robot, "/cgi-bin/webhook/send", Reply(body=b'{"errcode":45009,"errmsg":"freq"}'), 503),
            (robot, "/cgi-bin/webhook/send", Reply(body=b'{"errcode":93000,"errmsg":"invalid key"}'),
             422),
            (feishu, HOOK_PATH, Reply(status=400, body=b'{"code":9499,"msg":"Bad Request"}'), 503),
            (feishu, HOOK_PATH, Reply(body=b'{"code":11232,"msg":"frequency limited"}'), 503),
            (feishu, HOOK_PATH, Reply(body=b'{"code":19021,"msg":"sign match fail"}'), 422),
        ]
        for route, path, reply, expected in cases:
            with self.subTest(route=route.partition("?")[0], reply=reply.body, status=reply.status):
                self.mock.reply(path, reply)
                before = len(relay.log_lines())
                status, headers, answer = post(relay, route, FIRING)
                self.assertEqual(status, expected, answer)
                if expected == 200:
                    self.assertEqual(answer, b"")
                else:
                    error = json.loads(answer)["error"]
                    for secret in audit.secrets:
                        self.assertNotIn(secret.decode(), error)
                self.assertEqual(headers.get("retry-after"), "60" if expected == 503 else None)
                self.assertEqual(len(self.mock.take_requests()), 1)
                relay.wait_for(lambda: len(relay.log_lines()) > before, timeout=5)
                self.assertEqual(relay.log_lines()[before:],
                                 [b"message send result: " + reply.body])

    def test_a_service_out_of_reach_is_503(self):
        closed = free_port()
        relay = audit.relay(SENDMSG_DINGTALK_URL=f"http://127.0.0.1:{closed}")
        with relay:
            status, headers, answer = post(relay, f"/alertmanager/dingding?access_token={DING_TOKEN}",
                                           FIRING)
            self.assertEqual(status, 503, answer)
            self.assertEqual(headers["retry-after"], "60")
            relay.wait_for_log(1)
            self.assertTrue(relay.log_lines()[0].startswith(b"message send error: "))


class AlertmanagerWx(unittest.TestCase):
    """"/alertmanager/wx": a WeChat Work application message, with the token cache when it is on."""

    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.tokens = 0
        cls.mock.reply("/cgi-bin/gettoken", cls.token_answer)
        start_relay(cls, b"wechatTokenCache=on\n")

    @classmethod
    def tearDownClass(cls):
        stop_relay(cls)

    @classmethod
    def token_answer(cls, request):
        cls.tokens += 1
        token = audit.secret(f"TOKEN-app-{cls.tokens}")
        return Reply(body=json.dumps({"errcode": 0, "access_token": token,
                                      "expires_in": 7200}).encode())

    def test_tokens_are_kept_and_the_message_goes_to_the_users(self):
        self.mock.take_requests()
        target = (f"/alertmanager/wx?cropID={CORP_ID}&secret={CORP_SECRET}&appID=1000002"
                  f"&userID=zhangsan,lisi")
        for _ in range(2):
            status, _, answer = post(self.relay, target, FIRING)
            self.assertEqual(status, 200, answer)
        sent = self.mock.take_requests()
        self.assertEqual([r.path for r in sent],
                         [b"/cgi-bin/gettoken", b"/cgi-bin/message/send", b"/cgi-bin/message/send"])
        self.assertEqual(query_of(sent[0]), {"corpid": [CORP_ID], "corpsecret": [CORP_SECRET]})
        body = json.loads(sent[1].body)
        self.assertEqual((body["touser"], body["msgtype"], body["agentid"]),
                         ("zhangsan|lisi", "markdown", 1000002))
        self.assertIn("HighCPU", body["markdown"]["content"])
        self.assertEqual(query_of(sent[2])["access_token"], query_of(sent[1])["access_token"])
        status, _, _ = post(self.relay, target + "&msgtype=text", FIRING)
        self.assertEqual(status, 200)
        body = json.loads(self.mock.take_requests()[-1].body)
        self.assertEqual(body["msgtype"], "text")
        self.assertIn("HighCPU", body["text"]["content"])


class RetryStatuses(unittest.TestCase):
    """retryStatuses=on: the five older routes answer as the Alertmanager routes do."""

    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        start_relay(cls, b"retryStatuses=on\n")

    @classmethod
    def tearDownClass(cls):
        stop_relay(cls)

    def test_the_older_routes_answer_what_became_of_the_alert(self):
        ding = json.dumps({"access_token": DING_TOKEN, "content": "disk full"}).encode()
        cases = [
            ("/dingding", ding, "/robot/send", Reply(), 200),
            ("/dingding", ding, "/robot/send", Reply(status=502, body=b""), 503),
            ("/dingding", ding, "/robot/send",
             Reply(body=b'{"errcode":310000,"errmsg":"keywords not in content"}'), 422),
            ("/dingding", b"[1]", "/robot/send", None, 400),
            ("/wxjqr", json.dumps({"access_token": ROBOT_KEY, "content": "x"}).encode(),
             "/cgi-bin/webhook/send", Reply(body=b'{"errcode":45009,"errmsg":"freq"}'), 503),
            ("/feishu", json.dumps({"webhook": self.mock.base_url() + HOOK_PATH,
                                    "content": "x"}).encode(),
             HOOK_PATH, Reply(body=FEISHU_OK), 200),
        ]
        for route, body, path, reply, expected in cases:
            with self.subTest(route=route, status=expected):
                if reply is not None:
                    self.mock.reply(path, reply)
                self.mock.take_requests()
                status, headers, answer = post(self.relay, route, body)
                self.assertEqual(status, expected, answer)
                self.assertEqual(headers.get("retry-after"), "60" if expected == 503 else None)
                self.assertEqual(len(self.mock.take_requests()), 0 if reply is None else 1)

    def test_a_mail_not_delivered_is_503(self):
        closed = free_port()
        mail = json.dumps({"smtpHost": "127.0.0.1", "smtpPort": str(closed),
                           "smtpUsername": "a@example.com", "smtpPassword": "p",
                           "smtpToUser": "b@example.com", "content": "x",
                           "subject": "s"}).encode()
        status, headers, answer = post(self.relay, "/mail", mail)
        self.assertEqual(status, 503, answer)
        self.assertEqual(headers["retry-after"], "60")

    def test_off_the_older_routes_answer_the_empty_200_whatever_happened(self):
        relay = audit.relay(SENDMSG_DINGTALK_URL=self.mock.base_url())
        with relay:
            self.mock.reply("/robot/send", Reply(status=500, body=b"busy"))
            raw = relay.post("/dingding", json.dumps({"access_token": DING_TOKEN,
                                                      "content": "x"}).encode())
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\r\n"), raw)
            self.assertTrue(raw.endswith(b"\r\nContent-Length: 0\r\n\r\n"), raw)
            self.assertTrue(relay.post("/dingding", b"[1]").startswith(b"HTTP/1.1 200 OK\r\n"))


class StartUp(unittest.TestCase):
    """The rendering settings are checked before the relay serves."""

    def run_with(self, properties):
        return run_to_exit(f"msgPort={free_port()}\n{properties}", timeout=10,
                           env=clean_env())

    def test_a_bad_zone_or_template_stops_the_start_naming_it(self):
        folder = tempfile.mkdtemp(prefix="sendmsg-templates-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "broken.mustache"), "w") as f:
            f.write("line one\n{{#alerts}}\nnever closed\n")
        cases = [
            ("alertTimeZone=Mars/Olympus_Mons", b"alertTimeZone: unknown time zone \"Mars/Olympus_Mons\""),
            (f"templateDir={folder}", b"broken.mustache:"),
        ]
        for properties, named in cases:
            with self.subTest(properties):
                done = self.run_with(properties)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(named, done.stderr)

    def test_a_missing_template_folder_holds_no_templates(self):
        relay = audit.relay(extra_properties=b"templateDir=/nonexistent/templates\n"
                            b"alertTimeZone=UTC\n")
        with relay:
            status, _, answer = post(relay, "/alertmanager/dingding?access_token=x&tpl=any", FIRING)
            self.assertEqual(status, 400)
            self.assertIn(b"no template", answer)


if __name__ == "__main__":
    unittest.main()
