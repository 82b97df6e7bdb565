#!/usr/bin/env python3
"""Alert storms against robots that keep their service's documented limits in real time
(tests/support/rate_limited_robots.py: DingTalk 20 a minute and a 10-minute block after a
refusal, WeChat Work group robots 20 a minute, Feishu 5 a second and 100 a minute): 1,000
alerts in 10 s to one robot of each, with pacing on and off. Prints one Markdown table: alerts
in, messages the robot took and refused, alert texts delivered (and how many more than once),
the time from the first alert to the last delivery, and the slowest caller's answer.

Usage: bench/storm.py [RELAY_BINARY]  (build/bench/sendMsg by default; about 90 s)"""

import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
os.environ["SENDMSG_BIN"] = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    ROOT, "build", "bench", "sendMsg")

from mock_chat import MockChatService  # noqa: E402
from rate_limited_robots import RateLimitedRobots  # noqa: E402
from relay_process import RelayProcess, wait_for_port  # noqa: E402
from robot_texts import dingtalk_texts, feishu_texts, wechat_robot_texts  # noqa: E402
from storm import storm  # noqa: E402

ALERTS = 1000
SECONDS = 10

SERVICES = [  # robots' service, route, the robot's id, its path at the service, texts of a body
    ("dingtalk", "/dingding", "storm-ding", "/robot/send", dingtalk_texts),
    ("wechat_robot", "/wxjqr", "storm-key", "/cgi-bin/webhook/send", wechat_robot_texts),
    ("feishu", "/feishu", "storm-hook", "/open-apis/bot/v2/hook/storm-hook", feishu_texts),
]


def request_body(service, robot_id, text, mock):
    if service == "feishu":
        webhook = mock.base_url() + "/open-apis/bot/v2/hook/" + robot_id
        return json.dumps({"webhook": webhook, "title": "", "content": text}).encode()
    return json.dumps({"access_token": robot_id, "content": text}).encode()


def run(service, route, robot_id, path, texts_of_body, pacing):
    mock = MockChatService()
    robots = RateLimitedRobots(service)
    mock.reply(path, robots)
    base = mock.base_url()
    properties = b"pacing=on\n" if pacing else b""
    relay = RelayProcess(extra_properties=properties, extra_env={
        "SENDMSG_DINGTALK_URL": base, "SENDMSG_WECHAT_WORK_URL": base})
    try:
        wait_for_port(relay.port)
        texts = [f"alert {i:04d} on db-{i % 7}" for i in range(ALERTS)]
        started = time.monotonic()
        answers = storm(relay.port, [(route, request_body(service, robot_id, t, mock))
                                     for t in texts], seconds=SECONDS)
        robot = robots.robot(robot_id)
        delivered = [t for _, body in robot.taken for t in texts_of_body(body)]
        last = max((t for t, _ in robot.taken), default=started) - started
        return (f"| {route} | {'on' if pacing else 'off'} | {ALERTS} | {len(robot.taken)} | "
                f"{len(robot.refused)} | {len(set(delivered) & set(texts))} | "
                f"{len(delivered) - len(set(delivered))} | {last:.1f} s | "
                f"{max(a.latency for a in answers):.1f} s |")
    finally:
        relay.stop()
        mock.close()


def main():
    print(f"## Storms: {ALERTS} alerts in {SECONDS} s to one robot, its limits kept in real time")
    print()
    print("| route | pacing | alerts in | messages taken | messages refused | texts delivered |"
          " delivered twice | first alert to last delivery | slowest answer |")
    print("|---|---|---|---|---|---|---|---|---|")
    for service in SERVICES:
        for pacing in (True, False):
            print(run(*service, pacing), flush=True)


if __name__ == "__main__":
    main()
