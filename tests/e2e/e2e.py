"""Whole-system test harness: a deployment tree, a private mount and network namespace, the program
as built, the fake peers, a headless browser and plain clients of the local service.

Each test file calls `main()`; it re-runs itself inside `unshare -rmn` so the program's fixed paths
(/etc/QUVO-DRAV/QUVO-DRAV.ini, /tmp, the CA bundle) and ports (36157, 36158) are private to it.
"""
import atexit
import faulthandler
import fcntl
import http.client
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("E2E_BUILD", os.path.join(REPO, "build")))
STAGE = os.path.join(BUILD, "stage")
PEERS = os.path.join(BUILD, "tests", "peers")
HTTP_PORT = 36157
HTTPS_PORT = 36158
INI_PATH = "/etc/QUVO-DRAV/QUVO-DRAV.ini"
PROGRAM_LOG = "/tmp/QUVO_DRAV_log.log"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PIN = "60753924"
# A build under the sanitizers runs a few times slower: its deadlines are that much longer.
SANITIZE = bool(os.environ.get("E2E_SANITIZE"))
SLOWDOWN = 3 if SANITIZE else 1

WORK = None  # the test's own directory (outside /tmp, which the namespace replaces)
_children = []  # processes the test started, ended if its time runs out


def log(*args):
    print("e2e:", *args, file=sys.stderr, flush=True)


def run(cmd, check=True, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    r = subprocess.run(cmd, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd, r.returncode, r.stderr.decode(errors="replace")))
    return r


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Waits are for a condition, up to a deadline generous enough that a loaded machine with two cores
# is never the reason one fails; never for a fixed time.
DEADLINE = 120.0 * SLOWDOWN
# Each step on a socket (connecting, sending, the next bytes of a reply) has its own deadline, so a
# program that neither answers nor closes fails that step instead of holding the test.
STEP = 60.0 * SLOWDOWN


def wait_until(pred, what="condition", deadline=DEADLINE):
    """pred's first true value, as soon as it comes; polls from 1 ms growing to 50 ms."""
    end = time.monotonic() + deadline
    step = 0.001
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (deadline, what))
        time.sleep(step)
        step = min(step * 2, 0.05)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- namespace

