"""The real Alertmanager as the sender: alerts posted to its API reach strict robot mocks through
the Alertmanager routes, its retry on a 503 delivers a firing alert exactly once, and resolving
the alert sends the resolved message. Each robot's URL, which carries its credentials, is the
webhook's "url": Debian 12's Alertmanager (0.25) has no "url_file" for webhooks yet."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from datetime import datetime, timedelta, timezone

from chat_fixtures import LogAudit
from mock_chat import FEISHU_OK, MockChatService, Reply, dingtalk_robot, feishu_robot
from relay_process import free_port, wait_for, wait_for_port

ALERTMANAGER = "/usr/bin/prometheus-alertmanager"

audit = LogAudit()
DING_TOKEN = audit.secret("TOKENding77c1")
DING_SECRET = audit.secret("SECding40e2")
ROBOT_KEY = audit.secret("KEY-robot-a9d0")
HOOK_ID = audit.secret("hook-feishu-33f8")
FEISHU_SECRET = audit.secret("SECfeishu61b5")
HOOK_PATH = f"/open-apis/bot/v2/hook/{HOOK_ID}"

# Receivers by the "robot" label; short waits so that a group is sent within a second or two.
CONFIG = """
route:
  receiver: dingtalk
  group_by: [alertname]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
  routes:
    - matchers: ['robot="wxjqr"']
      receiver: wxjqr
    - matchers: ['robot="feishu"']
      receiver: feishu
receivers:
{receivers}
"""
RECEIVER = """  - name: {name}
    webhook_configs:
      - url: '{url}'
        send_resolved: true
