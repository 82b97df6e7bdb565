"""Shared pieces of the chat relay end-to-end tests: the test CA, a clean environment, calling the
relay and collecting what it logged, and the audit that no log line gives away a secret."""

import os
import shutil
import subprocess
import tempfile
import threading

from relay_process import RelayProcess

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
_STRIPPED_PREFIXES = ("SENDMSG_", "SSL_CERT_")
_STRIPPED_NAMES = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}


def make_test_ca():
    """A fresh test CA and its server certificates; returns the directory (remove it when done)."""
    directory = tempfile.mkdtemp(prefix="sendmsg-ca-")
    subprocess.run(["bash", os.path.join(SUPPORT_DIR, "make_test_ca.sh"), directory], check=True)
    return directory


def clean_env(**extra):
    """The process environment without proxy, CA or chat host settings, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(_STRIPPED_PREFIXES) and k.lower() not in _STRIPPED_NAMES}
    env.update(extra)
    return env


class LogAudit:
    """Every relay a test module starts, and every secret and outbound request target it used:
    at the end no log line may hold any of them."""

    def __init__(self):
        self.relays = []
        self.secrets = set()
        self.mocks = []

    def relay(self, preexec_fn=None, extra_properties=b"", **env):
        relay = RelayProcess(env=clean_env(**env), preexec_fn=preexec_fn,
                             extra_properties=extra_properties)
        self.relays.append(relay)
        return relay

    def secret(self, text):
        self.secrets.add(text.encode() if isinstance(text, str) else text)
        return text

    def watch(self, mock):
        self.mocks.append(mock)
        return mock

    def leaks(self):
        forbidden = set(self.secrets)
        for mock in self.mocks:
            for request in mock.seen:
                forbidden.add(request.target)
                if len(request.path) > 1:
                    forbidden.add(request.path)
                if b"?" in request.target:
                    forbidden.add(request.target.split(b"?", 1)[1])
        lines = [line for relay in self.relays for line in relay.log_lines()]
        return [(text, line) for line in lines for text in forbidden if text and text in line]

    def check_no_leaks(self):
        """For a module's tearDownModule: fails if any log line gave a secret away."""
        leaks = self.leaks()
        if leaks:
            raise AssertionError(f"log lines give away paths, queries or secrets: {leaks}")


def call(testcase, relay, path, body, lines=1):
    """POSTs body (bytes) to the relay and checks the empty 200 answer; returns the log lines
    written since, once there are at least `lines` of them."""
    before = len(relay.log_lines())
    answer = relay.post(path, body)
    testcase.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
    testcase.assertIn(b"\r\nContent-Length: 0\r\n", answer)
    # The handler has logged before the answer went out; standard error is read in the background.
    relay.wait_for(lambda: len(relay.log_lines()) >= before + lines, timeout=5)
    return relay.log_lines()[before:]


def calls_at_once(testcase, relay, path, bodies):
    """POSTs each body on a connection of its own, all at once, each checked as by `call`;
    returns the relay's log lines once there is one for each (the last may trail the answers)."""
    threads = [threading.Thread(target=call, args=(testcase, relay, path, body))
               for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return relay.wait_for_log(len(bodies), timeout=5)


def remove_dir(directory):
    shutil.rmtree(directory, ignore_errors=True)
