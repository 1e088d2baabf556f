"""The watchdog and the repair daemon together, both real, guarding the same
protected files on their own clocks: each tamper is restored once and
recorded once, whichever daemon gets there first.

The bridge and the control tool are wdsim's stand-ins.

Run as: sim/run -- /usr/bin/python3 tests/repair/both_daemons_test.py BUILD_DIR
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "watchdog"))

import simlib as sim  # noqa: E402
import wdsim  # noqa: E402

DELETIONS = 15
# The real watchdog program: the largest protected file, so the slowest to
# restore, which widens the window in which both daemons are at it.
TARGET = sim.PROGRAMS["norvale-watchdog"]


def restorations(since):
    return [e["process"] for e in sim.ledger()[since:]
            if e["type"].endswith("_restored") and e["payload"]["path"] == TARGET]


class BothDaemons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        stage = wdsim.stage_programs()
        with open(sim.find_program(wdsim.BUILD_DIR, "norvale-repair"), "rb") as f:
            data = f.read()
        with open(os.path.join(stage, "norvale-repair"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(stage, "norvale-repair"), 0o755)
        sim.install_files(stage, {"NORVALE_DEVICE_UUID": wdsim.DEVICE, "NORVALE_API": ""})
        sim.start_jobs()
        sim.wait_for(lambda: {e["process"] for e in sim.events("startup")} >=
                     {"norvale-watchdog", "norvale-repair"}, wdsim.PASS_WAIT,
                     what="both daemons started")

    def test_each_deletion_is_restored_and_recorded_once(self):
        # The file is deleted again as soon as it is back, so that passes of
        # both daemons keep finding it missing, now one first, now the other,
        # sometimes both at once.
        mark = len(sim.ledger())
        for n in range(DELETIONS):
            os.unlink(TARGET)
            sim.wait_for(lambda: os.path.exists(TARGET), wdsim.PASS_WAIT,
                         what="deletion %d restored" % n)
        # A second restoration of the last deletion would come within a pass.
        self._one_pass_of_each()
        by = restorations(mark)
        sys.stderr.write("restored by: %s\n" % by)
        self.assertEqual(len(by), DELETIONS, by)
        with open(TARGET, "rb") as f, open(sim.SEALED + "/norvale-watchdog", "rb") as g:
            self.assertEqual(f.read(), g.read())

    def _one_pass_of_each(self):
        # Both daemons list the jobs through launchctl on every pass.
        mark = sim.now()

        def seen():
            callers = {c["ppid"] for c in sim.calls("launchctl", mark)}
            return len(callers) >= 2
        sim.wait_for(seen, wdsim.PASS_WAIT, what="a pass of each daemon")

    def test_z_ledger_verifies(self):
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
