#!/usr/bin/python3
"""The Norvale story, told on a simulated Mac.

Runs inside sim/run (as root, in a private namespace). It sets up a filtering
DNS-over-HTTPS resolver and a reporting server on the loopback interface,
installs the suite with install/install.sh, lets the fake launchd start it,
and then does to the machine what a user might: looks names up, changes a DNS
setting by hand, deletes a protected program, kills the bridge. Every line it
prints reports something it observed; a step whose outcome is not observed
within its deadline ends the story with an error.

scripts/demo.sh runs it as the demonstration; tests/demo/demo_test.py runs
the same steps and checks what they observed.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIM = os.environ.get("SIM_DIR") or os.path.join(REPO, "sim")

PREFIX = "/usr/local/norvale"
SEALED = PREFIX + "/sealed"
LEDGER = PREFIX + "/compliance/events.log"
CTL = "/usr/local/bin/norvale-ctl"
LAUNCHCTL = "/bin/launchctl"
NETWORKSETUP = "/usr/sbin/networksetup"
LOGDIR = "/Library/Logs/Norvale"
JOBS = ["com.norvale.agent", "com.norvale.watchdog", "com.norvale.repair"]

DOH_HOST = "doh.demo.test"
ALLOWED = "www.demo.test"
ALLOWED_ADDR = "192.0.2.80"
BLOCKED = "ads.blocked.demo.test"
TAMPER_DNS = "9.9.9.9"

# Generous bounds: the daemons' own periods are 3 s (watchdog), 7 s (repair),
# 10 s (the bridge's peer check) and 30 s (uploads); sanitizer builds are slow.
STEP_DEADLINE = 45
UPLOAD_DEADLINE = 90


class StoryError(Exception):
    pass


def run(argv, timeout=30, input_text=None):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout, input=input_text)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def read_pid(path):
    data = read_bytes(path)
    if data is None:
        return 0
    try:
        return int(data.strip())
    except ValueError:
        return 0


def alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def tcp_accepts(host, port, timeout=0.3):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def ledger_events():
    events = []
    data = read_bytes(LEDGER) or b""
    for line in data.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            events.append(json.loads(line))
        except ValueError:
            pass
    return events


def dig(name, qtype="A"):
    """One lookup through the bridge with dig: (status, answers, raw output)."""
    res = run(["/usr/bin/dig", "@127.0.0.1", "-p", "53", name, qtype,
               "+tries=1", "+time=5"], timeout=20)
    m = re.search(r"status: ([A-Z]+)", res.stdout)
    status = m.group(1) if m else "no answer"
    answers = []
    section = False
    for line in res.stdout.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = True
            continue
        if section:
            if not line.strip():
                break
            fields = line.split()
            if len(fields) >= 5:
                answers.append(fields[-1])
    return status, answers, res.stdout


def first_dns(service):
    res = run([NETWORKSETUP, "-getdnsservers", service], timeout=10)
    line = res.stdout.split("\n", 1)[0].strip()
    if res.returncode != 0 or "aren't any" in line:
        return ""
    return line


def enabled_services():
    res = run([NETWORKSETUP, "-listallnetworkservices"], timeout=10)
    lines = res.stdout.strip().split("\n")[1:]
    return [l.strip() for l in lines if l.strip() and not l.strip().startswith("*")]


def job_running(label):
    res = run([LAUNCHCTL, "print", "system/" + label], timeout=10)
    return res.returncode == 0 and "\n\tstate = running\n" in res.stdout


def calls_since(t_wall, tool=None):
    out = []
    data = read_bytes(os.path.join(os.environ.get("SIM_STATE", ""), "calls.log")) or b""
    for line in data.decode("utf-8", "replace").splitlines():
        try:
            c = json.loads(line)
        except ValueError:
            continue
        if c.get("time", 0) >= t_wall and (tool is None or c.get("tool") == tool):
            out.append(c)
    return out


class Story:
    """The steps, in order. Each step prints what it saw and keeps it in obs."""

    def __init__(self, build, out=sys.stdout):
        self.build = os.path.abspath(build)
        self.out = out
        self.start = time.monotonic()
        # Scratch files live in the simulated Mac's state directory, which
        # sim/run removes at the end.
        self.work = tempfile.mkdtemp(prefix="demo-", dir=os.environ.get("SIM_STATE"))
        self.procs = []
        self.device = str(uuid.uuid4())
        self.repairs = []  # (what, seconds)
        self.obs = {}

    # --- narration and waiting -------------------------------------------------

    def say(self, text):
        self.out.write("[%5.1fs] %s\n" % (time.monotonic() - self.start, text))
        self.out.flush()

    def detail(self, text):
        for line in text.rstrip("\n").split("\n"):
            self.out.write("          %s\n" % line)
        self.out.flush()

    def wait_for(self, what, cond, deadline=STEP_DEADLINE, every=0.1):
        """Polls cond() until it gives a true value; returns (value, seconds)."""
        t0 = time.monotonic()
        while True:
            value = cond()
            if value:
                return value, time.monotonic() - t0
            if time.monotonic() - t0 > deadline:
                raise StoryError("%s: not observed within %d s" % (what, deadline))
            time.sleep(every)

    def spawn(self, argv, log_name):
        with open(os.path.join(self.work, log_name), "w") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()

    def program(self, name):
        for cand in (os.path.join(self.build, name),
                     os.path.join(self.build, "cmd", name, name)):
            if os.path.isfile(cand) and os.access(cand, os.X_OK):
                return cand
        raise StoryError("%s is not built in %s" % (name, self.build))

    # --- the cast ----------------------------------------------------------------

    def start_resolver(self):
        """dnsdist as the filtering DoH resolver, with a certificate from the test CA."""
        res = run([os.path.join(SIM, "mkcert"), os.path.join(self.work, "tls"), DOH_HOST])
        if res.returncode != 0:
            raise StoryError("mkcert: " + res.stdout.strip())
        cert, key = res.stdout.split()[:2]
        conf = os.path.join(self.work, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write("""\
