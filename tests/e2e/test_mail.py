"""The "/mail" route end to end: the built relay delivering to a scripted SMTP server.

Each case asserts every byte the relay sent on the SMTP connection, that the strict server found
nothing wrong with them, and the exact log lines.
"""

import base64
import json
import re
import unittest

from relay_process import RelayProcess
from smtp_server import (CLOSE, ENDLESS, ScriptedSmtpServer, ehlo, port25_lock,
                         trust_test_ca)

USER = "alerts@example.com"
PASSWORD = "s3cret pw"
SUBJECT = "TARNOVA监控系统告警".encode()
OK_ANSWER = re.compile(rb"^HTTP/1\.1 200 OK\r\n")
SENTINEL = b"params error: unexpected end of JSON input"

EHLO = b"EHLO localhost\r\n"
HELO = b"HELO localhost\r\n"
STARTTLS = b"STARTTLS\r\n"
DATA = b"DATA\r\n"
QUIT = b"QUIT\r\n"
CANCEL = b"*\r\n"
MAIL = f"MAIL FROM:<{USER}>\r\n".encode()
MAIL_8BIT = f"MAIL FROM:<{USER}> BODY=8BITMIME\r\n".encode()
RCPT = b"RCPT TO:<ops@example.com>\r\n"
ADDRESS_REFUSED = b'smtp: an address must not contain "<", ">" or control characters'


def auth(user=USER, password=PASSWORD):
    credentials = b"\0" + user.encode() + b"\0" + password.encode()
    return b"AUTH PLAIN " + base64.b64encode(credentials) + b"\r\n"


AUTH = auth()


class Message:
    """Stands for the message in a list of expected parts; `sent` is what the content becomes
    on the wire (dot-stuffed, line ends made CR LF), the end mark included."""

    def __init__(self, sent=b"disk full\r\n.\r\n"):
        self.sent = sent


def tls_headers(fields, start):
    headers = [b"From:<" + fields["smtpUsername"].encode() + b">\r\n",
               b"To:" + fields["smtpToUser"].encode() + b"\r\n",
               b"Subject:" + SUBJECT + b"\r\n",
               b"Content-Type:text/html;charset=UTF-8\r\n"]
    return b"".join(headers[start:] + headers[:start])


def plain_headers(fields):
    return (b"From:<" + fields["smtpUsername"].encode() + b">\r\nTo:" +
            fields["smtpToUser"].encode() + b"\r\nSubject: " + SUBJECT + b"\r\n")


def expected_conversations(parts, fields, tls):
    """Every byte string the client may have sent: one per order of the TLS header lines."""
    header_choices = [tls_headers(fields, start) for start in range(4)] if tls \
        else [plain_headers(fields)]
    return [b"".join(headers + b"\r\n" + p.sent if isinstance(p, Message) else p
                     for p in parts) for headers in header_choices]


