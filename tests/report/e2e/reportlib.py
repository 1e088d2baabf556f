"""The reporting server and the installed suite in one simulated Mac, for the
end-to-end scenarios: starting, killing and restarting norvale-report, its
admin API as an administrator uses it, and the device's ledger as the suite
keeps it.

All admin requests go through AdminAPI, so the routes the scenarios depend
on are written down in one place.
"""

import fcntl
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
import uuid

import simlib as sim

LEDGER = sim.PREFIX + "/compliance/events.log"
LEDGER_LOCK = sim.PREFIX + "/compliance/events.lock"
ACKED = sim.PREFIX + "/compliance/acked.seq"
DEVICE_PUB = sim.PREFIX + "/device.pub"

# Generous bounds, not measurements: uploads run every 30 s and sanitizer
# builds are slow.
UPLOAD_WAIT = 120
STEP_WAIT = 60


def program(build_dir, name):
    for cand in (os.path.join(build_dir, "cmd", name, name), os.path.join(build_dir, name)):
        if os.path.isfile(cand) and os.access(cand, os.X_OK):
            return cand
    raise RuntimeError("%s is not built in %s" % (name, build_dir))


def tcp_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


def postgres_database(state_file):
    """A new, empty database in the throwaway PostgreSQL cluster that the
    storage tests' fixture started (its state file names the server)."""
    base = None
    with open(state_file) as f:
        for line in f:
            if line.startswith("url="):
                base = line[len("url="):].strip()
    if not base:
        raise AssertionError("no PostgreSQL cluster in %s" % state_file)
    conninfo = base[len("postgresql:"):]
    name = "e2e_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", "-v", "ON_ERROR_STOP=1", "-q", conninfo, "-c",
                    "CREATE DATABASE " + name], check=True, stdin=subprocess.DEVNULL)
    return base + " dbname=" + name  # the later dbname wins in libpq


