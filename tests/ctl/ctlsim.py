"""Shared set-up of the control tool's end-to-end scenarios.

The control tool under test is the real, built program at its installed
path. Its surroundings are stand-ins, so that what is seen here is the
tool's own doing:

- the watchdog is a small script started by the (simulated) launchd: it
  writes the watchdog's pid file and, on SIGUSR1 or SIGUSR2, appends one JSON
  line to SIGNAL_LOG with what it observed at that moment (standby flag
  present, events the reporting server holds, DNS of every service);
- the bridge's program cannot be started (launchd keeps its job loaded but
  not running) and a stale bridge pid file is left behind;
- the repair daemon's job is not loaded at all;
- a real reporting server (tests/report_server) runs inside the sim and the
  configuration points the ledger's uploads at it.

Run a scenario as: sim/run -- /usr/bin/python3 tests/ctl/<test>.py BUILD_DIR
"""

import atexit
import json
import os
import pwd
import signal
import subprocess
import sys
import time

import simlib as sim

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = None  # set by main()

DEVICE = "0d7c5a8e-6a51-4f0e-b1f5-2f3c4d5e6a7b"
FLAG = sim.PREFIX + "/.standby"
WATCHDOG_PID = sim.PREFIX + "/watchdog.pid"
BRIDGE_PID = sim.PREFIX + "/bridge.pid"
STALE_BRIDGE_PID = 99999
SIGNAL_LOG = sim.PREFIX + "/test-watchdog-signals.jsonl"
WAIT = 30.0  # a bound for a hung program, not a measurement

USAGE = (
    "norvale-ctl — Norvale enforcement emergency control\n"
    "\n"
    "Usage:\n"
    "  sudo norvale-ctl standby   Pause enforcement. Gated by a 20-minute\n"
    "                             cool-down and a 20-second confirmation prompt\n"
    "                             (default no). Cancelling or letting the prompt\n"
    "                             time out aborts and you have to start over.\n"
    "  sudo norvale-ctl resume    Restore enforcement (DNS→127.0.0.1, pf reloaded)\n"
    "  sudo norvale-ctl status    Show current enforcement state\n")
ROOT_ERROR = "error: norvale-ctl must be run as root (use sudo)\n"

WATCHDOG_STANDIN = """#!/usr/bin/python3 -S
import json, os, signal, time
STATE = {state!r}
def observe(sig, frame):
    try:
        with open(STATE + "/network.json") as f:
            net = json.load(f)
        dns = {{s["name"]: s["dns"] for s in net["services"]}}
    except (OSError, ValueError):
        dns = None
    try:
        with open({server!r} + "/events.jsonl") as f:
            uploaded = [json.loads(l)["event"]["type"] for l in f if l.strip()]
    except OSError:
        uploaded = []
    rec = {{"signal": signal.Signals(sig).name, "flag": os.path.exists({flag!r}),
            "uploaded": uploaded, "dns": dns}}
    with open({log!r}, "a") as f:
        f.write(json.dumps(rec) + "\\n")
signal.signal(signal.SIGUSR1, observe)
signal.signal(signal.SIGUSR2, observe)
with open({pidfile!r}, "w") as f:
    f.write("%d\\n" % os.getpid())
while True:
    time.sleep(3600)
"""

SLEEPER = "#!/bin/sh\nexec sleep 100000\n"