"""


def tearDownModule():
    audit.check_no_leaks()


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")


class FailingFirst:
    """A robot that answers the first `failures` calls with 500, then as `robot` does; records
    what each call was answered."""

    def __init__(self, robot, failures):
        self.robot = robot
        self.failures = failures
        self.answered = []  # (status, message body as JSON)
        self.lock = threading.Lock()

    def __call__(self, request):
        body = json.loads(request.body)  # a body that is not JSON fails the test here
        with self.lock:
            if self.failures > 0:
                self.failures -= 1
                self.answered.append((500, body))
                return Reply(status=500, body=b"upstream busy")
        reply = self.robot(request)
        with self.lock:
            self.answered.append((reply.status, body, reply.body))
        return reply

    def delivered(self):
        """The messages the robot took."""
        with self.lock:
            return [entry[1] for entry in self.answered
                    if len(entry) == 3 and json.loads(entry[2]).get("errcode", 0) == 0
                    and json.loads(entry[2]).get("code", 0) == 0]


@unittest.skipUnless(os.access(ALERTMANAGER, os.X_OK), "prometheus-alertmanager is not installed")
class RealAlertmanager(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = audit.watch(MockChatService())
        base = cls.mock.base_url()
        cls.relay = audit.relay(SENDMSG_DINGTALK_URL=base, SENDMSG_WECHAT_WORK_URL=base,
                                SENDMSG_FEISHU_URL=base)
        cls.relay.__enter__()
        cls.workdir = tempfile.mkdtemp(prefix="sendmsg-alertmanager-")
        relay = f"http://127.0.0.1:{cls.relay.port}"
        urls = {
            "dingtalk": f"{relay}/alertmanager/dingding?access_token={DING_TOKEN}"
                        f"&secret={DING_SECRET}&at=13800000000",
            "wxjqr": f"{relay}/alertmanager/wxjqr?access_token={ROBOT_KEY}",
            "feishu": f"{relay}/alertmanager/feishu?hook={HOOK_ID}&secret={FEISHU_SECRET}",
        }
        receivers = "".join(RECEIVER.format(name=name, url=url) for name, url in urls.items())
        config = os.path.join(cls.workdir, "alertmanager.yml")
        with open(config, "w") as f:
            f.write(CONFIG.format(receivers=receivers))
        cls.port = free_port()
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.log = open(os.path.join(cls.workdir, "alertmanager.log"), "wb")
        cls.addClassCleanup(cls.log.close)
        cls.alertmanager = subprocess.Popen(
            [ALERTMANAGER, f"--config.file={config}",
             f"--storage.path={os.path.join(cls.workdir, 'data')}",
             f"--web.listen-address=127.0.0.1:{cls.port}", "--cluster.listen-address="],
            stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT)
        cls.addClassCleanup(cls.alertmanager.wait, timeout=10)
        cls.addClassCleanup(cls.alertmanager.kill)
        try:
            wait_for_port(cls.port, timeout=20)
        except RuntimeError:
            with open(os.path.join(cls.workdir, "alertmanager.log"), "rb") as f:
                raise RuntimeError(f.read().decode(errors="replace")) from None

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.mock.close()

    def post_alert(self, labels, ends=None):
        alert = {"labels": labels, "annotations": {"summary": f"{labels['alertname']} on db-1"},
                 "startsAt": iso(self.started)}
        if ends is not None:
            alert["endsAt"] = iso(ends)
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/v2/alerts",
                                         data=json.dumps([alert]).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)

    def fire_and_resolve(self, robot, labels, text_of):
        """Fires the alert, waits for its message, resolves it, waits for the resolved one;
        returns both message texts."""
        self.started = datetime.now(timezone.utc) - timedelta(seconds=1)
        self.post_alert(labels)
        self.assertTrue(wait_for(lambda: len(robot.delivered()) >= 1, timeout=30),
                        robot.answered)
        self.post_alert(labels, ends=datetime.now(timezone.utc))
        self.assertTrue(wait_for(lambda: len(robot.delivered()) >= 2, timeout=30),
                        robot.answered)
        return [text_of(body) for body in robot.delivered()]

    def test_dingtalk_signed_retried_on_503_and_delivered_once_then_resolved(self):
        robot = FailingFirst(dingtalk_robot(DING_SECRET), failures=2)
        self.mock.reply("/robot/send", robot)
        firing, resolved = self.fire_and_resolve(
            robot, {"alertname": "DiskFull", "instance": "db-1:9100", "severity": "critical"},
            lambda body: body["markdown"]["text"])
        self.assertTrue(firing.startswith("### [FIRING:1] DiskFull"), firing)
        self.assertIn("DiskFull on db-1", firing)
        self.assertIn("@13800000000", firing)
        self.assertTrue(resolved.startswith("### [RESOLVED:1] DiskFull"), resolved)
        statuses = [entry[0] for entry in robot.answered]
        # Two refused tries, the delivery, the resolved message: nothing sent twice.
        self.assertEqual(statuses, [500, 500, 200, 200], robot.answered)
        time.sleep(2)  # two more group intervals: Alertmanager has nothing left to send
        self.assertEqual(len(robot.answered), 4, robot.answered)

    def test_wechat_robot_firing_then_resolved(self):
        robot = FailingFirst(lambda request: Reply(), failures=0)
        self.mock.reply("/cgi-bin/webhook/send", robot)
        firing, resolved = self.fire_and_resolve(
            robot, {"alertname": "QueueStuck", "robot": "wxjqr"},
            lambda body: body["markdown"]["content"])
        self.assertTrue(firing.startswith("### [FIRING:1] QueueStuck"), firing)
        self.assertTrue(resolved.startswith("### [RESOLVED:1] QueueStuck"), resolved)

    def test_feishu_signed_card_firing_then_resolved(self):
        robot = FailingFirst(feishu_robot(FEISHU_SECRET), failures=1)
        self.mock.reply(HOOK_PATH, robot)
        firing, resolved = self.fire_and_resolve(
            robot, {"alertname": "CertExpiring", "robot": "feishu"},
            lambda body: body["card"]["header"])
        self.assertEqual(firing["template"], "red")
        self.assertEqual(firing["title"]["content"], "[FIRING:1] CertExpiring")
        self.assertEqual(resolved["template"], "green")
        self.assertEqual(resolved["title"]["content"], "[RESOLVED:1] CertExpiring")


if __name__ == "__main__":
    unittest.main()
