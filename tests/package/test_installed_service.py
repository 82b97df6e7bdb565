"""The installed package in a booted Debian 12 container: the unit's sandbox lets the relay deliver
over HTTPS, through a proxy and by mail, rates as it should, restarts only when that can help, and
stops without losing the alerts it holds.

tests/package/run.sh boots the container and runs this module with SENDMSG_CONTAINER_PID (its
init process) and SENDMSG_CONTAINER_ROOT (its root directory on the host). The container shares
the host's network: the relay and the mock services meet on the loopback.
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import smtp_server
from connect_proxy import ConnectProxy
from mock_chat import OK_BODY, MockChatService, Reply
from relay_process import accepts, wait_for

CONTAINER_PID = os.environ.get("SENDMSG_CONTAINER_PID", "")
CONTAINER_ROOT = os.environ.get("SENDMSG_CONTAINER_ROOT", "")
BANNER = "TARNOVA alert relay service: "
CONFIG = "etc/sendmsg/config/application.properties"
DROP_IN = "etc/systemd/system/sendmsg.service.d/test.conf"
SYSTEM_ROOTS_DROP_IN = "etc/systemd/system/sendmsg.service.d/system-roots.conf"
SYSTEM_CA = "usr/local/share/ca-certificates/sendmsg-test.crt"
CA_INSIDE = "/etc/sendmsg/test-ca.pem"  # outside /tmp and /home, which the unit hides
RESULT_OK = "message send result: " + OK_BODY.decode()
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def inside(*command, check=True, timeout=90):
    """Runs a command in the container; returns its standard output."""
    done = subprocess.run(["nsenter", "--target", CONTAINER_PID, "--all", *command],
                          capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} exited {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout


def unit_state(*properties):
    text = inside("systemctl", "show", "sendmsg", "-p", ",".join(properties))
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def relay_log():
    """The relay's log lines in the journal, without their own time stamps."""
    text = inside("journalctl", "-u", "sendmsg", "-o", "cat", "--no-pager")
    return [LOG_LINE.sub("", line) for line in text.splitlines() if LOG_LINE.match(line)]


def journal():
    return inside("journalctl", "-u", "sendmsg", "-o", "cat", "--no-pager").splitlines()


def free_privileged_port():
    """A port below 1024 that nothing on this host listens on: only CAP_NET_BIND_SERVICE lets the
    unit's dynamic user take it."""
    for port in range(1023, 900, -1):
        with socket.socket(socket.AF_INET6) as s:
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below 1024")


