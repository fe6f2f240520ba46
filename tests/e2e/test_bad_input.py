"""Bad input over the wire, on both listeners: every case is answered or closed, and the program
still serves correct replies afterwards; requests that would make the service hold much memory
cost it little."""
import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402


exchange, post = e2e.exchange, e2e.post


UNREADABLE = "There is not exist QUVOFunctionID inMsg."
ECHOED_BYTES = 64 * 1024  # of an unreadable body
MAX_CONNECTIONS = 128  # that a listener keeps
REQUEST_LIMIT_MS = 30 * 60 * 1000


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Sending the largest bodies may take a slow machine longer than the program's request limit,
        # which is not what this test is about.
        cls.dep = e2e.Deployment(limits={"RequestTimeoutMs": REQUEST_LIMIT_MS})
        cls.prog = e2e.Program(cls.dep)
        cls.tls = cls.dep.https_context()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()

    def ports(self):
        return [(e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, self.tls)]

    def assert_serving(self):
        for port, ctx in self.ports():
            c = e2e.Client(port, ctx)
            g = c.call({"QUVOFunctionID": 100})["RetVal"]
            self.assertEqual(len(g), 38)
            self.assertEqual(c.call({"QUVOFunctionID": 102, "iccx_guid": g})["RetVal"], 0)
            c.close()
        self.assertTrue(self.prog.alive())

    def test_answered_cases(self):
        cases = [
            # name, raw request, status, expected reply object (None: compare "result"/"ErrorTip" only)
            ("empty body", post(b""), 200, {"result": 0, "inMsg": "", "ErrorTip": UNREADABLE}),
            ("get without body", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200,
             {"result": 0, "inMsg": "", "ErrorTip": UNREADABLE}),
            ("options preflight", b"OPTIONS / HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n\r\n", 200,
             {"result": 0, "inMsg": "", "ErrorTip": UNREADABLE}),
            ("broken json", post(b'{"QUVOFunctionID":100'), 200,
             {"result": 0, "inMsg": '{"QUVOFunctionID":100', "ErrorTip": UNREADABLE}),
            ("array", post(b"[100]"), 200, {"result": 0, "inMsg": "[100]", "ErrorTip": UNREADABLE}),
            ("no id", post(b'{"a":1}'), 200, {"result": 0, "inMsg": '{"a":1}', "ErrorTip": UNREADABLE}),
            ("id as text", post(b'{"QUVOFunctionID":"100"}'), 200, {}),
            ("id with fraction", post(b'{"QUVOFunctionID":102.5}'), 200, {}),
            ("unknown id", post(b'{"QUVOFunctionID":101}'), 200, {}),
            ("huge id", post(b'{"QUVOFunctionID":1e300}'), 200, {}),
            ("guid of wrong type", post(b'{"QUVOFunctionID":102,"iccx_guid":5}'), 200,
             {"RetVal": "", "ErrMsg": "Invalid or Out-Of-Date GUID"}),
            ("missing guid", post(b'{"QUVOFunctionID":231}'), 200,
             {"RetVal": "", "ErrMsg": "Missing Parameter GUID"}),
            ("garbage bytes in json", post(b'\xff\xfe\x00{"QUVOFunctionID":100}'), 200, None),
            ("deep nesting", post(b"[" * 100000 + b"]" * 100000), 200, None),
        ]
        for port, ctx in self.ports():
            for name, data, status, expected in cases:
                with self.subTest(port=port, case=name):
                    st, headers, body = exchange(port, data, ctx)
                    self.assertEqual(st, status)
                    self.assertEqual(headers.get("access-control-allow-origin"), "*")
                    reply = json.loads(body.decode())
                    if expected is None:
                        self.assertEqual(reply.get("result"), 0)
                        self.assertEqual(reply.get("ErrorTip"), UNREADABLE)
                    else:
                        self.assertEqual(reply, expected)
        self.assert_serving()

    def test_refused_cases(self):
        big_head = b"POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (70 * 1024) + b"\r\nContent-Length: 2\r\n\r\n{}"
        cases = [
            ("garbage request line", b"\x00\x01\x02garbage\r\n\r\n", 400),
            ("not http", b"HELLO WORLD\r\n\r\n", 400),
            ("head over 64 KiB", big_head, 431),
            ("body over 32 MiB", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n", 413),
            ("bad content length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400),
        ]
        for port, ctx in self.ports():
            for name, data, status in cases:
                with self.subTest(port=port, case=name):
                    st, headers, _ = exchange(port, data, ctx)
                    self.assertEqual(st, status)
                    self.assertEqual(headers.get("access-control-allow-origin"), "*")
        self.assert_serving()

    def test_half_sent_and_dropped(self):
        for port, ctx in self.ports():
            # The head promises 100 bytes; 10 arrive, then the client goes away.
            for _ in range(20):
                with e2e.Connection(port, ctx) as c:
                    c.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
            # A whole request whose client disconnects before the reply.
            with e2e.Connection(port, ctx) as c:
                c.send(post(b'{"QUVOFunctionID":100}'))
        self.assert_serving()

    def test_tls_garbage(self):
        # Each ends with the connection closed by the program, whatever it sent before.
        for data in (b"\x16\x03\x01\x00\x05garbage-garbage", os.urandom(4096), b"GET / HTTP/1.1\r\n\r\n"):
            with e2e.Connection(e2e.HTTPS_PORT) as c:
                c.send(data)
                c.closed()
        # A handshake that stalls costs one connection only.
        with e2e.Connection(e2e.HTTPS_PORT) as stalled:
            stalled.send(b"\x16\x03\x01")
            self.assert_serving()

    def test_many_connections(self):
        self.assertEqual(self.prog.service_limits(), (MAX_CONNECTIONS, REQUEST_LIMIT_MS, 60000))
        # More idle connections than the listener keeps: the extra ones are closed, service goes on.
        kept, closed = e2e.open_idle(e2e.HTTP_PORT, 200, MAX_CONNECTIONS)
        for s in kept:
            s.close()
        self.assertGreaterEqual(len(kept), MAX_CONNECTIONS - 20)  # the others were kept

        # Once the listener has seen the closes, new connections are served again.
        def serving():
            try:
                self.assert_serving()
                return True
            except (OSError, http.client.HTTPException):
                return False
        e2e.wait_until(serving, "the listener to serve again")

    def test_huge_unreadable_body(self):
        # Control bytes become six bytes each in the echo: the echo is bounded to the body's start.
        body = b"\x01" * (16 * 1024 * 1024)
        for port, ctx in self.ports():
            with self.subTest(port=port):
                st, _, reply = exchange(port, post(body), ctx)
                self.assertEqual(st, 200)
                self.assertLess(len(reply), ECHOED_BYTES * 6 + 256)
                self.assertEqual(json.loads(reply.decode()),
                                 {"result": 0, "inMsg": "\x01" * ECHOED_BYTES, "ErrorTip": UNREADABLE})
        self.assert_serving()

    def test_long_provider_list(self):
        # A 2 MiB include list is refused as malformed JSON is, before the library takes it entry by entry.
        entries = ",".join(['{"CSPNAME":"virtual key csp"}'] * 70000)
        c = e2e.Client()
        g = c.call({"QUVOFunctionID": 100})["RetVal"]
        rss = resident_bytes(self.prog.proc.pid)
        for key in ("include", "declude"):
            with self.subTest(key=key):
                text = '{"%s":[%s]}' % (key, entries)
                self.assertGreater(len(text), 2 * 1024 * 1024)
                self.assertEqual(c.call({"QUVOFunctionID": 151, "iccx_guid": g, "parameterValue1": text}),
                                 {"RetVal": 10})
                self.assertEqual(c.call({"QUVOFunctionID": 114, "iccx_guid": g}), {"RetVal": 10})
        # The sanitizers' allocator keeps what was freed in quarantine for a while.
        self.assertLess(resident_bytes(self.prog.proc.pid) - rss, 64 * 1024 * 1024 * e2e.SLOWDOWN)
        c.close()
        self.assert_serving()

    def test_handle_loop(self):
        # Pages that make collections and certificates without end: past the caps the oldest go,
        # the program's memory stays flat.
        c = e2e.Client()
        g = e2e.new_collection(c)
        pid = self.prog.proc.pid

        def loop(rounds):
            first = None
            for i in range(rounds):
                x = c.call({"QUVOFunctionID": 103, "iccx_guid": g, "parameterValue1": 0})["RetVal"]
                first = first or x
                if i % 3 == 0:
                    self.assertTrue(c.call({"QUVOFunctionID": 100})["RetVal"])
            return first
        first = loop(20000)  # past the caps of certificates and collections
        rss = resident_bytes(pid)
        loop(20000)  # about 160 MB of library objects if none were freed
        grown = resident_bytes(pid) - rss
        if not e2e.SANITIZE:  # whose allocator keeps what was freed in quarantine
            self.assertLess(grown, 16 * 1024 * 1024)
        self.assertEqual(c.call({"QUVOFunctionID": 231, "icx_guid": first}),
                         {"RetVal": "", "ErrMsg": "Invalid or Out-Of-Date GUID"})
        self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": g})["RetVal"], 4)
        c.close()
        self.assert_serving()

    def test_client_leaving_its_prompt(self):
        # A signing request whose object holds no PIN opens the program's PIN prompt and holds the
        # service; its client goes away meanwhile: the prompt goes, the key sees no PIN and no
        # operation, and both listeners serve again.
        c = e2e.Client()
        g = e2e.new_collection(c)
        x = c.call({"QUVOFunctionID": 103, "iccx_guid": g, "parameterValue1": 0})["RetVal"]
        c.close()
        calls = os.path.join(self.dep.store, "calls.log")
        mark = os.path.getsize(calls)
        tries = self.dep.softkey("show")["devices"][0]["apps"][0]["tries_left"]
        body = json.dumps({"QUVOFunctionID": 201, "icx_guid": x, "parameterValue1": "t"}).encode()
        leaving = e2e.Connection(e2e.HTTP_PORT)
        leaving.send(post(body))

        def log_since_mark():
            with open(calls, "rb") as f:
                f.seek(mark)
                return f.read().decode(errors="replace")
        # The library opens the container just before it asks for the PIN.
        e2e.wait_until(lambda: "OpenContainer" in log_since_mark(), "the PIN to be asked for")
        probe = e2e.Client(e2e.HTTPS_PORT, self.tls, timeout=3)
        with self.assertRaises(OSError):  # the open prompt holds the service
            probe.call({"QUVOFunctionID": 101})
        probe.close()
        leaving.close()
        for port, ctx in self.ports():
            e2e.wait_until(lambda: e2e.answers(port, ctx), "port %d to serve" % port)
        self.assertNotIn("VerifyPIN", log_since_mark())
        self.assertNotIn("SignData", log_since_mark())
        self.assertEqual(self.dep.softkey("show")["devices"][0]["apps"][0]["tries_left"], tries)
        self.assert_serving()

    def test_expired_guid(self):
        # A time-out in the past records an expiry that has passed at the next request; the GUID
        # keeps working.
        c = e2e.Client()
        g = e2e.new_collection(c)
        x = c.call({"QUVOFunctionID": 103, "iccx_guid": g, "parameterValue1": 0})["RetVal"]
        subject = c.call({"QUVOFunctionID": 231, "icx_guid": x, "timeout": -5000})["RetVal"]
        self.assertTrue(subject)
        self.assertEqual(c.call({"QUVOFunctionID": 231, "icx_guid": x}), {"RetVal": subject})
        self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": g, "timeout": "abc"})["RetVal"], 4)
        self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": g})["RetVal"], 4)
        c.close()


if __name__ == "__main__":
    e2e.main(load=True)
