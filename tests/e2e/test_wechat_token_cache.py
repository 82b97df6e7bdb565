"""/wx with wechatTokenCache=on, end to end: WeChat Work tokens kept across alerts and the relay's
I/O threads, one token call for a storm of alerts, a new token once one has run out or has been
refused, and today's behaviour when the setting is absent."""

import json
import threading
import time
import unittest
from urllib.parse import parse_qs

from admin_client import sample, scrape
from chat_fixtures import LogAudit, call
from mock_chat import OK_BODY, MockChatService, Reply, redirect
from relay_process import RelayProcess, free_port

audit = LogAudit()
CORP_SECRET = audit.secret("SECRET-corp-c81e")
OTHER_SECRET = audit.secret("SECRET-corp-77aa")
TEXT = '{"touser":"u","msgtype":"text","agentid":1,"text":{"content":"disk full"},"safe":0}'
RESULT_OK = b"message send result: " + OK_BODY
REFUSALS = {40001: "invalid credential", 40014: "invalid access_token", 42001: "access_token expired",
            45009: "api freq out of limit"}


def refusal(errcode):
    return json.dumps({"errcode": errcode, "errmsg": REFUSALS[errcode]}).encode()


def query_of(request):
    return parse_qs(request.target.partition(b"?")[2].decode(), keep_blank_values=True)


class WeChatWork:
    """The token and send calls of the WeChat Work server API, on the mock. Tokens are numbered
    per corp ID and secret; a test sets lifetimes, delays, odd answers and refused tokens."""

    def __init__(self, mock):
        self.lock = threading.Lock()
        self.issued = {}
        self.lifetime = {}   # corp ID -> expires_in, or None for none
        self.delay = {}      # corp ID -> seconds before the token answer
        self.odd = {}        # corp ID -> Reply
        self.refused = {}    # token -> errcode
        mock.reply("/cgi-bin/gettoken", self.token_answer)
        mock.reply("/cgi-bin/message/send", self.send_answer)

    def token_answer(self, request):
        query = query_of(request)
        corp, secret = query["corpid"][0], query["corpsecret"][0]
        if corp in self.odd:
            return self.odd[corp]
        with self.lock:
            number = self.issued[corp, secret] = self.issued.get((corp, secret), 0) + 1
        token = audit.secret(f"TOKEN-{corp}-{'' if secret == CORP_SECRET else 'other-'}{number}")
        answer = {"errcode": 0, "errmsg": "ok", "access_token": token}
        if self.lifetime.get(corp, 7200) is not None:
            answer["expires_in"] = self.lifetime.get(corp, 7200)
        return Reply(body=json.dumps(answer).encode(), head_delay=self.delay.get(corp, 0))

    def send_answer(self, request):
        errcode = self.refused.get(query_of(request)["access_token"][0])
        return Reply(body=refusal(errcode)) if errcode else Reply()


def alert(corp, secret=CORP_SECRET):
    return json.dumps({"cropID": corp, "secret": secret, "appID": 1, "userID": "u",
                       "content": "disk full"}).encode()


def token_call(corp, secret=CORP_SECRET):
    return ("POST", f"/cgi-bin/gettoken?corpid={corp}&corpsecret={secret}", b"{}")


def send(token):
    return ("POST", f"/cgi-bin/message/send?access_token={token}", TEXT.encode())


