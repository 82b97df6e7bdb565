"""The built binary: start-up, the answers of the HTTP server, and bad input."""

import os
import re
import resource
import socket
import time
import unittest

from relay_process import RefusingPort, RelayProcess, free_port, recv_all, run_to_exit

BANNER = re.compile(rb"^TARNOVA alert relay service[^\n]*\n")
OK_ANSWER = re.compile(rb"^HTTP/1\.1 200 OK\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} "
                       rb"\d\d:\d\d:\d\d GMT\r\n(Connection: close\r\n)?Content-Length: 0\r\n\r\n$")
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request")


def closed_chat_hosts(add_cleanup):
    """Chat deliveries go to a loopback port that refuses them, so nothing leaves the machine;
    `add_cleanup` frees the port once the test is done."""
    port = RefusingPort()
    add_cleanup(port.close)
    url = f"http://127.0.0.1:{port.port}"
    return url, {"SENDMSG_WECHAT_WORK_URL": url, "SENDMSG_DINGTALK_URL": url}


def split_answers(raw):
    """Splits a byte stream of HTTP answers (bodies framed by Content-Length) into answers."""
    answers = []
    while raw:
        head_end = raw.index(b"\r\n\r\n") + 4
        length = re.search(rb"Content-Length: (\d+)", raw[:head_end])
        end = head_end + (int(length.group(1)) if length else 0)
        answers.append(raw[:end])
        raw = raw[end:]
    return answers


