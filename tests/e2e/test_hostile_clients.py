"""Clients that try to hold the program's connections, on both listeners, with the program's time
limits set short in its configuration: blank lines before a request that never comes, and pipelined
requests whose replies are never read. Each such connection is ended by the program, never before
its limit; the program's memory stays bounded meanwhile, and the listeners serve fresh clients
afterwards. The number of connections a listener keeps comes from the configuration too."""
import os
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

REQUEST_LIMIT = 2.0     # seconds from a request's first byte to its end
IDLE_LIMIT = 4.0        # seconds a connection may take nothing of its replies
# Attackers per listener.
ATTACKERS = 32
# Connections a listener keeps: room for the attackers of one check while the program may still be
# letting go of those of the check before.
SLOTS = 2 * ATTACKERS + 8
# Qt's timers may fire up to 5% before their interval.
EARLY = 0.9
LIMITS = {"RequestTimeoutMs": int(REQUEST_LIMIT * 1000), "IdleTimeoutMs": int(IDLE_LIMIT * 1000),
          "MaxConnections": SLOTS}
# Growth of the program's memory allowed while every attacker holds a connection and never reads:
# far above what the bounds let a connection hold, far below what it takes when nothing bounds it.
# The sanitizers' allocator adds its own (freed memory waits in quarantine, live memory has guards).
GROWTH_MIB = 256 * e2e.SLOWDOWN


class Attacker(threading.Thread):
    """One connection; `lasted` is set once the program has closed or reset it: the seconds from
    the attacker's connecting. The program's limits run from its accepting the connection, which
    on a busy machine may come well before the attacker's first byte (after a slow handshake)."""

    def __init__(self, port, ctx, kind):
        super().__init__(daemon=True)
        self.port, self.ctx, self.kind = port, ctx, kind
        self.stop = threading.Event()
        self.lasted = None
        self.setup = None  # seconds the connection (and handshake) took
        self.received = b""
        self.conn = None
        self.error = None  # anything but the program ending the connection

    def run(self):
        begun = time.monotonic()
        try:
            try:
                self.conn = e2e.Connection(self.port, self.ctx, rcvbuf=4096)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                # Ended by the program before the handshake was through.
                self.lasted = self.setup = time.monotonic() - begun
                return
            self.setup = time.monotonic() - begun
            if self.kind == "blank":
                self.blank_lines()
            else:
                self.pipeline()
            if not self.stop.is_set():
                self.lasted = time.monotonic() - begun
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def blank_lines(self):
        # Blank lines well within every limit, and nothing else.
        self.conn.sock.settimeout(REQUEST_LIMIT / 4)
        while not self.stop.is_set() and self.conn.send(b"\r\n"):
            try:
                data = self.conn.sock.recv(4096)
            except TimeoutError:
                continue
            except OSError:
                return
            if not data:
                return
            self.received += data

    def pipeline(self):
        body = b"x" * (256 * 1024)  # not JSON: the reply echoes its start
        while not self.stop.is_set() and self.conn.send(e2e.post(body)):
            pass

    def end(self):
        self.stop.set()
        if self.conn:
            self.conn.close()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dep = e2e.Deployment(limits=LIMITS)
        cls.prog = e2e.Program(cls.dep)
        cls.tls = cls.dep.https_context()
        limits = cls.prog.service_limits()
        assert limits == (SLOTS, REQUEST_LIMIT * 1000, IDLE_LIMIT * 1000), limits

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()

    def ports(self):
        return [(e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, self.tls)]

    def wait_serving(self):
        for port, ctx in self.ports():
            e2e.wait_until(lambda: e2e.answers(port, ctx), "port %d to serve" % port)

    def attack(self, kind, limit, watch=lambda: None):
        """Holds ATTACKERS connections of each listener with attackers of that kind; returns them
        once the program has ended them all, each no sooner than the limit."""
        self.wait_serving()
        attackers = [Attacker(port, ctx, kind) for port, ctx in self.ports() for _ in range(ATTACKERS)]
        try:
            for a in attackers:
                a.start()

            def ended():
                self.assertTrue(self.prog.alive())
                watch()
                return all(a.lasted is not None or a.error for a in attackers)
            e2e.wait_until(ended, "the program to end %d connections" % len(attackers), limit + e2e.DEADLINE)
            self.assertEqual([repr(a.error) for a in attackers if a.error], [])
            early = sorted("port %d: %.2f s, %.2f s of it connecting" % (a.port, a.lasted, a.setup)
                           for a in attackers if a.lasted < EARLY * limit)
            self.assertEqual(early, [], "connections ended before the limit of %.1f s" % limit)
            return attackers
        finally:
            for a in attackers:
                a.end()

    def test_blank_lines_hold_no_connection(self):
        start = time.monotonic()
        attackers = self.attack("blank", REQUEST_LIMIT)
        e2e.log("blank-line clients ended after %.1f s" % (time.monotonic() - start))
        # Closed without a reply: blank lines are no request.
        self.assertEqual([a.received for a in attackers if a.received], [])
        self.wait_serving()

    def test_clients_that_never_read_are_cut_off_and_cost_bounded_memory(self):
        before = self.prog.rss_mib()
        peak = [before]

        def watch():
            peak[0] = max(peak[0], self.prog.rss_mib())
            self.assertLess(peak[0] - before, GROWTH_MIB, "memory grows without bound")

        start = time.monotonic()
        # A request stuck behind replies not taken meets the request limit first.
        self.attack("pipeline", min(REQUEST_LIMIT, IDLE_LIMIT), watch)
        e2e.log("never-reading clients ended after %.1f s; memory %.0f MiB, at most %.0f MiB meanwhile"
                % (time.monotonic() - start, before, peak[0]))
        self.wait_serving()
        if not e2e.SANITIZE:  # whose allocator keeps what was freed in quarantine
            # What they held goes back to the system.
            e2e.wait_until(lambda: self.prog.rss_mib() - before < GROWTH_MIB / 8, "the memory to be given back")


class ConnectionCount(unittest.TestCase):
    """The connections a listener keeps, from the configuration; the time limits are the program's
    own, far longer than the test."""
    SLOTS = 16

    def test_connections_past_the_limit_are_closed(self):
        dep = e2e.Deployment(limits={"MaxConnections": self.SLOTS})
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        self.assertEqual(prog.service_limits(), (self.SLOTS, 30000, 60000))
        extra = 8
        for port, ctx in [(e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, dep.https_context())]:
            with self.subTest(port=port):
                e2e.wait_until(lambda: e2e.answers(port, ctx), "port %d to serve" % port)
                kept, closed = e2e.open_idle(port, self.SLOTS + extra, self.SLOTS)
                for s in kept:
                    s.close()
                # A few slots may still be taken by the connection that checked the port.
                self.assertGreaterEqual(len(kept), self.SLOTS - 2, "connections kept")
                self.assertLessEqual(closed, extra + 2, "connections closed")
                e2e.wait_until(lambda: e2e.answers(port, ctx), "port %d to serve again" % port)
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    e2e.main(load=True)