class ReportServer:
    """norvale-report serving one database on a fixed loopback port, so that a
    restart is found at the address the devices were given. SQLite, or
    PostgreSQL when NORVALE_REPORT_PG_STATE names a running cluster."""

    def __init__(self, build_dir):
        self.bin = program(build_dir, "norvale-report")
        self.dir = os.path.join(sim.state_dir(), "report")
        os.makedirs(self.dir, exist_ok=True)
        pg_state = os.environ.get("NORVALE_REPORT_PG_STATE")
        if pg_state:
            self.db = postgres_database(pg_state)
        else:
            self.db = "sqlite:" + os.path.join(self.dir, "report.db")
        self.port = sim.free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        log = open(os.path.join(self.dir, "server-%d.log" % self.starts), "w")
        self.proc = subprocess.Popen(
            [self.bin, "serve", "--listen", "127.0.0.1:%d" % self.port, "--db", self.db],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        sim.wait_for(lambda: self.proc.poll() is not None or tcp_accepts(self.port),
                     STEP_WAIT, what="norvale-report listening")
        if self.proc.poll() is not None:
            raise RuntimeError("norvale-report exited with %d:\n%s" % (self.proc.returncode,
                                                                       self.log()))

    def kill(self):
        """Ends the server at once, as a crash or a power cut would."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        with open(os.path.join(self.dir, "server-%d.log" % self.starts)) as f:
            return f.read()

    def create_token(self, name="e2e"):
        """`norvale-report token create NAME` prints the token once."""
        return self._secret(["token", "create", name])

    def create_enrollment(self, name="e2e", *flags):
        """`norvale-report enroll create NAME` prints the enrollment secret once."""
        return self._secret(["enroll", "create", name] + list(flags))

    def _secret(self, args):
        res = subprocess.run([self.bin] + args + ["--db", self.db],
                             capture_output=True, text=True, timeout=60)
        if res.returncode != 0:
            raise RuntimeError("%s: %d %s %s" % (" ".join(args[:2]), res.returncode, res.stdout,
                                                 res.stderr))
        words = res.stdout.split()
        if not words:
            raise RuntimeError("%s printed nothing" % " ".join(args[:2]))
        return words[-1]

    def post(self, path, body, headers=None):
        """A device request as anyone could send it: (status, body bytes)."""
        req = urllib.request.Request(self.url + path, data=body.encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()


class AdminAPI:
    def __init__(self, server, token):
        self.base = server.url
        self.token = token

    def request(self, path, method="GET", body=None):
        """(status, body bytes); a refused connection is status 0."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except OSError:
            return 0, b""

    def json(self, path):
        status, body = self.request(path)
        if status != 200:
            raise AssertionError("GET %s: %d %r" % (path, status, body[:300]))
        return json.loads(body)

    def device(self, device_id):
        """The device's detail record, or None before it is known."""
        status, body = self.request("/api/admin/devices/" + device_id)
        if status == 404:
            return None
        if status != 200:
            raise AssertionError("device %s: %d %r" % (device_id, status, body[:300]))
        return json.loads(body)

    def state(self, device_id):
        d = self.device(device_id)
        return d["device"]["state"] if d else None

    def events(self, device_id):
        """Every stored event of the current chain, oldest first, as the
        device sent it (pages are newest first)."""
        events, before = [], None
        while True:
            path = "/api/admin/devices/%s/events?limit=200" % device_id
            if before is not None:
                path += "&before=%d" % before
            page = self.json(path)
            events += [e["event"] for e in page["events"]]
            before = page["next_before"]
            if before is None:
                return sorted(events, key=lambda e: e["sequence"])

    def violations(self, device_id):
        return self.json("/api/admin/violations?device=" + device_id)

    def export(self, device_id):
        """The chain as JSON Lines and the public key, exactly as served."""
        status, body = self.request("/api/admin/devices/%s/export" % device_id)
        if status != 200:
            raise AssertionError("export %s: %d %r" % (device_id, status, body[:300]))
        key_status, key = self.request("/api/admin/devices/%s/key" % device_id)
        if key_status != 200:
            raise AssertionError("key %s: %d %r" % (device_id, key_status, key[:300]))
        return body.decode(), key.decode()


def install(build_dir, api_url, enroll_secret):
    """The whole suite, started by launchd, reporting to api_url with the
    enrollment secret that admits it."""
    device = str(uuid.uuid4())
    sim.install(build_dir, {
        "NORVALE_DEVICE_UUID": device,
        "NORVALE_API": api_url,
        "NORVALE_ENROLL_SECRET": enroll_secret,
        "NORVALE_DOH_URL": "https://doh.test/dns-query",
        "NORVALE_DOH_BOOTSTRAP_IP": "127.0.0.2",
    })
    sim.wait_for(lambda: sim.dns("Wi-Fi") == ["127.0.0.1"], STEP_WAIT, what="DNS enforced")
    return device


def ledger_lines():
    """The device's ledger as raw lines (without line feeds)."""
    with open(LEDGER, "rb") as f:
        return [l.decode() for l in f.read().split(b"\n") if l.strip()]


def acked():
    try:
        with open(ACKED) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def edit_ledger(edit):
    """Rewrites the ledger in place under the suite's own exclusive lock, so
    no daemon appends meanwhile; the file keeps its inode, which the daemons
    hold open. edit(lines) returns the new list of lines."""
    with open(LEDGER_LOCK, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(LEDGER, "r+b") as f:
                lines = [l.decode() for l in f.read().split(b"\n") if l.strip()]
                new = edit(lines)
                data = "".join(l + "\n" for l in new).encode()
                f.seek(0)
                f.write(data)
                f.truncate()
                f.flush()
                os.fsync(f.fileno())
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def tamper_dns(service="Wi-Fi", server="9.9.9.9"):
    """Changes a service's DNS by hand and waits for the repair's ledger line."""
    before = len(ledger_lines())
    sim.set_dns(service, [server])
    sim.wait_for(lambda: sim.dns(service) == ["127.0.0.1"], STEP_WAIT, what="DNS repaired")

    def repaired():
        for line in ledger_lines()[before:]:
            e = json.loads(line)
            if e["type"] == "dns_repaired" and e["payload"].get("old") == server:
                return e
        return None
    return sim.wait_for(repaired, STEP_WAIT, what="dns_repaired in the ledger")


def wait(cond, timeout, what):
    return sim.wait_for(cond, timeout, interval=0.5, what=what)


def main(run):
    """Runs a scenario function with the build directory from argv; the
    server is stopped whatever happens."""
    import sys
    build = os.path.abspath(sys.argv[1])
    server = ReportServer(build)
    try:
        run(build, server)
    except Exception:
        try:
            sys.stderr.write("--- norvale-report log ---\n" + server.log())
        except OSError:
            pass
        raise
    finally:
        server.stop()
    print("ok")


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
WATCHDOG_LOG = "/Library/Logs/Norvale/watchdog.log"


def watchdog_says(text):
    """How many lines of the watchdog's log contain text."""
    try:
        with open(WATCHDOG_LOG, errors="replace") as f:
            return sum(text in line for line in f)
    except OSError:
        return 0


def standby():
    """`norvale-ctl standby` confirmed with "y". The command's cool-down runs
    under a clock that jumps over it; the clock is back at real time before
    the answer is typed, so the standby event carries the real time."""
    import threading
    entered = watchdog_says("standby active until")
    clock = os.path.join(sim.state_dir(), "faketime.rc")
    with open(clock, "w") as f:
        f.write("+0\n")
    env = dict(os.environ)
    asan = env.get("ASAN_OPTIONS", "")
    env.update({"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_DONT_FAKE_MONOTONIC": "0",
                "FAKETIME_TIMESTAMP_FILE": clock, "FAKETIME_NO_CACHE": "1",
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
    proc = subprocess.Popen([sim.CTL, "standby"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    chunks, lock = [], threading.Lock()

    def pump():
        while True:
            b = os.read(proc.stdout.fileno(), 65536)
            if not b:
                return
            with lock:
                chunks.append(b)

    def text():
        with lock:
            return b"".join(chunks).decode(errors="replace")

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        sim.wait_for(lambda: "remaining until confirmation" in text(), STEP_WAIT, what="countdown")
        with open(clock, "w") as f:
            f.write("+1190\n")
        sim.wait_for(lambda: text().endswith("[y/N]: "), STEP_WAIT, what="standby prompt")
        with open(clock, "w") as f:
            f.write("+0\n")
        proc.stdin.write(b"y\n")
        proc.stdin.close()
        rc = proc.wait(timeout=STEP_WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
    reader.join(10)
    err = proc.stderr.read().decode()
    if rc != 0:
        raise AssertionError("norvale-ctl standby: %d\n%s\n%s" % (rc, text(), err))
    # The watchdog takes standby over on its next pass; a change made before
    # that would be undone by its standby settings.
    sim.wait_for(lambda: watchdog_says("standby active until") > entered, STEP_WAIT,
                 what="the watchdog in standby")
    return text()


def resume():
    restored = watchdog_says("enforcement restored")
    res = subprocess.run([sim.CTL, "resume"], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=STEP_WAIT)
    if res.returncode != 0:
        raise AssertionError("norvale-ctl resume: %d\n%s%s" % (res.returncode, res.stdout,
                                                               res.stderr))
    sim.wait_for(lambda: watchdog_says("enforcement restored") > restored, STEP_WAIT,
                 what="the watchdog enforcing again")
    return res.stdout
