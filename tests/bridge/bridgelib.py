"""Fixtures for the bridge's process-level tests. They run inside the
simulated Mac (sim/run), where 127.0.0.1:53 is free, every 127.x address is
ours and the system trust store holds the test CA."""

import atexit
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DOH_SERVER = os.path.join(REPO, "tests", "doh_server", "doh_server.js")
MKCERT = os.path.join(REPO, "sim", "mkcert")
BRIDGE = os.environ.get("NORVALE_BRIDGE_BIN", "")
PID_FILE = "/usr/local/norvale/bridge.pid"
LISTEN = "127.0.0.1"
# Generous bounds for hung programs (sanitizer builds are slow); never
# measurements.
WAIT = 30.0


def wait_for(cond, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("%s: not seen within %.0f s" % (what, timeout))
        time.sleep(0.02)


_seq = iter(range(1, 1 << 30))


class TempDir:
    """A scratch directory, removed when the test script ends (its programs
    may still be writing their logs into it until then)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="norvale-bridge-test-")
        atexit.register(shutil.rmtree, self.path, True)

    def file(self, name):
        return os.path.join(self.path, name)


class DoHServer:
    """The scripted DoH server, listening on every address of the namespace."""

    def __init__(self, tmp, http1=False, stall=False, listen="0.0.0.0:0", max_streams=None,
                 certdir=None):
        """certdir: cert.pem and key.pem to serve instead of ones from the test CA."""
        self.log_path = tmp.file("doh-%d.log" % next(_seq))
        certdir = certdir or tmp.file("certs")
        if not os.path.exists(os.path.join(certdir, "cert.pem")):
            subprocess.run([MKCERT, certdir, "dns.test", "localhost", "127.0.0.1", "127.0.0.2",
                            "::1"], check=True, stdout=subprocess.DEVNULL)
        args = ["/usr/bin/node", DOH_SERVER, "--cert", os.path.join(certdir, "cert.pem"),
                "--key", os.path.join(certdir, "key.pem"), "--listen", listen,
                "--log", self.log_path]
        if http1:
            args.append("--http1")
        if stall:
            args.append("--stall")
        if max_streams:
            args += ["--max-streams", str(max_streams)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("doh server did not start: %r" % line)
        self.port = int(line.split()[1])

    def events(self, kind=None):
        try:
            with open(self.log_path) as f:
                data = f.read()
        except FileNotFoundError:
            return []
        # The server may be writing a line as it is read: only whole lines
        # (ended by their line feed) count; the rest is read next time.
        evs = [json.loads(l) for l in data.split("\n")[:-1] if l.strip()]
        return [e for e in evs if kind is None or e["event"] == kind]

    def requests(self, name=None):
        return [e for e in self.events("request") if name is None or e.get("name") == name]

    def connections(self):
        return self.events("connection")

    def release_gate(self):
        self.proc.send_signal(signal.SIGUSR2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)
        self.proc.stdout.close()


class Bridge:
    """One norvale-dns-bridge process with its own configuration file."""

    def __init__(self, tmp, config_text, env=None, args=None, wait_ready=True):
        self.config_path = tmp.file("config-%d" % next(_seq))
        with open(self.config_path, "w") as f:
            f.write(config_text)
        self.log_path = tmp.file("bridge-%d.log" % next(_seq))
        self.log_file = open(self.log_path, "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        argv = [BRIDGE] + (args if args is not None else ["-config", self.config_path])
        self.proc = subprocess.Popen(argv, stderr=self.log_file, stdout=subprocess.DEVNULL,
                                     env=full_env)
        if wait_ready:
            wait_for(self.accepts_tcp, what="bridge accepting on 127.0.0.1:53")

    def accepts_tcp(self):
        if self.proc.poll() is not None:
            raise RuntimeError("bridge exited early with %s:\n%s" % (self.proc.returncode,
                                                                      self.log()))
        try:
            with socket.create_connection((LISTEN, 53), timeout=1):
                return True
        except OSError:
            return False

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def log_lines(self):
        # Drop the "YYYY/MM/DD HH:MM:SS " stamp.
        return [l[20:] for l in self.log().splitlines()]

    def wait_log(self, text, timeout=WAIT):
        return wait_for(lambda: any(text in l for l in self.log_lines()), timeout,
                        what="bridge log line %r" % text)

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()
        check_sanitizers(self.log())


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


def check_sanitizers(text):
    """Sanitizer builds report on standard error; any report fails the test."""
    for mark in SANITIZER_MARKS:
        if mark in text:
            raise AssertionError("sanitizer report in the bridge's log:\n" + text[-6000:])


def doh_config(doh, extra="", host="dns.test", bootstrap="127.0.0.2", path="/dns-query"):
    lines = ["NORVALE_DOH_URL=https://%s:%d%s" % (host, doh.port, path),
             "NORVALE_DEVICE_UUID=test-device"]
    if bootstrap:
        lines.append("NORVALE_DOH_BOOTSTRAP_IP=%s" % bootstrap)
    return "\n".join(lines) + "\n" + extra


def query(name, rdtype="A", **kw):
    return dns.message.make_query(name, rdtype, **kw)


def udp(q, timeout=WAIT, **kw):
    return dns.query.udp(q, LISTEN, timeout=timeout, **kw)


def tcp(q, timeout=WAIT):
    return dns.query.tcp(q, LISTEN, timeout=timeout)


def raw_udp_exchange(payloads, timeout=WAIT):
    """Sends each datagram in order from one socket and returns the first
    datagram that comes back."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        for p in payloads:
            s.sendto(p, (LISTEN, 53))
        data, _ = s.recvfrom(65535)
        return data
    finally:
        s.close()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def dns_param(path):
    from urllib.parse import parse_qs, urlsplit
    return b64url_decode(parse_qs(urlsplit(path).query)["dns"][0])


class FakeResolver:
    """A plain DNS resolver on ADDR:53 (UDP and TCP), scripted by the first
    label of the question: "nx" answers NXDOMAIN, "tc" answers with TC set
    over UDP and fully over TCP, "silent" never answers; anything else gets
    an A record with the resolver's own address."""

    def __init__(self, addr):
        self.addr = addr
        self.seen = []  # (transport, name)
        self.lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((addr, 53))
        self.tcp.listen(16)
        self.stopping = False
        threading.Thread(target=self._serve_udp, daemon=True).start()
        threading.Thread(target=self._serve_tcp, daemon=True).start()

    def _answer(self, q, transport):
        name = q.question[0].name.to_text()
        with self.lock:
            self.seen.append((transport, name))
        label = q.question[0].name.labels[0].decode().lower()
        if label == "silent":
            return None
        r = dns.message.make_response(q)
        if label == "nx":
            r.set_rcode(dns.rcode.NXDOMAIN)
            return r
        if label == "tc" and transport == "udp":
            r.flags |= dns.flags.TC
            return r
        r.answer.append(dns.rrset.from_text(q.question[0].name, 30, "IN", "A", self.addr))
        return r

    def _serve_udp(self):
        while not self.stopping:
            try:
                data, peer = self.udp.recvfrom(65535)
            except OSError:
                return
            try:
                r = self._answer(dns.message.from_wire(data), "udp")
            except Exception:
                continue
            if r is not None:
                self.udp.sendto(r.to_wire(), peer)

    def _serve_tcp(self):
        while not self.stopping:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_conn, args=(conn,), daemon=True).start()

    def _serve_conn(self, conn):
        with conn:
            try:
                q, _ = dns.query.receive_tcp(conn, expiration=time.time() + WAIT)
                r = self._answer(q, "tcp")
                if r is not None:
                    dns.query.send_tcp(conn, r)
            except Exception:
                return

    def seen_names(self):
        with self.lock:
            return list(self.seen)

    def close(self):
        self.stopping = True
        self.udp.close()
        self.tcp.close()
