"""Shared set-up of the watchdog's end-to-end scenarios.

The watchdog under test is the real, built program, installed at its real
path and started by the (simulated) launchd. Its two peers are stand-ins, so
that every repair and every ledger event seen here is the watchdog's own:

- the DNS bridge is a small script that listens on TCP 127.0.0.1:53, answers
  each connection's first DNS message with FORMERR (what the bridge answers
  itself to a message without a question) and writes the bridge's pid file;
  while MUTE_FLAG exists it runs without listening, like a bridge that has
  hung;
- the repair daemon is a script that only sleeps, so it never restores a
  file behind the watchdog's back nor writes to the ledger.

Run a scenario as: sim/run -- /usr/bin/python3 tests/watchdog/<test>.py BUILD_DIR
"""

import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

import simlib as sim

HERE = os.path.dirname(os.path.realpath(__file__))
BUILD_DIR = None  # set by main()

WATCHDOG_LOG = "/Library/Logs/Norvale/watchdog.log"
PID_FILE = sim.PREFIX + "/watchdog.pid"
FLAG = sim.PREFIX + "/.standby"
MUTE_FLAG = sim.PREFIX + "/test-bridge-mute"
DEVICE = "5b0c7e7a-3f43-4d8e-9a51-6c1f0e2d9b11"
LABEL = "com.norvale.watchdog"

# Generous bounds for a hung program, not measurements: sanitizer builds are slow,
# and CI runs several passes of tests at once, so a 3-second pass can take far longer.
PASS_WAIT = 40.0
HEARTBEAT_WAIT = 60.0

BRIDGE_STANDIN = """#!/usr/bin/python3 -S
import os, socket, time
with open("/usr/local/norvale/bridge.pid", "w") as f:
    f.write("%d\\n" % os.getpid())
if os.path.exists("{mute}"):
    while True:
        time.sleep(3600)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 53))
s.listen(64)
while True:
    c, _ = s.accept()
    try:
        c.settimeout(2)
        q = b""
        while len(q) < 14:
            d = c.recv(64)
            if not d:
                break
            q += d
        if len(q) >= 4:
            c.sendall(b"\\x00\\x0c" + q[2:4] + b"\\x81\\x01" + bytes(8))
    except OSError:
        pass
    c.close()
""".format(mute=MUTE_FLAG)

SLEEPER = "#!/bin/sh\nexec sleep 100000\n"
NOOP = "#!/bin/sh\nexit 0\n"


