"""Alert storms through the chat routes with pacing on (pacing=on; the Alertmanager routes are
paced by default), against robots that enforce their service's rate limits as the services do
(tests/support/rate_limited_robots.py).

The services count minutes; SENDMSG_TEST_PACING_TIME_SCALE (a test-only variable) divides the
windows and pauses the relay keeps to by a factor, and the robots here divide theirs by the same,
so a storm runs in seconds. The wait bound (pacingWait) is the callers' time and is not scaled."""

import json
import os
import re
import time
import unittest

from admin_client import scrape
from chat_fixtures import LogAudit, clean_env
from mock_chat import OK_BODY, MockChatService, Reply, dingtalk_robot
from rate_limited_robots import DINGTALK_TOO_FAST, RateLimitedRobots
from relay_process import free_port, wait_for_port
from robot_texts import dingtalk_texts, feishu_texts, wechat_robot_texts
from storm import storm

audit = LogAudit()
SCALE = 60        # DingTalk and WeChat Work: 20 per second, a 10 s block
FEISHU_SCALE = 10  # Feishu: 5 per 100 ms and 100 per 6 s
WAIT = 30          # the default wait bound, seconds


def relay_for(mock, scale, pacing=True, extra=b""):
    """The relay, with its admin listener on relay.admin_port."""
    admin_port = free_port()
    properties = (b"pacing=on\n" if pacing else b"") + extra + f"adminPort={admin_port}\n".encode()
    base = mock.base_url()
    relay = audit.relay(extra_properties=properties, SENDMSG_DINGTALK_URL=base,
                        SENDMSG_WECHAT_WORK_URL=base,
                        SENDMSG_TEST_PACING_TIME_SCALE=str(scale))
    relay.__enter__()
    relay.admin_port = admin_port
    wait_for_port(admin_port)
    return relay


def pacing_figures(relay, route):
    """The pacing samples of one route, by metric name (and reason)."""
    figures = {}
    for (name, labels), value in scrape(relay.admin_port).items():
        labels = dict(labels)
        if name.startswith("sendmsg_pacing_") and labels.get("route") == route:
            figures[name + (f":{labels['reason']}" if "reason" in labels else "")] = value
    return figures


def tearDownModule():
    audit.check_no_leaks()


