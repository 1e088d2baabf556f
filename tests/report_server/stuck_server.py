"""A reporting server that has stopped answering: it accepts each
connection, reads the request and never says a word, holding the connection
open. For tests of what a device's daemons do while an upload hangs.

    server = StuckServer()            # listens on 127.0.0.1, any free port
    sim.wait_for(lambda: server.held() >= 1, ...)
    server.url                        # http://127.0.0.1:PORT
"""

import socket
import threading


class StuckServer:
    def __init__(self, host="127.0.0.1"):
        self._sock = socket.socket()
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.url = "http://%s:%d" % (host, self._sock.getsockname()[1])
        self._lock = threading.Lock()
        self._requests = []  # the request line of each request read whole
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def held(self):
        """How many requests have been read in full and left unanswered."""
        with self._lock:
            return len(self._requests)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def _accept(self):
        while True:
            conn, _ = self._sock.accept()
            with self._lock:
                self._conns.append(conn)  # kept open, never answered
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        with self._lock:
            self._requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
        # The body, if any, is read and dropped; the answer never comes.
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
