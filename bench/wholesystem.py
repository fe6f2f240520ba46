"""Shared parts of the whole-system benchmarks (bench/http_vs_nginx, bench/startup, bench/memory_load).

They reuse the whole-system test harness (tests/e2e/e2e.py): the program runs from a deployment tree
inside a private mount and network namespace, so its fixed ports and paths are private to the run.
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402

HTTP_PORT, HTTPS_PORT = e2e.HTTP_PORT, e2e.HTTPS_PORT


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def _namespace_setup():
    """The harness's namespace setup, with the old /tmp and the kept directories bound recursively:
    in a namespace made inside another one their submounts are locked, and a plain bind of a tree
    holding locked submounts is refused ("wrong fs type")."""
    e2e.WORK = os.environ["E2E_WORK"]
    e2e.run(["ip", "link", "set", "lo", "up"])
    upper, wdir = os.path.join(e2e.WORK, "etc-upper"), os.path.join(e2e.WORK, "etc-work")
    os.makedirs(upper, exist_ok=True)
    os.makedirs(wdir, exist_ok=True)
    e2e.run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, wdir), "/etc"])
    keep = sorted({"/tmp/" + p.split("/")[2] for p in (e2e.REPO, e2e.BUILD, e2e.WORK) if p.startswith("/tmp/")})
    if keep:
        os.makedirs("/etc/.e2e-old-tmp", exist_ok=True)  # in the private overlay
        e2e.run(["mount", "--rbind", "/tmp", "/etc/.e2e-old-tmp"])
    for d in ("/tmp", "/var/log"):
        e2e.run(["mount", "-t", "tmpfs", "tmpfs", d])
    os.chmod("/tmp", 0o1777)
    for top in keep:
        os.makedirs(top)
        e2e.run(["mount", "--rbind", "/etc/.e2e-old-tmp/" + top[len("/tmp/"):], top])


def enter():
    """Into the namespace (the script runs again there); checks the tools first."""
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    for tool in ("wrk", "nginx", "unshare", "ip"):
        if not shutil.which(tool):
            sys.exit("bench: %s is missing (scripts/setup installs it)" % tool)
    e2e._in_namespace_setup = _namespace_setup
    e2e.enter_namespace("bench-work")


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def property_read_body(client):
    """The body of a property read (function 231) of the first certificate of the virtual key."""
    collection = e2e.new_collection(client)
    cert = e2e.certificates(client, collection)[0]["guid"]
    return '{"QUVOFunctionID":231,"icx_guid":"%s"}' % cert


def raw_reply(port, body, tls=None):
    """The whole reply (head and body) to one POST on a new connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if tls:
        s = tls.wrap_socket(s, server_hostname="127.0.0.1")
    with s:
        data = body.encode()
        s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data) + data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def reply_body(raw):
    return raw.split(b"\r\n\r\n", 1)[1]


def start_program(dep):
    """The program with both listeners answering."""
    prog = e2e.Program(dep, wait_ports=())
    tls = dep.https_context()
    for port, ctx in ((HTTP_PORT, None), (HTTPS_PORT, tls)):
        e2e.wait_until(lambda: e2e.answers(port, ctx) or not prog.alive(), "port %d" % port)
        if not prog.alive():
            raise RuntimeError("the program ended: " + prog.output())
    return prog


