"""A scripted SMTP server for end-to-end tests: plain (with STARTTLS) or implicit TLS.

Every command gets the reply scripted for its verb ("EHLO", "MAIL", "RCPT", ..., "greeting" for
the first reply and "." for the end of the data). A reply is bytes sent as they are, or one of
SILENT (answer nothing more, keep reading), CLOSE (close the connection) or ENDLESS (one line
that never ends); a list gives the replies of successive uses of the verb, its last one
repeating. `delays` holds seconds to wait before the reply to a verb, for a slow server.
Everything the client sends is recorded byte for byte, per connection, and so is the number of
messages that arrived whole (their end mark received).

The server is strict about what it receives. A command that breaks SMTP's syntax or order (a
line not ended by CR LF, a control byte, an unknown verb, AUTH not offered or not PLAIN with an
initial response, "<" or ">" inside an address, a parameter on RCPT or one not offered on MAIL,
a command before the greeting exchange, one sent before the reply to the previous one, anything
after QUIT), and message data that a server taking a bare CR for a line end would read otherwise
(a bare LF, a single "." after a bare CR), are recorded in the conversation's `violations`; a
refused command gets a 500 reply naming what was wrong.
"""

import atexit
import contextlib
import fcntl
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

SILENT = "silent"
CLOSE = "close"
ENDLESS = "endless"

_SUPPORT = os.path.dirname(os.path.abspath(__file__))
_certs_dir = None


def certificates():
    """The directory of the test CA and its server certificates, made once per process."""
    global _certs_dir
    if _certs_dir is None:
        path = tempfile.mkdtemp(prefix="sendmsg-certs-")
        subprocess.run(["bash", os.path.join(_SUPPORT, "make_test_ca.sh"), path], check=True)
        atexit.register(shutil.rmtree, path, True)
        _certs_dir = path
    return _certs_dir


def trust_test_ca():
    """Environment for the relay so that it trusts the test CA and nothing else."""
    return {"SSL_CERT_FILE": os.path.join(certificates(), "ca.pem"), "SSL_CERT_DIR": ""}


def ehlo(*extensions, greeting=b"mail.test greets localhost"):
    """A 250 EHLO reply listing the extensions (str or bytes), one a line."""
    lines = [greeting] + [e.encode() if isinstance(e, str) else e for e in extensions]
    last = len(lines) - 1
    return b"".join(b"250" + (b" " if i == last else b"-") + line + b"\r\n"
                    for i, line in enumerate(lines))


DEFAULT_REPLIES = {
    "greeting": b"220 mail.test ESMTP ready\r\n",
    "EHLO": ehlo("8BITMIME", "AUTH PLAIN LOGIN"),
    "HELO": b"250 mail.test\r\n",
    "STARTTLS": b"220 2.0.0 ready to start TLS\r\n",
    "AUTH": b"235 2.7.0 authenticated\r\n",
    "*": b"501 5.7.0 authentication cancelled\r\n",
    "MAIL": b"250 2.1.0 sender ok\r\n",
    "RCPT": b"250 2.1.5 recipient ok\r\n",
    "DATA": b"354 end data with <CR><LF>.<CR><LF>\r\n",
    ".": b"250 2.0.0 queued\r\n",
    "QUIT": b"221 2.0.0 bye\r\n",
}


class Conversation:
    """What happened on one connection."""

    def __init__(self):
        self.received = bytearray()  # every byte from the client, decrypted once TLS is on
        self.tls_from = None         # offset in `received` where TLS started
        self.sni = None              # the server name the client asked for, if any
        self.tls_error = None        # why the server side of a handshake failed
        self.violations = []         # what the client got wrong, in order
        self.messages = 0            # messages received up to their end mark
        self.done = threading.Event()


