"""The fake launchd runs jobs from property lists and keeps KeepAlive jobs up.

Runs inside the simulated Mac: sim/run -- /usr/bin/python3 sim/tests/launchd_test.py
"""

import os
import signal
import subprocess
import unittest

import simlib as sim


def launchctl(*args, user=None):
    res = subprocess.run(["/bin/launchctl"] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=30, user=user)
    return res.returncode, res.stdout


def read(path):
    with open(path) as f:
        return f.read()


def proc_state(pid):
    """The one-letter state the kernel shows for pid, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0]
    except FileNotFoundError:
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; launchd reaps its jobs, so this is brief.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(")")[-1].split()[0] != "Z"


class Launchd(unittest.TestCase):
    def setUp(self):
        self.dir = sim.state_dir()

    def plist(self, label, args, **kw):
        return sim.write_plist(os.path.join(self.dir, label + ".plist"), label, args, **kw)

    def bootstrap_sleeper(self, label, **keys):
        """Loads a KeepAlive job that sleeps; keys set to None stay out of its plist."""
        import plistlib
        pl = {"Label": label, "ProgramArguments": ["/bin/sleep", "1000"],
              "KeepAlive": True, "RunAtLoad": True}
        pl.update({k: v for k, v in keys.items() if v is not None})
        path = os.path.join(self.dir, label + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(pl, f)
        self.assertEqual(launchctl("bootstrap", "system", path)[0], 0)

    def test_keepalive_job_comes_back_after_a_kill(self):
        err = os.path.join(self.dir, "sleeper.err")
        p = self.plist("com.example.sleeper",
                       ["/bin/sh", "-c", "echo started >&2; exec sleep 1000"],
                       keepalive=True, run_at_load=True, stderr_path=err)
        self.assertEqual(launchctl("bootstrap", "system", p), (0, ""))
        first = sim.wait_for(lambda: sim.job_pid("com.example.sleeper"), what="first start")
        self.assertTrue(alive(first))
        # Kill only once the first run has written its line; a kill before
        # that would leave one line for two runs.
        sim.wait_for(lambda: read(err) == "started\n", what="stderr of the first run")

        os.kill(first, signal.SIGKILL)
        second = sim.wait_for(
            lambda: (lambda pid: pid if pid and pid != first else None)(
                sim.job_pid("com.example.sleeper")), what="restart after kill")
        self.assertTrue(alive(second))
        self.assertFalse(alive(first))
        info = sim.job("com.example.sleeper")
        self.assertEqual((info["running"], info["runs"]), (True, 2))
        self.assertIn("signal 9", info["last_exit"])
        self.assertIn("com.example.sleeper: exited with signal 9 (SIGKILL); keepalive restart",
                      sim.launchd_log())
        sim.wait_for(lambda: read(err) == "started\nstarted\n", what="stderr of two runs")

        # kickstart -k replaces the running instance at once.
        code, out = launchctl("kickstart", "-k", "system/com.example.sleeper")
        self.assertEqual((code, out), (0, ""))
        third = sim.job_pid("com.example.sleeper")
        self.assertNotIn(third, (None, first, second))
        self.assertFalse(alive(second))
        sim.bootout("com.example.sleeper")
        self.assertFalse(alive(third))

    def test_keepalive_restart_waits_for_the_throttle_interval(self):
        import re
        import time
        # Like launchd, a job is started again no sooner than its
        # ThrottleInterval after its previous start: 10 s unless set.
        cases = {"com.example.default": None, "com.example.quick": 1}
        # Bounds that hold however slow the machine is: each job starts
        # after its bootstrap was asked for.
        asked = {}
        for label, throttle in cases.items():
            asked[label] = time.monotonic()
            self.bootstrap_sleeper(label, ThrottleInterval=throttle)
        pids = {l: sim.wait_for(lambda l=l: sim.job_pid(l), what=l + " started") for l in cases}
        for pid in pids.values():
            os.kill(pid, signal.SIGKILL)
        sim.wait_for(lambda: sim.job("com.example.quick")["runs"] == 2, what="quick restart")
        self.assertEqual(sim.job("com.example.default")["runs"], 1)
        read = time.monotonic()
        delays = {l: float(m) for l, m in
                  re.findall(r"(com\.example\.\w+): exited with signal 9 \(SIGKILL\); "
                             r"keepalive restart in ([\d.]+)s", sim.launchd_log())}
        # The delay is what is left of the interval since the job's start,
        # which lies between the bootstrap and now.
        self.assertLessEqual(delays["com.example.default"], 10.0)
        self.assertGreaterEqual(delays["com.example.default"],
                                10.0 - (read - asked["com.example.default"]) - 0.1)
        self.assertLessEqual(delays["com.example.quick"], 1.0)
        sim.wait_for(lambda: sim.job("com.example.default")["runs"] == 2, timeout=30,
                     what="default restart")
        self.assertGreaterEqual(time.monotonic() - asked["com.example.default"], 9.9)
        for label in cases:
            sim.bootout(label)

    def test_kickstart_k_kills_a_stopped_job_after_its_exit_timeout(self):
        import re
        import time
        # A stopped process never acts on SIGTERM: kickstart -k gets rid of it
        # with SIGKILL once the job's ExitTimeOut has passed (3 s unless set).
        cases = {"com.example.stuckdefault": None, "com.example.stuckquick": 1}
        for label, timeout in cases.items():
            self.bootstrap_sleeper(label, ExitTimeOut=timeout)
            old = sim.wait_for(lambda l=label: sim.job_pid(l), what=label + " started")
            os.kill(old, signal.SIGSTOP)
            # A stop takes effect only when the process next runs; until then a
            # SIGTERM would still end it, so wait until the kernel shows it stopped.
            sim.wait_for(lambda p=old: proc_state(p) == "T", what=label + " stopped")
            began = time.monotonic()
            self.assertEqual(launchctl("kickstart", "-k", "system/" + label), (0, ""))
            self.assertGreaterEqual(time.monotonic() - began, timeout or 3)
            self.assertNotIn(sim.job_pid(label), (None, old))
            self.assertFalse(alive(old))
        graces = dict(re.findall(r"(com\.example\.stuck\w+): pid \d+ still running ([\d.]+)s "
                                 r"after SIGTERM", sim.launchd_log()))
        self.assertEqual(graces, {"com.example.stuckdefault": "3.0",
                                  "com.example.stuckquick": "1.0"})
        for label in cases:
            sim.bootout(label)

    def test_job_without_keepalive_stays_down(self):
        p = self.plist("com.example.once", ["/bin/sh", "-c", "exit 3"], keepalive=False)
        self.assertEqual(launchctl("bootstrap", "system", p)[0], 0)
        sim.wait_for(lambda: sim.job("com.example.once")["last_exit"] == "status 3",
                     what="job exit")
        # A KeepAlive job's restart takes at least the throttle; by then the
        # plain job would have been started again if it were going to be.
        k = self.plist("com.example.flappy", ["/bin/sh", "-c", "exit 1"], keepalive=True)
        launchctl("bootstrap", "system", k)
        sim.wait_for(lambda: sim.job("com.example.flappy")["runs"] >= 2, what="flappy restart")
        info = sim.job("com.example.once")
        self.assertEqual((info["loaded"], info["running"], info["runs"]), (True, False, 1))
        code, out = launchctl("print", "system/com.example.once")
        self.assertIn("\n\tstate = not running\n", out)
        # kickstart starts a loaded job that is not running.
        self.assertEqual(launchctl("kickstart", "system/com.example.once")[0], 0)
        sim.wait_for(lambda: sim.job("com.example.once")["runs"] == 2, what="kickstarted run")
        sim.bootout("com.example.flappy")
        sim.bootout("com.example.once")

    def test_jobs_reach_the_fake_tools_with_launchds_environment(self):
        # Jobs get a clean environment (no SIM_STATE), as the daemons will.
        out = os.path.join(self.dir, "tooljob.out")
        p = self.plist("com.example.tooljob",
                       ["/bin/sh", "-c", "env; /usr/sbin/networksetup -listallnetworkservices"],
                       keepalive=False, stdout_path=out)
        self.assertEqual(launchctl("bootstrap", "system", p)[0], 0)
        sim.wait_for(lambda: sim.job("com.example.tooljob")["last_exit"] == "status 0",
                     what="tool job ends")
        text = read(out)
        self.assertNotIn("SIM_STATE=", text)
        self.assertIn("\nEthernet\nWi-Fi\n*Thunderbolt Bridge\n", text)
        self.assertIn(["-listallnetworkservices"], sim.argvs("networksetup"))
        sim.bootout("com.example.tooljob")

    def test_run_at_load_off_loads_without_starting(self):
        p = self.plist("com.example.lazy", ["/bin/sleep", "1000"], keepalive=False,
                       run_at_load=False)
        self.assertEqual(launchctl("bootstrap", "system", p)[0], 0)
        info = sim.job("com.example.lazy")
        self.assertEqual((info["loaded"], info["running"], info["runs"]), (True, False, 0))
        sim.bootout("com.example.lazy")

    def test_errors(self):
        p = self.plist("com.example.twice", ["/bin/sleep", "1000"])
        self.assertEqual(launchctl("bootstrap", "system", p)[0], 0)
        bad = os.path.join(self.dir, "bad.plist")
        with open(bad, "w") as f:
            f.write("<plist><dict><key>Label</key>")
        nolabel = os.path.join(self.dir, "nolabel.plist")
        with open(nolabel, "w") as f:
            f.write('<?xml version="1.0"?><plist version="1.0"><dict>'
                    "<key>ProgramArguments</key><array><string>/bin/true</string></array>"
                    "</dict></plist>")
        cases = [
            (["bootstrap", "system", p], "com.example.twice"),
            (["bootstrap", "system", "/Library/LaunchDaemons/none.plist"], "none.plist"),
            (["bootstrap", "system", bad], bad),
            (["bootstrap", "system", nolabel], nolabel),
            (["print", "system/com.example.unknown"], "com.example.unknown"),
            (["kickstart", "-k", "system/com.example.unknown"], "com.example.unknown"),
            (["bootout", "system/com.example.unknown"], "com.example.unknown"),
        ]
        for args, mention in cases:
            with self.subTest(args=args):
                code, out = launchctl(*args)
                self.assertNotEqual(code, 0)
                self.assertIn(mention, out)
        self.assertEqual(sim.job("com.example.twice")["runs"], 1)
        sim.bootout("com.example.twice")

    def test_only_root_changes_jobs(self):
        p = self.plist("com.example.rootonly", ["/bin/sleep", "1000"])
        code, out = launchctl("bootstrap", "system", p, user=65534)
        self.assertNotEqual(code, 0)
        self.assertFalse(sim.job("com.example.rootonly")["loaded"])

    def test_missing_program_is_loaded_but_not_running(self):
        p = self.plist("com.example.ghost", ["/usr/local/norvale/not-there"], keepalive=True)
        self.assertEqual(launchctl("bootstrap", "system", p)[0], 0)
        info = sim.job("com.example.ghost")
        self.assertEqual((info["loaded"], info["running"]), (True, False))
        self.assertIn("spawn failed", info["last_exit"])
        code, out = launchctl("kickstart", "-k", "system/com.example.ghost")
        self.assertNotEqual(code, 0)
        self.assertIn("not-there", out)
        sim.bootout("com.example.ghost")


if __name__ == "__main__":
    unittest.main(verbosity=2)
