"""DingTalk and Feishu robots created with a signing secret, end to end: the relay signs when the
caller gives "secret", the mock robots check the signature and its time as the services do, and
a request without "secret" sends exactly what it sent before signing existed."""

import http.client
import json
import re
import time
import unittest
from urllib.parse import quote, unquote

from chat_fixtures import LogAudit, call
from mock_chat import (DINGTALK_BAD_SIGN, DINGTALK_BAD_TIMESTAMP, FEISHU_BAD_SIGN, FEISHU_OK, OK_BODY,
                       MockChatService, dingtalk_robot, dingtalk_sign, feishu_robot, feishu_sign)

audit = LogAudit()
DING_TOKEN = audit.secret("TOKEN-ding-5e21")
DING_SECRET = audit.secret("SECding-9a0f+/=")
ROBOT_KEY = audit.secret("KEY-robot-4c7d")
HOOK_ID = audit.secret("HOOK-feishu-17b3")
FEISHU_SECRET = audit.secret("SECfeishu-2d6e")

DING_TEXT = b'{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"disk full"}}'
FEISHU_TEXT = (b'{"msg_type":"post","content":{"post":{"zh_cn":{"title":"T",'
               b'"content":[[{"tag":"text","text":"disk full"}]]}}}}')
SIGNED_DING_QUERY = re.compile(r"^access_token=(.*)&timestamp=(\d+)&sign=([A-Za-z0-9%]+)$")
SIGNED_FEISHU_BODY = re.compile(rb'^\{"timestamp":"(\d+)","sign":"([A-Za-z0-9+/=]+)",(.*)$', re.S)


def result(answer):
    return b"message send result: " + answer


class RobotSignatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.mock.reply("/robot/send", dingtalk_robot(DING_SECRET))
        cls.hook = f"/open-apis/bot/v2/hook/{HOOK_ID}"
        cls.mock.reply(cls.hook, feishu_robot(FEISHU_SECRET))
        base = cls.mock.base_url()
        cls.relay = audit.relay(SENDMSG_WECHAT_WORK_URL=base, SENDMSG_DINGTALK_URL=base)
        cls.relay.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def send(self, route, fields):
        """Calls the relay; returns the one request the mock received and the log line."""
        self.mock.take_requests()
        logged = call(self, self.relay, route, json.dumps(fields).encode())
        sent = self.mock.take_requests()
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(len(logged), 1, logged)
        return sent[0], logged[0]

    def assertRecent(self, timestamp_seconds):
        self.assertLess(abs(timestamp_seconds - time.time()), 60)

    def test_dingtalk_signed_with_the_secret(self):
        for key in ("secret", "Secret", "SECRET"):
            with self.subTest(key):
                request, logged = self.send("/dingding", {"access_token": DING_TOKEN,
                                                          "content": "disk full", key: DING_SECRET})
                path, _, query = request.target.decode().partition("?")
                self.assertEqual(path, "/robot/send")
                signed = SIGNED_DING_QUERY.match(query)
                self.assertIsNotNone(signed, query)
                token, timestamp, sign = signed.groups()
                self.assertEqual(token, DING_TOKEN)
                self.assertEqual(len(timestamp), 13)  # milliseconds
                self.assertRecent(int(timestamp) / 1000)
                self.assertEqual(unquote(sign), dingtalk_sign(timestamp, DING_SECRET))
                self.assertEqual(request.body, DING_TEXT)
                self.assertEqual(logged, result(OK_BODY))

    def test_dingtalk_without_a_usable_secret(self):
        by_hand = int(time.time() * 1000)
        stale = by_hand - 2 * 3600 * 1000

        def signed_by_hand(ms):
            return f"{DING_TOKEN}&timestamp={ms}&sign={quote(dingtalk_sign(ms, DING_SECRET), safe='')}"

        cases = [
            ("no secret: today's call, refused by a signing robot", {},
             DING_TOKEN, DINGTALK_BAD_TIMESTAMP),
            ("empty secret", {"secret": ""}, DING_TOKEN, DINGTALK_BAD_TIMESTAMP),
            ("null secret", {"secret": None}, DING_TOKEN, DINGTALK_BAD_TIMESTAMP),
            ("wrong secret: signed, and refused", {"secret": "SECwrong"}, None, DINGTALK_BAD_SIGN),
            ("signed by hand in access_token, as before", {"access_token": signed_by_hand(by_hand)},
             signed_by_hand(by_hand), OK_BODY),
            ("signed by hand two hours ago: refused as stale", {"access_token": signed_by_hand(stale)},
             signed_by_hand(stale), DINGTALK_BAD_TIMESTAMP),
        ]
        for name, fields, token, answer in cases:
            with self.subTest(name):
                request, logged = self.send("/dingding", {"access_token": DING_TOKEN,
                                                          "content": "disk full", **fields})
                if token is not None:
                    self.assertEqual(request.target, f"/robot/send?access_token={token}".encode())
                self.assertEqual(request.body, DING_TEXT)
                self.assertEqual(logged, result(answer))

    def test_dingtalk_secret_that_is_not_a_string_fails_decoding(self):
        logged = call(self, self.relay, "/dingding", b'{"content":"x","secret":5}')
        self.assertEqual(len(logged), 1)
        self.assertTrue(logged[0].startswith(b"params error: "), logged)
        self.assertEqual(self.mock.take_requests(), [])

    def test_wechat_robot_sends_the_same_bytes_whatever_the_secret(self):
        expected = (b'{"msgtype": "markdown","markdown": {"content": "disk full",'
                    b'"mentioned_list":"@all"},}')
        for secret in (None, "SECsomething", 5, [1, {"a": 2}]):
            with self.subTest(secret):
                fields = {"access_token": ROBOT_KEY, "content": "disk full"}
                if secret is not None:
                    fields["secret"] = secret
                request, logged = self.send("/wxjqr", fields)
                self.assertEqual(request.target, f"/cgi-bin/webhook/send?key={ROBOT_KEY}".encode())
                self.assertEqual(request.body, expected)
                self.assertEqual(logged, result(OK_BODY))

    def test_feishu(self):
        webhook = self.mock.base_url() + self.hook
        cases = [
            ("signed with the secret", {"secret": FEISHU_SECRET}, True, FEISHU_OK),
            ("wrong secret: signed, and refused", {"secret": "SECwrong"}, True, FEISHU_BAD_SIGN),
            ("no secret: today's body, refused by a signing robot", {}, False, FEISHU_BAD_SIGN),
            ("empty secret", {"secret": ""}, False, FEISHU_BAD_SIGN),
        ]
        for name, fields, signed, answer in cases:
            with self.subTest(name):
                request, logged = self.send("/feishu", {"title": "T", "webhook": webhook,
                                                        "content": "disk full", **fields})
                self.assertEqual(request.target, self.hook.encode())
                if signed:
                    parts = SIGNED_FEISHU_BODY.match(request.body)
                    self.assertIsNotNone(parts, request.body)
                    timestamp, sign, rest = parts.groups()
                    self.assertEqual(len(timestamp), 10)  # seconds
                    self.assertRecent(int(timestamp))
                    if "secret" in fields and fields["secret"] == FEISHU_SECRET:
                        self.assertEqual(sign.decode(), feishu_sign(timestamp.decode(), FEISHU_SECRET))
                    self.assertEqual(b"{" + rest, FEISHU_TEXT)
                else:
                    self.assertEqual(request.body, FEISHU_TEXT)
                self.assertEqual(logged, result(answer))

    def test_the_mock_robots_refuse_what_the_services_refuse(self):
        """The mocks are the oracle for the relay's timestamps: a unit mixed up or a time an hour
        off must be refused as the services refuse it."""
        now = int(time.time())
        with_plus = next(ms for ms in range(now * 1000, now * 1000 + 1000)
                         if "+" in dingtalk_sign(ms, DING_SECRET))
        ding_cases = [
            (with_plus, DING_SECRET, True, OK_BODY),
            (with_plus, DING_SECRET, False, DINGTALK_BAD_SIGN),              # a bare "+" is a space
            (now, DING_SECRET, True, DINGTALK_BAD_TIMESTAMP),                # seconds, not ms
            ((now - 3700) * 1000, DING_SECRET, True, DINGTALK_BAD_TIMESTAMP),  # over an hour old
            ((now + 3700) * 1000, DING_SECRET, True, DINGTALK_BAD_TIMESTAMP),  # an hour ahead
            (now * 1000, "SECwrong", True, DINGTALK_BAD_SIGN),
        ]
        for timestamp, secret, encode, answer in ding_cases:
            with self.subTest(dingtalk=timestamp, encode=encode):
                sign = dingtalk_sign(timestamp, secret)
                shown = quote(sign, safe="") if encode else sign
                target = f"/robot/send?access_token=t&timestamp={timestamp}&sign={shown}"
                self.assertEqual(self.post_to_mock(target, DING_TEXT), answer)
        feishu_cases = [
            (now, FEISHU_SECRET, FEISHU_OK),
            (now * 1000, FEISHU_SECRET, FEISHU_BAD_SIGN),  # milliseconds, not seconds
            (now - 3700, FEISHU_SECRET, FEISHU_BAD_SIGN),
            (now, "SECwrong", FEISHU_BAD_SIGN),
        ]
        for timestamp, secret, answer in feishu_cases:
            with self.subTest(feishu=timestamp):
                body = (b'{"timestamp":"%d","sign":"%s",' % (timestamp, feishu_sign(timestamp, secret).encode())
                        + FEISHU_TEXT[1:])
                self.assertEqual(self.post_to_mock(self.hook, body), answer)

    def post_to_mock(self, target, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.mock.port, timeout=10)
        try:
            connection.request("POST", target, body, {"Content-Type": "application/json"})
            return connection.getresponse().read()
        finally:
            connection.close()
            self.mock.take_requests()


def tearDownModule():
    audit.check_no_leaks()


if __name__ == "__main__":
    unittest.main()
