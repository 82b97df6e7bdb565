"""Two relays behind nginx, configured by the shipped example: alerts spread over both, and one
relay stopped with SIGTERM in the middle of a run loses no alert, answers none with an error and
delivers none twice. With pacing on and half of each budget to each relay, a storm to one robot
spread over both keeps the robot within its limit."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from chat_fixtures import clean_env
from mock_chat import MockChatService, Reply
from rate_limited_robots import RateLimitedRobots
from relay_process import RelayProcess, free_port, wait_for_port
from storm import storm

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "nginx-upstream.conf")
ALERTS = 300
CLIENTS = 6
STOP_AFTER = 100  # answered alerts before the first relay is stopped
RESULT = b"message send result: "


def nginx_config(directory, listen_port, relay_ports):
    """The shipped example with this test's ports, inside a minimal main configuration."""
    with open(EXAMPLE) as f:
        example = f.read()
    # Each upstream lists the two relays, in the same order.
    ports = iter(relay_ports * 2)
    example, servers = re.subn(r"server \S+:8080", lambda _: f"server 127.0.0.1:{next(ports)}",
                               example)
    example, listens = re.subn(r"listen 8080;", f"listen 127.0.0.1:{listen_port};", example)
    assert (servers, listens) == (4, 1), "the example no longer has two upstreams and one listen"
    temp = " ".join(f"{kind}_temp_path {directory}/{kind};"
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"daemon off;\nworker_processes 1;\npid {directory}/nginx.pid;\n"
            f"error_log {directory}/error.log info;\nevents {{ worker_connections 1024; }}\n"
            f"http {{\n access_log off;\n {temp}\n{example}\n}}\n")


class Relays:
    """Two relays and nginx in front of them, as the shipped example sets them up."""

    def start_behind_nginx(self, answer, extra_properties=b"", **env):
        self.mock = MockChatService()
        self.addCleanup(self.mock.close)
        self.mock.reply("/robot/send", answer)
        self.relays = [RelayProcess(env=clean_env(SENDMSG_DINGTALK_URL=self.mock.base_url(), **env),
                                    extra_properties=extra_properties)
                       for _ in range(2)]
        for relay in self.relays:
            self.addCleanup(relay.stop)
            relay.wait_listening()

        directory = tempfile.mkdtemp(prefix="sendmsg-nginx-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.port = free_port()
        config = os.path.join(directory, "nginx.conf")
        with open(config, "w") as f:
            f.write(nginx_config(directory, self.port, [r.port for r in self.relays]))
        self.nginx = subprocess.Popen(["nginx", "-p", directory, "-c", config, "-e",
                                       os.path.join(directory, "error.log")],
                                      stdin=subprocess.DEVNULL)
        self.addCleanup(self.nginx.wait, 10)
        self.addCleanup(self.nginx.terminate)
        wait_for_port(self.port)


class LoadBalancer(Relays, unittest.TestCase):
    def setUp(self):
        # Each alert is held a moment: some are in the first relay's hands when it stops.
        self.start_behind_nginx(Reply(head_delay=0.1))

    def test_a_relay_stopped_mid_run_loses_nothing(self):
        answers = {}
        lock = threading.Lock()
        next_alert = iter(range(ALERTS))
        stop_now = threading.Event()

        def client():
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            for i in iter(lambda: next(next_alert, None), None):
                body = json.dumps({"access_token": "lb", "content": f"alert {i}"}).encode()
                try:
                    connection.request("POST", "/dingding", body=body)
                    answer = connection.getresponse()
                    result = (answer.status, answer.read())
                except (OSError, http.client.HTTPException) as error:
                    result = repr(error)
                    connection.close()
                with lock:
                    answers[i] = result
                    if len(answers) == STOP_AFTER:
                        stop_now.set()
            connection.close()

        clients = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        self.assertTrue(stop_now.wait(60))
        first = self.relays[0]
        first.proc.send_signal(signal.SIGTERM)
        for c in clients:
            c.join(timeout=90)

        failed = {i: a for i, a in answers.items() if a != (200, b"")}
        self.assertEqual((len(answers), failed), (ALERTS, {}))
        delivered = sorted(json.loads(r.body)["text"]["content"] for r in self.mock.requests)
        self.assertEqual(delivered, sorted(f"alert {i}" for i in range(ALERTS)))  # each once

        self.assertEqual(first.proc.wait(timeout=70), 0)
        # Log lines reach the test through reader threads, which may still be behind the answers.
        def results_per_relay():
            return [sum(line.startswith(RESULT) for line in r.log_lines()) for r in self.relays]
        self.relays[1].wait_for(lambda: sum(results_per_relay()) >= ALERTS)
        handled = results_per_relay()
        self.assertEqual(sum(handled), ALERTS)
        self.assertGreater(handled[0], 0)
        self.assertGreater(handled[1], handled[0])  # the second took over


class PacedBehindLoadBalancer(Relays, unittest.TestCase):
    """A storm to one DingTalk robot (20 a minute, scaled to a second) through nginx, which
    spreads it over two relays that each keep to half the robot's budget (pacingShare=0.5)."""

    SCALE = 60

    def setUp(self):
        self.robots = RateLimitedRobots("dingtalk", self.SCALE)
        self.start_behind_nginx(self.robots, extra_properties=b"pacing=on\npacingShare=0.5\n",
                                SENDMSG_TEST_PACING_TIME_SCALE=str(self.SCALE))

    def test_the_robot_never_sees_more_than_its_limit(self):
        texts = [f"alert {i:03d}" for i in range(300)]
        requests = [("/dingding", json.dumps({"access_token": "balanced", "content": t}).encode())
                    for t in texts]
        answers = storm(self.port, requests, seconds=5)
        self.assertEqual({a.status for a in answers}, {200})
        robot = self.robots.robot("balanced")
        self.assertEqual(robot.refused, [])
        self.assertLessEqual(self.robots.most_within("balanced")[0], 20)
        delivered = []
        for _, body in robot.taken:
            content = json.loads(body)["text"]["content"]
            parts = content.split("\n\n")
            delivered += parts[1:] if re.fullmatch(r"\d+ alerts", parts[0]) else [content]
        self.assertEqual(sorted(delivered), texts)
        # Both relays took part.
        for relay in self.relays:
            self.assertTrue(any(line.startswith(RESULT) for line in relay.log_lines()))


if __name__ == "__main__":
    unittest.main()
