"""A slow link for tests: a TCP relay on 127.0.0.1 that holds every byte for a
set delay in each direction before passing it on, so that a round trip through it
takes twice the delay. Each byte run is queued with the time it may leave; one
thread reads and one writes per direction. The relay serves the connections it
accepts until close(), which stops every thread it started."""
import collections
import socket
import threading
import time


class _Direction:
    def __init__(self, src, dst, delay, stopping):
        self.src, self.dst, self.delay, self.stopping = src, dst, delay, stopping
        self.queue = collections.deque()  # (time it may leave, bytes or None for the end)
        self.ready = threading.Condition()
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._write, daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self):
        while not self.stopping.is_set():
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            with self.ready:
                self.queue.append((time.monotonic() + self.delay, data or None))
                self.ready.notify()
            if not data:
                return

    def _write(self):
        while not self.stopping.is_set():
            with self.ready:
                while not self.queue and not self.stopping.is_set():
                    self.ready.wait(0.1)
                if self.stopping.is_set():
                    return
                due, data = self.queue[0]
            wait = due - time.monotonic()
            if wait > 0:
                self.stopping.wait(min(wait, 0.1))
                continue
            with self.ready:
                self.queue.popleft()
            try:
                if data is None:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
            except OSError:
                return

    def join(self):
        with self.ready:
            self.ready.notify_all()
        for t in self.threads:
            t.join(timeout=5)


class SlowLink:
    def __init__(self, upstream_port, round_trip):
        self.upstream_port = upstream_port
        self.delay = round_trip / 2.0
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.sockets, self.directions = [], []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
            except OSError:
                client.close()
                continue
            client.settimeout(None)
            server.settimeout(None)
            self.sockets += [client, server]
            self.directions += [_Direction(client, server, self.delay, self.stopping),
                                _Direction(server, client, self.delay, self.stopping)]

    def close(self):
        self.stopping.set()
        self.listener.close()
        self.acceptor.join(timeout=5)
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for d in self.directions:
            d.join()
