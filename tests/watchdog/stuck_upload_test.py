"""SIGTERM while an upload hangs: the reporting server accepts the watchdog's
and the repair daemon's requests and never answers. Each daemon must still
leave within launchd's grace period (the fake launchd's ExitTimeOut is 3 s,
after which it sends SIGKILL and says so in its log) with its shutdown
recorded, instead of waiting out the request's own 15-second limit.

Both daemons are the real, built programs; the bridge is the scenarios'
stand-in and norvale-ctl a no-op.

Run as: sim/run -- /usr/bin/python3 tests/watchdog/stuck_upload_test.py BUILD_DIR
"""

import os
import sys
import unittest

import simlib as sim
import wdsim

sys.path.insert(0, os.path.join(wdsim.HERE, "..", "report_server"))

from stuck_server import StuckServer  # noqa: E402

REPAIR_LABEL = "com.norvale.repair"
LOGS = {"norvale-repair": "/Library/Logs/Norvale/repair.log",
        "norvale-watchdog": wdsim.WATCHDOG_LOG}


def launchd_lines(mark):
    return sim.launchd_log()[mark:].splitlines()


class StuckUpload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StuckServer()
        stage = wdsim.stage_programs()
        src = sim.find_program(wdsim.BUILD_DIR, "norvale-repair")
        with open(src, "rb") as f, open(os.path.join(stage, "norvale-repair"), "wb") as g:
            g.write(f.read())
        os.chmod(os.path.join(stage, "norvale-repair"), 0o755)
        sim.install_files(stage, {"NORVALE_DEVICE_UUID": wdsim.DEVICE,
                                  "NORVALE_API": cls.server.url})
        sim.start_jobs()
        # Each daemon registers its key first: two requests, both hanging.
        sim.wait_for(lambda: cls.server.held() >= 2, wdsim.PASS_WAIT,
                     what="both daemons' requests held by the server")

    def stop_and_check(self, label, process):
        pid = sim.job(label)["pid"]
        self.assertTrue(pid)
        mark = len(sim.launchd_log())
        sim.bootout(label)  # SIGTERM, then SIGKILL after ExitTimeOut; returns once it ended
        lines = launchd_lines(mark)
        self.assertTrue([l for l in lines if l.endswith("%s: exited with status 0" % label)], lines)
        self.assertFalse([l for l in lines if "SIGKILL" in l], lines)
        shutdowns = [e for e in sim.events("graceful_shutdown") if e["process"] == process]
        self.assertTrue(shutdowns, "no graceful_shutdown from %s" % process)
        self.assertEqual(shutdowns[-1]["payload"]["signal"], "terminated")
        # The upload itself was abandoned: the stop did not have to leave
        # anything behind at its bound.
        with open(LOGS[process], errors="replace") as f:
            left = [l for l in f.read().splitlines() if "leaving without waiting" in l]
        self.assertEqual(left, [])

    def test_a_repair_daemon_leaves_at_once(self):
        self.stop_and_check(REPAIR_LABEL, "norvale-repair")

    def test_b_watchdog_leaves_at_once(self):
        mark = wdsim.log_mark()
        self.stop_and_check(wdsim.LABEL, "norvale-watchdog")
        self.assertIn("received terminated, shutting down", wdsim.log_since(mark))

    def test_c_the_requests_never_got_an_answer(self):
        self.assertTrue(all(r.startswith("POST /api/devices/") for r in self.server.requests()),
                        self.server.requests())
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