class Storms(unittest.TestCase):
    """1,000 alerts in 10 s to one robot of each service: with pacing on, every text arrives
    exactly once and the robot never refuses; with it off, the robot refuses most of them."""

    def run_storm(self, service, scale, path, body_of, texts_of_message, robot_id, pacing=True):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots(service, scale)
        mock.reply(robot_path(service, robot_id), robots)
        relay = relay_for(mock, scale, pacing)
        self.addCleanup(relay.stop)
        texts = [f"alert {i:04d} on db-{i % 7}" for i in range(1000)]
        answers = storm(relay.port, [(path, body_of(text)) for text in texts], seconds=10)
        self.assertEqual({a.status for a in answers}, {200})
        robot = robots.robot(robot_id)
        delivered = [t for _, body in robot.taken for t in texts_of_message(body)]
        return relay, robots, robot, answers, texts, delivered

    def check_paced(self, relay, robots, robot, answers, texts, delivered, robot_id, route,
                    texts_of_message):
        self.assertEqual(robot.refused, [])
        self.assertEqual(robot.not_json, 0)
        self.assertEqual(sorted(delivered), texts)  # each exactly once
        for (count, _), most in zip(robots.windows, robots.most_within(robot_id)):
            self.assertLessEqual(most, count)
        self.assertLessEqual(max(a.latency for a in answers), WAIT)
        # Merged: far fewer messages than alerts.
        self.assertLess(len(robot.taken), len(texts) / 2)
        self.assertFalse([line for line in relay.log_lines() if b"send error" in line])
        # The metrics count the merges: every alert went alone or in one merged message.
        merged = [len(texts_of_message(body)) for _, body in robot.taken]
        merged = [count for count in merged if count > 1]
        figures = pacing_figures(relay, route)
        self.assertEqual(figures, {
            "sendmsg_pacing_alerts_waiting": 0,
            "sendmsg_pacing_merged_messages_total": len(merged),
            "sendmsg_pacing_merged_alerts_total": sum(merged),
            "sendmsg_pacing_alerts_not_sent_total:wait": 0,
            "sendmsg_pacing_alerts_not_sent_total:refused": 0,
            "sendmsg_pacing_rate_limit_answers_total": 0})

    def test_dingtalk(self):
        body = lambda text: json.dumps({"access_token": "storm-ding", "content": text}).encode()
        paced = self.run_storm("dingtalk", SCALE, "/dingding", body, dingtalk_texts, "storm-ding")
        self.check_paced(*paced, "storm-ding", "/dingding", dingtalk_texts)

        relay, _, robot, _, texts, delivered = self.run_storm(
            "dingtalk", SCALE, "/dingding", body, dingtalk_texts, "storm-ding", pacing=False)
        # Without pacing: 20 go, then the robot is blocked, and the rest are lost.
        self.assertLess(len(delivered), 100)
        self.assertEqual(len(delivered) + len(robot.refused), len(texts))
        # The last lines may still be on their way through the pipe when the last answer is in.
        refusals = lambda: [line for line in relay.log_lines() if b'"errcode":130101' in line]
        relay.wait_for(lambda: len(refusals()) >= len(robot.refused))
        self.assertEqual(len(refusals()), len(robot.refused))
        self.assertEqual(pacing_figures(relay, "/dingding"), {})  # none shown with pacing off

    def test_wechat_robot(self):
        body = lambda text: json.dumps({"access_token": "storm-key", "content": text}).encode()
        paced = self.run_storm("wechat_robot", SCALE, "/wxjqr", body, wechat_robot_texts,
                               "storm-key")
        self.check_paced(*paced, "storm-key", "/wxjqr", wechat_robot_texts)

        _, _, robot, _, texts, delivered = self.run_storm(
            "wechat_robot", SCALE, "/wxjqr", body, wechat_robot_texts, "storm-key", pacing=False)
        self.assertGreater(len(robot.refused), len(texts) / 2)
        self.assertEqual(len(delivered) + len(robot.refused), len(texts))

    def test_feishu(self):
        # Both of its windows hold: 5 per 100 ms and 100 per 6 s.
        self.check_paced(*self.run_feishu(pacing=True), "storm-hook", "/feishu", feishu_texts)
        _, _, robot, _, texts, delivered = self.run_feishu(pacing=False)
        self.assertGreater(len(robot.refused), len(texts) / 2)
        self.assertEqual(len(delivered) + len(robot.refused), len(texts))

    def run_feishu(self, pacing):
        # The webhook names the mock, so the bodies are made once it listens.
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("feishu", FEISHU_SCALE)
        mock.reply(robot_path("feishu", "storm-hook"), robots)
        relay = relay_for(mock, FEISHU_SCALE, pacing)
        self.addCleanup(relay.stop)
        webhook = mock.base_url() + robot_path("feishu", "storm-hook")
        texts = [f"alert {i:04d} on db-{i % 7}" for i in range(1000)]
        requests = [("/feishu", json.dumps({"webhook": webhook, "title": "", "content": t}).encode())
                    for t in texts]
        answers = storm(relay.port, requests, seconds=10)
        self.assertEqual({a.status for a in answers}, {200})
        robot = robots.robot("storm-hook")
        delivered = [t for _, body in robot.taken for t in feishu_texts(body)]
        return relay, robots, robot, answers, texts, delivered


def robot_path(service, robot_id):
    return {"dingtalk": "/robot/send", "wechat_robot": "/cgi-bin/webhook/send",
            "feishu": f"/open-apis/bot/v2/hook/{robot_id}"}[service]


class ManyRobots(unittest.TestCase):
    """10,000 robots with an alert each, all at once: none waits, none is merged, and memory
    stays within the relay's bound."""

    def test_ten_thousand_robots(self):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("dingtalk", SCALE)
        mock.reply("/robot/send", robots)
        relay = relay_for(mock, SCALE)
        self.addCleanup(relay.stop)
        requests = [("/dingding", json.dumps({"access_token": f"robot-{i}",
                                              "content": f"alert of robot {i}"}).encode())
                    for i in range(10_000)]
        answers = storm(relay.port, requests, concurrency=500)
        self.assertEqual({a.status for a in answers}, {200})
        for i in range(10_000):
            taken = robots.robot(f"robot-{i}").taken
            self.assertEqual([dingtalk_texts(body) for _, body in taken], [[f"alert of robot {i}"]])
        self.assertLess(max(a.latency for a in answers), 5)
        if os.environ.get("SENDMSG_TEST_SANITIZED"):
            return  # shadow memory and quarantine say nothing of the relay's own bound
        with open(f"/proc/{relay.proc.pid}/status") as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        self.assertLess(peak, 200 * 1024)