def write_file(relative, text):
    path = os.path.join(CONTAINER_ROOT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


def setUpModule():
    global certs, direct, tunneled, proxy, smtp, port
    certs = smtp_server.certificates()  # the one test CA of every TLS peer here
    cert = lambda name: (os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    direct = MockChatService(tls=cert("good"))          # DingTalk, on 127.0.0.1: never proxied
    tunneled = MockChatService(tls=cert("chat_hosts"))  # WeChat Work's own host name, via the proxy
    proxy = ConnectProxy(tunneled.port)
    smtp = smtp_server.ScriptedSmtpServer(implicit_tls=True)
    port = free_privileged_port()

    shutil.copy(os.path.join(certs, "ca.pem"), os.path.join(CONTAINER_ROOT, CA_INSIDE.lstrip("/")))
    write_file(CONFIG, f"msgPort={port}\n")  # as an operator edits the conffile
    write_file(DROP_IN, "[Service]\n"
               f"Environment=SSL_CERT_FILE={CA_INSIDE}\n"
               f"Environment=HTTPS_PROXY={proxy.url}\n"
               f"Environment=SENDMSG_DINGTALK_URL={direct.base_url()}\n")
    inside("systemctl", "daemon-reload")
    # Enabled, as an operator would: this also keeps the stopped unit's exit status to be seen.
    inside("systemctl", "enable", "sendmsg")
    start_service()


def tearDownModule():
    inside("systemctl", "disable", "--now", "sendmsg", check=False)
    for service in (smtp, proxy, tunneled, direct):
        service.close()


def listening():
    return accepts(port)


def start_service(action="start"):
    """Starts or restarts the unit, and waits until the relay listens."""
    inside("systemctl", action, "sendmsg")
    if not wait_for(listening, 20):
        raise AssertionError("the relay does not listen:\n" + "\n".join(journal()[-20:]))


def reload_and_restart():
    inside("systemctl", "daemon-reload")
    start_service("restart")


def post(path, body):
    """POSTs an alert to the relay in the container; returns (status, answer body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", path, body=json.dumps(body).encode(),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


class InstalledService(unittest.TestCase):
    def setUp(self):
        if not listening():
            start_service()

    def test_unit_runs_sandboxed_with_a_good_rating(self):
        self.assertTrue(any(line.startswith(BANNER) for line in journal()), journal())
        self.assertEqual(inside("systemd-analyze", "verify", "sendmsg.service"), "")

        rating = inside("systemd-analyze", "security", "--no-pager", "sendmsg.service")
        figure = re.search(r"Overall exposure level for sendmsg\.service: (\d+\.\d+)", rating)
        print(f"\nsystemd-analyze security: {figure.group(0)}", file=sys.stderr)
        self.assertLessEqual(float(figure.group(1)), 2.0, rating)

        # A dynamic user, not root, holding just the one capability it was given.
        pid = unit_state("MainPID")["MainPID"]
        status = dict(line.split(":\t", 1)
                      for line in inside("cat", f"/proc/{pid}/status").splitlines())
        self.assertNotEqual(status["Uid"].split()[0], "0")
        self.assertEqual(int(status["CapEff"], 16), 1 << 10)  # CAP_NET_BIND_SERVICE

    def test_deliveries_through_the_sandbox(self):
        cases = [
            ("HTTPS to a chat service, trusting SSL_CERT_FILE's test CA", "/dingding",
             {"access_token": "ding-token", "content": "disk full"},
             lambda: [r.target for r in direct.take_requests()],
             [b"/robot/send?access_token=ding-token"]),
            ("WeChat Work's own host through the HTTPS_PROXY tunnel", "/wxjqr",
             {"access_token": "robot-key", "content": "disk full"},
             lambda: [(proxy.targets()[-1:], r.target) for r in tunneled.take_requests()],
             [([b"qyapi.weixin.qq.com:443"], b"/cgi-bin/webhook/send?key=robot-key")]),
            ("a mail over TLS", "/mail",
             {"smtpHost": "127.0.0.1", "smtpPort": str(smtp.port), "smtpUsername": "relay@test",
              "smtpPassword": "pw", "smtpToUser": "ops@test", "content": "disk full"},
             lambda: [(c.tls_from is not None, b"disk full" in c.received)
                      for c in [smtp.conversation(0)]],
             [(True, True)]),
        ]
        for name, route, body, received, expected in cases:
            with self.subTest(name):
                logged = len(relay_log())
                self.assertEqual(post(route, body), (200, b""))
                self.assertTrue(wait_for(lambda: received() == expected, 10), received())
                expected_log = [] if route == "/mail" else [RESULT_OK]  # a sent mail logs nothing
                wait_for(lambda: len(relay_log()) > logged, 2)
                self.assertEqual(relay_log()[logged:], expected_log)
        self.assertEqual(direct.violations + tunneled.violations + proxy.violations, [])

    def test_the_system_trust_store_inside_the_sandbox(self):
        """Without SSL_CERT_FILE, an operator's CA counts once it is in the system's roots."""
        write_file(SYSTEM_ROOTS_DROP_IN, "[Service]\nUnsetEnvironment=SSL_CERT_FILE\n")
        self.addCleanup(reload_and_restart)
        self.addCleanup(os.remove, os.path.join(CONTAINER_ROOT, SYSTEM_ROOTS_DROP_IN))
        system_ca = os.path.join(CONTAINER_ROOT, SYSTEM_CA)
        self.addCleanup(inside, "update-ca-certificates", "--fresh")
        self.addCleanup(lambda: os.path.exists(system_ca) and os.remove(system_ca))
        for name, in_store, logged_line in [
            ("not in the store: refused", False, "message send error: "),
            ("added to the store", True, RESULT_OK),
        ]:
            with self.subTest(name):
                if in_store:
                    shutil.copy(os.path.join(certs, "ca.pem"), system_ca)
                    inside("update-ca-certificates")
                reload_and_restart()
                logged = len(relay_log())
                self.assertEqual(post("/dingding", {"access_token": "t", "content": "roots"}),
                                 (200, b""))
                self.assertTrue(wait_for(lambda: len(relay_log()) > logged, 10))
                self.assertTrue(relay_log()[logged].startswith(logged_line), relay_log()[logged:])

    def test_restarts_only_when_that_can_help(self):
        config = os.path.join(CONTAINER_ROOT, CONFIG)
        cases = [
            ("a crash: back after RestartSec",
             lambda: inside("systemctl", "kill", "-s", "SIGKILL", "sendmsg"), lambda: None,
             {"ActiveState": "active", "NRestarts": "1"}),
            ("an unreadable configuration (exit status 2): failed for good, no restart loop",
             lambda: (os.rename(config, config + ".away"),
                      inside("systemctl", "restart", "sendmsg", check=False)),
             lambda: os.rename(config + ".away", config),
             {"ActiveState": "failed", "NRestarts": "0", "ExecMainStatus": "2"}),
        ]
        for name, act, undo, expected in cases:
            with self.subTest(name):
                inside("systemctl", "restart", "sendmsg")
                self.assertTrue(wait_for(listening, 20))
                try:
                    act()
                    time.sleep(3)  # three times RestartSec
                    self.assertTrue(wait_for(lambda: unit_state(*expected) == expected, 10),
                                    unit_state(*expected))
                finally:
                    undo()
                    inside("systemctl", "reset-failed", "sendmsg", check=False)

    def test_stop_finishes_the_alerts_it_holds(self):
        held = 20
        direct.reply("/robot/send", Reply(head_delay=3.0))
        self.addCleanup(direct.reply, "/robot/send", Reply())
        direct.take_requests()
        logged = len(relay_log())
        answers = []

        def send(i):
            try:
                answers.append(post("/dingding", {"access_token": f"held-{i}", "content": "held"}))
            except OSError as error:
                answers.append(repr(error))
        senders = [threading.Thread(target=send, args=(i,)) for i in range(held)]
        for sender in senders:
            sender.start()
        self.assertTrue(wait_for(lambda: len(direct.requests) == held, 10))  # all of them held

        inside("systemctl", "stop", "sendmsg", timeout=120)
        for sender in senders:
            sender.join(timeout=30)

        self.assertEqual(answers, [(200, b"")] * held)
        targets = sorted(r.target for r in direct.take_requests())
        self.assertEqual(targets, sorted(f"/robot/send?access_token=held-{i}".encode()
                                         for i in range(held)))
        self.assertEqual(unit_state("ActiveState", "Result", "ExecMainCode", "ExecMainStatus"),
                         {"ActiveState": "inactive", "Result": "success",
                          "ExecMainCode": "1", "ExecMainStatus": "0"})  # exited, status 0
        results = [line for line in relay_log()[logged:] if line.startswith("message send")]
        self.assertEqual(results, [RESULT_OK] * held)


if __name__ == "__main__":
    unittest.main()