class TokenCache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        cls.service = WeChatWork(cls.mock)
        base = cls.mock.base_url()
        cls.admin = free_port()
        cls.cached = audit.relay(SENDMSG_WECHAT_WORK_URL=base, extra_properties=(
            f"wechatTokenCache=on\nadminPort={cls.admin}\n".encode()))
        cls.uncached = audit.relay(SENDMSG_WECHAT_WORK_URL=base)
        for relay in (cls.cached, cls.uncached):
            relay.__enter__()
        cls.cached.wait_for(lambda: cls.figures() is not None)

    @classmethod
    def figures(cls):
        """What the cached relay's metrics say of /wx, or None while they cannot be had."""
        try:
            samples = scrape(cls.admin)
        except OSError:
            return None
        return {"result": sample(samples, "sendmsg_alert_outcomes_total", route="/wx",
                                 outcome="result"),
                "code 0": sample(samples, "sendmsg_chat_results_total", route="/wx", code="0"),
                "code other": sample(samples, "sendmsg_chat_results_total", route="/wx",
                                     code="other"),
                "failed": sample(samples, "sendmsg_alerts_failed_total", route="/wx"),
                "refusals": sample(samples, "sendmsg_kept_token_refusals_total")}

    @classmethod
    def tearDownClass(cls):
        for relay in (cls.cached, cls.uncached):
            relay.stop()
        cls.mock.close()

    def alerts(self, relay, bodies, at_once=False, lines=None):
        """Sends the alerts one after another, or all at once; returns what the mock received (as
        (method, target, body)) and the log lines, once every alert has logged."""
        self.mock.take_requests()
        lines = len(bodies) if lines is None else lines
        before = len(relay.log_lines())
        if at_once:
            answers = [None] * len(bodies)

            def post(i):
                answers[i] = relay.post("/wx", bodies[i], timeout=30)
            threads = [threading.Thread(target=post, args=(i,)) for i in range(len(bodies))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for answer in answers:
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            relay.wait_for(lambda: len(relay.log_lines()) >= before + lines, timeout=10)
        else:
            for body in bodies:
                call(self, relay, "/wx", body)
            relay.wait_for(lambda: len(relay.log_lines()) >= before + lines, timeout=10)
        logged = relay.log_lines()[before:]
        self.assertEqual(len(logged), lines, logged)
        sent = [(r.method.decode(), r.target.decode(), r.body) for r in self.mock.take_requests()]
        return sent, logged

    def test_one_token_call_for_many_alerts(self):
        self.service.delay["storm"] = 0.5  # every alert of the storm arrives while it is under way
        cases = [
            ("kept: one after another", self.cached, "steady", False, 1),
            ("kept: all at once", self.cached, "storm", True, 1),
            ("not kept without the setting", self.uncached, "plain", False, 100),
        ]
        for name, relay, corp, at_once, token_calls in cases:
            with self.subTest(name):
                sent, logged = self.alerts(relay, [alert(corp)] * 100, at_once)
                self.assertEqual(sent.count(token_call(corp)), token_calls)
                sends = [s for s in sent if s != token_call(corp)]
                self.assertEqual(len(sends), 100)
                if token_calls == 1:
                    self.assertEqual(set(sends), {send(f"TOKEN-{corp}-1")})
                self.assertEqual(logged, [RESULT_OK] * 100)

    def test_a_token_is_fetched_again_once_it_has_run_out(self):
        # 2 s, less a tenth for the margin: usable for 1.8 s.
        self.service.lifetime["brief"] = 2
        sent, _ = self.alerts(self.cached, [alert("brief")] * 2)
        self.assertEqual(sent, [token_call("brief"), send("TOKEN-brief-1"), send("TOKEN-brief-1")])
        time.sleep(2)
        sent, _ = self.alerts(self.cached, [alert("brief")] * 2)
        self.assertEqual(sent, [token_call("brief"), send("TOKEN-brief-2"), send("TOKEN-brief-2")])

    def test_a_send_refused_for_its_kept_token_is_made_once_more_with_a_new_one(self):
        for errcode in (40001, 40014, 42001):
            with self.subTest(errcode):
                corp = f"revoked-{errcode}"
                sent, _ = self.alerts(self.cached, [alert(corp)])
                self.assertEqual(sent, [token_call(corp), send(f"TOKEN-{corp}-1")])
                self.service.refused[f"TOKEN-{corp}-1"] = errcode
                before = self.figures()
                sent, logged = self.alerts(self.cached, [alert(corp)], lines=2)
                self.assertEqual(sent, [send(f"TOKEN-{corp}-1"), token_call(corp), send(f"TOKEN-{corp}-2")])
                self.assertEqual(logged, [b"message send result: " + refusal(errcode), RESULT_OK])
                # One alert, one outcome: the delivered second try; the refusal counts apart.
                after = self.figures()
                self.assertEqual({k: after[k] - before[k] for k in after},
                                 {"result": 1, "code 0": 1, "code other": 0, "failed": 0,
                                  "refusals": 1})
                sent, _ = self.alerts(self.cached, [alert(corp)])
                self.assertEqual(sent, [send(f"TOKEN-{corp}-2")])

    def test_refusals_that_are_not_sent_again(self):
        # Another errcode is not about the token.
        self.alerts(self.cached, [alert("limited")])
        self.service.refused["TOKEN-limited-1"] = 45009
        sent, logged = self.alerts(self.cached, [alert("limited")])
        self.assertEqual(sent, [send("TOKEN-limited-1")])
        self.assertEqual(logged, [b"message send result: " + refusal(45009)])
        # A token just fetched is not the cache's doing: another would fare no better.
        self.service.refused["TOKEN-fresh-1"] = 42001
        sent, logged = self.alerts(self.cached, [alert("fresh")])
        self.assertEqual(sent, [token_call("fresh"), send("TOKEN-fresh-1")])
        self.assertEqual(logged, [b"message send result: " + refusal(42001)])

    def test_each_corp_and_secret_has_its_own_token(self):
        bodies = [alert("north"), alert("south"), alert("north", OTHER_SECRET)] * 2
        sent, _ = self.alerts(self.cached, bodies)
        self.assertEqual(sent, [
            token_call("north"), send("TOKEN-north-1"),
            token_call("south"), send("TOKEN-south-1"),
            token_call("north", OTHER_SECRET), send("TOKEN-north-other-1"),
            send("TOKEN-north-1"), send("TOKEN-south-1"), send("TOKEN-north-other-1"),
        ])

    def test_token_answers_that_are_not_kept(self):
        self.service.odd.update({
            "not-json": Reply(body=b"<html>gateway</html>"),
            "no-token": Reply(body=b'{"errcode":40013,"errmsg":"invalid corpid"}'),
            "refused": redirect(302, "gopher://127.0.0.1:1/"),
        })
        self.service.lifetime["no-lifetime"] = None
        error = f"gettoken error: POST {self.mock.base_url()}: ".encode()
        cases = [
            ("not-json", [token_call("not-json"), send("")] * 2, [RESULT_OK] * 2),
            ("no-token", [token_call("no-token"), send("")] * 2, [RESULT_OK] * 2),
            ("no-lifetime", [token_call("no-lifetime"), send("TOKEN-no-lifetime-1"),
                             token_call("no-lifetime"), send("TOKEN-no-lifetime-2")], [RESULT_OK] * 2),
            ("refused", [token_call("refused")] * 2, None),
        ]
        for corp, expected_sent, expected_log in cases:
            with self.subTest(corp):
                sent, logged = self.alerts(self.cached, [alert(corp)] * 2)
                self.assertEqual(sent, expected_sent)
                if expected_log is None:
                    for line in logged:
                        self.assertTrue(line.startswith(error), line)
                else:
                    self.assertEqual(logged, expected_log)

    def test_tokens_that_cannot_be_kept_fail_the_alert_and_are_asked_for_again(self):
        def answer(token):
            return Reply(body=json.dumps({"errcode": 0, "errmsg": "ok", "access_token": token,
                                          "expires_in": 7200}).encode())
        unusable = (b'gettoken error: access token in the answer holds a character other than '
                    b'letters, digits, "-", ".", "_" and "~"; not used')
        cases = [
            ("spaced", "TOKEN with space", unusable),
            ("percent", "TOKEN%20", unusable),
            ("control", "TOKEN\n", unusable),
            ("nonascii", "TOKEN\u00e9", unusable),
            ("long", "T" * 513,
             b"gettoken error: access token in the answer longer than 512 bytes; not used"),
            ("huge", "T" * (1024 * 1024),
             b"gettoken error: token answer longer than 16384 bytes"),
        ]
        for corp, token, line in cases:
            with self.subTest(corp):
                self.service.odd[corp] = answer(audit.secret(token))
                sent, logged = self.alerts(self.cached, [alert(corp)] * 2)
                self.assertEqual(sent, [token_call(corp)] * 2)
                self.assertEqual(logged, [line] * 2)
        # The longest token that may be kept is kept.
        self.service.odd["longest"] = answer(audit.secret("T" * 512))
        sent, logged = self.alerts(self.cached, [alert("longest")] * 2)
        self.assertEqual(sent, [token_call("longest")] + [send("T" * 512)] * 2)

    def test_a_value_other_than_on_or_off_stops_the_start(self):
        relay = RelayProcess(extra_properties=b"wechatTokenCache=yes\n")
        try:
            self.assertEqual(relay.proc.wait(timeout=10), 2)
            relay.wait_for(lambda: relay.stderr())
            self.assertEqual(relay.stderr(), b'wechatTokenCache: "yes" is neither on nor off\n')
        finally:
            relay.stop()


def tearDownModule():
    audit.check_no_leaks()


if __name__ == "__main__":
    unittest.main()
