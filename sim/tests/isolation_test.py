"""sim/run from the outside: isolation, exit status, clean-up.

Runs on the host (as root), not inside a simulated Mac:
    /usr/bin/python3 sim/tests/isolation_test.py
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

SIM_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
RUN = os.path.join(SIM_DIR, "run")

# Inside each sim: leave marks in the Mac paths and tool state, tell the other
# run we are ready, wait for it, and check that none of its marks are visible.
PEER = r"""
import os, socket, subprocess, sys, time
me, other, shared = sys.argv[1:4]
addr = {"a": "10.0.0.1", "b": "10.0.0.2"}[me]
open("/usr/local/norvale/mark-" + me, "w").close()
open("/etc/pf.anchors/mark-" + me, "w").close()
subprocess.run(["/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", addr], check=True)
s = socket.socket(); s.bind(("127.0.0.1", 53)); s.listen(1)   # each has its own loopback
open(os.path.join(shared, me + ".ready"), "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(os.path.join(shared, other + ".ready")):
    if time.monotonic() > deadline:
        sys.exit("peer never got ready")
    time.sleep(0.05)
problems = []
for p in ("/usr/local/norvale/mark-" + other, "/etc/pf.anchors/mark-" + other):
    if os.path.exists(p):
        problems.append("sees " + p)
dns = subprocess.run(["/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"],
                     stdout=subprocess.PIPE, text=True).stdout.strip()
if dns != addr:
    problems.append("Wi-Fi DNS is %r" % dns)
calls = open(os.path.join(os.environ["SIM_STATE"], "calls.log")).read()
if calls.count("-setdnsservers") != 1:
    problems.append("calls log: " + calls)
open(os.path.join(shared, me + ".done"), "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(os.path.join(shared, other + ".done")):
    if time.monotonic() > deadline:
        sys.exit("peer never finished")
    time.sleep(0.05)
print(os.environ["SIM_STATE"])
sys.exit("; ".join(problems) if problems else 0)
"""

HOST_PATHS = ["/usr/local/norvale", "/bin/launchctl", "/sbin/pfctl", "/usr/sbin/networksetup",
              "/usr/bin/dscacheutil", "/usr/bin/profiles", "/usr/sbin/scutil",
              "/usr/sbin/systemsetup", "/etc/pf.conf", "/etc/pf.anchors"]


def fingerprint():
    """What the host has at the paths a sim changes inside its namespace."""
    out = {}
    for p in HOST_PATHS:
        out[p] = os.path.lexists(p)
    out["localtime"] = os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None
    for p in ("/etc/ssl/certs/ca-certificates.crt", "/usr/bin/killall", "/usr/sbin/sysctl"):
        with open(p, "rb") as f:
            out[p] = hashlib.sha256(f.read()).hexdigest()
    out["usr-local-bin"] = sorted(os.listdir("/usr/local/bin"))
    return out


def sim(*argv, timeout=120):
    return subprocess.run([RUN] + list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


class Isolation(unittest.TestCase):
    def test_parallel_runs_do_not_see_each_other(self):
        before = fingerprint()
        shared = tempfile.mkdtemp(prefix="sim-isolation-")
        try:
            results = {}

            def one(me, other):
                results[me] = sim("--", sys.executable, "-c", PEER, me, other, shared)

            threads = [threading.Thread(target=one, args=p) for p in (("a", "b"), ("b", "a"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            shutil.rmtree(shared, ignore_errors=True)
        for me in ("a", "b"):
            r = results[me]
            self.assertEqual(r.returncode, 0, "%s: %s%s" % (me, r.stdout, r.stderr))
            state = r.stdout.strip()
            self.assertTrue(state.startswith("/"), r.stdout)
            self.assertFalse(os.path.exists(state), "state dir %s left behind" % state)
        self.assertNotEqual(results["a"].stdout, results["b"].stdout)
        self.assertEqual(fingerprint(), before)

    def test_exit_status_is_the_commands(self):
        cases = [("exit 0", 0), ("exit 3", 3), ("kill -TERM $$", 128 + 15),
                 ("exec /no/such/program", 127)]
        for script, want in cases:
            with self.subTest(script=script):
                self.assertEqual(sim("--", "/bin/sh", "-c", script).returncode, want)

    def test_everything_in_the_namespace_dies_with_the_command(self):
        token = "sim-leftover-" + uuid.uuid4().hex
        script = ("(setsid /usr/bin/python3 -c 'import time; time.sleep(1000)' %s &) ; "
                  "/bin/launchctl bootstrap system /dev/null; exit 0" % token)
        self.assertEqual(sim("--", "/bin/sh", "-c", script).returncode, 0)

        def leftovers():
            found = []
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            if token.encode() in f.read():
                                found.append(pid)
                    except OSError:
                        pass
            return found

        # The kernel kills the namespace when its first process ends; allow
        # the host a moment to finish reaping before looking.
        deadline = time.monotonic() + 10
        while leftovers() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(leftovers(), [])

    def test_given_state_dir_is_kept_and_reused(self):
        state = tempfile.mkdtemp(prefix="sim-state-")
        try:
            r = sim("--state", state, "--", "/usr/sbin/networksetup", "-setdnsservers",
                    "Wi-Fi", "192.0.2.1")
            self.assertEqual(r.returncode, 0, r.stderr)
            r = sim("--state", state, "--", "/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi")
            self.assertEqual((r.returncode, r.stdout), (0, "192.0.2.1\n"))
            with open(os.path.join(state, "calls.log")) as f:
                self.assertEqual(len(f.read().splitlines()), 2)
        finally:
            shutil.rmtree(state, ignore_errors=True)

    def test_tools_work_without_their_server(self):
        # With the tool server gone, the tool paths run the fakes themselves.
        server = "'^/usr/bin/python3 -SE .*/toolserver[.]py'"
        script = ("pkill -KILL -f %s; sleep 0.2; ! pgrep -f %s && " % (server, server) +
                  "/usr/sbin/networksetup -setdnsservers Wi-Fi 192.0.2.7 && "
                  "su nobody -s /bin/sh -c '/usr/sbin/networksetup -getdnsservers Wi-Fi' && "
                  "grep -c -- -getdnsservers \"$SIM_STATE/calls.log\"")
        r = sim("--", "/bin/sh", "-c", script)
        self.assertEqual((r.returncode, r.stdout), (0, "192.0.2.7\n1\n"), r.stderr)

    def test_usage_errors(self):
        for argv in ([], ["--"], ["--bogus", "--", "/bin/true"], ["--state"]):
            with self.subTest(argv=argv):
                r = sim(*argv)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage:", r.stderr)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(0)
    unittest.main(verbosity=2)
