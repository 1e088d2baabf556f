"""The repair daemon in the simulated Mac: restorations with their ledger
events, silent mode fixes, an unreadable live path, and orderly shutdown.

The repair daemon is the real, built program started by the (simulated)
launchd from the installed property list. The bridge and the watchdog are
sleeping stand-ins, so every restoration seen here is the repair daemon's.

Run as: sim/run -- /usr/bin/python3 tests/repair/repair_test.py BUILD_DIR
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "ctl"))

import simlib as sim  # noqa: E402
import ctlsim  # noqa: E402

LABEL = "com.norvale.repair"
LOG = "/Library/Logs/Norvale/repair.log"
PASS_WAIT = 40.0  # several 7-second passes; a bound, not a measurement
SLEEPER = "#!/bin/sh\nexec sleep 100000\n"
WATCHDOG_PLIST = sim.DAEMONS_DIR + "/com.norvale.watchdog.plist"
AGENT_PLIST = sim.DAEMONS_DIR + "/com.norvale.agent.plist"
WATCHDOG_PROGRAM = sim.PROGRAMS["norvale-watchdog"]
CONFIG = sim.PREFIX + "/config"


def log_lines():
    """The daemon's messages, without prefix and time stamp."""
    try:
        with open(LOG, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        m = re.match(r"^norvale-repair: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
        if m:
            out.append(m.group(1))
    return out


def repair_events(since=0):
    return [e for e in sim.ledger()[since:] if e["process"] == "norvale-repair"]


def stat(path):
    st = os.lstat(path)
    return st.st_mode & 0o7777, st.st_uid, st.st_gid


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sealed_of(path):
    name = "com.norvale.pf" if path == sim.ANCHOR_FILE else os.path.basename(path)
    return os.path.join(sim.SEALED, name)


class Repair(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ctlsim.ReportServer()
        stage = os.path.join(sim.state_dir(), "programs")
        os.makedirs(stage, exist_ok=True)
        for name in ("norvale-dns-bridge", "norvale-watchdog", "norvale-ctl"):
            with open(os.path.join(stage, name), "w") as f:
                f.write(SLEEPER + "# " + name + "\n")
            os.chmod(os.path.join(stage, name), 0o755)
        with open(sim.find_program(ctlsim.BUILD_DIR, "norvale-repair"), "rb") as f:
            data = f.read()
        with open(os.path.join(stage, "norvale-repair"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(stage, "norvale-repair"), 0o755)
        sim.install_files(stage, {"NORVALE_DEVICE_UUID": ctlsim.DEVICE,
                                  "NORVALE_API": cls.server.url})
        sim.start_jobs()
        sim.wait_for(lambda: [e for e in repair_events() if e["type"] == "startup"], PASS_WAIT,
                     what="startup event")

    def test_a_damaged_files_are_restored_and_recorded(self):
        mark, lmark = len(sim.ledger()), len(log_lines())
        os.unlink(WATCHDOG_PROGRAM)
        data = bytearray(read(CONFIG))
        data[-2] ^= 0x01  # one byte of the configuration
        with open(CONFIG, "wb") as f:
            f.write(data)
        for plist in (AGENT_PLIST, WATCHDOG_PLIST):
            with open(plist, "ab") as f:
                f.write(b"<!-- changed -->\n")
        # Right content, wrong mode and owner: only the mode goes back.
        os.chmod(sim.CTL, 0o777)
        os.chown(sim.CTL, 1000, 1000)

        want = [("binary_restored", WATCHDOG_PROGRAM, "missing"),
                ("plist_restored", AGENT_PLIST, "modified"),
                ("binary_restored", WATCHDOG_PLIST, "modified"),
                ("config_restored", CONFIG, "modified")]

        def seen():
            evs = [(e["type"], e["payload"]["path"], e["payload"]["reason"])
                   for e in repair_events(mark) if e["type"].endswith("_restored")]
            return evs if len(evs) >= len(want) else None

        got = sim.wait_for(seen, PASS_WAIT, what="restore events")
        self.assertEqual(sorted(got), sorted(want))
        for _, path, _ in want:
            self.assertEqual(read(path), read(sealed_of(path)), path)
        self.assertEqual(stat(WATCHDOG_PROGRAM), (0o755, 0, 0))
        self.assertEqual(stat(CONFIG), (0o600, 0, 0))
        self.assertEqual(stat(AGENT_PLIST), (0o644, 0, 0))
        self.assertEqual(stat(WATCHDOG_PLIST), (0o644, 0, 0))
        self.assertEqual(stat(sim.CTL), (0o755, 1000, 1000))
        lines = log_lines()[lmark:]
        for _, path, reason in want:
            self.assertIn("restored %s (reason: %s)" % (path, reason), lines)
        self.assertFalse([l for l in lines if sim.CTL in l], lines)
        for e in repair_events(mark):
            self.assertEqual(set(e["payload"]), {"path", "reason"})

    def test_b_directory_at_live_path_is_reported_every_pass(self):
        mark, lmark = len(sim.ledger()), len(log_lines())
        os.unlink(sim.ANCHOR_FILE)
        os.mkdir(sim.ANCHOR_FILE)
        prefix = "read %s: " % sim.ANCHOR_FILE
        sim.wait_for(lambda: len([l for l in log_lines()[lmark:] if l.startswith(prefix)]) >= 2,
                     PASS_WAIT, what="two passes reporting the directory")
        self.assertTrue(os.path.isdir(sim.ANCHOR_FILE))
        self.assertEqual(repair_events(mark), [])

        os.rmdir(sim.ANCHOR_FILE)
        sim.wait_for(lambda: repair_events(mark), PASS_WAIT, what="anchor restored")
        e = repair_events(mark)[0]
        self.assertEqual((e["type"], e["payload"]),
                         ("config_restored", {"path": sim.ANCHOR_FILE, "reason": "missing"}))
        self.assertEqual(read(sim.ANCHOR_FILE), read(sealed_of(sim.ANCHOR_FILE)))
        self.assertEqual(stat(sim.ANCHOR_FILE), (0o644, 0, 0))

    def test_c_sigterm_ends_with_shutdown_event(self):
        pid = sim.job(LABEL)["pid"]
        self.assertTrue(pid)
        sim.bootout(LABEL)  # SIGTERM to the job
        sim.wait_for(lambda: "com.norvale.repair: exited with status 0" in sim.launchd_log(),
                     PASS_WAIT, what="repair daemon exit")
        self.assertIn("received terminated, shutting down", log_lines())
        last = repair_events()[-1]
        self.assertEqual(last["type"], "graceful_shutdown")
        self.assertEqual(last["payload"]["signal"], "terminated")
        with open(sim.PREFIX + "/repair.pid") as f:
            self.assertEqual(int(f.read()), pid)  # left in place

    def test_d_ledger_verifies_and_startup_was_uploaded(self):
        ctlsim.check_ledger(self)
        uploaded = [(e["process"], e["type"]) for e in self.server.events()]
        self.assertIn(("norvale-repair", "startup"), uploaded)


if __name__ == "__main__":
    ctlsim.main()
