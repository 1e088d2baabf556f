"""SIGUSR1 (what `norvale-ctl standby` sends) reaching a watchdog that is
still starting is held, not fatal: once its loop runs it enters standby."""

import signal
import unittest

import simlib as sim
import wdsim


class SignalWhileStarting(unittest.TestCase):
    def test_sigusr1_during_startup_enters_standby(self):
        # The ledger's start-up asks sysctl for the boot time; a slow answer
        # holds the watchdog between its pid file and its loop.
        wdsim.install_and_start([("Ethernet", True, []), ("Wi-Fi", True, [])],
                                before_start=lambda: sim.set_fault("sysctl", hang=4, output=""))
        pid = wdsim.read_pid()
        self.assertNotIn("entering standby", wdsim.log_lines())
        wdsim.signal_watchdog(signal.SIGUSR1)
        wdsim.wait_log("standby active until ", timeout=wdsim.PASS_WAIT * 2)
        sim.clear_faults()
        self.assertTrue(wdsim._alive(pid))
        job = sim.job(wdsim.LABEL)
        self.assertEqual((job["running"], job["pid"], job["runs"]), (True, pid, 1))
        sim.wait_for(lambda: sim.dns("Ethernet") == ["8.8.8.8"], wdsim.PASS_WAIT,
                     what="standby DNS")

    def test_z_ledger_verifies(self):
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