def _write(path, text, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class ReportServer:
    """The reporting server for tests, run inside this sim."""

    def __init__(self):
        self.dir = os.path.join(sim.state_dir(), "report-server")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(REPO, "tests", "report_server", "report_server.py"),
             "--state", self.dir], stdout=subprocess.DEVNULL)
        port_file = os.path.join(self.dir, "port")
        self.port = sim.wait_for(lambda: _read_int(port_file), WAIT, what="report server port")
        self.url = "http://127.0.0.1:%d" % self.port
        atexit.register(self.stop)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def events(self):
        try:
            with open(os.path.join(self.dir, "events.jsonl")) as f:
                return [json.loads(l)["event"] for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def keys(self):
        try:
            with open(os.path.join(self.dir, "keys.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []


def _read_int(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def setup(services=None):
    """Installs the real control tool with the stand-ins, starts the report
    server and the watchdog stand-in. Returns the report server."""
    server = ReportServer()
    stage = os.path.join(sim.state_dir(), "programs")
    os.makedirs(stage, exist_ok=True)
    src = sim.find_program(BUILD_DIR, "norvale-ctl")
    with open(src, "rb") as f, open(os.path.join(stage, "norvale-ctl"), "wb") as g:
        g.write(f.read())
    os.chmod(os.path.join(stage, "norvale-ctl"), 0o755)
    _write(os.path.join(stage, "norvale-watchdog"),
           WATCHDOG_STANDIN.format(state=sim.state_dir(), server=server.dir, flag=FLAG,
                                   log=SIGNAL_LOG, pidfile=WATCHDOG_PID), 0o755)
    _write(os.path.join(stage, "norvale-dns-bridge"), SLEEPER, 0o755)
    _write(os.path.join(stage, "norvale-repair"), SLEEPER, 0o755)
    sim.set_services(services if services is not None else
                     [("Wi-Fi", True, ["127.0.0.1", "1.1.1.1"]), ("Ethernet", True, []),
                      ("Thunderbolt Bridge", False, ["9.9.9.9"])])
    sim.install_files(stage, {"NORVALE_DEVICE_UUID": DEVICE, "NORVALE_API": server.url})
    # A bridge whose program cannot start: loaded, not running.
    os.chmod(sim.PROGRAMS["norvale-dns-bridge"], 0o644)
    _write(BRIDGE_PID, "%d\n" % STALE_BRIDGE_PID, 0o644)
    sim.start_jobs(["com.norvale.watchdog", "com.norvale.agent"])
    sim.wait_for(lambda: _read_int(WATCHDOG_PID), WAIT, what="watchdog stand-in pid file")
    return server


def watchdog_pid():
    return _read_int(WATCHDOG_PID)


def signals():
    try:
        with open(SIGNAL_LOG) as f:
            return [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        return []


def _as_nobody():
    pw = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)


def ctl(*args, user="root", stdin=subprocess.DEVNULL, env=None, timeout=60):
    """Runs the installed tool; returns (exit status, stdout, stderr)."""
    res = subprocess.run([sim.CTL] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, timeout=timeout,
                         preexec_fn=_as_nobody if user == "nobody" else None)
    return res.returncode, res.stdout.decode(), res.stderr.decode()


def faketime_env(clock, extra=None):
    """An environment that runs the tool under libfaketime with the clock
    setting `clock` (a FAKETIME value), the monotonic clock included."""
    env = dict(os.environ)
    env.update({"LD_PRELOAD": "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "0"})
    # An address-sanitizer build wants its runtime first among the loaded
    # libraries; the preloaded clock library comes before it.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    if clock is not None:
        env["FAKETIME"] = clock
    env.update(extra or {})
    return env


def call_count():
    """A mark in the fake tools' call log. Calls are compared by position,
    not by time: tools run under a faked clock stamp faked times."""
    return len(sim.calls())


def calls_since(mark):
    return [[c["tool"]] + c["argv"] for c in sim.calls()[mark:]]


def check_ledger(test):
    """The ledger is one unbroken chain of this device and passes the ledger
    tool's verification."""
    evs = sim.ledger()
    test.assertTrue(evs, "empty ledger")
    for i, e in enumerate(evs):
        test.assertEqual(e["sequence"], i + 1)
        test.assertEqual(e["device_uuid"], DEVICE)
    tool = os.path.join(BUILD_DIR, "cmd", "norvale-ledger", "norvale-ledger")
    res = subprocess.run([tool, "verify"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=60)
    test.assertEqual(res.returncode, 0, "norvale-ledger verify:\n" + res.stdout)


def main():
    """unittest.main() with the build directory taken off the command line."""
    global BUILD_DIR
    import unittest
    if len(sys.argv) < 2:
        sys.exit("usage: %s BUILD_DIR [unittest args]" % sys.argv[0])
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    prog = unittest.main(exit=False, verbosity=2)
    if not prog.result.wasSuccessful():
        sys.stderr.write("---- launchd ----\n" + sim.launchd_log()[-4000:])
        sys.exit(1)
