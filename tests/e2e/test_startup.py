"""Start-up of the program: a second instance, a missing library, a taken port, loopback only, the
end while a prompt is pending."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402


class Startup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = e2e.Xvfb()
        cls.dep = e2e.Deployment()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def start(self, dep=None, wait_ports=(e2e.HTTP_PORT, e2e.HTTPS_PORT)):
        prog = e2e.Program(dep or self.dep, display=self.x.display, wait_ports=wait_ports)
        self.addCleanup(prog.kill)
        return prog

    def box_of(self, proc):
        """Waits for a visible top-level window of that process (a message box here)."""
        return e2e.wait_until(lambda: self.x.windows(pid=proc.pid), "a window of %d" % proc.pid)

    def test_second_instance(self):
        first = self.start()
        before = set(self.x.windows())
        log = open(os.path.join(e2e.WORK, "second-instance.log"), "wb")
        second = subprocess.Popen([os.path.join(self.dep.root, "bin", "QUVO-DRAV")],
                                  cwd=os.path.join(self.dep.root, "bin"),
                                  env=e2e.program_env(self.x.display), stdout=log, stderr=log)
        try:
            # Its box: a new window (found by pid, or as the one window that was not there before).
            box = e2e.wait_until(lambda: self.x.windows(pid=second.pid) or
                               list(set(self.x.windows()) - before), "the second instance's box")
            self.assertIsNone(second.poll())  # waits for the box to be closed
            self.x.press(box[0])
            self.assertEqual(second.wait(e2e.DEADLINE), 0)
        finally:
            if second.poll() is None:
                second.kill()
        c = e2e.Client()
        self.assertEqual(len(c.call({"QUVOFunctionID": 100})["RetVal"]), 38)
        self.assertTrue(first.alive())
        self.assertEqual(first.stop(), 0)

    def test_without_library(self):
        dep = e2e.Deployment("nolib")
        os.remove(os.path.join(dep.root, "lib", "libMOTRU.so"))
        prog = self.start(dep, wait_ports=())
        windows = self.box_of(prog.proc)
        self.assertGreaterEqual(len(windows), 1)
        for port in (e2e.HTTP_PORT, e2e.HTTPS_PORT):
            self.assertFalse(e2e.port_open(port), port)
        # Close the box: the window runs on, still without listeners.
        for wid in windows:
            if self.x.window_name(wid) != "Kavodrin":
                self.x.press(wid)
        e2e.wait_until(lambda: len(self.x.windows(pid=prog.proc.pid)) < len(windows) or
                     len(windows) == 1, "the box to close")
        self.assertTrue(prog.alive())
        for port in (e2e.HTTP_PORT, e2e.HTTPS_PORT):
            self.assertFalse(e2e.port_open(port), port)
        self.assertEqual(prog.stop(), 0)

    def test_http_port_taken(self):
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", e2e.HTTP_PORT))
        squatter.listen(1)
        try:
            prog = self.start(wait_ports=(e2e.HTTPS_PORT,))
            c = e2e.Client(e2e.HTTPS_PORT, self.dep.https_context())
            self.assertEqual(len(c.call({"QUVOFunctionID": 100})["RetVal"]), 38)
            c.close()
            self.assertEqual(prog.stop(), 0)
        finally:
            squatter.close()

    def test_without_tls_material(self):
        dep = e2e.Deployment("notls")
        os.remove(os.path.join(dep.cert_dir, "server.key"))
        prog = self.start(dep, wait_ports=(e2e.HTTP_PORT,))
        c = e2e.Client()
        self.assertEqual(len(c.call({"QUVOFunctionID": 100})["RetVal"]), 38)
        c.close()
        self.assertFalse(e2e.port_open(e2e.HTTPS_PORT))
        self.assertEqual(prog.stop(), 0)

    def test_loopback_only(self):
        prog = self.start()
        listening = e2e.run(["ss", "-ltnH"]).stdout.decode().split("\n")
        ours = [l.split()[3] for l in listening if l.split() and l.split()[3].endswith((":36157", ":36158"))]
        self.assertEqual(sorted(ours), ["127.0.0.1:36157", "127.0.0.1:36158"])
        e2e.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"])
        try:
            for port in (e2e.HTTP_PORT, e2e.HTTPS_PORT):
                self.assertFalse(e2e.port_open(port, "10.77.0.1"))
                self.assertTrue(e2e.port_open(port, "127.0.0.1"))
        finally:
            e2e.run(["ip", "addr", "del", "10.77.0.1/32", "dev", "lo"], check=False)
        self.assertEqual(prog.stop(), 0)

    def end_while_waiting(self, request, window_title):
        """A request waits for a prompt on the GUI thread; the program is ended meanwhile: the
        request gets the empty result (or its connection closes) and the process ends."""
        prog = self.start()
        reply = {}

        def send():
            cl = e2e.Client(timeout=e2e.DEADLINE)
            try:
                reply["r"] = cl.call(request(cl))
            except Exception as ex:
                reply["r"] = repr(ex)

        t = threading.Thread(target=send)
        t.start()
        e2e.wait_until(lambda: self.x.windows(name=window_title, pid=prog.proc.pid), window_title)
        self.assertEqual(prog.stop(), 0)
        t.join(e2e.DEADLINE)
        self.assertFalse(t.is_alive())
        if isinstance(reply["r"], dict):
            self.assertEqual(reply["r"], {"RetVal": ""})

    def signing_guid(self, c):
        g = e2e.new_collection(c)
        return next(x for x in e2e.certificates(c, g) if x["usage"] == 1)["guid"]

    def test_end_with_pending_pin_prompt(self):
        self.end_while_waiting(lambda c: {"QUVOFunctionID": 201, "icx_guid": self.signing_guid(c),
                                          "parameterValue1": "x"}, "Dialog")

    def test_end_with_pending_file_chooser(self):
        self.end_while_waiting(lambda c: {"QUVOFunctionID": 204, "icx_guid": self.signing_guid(c),
                                          "parameterValue1": ""}, "请选择待签名的文件")

if __name__ == "__main__":
    e2e.main()
