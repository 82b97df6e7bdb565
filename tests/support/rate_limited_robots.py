"""Chat robots that enforce their service's rate limits the way the service does, as answers for
MockChatService.reply. Each counts the messages it took per robot in sliding windows, refuses the
rest with the service's own answer (or, for WeChat Work applications, drops them without a word),
and keeps a DingTalk robot refused for its block after one refusal. Window lengths and the block
are divided by `time_scale`, so that a test runs in seconds what the services count in minutes
(the relay gets the same factor through SENDMSG_TEST_PACING_TIME_SCALE).

Every message is recorded per robot with the moment it was taken or refused, its body, and
whether its body is valid JSON: a test checks that nothing was lost, nothing came twice, and no
window was exceeded."""

import bisect
import json
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import parse_qs

from mock_chat import FEISHU_OK, Reply

DINGTALK_TOO_FAST = b'{"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"}'
WECHAT_TOO_FAST = b'{"errcode":45009,"errmsg":"api freq out of limit"}'
FEISHU_TOO_FAST = b'{"code":11232,"msg":"frequency limited psm[lark.oapi.app_platform_runtime]"}'
OK = b'{"errcode":0,"errmsg":"ok"}'

# What each service documents: (messages, seconds) per sliding window, and the block after a
# refusal (DingTalk only).
LIMITS = {
    "dingtalk": ([(20, 60)], 600),
    "wechat_robot": ([(20, 60)], 0),
    "feishu": ([(5, 1), (100, 60)], 0),
    "wechat_app": ([(30, 60), (1000, 3600)], 0),
}


@dataclass
class Robot:
    taken: list = field(default_factory=list)      # (monotonic time, body) of messages taken
    refused: list = field(default_factory=list)    # (monotonic time, body) refused or dropped
    blocked_until: float = 0.0
    not_json: int = 0


class RateLimitedRobots:
    """One service's robots. `service` is a key of LIMITS; call it with a Request for the answer."""

    def __init__(self, service, time_scale=1.0):
        windows, block = LIMITS[service]
        self.service = service
        self.windows = [(count, seconds / time_scale) for count, seconds in windows]
        self.block = block / time_scale
        self.robots = {}
        self._lock = threading.Lock()

    def __call__(self, request):
        now = time.monotonic()
        robot_id = self._robot_of(request)
        with self._lock:
            robot = self.robots.setdefault(robot_id, Robot())
            if self.service != "wechat_robot" and not _is_json(request.body):
                robot.not_json += 1
            refused = now < robot.blocked_until or any(
                self._within(robot, now, seconds) >= count for count, seconds in self.windows)
            if refused:
                robot.refused.append((now, request.body))
                if self.service == "dingtalk":
                    robot.blocked_until = max(robot.blocked_until, now + self.block)
            else:
                robot.taken.append((now, request.body))
        if not refused:
            return Reply(body=FEISHU_OK if self.service == "feishu" else OK)
        return Reply(body={"dingtalk": DINGTALK_TOO_FAST, "wechat_robot": WECHAT_TOO_FAST,
                           "feishu": FEISHU_TOO_FAST, "wechat_app": OK}[self.service])

    def robot(self, robot_id):
        with self._lock:
            return self.robots.get(robot_id, Robot())

    def most_within(self, robot_id):
        """Per window, the most messages the robot took within any stretch of its length."""
        with self._lock:
            times = [t for t, _ in self.robots.get(robot_id, Robot()).taken]
        most = []
        for _, seconds in self.windows:
            best, first = 0, 0
            for last, t in enumerate(times):
                while t - times[first] >= seconds:
                    first += 1
                best = max(best, last - first + 1)
            most.append(best)
        return most

    def _within(self, robot, now, seconds):
        times = [t for t, _ in robot.taken]
        return len(times) - bisect.bisect_right(times, now - seconds)

    def _robot_of(self, request):
        query = parse_qs(request.target.partition(b"?")[2].decode(), keep_blank_values=True)
        if self.service == "dingtalk":
            return query.get("access_token", [""])[0]
        if self.service == "wechat_robot":
            return query.get("key", [""])[0]
        if self.service == "feishu":
            return request.path.rstrip(b"/").rpartition(b"/")[2].decode()
        try:  # an application message: the agent, whichever token it came with
            return str(json.loads(request.body).get("agentid"))
        except (ValueError, AttributeError):
            return ""


def _is_json(body):
    try:
        json.loads(body)
        return True
    except ValueError:
        return False
