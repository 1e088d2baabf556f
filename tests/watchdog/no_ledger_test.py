"""Without a ledger the watchdog enforces as usual and records nothing; the
posture check does not even probe."""

import os
import unittest

import simlib as sim
import wdsim


class NoLedger(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def block_ledger():
            # A file where the ledger's directory belongs: the ledger cannot open.
            if os.path.isdir(sim.LEDGER_DIR):
                os.rmdir(sim.LEDGER_DIR)
            with open(sim.LEDGER_DIR, "w") as f:
                f.write("not a directory\n")
        wdsim.install_and_start([("Ethernet", True, ["192.168.0.1"]), ("Wi-Fi", True, [])],
                                block_ledger)

    def test_enforcement_runs_and_nothing_is_recorded(self):
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="first pass")
        wdsim.wait_log('set DNS=127.0.0.1 on "Ethernet" (was "192.168.0.1")')
        lines = wdsim.log_lines()
        self.assertTrue(any(l.startswith("compliance logger unavailable: ") for l in lines), lines)

        sim.set_dns("Wi-Fi", ["1.1.1.1"])
        sim.set_pf_rules([])
        sim.set_profile_installed(False)
        sim.set_private_relay(True)
        sim.wait_for(lambda: sim.dns("Wi-Fi") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="Wi-Fi repaired")
        sim.wait_for(lambda: sim.pf_rules(), wdsim.PASS_WAIT, what="anchor reloaded")
        # Several ticks have passed (each with its posture check, which would
        # have probed): no probe ran.
        mark = sim.now()
        sim.wait_for(lambda: len([a for a in sim.argvs("networksetup", mark)
                                  if a == ["-listallnetworkservices"]]) >= 3,
                     wdsim.PASS_WAIT, what="two more passes")
        self.assertEqual(sim.argvs("profiles"), [])
        self.assertEqual(sim.argvs("scutil"), [])
        self.assertEqual(sim.argvs("systemsetup"), [])

        mark = wdsim.log_mark()
        wdsim.stop_watchdog()
        lines = wdsim.log_since(mark)
        self.assertEqual(lines[-1:], ["received terminated, shutting down"])
        self.assertTrue(os.path.isfile(sim.LEDGER_DIR))
        self.assertFalse(os.path.exists(sim.LEDGER))


if __name__ == "__main__":
    wdsim.main()
