"""Stopping with SIGTERM or SIGINT: alerts in flight are delivered and answered, nothing new is
taken, and the process exits 0; a second signal ends it at once."""

import re
import signal
import threading
import unittest

from mock_chat import MockChatService, Reply
from relay_process import RelayProcess, recv_all

DRAINING = (b"draining on SIGTERM: new connections refused, requests in progress have up to "
            b"60s")
DRAINED = b"drained: all requests answered"
CLOSING_OK = (rb"^HTTP/1\.1 200 OK\r\nDate: [^\r]+\r\nConnection: close\r\nContent-Length: 0\r\n"
              rb"\r\n$")
KEPT_OK = rb"^HTTP/1\.1 200 OK\r\nDate: [^\r]+\r\nContent-Length: 0\r\n\r\n$"


def alert(token):
    body = b'{"access_token":"' + token + b'","content":"disk full"}'
    return (b"POST /dingding HTTP/1.1\r\nHost: x\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


class Caller(threading.Thread):
    """Sends one alert on a kept connection (no Connection: close) and reads the answer: a robot
    alert with the given token, or the given request."""

    def __init__(self, relay, token, wx_body=None):
        super().__init__(daemon=True)
        self.sock = relay.connect(timeout=20)
        self.request = alert(token) if token is not None else (
            b"POST /wx HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(wx_body)).encode()
            + b"\r\n\r\n" + wx_body)
        self.answer = None
        self.start()

    def run(self):
        with self.sock:
            self.sock.sendall(self.request)
            self.answer = recv_all(self.sock)  # ends when the relay closes


def exit_status(relay, timeout):
    try:
        return relay.proc.wait(timeout=timeout)
    except Exception:
        return None


class Draining(unittest.TestCase):
    def setUp(self):
        self.mock = MockChatService()
        self.addCleanup(self.mock.close)

    def relay(self, **env):
        relay = RelayProcess(extra_env={"SENDMSG_DINGTALK_URL": self.mock.base_url(), **env})
        self.addCleanup(relay.stop)
        return relay.__enter__()

    def tokens_seen(self):
        return [r.target.split(b"access_token=")[1] for r in self.mock.seen]

    def test_alerts_in_flight_are_delivered_and_answered_then_exit_0(self):
        self.mock.reply("/robot/send", Reply(head_delay=2.0))
        relay = self.relay()
        kept = relay.connect()  # idle between requests when the signal comes
        kept.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(kept.recv(1000).startswith(b"HTTP/1.1 404 "))
        begun = relay.connect()  # a request whose first bytes arrived before the signal
        begun.sendall(alert(b"begun")[:20])
        callers = [Caller(relay, b"flight-%d" % i) for i in range(5)]
        self.assertTrue(relay.wait_for(lambda: len(self.mock.seen) == 5))

        relay.proc.send_signal(signal.SIGTERM)
        kept.settimeout(1.5)  # well before the chat service answers
        self.assertEqual(kept.recv(1000), b"")
        try:
            kept.sendall(alert(b"late"))  # must never be taken, so a balancer may retry it
        except OSError:
            pass
        with self.assertRaises(ConnectionRefusedError):
            relay.connect(timeout=2).close()
        begun.sendall(alert(b"begun")[20:])
        begun.settimeout(10)
        begun_answer = recv_all(begun)

        self.assertEqual(exit_status(relay, 15), 0)
        for caller in callers:
            caller.join(5)
            self.assertRegex(caller.answer, CLOSING_OK)
        self.assertRegex(begun_answer, CLOSING_OK)
        kept.close()
        begun.close()
        self.assertEqual(sorted(self.tokens_seen()),
                         [b"begun"] + [b"flight-%d" % i for i in range(5)])
        lines = relay.log_lines()
        self.assertEqual(lines[0], DRAINING)
        self.assertEqual(lines[1:-1], [lines[1]] * 6)
        self.assertTrue(lines[1].startswith(b"message send result: "), lines)
        self.assertEqual(lines[-1], DRAINED)

    def test_requests_pipelined_before_the_stop_are_all_served(self):
        self.mock.reply("/robot/send", Reply(head_delay=1.0))
        relay = self.relay()
        with relay.connect(timeout=20) as caller:
            caller.sendall(alert(b"first") + alert(b"second"))  # in one write
            self.assertTrue(relay.wait_for(lambda: len(self.mock.seen) == 1))
            relay.proc.send_signal(signal.SIGTERM)
            answers = recv_all(caller)
        self.assertEqual(exit_status(relay, 15), 0)
        # The first answer keeps the connection for the request behind it; the last closes it.
        heads = re.findall(rb"HTTP/1\.1 .*?\r\n\r\n", answers, re.S)
        self.assertEqual(b"".join(heads), answers)
        self.assertEqual(len(heads), 2, answers)
        self.assertRegex(heads[0], KEPT_OK)
        self.assertRegex(heads[1], CLOSING_OK)
        self.assertEqual(self.tokens_seen(), [b"first", b"second"])
        lines = relay.log_lines()
        self.assertEqual([lines[0], lines[-1]], [DRAINING, DRAINED])
        self.assertEqual(len(lines), 4)
        self.assertTrue(all(line.startswith(b"message send result: ") for line in lines[1:3]))

    def test_a_second_signal_ends_the_process_at_once(self):
        self.mock.reply("/robot/send", Reply(head_delay=20.0))
        relay = self.relay()
        caller = Caller(relay, b"slow")
        self.assertTrue(relay.wait_for(lambda: len(self.mock.seen) == 1))
        relay.proc.send_signal(signal.SIGTERM)
        self.assertTrue(relay.wait_for(lambda: DRAINING in relay.log_lines()))
        relay.proc.send_signal(signal.SIGINT)
        self.assertEqual(exit_status(relay, 5), -signal.SIGINT)
        caller.join(5)
        self.assertEqual(caller.answer, b"")

    def test_the_drain_limit_cuts_off_what_still_runs(self):
        # A robot call, and a /wx token call that kept tokens wait for, still run at the limit.
        self.mock.reply("/robot/send", Reply(head_delay=20.0))
        self.mock.reply("/cgi-bin/gettoken", Reply(head_delay=20.0))
        relay = RelayProcess(extra_env={"SENDMSG_DINGTALK_URL": self.mock.base_url(),
                                        "SENDMSG_WECHAT_WORK_URL": self.mock.base_url(),
                                        "SENDMSG_TEST_INBOUND_TIME_SCALE": "0.02"},  # 1.2 s, not 60
                             extra_properties=b"wechatTokenCache=on\n")
        self.addCleanup(relay.stop)
        relay.__enter__()
        wx = Caller(relay, None, b'{"cropID":"corp","secret":"s","userID":"u","content":"c"}')
        robot = Caller(relay, b"slow")
        self.assertTrue(relay.wait_for(lambda: len(self.mock.seen) == 2))
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(exit_status(relay, 10), 0)
        self.assertEqual(relay.log_lines(), [
            b"draining on SIGTERM: new connections refused, requests in progress have up to 1.2s",
            b"drained: 2 requests still in progress after 1.2s cut off"])
        for caller in (wx, robot):
            caller.join(5)
            self.assertEqual(caller.answer, b"")

    def test_an_idle_process_exits_at_once_and_hang_up_keeps_its_default(self):
        cases = [
            (signal.SIGTERM, 0, [DRAINING, DRAINED]),
            (signal.SIGINT, 0, [DRAINING.replace(b"SIGTERM", b"SIGINT"), DRAINED]),
            (signal.SIGHUP, -signal.SIGHUP, []),
        ]
        for number, status, lines in cases:
            with self.subTest(signal=number.name):
                relay = self.relay()
                relay.proc.send_signal(number)
                self.assertEqual(exit_status(relay, 5), status)
                self.assertEqual(relay.log_lines(), lines)


if __name__ == "__main__":
    unittest.main()