def _write_exec(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def stage_programs():
    """A directory holding the real watchdog and the stand-ins, laid out the
    way the installer and simlib look for programs."""
    stage = os.path.join(sim.state_dir(), "programs")
    os.makedirs(stage, exist_ok=True)
    src = sim.find_program(BUILD_DIR, "norvale-watchdog")
    with open(src, "rb") as f, open(os.path.join(stage, "norvale-watchdog"), "wb") as g:
        g.write(f.read())
    os.chmod(os.path.join(stage, "norvale-watchdog"), 0o755)
    _write_exec(os.path.join(stage, "norvale-dns-bridge"), BRIDGE_STANDIN)
    _write_exec(os.path.join(stage, "norvale-repair"), SLEEPER)
    _write_exec(os.path.join(stage, "norvale-ctl"), NOOP)
    return stage


def install_and_start(services=None, before_start=None):
    """Installs the suite with the stand-ins, sets the services (a list for
    sim.set_services), runs before_start() and starts the three jobs. Waits
    until the watchdog's first pass has pointed DNS at the bridge."""
    if services is not None:
        sim.set_services(services)
    stage = stage_programs()
    sim.install_files(stage, {"NORVALE_DEVICE_UUID": DEVICE, "NORVALE_API": ""})
    if before_start:
        before_start()
    sim.start_jobs()
    sim.wait_for(lambda: sim.job(LABEL)["running"], PASS_WAIT, what="watchdog running")
    sim.wait_for(lambda: read_pid(), PASS_WAIT, what="watchdog pid file")


def read_pid():
    try:
        with open(PID_FILE) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def signal_watchdog(sig):
    os.kill(read_pid(), sig)


def log_text():
    try:
        with open(WATCHDOG_LOG, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def log_lines():
    """The watchdog's messages, without prefix and time stamp."""
    out = []
    for line in log_text().splitlines():
        m = re.match(r"^norvale-watchdog: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
        if m:
            out.append(m.group(1))
    return out


def log_mark():
    return len(log_lines())


def log_since(mark):
    return log_lines()[mark:]


def wait_log(text, mark=0, timeout=PASS_WAIT):
    return sim.wait_for(lambda: any(text in l for l in log_since(mark)), timeout,
                        what="log line %r" % text)


def setdns_calls(service, since=None):
    return [a for a in sim.argvs("networksetup", since)
            if a[:2] == ["-setdnsservers", service]]


def payloads(kind):
    return [e["payload"] for e in sim.events(kind)]


def wait_event(kind, payload, timeout=PASS_WAIT):
    """Waits until an event of this kind with this payload is in the ledger.
    A setting changes before the watchdog logs and records the change, so a
    test that saw the setting waits for the record too."""
    return sim.wait_for(lambda: payload in payloads(kind), timeout,
                        what="%s %r" % (kind, payload))


def stop_watchdog():
    """Stops the watchdog the way launchd does (SIGTERM) and waits for it."""
    pid = read_pid()
    sim.bootout(LABEL)
    sim.wait_for(lambda: not _alive(pid), PASS_WAIT, what="watchdog gone")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers; launchd reaps it.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def raw_ledger_lines():
    try:
        with open(sim.LEDGER) as f:
            return [l for l in f.read().split("\n") if l]
    except FileNotFoundError:
        return []


def payload_bytes(line):
    """The payload member of a ledger line exactly as written."""
    start = line.index('"payload":') + len('"payload":')
    end = line.rindex(',"signature":')
    return line[start:end]


def state_hash_of(payload_text):
    digest = hashlib.sha256(payload_text.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def check_ledger(test):
    """The scenario's ledger forms one unbroken chain of this device and
    passes the ledger tool's verification."""
    evs = sim.ledger()
    test.assertTrue(evs, "empty ledger")
    for i, e in enumerate(evs):
        test.assertEqual(e["sequence"], i + 1)
        test.assertEqual(e["device_uuid"], DEVICE)
        test.assertEqual(e["previous_hash"], evs[i - 1]["event_hash"] if i else "")
    tool = os.path.join(BUILD_DIR, "cmd", "norvale-ledger", "norvale-ledger")
    if not os.access(tool, os.X_OK):
        test.fail("norvale-ledger not built at %s" % tool)
    res = subprocess.run([tool, "verify"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=60)
    test.assertEqual(res.returncode, 0, "norvale-ledger verify:\n" + res.stdout)


def dump_on_failure():
    sys.stderr.write("---- watchdog log ----\n" + log_text()[-20000:])
    sys.stderr.write("---- ledger ----\n" + "\n".join(raw_ledger_lines()[-40:]) + "\n")
    sys.stderr.write("---- launchd ----\n" + sim.launchd_log()[-4000:])


def main():
    """unittest.main() with the build directory taken off the command line."""
    global BUILD_DIR
    import unittest
    if len(sys.argv) < 2:
        sys.exit("usage: %s BUILD_DIR [unittest args]" % sys.argv[0])
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    prog = unittest.main(exit=False, verbosity=2)
    # A sanitizer build of the watchdog reports into its log, not to us.
    reports = [l for l in log_text().splitlines()
               if "Sanitizer" in l or "runtime error:" in l]
    if reports:
        sys.stderr.write("sanitizer reports in the watchdog's log:\n" + "\n".join(reports) + "\n")
    if reports or not prog.result.wasSuccessful():
        dump_on_failure()
        sys.exit(1)
