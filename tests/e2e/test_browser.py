"""A real browser uses the local service the way a web page does, over HTTP and over HTTPS (the
installation's CA trusted by the browser); the signatures it obtained are verified outside the program
with the openssl tool. One run answers the program's own PIN prompt under Xvfb."""
import base64
import os
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SIGN, ENCRYPT = 1, 2  # key usage bits: digitalSignature, key and data encipherment
RETYPE_AFTER = 10  # seconds


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = e2e.Xvfb()
        cls.dep = e2e.Deployment()
        cls.prog = e2e.Program(cls.dep, display=cls.x.display)
        cls.pages = e2e.PageServer()

    @classmethod
    def tearDownClass(cls):
        cls.pages.stop()
        code = cls.prog.stop()
        cls.x.stop()
        assert code == 0, code

    def run_page(self, base, pin, tag, trust=None, while_waiting=None):
        browser = e2e.Browser(trust_ca=trust)
        self.addCleanup(browser.close)
        browser.open(self.pages.url(urllib.parse.urlencode({"base": base, "pin": pin, "tag": tag})))
        if while_waiting:
            while_waiting()
        result = self.pages.wait_result(e2e.DEADLINE * 1.5)
        browser.close()
        return result

    def verify_outside(self, result):
        """Checks every result of the page and verifies its signatures with the openssl tool."""
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["load"], 0)
        self.assertEqual(result["size"], 4)
        text = result["text"].encode("utf-8")
        work = os.path.join(e2e.WORK, "verify-" + result["text"].split()[-1])
        os.makedirs(work, exist_ok=True)
        data_path = os.path.join(work, "data.txt")
        with open(data_path, "wb") as f:
            f.write(text)
        kinds = set()
        for c in result["certs"]:
            kinds.add((c["alg"], c["usage"]))
            with self.subTest(alg=c["alg"], usage=c["usage"]):
                self.assertEqual(c["lastError"], 0)
                cert_pem = os.path.join(work, "cert-%d.pem" % c["index"])
                der = base64.b64decode(c["cert"])
                r = openssl("x509", "-inform", "DER", "-out", cert_pem, data=der)
                self.assertEqual(r.returncode, 0, r.stderr)
                if c["usage"] == ENCRYPT:
                    self.assertTrue(c["sealed"])
                    self.assertEqual(c["opened"], result["text"])
                    continue
                self.assertEqual(c["p1Verify"], 0)
                self.assertEqual(c["p7Verify"], 0)
                pub = os.path.join(work, "pub-%d.pem" % c["index"])
                self.assertEqual(openssl("x509", "-in", cert_pem, "-pubkey", "-noout", "-out", pub).returncode, 0)
                sig = os.path.join(work, "sig-%d.bin" % c["index"])
                with open(sig, "wb") as f:
                    f.write(base64.b64decode(c["p1"]))
                if c["alg"] == "RSA":
                    r = openssl("dgst", "-sha1", "-verify", pub, "-signature", sig, data_path)
                else:
                    r = openssl("dgst", "-sm3", "-verify", pub, "-sigopt", "distid:1234567812345678",
                                "-signature", sig, data_path)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                if c["alg"] == "RSA":
                    # Detached signedData: openssl checks the signature over the same bytes.
                    p7 = os.path.join(work, "p7-%d.der" % c["index"])
                    with open(p7, "wb") as f:
                        f.write(base64.b64decode(c["p7"]))
                    r = openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", p7, "-content", data_path,
                                "-noverify", "-out", os.devnull)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(kinds, {("RSA", SIGN), ("RSA", ENCRYPT), ("SM2", SIGN), ("SM2", ENCRYPT)})

    def test_http(self):
        self.verify_outside(self.run_page("http://127.0.0.1:%d/" % e2e.HTTP_PORT, e2e.PIN, "http"))

    def test_https_with_the_installation_ca(self):
        ca = os.path.join(self.dep.cert_dir, "ca.pem")
        self.verify_outside(self.run_page("https://127.0.0.1:%d/" % e2e.HTTPS_PORT, e2e.PIN, "https", trust=ca))

    def test_https_untrusted_fails(self):
        # Without the installation's CA the browser refuses the listener's certificate.
        result = self.run_page("https://127.0.0.1:%d/" % e2e.HTTPS_PORT, e2e.PIN, "untrusted")
        self.assertTrue(result["errors"])
        self.assertNotIn("size", result)

    def test_pin_typed_into_the_prompt(self):
        stop = threading.Event()
        answered = []

        def prompt_open():
            return self.x.windows(name="Dialog", pid=self.prog.proc.pid)

        def answer_prompts():
            # Every certificate object asks once: type the PIN into each prompt that appears, as a user
            # would; keys typed before the prompt has the focus are lost, so type again while it is open.
            while not stop.is_set():
                for wid in prompt_open():
                    for _ in range(5):
                        self.x.xdotool("windowfocus", "--sync", wid, check=False)
                        self.x.xdotool("key", "ctrl+a", "BackSpace", check=False)
                        self.x.xdotool("type", "--delay", "20", e2e.PIN, check=False)
                        self.x.press(wid)
                        try:
                            # Not a verdict: how long to give the typed PIN before typing it again.
                            e2e.wait_until(lambda: not prompt_open() or stop.is_set(), "the prompt to close",
                                           RETYPE_AFTER)
                            break
                        except AssertionError:
                            continue
                    answered.append(wid)
                stop.wait(0.1)

        t = threading.Thread(target=answer_prompts, daemon=True)
        t.start()
        try:
            result = self.run_page("http://127.0.0.1:%d/" % e2e.HTTP_PORT, "", "prompt")
        finally:
            stop.set()
            t.join(e2e.DEADLINE)
        self.verify_outside(result)  # every key operation got the typed PIN
        self.assertTrue(answered)


if __name__ == "__main__":
    e2e.main()
