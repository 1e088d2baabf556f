"""The standby command with its real cool-down and confirmation window, and
the resume command, in the simulated Mac.

The tool always waits its full 20 minutes; the tests run it under
libfaketime, which makes the tool's clocks (monotonic and wall) run fast or
jump ahead. The tool itself has no way to shorten the wait.
"""

import datetime
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import simlib as sim
import ctlsim

HEADER = ("⏳ Standby has a 20-minute cool-down before it can activate.\n"
          "   This is intentional — standby is an emergency feature, not a\n"
          "   casual override. Press Ctrl-C at any time to cancel; you will\n"
          "   have to start the cool-down over from the beginning.\n"
          "\n")
DONE = "\r⏳ Cool-down complete." + " " * 42 + "\n"
PROMPT = ("\n"
          "⚠  Activate standby and disable enforcement?\n"
          "   You have 20 seconds. Type 'y' to confirm, anything else cancels.\n"
          "   [y/N]: ")
CANCELLED = "\n✋ Cancelled. Enforcement remains active.\n"
UPDATE = re.compile(r"\r⏳ (\d\d+):(\d\d) remaining until confirmation\.\.\.    ")
ENABLED = ["Wi-Fi", "Ethernet"]


def split_countdown(test, out):
    """Checks the cool-down part of the output and returns the seconds
    shown by each update, and the rest of the output after it."""
    test.assertTrue(out.startswith(HEADER), out[:400])
    body = out[len(HEADER):]
    end = body.find(DONE)
    test.assertNotEqual(end, -1, body[-400:])
    shown, pos = [], 0
    countdown = body[:end]
    while pos < len(countdown):
        m = UPDATE.match(countdown, pos)
        test.assertIsNotNone(m, "unexpected countdown text %r" % countdown[pos:pos + 80])
        shown.append(int(m.group(1)) * 60 + int(m.group(2)))
        pos = m.end()
    test.assertTrue(shown, "no countdown shown")
    # Under a fast clock a tick can come late by most of a second, and the
    # next one then shows the same second again; the count never goes up.
    test.assertTrue(all(a >= b for a, b in zip(shown, shown[1:])), "countdown going up")
    return shown, body[end + len(DONE):]


def only_ledger_lines(test, err):
    """Standard error holds nothing but the ledger library's own log lines."""
    for line in err.splitlines():
        test.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d compliance: ")


def nothing_changed(test, mark, ledger, uploaded, server):
    test.assertEqual([c for c in ctlsim.calls_since(mark) if c[0] != "sysctl"], [])
    test.assertEqual(len(sim.ledger()), len(ledger))
    test.assertEqual(len(server.events()), len(uploaded))
    test.assertEqual(ctlsim.signals(), [])
    test.assertFalse(os.path.lexists(ctlsim.FLAG))
    test.assertEqual([sim.dns(s) for s in ENABLED], [["127.0.0.1"], ["127.0.0.1"]])


