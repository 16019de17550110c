"""Peers that take a connection no further than one step, for transfers
cancelled before any answer comes."""
import socket
import threading


class SilentPeers:
    def __init__(self):
        self._sockets = []

    def not_accepting(self):
        """The address of a listener whose accept queue is full: connecting
        to it does not complete."""
        listener = self._listen(backlog=0)
        self._sockets.append(socket.create_connection(listener.getsockname(), timeout=10))
        return listener.getsockname()

    def not_reading(self):
        """The address of a listener that queues connections and never reads
        from them."""
        return self._listen(backlog=8).getsockname()

    def not_answering(self):
        """(address, heard) of a listener that accepts and reads but never
        writes; `heard` is set once the first bytes arrived."""
        listener = self._listen(backlog=8)
        heard = threading.Event()

        def serve():
            try:
                connection, _ = listener.accept()
                self._sockets.append(connection)
                while connection.recv(65536):
                    heard.set()
            except OSError:  # closed by the test
                pass
        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname(), heard

    def close(self):
        for sock in self._sockets:
            sock.close()

    def _listen(self, backlog):
        listener = socket.socket()
        self._sockets.append(listener)
        listener.bind(("127.0.0.1", 0))
        listener.listen(backlog)
        return listener