class SharedRobot(unittest.TestCase):
    """Another sender uses the robot too: the relay's message is refused with 130101, the robot
    is left alone for its block, and then every alert goes exactly once."""

    def test_refused_messages_go_again_after_the_block(self):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("dingtalk", SCALE)
        mock.reply("/robot/send", robots)
        relay = relay_for(mock, SCALE)
        self.addCleanup(relay.stop)
        # The other sender spends the robot's window.
        other = [("/robot/send?access_token=shared", json.dumps({"text": i}).encode())
                 for i in range(20)]
        self.assertEqual({a.status for a in storm(mock.port, other)}, {200})
        texts = [f"alert {i:02d}" for i in range(50)]
        body = lambda text: json.dumps({"access_token": "shared", "content": text}).encode()
        answers = storm(relay.port, [("/dingding", body(t)) for t in texts], seconds=2)
        self.assertEqual({a.status for a in answers}, {200})
        robot = robots.robot("shared")
        delivered = [t for _, b in robot.taken[20:] for t in dingtalk_texts(b)]
        self.assertEqual(sorted(delivered), texts)
        # Messages already on their way when the first was refused are refused too (how many
        # depends on the machine's speed); nothing goes to the robot within its 10 s block.
        refused = len(robot.refused)
        self.assertGreaterEqual(refused, 1)
        first = robot.refused[0][0]
        self.assertLess(max(t for t, _ in robot.refused) - first, 5, robot.refused)
        lines = relay.log_lines()
        pause = [line for line in lines if line.startswith(b"pacing: DingTalk robot ")]
        self.assertEqual(len(pause), 2, lines)
        self.assertRegex(pause[0], rb"^pacing: DingTalk robot [0-9a-f]{8} refused a message for "
                                   rb"its rate limit; nothing goes to it for 10 s$")
        self.assertRegex(pause[1], rb"^pacing: DingTalk robot [0-9a-f]{8} may be sent to again$")
        self.assertLess(max(a.latency for a in answers), WAIT)
        self.assertEqual(pacing_figures(relay, "/dingding")[
            "sendmsg_pacing_rate_limit_answers_total"], refused)


def slow_second_message(case):
    """A DingTalk mock whose robots take the second message 3 s to answer, and the robots."""
    mock = audit.watch(MockChatService())
    case.addCleanup(mock.close)
    robots = RateLimitedRobots("dingtalk", SCALE)

    def slow_second(request):
        if len(mock.seen) == 2:
            time.sleep(3)
        return robots(request)
    mock.reply("/robot/send", slow_second)
    return mock, robots


class Bounds(unittest.TestCase):
    """What waits is bounded: an alert not sent within pacingWait is answered and logged as a
    failed send and never sent later; one beyond pacingRobotAlerts is refused at once."""

    def test_an_alert_not_sent_within_its_wait_fails(self):
        mock, robots = slow_second_message(self)
        # One message per 0.5 s: one alert goes at once, the other 0.5 s later in a message that
        # takes 3 s; the third comes meanwhile, waits behind it, and its 2 s run out.
        relay = relay_for(mock, SCALE, extra=b"pacingWait=2\npacingDingtalk=2/60\n")
        self.addCleanup(relay.stop)
        body = lambda text: json.dumps({"access_token": "bounded", "content": text}).encode()
        requests = [("/dingding", body("first"), 0.0), ("/dingding", body("second"), 0.0),
                    ("/dingding", body("late"), 0.7)]
        answers = storm(relay.port, requests)
        self.assertEqual({a.status for a in answers}, {200})
        # Answered at its 2 s bound, with a margin for a loaded machine: not with a later message.
        self.assertGreater(answers[-1].latency, 1.5)
        self.assertLess(answers[-1].latency, 3.5)
        time.sleep(1.5)  # the slow message has been answered: the late alert never follows
        delivered = [t for _, b in robots.robot("bounded").taken for t in dingtalk_texts(b)]
        self.assertEqual(sorted(delivered), ["first", "second"])
        errors = [line for line in relay.log_lines() if line.startswith(b"message send error: ")]
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], rb"^message send error: DingTalk robot [0-9a-f]{8} at its "
                                    rb"rate limit \(2 messages per 1 s\): not sent within the "
                                    rb"2 s wait$")
        self.assertEqual(pacing_figures(relay, "/dingding")[
            "sendmsg_pacing_alerts_not_sent_total:wait"], 1)

    def test_an_alert_beyond_the_robots_queue_is_refused_at_once(self):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("dingtalk", SCALE)
        mock.reply("/robot/send", robots)
        relay = relay_for(mock, SCALE, extra=b"pacingRobotAlerts=5\n")
        self.addCleanup(relay.stop)
        body = lambda i: json.dumps({"access_token": "queue", "content": f"alert {i}"}).encode()
        answers = storm(relay.port, [("/dingding", body(i)) for i in range(40)], seconds=0.05)
        self.assertEqual({a.status for a in answers}, {200})
        refused = [line for line in relay.log_lines() if line.startswith(b"message send error: ")]
        self.assertTrue(refused)
        for line in refused:
            self.assertRegex(line, rb"^message send error: DingTalk robot [0-9a-f]{8} at its rate "
                                   rb"limit \(20 messages per 1 s\): 5 alerts already wait for it$")
        delivered = [t for _, b in robots.robot("queue").taken for t in dingtalk_texts(b)]
        self.assertEqual(len(delivered) + len(refused), 40)
        self.assertEqual(len(set(delivered)), len(delivered))
        figures = pacing_figures(relay, "/dingding")
        self.assertEqual(figures["sendmsg_pacing_alerts_not_sent_total:refused"], len(refused))
        self.assertEqual(figures["sendmsg_pacing_alerts_not_sent_total:wait"], 0)