class Standby(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ctlsim.setup([("Wi-Fi", True, ["127.0.0.1"]), ("Ethernet", True, ["127.0.0.1"]),
                                   ("Thunderbolt Bridge", False, ["9.9.9.9"])])
        subprocess.run(["/sbin/pfctl", "-a", "com.norvale", "-f", sim.ANCHOR_FILE], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert sim.pf_rules(), "anchor not loaded"

    def marks(self):
        return ctlsim.call_count(), sim.ledger(), self.server.events()

    def test_a_answers_that_cancel(self):
        # 1200 s of the tool's time pass in about one second.
        env = ctlsim.faketime_env("+0 x1200")
        for answer in ["n\n", "ye\n", "yy\n", "\n", "yes please\n", "y", ""]:
            mark, ledger, uploaded = self.marks()
            res = subprocess.run([sim.CTL, "standby"], input=answer.encode(), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            out = res.stdout.decode()
            self.assertEqual(res.returncode, 0, repr(answer))
            _, rest = split_countdown(self, out)
            self.assertEqual(rest, PROMPT + CANCELLED, repr(answer))
            self.assertEqual(res.stderr.decode(), "", repr(answer))
            nothing_changed(self, mark, ledger, uploaded, self.server)

    def test_b_window_expires(self):
        mark, ledger, uploaded = self.marks()
        with tempfile.TemporaryFile() as out_file:
            # The prompt's input stays open and silent.
            proc = subprocess.Popen([sim.CTL, "standby"], stdin=subprocess.PIPE,
                                    stdout=out_file, stderr=subprocess.PIPE,
                                    env=ctlsim.faketime_env("+0 x600"))
            try:
                rc = proc.wait(timeout=120)
                err = proc.stderr.read().decode()
            finally:
                proc.stdin.close()
                if proc.poll() is None:
                    proc.kill()
            out_file.seek(0)
            out = out_file.read().decode()
        self.assertEqual((rc, err), (0, ""))
        shown, rest = split_countdown(self, out)
        self.assertGreaterEqual(shown[0], 1190)
        self.assertLessEqual(shown[0], 1199)
        self.assertLessEqual(shown[-1], 10)
        self.assertEqual(rest, PROMPT + "\n⏱  Confirmation window expired.\n" + CANCELLED)
        nothing_changed(self, mark, ledger, uploaded, self.server)

    def test_c_unwritable_flag_is_fatal_before_any_change(self):
        os.mkdir(ctlsim.FLAG)  # the flag cannot be written where a directory stands
        try:
            mark, ledger, uploaded = self.marks()
            res = subprocess.run([sim.CTL, "standby"], input=b"y\n",
                                 env=ctlsim.faketime_env("+0 x1200"), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
            out, err = res.stdout.decode(), res.stderr.decode()
            self.assertEqual(res.returncode, 1, err)
            _, rest = split_countdown(self, out)
            self.assertEqual(rest, PROMPT + "\n→ Entering standby mode...\n")
            self.assertRegex(err, r"(^|\n)error: write standby flag: .+\n$")
            only_ledger_lines(self, err[:err.rindex("error: ")])
            self.assertEqual([c for c in ctlsim.calls_since(mark) if c[0] != "sysctl"], [])
            self.assertEqual([e["type"] for e in sim.ledger()[len(ledger):]], [])
            self.assertEqual(len(self.server.events()), len(uploaded))
            self.assertEqual(ctlsim.signals(), [])
            self.assertEqual([sim.dns(s) for s in ENABLED], [["127.0.0.1"], ["127.0.0.1"]])
            self.assertTrue(sim.pf_rules())
        finally:
            os.rmdir(ctlsim.FLAG)

    def test_d_confirmed_standby_with_full_cool_down(self):
        """The whole command: the clock jumps 1190 s ahead once the countdown
        runs, the last seconds and the prompt pass in real time, and a "y"
        typed at the prompt puts the machine into standby."""
        clock = os.path.join(sim.state_dir(), "faketime.rc")
        with open(clock, "w") as f:
            f.write("+0\n")
        env = ctlsim.faketime_env(None, {"FAKETIME_TIMESTAMP_FILE": clock,
                                         "FAKETIME_NO_CACHE": "1"})
        env.pop("FAKETIME", None)
        mark, ledger, uploaded = self.marks()
        proc = subprocess.Popen([sim.CTL, "standby"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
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
            sim.wait_for(lambda: "remaining until confirmation" in text(), ctlsim.WAIT,
                         what="countdown")
            with open(clock, "w") as f:
                f.write("+1190\n")
            sim.wait_for(lambda: text().endswith("[y/N]: "), ctlsim.WAIT, what="prompt")
            t_yes = time.time()
            proc.stdin.write(b"y\n")
            proc.stdin.close()
            rc = proc.wait(timeout=60)
            t_end = time.time()
        finally:
            if proc.poll() is None:
                proc.kill()
        reader.join(10)
        err = proc.stderr.read().decode()
        out = text()
        self.assertEqual(rc, 0, err)
        only_ledger_lines(self, err)

        shown, rest = split_countdown(self, out)
        self.assertGreaterEqual(shown[0], 1190)
        self.assertLessEqual(min(shown), 2)
        self.assertTrue(rest.startswith(PROMPT + "\n"), rest)

        with open(ctlsim.FLAG) as f:
            flag = f.read()
        m = re.fullmatch(r"until=(\d+)\n", flag)
        self.assertIsNotNone(m, flag)
        until = int(m.group(1))
        # Ten minutes from the tool's clock, which stands 1190 s ahead.
        self.assertGreaterEqual(until, int(t_yes) + 1190 + 600 - 1)
        self.assertLessEqual(until, int(t_end) + 1190 + 600 + 1)
        local = datetime.datetime.fromtimestamp(until, datetime.timezone.utc)
        pid = ctlsim.watchdog_pid()
        self.assertEqual(rest[len(PROMPT) + 1:],
                         "→ Entering standby mode...\n"
                         "  ✓ standby flag written until %s\n" % local.strftime("%Y-%m-%dT%H:%M:%SZ") +
                         "  ✓ signalled watchdog (PID %d)\n" % pid +
                         "  ✓  %-32s DNS → 8.8.8.8\n" % "Wi-Fi" +
                         "  ✓  %-32s DNS → 8.8.8.8\n" % "Ethernet" +
                         "  ✓ pf anchor flushed\n"
                         "  ✓ DNS cache flushed\n"
                         "\n"
                         "✅ Standby active. Internet unrestricted.\n"
                         "   Run 'sudo norvale-ctl resume' to restore enforcement sooner.\n")

        # The tool's steps, in order (the ledger's boot probe aside).
        self.assertEqual([c for c in ctlsim.calls_since(mark) if c[0] != "sysctl"], [
            ["networksetup", "-listallnetworkservices"],
            ["networksetup", "-setdnsservers", "Wi-Fi", "8.8.8.8"],
            ["networksetup", "-setdnsservers", "Ethernet", "8.8.8.8"],
            ["pfctl", "-a", "com.norvale", "-F", "all"],
            ["dscacheutil", "-flushcache"],
            ["killall", "-HUP", "mDNSResponder"],
        ])
        # When the watchdog was signalled, the flag was on disk and the event
        # at the reporting server, and DNS was not yet touched by the tool.
        self.assertEqual(ctlsim.signals(), [
            {"signal": "SIGUSR1", "flag": True, "uploaded": ["standby_entered"],
             "dns": {"Wi-Fi": ["127.0.0.1"], "Ethernet": ["127.0.0.1"],
                     "Thunderbolt Bridge": ["9.9.9.9"]}}])

        new = sim.ledger()[len(ledger):]
        self.assertEqual([e["type"] for e in new], ["standby_entered"])
        self.assertEqual(new[0]["payload"], {"until": local.strftime("%Y-%m-%dT%H:%M:%SZ"),
                                             "dns_target": "8.8.8.8", "source": "norvale-ctl"})
        self.assertEqual([e["event_hash"] for e in self.server.events()[len(uploaded):]],
                         [new[0]["event_hash"]])
        self.assertTrue(self.server.keys(), "device key not registered")
        self.assertEqual([sim.dns(s) for s in ENABLED], [["8.8.8.8"], ["8.8.8.8"]])
        self.assertEqual(sim.dns("Thunderbolt Bridge"), ["9.9.9.9"])
        self.assertEqual(sim.pf_rules(), [])

    def test_da_other_confirming_answers_typed_during_the_cool_down(self):
        """Standby already on still demands the whole cool-down; a line typed
        before the prompt opens is its answer, and the flag is written anew."""
        clock = os.path.join(sim.state_dir(), "faketime.rc")
        env = ctlsim.faketime_env(None, {"FAKETIME_TIMESTAMP_FILE": clock,
                                         "FAKETIME_NO_CACHE": "1"})
        env.pop("FAKETIME", None)
        for answer in ["Y\n", "yes\n", " YES \n"]:
            with open(ctlsim.FLAG) as f:
                before = int(f.read().strip()[len("until="):])
            with open(clock, "w") as f:
                f.write("+0\n")
            with tempfile.TemporaryFile() as out_file:
                proc = subprocess.Popen([sim.CTL, "standby"], stdin=subprocess.PIPE,
                                        stdout=out_file, stderr=subprocess.DEVNULL, env=env)
                try:
                    proc.stdin.write(answer.encode())
                    proc.stdin.flush()
                    sim.wait_for(lambda: out_file.seek(0) == 0 and
                                 b"remaining until confirmation" in out_file.read(),
                                 ctlsim.WAIT, what="countdown")
                    with open(clock, "w") as f:
                        f.write("+1199\n")
                    rc = proc.wait(timeout=60)
                finally:
                    proc.stdin.close()
                    if proc.poll() is None:
                        proc.kill()
                out_file.seek(0)
                out = out_file.read().decode()
            self.assertEqual(rc, 0, repr(answer))
            shown, rest = split_countdown(self, out)
            self.assertGreaterEqual(shown[0], 1190)
            self.assertTrue(rest.startswith(PROMPT + "\n→ Entering standby mode...\n"), rest)
            self.assertTrue(rest.endswith("✅ Standby active. Internet unrestricted.\n"
                                          "   Run 'sudo norvale-ctl resume' to restore "
                                          "enforcement sooner.\n"), rest)
            with open(ctlsim.FLAG) as f:
                after = int(f.read().strip()[len("until="):])
            self.assertGreater(after, before, repr(answer))
        self.assertEqual([e["type"] for e in sim.ledger()][-3:], ["standby_entered"] * 3)

    def test_e_resume_restores_enforcement_in_order(self):
        open(ctlsim.SIGNAL_LOG, "w").close()
        sim.set_pf_enabled(False)
        mark, ledger, uploaded = self.marks()
        rc, out, err = ctlsim.ctl("resume")
        self.assertEqual(rc, 0, err)
        only_ledger_lines(self, err)
        self.assertEqual(out,
                         "→ Restoring enforcement...\n"
                         "  ✓ standby flag removed\n"
                         "  ✓ signalled watchdog (PID %d)\n" % ctlsim.watchdog_pid() +
                         "  ✓  %-32s DNS → 127.0.0.1\n" % "Wi-Fi" +
                         "  ✓  %-32s DNS → 127.0.0.1\n" % "Ethernet" +
                         "  ✓ pf anchor reloaded\n"
                         "  ✓ DNS cache flushed\n"
                         "\n"
                         "✅ Enforcement restored.\n")
        self.assertEqual([c for c in ctlsim.calls_since(mark) if c[0] != "sysctl"], [
            ["networksetup", "-listallnetworkservices"],
            ["networksetup", "-setdnsservers", "Wi-Fi", "127.0.0.1"],
            ["networksetup", "-setdnsservers", "Ethernet", "127.0.0.1"],
            ["pfctl", "-a", "com.norvale", "-f", "/etc/pf.anchors/com.norvale"],
            ["pfctl", "-e"],
            ["dscacheutil", "-flushcache"],
            ["killall", "-HUP", "mDNSResponder"],
        ])
        sig = ctlsim.signals()
        self.assertEqual(len(sig), 1, sig)
        self.assertEqual(sig[0]["signal"], "SIGUSR2")
        self.assertFalse(sig[0]["flag"])
        self.assertEqual(sig[0]["uploaded"][-1], "standby_exited")
        self.assertEqual(sig[0]["dns"]["Wi-Fi"], ["8.8.8.8"])

        self.assertFalse(os.path.exists(ctlsim.FLAG))
        self.assertEqual([sim.dns(s) for s in ENABLED], [["127.0.0.1"], ["127.0.0.1"]])
        self.assertTrue(any("<doh_servers>" in r for r in sim.pf_rules()), sim.pf_rules())
        self.assertTrue(sim.pf_enabled())
        new = sim.ledger()[len(ledger):]
        self.assertEqual([(e["type"], e["payload"]) for e in new],
                         [("standby_exited", {"dns_target": "127.0.0.1", "source": "norvale-ctl"})])
        self.assertEqual([e["event_hash"] for e in self.server.events()[len(uploaded):]],
                         [new[0]["event_hash"]])

    def test_f_resume_without_anchor_file_or_watchdog_warns_and_goes_on(self):
        open(ctlsim.SIGNAL_LOG, "w").close()
        os.rename(sim.ANCHOR_FILE, sim.ANCHOR_FILE + ".away")
        sim.bootout("com.norvale.watchdog")
        try:
            rc, out, err = ctlsim.ctl("resume")
        finally:
            os.rename(sim.ANCHOR_FILE + ".away", sim.ANCHOR_FILE)
        self.assertEqual(rc, 0, err)
        only_ledger_lines(self, err)
        self.assertEqual(out,
                         "→ Restoring enforcement...\n"
                         "  ✓ standby flag removed\n"
                         "  ✓  %-32s DNS → 127.0.0.1\n" % "Wi-Fi" +
                         "  ✓  %-32s DNS → 127.0.0.1\n" % "Ethernet" +
                         "  ⚠  pfctl reload: exit status 1\n"
                         "  ✓ DNS cache flushed\n"
                         "\n"
                         "✅ Enforcement restored.\n")
        self.assertEqual(ctlsim.signals(), [])
        self.assertEqual(sim.events()[-1]["type"], "standby_exited")

    def test_z_ledger_verifies(self):
        ctlsim.check_ledger(self)
        self.assertEqual([e["type"] for e in sim.ledger()],
                         ["standby_entered"] * 4 + ["standby_exited"] * 2)


if __name__ == "__main__":
    ctlsim.main()
