"""A threaded TCP service on 127.0.0.1 for test doubles: one thread per connection."""

import socketserver
import ssl
import threading


def server_tls_context(tls, protocol):
    """A server's TLS context for a (cert, key) pair, offering one ALPN protocol; None without
    a pair (plain TCP)."""
    if tls is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*tls)
    context.set_alpn_protocols([protocol])
    return context


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 256  # a storm of alerts connects at once
    allow_reuse_address = True
    block_on_close = False


class LoopbackService:
    """Listens on a free loopback port and hands each accepted socket to `_serve_socket`."""

    def __init__(self):
        service = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                service._serve_socket(self.request)

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def _serve_socket(self, sock):
        raise NotImplementedError

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