class StartUp(unittest.TestCase):
    def test_banner_then_serving(self):
        port = free_port()
        with RelayProcess(f"msgPort={port // 100} {port % 100:02d}\r\n".encode()) as relay:
            relay.port = port  # spaces inside the value are removed
            relay.wait_listening()
            relay.wait_for(lambda: relay.stderr().endswith(b"\n"))
            self.assertRegex(relay.stderr(), BANNER)
            self.assertEqual(relay.stderr().count(b"\n"), 1)
            with socket.create_connection(("::1", port), timeout=5) as s:  # IPv6 too
                s.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(recv_all(s).startswith(b"HTTP/1.1 404 "))
            self.assertEqual(relay.stdout(), b"")

    def test_missing_file_exits_2_without_banner(self):
        result = run_to_exit(None)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         b"open ./config/application.properties: No such file or directory\n")
        self.assertEqual(result.stdout, b"")

    def test_a_value_that_would_be_cut_exits_2_without_banner(self):
        # The token does not fit the reader's 4096-byte line: it is not taken in part.
        result = run_to_exit(f"msgPort={free_port()}\nmsgToken={'t' * 5000}\n".encode())
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         b"msgToken: line longer than 4096 bytes (its value would be cut)\n")

    def test_listening_failures_exit_1_after_the_banner(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [
                (f"msgPort={port}\n", f"listen tcp :{port}: Address already in use"),
                ("msgPort=65536\n", "listen tcp :65536: invalid port"),
                ("msgPort=no-such-service\n", "listen tcp :no-such-service: unknown port"),
                ("msgPort=1:2\n", "listen tcp :1:2: address :1:2: too many colons"),
            ]
            for properties, error in cases:
                with self.subTest(properties=properties):
                    result = run_to_exit(properties.encode())
                    self.assertEqual(result.returncode, 1)
                    lines = result.stderr.split(b"\n")
                    self.assertRegex(lines[0] + b"\n", BANNER)
                    self.assertRegex(lines[1], rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                                     + re.escape(error.encode()) + rb"$")
                    self.assertEqual(lines[2:], [b""])
                    self.assertEqual(result.stdout, b"")

    def test_byte_order_mark_hides_a_first_line_port(self):
        # The mark belongs to the first key, so the service picks a port of its own.
        port = free_port()
        with RelayProcess(f"\ufeffmsgPort={port}\n".encode()) as relay:
            time.sleep(0.3)
            self.assertIsNone(relay.proc.poll())
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()


class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chat_hosts, env = closed_chat_hosts(cls.addClassCleanup)
        cls.relay = RelayProcess(extra_env=env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.__exit__(None, None, None)

    def exchange(self, raw):
        return self.relay.exchange(raw)

    def test_router_answers(self):
        cases = [
            (b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
             rb"^HTTP/1\.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             rb"X-Content-Type-Options: nosniff\r\nDate: [^\r]+\r\nContent-Length: 19\r\n\r\n"
             rb"404 page not found\n$"),
            (b"POST /wx/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", rb"^HTTP/1\.1 404 "),
            (b"GET //wx/./?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
             rb"^HTTP/1\.1 301 Moved Permanently\r\nLocation: /wx/\?a=b\r\n"),
            (b"GET /x/../mail?k=v HTTP/1.1\r\nHost: x\r\n\r\n", rb"^HTTP/1\.1 301 .*\r\nLocation: /mail\?k=v\r\n"),
            (b"POST /dingding?access_token=x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
             OK_ANSWER.pattern),
            (b"HEAD /wxjqr HTTP/1.1\r\nHost: x\r\n\r\n",
             rb"^HTTP/1\.1 200 OK\r\nDate: [^\r]+\r\n\r\n$"),
            (b"GARBAGE\r\n\r\n", rb"^HTTP/1\.1 400 Bad Request\r\n.*Connection: close\r\n"),
            (b"GET /wx%zz HTTP/1.1\r\nHost: x\r\n\r\n", rb"^HTTP/1\.1 400 Bad Request\r\n"),
            (b"GET /wx HTTP/1.1\r\nHost: x\r\n" + b"X-Flood: " + b"a" * 70000 + b"\r\n\r\n",
             rb"^HTTP/1\.1 431 Request Header Fields Too Large\r\n"),
        ]
        for request, answer in cases:
            with self.subTest(request=request[:40]):
                self.assertRegex(self.exchange(request), re.compile(answer, re.S))

    def test_keep_alive_pipelining_chunked_and_continue(self):
        requests = (
            b"POST /feishu HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnull"
            b"POST /mail HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"
            b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
            b"HEAD /wx HTTP/1.1\r\nHost: x\r\n\r\n"
            b"POST /wxjqr HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
        )
        before = len(self.relay.log_lines())
        answers = split_answers(self.exchange(requests))
        self.assertEqual(len(answers), 5)
        self.assertRegex(answers[0], OK_ANSWER)
        self.assertRegex(answers[1], OK_ANSWER)
        self.assertTrue(answers[2].startswith(b"HTTP/1.1 404 "))
        self.assertNotIn(b"Content-Length", answers[3])
        self.assertIn(b"Connection: close\r\n", answers[4])
        lines = self.relay.wait_for_log(before + 4, timeout=1)
        # "{}" on /mail: no host, so no certificate name, so no connection.
        self.assertEqual(lines[before:before + 3],
                         [b"message send error: POST: invalid URL (empty)",
                          b"tls: no server name to verify the certificate for",
                          b"params error: unexpected end of JSON input"])
        self.assertTrue(lines[before + 3].startswith(
            f"message send error: POST {self.chat_hosts}: ".encode()), lines[before + 3:])
        self.assertEqual(len(lines), before + 4)

        with self.relay.connect() as s:
            s.sendall(b"POST /dingding HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      b"Content-Length: 2\r\n\r\n")
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"{}")
            self.assertRegex(s.recv(1000), OK_ANSWER)

        answer = self.exchange(b"GET /wx HTTP/1.0\r\n\r\n")
        self.assertRegex(answer, OK_ANSWER)

    def lines_logged_by(self, exchange):
        """Runs exchange(); returns what the relay logged meanwhile. A GET to /wx afterwards logs
        a known line, so everything logged before it has arrived."""
        before = len(self.relay.log_lines())
        result = exchange()
        self.exchange(b"GET /wx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        marker = b"params error: unexpected end of JSON input"
        self.relay.wait_for(lambda: marker in self.relay.log_lines()[before:])
        lines = self.relay.log_lines()[before:]
        return result, lines[:lines.index(marker)]

    def test_ambiguous_body_framing_is_refused_and_the_rest_never_parsed(self):
        # Each body is a second request: a proxy that frames the body otherwise would see two.
        smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        length = str(len(smuggled)).encode()
        cases = [
            b"Transfer-Encoding: chunked, gzip",
            b"Transfer-Encoding: gzip",
            b"Transfer-Encoding: identity",
            b"Transfer-Encoding: chunked, chunked",
            b"Transfer-Encoding: \r\nContent-Length: " + length,
            b"Transfer-Encoding: gzip\r\nContent-Length: " + length,
            b"Content-Length: " + length + b"\r\nTransfer-Encoding: gzip",
            b"Content-Length: " + length + b"\r\nContent-Length: " + length,
            b"Content-Length: " + length + b", " + length,
            b"Content-Length: 0\r\nContent-Length: " + length,
        ]
        for framing in cases:
            with self.subTest(framing=framing):
                request = b"POST /dingding HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" + smuggled
                answer, lines = self.lines_logged_by(lambda: self.exchange(request))
                self.assertEqual(answer, BAD_REQUEST)  # and nothing for the smuggled request
                self.assertEqual(lines, [])  # no handler ran

    def test_chunk_extensions_and_trailers_are_bounded(self):
        head = b"POST /dingding HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        trailer_line = b"X-Trailer: " + b"t" * 100 + b"\r\n"
        delivered = [f"message send error: POST {self.chat_hosts}: ".encode()]
        cases = [
            # (what follows the header, the answer, the start of each line the handler logged)
            (b"2;name=value;quoted=\"a b\"\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", OK_ANSWER,
             delivered),
            (b"1;" + b"e" * 200_000, BAD_REQUEST, []),
            (b"1;e=" + b"e" * 70_000 + b"\r\n{\r\n0\r\n\r\n", BAD_REQUEST, []),
            (b"2\r\n{}\r\n0\r\n" + trailer_line * 2000, BAD_REQUEST, []),
            (b"2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * 200_000, BAD_REQUEST, []),
        ]
        for rest, answer, logged in cases:
            with self.subTest(rest=rest[:30]):
                got, lines = self.lines_logged_by(lambda: self.send_ignoring_reset(head + rest))
                if isinstance(answer, re.Pattern):
                    self.assertRegex(got, answer)
                else:
                    self.assertEqual(got, answer)
                self.assertEqual(len(lines), len(logged), lines)
                for line, start in zip(lines, logged):
                    self.assertTrue(line.startswith(start), line)

    def send_ignoring_reset(self, raw):
        """Sends raw bytes on a new connection and returns the answer; the relay may stop reading
        once it has refused the request, so sending can fail."""
        with self.relay.connect() as s:
            try:
                s.sendall(raw)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return recv_all(s)

    def test_get_without_body_reaches_the_handler(self):
        before = len(self.relay.log_lines())
        self.assertRegex(self.exchange(b"GET /wx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                         OK_ANSWER)
        lines = self.relay.wait_for_log(before + 1)
        self.assertEqual(lines[before:], [b"params error: unexpected end of JSON input"])

    def test_bad_bodies_get_the_empty_answer_and_a_params_error(self):
        cases = [
            (b"not json", b"params error: invalid character 'o' in literal null at offset 1"),
            (b'{"content":"a"} {}', b"params error: invalid character '{' after top-level value at offset 16"),
            (b"[]", b"params error: cannot decode array into a request record at offset 0: an object is expected"),
        ]
        for body, line in cases:
            with self.subTest(body=body):
                before = len(self.relay.log_lines())
                self.assertRegex(self.relay.post("/dingding", body), OK_ANSWER)
                self.assertEqual(self.relay.wait_for_log(before + 1)[before:], [line])

    def test_huge_body_is_refused_and_the_connection_closed(self):
        before = len(self.relay.log_lines())
        with self.relay.connect() as s:
            s.sendall(b"POST /mail HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n")
            try:
                s.sendall(b"x" * 5_000_000)
            except OSError:
                pass  # the server may stop reading once the limit is passed
            answer = recv_all(s)
        self.assertRegex(answer, rb"^HTTP/1\.1 200 OK\r\nDate: [^\r]+\r\nConnection: close\r\n"
                                 rb"Content-Length: 0\r\n\r\n$")
        self.assertEqual(self.relay.wait_for_log(before + 1)[before:],
                         [b"params error: request body larger than 4194304 bytes; not read"])

    def test_a_client_leaving_mid_body_harms_no_one(self):
        before = len(self.relay.log_lines())
        with self.relay.connect() as s:
            s.sendall(b"POST /dingding HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"con")
        self.assertEqual(self.relay.wait_for_log(before + 1)[before:],
                         [b"params error: unexpected end of JSON input"])
        self.assertRegex(self.relay.post("/dingding", b"{}"), OK_ANSWER)

    def test_a_thousand_idle_connections_do_not_block_others(self):
        idle = [self.relay.connect() for _ in range(1000)]
        try:
            idle[0].sendall(b"POST /wx HTTP/1.1\r\nHost: x\r\nContent-Length: 1")  # stuck mid-header
            self.assertRegex(self.relay.post("/dingding", b"{}", timeout=5), OK_ANSWER)
        finally:
            for s in idle:
                s.close()
        self.assertIsNone(self.relay.proc.poll())


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class OutOfDescriptors(unittest.TestCase):
    def test_serving_goes_on_without_spinning_once_descriptors_free_up(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        chat_hosts, env = closed_chat_hosts(self.addCleanup)
        with RelayProcess(preexec_fn=limit, extra_env=env) as relay:
            clients = [relay.connect() for _ in range(100)]  # more than the relay can hold
            try:
                self.assertTrue(relay.wait_for(lambda: any(
                    b"accept error: Too many open files" in line for line in relay.log_lines())))
                before = cpu_seconds(relay.proc.pid)
                time.sleep(2)
                self.assertLess(cpu_seconds(relay.proc.pid) - before, 1.0)  # backing off, not spinning
            finally:
                for s in clients:
                    s.close()
            self.assertRegex(relay.post("/dingding", b"{}", timeout=10), OK_ANSWER)
            self.assertIsNone(relay.proc.poll())
            # Accepting what the closed clients left queued can run out again after the delivery,
            # so the delivery line need not be the last one.
            relay.wait_for(lambda: any(line.startswith(b"message send") for line in relay.log_lines()))
            lines = relay.log_lines()
            delivery = next(line for line in lines if line.startswith(b"message send"))
            accept_errors = [line for line in lines if line is not delivery]
            for line in accept_errors:
                self.assertRegex(line, rb"^accept error: Too many open files; retrying in \d+ms$")
            self.assertTrue(delivery.startswith(f"message send error: POST {chat_hosts}: ".encode()))


if __name__ == "__main__":
    unittest.main()