class MailRouteTest(unittest.TestCase):
    """One relay for the class, trusting the test CA only."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess(extra_env=trust_test_ca()).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.relay.__exit__(None, None, None)

    def post_mail(self, fields):
        """Posts the mail request; returns the log lines it caused."""
        before = len(self.relay.log_lines())
        body = json.dumps(fields, ensure_ascii=False).encode()
        self.assertRegex(self.relay.post("/mail", body), OK_ANSWER)
        # A request that logs a known line marks where this one's lines end.
        self.relay.post("/mail", b"")
        self.assertTrue(self.relay.wait_for(lambda: SENTINEL in self.relay.log_lines()[before:]))
        lines = self.relay.log_lines()[before:]
        return lines[:len(lines) - 1 - lines[::-1].index(SENTINEL)]

    def assertSent(self, conversation, candidates):
        received = bytes(conversation.received)
        if received not in candidates:
            self.assertEqual(received, candidates[0])  # shows the difference

    def run_case(self, case, fields, tls, server_options):
        """Runs one table row: (name, replies, field overrides, expected parts or None when no
        connection may be made, expected log lines[, more server options])."""
        name, replies, overrides, parts, logs, *more = case
        with self.subTest(name):
            options = {**server_options, **(more[0] if more else {})}
            with ScriptedSmtpServer(replies, **options) as server:
                request = {**fields, "smtpPort": fields.get("smtpPort") or str(server.port),
                           **overrides}
                self.assertEqual(self.post_mail(request), logs)
                if parts is None:
                    server.close()
                    self.assertEqual(server.conversations, [])
                    return None
                conversation = server.conversation()
                self.assertSent(conversation, expected_conversations(parts, request, tls))
                self.assertEqual(conversation.violations, [])
                return conversation


FIELDS = {"smtpHost": "127.0.0.1", "smtpUsername": USER, "smtpPassword": PASSWORD,
          "smtpToUser": "ops@example.com", "content": "disk full"}

TLS_CASES = [
    ("authenticated, 8BITMIME and SMTPUTF8 offered",
     {"EHLO": ehlo("8BITMIME", "SMTPUTF8", "AUTH PLAIN")}, {},
     [EHLO, AUTH, f"MAIL FROM:<{USER}> BODY=8BITMIME SMTPUTF8\r\n".encode(), RCPT, DATA,
      Message(), QUIT], []),
    ("no AUTH offered: sent unauthenticated", {"EHLO": ehlo("SIZE 10240000")}, {},
     [EHLO, MAIL, RCPT, DATA, Message(), QUIT], []),
    ("EHLO refused: HELO, unauthenticated", {"EHLO": b"502 5.5.1 unrecognized\r\n"}, {},
     [EHLO, HELO, MAIL, RCPT, DATA, Message(), QUIT], []),
    ("extensions in lower case are not offered",
     {"EHLO": ehlo("auth PLAIN", "8bitmime", "SmtpUtf8")}, {},
     [EHLO, MAIL, RCPT, DATA, Message(), QUIT], []),
    ("AUTH refused: cancelled, QUIT", {"AUTH": b"535 5.7.8 bad credentials\r\n"}, {},
     [EHLO, AUTH, CANCEL, QUIT], [b"535 5.7.8 bad credentials"]),
    ("AUTH answered with a challenge", {"AUTH": b"334 VXNlcm5hbWU6\r\n"}, {},
     [EHLO, AUTH, CANCEL, QUIT], [b"unexpected server challenge"]),
    ("AUTH answered with a challenge that is not base64", {"AUTH": b"334 not base64\r\n"}, {},
     [EHLO, AUTH, CANCEL, QUIT], [b"invalid base64 data at input byte 3"]),
    ("recipients split at ';', empty pieces kept", {},
     {"smtpToUser": "a@example.com;;b@example.com;"},
     [EHLO, AUTH, MAIL_8BIT, b"RCPT TO:<a@example.com>\r\n", b"RCPT TO:<>\r\n",
      b"RCPT TO:<b@example.com>\r\n", b"RCPT TO:<>\r\n", DATA, Message(), QUIT], []),
    ("a refused recipient ends the mail and is logged twice",
     {"RCPT": [b"250 2.1.5 ok\r\n", b"550 5.1.1 no such user\r\n"]},
     {"smtpToUser": "a@example.com;b@example.com;c@example.com"},
     [EHLO, AUTH, MAIL_8BIT, b"RCPT TO:<a@example.com>\r\n", b"RCPT TO:<b@example.com>\r\n"],
     [b"550 5.1.1 no such user", b"550 5.1.1 no such user"]),
    ("RCPT accepted with any 25x code", {"RCPT": b"251 2.1.5 will forward\r\n"}, {},
     [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(), QUIT], []),
    ("dots doubled, bare LF made CR LF, lone CR kept, end mark after a line end", {},
     {"content": ".hidden\n.\r\nlone\rcr\r\n.end"},
     [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(b"..hidden\r\n..\r\nlone\rcr\r\n..end\r\n.\r\n"),
      QUIT], []),
    ("CR LF in the sender: nothing is sent, the password included", {},
     {"smtpUsername": "x@example.com\r\nRCPT TO:<spy@example.com>"}, None,
     [b"smtp: A line must not contain CR or LF"]),
    ("LF in a recipient: nothing is sent", {},
     {"smtpToUser": "a@example.com;b@example.com\nDATA"}, None,
     [b"smtp: A line must not contain CR or LF"]),
    ("'>' in a recipient would add a parameter: nothing is sent", {},
     {"smtpToUser": "a@example.com;b@example.com> NOTIFY=NEVER"}, None, [ADDRESS_REFUSED]),
    ("'<' in the sender: nothing is sent", {}, {"smtpUsername": "<x@example.com"}, None,
     [ADDRESS_REFUSED]),
    ("a control byte in a recipient: nothing is sent", {},
     {"smtpToUser": "ops@example.com\x1b[2J"}, None, [ADDRESS_REFUSED]),
    ("a dot after a lone CR is doubled as after a line end", {},
     {"content": "a\r.\r\nQUIT\r\n"},
     [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(b"a\r..\r\nQUIT\r\n.\r\n"), QUIT], []),
    ("QUIT refused after the mail was accepted", {"QUIT": b"500 5.0.0 oops\r\n"}, {},
     [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(), QUIT], [b"500 5.0.0 oops"]),
    ("end of data refused", {".": b"554 5.6.0 rejected\r\n"}, {},
     [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message()], [b"554 5.6.0 rejected"]),
    ("greeting refused", {"greeting": b"554 5.3.2 not now\r\n"}, {}, [], [b"554 5.3.2 not now"]),
    ("malformed greeting", {"greeting": b"22 hi\r\n"}, {}, [], [b"short response: 22 hi"]),
    ("greeting code not a number", {"greeting": b"2x0 hi\r\n"}, {}, [],
     [b"invalid response code: 2x0 hi"]),
    ("server closes instead of answering EHLO", {"EHLO": CLOSE}, {}, [EHLO],
     [b"smtp: reading a reply: connection closed by the server"]),
    ("a reply line that never ends", {"EHLO": ENDLESS}, {}, [EHLO],
     [b"smtp: reply line longer than 65536 bytes"]),
    ("a reply with too many lines", {"EHLO": b"250-x\r\n" * 150 + b"250 x\r\n"}, {}, [EHLO],
     [b"smtp: reply has more than 100 lines"]),
    ("a malformed line inside a reply", {"EHLO": b"250-x\r\n25\r\n250 x\r\n"}, {}, [EHLO],
     [b"short response: 25"]),
    ("a malformed first line: HELO follows", {"EHLO": b"25\r\n"}, {},
     [EHLO, HELO, MAIL, RCPT, DATA, Message(), QUIT], []),
]


class TlsPath(MailRouteTest):
    """Every port but "25": implicit TLS."""

    def test_conversations(self):
        for case in TLS_CASES:
            self.run_case(case, FIELDS, tls=True, server_options={"implicit_tls": True})

    def test_credentials_only_for_the_host_they_are_bound_to(self):
        # The certificate names ::1, 127.0.0.1 and localhost; only an IPv6 address loses its
        # brackets on the way to the server name.
        cases = [
            ("IPv6 address in brackets", {}, {"smtpHost": "[::1]"},
             [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(), QUIT], [], {"host": "::1"}),
            ("IPv4 address in brackets", {}, {"smtpHost": "[127.0.0.1]"}, [EHLO, QUIT],
             [b"wrong host name"]),
            ("host name in brackets", {}, {"smtpHost": "[localhost]"}, [EHLO, QUIT],
             [b"wrong host name"]),
        ]
        for case in cases:
            self.run_case(case, FIELDS, tls=True, server_options={"implicit_tls": True})

    def test_caller_values_in_error_texts_have_control_bytes_escaped(self):
        # A line feed in a host or port must not start a log line of its own.
        cases = [
            ("LF and colons in the host", {},
             {"smtpHost": "x\n2024/01/01 00:00:00 forged", "smtpPort": "465"}, None,
             [b'smtp: address "x\\n2024/01/01 00:00:00 forged:465": too many colons']),
            ("LF in the host, port 25", {}, {"smtpHost": "localhost\nforged", "smtpPort": "25"},
             None,
             [b"failed to send email: smtp: connect to localhost\\nforged:25: "
              b"Host not found (authoritative)"]),
            ("tab and ESC in the port", {}, {"smtpPort": "4\t6\x1b5"}, None,
             [b"smtp: connect to 127.0.0.1:4\\t6\\x1B5: Service not found"]),
            ("NUL in the host name the certificate is checked for", {},
             {"smtpHost": "localhost\0x"}, [],
             [b'tls: unusable server name "localhost\\x00x"']),
        ]
        for case in cases:
            self.run_case(case, FIELDS, tls=True, server_options={"implicit_tls": True})

    def test_certificates_that_do_not_prove_the_name(self):
        cases = [
            ("other", "localhost", b"tls: certificate verify failed: hostname mismatch"),
            ("other", "127.0.0.1", b"tls: certificate verify failed: IP address mismatch"),
            ("cn_only", "localhost", b"tls: certificate verify failed: hostname mismatch"),
            ("untrusted", "127.0.0.1",
             b"tls: certificate verify failed: unable to get local issuer certificate"),
            ("expired", "127.0.0.1", b"tls: certificate verify failed: certificate has expired"),
        ]
        for cert, host, log in cases:
            conversation = self.run_case(
                (f"{cert} certificate for {host}", {}, {"smtpHost": host}, [], [log]), FIELDS,
                tls=True, server_options={"implicit_tls": True, "cert": cert})
            self.assertIsNotNone(conversation and conversation.tls_error)

    def test_server_name_indication_only_for_names(self):
        for host, sni in [("localhost", "localhost"), ("127.0.0.1", None)]:
            conversation = self.run_case(
                (host, {}, {"smtpHost": host}, [EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(), QUIT],
                 []), FIELDS, tls=True, server_options={"implicit_tls": True})
            self.assertEqual(conversation.sni, sni)

    def test_plain_server(self):
        with ScriptedSmtpServer() as server:
            lines = self.post_mail({**FIELDS, "smtpPort": str(server.port)})
            conversation = server.conversation()
        self.assertEqual(lines, [b"tls: handshake: wrong version number (SSL routines)"])
        self.assertTrue(conversation.received.startswith(b"\x16\x03"), conversation.received[:8])

    def test_empty_host_is_refused_before_connecting(self):
        self.run_case(("empty host", {}, {"smtpHost": ""}, None,
                       [b"tls: no server name to verify the certificate for"]),
                      FIELDS, tls=True, server_options={"implicit_tls": True})

    def test_header_lines_come_in_rotations(self):
        orders = set()
        with ScriptedSmtpServer(implicit_tls=True) as server:
            for i in range(40):
                self.assertEqual(self.post_mail({**FIELDS, "smtpPort": str(server.port)}), [])
                self.assertEqual(server.conversation(i).violations, [])
                received = bytes(server.conversation(i).received)
                header = received[received.index(DATA) + len(DATA):received.index(b"\r\n\r\n")]
                orders.add(tuple(line.split(b":")[0] for line in header.split(b"\r\n")))
        base = (b"From", b"To", b"Subject", b"Content-Type")
        rotations = {base[i:] + base[:i] for i in range(4)}
        self.assertLessEqual(orders, rotations)
        self.assertGreater(len(orders), 1)


PLAIN_CASES = [
    ("STARTTLS, then AUTH over TLS to a host that is not local",
     {"EHLO": [ehlo("STARTTLS", "AUTH PLAIN"), ehlo("8BITMIME", "AUTH PLAIN")]},
     {"smtpHost": "127.0.0.2"},
     [EHLO, STARTTLS, EHLO, AUTH, MAIL_8BIT, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("bytes sent in the clear after the STARTTLS reply are not believed",
     {"EHLO": [ehlo("STARTTLS", "AUTH PLAIN"), ehlo("AUTH PLAIN")],
      "STARTTLS": b"220 go ahead\r\n250 injected\r\n"}, {},
     [EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("no STARTTLS, local host: AUTH in the clear", {"EHLO": ehlo("AUTH PLAIN")}, {},
     [EHLO, AUTH, MAIL, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("no STARTTLS, host not local: no credentials sent", {"EHLO": ehlo("AUTH PLAIN")},
     {"smtpHost": "127.0.0.2"}, [EHLO, QUIT], [b"failed to send email: unencrypted connection"]),
    ("no AUTH offered", {"EHLO": ehlo("8BITMIME")}, {}, [EHLO],
     [b"failed to send email: smtp: server doesn't support AUTH"]),
    ("EHLO refused: HELO, then unauthenticated in the clear",
     {"EHLO": b"500 5.5.1 what\r\n"}, {"smtpHost": "127.0.0.2"},
     [EHLO, HELO, MAIL, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("';' is part of the one address", {"EHLO": ehlo("AUTH PLAIN")},
     {"smtpToUser": "a@example.com;b@example.com"},
     [EHLO, AUTH, MAIL, b"RCPT TO:<a@example.com;b@example.com>\r\n", DATA,
      Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("a refused recipient is logged once",
     {"EHLO": ehlo("AUTH PLAIN"), "RCPT": b"550 5.1.1 no such user\r\n"}, {},
     [EHLO, AUTH, MAIL, RCPT], [b"failed to send email: 550 5.1.1 no such user"]),
    ("dots doubled and the end mark after the message's own line end",
     {"EHLO": ehlo("AUTH PLAIN")}, {"content": ".x\n.\r\nlone\rcr"},
     [EHLO, AUTH, MAIL, RCPT, DATA, Message(b"..x\r\n..\r\nlone\rcr\r\n.\r\n"), QUIT], []),
    ("STARTTLS to a certificate for another name",
     {"EHLO": ehlo("STARTTLS", "AUTH PLAIN")}, {}, [EHLO, STARTTLS],
     [b"failed to send email: tls: certificate verify failed: IP address mismatch"],
     {"cert": "other"}),
    ("STARTTLS without a host name: no handshake is started",
     {"EHLO": ehlo("STARTTLS", "AUTH PLAIN")}, {"smtpHost": ""}, [EHLO, STARTTLS],
     [b"failed to send email: tls: no server name to verify the certificate for"],
     {"host": "127.0.0.1"}),
    ("STARTTLS refused", {"EHLO": ehlo("STARTTLS", "AUTH PLAIN"),
                          "STARTTLS": b"454 4.7.0 TLS not available\r\n"}, {},
     [EHLO, STARTTLS], [b"failed to send email: 454 4.7.0 TLS not available"]),
    ("no HELO fallback after STARTTLS",
     {"EHLO": [ehlo("STARTTLS", "AUTH PLAIN"), b"502 5.5.1 no\r\n"]}, {},
     [EHLO, STARTTLS, EHLO], [b"failed to send email: 502 5.5.1 no"]),
    ("CR LF in the recipient: nothing is sent", {},
     {"smtpToUser": "ops@example.com\r\nDATA"}, None,
     [b"failed to send email: smtp: A line must not contain CR or LF"]),
    ("'>' in the recipient: nothing is sent", {},
     {"smtpToUser": "ops@example.com> NOTIFY=NEVER"}, None,
     [b"failed to send email: " + ADDRESS_REFUSED]),
    ("a dot after a lone CR is doubled as after a line end", {"EHLO": ehlo("AUTH PLAIN")},
     {"content": "x\r.\rQUIT"},
     [EHLO, AUTH, MAIL, RCPT, DATA, Message(b"x\r..\rQUIT\r\n.\r\n"), QUIT], []),
    ("IPv6 loopback in brackets, no STARTTLS: AUTH in the clear", {"EHLO": ehlo("AUTH PLAIN")},
     {"smtpHost": "[::1]"}, [EHLO, AUTH, MAIL, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT],
     []),
    ("IPv6 loopback in brackets: STARTTLS, then AUTH over TLS",
     {"EHLO": [ehlo("STARTTLS", "AUTH PLAIN"), ehlo("AUTH PLAIN")]}, {"smtpHost": "[::1]"},
     [EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT, DATA, Message(b"disk full\r\n.\r\n"), QUIT], []),
    ("IPv4 address in brackets: not the host the credentials are bound to",
     {"EHLO": ehlo("AUTH PLAIN")}, {"smtpHost": "[127.0.0.1]"}, [EHLO, QUIT],
     [b"failed to send email: wrong host name"]),
]


class PlainPath(MailRouteTest):
    """Port "25": plain, upgraded with STARTTLS when offered. The scripted server listens on
    port 25 of the case's host (127.0.0.1 unless given); 127.0.0.2 is a host that is not local
    by name."""

    @classmethod
    def setUpClass(cls):
        cls.port25 = port25_lock()
        cls.port25.__enter__()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.port25.__exit__(None, None, None)

    def test_conversations(self):
        fields = {**FIELDS, "smtpPort": "25"}
        for case in PLAIN_CASES:
            host = case[2].get("smtpHost", "127.0.0.1").strip("[]")
            conversation = self.run_case(case, fields, tls=False,
                                         server_options={"host": host, "port": 25})
            if conversation is not None and conversation.tls_from is not None:
                self.assertEqual(conversation.tls_from, len(EHLO + STARTTLS), case[0])

    def test_only_exactly_25_takes_the_plain_path(self):
        # The plain server on port 25 sees a TLS handshake when the port is written otherwise.
        for port in ["025", " 25"]:
            with self.subTest(port=port), ScriptedSmtpServer(port=25) as server:
                lines = self.post_mail({**FIELDS, "smtpPort": port})
                conversation = server.conversation()
                self.assertTrue(conversation.received.startswith(b"\x16\x03"))
                self.assertEqual(lines, [b"tls: handshake: wrong version number (SSL routines)"])
        lines = self.post_mail({k: v for k, v in FIELDS.items()})  # no smtpPort at all
        self.assertEqual(lines, [b"smtp: connect to 127.0.0.1:: Connection refused"])


if __name__ == "__main__":
    unittest.main()