class Nginx:
    """nginx with one worker process answering every request with the same fixed reply, over HTTP,
    and over HTTPS with the deployment's TLS material when cert_dir is given (TLS 1.2, with only
    the given cipher suites when ciphers is given)."""

    def __init__(self, reply, cert_dir=None, ciphers=None):
        self.dir = os.path.join(e2e.WORK, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"), exist_ok=True)
        self.port = e2e.free_port()
        self.tls_port = e2e.free_port() if cert_dir else None
        # A quoted nginx string: backslash and quote escaped; '$' would start a variable.
        text = reply.decode().replace("\\", "\\\\").replace("'", "\\'").replace("$", "_")
        tls = ""
        if cert_dir:
            tls = ("listen 127.0.0.1:%d ssl; ssl_protocols TLSv1.2; ssl_certificate %s/server.pem; "
                   "ssl_certificate_key %s/server.key;" % (self.tls_port, cert_dir, cert_dir))
            if ciphers:
                tls += " ssl_ciphers %s; ssl_prefer_server_ciphers on;" % ciphers
        temp = os.path.join(self.dir, "temp")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            # As root inside the namespace: the worker keeps that user (its initgroups fails, harmlessly).
            f.write("""worker_processes 1;
daemon off;
user root root;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(t)s/body; proxy_temp_path %(t)s/proxy; fastcgi_temp_path %(t)s/fastcgi;
  uwsgi_temp_path %(t)s/uwsgi; scgi_temp_path %(t)s/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:%(p)d;
    %(tls)s
    location / {
      default_type "application/json;charset=UTF-8";
      add_header Access-Control-Allow-Origin * always;
      return 200 '%(text)s';
    }
  }
}
""" % {"d": self.dir, "t": temp, "p": self.port, "tls": tls, "text": text})
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        e2e.wait_until(lambda: e2e.port_open(self.port) or self.proc.poll() is not None, "nginx")
        if self.proc.poll() is not None:
            raise RuntimeError("nginx ended: " + open(self.log.name).read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


class KitServer:
    """build/bench/constant_reply_server: the server kit answering every request with the same
    JSON reply, over HTTP and over HTTPS with the deployment's TLS material."""

    def __init__(self, reply, cert_dir, path=None):
        self.path = path or os.path.join(e2e.BUILD, "bench", "constant_reply_server")
        if not os.path.exists(self.path):
            raise RuntimeError("%s is missing (build the target constant_reply_server)" % self.path)
        reply_file = os.path.join(e2e.WORK, "constant-reply.json")
        with open(reply_file, "wb") as f:
            f.write(reply)
        self.log = open(os.path.join(e2e.WORK, "constant-reply.log"), "wb")
        self.proc = subprocess.Popen([self.path, reply_file, "0", "0"] +
                                     [os.path.join(cert_dir, n) for n in ("server.pem", "server.key", "ca.pem")],
                                     stdout=subprocess.PIPE, stderr=self.log)
        ready = self.proc.stdout.readline().split()
        if len(ready) != 3 or ready[0] != b"ready":
            self.stop()
            raise RuntimeError("constant_reply_server did not start: " + open(self.log.name).read())
        self.port, self.tls_port = int(ready[1]), int(ready[2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


def wrk_command(url, body, connections, threads, seconds):
    """wrk posting body on keep-alive connections, with its latency distribution."""
    script = os.path.join(e2e.WORK, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/plain;charset=UTF-8"\n'
                "wrk.body = [==[%s]==]\n" % body)
    return ["wrk", "--latency", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "-s", script, url]


class WrkResult:
    def __init__(self, rate, p99_us, requests):
        self.rate, self.p99_us, self.requests = rate, p99_us, requests


def wrk_result(url, out):
    """Rate, p99 latency and request count from wrk's output; fails on any reply other than 200."""
    rate = re.search(r"Requests/sec:\s*([\d.]+)", out)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    requests = re.search(r"^\s*(\d+) requests in", out, re.M)
    if not rate or not p99 or not requests or "Non-2xx" in out:
        raise RuntimeError("wrk on %s: %s" % (url, out))
    errors = re.search(r"Socket errors:.*", out)
    if errors:
        log(url, errors.group(0))
    scale = {"us": 1.0, "ms": 1e3, "s": 1e6}[p99.group(2)]
    return WrkResult(float(rate.group(1)), float(p99.group(1)) * scale, int(requests.group(1)))


def wrk(url, body, connections, threads, seconds):
    out = e2e.run(wrk_command(url, body, connections, threads, seconds)).stdout.decode()
    return wrk_result(url, out)


def load_info():
    return "load average %s, %d CPUs" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count())
