"""The four chat routes end to end: what each sends for a request, what it logs, how it fails."""

import json
import unittest
from dataclasses import dataclass, field

from chat_fixtures import LogAudit, call
from mock_chat import OK_BODY, MockChatService, Reply, redirect

audit = LogAudit()
CORP_SECRET = audit.secret("SECRET-corp-7f3a")
TOKEN = audit.secret("TOKEN-wx-51c2")
ROBOT_KEY = audit.secret("KEY-robot-93be")
DING_TOKEN = audit.secret("TOKEN-ding-0d44")
HOOK_ID = audit.secret("HOOK-feishu-6a71")


def token_answer(request):
    """The token call's answer, chosen by the corp ID the relay sent."""
    corp = request.target.split(b"corpid=", 1)[1].split(b"&", 1)[0]
    answers = {
        b"corp-ok": Reply(body=json.dumps({"errcode": 0, "access_token": TOKEN}).encode()),
        b"corp-not-json": Reply(body=b"<html>gateway</html>"),
        b"corp-no-token": Reply(body=b'{"errcode":40013,"errmsg":"invalid corpid"}'),
        b"corp-500": Reply(status=500, body=json.dumps({"access_token": TOKEN}).encode()),
        b"corp-refused": redirect(302, "gopher://127.0.0.1:1/"),
    }
    return answers[corp]


@dataclass
class Case:
    name: str
    route: str
    body: bytes
    sent: list = field(default_factory=list)  # [(method, target, body)] in order
    log: list = field(default_factory=list)   # exact lines, or prefixes ending in "..."


def wx(cropID="corp-ok", **fields):
    return json.dumps({"cropID": cropID, "secret": CORP_SECRET, **fields},
                      ensure_ascii=False).encode()


def token_call(corp="corp-ok"):
    return ("POST", f"/cgi-bin/gettoken?corpid={corp}&corpsecret={CORP_SECRET}", b"{}")


def wx_send(token, text):
    return ("POST", f"/cgi-bin/message/send?access_token={token}", text.encode())


RESULT_OK = b"message send result: " + OK_BODY


class ChatRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.mock.reply("/cgi-bin/gettoken", token_answer)
        base = cls.mock.base_url()
        cls.relay = audit.relay(SENDMSG_WECHAT_WORK_URL=base, SENDMSG_DINGTALK_URL=base)
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def run_cases(self, cases):
        for case in cases:
            with self.subTest(case.name):
                self.mock.take_requests()
                logged = call(self, self.relay, case.route, case.body, lines=len(case.log))
                sent = [(r.method.decode(), r.target.decode(), r.body)
                        for r in self.mock.take_requests()]
                self.assertEqual(sent, [(m, t, b) for m, t, b in case.sent])
                self.assertEqual(len(logged), len(case.log), logged)
                for line, expected in zip(logged, case.log):
                    if expected.endswith(b"..."):
                        self.assertTrue(line.startswith(expected[:-3]), line)
                    else:
                        self.assertEqual(line, expected)
        self.assertEqual(self.mock.violations, [])

    def test_wx(self):
        text = ('{"touser":"%s","msgtype":"text","agentid":%s,'
                '"text":{"content":"%s"},"safe":0}')
        self.run_cases([
            Case("token, then the message to the users joined by |",
                 "/wx", wx(content="disk full", appID=1000002, userID="zhang,li,wang"),
                 [token_call(), wx_send(TOKEN, text % ("zhang|li|wang", 1000002, "disk full"))],
                 [RESULT_OK]),
            Case("values go in unescaped; spaces stay; negative agent ID",
                 "/wx", wx(content='CPU "hot"\\ 告警\n', appID=-7, userID="a, b"),
                 [token_call(), wx_send(TOKEN, text % ("a| b", -7, 'CPU "hot"\\ 告警\n'))],
                 [RESULT_OK]),
            Case("absent fields: empty texts and agent ID 0",
                 "/wx", wx(),
                 [token_call(), wx_send(TOKEN, text % ("", 0, ""))], [RESULT_OK]),
            Case("token answer not JSON: sent with an empty token",
                 "/wx", wx("corp-not-json", content="x", appID=1, userID="u"),
                 [token_call("corp-not-json"), wx_send("", text % ("u", 1, "x"))], [RESULT_OK]),
            Case("token answer without a token: sent with an empty token",
                 "/wx", wx("corp-no-token", content="x", appID=1, userID="u"),
                 [token_call("corp-no-token"), wx_send("", text % ("u", 1, "x"))], [RESULT_OK]),
            Case("token answer status is not looked at",
                 "/wx", wx("corp-500", content="x", appID=1, userID="u"),
                 [token_call("corp-500"), wx_send(TOKEN, text % ("u", 1, "x"))], [RESULT_OK]),
            Case("failed token call: gettoken error and no send",
                 "/wx", wx("corp-refused", content="x", appID=1, userID="u"),
                 [token_call("corp-refused")],
                 [f"gettoken error: POST {self.mock.base_url()}: ".encode() + b"..."]),
            Case("agent ID in quotes: params error and no call",
                 "/wx", b'{"appID":"5"}', [], [b"params error: ..."]),
        ])

    def test_robots(self):
        hook = f"/open-apis/bot/v2/hook/{HOOK_ID}"
        feishu = ('{"msg_type":"post","content":{"post":{"zh_cn":{"title":"%s",'
                  '"content":[[{"tag":"text","text":"%s"}]]}}}}')
        self.run_cases([
            Case("wxjqr: markdown to the robot key, sent exactly so",
                 "/wxjqr", json.dumps({"access_token": ROBOT_KEY, "content": "**down**"}).encode(),
                 [("POST", f"/cgi-bin/webhook/send?key={ROBOT_KEY}",
                   b'{"msgtype": "markdown","markdown": {"content": "**down**",'
                   b'"mentioned_list":"@all"},}')],
                 [RESULT_OK]),
            Case("dingding: text to all, a real line feed inserted as it is",
                 "/dingding", json.dumps({"access_token": DING_TOKEN, "content": "a\nb"}).encode(),
                 [("POST", f"/robot/send?access_token={DING_TOKEN}",
                   b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"a\nb"}}')],
                 [RESULT_OK]),
            Case("dingding: null body sends empty texts",
                 "/dingding", b"null",
                 [("POST", "/robot/send?access_token=",
                   b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":""}}')],
                 [RESULT_OK]),
            Case("feishu: post to the caller's plain-HTTP webhook",
                 "/feishu", json.dumps({"title": "T 1", "webhook": self.mock.base_url() + hook,
                                        "content": "c"}).encode(),
                 [("POST", hook, (feishu % ("T 1", "c")).encode())], [RESULT_OK]),
            Case("feishu: absent title",
                 "/feishu", json.dumps({"webhook": self.mock.base_url() + hook}).encode(),
                 [("POST", hook, (feishu % ("", "")).encode())], [RESULT_OK]),
        ])

    def test_robot_answers_are_logged_whatever_they_say(self):
        self.mock.reply("/robot/send", Reply(status=400, body=b'{"errcode":310000,"errmsg":"bad"}'))
        try:
            logged = call(self, self.relay, "/dingding", b'{"content":"x"}')
        finally:
            self.mock.reply("/robot/send", Reply())
        self.assertEqual(logged, [b'message send result: {"errcode":310000,"errmsg":"bad"}'])

    def test_feishu_webhook_that_is_not_http_is_neither_read_nor_sent(self):
        port = self.mock.port
        cases = [
            ("file:///etc/passwd", b'message send error: POST file://: unsupported protocol scheme "file"'),
            (f"gopher://127.0.0.1:{port}/_{HOOK_ID}",
             f'message send error: POST gopher://127.0.0.1:{port}: '
             f'unsupported protocol scheme "gopher"'.encode()),
            ("", b"message send error: POST: invalid URL (empty)"),
            (f"{HOOK_ID} not a url", b"message send error: POST: invalid URL (..."),
            ("http://", b"message send error: POST: invalid URL (..."),
            (f"http://127.0.0.1:{port}/{HOOK_ID}?a b", b"message send error: POST: invalid URL (..."),
        ]
        for webhook, expected in cases:
            with self.subTest(webhook):
                connections = self.mock.connections
                logged = call(self, self.relay, "/feishu",
                              json.dumps({"webhook": webhook, "content": "x"}).encode())
                self.assertEqual(len(logged), 1, logged)
                if expected.endswith(b"..."):
                    self.assertTrue(logged[0].startswith(expected[:-3]), logged)
                else:
                    self.assertEqual(logged[0], expected)
                self.assertEqual(self.mock.connections, connections)
        self.assertEqual(self.mock.take_requests(), [])

    def test_requests_are_json_posts_without_referer(self):
        self.mock.take_requests()
        call(self, self.relay, "/wx", wx(content="x", appID=1, userID="u"))
        host = f"127.0.0.1:{self.mock.port}".encode()
        for request in self.mock.take_requests():
            self.assertEqual(request.header(b"Content-Type"), [b"application/json"])
            self.assertEqual(request.header(b"Host"), [host])
            self.assertEqual(request.header(b"Accept-Encoding"), [b"gzip"])
            self.assertEqual(request.header(b"Referer"), [])
            self.assertEqual(request.header(b"Expect"), [])


def tearDownModule():
    audit.check_no_leaks()


if __name__ == "__main__":
    unittest.main()
