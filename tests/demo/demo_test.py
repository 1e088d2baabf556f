#!/usr/bin/python3
"""The demonstration's story as an end-to-end test: the real programs,
installed with install/install.sh and run by the fake launchd, against a real
DoH resolver (dnsdist) and the reporting server. Each step's observations are
checked; a step that does not happen within its deadline fails the test.
At the end the suite is uninstalled while its daemons are still defending it,
and nothing may come back.

    sim/run -- /usr/bin/python3 tests/demo/demo_test.py BUILD_DIR
"""

import io
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import story  # noqa: E402

BUILD = None


class DemoStoryTest(unittest.TestCase):
    def test_story(self):
        out = io.StringIO()
        s = story.Story(BUILD, out=Tee(out, sys.stderr))
        try:
            s.tell([getattr(s, step) for step in story.DEMO] + [s.uninstall])
        except story.StoryError as e:
            self.fail("%s\n--- narration ---\n%s" % (e, out.getvalue()))
        obs = s.obs

        with self.subTest("resolver answers directly over HTTP/2"):
            self.assertEqual(obs["resolver_direct"][story.ALLOWED],
                             ("NOERROR", [story.ALLOWED_ADDR], True))
            self.assertEqual(obs["resolver_direct"][story.BLOCKED][0], "NXDOMAIN")

        with self.subTest("every enabled service points at the bridge"):
            self.assertEqual(sorted(obs["services"]), ["Ethernet", "Wi-Fi"])

        with self.subTest("lookups through 127.0.0.1:53"):
            self.assertEqual(obs["lookups"][story.ALLOWED], ("NOERROR", [story.ALLOWED_ADDR]))
            self.assertEqual(obs["lookups"][story.BLOCKED], ("NXDOMAIN", []))

        with self.subTest("DNS changed by hand is repaired and recorded"):
            ev = obs["dns_repaired"]
            self.assertEqual(ev["process"], "norvale-watchdog")
            self.assertEqual(ev["payload"], {"service": "Wi-Fi", "old": story.TAMPER_DNS,
                                             "new": "127.0.0.1"})

        with self.subTest("deleted program restored as root:wheel 0755"):
            self.assertEqual(obs["restored"], {"mode": 0o755, "uid": 0, "gid": 0})
            # Recorded by whichever daemon put it back first.
            ev = obs["binary_restored"]
            self.assertEqual(ev["payload"], {"path": story.CTL, "reason": "missing"})
            self.assertIn(ev["process"], ("norvale-watchdog", "norvale-repair"))

        with self.subTest("killed bridge replaced by a new process that answers"):
            b = obs["bridge"]
            self.assertNotEqual(b["new"], b["old"])
            self.assertEqual((b["status"], b["answers"]), ("NOERROR", [story.ALLOWED_ADDR]))
            # Usually a daemon's pass finds the job stopped before launchd's
            # throttle interval is over; on a slow machine launchd may come
            # first. Every start by a daemon leaves its event.
            recorders = {ev["process"] for ev in b["daemon_restarted"]}
            for kicker in b["kickers"]:
                self.assertIn("norvale-" + kicker, recorders)
            for ev in b["daemon_restarted"]:
                self.assertEqual(ev["payload"], {"daemon": "com.norvale.agent"})
                self.assertIn(ev["process"], ("norvale-watchdog", "norvale-repair"))

        with self.subTest("stopped bridge with its socket open is replaced"):
            b = obs["bridge_hung"]
            self.assertNotEqual(b["new"], b["old"])
            self.assertEqual((b["status"], b["answers"]), ("NOERROR", [story.ALLOWED_ADDR]))
            self.assertTrue(b["daemon_restarted"])

        with self.subTest("norvale-ctl status"):
            code, text = obs["status"]
            self.assertEqual(code, 0)
            self.assertIn("🟢 ACTIVE — enforcement running", text)
            for name in ("watchdog", "bridge", "repair"):
                line = next((l for l in text.splitlines() if l.startswith("  %-8s " % name)), "")
                self.assertTrue(line.endswith(" running"), line)
            self.assertRegex(text, r"\n  pf      [1-9]\d* rule\(s\) loaded\n")
            for service in obs["services"]:
                self.assertRegex(text, r"\n    ✓  %s +127\.0\.0\.1\n" % re.escape(service))

        with self.subTest("ledger verifies"):
            code, text, last = obs["verify"]
            self.assertEqual(code, 0, text)
            self.assertRegex(text, r"summary: lines=%d events=%d violations=0\n" % (last, last))

        with self.subTest("uploads acknowledged and identical to the ledger"):
            self.assertGreaterEqual(obs["acked"], last)
            same, received = obs["received_same"]
            self.assertEqual(same, received)

        with self.subTest("events of every kind the story causes"):
            kinds = obs["kinds"]
            self.assertEqual(kinds.get("startup"), 2)  # watchdog and repair daemon
            self.assertGreaterEqual(kinds.get("dns_repaired", 0), 3)  # two at start, one by hand

        with self.subTest("uninstalled while defended: nothing comes back"):
            code, text = obs["uninstall"]
            self.assertEqual(code, 0, text)
            procs = story.run(["/bin/ps", "ax", "-o", "args"]).stdout
            self.assertNotIn("/usr/local/norvale/norvale-", procs)
            time.sleep(8)  # longer than a repair pass: a survivor would have restored something
            for path in ("/usr/local/norvale/norvale-dns-bridge", "/usr/local/norvale/norvale-watchdog",
                         "/usr/local/norvale/norvale-repair", story.CTL, "/usr/local/norvale/config",
                         "/etc/pf.anchors/com.norvale", "/usr/local/norvale/sealed",
                         "/Library/LaunchDaemons/com.norvale.agent.plist",
                         "/Library/LaunchDaemons/com.norvale.watchdog.plist",
                         "/Library/LaunchDaemons/com.norvale.repair.plist"):
                self.assertFalse(os.path.exists(path), path)
            for label in story.JOBS:
                self.assertNotEqual(story.run([story.LAUNCHCTL, "print", "system/" + label]).returncode,
                                    0, label)
            for service in obs["services"]:
                self.assertNotEqual(story.first_dns(service), "127.0.0.1", service)
            self.assertTrue(os.path.exists(story.LEDGER))  # the record stays


class Tee:
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text):
        for s in self.streams:
            s.write(text)

    def flush(self):
        for s in self.streams:
            s.flush()


if __name__ == "__main__":
    if "SIM_STATE" not in os.environ or len(sys.argv) < 2:
        raise SystemExit("usage: sim/run -- %s BUILD_DIR" % __file__)
    BUILD = sys.argv.pop(1)
    unittest.main(verbosity=2)