def webhook(group, alerts=2):
    """An Alertmanager webhook of `alerts` alerts, each with a summary of its own."""
    return json.dumps({
        "version": "4", "receiver": "storm", "status": "firing", "groupKey": f"{{}}:{{g=\"{group}\"}}",
        "groupLabels": {"alertname": "Storm"}, "commonLabels": {"alertname": "Storm"},
        "commonAnnotations": {}, "externalURL": "http://alertmanager.example:9093",
        "truncatedAlerts": 0,
        "alerts": [{"status": "firing",
                    "labels": {"alertname": "Storm", "instance": f"db-{group}:9100",
                               "severity": "critical"},
                    "annotations": {"summary": f"storm alert {group:04d}-{k} \"quoted\" *bold*"},
                    "startsAt": "2026-12-16T10:15:14Z", "endsAt": "0001-01-01T00:00:00Z",
                    "generatorURL": "http://prometheus.example:9090/graph?g0.expr=up",
                    "fingerprint": f"{group:012x}{k:04x}"} for k in range(alerts)],
    }).encode()


def storm_alerts(body):
    """The storm alerts a DingTalk markdown message carries."""
    return re.findall(r"storm alert \d{4}-\d", json.loads(body)["markdown"]["text"])


class AlertmanagerRoutes(unittest.TestCase):
    """The Alertmanager routes are paced with no setting: a storm of webhooks to one signed
    DingTalk robot merges them and loses none; a webhook not sent within the wait bound, or whose
    robot is left alone for its block, is answered 503 with Retry-After so that its sender tries
    again; a webhook alone goes exactly as without pacing."""

    SECRET = "SECstorm5e21"

    def signed_robot(self, robots):
        """The rate-limited robots, behind DingTalk's check of the signature."""
        check = dingtalk_robot(self.SECRET)

        def answer(request):
            reply = check(request)
            return robots(request) if reply.body == OK_BODY else reply
        return answer

    def test_a_storm_of_webhooks_to_one_robot_loses_no_alert(self):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("dingtalk", SCALE)
        mock.reply("/robot/send", self.signed_robot(robots))
        relay = relay_for(mock, SCALE, pacing=False)
        self.addCleanup(relay.stop)
        path = f"/alertmanager/dingding?access_token=storm-ding&secret={self.SECRET}"
        answers = storm(relay.port, [(path, webhook(i)) for i in range(300)], seconds=5)
        self.assertEqual({a.status for a in answers}, {200})
        self.assertLessEqual(max(a.latency for a in answers), WAIT)
        robot = robots.robot("storm-ding")
        self.assertEqual(robot.refused, [])
        self.assertEqual(robot.not_json, 0)
        delivered = [alert for _, body in robot.taken for alert in storm_alerts(body)]
        self.assertEqual(sorted(delivered), [f"storm alert {i:04d}-{k}"
                                             for i in range(300) for k in range(2)])
        for (count, _), most in zip(robots.windows, robots.most_within("storm-ding")):
            self.assertLessEqual(most, count)
        # Merged: a count line heads each message of several webhooks.
        self.assertLess(len(robot.taken), 300 / 2)
        merged = [body for _, body in robot.taken if len(storm_alerts(body)) > 2]
        for body in merged:
            text = json.loads(body)["markdown"]["text"]
            self.assertIn(f"{len(storm_alerts(body))} alerts", text.split("\n", 1)[0])
        self.assertFalse([line for line in relay.log_lines() if b"send error" in line])
        figures = pacing_figures(relay, "/alertmanager/dingding")
        self.assertEqual(figures["sendmsg_pacing_merged_messages_total"], len(merged))
        self.assertEqual(figures["sendmsg_pacing_alerts_not_sent_total:wait"], 0)
        self.assertEqual(figures["sendmsg_pacing_rate_limit_answers_total"], 0)

    def test_a_webhook_not_sent_within_its_wait_is_503(self):
        mock, robots = slow_second_message(self)
        # As the first routes' wait bound test: the third waits behind a slow message.
        relay = relay_for(mock, SCALE, pacing=False, extra=b"pacingWait=2\npacingDingtalk=2/60\n")
        self.addCleanup(relay.stop)
        path = "/alertmanager/dingding?access_token=bounded"
        answers = storm(relay.port, [(path, webhook(1), 0.0), (path, webhook(2), 0.0),
                                     (path, webhook(3), 0.7)])
        self.assertEqual([a.status for a in answers], [200, 200, 503])
        self.assertIn(b"\r\nRetry-After: 60\r\n", answers[-1].head)
        self.assertEqual(json.loads(answers[-1].body),
                         {"error": "the robot's rate limit left no room in time"})
        self.assertGreater(answers[-1].latency, 1.5)
        time.sleep(1.5)  # the slow message has been answered: the late webhook never follows
        delivered = [a for _, b in robots.robot("bounded").taken for a in storm_alerts(b)]
        self.assertEqual(sorted(delivered), ["storm alert 0001-0", "storm alert 0001-1",
                                             "storm alert 0002-0", "storm alert 0002-1"])
        errors = [line for line in relay.log_lines() if line.startswith(b"message send error: ")]
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], rb"^message send error: DingTalk robot [0-9a-f]{8} at its "
                                    rb"rate limit \(2 messages per 1 s\): not sent within the "
                                    rb"2 s wait$")

    def test_a_robot_left_alone_for_its_block_is_503_at_once(self):
        mock = audit.watch(MockChatService())
        self.addCleanup(mock.close)
        mock.reply("/robot/send", Reply(body=DINGTALK_TOO_FAST))
        # Scaled, the block (10 s) must still outlast the wait, as its 10 minutes do in service.
        relay = relay_for(mock, SCALE, pacing=False, extra=b"pacingWait=5\n")
        self.addCleanup(relay.stop)
        path = "/alertmanager/dingding?access_token=blocked"
        # One after the other: the second comes once the first's refusal began the block.
        answers = [storm(relay.port, [(path, webhook(i))])[0] for i in range(2)]
        self.assertEqual([a.status for a in answers], [503, 503])
        for answer in answers:
            self.assertIn(b"\r\nRetry-After: 60\r\n", answer.head)
        self.assertLess(max(a.latency for a in answers), 2)
        self.assertEqual(len(mock.take_requests()), 1)  # the block holds the second back
        relay.wait_for(lambda: len([l for l in relay.log_lines() if b"send error" in l]) == 2)
        lines = [line for line in relay.log_lines() if not line.startswith(b"message send result")]
        self.assertRegex(lines[0], rb"^pacing: DingTalk robot [0-9a-f]{8} refused a message for "
                                   rb"its rate limit; nothing goes to it for 10 s$")
        for line in lines[1:]:
            self.assertRegex(line, rb"^message send error: DingTalk robot [0-9a-f]{8} at its rate "
                                   rb"limit \(20 messages per 1 s\): nothing can be sent to it "
                                   rb"for 1?\d s more$")

    def test_a_webhook_alone_goes_as_without_pacing(self):
        bodies = {}
        for paced in (True, False):
            mock = audit.watch(MockChatService())
            self.addCleanup(mock.close)
            mock.reply("/robot/send", dingtalk_robot(self.SECRET))
            relay = relay_for(mock, SCALE, pacing=False,
                              extra=b"" if paced else b"pacingAlertmanager=off\n")
            self.addCleanup(relay.stop)
            answers = storm(relay.port, [
                (f"/alertmanager/dingding?access_token=alone&secret={self.SECRET}&at=13800000000",
                 webhook(7, alerts=3)),
                ("/alertmanager/wxjqr?access_token=alone-key", webhook(8))])
            self.assertEqual([a.status for a in answers], [200, 200])
            bodies[paced] = sorted(request.body for request in mock.take_requests())
            self.assertEqual(bool(pacing_figures(relay, "/alertmanager/dingding")), paced)
        self.assertEqual(bodies[True], bodies[False])


if __name__ == "__main__":
    unittest.main()
