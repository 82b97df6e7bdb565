"""Two relays behind nginx, configured by the shipped example: alerts spread over both, and one
relay stopped with SIGTERM in the middle of a run loses no alert, answers none with an error and
delivers none twice; not even a mail to a slow server that the stopped relay was sending. With
pacing on and half of each budget to each relay, a storm to one robot spread over both keeps the
robot within its limit."""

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
from smtp_server import ScriptedSmtpServer, trust_test_ca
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


def start_nginx(test, relays):
    """nginx with the shipped example in front of the relays; returns its port."""
    directory = tempfile.mkdtemp(prefix="sendmsg-nginx-")
    test.addCleanup(shutil.rmtree, directory, True)
    port = free_port()
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w") as f:
        f.write(nginx_config(directory, port, [r.port for r in relays]))
    nginx = subprocess.Popen(["nginx", "-p", directory, "-c", config, "-e",
                              os.path.join(directory, "error.log")], stdin=subprocess.DEVNULL)
    test.addCleanup(nginx.wait, 10)
    test.addCleanup(nginx.terminate)
    wait_for_port(port)
    return port


def start_relays(test, count, extra_properties=b"", **env):
    relays = [RelayProcess(env=clean_env(**env), extra_properties=extra_properties)
              for _ in range(count)]
    for relay in relays:
        test.addCleanup(relay.stop)
        relay.wait_listening()
    return relays


def connected_to(pid, port):
    """Whether the process has a TCP connection to the given port on loopback (from /proc)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if int(fields[2].split(":")[1], 16) == port and fields[9] in inodes:
                    return True
    return False


class LoadBalancer(unittest.TestCase):
    def setUp(self):
        self.mock = MockChatService()
        self.addCleanup(self.mock.close)
        # Each alert is held a moment: some are in the first relay's hands when it stops.
        self.mock.reply("/robot/send", Reply(head_delay=0.1))
        self.relays = start_relays(self, 2, SENDMSG_DINGTALK_URL=self.mock.base_url())
        self.port = start_nginx(self, self.relays)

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


class SlowMailThroughAStop(unittest.TestCase):
    """A mail to a server that takes 25 s over each of its last steps, and the relay sending it
    stopped with SIGTERM just after the DATA command. Time is scaled by 0.1 (the drain's 60 s are
    6 s, a mail's 45 s in all are 4.5 s, each step's 30 s are 3 s). The mail's own limit ends it,
    with its message already sent, before the drain's limit would cut its connection off: nginx
    gets the answer and tries no other relay, so the mail arrives once."""

    def test_the_mail_arrives_once_and_the_caller_gets_one_answer(self):
        delays = {"DATA": 2.5, ".": 2.5, "QUIT": 2.5}
        with ScriptedSmtpServer(implicit_tls=True, delays=delays) as server:
            relays = start_relays(self, 2, SENDMSG_TEST_INBOUND_TIME_SCALE="0.1", **trust_test_ca())
            port = start_nginx(self, relays)
            body = json.dumps({"smtpHost": "127.0.0.1", "smtpPort": str(server.port),
                               "smtpUsername": "alerts@example.com", "smtpPassword": "pw",
                               "smtpToUser": "ops@example.com", "content": "disk full"}).encode()
            answers = []

            def caller():
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                try:
                    connection.request("POST", "/mail", body=body)
                    answer = connection.getresponse()
                    answers.append((answer.status, answer.read()))
                except (OSError, http.client.HTTPException) as error:
                    answers.append(repr(error))
                finally:
                    connection.close()

            thread = threading.Thread(target=caller)
            thread.start()
            self.assertTrue(relays[0].wait_for(
                lambda: server.conversations and b"DATA\r\n" in server.conversations[0].received))
            sending = next(r for r in relays if connected_to(r.proc.pid, server.port))
            sending.proc.send_signal(signal.SIGTERM)
            thread.join(timeout=60)
            self.assertEqual(sending.proc.wait(timeout=20), 0)

            # Had nginx sent the mail to the other relay too, the answer would have waited for it.
            self.assertEqual(answers, [(200, b"")])
            self.assertEqual(sum(c.messages for c in server.conversations), 1)
            self.assertEqual(len(server.conversations), 1)
            self.assertEqual(sending.log_lines()[1:], [
                b"smtp: timed out waiting for a reply (the whole mail's 4500 ms limit)",
                b"drained: all requests answered"])


class PacedBehindLoadBalancer(unittest.TestCase):
    """A storm to one DingTalk robot (20 a minute, scaled to a second) through nginx, which
    spreads it over two relays that each keep to half the robot's budget (pacingShare=0.5)."""

    SCALE = 60

    def test_the_robot_never_sees_more_than_its_limit(self):
        mock = MockChatService()
        self.addCleanup(mock.close)
        robots = RateLimitedRobots("dingtalk", self.SCALE)
        mock.reply("/robot/send", robots)
        relays = start_relays(self, 2, extra_properties=b"pacing=on\npacingShare=0.5\n",
                              SENDMSG_DINGTALK_URL=mock.base_url(),
                              SENDMSG_TEST_PACING_TIME_SCALE=str(self.SCALE))
        port = start_nginx(self, relays)
        texts = [f"alert {i:03d}" for i in range(300)]
        requests = [("/dingding", json.dumps({"access_token": "balanced", "content": t}).encode())
                    for t in texts]
        answers = storm(port, requests, seconds=5)
        self.assertEqual({a.status for a in answers}, {200})
        robot = robots.robot("balanced")
        self.assertEqual(robot.refused, [])
        self.assertLessEqual(robots.most_within("balanced")[0], 20)
        delivered = []
        for _, body in robot.taken:
            content = json.loads(body)["text"]["content"]
            parts = content.split("\n\n")
            delivered += parts[1:] if re.fullmatch(r"\d+ alerts", parts[0]) else [content]
        self.assertEqual(sorted(delivered), texts)
        for relay in relays:  # both took part
            self.assertTrue(any(line.startswith(RESULT) for line in relay.log_lines()))


if __name__ == "__main__":
    unittest.main()