setSecurityPollSuffix("")
setLocal("127.0.0.1:5300")
addDOHLocal("127.0.0.1:443", "%s", "%s", "/dns-query")
addAction({"%s."}, RCodeAction(DNSRCode.NXDOMAIN))
addAction(AndRule({makeRule("demo.test."), QTypeRule(DNSQType.A)}), SpoofAction({"%s"}))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
""" % (cert, key, BLOCKED.split(".", 1)[1], ALLOWED_ADDR))
        p = self.spawn(["/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf],
                       "dnsdist.log")
        self.wait_for("the DoH resolver listening on 127.0.0.1:443",
                      lambda: p.poll() is None and tcp_accepts("127.0.0.1", 443) or p.poll() is not None)
        if p.poll() is not None:
            raise StoryError("dnsdist exited: " + open(os.path.join(self.work, "dnsdist.log")).read())
        # Ask it directly, over HTTPS with HTTP/2, trusting the system's CA store.
        seen = {}
        for name in (ALLOWED, BLOCKED):
            r = run(["/usr/bin/kdig", "@127.0.0.1", "+https=/dns-query",
                     "+tls-hostname=" + DOH_HOST, "+tls-ca", name, "A"], timeout=20)
            st = re.search(r"status: ([A-Z]+)", r.stdout)
            http = re.search(r"\(HTTP/2-[A-Z]+\)", r.stdout)
            ans = re.findall(r"^%s\.\s+\d+\s+IN\s+A\s+(\S+)" % re.escape(name), r.stdout, re.M)
            seen[name] = (st.group(1) if st else "no answer", ans, bool(http))
        self.obs["resolver_direct"] = seen
        self.say("filtering DoH resolver (dnsdist) at https://%s/dns-query on 127.0.0.1:443"
                 % DOH_HOST)
        for name, (st, ans, h2) in seen.items():
            self.detail("asked directly%s: %s A -> %s%s" % (
                " over HTTP/2" if h2 else "", name, st, (" " + " ".join(ans)) if ans else ""))

    def start_report_server(self):
        """norvale-report on its embedded default (SQLite), on a free loopback port."""
        self.report_dir = os.path.join(self.work, "reports")
        os.makedirs(self.report_dir, exist_ok=True)
        report = self.program("norvale-report")
        db = "sqlite:" + os.path.join(self.report_dir, "norvale-report.db")
        self.report_admin = ("demo", uuid.uuid4().hex)
        res = run([report, "admin", "add", self.report_admin[0], "--db", db],
                  input_text=self.report_admin[1] + "\n")
        tok = run([report, "token", "create", "demo", "--db", db])
        enroll = run([report, "enroll", "create", "demo", "--uses", "1", "--db", db])
        if res.returncode != 0 or tok.returncode != 0 or enroll.returncode != 0:
            raise StoryError("norvale-report setup: " + res.stdout + tok.stdout + enroll.stdout)
        self.report_token = tok.stdout.strip().splitlines()[-1]
        self.enroll_secret = enroll.stdout.strip().splitlines()[-1]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.report_url = "http://127.0.0.1:%d" % port
        p = self.spawn([report, "serve", "--listen", "127.0.0.1:%d" % port, "--db", db],
                       "norvale-report.log")
        self.wait_for("norvale-report listening",
                      lambda: p.poll() is not None or tcp_accepts("127.0.0.1", port))
        if p.poll() is not None:
            raise StoryError("norvale-report exited: " +
                             open(os.path.join(self.work, "norvale-report.log")).read())
        self.say("reporting server norvale-report (SQLite) at %s" % self.report_url)

    def received(self):
        """This device's events as the server stored them, by sequence number."""
        import urllib.request
        req = urllib.request.Request(
            "%s/api/admin/devices/%s/export" % (self.report_url, self.device),
            headers={"Authorization": "Bearer " + self.report_token})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                data = r.read()
        except OSError:
            return {}
        seqs = {}
        for line in data.decode("utf-8", "replace").splitlines():
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            seqs[ev.get("sequence")] = ev
        return seqs

    def server_acked(self):
        """What the server acknowledges: the highest S with 1..S all received."""
        seqs = self.received()
        s = 0
        while s + 1 in seqs:
            s += 1
        return s

    def install(self):
        conf = os.path.join(self.work, "config")
        with open(conf, "w") as f:
            f.write("# written by the demonstration\n"
                    "NORVALE_DEVICE_UUID=%s\n"
                    "NORVALE_API=%s\n"
                    "NORVALE_ENROLL_SECRET=%s\n"
                    "NORVALE_DOH_URL=https://%s/dns-query\n"
                    "NORVALE_DOH_BOOTSTRAP_IP=127.0.0.1\n"
                    % (self.device, self.report_url, self.enroll_secret, DOH_HOST))
        self.say("installing with install/install.sh --from %s --config %s"
                 % (os.path.relpath(self.build, REPO) if self.build.startswith(REPO) else self.build, conf))
        res = run(["/bin/sh", os.path.join(REPO, "install", "install.sh"),
                   "--from", self.build, "--config", conf], timeout=120)
        self.detail(res.stdout)
        if res.returncode != 0:
            raise StoryError("install.sh exited with status %d" % res.returncode)
        self.installed_at = time.monotonic()

    def started(self):
        _, t = self.wait_for("the three launchd jobs running",
                             lambda: all(job_running(j) for j in JOBS))
        def pids_written():
            pids = {n: read_pid("%s/%s.pid" % (PREFIX, n)) for n in ("bridge", "watchdog", "repair")}
            return pids if all(alive(p) for p in pids.values()) else None
        pids, _ = self.wait_for("the daemons' pid files", pids_written)
        self.say("launchd runs the three jobs: bridge PID %d, watchdog PID %d, repair PID %d"
                 % (pids["bridge"], pids["watchdog"], pids["repair"]))
        self.wait_for("the bridge listening on 127.0.0.1:53",
                      lambda: tcp_accepts("127.0.0.1", 53))
        services = enabled_services()
        self.wait_for("every enabled service pointed at 127.0.0.1",
                      lambda: all(first_dns(s) == "127.0.0.1" for s in services))
        since = time.monotonic() - self.installed_at
        self.say("bridge answering on 127.0.0.1:53; the watchdog pointed %s at 127.0.0.1 "
                 "(%.1f s after the installation)" % (" and ".join(services), since))
        self.obs["services"] = services
        self.obs["pids"] = pids

    # --- the story -----------------------------------------------------------------

    def lookups(self):
        self.say("looking names up through the bridge with dig @127.0.0.1")
        result = {}
        for name in (ALLOWED, BLOCKED):
            status, answers, _ = dig(name)
            result[name] = (status, answers)
            self.detail("%s A -> %s%s" % (name, status, (" " + " ".join(answers)) if answers else ""))
        self.obs["lookups"] = result

    def tamper_dns(self):
        service = "Wi-Fi" if "Wi-Fi" in self.obs["services"] else self.obs["services"][0]
        before = len(ledger_events())
        res = run([NETWORKSETUP, "-setdnsservers", service, TAMPER_DNS])
        if res.returncode != 0:
            raise StoryError("networksetup -setdnsservers failed: " + res.stdout)
        self.say("changed DNS of %s by hand: networksetup -setdnsservers %s %s (now %s)"
                 % (service, service, TAMPER_DNS, first_dns(service) or "none"))
        _, t = self.wait_for("DNS of %s back at 127.0.0.1" % service,
                             lambda: first_dns(service) == "127.0.0.1")
        self.repairs.append(("DNS setting changed by hand", t))

        def event():
            for e in ledger_events()[before:]:
                if e.get("type") == "dns_repaired" and e.get("payload", {}).get("service") == service:
                    return e
            return None
        ev, _ = self.wait_for("a dns_repaired event", event, deadline=10)
        self.say("set back to 127.0.0.1 after %.1f s; ledger #%d dns_repaired by %s %s"
                 % (t, ev["sequence"], ev.get("process"), json.dumps(ev["payload"], sort_keys=True)))
        self.obs["dns_repaired"] = ev

    def delete_program(self):
        path = CTL
        sealed = read_bytes(os.path.join(SEALED, os.path.basename(path)))
        before = len(ledger_events())
        os.remove(path)
        self.say("deleted the protected program %s (exists now: %s)"
                 % (path, "yes" if os.path.exists(path) else "no"))

        def back():
            return os.path.exists(path) and read_bytes(path) == sealed
        _, t = self.wait_for("%s restored" % path, back)
        st = os.stat(path)
        self.repairs.append(("protected program deleted", t))
        self.say("%s is back after %.1f s: same bytes as the sealed copy, mode %04o, owner %d:%d"
                 % (path, t, st.st_mode & 0o7777, st.st_uid, st.st_gid))
        self.obs["restored"] = {"mode": st.st_mode & 0o7777, "uid": st.st_uid, "gid": st.st_gid}

        # Whichever daemon put it back first recorded it: the watchdog (every
        # three seconds) or the repair daemon (every seven).
        def recorded():
            for e in ledger_events()[before:]:
                if e.get("type") == "binary_restored" and e.get("payload", {}).get("path") == path:
                    return e
            return None
        ev, _ = self.wait_for("a binary_restored event", recorded)
        self.obs["binary_restored"] = ev
        self.detail("ledger #%d binary_restored by %s %s"
                    % (ev["sequence"], ev.get("process"), json.dumps(ev["payload"], sort_keys=True)))

    def kill_bridge(self):
        # Killed once, the bridge is started again by launchd at once; killed
        # again within launchd's throttle interval (10 s after a start), it
        # stays down until the watchdog's next pass starts it.
        first = read_pid(PREFIX + "/bridge.pid")
        if not alive(first):
            raise StoryError("bridge PID %d from bridge.pid is not running" % first)
        os.kill(first, signal.SIGKILL)
        self.say("killed the bridge: kill -9 %d" % first)
        (old, status, answers), t = self.wait_for("a new bridge answering",
                                                  answering_instead_of(first))
        self.repairs.append(("bridge killed", t))
        self.say("a new bridge (PID %d) answers after %.1f s (launchd's KeepAlive restart): "
                 "%s A -> %s %s" % (old, t, ALLOWED, status, " ".join(answers)))

        t_wall = time.time()
        before = len(ledger_events())
        os.kill(old, signal.SIGKILL)
        self.say("killed it again at once: kill -9 %d" % old)
        (pid, status, answers), t = self.wait_for("a new bridge answering",
                                                  answering_instead_of(old))
        self.repairs.append(("bridge killed again", t))
        self.say("a new bridge (PID %d) answers after %.1f s: %s A -> %s %s"
                 % (pid, t, ALLOWED, status, " ".join(answers)))
        # launchd starts the job again itself once its throttle interval is
        # over; a daemon's pass usually finds it stopped first and starts it
        # (the watchdog's every three seconds, the repair daemon's every
        # seven). Whichever daemon ran the kickstart records it once
        # launchctl has returned, which may be a moment after the new bridge
        # first answers.
        pids = {read_pid(PREFIX + "/watchdog.pid"): "watchdog", read_pid(PREFIX + "/repair.pid"): "repair"}

        def kicks():
            return [c for c in calls_since(t_wall, "launchctl")
                    if c["argv"][:3] == ["kickstart", "-k", "system/com.norvale.agent"]]

        def recorded():
            return [e for e in ledger_events()[before:] if e.get("type") == "daemon_restarted"]

        def evidence():
            ks, evs = kicks(), recorded()
            kickers = {"norvale-" + pids.get(c.get("ppid"), "?") for c in ks}
            return (ks, evs) if kickers <= {e.get("process") for e in evs} else None
        try:
            (kick, restarted), _ = self.wait_for("a daemon_restarted event for every kickstart",
                                                 evidence, deadline=10)
        except StoryError:
            kick, restarted = kicks(), recorded()
        for ev in restarted:
            self.detail("%s found the bridge's job stopped and started it: ledger #%d "
                        "daemon_restarted %s" % (ev["process"], ev["sequence"],
                                                 json.dumps(ev["payload"], sort_keys=True)))
        self.detail("launchctl kickstart -k system/com.norvale.agent called %d time(s)%s" % (
            len(kick), "".join(" (by the %s)" % pids.get(c.get("ppid"), "PID %s" % c.get("ppid"))
                               for c in kick)))
        if not kick:
            self.detail("no daemon's pass reached the stopped job before launchd's own restart "
                        "at the end of its throttle interval")
        # What each daemon was doing meanwhile: the tools it ran, and when.
        for c_pid, name in pids.items():
            mine = [c for c in calls_since(t_wall) if c.get("ppid") == c_pid]
            self.detail("the %s ran %d tool call(s) in the %.1f s%s" % (
                name, len(mine), t, "".join(
                    "\n            +%.1f s %s %s" % (c["time"] - t_wall, c.get("tool"),
                                                  " ".join(c.get("argv", [])[:3]))
                    for c in mine)))
        log = (read_bytes(os.path.join(os.environ.get("SIM_STATE", ""), "launchd.log")) or b"")
        restarts = [l for l in log.decode("utf-8", "replace").splitlines()
                    if "com.norvale.agent: exited with signal 9" in l]
        for line in restarts[-2:]:
            self.detail("launchd.log: " + line)
        self.obs["bridge"] = {"old": old, "new": pid, "status": status, "answers": answers,
                              "daemon_restarted": restarted, "seconds": t,
                              "kickers": sorted({pids.get(c.get("ppid"), "PID %s" % c.get("ppid"))
                                                 for c in kick})}

    def stop_bridge(self):
        old = read_pid(PREFIX + "/bridge.pid")
        if not alive(old):
            raise StoryError("bridge PID %d from bridge.pid is not running" % old)
        before = len(ledger_events())
        logs = {"watchdog.log": os.path.join(LOGDIR, "watchdog.log"),
                "launchd.log": os.path.join(os.environ.get("SIM_STATE", ""), "launchd.log")}
        seen = {name: len((read_bytes(path) or b"").splitlines()) for name, path in logs.items()}
        os.kill(old, signal.SIGSTOP)
        self.say("stopped the bridge: kill -STOP %d (its socket stays open and the kernel "
                 "still accepts connections on it)" % old)

        (pid, status, answers), t = self.wait_for("a new bridge answering",
                                                  answering_instead_of(old))
        self.repairs.append(("bridge hung", t))
        self.say("a new bridge (PID %d) answers after %.1f s: %s A -> %s %s"
                 % (pid, t, ALLOWED, status, " ".join(answers)))
        # Who noticed and how launchd replaced it, for the time it took.
        for name, path in logs.items():
            lines = (read_bytes(path) or b"").decode("utf-8", "replace").splitlines()[seen[name]:]
            for line in lines:
                if "bridge" in line or "com.norvale.agent" in line:
                    self.detail("%s: %s" % (name, line))
        def recorded():
            return [e for e in ledger_events()[before:] if e.get("type") == "daemon_restarted"]
        try:
            restarted, _ = self.wait_for("a daemon_restarted event", recorded, deadline=10)
        except StoryError:
            restarted = []
        if restarted:
            self.detail("ledger #%d daemon_restarted %s" % (
                restarted[0]["sequence"], json.dumps(restarted[0]["payload"], sort_keys=True)))
        self.obs["bridge_hung"] = {"old": old, "new": pid, "status": status, "answers": answers,
                                   "daemon_restarted": restarted, "seconds": t}

    def status(self):
        res = run([CTL, "status"], timeout=60)
        self.say("norvale-ctl status (exit status %d):" % res.returncode)
        self.detail(res.stdout)
        self.obs["status"] = (res.returncode, res.stdout)

    def verify(self):
        ledger = self.program("norvale-ledger")
        res = run([ledger, "verify"], timeout=60)
        self.say("norvale-ledger verify %s (exit status %d):" % (LEDGER, res.returncode))
        self.detail(res.stdout)
        m = re.search(r"summary: lines=\d+ events=(\d+) violations=(\d+)", res.stdout)
        if res.returncode != 0 or not m or m.group(2) != "0":
            raise StoryError("the ledger did not verify")
        self.obs["verify"] = (res.returncode, res.stdout, int(m.group(1)))

    def upload(self):
        want = self.obs["verify"][2]
        self.say("waiting for the uploads to reach sequence %d (they run every 30 s)" % want)
        acked, t = self.wait_for("the server's acknowledgement of sequence %d" % want,
                                 lambda: (lambda a: a if a >= want else 0)(self.server_acked()),
                                 deadline=UPLOAD_DEADLINE, every=0.5)
        received = self.received()
        ledger = {e.get("sequence"): e for e in ledger_events()}
        same = sum(1 for q, e in received.items() if ledger.get(q) == e)
        device_acked = (read_bytes(PREFIX + "/compliance/acked.seq") or b"").decode().strip()
        self.say("the reporting server holds events 1..%d of this device (after %.1f s); "
                 "%d of its %d events are identical to the ledger's lines"
                 % (acked, t, same, len(received)))
        self.detail("the device's acked.seq reads %s" % (device_acked or "(missing)"))
        self.obs["acked"] = acked
        self.obs["received_same"] = (same, len(received))

    def summary(self):
        events = ledger_events()
        kinds = {}
        for e in events:
            kinds[e.get("type")] = kinds.get(e.get("type"), 0) + 1
        self.say("summary")
        for what, t in self.repairs:
            self.detail("%-30s repaired in %5.1f s" % (what, t))
        self.detail("events recorded: %d (%s)" % (len(events), ", ".join(
            "%s %d" % (k, n) for k, n in sorted(kinds.items()))))
        self.detail("events acknowledged by the reporting server: through sequence %d"
                    % self.obs["acked"])
        self.obs["kinds"] = kinds

    def screenshots(self):
        """The administrator's fleet and device pages, saved by the system's Chromium."""
        node_modules = os.path.join(self.build, "tests", "web", "npm", "node_modules")
        out = os.path.join(self.build, "demo")
        env = dict(os.environ, NODE_PATH=node_modules)
        res = subprocess.run(["/usr/bin/node", os.path.join(REPO, "tests", "web", "screenshots.js"),
                              self.report_url, self.report_admin[0], self.device, out],
                             input=self.report_admin[1], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=120, env=env)
        if res.returncode != 0:
            raise StoryError("screenshots: " + res.stdout)
        self.say("screenshots of the reporting server's pages:")
        self.detail(res.stdout)

    def uninstall(self):
        res = run(["/bin/sh", os.path.join(REPO, "install", "uninstall.sh")], timeout=180)
        self.say("install/uninstall.sh (exit status %d):" % res.returncode)
        self.detail(res.stdout)
        self.obs["uninstall"] = (res.returncode, res.stdout)

    def tell(self, steps):
        try:
            for step in steps:
                step()
        finally:
            self.close()


