"""Two relays behind nginx, configured by the shipped example: alerts spread over both, and one
relay stopped with SIGTERM in the middle of a run loses no alert, answers none with an error and
delivers none twice."""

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
from relay_process import RelayProcess, free_port, wait_for_port

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "nginx-upstream.conf")
ALERTS = 300
CLIENTS = 6
STOP_AFTER = 100  # answered alerts before the first relay is stopped
RESULT = b"message send result: "


def nginx_config(directory, listen_port, relay_ports):
    """The shipped example with this test's ports, inside a minimal main configuration."""
    with open(EXAMPLE) as f:
        example = f.read()
    ports = iter(relay_ports)
    example, servers = re.subn(r"server \S+:8080", lambda _: f"server 127.0.0.1:{next(ports)}",
                               example)
    example, listens = re.subn(r"listen 8080;", f"listen 127.0.0.1:{listen_port};", example)
    assert (servers, listens) == (2, 1), "the example no longer has two servers and one listen"
    temp = " ".join(f"{kind}_temp_path {directory}/{kind};"
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"daemon off;\nworker_processes 1;\npid {directory}/nginx.pid;\n"
            f"error_log {directory}/error.log info;\nevents {{ worker_connections 1024; }}\n"
            f"http {{\n access_log off;\n {temp}\n{example}\n}}\n")


class LoadBalancer(unittest.TestCase):
    def setUp(self):
        self.mock = MockChatService()
        self.addCleanup(self.mock.close)
        # Each alert is held a moment: some are in the first relay's hands when it stops.
        self.mock.reply("/robot/send", Reply(head_delay=0.1))
        self.relays = [RelayProcess(env=clean_env(SENDMSG_DINGTALK_URL=self.mock.base_url()))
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


if __name__ == "__main__":
    unittest.main()
