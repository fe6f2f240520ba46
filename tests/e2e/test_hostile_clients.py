"""Clients that try to hold the program's connections, on both listeners at their real limits:
blank lines before a request that never comes, and pipelined requests whose replies are never read.
Every such connection is ended within the program's time limits, the program's memory stays bounded
meanwhile, and the listeners serve fresh clients afterwards."""
import os
import socket
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SLOTS = 128             # connections a listener keeps
REQUEST_LIMIT = 30      # seconds from a request's first byte to its end
IDLE_LIMIT = 60         # seconds a connection may take nothing of its replies
MARGIN = 30             # seconds of slack on a loaded machine
# Growth of the program's memory allowed while every slot of both listeners is held by a client
# that never reads: far above what the bounds let a connection hold, far below what it takes
# when nothing bounds it (gigabytes within the first minute).
GROWTH_MIB = 768


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS for %d" % pid)


class Attacker(threading.Thread):
    """One connection; ended() once the program has closed or reset it."""

    def __init__(self, port, ctx, kind):
        super().__init__(daemon=True)
        self.port, self.ctx, self.kind = port, ctx, kind
        self.stop = threading.Event()
        self.done = threading.Event()
        self.received = b""
        self.sock = None
        self.error = None  # anything but the program ending the connection

    def run(self):
        try:
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(2 * IDLE_LIMIT + MARGIN)
            raw.connect(("127.0.0.1", self.port))
            self.sock = self.ctx.wrap_socket(raw, server_hostname="127.0.0.1") if self.ctx else raw
            if self.kind == "blank":
                self.blank_lines()
            else:
                self.pipeline()
        except (OSError, ssl.SSLError):
            pass
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        finally:
            self.done.set()

    def blank_lines(self):
        # A blank line every 10 s, well within every limit, and nothing else.
        self.sock.settimeout(10)
        while not self.stop.is_set():
            self.sock.sendall(b"\r\n")
            try:
                data = self.sock.recv(4096)
            except TimeoutError:
                continue
            if not data:
                return
            self.received += data

    def pipeline(self):
        body = b"x" * (256 * 1024)  # not JSON: the reply echoes it
        request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(body)) + body
        while not self.stop.is_set():
            self.sock.sendall(request)

    def end(self):
        self.stop.set()
        try:
            if self.sock:
                self.sock.close()
        except OSError:
            pass


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dep = e2e.Deployment()
        cls.prog = e2e.Program(cls.dep)
        cls.tls = cls.dep.https_context()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()

    def ports(self):
        return [(e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, self.tls)]

    def wait_serving(self):
        for port, ctx in self.ports():
            e2e.wait_until(lambda: e2e.answers(port, ctx), "port %d to serve" % port)

    def attack(self, kind, deadline, watch=None):
        """Fills every slot of both listeners with attackers of that kind; returns them once the
        program has ended them all, or fails at the deadline. watch() runs every second meanwhile."""
        self.wait_serving()
        attackers = [Attacker(port, ctx, kind) for port, ctx in self.ports() for _ in range(SLOTS)]
        try:
            for a in attackers:
                a.start()
            end = time.monotonic() + deadline
            while not all(a.done.is_set() for a in attackers):
                self.assertTrue(self.prog.alive())
                if watch:
                    watch()
                held = sum(not a.done.is_set() for a in attackers)
                self.assertLess(time.monotonic(), end, "%d connections still held" % held)
                time.sleep(1)
            self.assertEqual([a.error for a in attackers if a.error], [])
            return attackers
        finally:
            for a in attackers:
                a.end()

    def test_blank_lines_hold_no_connection(self):
        start = time.monotonic()
        attackers = self.attack("blank", REQUEST_LIMIT + MARGIN)
        e2e.log("blank-line clients ended after %.0f s" % (time.monotonic() - start))
        # Closed without a reply: blank lines are no request.
        self.assertEqual([a.received for a in attackers if a.received], [])
        self.wait_serving()

    def test_clients_that_never_read_are_cut_off_and_cost_bounded_memory(self):
        pid = self.prog.proc.pid
        before = rss_mib(pid)
        peak = [before]

        def watch():
            peak[0] = max(peak[0], rss_mib(pid))
            self.assertLess(peak[0] - before, GROWTH_MIB, "memory grows without bound")

        start = time.monotonic()
        # Each is cut off the idle limit after it stopped taking replies, which on a machine
        # busy with other tests may be well into the run.
        self.attack("pipeline", IDLE_LIMIT + 4 * MARGIN, watch)
        e2e.log("never-reading clients ended after %.0f s; memory %.0f MiB, at most %.0f MiB meanwhile"
                % (time.monotonic() - start, before, peak[0]))
        self.wait_serving()
        # What they held goes back to the system.
        e2e.wait_until(lambda: rss_mib(pid) - before < GROWTH_MIB / 8, "the memory to be given back")


if __name__ == "__main__":
    e2e.main()