def _in_namespace_setup():
    global WORK
    WORK = os.environ["E2E_WORK"]
    run(["ip", "link", "set", "lo", "up"])
    # /etc through a private overlay: the INI file and the CA bundle land in the upper layer only.
    upper, wdir = os.path.join(WORK, "etc-upper"), os.path.join(WORK, "etc-work")
    os.makedirs(upper, exist_ok=True)
    os.makedirs(wdir, exist_ok=True)
    run(["mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, wdir), "/etc"])
    # A private /tmp (the program's lock, log and files), keeping the checkout and build reachable
    # when they live under /tmp themselves. Recursive binds: inside a namespace the mounts below /tmp
    # are locked to the ones above them, and a plain bind of those is refused.
    keep = sorted({"/tmp/" + p.split("/")[2] for p in (REPO, BUILD, WORK) if p.startswith("/tmp/")})
    if keep:
        os.makedirs("/etc/.e2e-old-tmp", exist_ok=True)  # in the private overlay
        run(["mount", "--rbind", "/tmp", "/etc/.e2e-old-tmp"])
    for d in ("/tmp", "/var/log"):
        run(["mount", "-t", "tmpfs", "tmpfs", d])
    os.chmod("/tmp", 0o1777)
    for top in keep:
        os.makedirs(top)
        run(["mount", "--rbind", "/etc/.e2e-old-tmp/" + top[len("/tmp/"):], top])


def enter_namespace(work_base="e2e-work", load=False):
    """Re-runs the calling script inside the namespace and exits with its status; returns only there,
    once the namespace is set up. The script's work directory is made under BUILD/work_base. A test
    that loads the program (load) fails at once when another such test runs beside it."""
    if os.environ.get("E2E_IN_NS") != "1":
        if not os.path.exists(os.path.join(STAGE, "bin", "QUVO-DRAV")):
            print("e2e: no staged program in", STAGE, file=sys.stderr)
            sys.exit(1)
        base = os.path.join(BUILD, work_base)
        os.makedirs(base, exist_ok=True)
        if load:
            lock = open(os.path.join(base, "load.lock"), "w")  # held until this process ends
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                print("e2e: another load test runs beside this one; they must run one after the other",
                      file=sys.stderr)
                sys.exit(1)
        work = tempfile.mkdtemp(prefix=os.path.basename(sys.argv[0]).replace(".py", "") + "-", dir=base)
        env = dict(os.environ, E2E_IN_NS="1", E2E_WORK=work, LC_ALL="C.UTF-8", TZ="Asia/Shanghai")
        r = subprocess.run(["unshare", "-rmn", "--fork", sys.executable] + sys.argv, env=env)
        if r.returncode == 0 and not os.environ.get("E2E_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        sys.exit(r.returncode)
    _in_namespace_setup()


def _end_children():
    for p in _children:
        if p.poll() is None:
            p.kill()
            p.wait()


def _out_of_time(limit):
    log("no end after %d s: where each thread stands" % limit)
    faulthandler.dump_traceback(all_threads=True)
    _end_children()
    os._exit(1)


def main(load=False):
    """Entry of every test file: into the namespace, then unittest. The first failure ends the run:
    the rest would mostly wait out their deadlines on the same broken program. A run still going at
    E2E_TIME_LIMIT seconds (set below ctest's limit) shows where each thread stands and fails.
    load: the test loads the program with many connections (see enter_namespace)."""
    enter_namespace(load=load)
    atexit.register(_end_children)  # whatever a failed test left running
    limit = int(os.environ.get("E2E_TIME_LIMIT", "0"))
    if limit > 0:
        timer = threading.Timer(limit, _out_of_time, (limit,))
        timer.daemon = True
        timer.start()
    unittest.main(verbosity=2, warnings="ignore", failfast=True)


# ---------------------------------------------------------------- deployment

class Deployment:
    """A deployment tree under WORK: program, library, virtual key, TLS material; the INI file and
    the test CA in the namespace's /etc."""

    def __init__(self, name="root", portal_port=None, renewal_port=None, project="42", delay_days="30",
                 limits=None):
        self.root = os.path.join(WORK, name)
        run([os.path.join(REPO, "scripts", "deploy"), self.root, STAGE])
        self.store = os.path.join(self.root, "drivers", "libsoftkey.so.d")
        self.cert_dir = os.path.join(self.root, "cert")
        self.write_ini(portal_port or free_port(), renewal_port or free_port(), project, delay_days, limits)

    def write_ini(self, portal_port, renewal_port, project="42", delay_days="30", limits=None):
        """limits: bounds of the local service's connections in place of the program's own, by key
        of the group LOCALSERVICE (MaxConnections, RequestTimeoutMs, IdleTimeoutMs)."""
        os.makedirs(os.path.dirname(INI_PATH), exist_ok=True)
        with open(INI_PATH, "w") as f:
            f.write("[QUVO-DRAV]\nProjectID=%s\nEnableDelayDays=%s\n\n[SERVER]\n"
                    "INTERFACEIP=127.0.0.1\nINTERFACEPORT=%d\nDELAYIP=127.0.0.1\nDELAYPORT=%d\n"
                    % (project, delay_days, portal_port, renewal_port))
            if limits:
                f.write("\n[LOCALSERVICE]\n" + "".join("%s=%d\n" % kv for kv in sorted(limits.items())))
        self.portal_port, self.renewal_port = portal_port, renewal_port

    def softkey(self, *args):
        r = run([os.path.join(STAGE, "bin", "softkey"), "--store", self.store] + list(args))
        out = r.stdout.decode()
        return json.loads(out) if out.strip().startswith(("{", "[")) else out

    def device_name(self):
        return self.softkey("show")["devices"][0]["name"]

    def https_context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.cert_dir, "ca.pem"))
        return ctx


# ---------------------------------------------------------------- the program

def program_env(display=None):
    """The program's environment: on that X display, else the offscreen platform."""
    env = dict(os.environ)
    env.pop("E2E_IN_NS", None)
    if display:
        env["DISPLAY"] = display
        env.pop("QT_QPA_PLATFORM", None)
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    return env


class Program:
    """QUVO-DRAV started from a deployment tree (cwd ROOT/bin)."""

    def __init__(self, dep, display=None, extra_env=None, wait_ports=(HTTP_PORT, HTTPS_PORT)):
        self.dep = dep
        env = program_env(display)
        env.update(extra_env or {})
        self.log_start = os.path.getsize(PROGRAM_LOG) if os.path.exists(PROGRAM_LOG) else 0
        self.out = open(os.path.join(WORK, "program-%d.log" % int(time.time() * 1000)), "wb")
        self.proc = subprocess.Popen([os.path.join(dep.root, "bin", "QUVO-DRAV")],
                                     cwd=os.path.join(dep.root, "bin"), env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        _children.append(self.proc)
        for p in wait_ports:
            wait_until(lambda: port_open(p) or self.proc.poll() is not None, "port %d" % p)
            if self.proc.poll() is not None:
                raise AssertionError("program ended early (%s): %s" % (self.proc.returncode, self.output()))

    def output(self):
        self.out.flush()
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def logged(self, message):
        """The values of this run's lines in the program's log with that message."""
        with open(PROGRAM_LOG, "rb") as f:
            f.seek(self.log_start)
            lines = f.read().decode(errors="replace").splitlines()
        mark = "]:%s:" % message
        return [l.split(mark, 1)[1] for l in lines if mark in l]

    def service_limits(self):
        """The bounds its listeners took: connections, request limit and idle limit in ms."""
        found = self.logged("local service limits (connections request_ms idle_ms)")
        assert len(found) == 1, found
        return tuple(int(v) for v in found[0].split())

    def service_memory(self):
        """What it holds for the local service's clients, in bytes: the ceiling, its parts (requests
        and replies, handles, work) and the largest request with a text argument it works on."""
        found = self.logged("local service memory (ceiling requests_replies handles work largest_text_request, bytes)")
        assert len(found) == 1, found
        keys = ("ceiling", "requests_replies", "handles", "work", "largest_text_request")
        return dict(zip(keys, (int(v) for v in found[0].split())))

    def rss_mib(self, peak=False):
        """Its resident memory now, or the most it reached since reset_peak()."""
        key = "VmHWM:" if peak else "VmRSS:"
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
        raise AssertionError("no %s for %d" % (key, self.proc.pid))

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def stop(self, timeout=60):
        """SIGTERM, the same orderly end as the tray's exit; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("program did not end within %d s after SIGTERM" % timeout)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- clients

class Client:
    """JSON requests to the local service over one keep-alive connection."""

    def __init__(self, port=HTTP_PORT, tls_context=None, timeout=STEP):
        self.port, self.ctx, self.timeout = port, tls_context, timeout
        self.conn = None

    def _connect(self):
        if self.ctx:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=self.timeout, context=self.ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)

    def raw(self, body, method="POST", headers=None):
        if self.conn is None:
            self.conn = self._connect()
        data = body if isinstance(body, bytes) else body.encode()
        h = {"Content-Type": "text/plain;charset=UTF-8"}
        h.update(headers or {})
        try:
            self.conn.request(method, "/", body=data if method not in ("GET", "OPTIONS") or data else None,
                              headers=h)
            r = self.conn.getresponse()
            payload = r.read()
        except (http.client.HTTPException, OSError):
            self.close()
            raise
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), payload

    def call(self, obj):
        status, headers, payload = self.raw(json.dumps(obj, ensure_ascii=False))
        assert status == 200, status
        return json.loads(payload.decode())

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


class Connection:
    """One connection to a listener that speaks raw bytes. A step that gets neither bytes nor the
    end of the connection within `step` seconds fails with AssertionError; the program closing or
    resetting the connection is an answer like any other."""

    def __init__(self, port=HTTP_PORT, tls_context=None, step=STEP, rcvbuf=None):
        self.step = step
        sock = socket.socket()
        try:
            if rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(step)
            sock.connect(("127.0.0.1", port))
            self.sock = tls_context.wrap_socket(sock, server_hostname="127.0.0.1") if tls_context else sock
        except TimeoutError:
            sock.close()
            raise AssertionError("no connection to port %d within %.0f s" % (port, step))
        except BaseException:
            sock.close()
            raise
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        """False when the program had already closed or reset the connection."""
        try:
            self.sock.sendall(data)
            return True
        except TimeoutError:
            raise AssertionError("the program took nothing more of %d bytes within %.0f s"
                                 % (len(data), self.step))
        except OSError:
            return False

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def recv(self):
        """The next bytes; b"" once the program has closed or reset the connection."""
        try:
            return self.sock.recv(65536)
        except TimeoutError:
            raise AssertionError("neither bytes nor the end of the connection within %.0f s" % self.step)
        except OSError:  # a reset, or TLS ended without its close
            return b""

    def reply(self):
        """(status, headers by lower-case name, body) of the next reply; None when the program
        closed the connection without one."""
        buf = self.pending
        while b"\r\n\r\n" not in buf:
            chunk = self.recv()
            if not chunk:
                return None
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = self.recv()
            if not chunk:
                raise AssertionError("the connection ended %d bytes into a body of %d" % (len(body), length))
            body += chunk
        self.pending = body[length:]
        return int(lines[0].split()[1]), headers, body[:length]

    def closed(self):
        """Waits for the program to end the connection; the bytes it sent meanwhile."""
        got = self.pending
        while True:
            chunk = self.recv()
            if not chunk:
                return got
            got += chunk

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def exchange(port, data, tls_context=None, close_write=False):
    """Sends raw bytes on a new connection; (status, headers, body) of the first reply, or
    (None, {}, b"") when the program closed the connection without one."""
    with Connection(port, tls_context) as c:
        c.send(data)  # the program may close before it took everything
        if close_write and not tls_context:
            c.shutdown_write()
        return c.reply() or (None, {}, b"")


def post(body, extra=b""):
    """A raw POST request of that body."""
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n"
            % (len(body), extra)) + body


def open_idle(port, total, slots):
    """Opens `total` idle connections to a listener that keeps `slots` (fewer); returns the kept ones
    and the number closed once the program has closed the extra ones. The caller closes the kept."""
    socks, closed = [], set()
    try:
        for _ in range(total):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=STEP))

        def extra_closed():
            readable, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.2)
            for s in readable:
                try:
                    if s.recv(1) == b"":
                        closed.add(s)
                except OSError:
                    closed.add(s)
            return len(closed) >= total - slots
        wait_until(extra_closed, "the connections past %d to be closed" % slots)
        extra_closed()
    except BaseException:
        for s in socks:
            s.close()
        raise
    for s in closed:
        s.close()
    return [s for s in socks if s not in closed], len(closed)


def load(port, tls_context, request, check, connections=64, requests=20):
    """`connections` clients at once, each sending `requests` times the request object on its own
    keep-alive connection; every reply must be a 200 whose object satisfies check(). Returns the
    number of replies; fails with the first wrong one, or when a client is not done by the deadline."""
    body = json.dumps(request)
    start = threading.Barrier(connections)
    wrong, done = [], []

    def client():
        c = Client(port, tls_context)
        try:
            start.wait(DEADLINE)
            for _ in range(requests):
                status, _, payload = c.raw(body)
                reply = json.loads(payload.decode()) if status == 200 else None
                if reply is None or not check(reply):
                    wrong.append((status, payload[:200]))
                    return
                done.append(1)
        except Exception as e:  # noqa: BLE001 - reported below
            wrong.append(repr(e))
        finally:
            c.close()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    wait_until(lambda: not any(t.is_alive() for t in threads) or wrong,
               "%d clients' %d requests each" % (connections, requests))
    assert not wrong, "%d replies right, then: %s" % (len(done), wrong[0])
    return len(done)


def answers(port=HTTP_PORT, tls_context=None):
    """True when the service answers a request on a new connection."""
    c = Client(port, tls_context)
    try:
        return c.call({"QUVOFunctionID": 101}) == {}
    except (OSError, http.client.HTTPException):
        return False
    finally:
        c.close()


def new_collection(c):
    g = c.call({"QUVOFunctionID": 100})["RetVal"]
    assert g.startswith("{"), g
    assert c.call({"QUVOFunctionID": 102, "iccx_guid": g})["RetVal"] == 0
    return g


def certificates(c, g):
    """GUID, algorithm and key usage of every certificate of a loaded collection."""
    n = c.call({"QUVOFunctionID": 112, "iccx_guid": g})["RetVal"]
    out = []
    for i in range(n):
        x = c.call({"QUVOFunctionID": 103, "iccx_guid": g, "parameterValue1": i})["RetVal"]
        alg = c.call({"QUVOFunctionID": 283, "icx_guid": x})["RetVal"]
        usage = c.call({"QUVOFunctionID": 281, "icx_guid": x})["RetVal"]
        out.append({"guid": x, "alg": alg, "usage": usage})
    return out


# ---------------------------------------------------------------- peers

class Peer:
    """A fake server of tests/peers run as its own process."""

    def __init__(self, exe, args, port):
        self.port = port
        self.log = open(os.path.join(WORK, "%s-%d.log" % (os.path.basename(exe), port)), "wb")
        self.proc = subprocess.Popen([exe] + args, stdout=self.log, stderr=subprocess.STDOUT)
        _children.append(self.proc)
        wait_until(lambda: port_open(port) or self.proc.poll() is not None, exe)
        if self.proc.poll() is not None:
            raise AssertionError("%s ended: %s" % (exe, open(self.log.name).read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- X display

class Xvfb:
    def __init__(self, num=77):
        self.display = ":%d" % num
        self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _children.append(self.proc)
        wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % num), "Xvfb")

    def xdotool(self, *args, check=True):
        return run(["xdotool"] + list(args), check=check, env=dict(os.environ, DISPLAY=self.display))

    def windows(self, name=None, pid=None):
        """Visible windows, of that process and with exactly that title when given (a box without
        title has the empty name)."""
        args = ["search", "--onlyvisible"] + (["--pid", str(pid)] if pid else ["--class", "."])
        r = self.xdotool(*args, check=False)
        found = [w for w in r.stdout.decode().split() if w]
        return [w for w in found if name is None or self.window_name(w) == name]

    def press(self, wid, key="Return"):
        """Focuses the window and presses a key, as a user would (sent events are ignored by Qt)."""
        self.xdotool("windowfocus", "--sync", wid, check=False)
        self.xdotool("key", key, check=False)

    def window_name(self, wid):
        return self.xdotool("getwindowname", wid, check=False).stdout.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ---------------------------------------------------------------- browser

class PageServer:
    """Serves tests/e2e/page/ on loopback and collects what the page posts to /result."""

    def __init__(self):
        page_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
        results = self.results = []
        cond = self.cond = threading.Condition()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                name = self.path.split("?")[0].lstrip("/") or "index.html"
                path = os.path.join(page_dir, os.path.basename(name))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                data = open(path, "rb").read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8" if path.endswith(".html")
                                 else "application/javascript")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                with cond:
                    results.append(json.loads(body.decode()))
                    cond.notify_all()
                self.send_response(204)
                self.end_headers()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, query):
        return "http://127.0.0.1:%d/index.html?%s" % (self.port, query)

    def wait_result(self, timeout):
        with self.cond:
            ok = self.cond.wait_for(lambda: self.results, timeout)
            if not ok:
                raise AssertionError("the page posted no result within %d s" % timeout)
            return self.results.pop(0)

    def stop(self):
        self.httpd.shutdown()


class Browser:
    """Headless Chromium with its own profile; trusts the given CA through its NSS database."""

    def __init__(self, trust_ca=None):
        self.home = tempfile.mkdtemp(prefix="browser-", dir=WORK)
        if trust_ca:
            db = os.path.join(self.home, ".pki", "nssdb")
            os.makedirs(db)
            run(["certutil", "-d", "sql:" + db, "-N", "--empty-password"])
            run(["certutil", "-d", "sql:" + db, "-A", "-t", "C,,", "-n", "QUVO-DRAV local CA", "-i", trust_ca])
        self.proc = None

    def open(self, url):
        env = dict(os.environ, HOME=self.home)
        self.log = open(os.path.join(self.home, "chromium.log"), "wb")
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(self.home, "profile"), url],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        _children.append(self.proc)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