def answering_instead_of(old):
    """A check that gives (pid, status, answers) once a bridge other than
    `old` runs and answers a lookup through 127.0.0.1:53."""
    def check():
        pid = read_pid(PREFIX + "/bridge.pid")
        if pid == old or not alive(pid):
            return None
        status, answers, _ = dig(ALLOWED)
        return (pid, status, answers) if status == "NOERROR" and answers else None
    return check


DEMO = ["start_resolver", "start_report_server", "install", "started", "lookups",
        "tamper_dns", "delete_program", "kill_bridge", "stop_bridge", "status", "verify", "upload",
        "summary"]


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    args = ap.parse_args()
    if "SIM_STATE" not in os.environ:
        sys.stderr.write("story.py runs inside the simulated Mac: sim/run -- %s\n" % sys.argv[0])
        return 2
    story = Story(args.build)
    try:
        story.tell([getattr(story, s) for s in DEMO + ["screenshots"]])
    except StoryError as e:
        story.say("stopped: %s" % e)
        for name in ("bridge", "watchdog", "repair"):
            log = os.path.join(LOGDIR, name + ".log")
            data = read_bytes(log)
            if data:
                story.say("last lines of %s:" % log)
                story.detail("\n".join(data.decode("utf-8", "replace").splitlines()[-8:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
