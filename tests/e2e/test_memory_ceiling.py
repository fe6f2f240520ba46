"""What the program holds for the clients of its local service stays under its ceiling, 256 MiB above
the idle program (the program writes the figure and its parts in its log): clients on both listeners
that send the largest envelope request the program works on and never read its reply, with a few
bodies at the 32 MiB limit besides; and a page that keeps loading collections of a key with 64
containers. A client that reads its replies is answered meanwhile."""
import json
import os
import socket
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

MIB = 1024 * 1024
# The sanitizers' allocator adds its own (shadow memory, freed memory in quarantine).
SLACK = e2e.SLOWDOWN
REQUEST_LIMIT = 10.0
IDLE_LIMIT = 15.0  # clients that take nothing of their replies are cut off after this
LIMITS = {"RequestTimeoutMs": int(REQUEST_LIMIT * 1000), "IdleTimeoutMs": int(IDLE_LIMIT * 1000)}
CONNECTIONS = 128  # each listener keeps as many
LARGEST_BODY = 32 * MIB

TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def ended(sock):
    """Whether the program has closed or reset the connection, read from the kernel's state of it:
    a client that never reads cannot see the end behind the bytes waiting."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (TCP_CLOSE, TCP_CLOSE_WAIT)


class NonReader(threading.Thread):
    """One connection that sends one request and reads nothing; `gone` is set once the program has
    ended it (refused its request, or cut it off for taking nothing of its reply)."""

    def __init__(self, port, ctx, request):
        super().__init__(daemon=True)
        self.port, self.ctx, self.request = port, ctx, request
        self.conn = None
        self.gone = threading.Event()
        self.error = None

    def run(self):
        try:
            self.conn = e2e.Connection(self.port, self.ctx, rcvbuf=4096)
            self.conn.send(self.request)  # the program may refuse it before taking all
            e2e.wait_until(lambda: ended(self.conn.sock), "the program to end the connection",
                           IDLE_LIMIT + e2e.DEADLINE)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            pass  # ended by the program before the handshake was through
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        self.gone.set()

    def close(self):
        if self.conn:
            self.conn.close()


class Reader(threading.Thread):
    """Small requests on a keep-alive connection to each listener, a round every PACE seconds until
    stopped (more would only fill the log); each reply read and checked."""
    PACE = 0.05


    def __init__(self, ports, request, expected):
        super().__init__(daemon=True)
        self.clients = [e2e.Client(port, ctx) for port, ctx in ports]
        self.request, self.expected = request, expected
        self.answered = [0] * len(ports)
        self.stop = threading.Event()
        self.error = None
        for c in self.clients:  # connected before the others take the listeners' places
            assert c.call(request) == expected

    def run(self):
        try:
            while not self.stop.is_set():
                for i, c in enumerate(self.clients):
                    reply = c.call(self.request)
                    if reply != self.expected:
                        raise AssertionError("reply %r" % reply)
                    self.answered[i] += 1
                self.stop.wait(self.PACE)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        finally:
            for c in self.clients:
                c.close()


def envelope(cert, text_bytes):
    """A request of function 214 whose body has exactly that many bytes."""
    empty = json.dumps({"QUVOFunctionID": 214, "icx_guid": cert, "parameterValue1": ""})
    return json.dumps({"QUVOFunctionID": 214, "icx_guid": cert,
                       "parameterValue1": "a" * (text_bytes - len(empty))}).encode()


class MemoryCeiling(unittest.TestCase):
    def start(self, dep):
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        memory = prog.service_memory()
        self.assertEqual(memory["ceiling"], 256 * MIB)
        self.assertLessEqual(memory["requests_replies"] + memory["handles"] + memory["work"], memory["ceiling"])
        return prog, memory

    def test_clients_that_never_read_the_largest_replies(self):
        dep = e2e.Deployment(limits=LIMITS)
        prog, memory = self.start(dep)
        tls = dep.https_context()
        ports = [(e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, tls)]
        c = e2e.Client()
        certs = e2e.certificates(c, e2e.new_collection(c))
        cert = next(x["guid"] for x in certs
                    if c.call({"QUVOFunctionID": 214, "icx_guid": x["guid"], "parameterValue1": "warm"})["RetVal"])
        subject = c.call({"QUVOFunctionID": 231, "icx_guid": cert})
        c.close()
        largest = memory["largest_text_request"]
        # One byte more is refused before the library sees it.
        status, _, reply = e2e.exchange(e2e.HTTP_PORT, e2e.post(envelope(cert, largest + 1)))
        self.assertEqual((status, reply), (413, b"Payload Too Large"))

        def envelopes_made():
            # Besides the first, small one; the log lines come within a bounded time.
            return prog.logged("setHttpAcceptedCallback end").count("214") - 1

        reader = Reader(ports, {"QUVOFunctionID": 231, "icx_guid": cert}, subject)
        # On each listener: the reader, a client whose envelope is made first, then all the others at
        # once, which bodies at the 32 MiB limit could otherwise keep from being made at all.
        first = [NonReader(port, ctx, e2e.post(envelope(cert, largest))) for port, ctx in ports]
        requests = [e2e.post(envelope(cert, LARGEST_BODY)), e2e.post(b"x" * LARGEST_BODY)]
        requests += [e2e.post(envelope(cert, largest))] * (CONNECTIONS - 2 - len(requests))
        others = first + [NonReader(port, ctx, request) for port, ctx in ports for request in requests]
        before = prog.rss_mib()
        prog.reset_peak()
        start = time.monotonic()
        try:
            reader.start()
            for o in first:
                o.start()
            e2e.wait_until(lambda: envelopes_made() >= len(first), "the first envelopes to be made")
            for o in others[len(first):]:
                o.start()

            def done():
                self.assertTrue(prog.alive())
                self.assertIsNone(reader.error)
                return all(o.gone.is_set() for o in others)
            e2e.wait_until(done, "the program to end %d connections" % len(others), IDLE_LIMIT + e2e.DEADLINE)
        finally:
            reader.stop.set()
            for o in others:
                o.close()
        reader.join(e2e.STEP)
        peak = prog.rss_mib(peak=True)
        e2e.log("%d clients that never read, %d envelopes of %.1f MiB made, in %.0f s: memory %.0f MiB, "
                "at most %.0f MiB (+%.0f MiB); the reader answered %s times"
                % (len(others), envelopes_made(), largest / MIB, time.monotonic() - start, before, peak,
                   peak - before, reader.answered))
        self.assertEqual([repr(o.error) for o in others if o.error], [])
        self.assertIsNone(reader.error)
        self.assertTrue(all(reader.answered), reader.answered)
        self.assertLess(peak - before, memory["ceiling"] / MIB * SLACK)
        if not e2e.SANITIZE:  # whose allocator keeps what was freed in quarantine
            e2e.wait_until(lambda: prog.rss_mib() - before < 32, "the memory to be given back")
        self.assertEqual(prog.stop(), 0)

    def test_a_page_that_keeps_loading_collections_of_a_large_key(self):
        dep = e2e.Deployment()
        dev = dep.device_name()
        app = dep.softkey("show")["devices"][0]["apps"][0]["name"]
        while len(dep.softkey("show")["devices"][0]["apps"][0]["containers"]) < 64:
            dep.softkey("con", "add", dev, app, "--alg", "sm2", "--issue")
        prog, memory = self.start(dep)
        c = e2e.Client()
        kept = e2e.new_collection(c)
        before = prog.rss_mib()
        prog.reset_peak()
        made = []
        for i in range(256):
            made.append(e2e.new_collection(c))
            if i % 8 == 0:
                self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": kept}), {"RetVal": 128})
        peak = prog.rss_mib(peak=True)
        live = [g for g in made if c.call({"QUVOFunctionID": 112, "iccx_guid": g}) == {"RetVal": 128}]
        e2e.log("256 collections of 128 certificates loaded, %d kept: memory %.0f MiB, at most %.0f MiB (+%.0f MiB)"
                % (len(live), before, peak, peak - before))
        # The most recent ones, and the one in use throughout.
        self.assertGreater(len(live), 16)
        self.assertEqual(live, made[-len(live):])
        self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": kept}), {"RetVal": 128})
        if not e2e.SANITIZE:  # whose allocator keeps what the loads freed in quarantine
            self.assertLess(peak - before, memory["handles"] / MIB)
        c.close()
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    e2e.main(load=True)
