"""Loopback TLS peers for transfers to https addresses, and the same server
over plain HTTP.

The certificate and key in loopback_tls.pem name 127.0.0.1 and are valid
from 2000 to 9999, so the fixture never expires; they were made with
`openssl ca -selfsign -startdate 20000101000000Z -enddate 99991231235959Z`
from a P-256 key. A test's own context trusts them; a default context does
not.
"""
import os
import socket
import ssl
import threading
import time

CERTIFICATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback_tls.pem")


def trusting_context():
    """A client context that trusts the loopback server (and nothing else)."""
    return ssl.create_default_context(cafile=CERTIFICATE)


class Listener:
    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.address = self._listener.getsockname()
        self._connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:  # closed
                return
            self._connections.append(connection)
            self._take(connection)

    def _take(self, connection):
        pass

    def close(self):
        # Wakes the accepting thread, which close() alone does not.
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        for connection in self._connections:
            connection.close()


class QuietListener(Listener):
    """Takes connections and never says a word: a TLS handshake with it
    waits for the server's answer."""


class StreamServer(Listener):
    """Answers GET /stream with a chunked body that trickles a byte every few
    milliseconds until the client hangs up, and any other request with a
    short body; over plain HTTP."""

    def _take(self, connection):
        threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _wrap(self, connection):
        return connection

    def _serve(self, connection):
        try:
            connection.settimeout(10)
            with self._wrap(connection) as peer:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = peer.recv(4096)
                    if not data:
                        return
                    head += data
                if head.startswith(b"GET /stream "):
                    peer.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    while True:
                        peer.sendall(b"1\r\nx\r\n")
                        time.sleep(0.005)
                peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                            b"Connection: close\r\n\r\nok")
        except OSError:  # the client went away, or refused the certificate
            pass


class TlsServer(StreamServer):
    """The stream server over TLS."""

    def __init__(self):
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(CERTIFICATE)
        super().__init__()

    def _wrap(self, connection):
        return self._context.wrap_socket(connection, server_side=True)