class _Channel:
    def __init__(self, sock, conversation):
        self.sock = sock
        self.conversation = conversation
        self.pending = b""

    def read_line(self):
        """The next line with its line end; at the end of the stream whatever is left, or None."""
        while b"\n" not in self.pending:
            chunk = self._recv()
            if not chunk:
                rest, self.pending = self.pending, b""
                return rest or None
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def drain(self):
        while self._recv():
            pass

    def _recv(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            return b""
        self.conversation.received.extend(chunk)
        return chunk

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def start_tls(self, context):
        self.pending = b""  # whatever came in the clear before the handshake is dropped
        try:
            self.sock = context.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.conversation.tls_error = str(error)
            return False
        self.conversation.tls_from = len(self.conversation.received)
        return True


_CONTROL = re.compile(rb"[\x00-\x1f\x7f]")
_ADDRESS = rb"<([^<>\x00-\x1f\x7f]*)>"
_MAIL = re.compile(rb"MAIL FROM:" + _ADDRESS + rb"((?: [A-Za-z0-9=-]+)*)")
_RCPT = re.compile(rb"RCPT TO:" + _ADDRESS)
_AUTH_PLAIN = re.compile(rb"AUTH PLAIN [A-Za-z0-9+/]+={0,2}")
_MAIL_PARAMETERS = {b"BODY=8BITMIME": "8BITMIME", b"SMTPUTF8": "SMTPUTF8"}
_VERBS = {"EHLO", "HELO", "STARTTLS", "AUTH", "*", "MAIL", "RCPT", "DATA", "QUIT"}


def _offered(reply):
    """The extension keywords of a 250 EHLO reply, in upper case."""
    lines = reply.split(b"\r\n")[1:]
    return {line[4:].split(b" ")[0].decode("latin-1").upper() for line in lines if line}


class _Session:
    """What the client may send next, and what it got wrong."""

    def __init__(self, conversation):
        self.conversation = conversation
        self.greeted = False
        self.offered = set()
        self.has_sender = False
        self.has_recipient = False
        self.quitted = False

    def refuse(self, why):
        self.conversation.violations.append(why)
        return f"500 5.5.2 {why}\r\n".encode()

    def check_command(self, line, pending):
        """Why the command line breaks the protocol, as a reply; None when it does not."""
        if self.quitted:
            return self.refuse("command after QUIT")
        if pending:
            return self.refuse("command sent before the reply to the previous one")
        if not line.endswith(b"\r\n"):
            return self.refuse("command not ended by CR LF")
        command = line[:-2]
        if _CONTROL.search(command):
            return self.refuse("control byte in a command")
        verb = command.split(b" ", 1)[0].upper().decode("latin-1")
        if verb not in _VERBS:
            return self.refuse(f"unknown command {verb!r}")
        if verb in ("STARTTLS", "AUTH", "MAIL", "RCPT", "DATA") and not self.greeted:
            return self.refuse(f"{verb} before EHLO or HELO")
        if verb == "AUTH":
            if "AUTH" not in self.offered:
                return self.refuse("AUTH not offered")
            if not _AUTH_PLAIN.fullmatch(command):
                return self.refuse("malformed AUTH PLAIN")
        if verb == "MAIL":
            match = _MAIL.fullmatch(command)
            if not match:
                return self.refuse("malformed MAIL")
            for parameter in match.group(2).split():
                if _MAIL_PARAMETERS.get(parameter) not in self.offered:
                    return self.refuse(f"MAIL parameter not offered: {parameter.decode()}")
        if verb == "RCPT":
            if not self.has_sender:
                return self.refuse("RCPT before MAIL")
            if not _RCPT.fullmatch(command):
                return self.refuse("malformed RCPT")
        if verb == "DATA" and not self.has_recipient:
            return self.refuse("DATA before RCPT")
        return None

    def accepted(self, verb, reply):
        """Takes note of a command the scripted reply accepted."""
        if verb in ("EHLO", "HELO") and reply.startswith(b"250"):
            self.greeted = True
            self.offered = _offered(reply) if verb == "EHLO" else set()
        elif verb == "STARTTLS" and reply.startswith(b"220"):
            self.greeted = False  # the client must greet again over TLS
            self.offered = set()
        elif verb == "MAIL" and reply.startswith(b"250"):
            self.has_sender = True
        elif verb == "RCPT" and reply.startswith(b"25"):
            self.has_recipient = True
        elif verb == "QUIT":
            self.quitted = True

    def check_data_line(self, line):
        """Records what is wrong with one line of the message as sent."""
        if not line.endswith(b"\r\n"):
            self.refuse("data line not ended by CR LF")
            return
        # A server that ends lines at a bare CR as well sees each piece as a line of its own.
        for piece in line[:-2].split(b"\r")[1:]:
            if piece.startswith(b".") and not piece.startswith(b".."):
                self.refuse("single dot after a bare CR in the data")


class ScriptedSmtpServer:
    """Listens on host:port (port 0: any free one) until closed; use as a context manager."""

    def __init__(self, replies=None, implicit_tls=False, cert="good", host="127.0.0.1", port=0,
                 delays=None):
        self.replies = {**DEFAULT_REPLIES, **(replies or {})}
        self.delays = delays or {}
        self.implicit_tls = implicit_tls
        self.cert = cert
        self.conversations = []
        self._sockets = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(16)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def conversation(self, index=0, timeout=10.0):
        """The index-th connection's conversation, once the client has ended it."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if len(self.conversations) > index:
                    conversation = self.conversations[index]
                    break
            if time.monotonic() > deadline:
                raise AssertionError(f"connection number {index} never came")
            time.sleep(0.01)
        if not conversation.done.wait(max(0.0, deadline - time.monotonic())):
            raise AssertionError("the client did not end the conversation")
        return conversation

    def close(self):
        self._stopping.set()
        self._acceptor.join()
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept_loop(self):
        # Once stopping, connections already made are still taken in, so that
        # `conversations` counts every connection the client opened before close().
        while True:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                if self._stopping.is_set():
                    return
                continue
            except OSError:
                return
            sock.settimeout(None)
            conversation = Conversation()
            with self._lock:
                self.conversations.append(conversation)
                self._sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock, conversation), daemon=True).start()

    def _tls_context(self, conversation):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        directory = certificates()
        context.load_cert_chain(os.path.join(directory, self.cert + ".pem"),
                                os.path.join(directory, self.cert + ".key"))

        def remember_name(_sock, name, _context):
            conversation.sni = name
        context.sni_callback = remember_name
        return context

    def _serve(self, sock, conversation):
        channel = _Channel(sock, conversation)
        session = _Session(conversation)
        uses = {}

        def reply_for(verb):
            time.sleep(self.delays.get(verb, 0))
            scripted = self.replies.get(verb, b"500 5.5.2 command not recognized\r\n")
            if isinstance(scripted, list):
                index = uses.get(verb, 0)
                uses[verb] = index + 1
                return scripted[min(index, len(scripted) - 1)]
            return scripted

        def answer(reply):
            """Sends the reply; False when the conversation is over."""
            if reply == SILENT:
                channel.drain()
                return False
            if reply == CLOSE:
                return False
            if reply == ENDLESS:
                channel.send(b"250-")
                chunk = b"x" * 65536
                for _ in range(1024):  # far past any sane bound on a line
                    if not channel.send(chunk):
                        break
                return False
            return channel.send(reply)

        try:
            if self.implicit_tls and not channel.start_tls(self._tls_context(conversation)):
                return
            if not answer(reply_for("greeting")):
                return
            while True:
                line = channel.read_line()
                if line is None:
                    return
                verb = line.split(b" ", 1)[0].strip().upper().decode("latin-1")
                refusal = session.check_command(line, channel.pending)
                reply = refusal or reply_for(verb)
                if not answer(reply):
                    return
                if refusal or not isinstance(reply, bytes):
                    continue
                session.accepted(verb, reply)
                if verb == "STARTTLS" and reply.startswith(b"220"):
                    if not channel.start_tls(self._tls_context(conversation)):
                        return
                elif verb == "DATA" and reply.startswith(b"354"):
                    while (line := channel.read_line()) not in (b".\r\n", None):
                        session.check_data_line(line)
                    if line is None:
                        return
                    conversation.messages += 1
                    if channel.pending:
                        session.refuse("command sent before the reply to the end of data")
                    if not answer(reply_for(".")):
                        return
        finally:
            with contextlib.suppress(OSError):
                channel.sock.close()
            conversation.done.set()


@contextlib.contextmanager
def port25_lock():
    """Serialises tests that listen on port 25, across processes and work trees."""
    with open(os.path.join(tempfile.gettempdir(), "sendmsg-smtp-port25.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
