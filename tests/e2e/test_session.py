"""The program in use: the key pulled out mid-session and put back, load on both listeners, the portal
down or slow."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SIGN = 1


def signing_certificate(c):
    g = e2e.new_collection(c)
    x = next(x for x in e2e.certificates(c, g) if x["usage"] == SIGN)["guid"]
    assert c.call({"QUVOFunctionID": 280, "icx_guid": x, "parameterValue1": e2e.PIN})["RetVal"] == 0
    return x


def sign(c, x, text="text"):
    return c.call({"QUVOFunctionID": 201, "icx_guid": x, "parameterValue1": text})["RetVal"]


class KeyPulledOut(unittest.TestCase):
    def test_unplug_and_plug(self):
        dep = e2e.Deployment()
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        c = e2e.Client()
        x = signing_certificate(c)
        self.assertTrue(sign(c, x))
        dev = dep.device_name()

        dep.softkey("unplug", dev)
        self.assertEqual(sign(c, x), "")
        code = c.call({"QUVOFunctionID": 227, "icx_guid": x})["RetVal"]
        self.assertNotEqual(code, 0)
        self.assertTrue(c.call({"QUVOFunctionID": 229, "icx_guid": x})["RetVal"].startswith("证书:"))
        # Properties of the certificate object need no key; a new collection finds no certificate.
        self.assertTrue(c.call({"QUVOFunctionID": 231, "icx_guid": x})["RetVal"])
        g = c.call({"QUVOFunctionID": 100})["RetVal"]
        c.call({"QUVOFunctionID": 102, "iccx_guid": g})
        self.assertEqual(c.call({"QUVOFunctionID": 112, "iccx_guid": g})["RetVal"], 0)

        dep.softkey("plug", dev)
        self.assertTrue(sign(c, x))              # the same page goes on
        self.assertTrue(sign(c, signing_certificate(c)))  # and a new one works from the start
        c.close()
        self.assertEqual(prog.stop(), 0)


class Load(unittest.TestCase):
    """64 clients at once on each port, each reading a property on its keep-alive connection: every
    reply right, the program alive and serving afterwards."""

    def test_property_reads_under_load(self):
        dep = e2e.Deployment()
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        # Without limits in the configuration the listeners take the program's own.
        self.assertEqual(prog.service_limits(), (128, 30000, 60000))
        c = e2e.Client()
        g = e2e.new_collection(c)
        x = e2e.certificates(c, g)[0]["guid"]
        subject = c.call({"QUVOFunctionID": 231, "icx_guid": x})["RetVal"]
        self.assertTrue(subject)
        request = {"QUVOFunctionID": 231, "icx_guid": x}
        for port, ctx in ((e2e.HTTP_PORT, None), (e2e.HTTPS_PORT, dep.https_context())):
            with self.subTest(port=port):
                start = time.monotonic()
                n = e2e.load(port, ctx, request, lambda r: r == {"RetVal": subject})
                e2e.log("port %d: %d replies in %.1f s" % (port, n, time.monotonic() - start))
        self.assertTrue(prog.alive())
        self.assertEqual(c.call(request)["RetVal"], subject)
        tls = e2e.Client(e2e.HTTPS_PORT, dep.https_context())
        self.assertEqual(tls.call(request)["RetVal"], subject)
        c.close()
        tls.close()
        self.assertEqual(prog.stop(), 0)


class PortalTrouble(unittest.TestCase):
    """The local service answers as usual whether the portal is down or slow."""

    def exercise(self, c):
        x = signing_certificate(c)
        for _ in range(5):
            self.assertTrue(sign(c, x))

    def test_portal_down(self):
        dep = e2e.Deployment()  # the INI names a port where nothing listens
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        c = e2e.Client()
        self.exercise(c)
        c.close()
        self.assertEqual(prog.stop(), 0)

    def test_portal_slow(self):
        port = e2e.free_port()
        portal = e2e.Peer(os.path.join(e2e.STAGE, "bin", "fakeportal"),
                          ["--port", str(port), "--project", "42", "--delay-ms", "5000"], port)
        self.addCleanup(portal.stop)
        dep = e2e.Deployment(portal_port=port)
        prog = e2e.Program(dep)
        self.addCleanup(prog.kill)
        # While the portal holds the program's requests (probe, version), the service answers.
        e2e.wait_until(lambda: b"GET /" in open(portal.log.name, "rb").read(), "the portal probe")
        c = e2e.Client()
        self.exercise(c)
        c.close()
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    e2e.main(load=True)
