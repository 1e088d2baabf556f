"""Failing system tools: each failure is logged as documented, records
nothing false, and the next pass tries again."""

import os
import unittest

import simlib as sim
import wdsim


class ToolFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wdsim.install_and_start([("Ethernet", True, []), ("Wi-Fi", True, [])])
        sim.wait_for(lambda: sim.dns("Wi-Fi") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="first pass")
        wdsim.wait_event("dns_repaired", {"service": "Wi-Fi", "old": "", "new": "127.0.0.1"})

    def tearDown(self):
        sim.clear_faults()

    def passes(self, n):
        # Each active pass lists the services once; n + 1 listings after the
        # mark take in n whole passes.
        mark = sim.now()
        sim.wait_for(lambda: len([a for a in sim.argvs("networksetup", mark)
                                  if a == ["-listallnetworkservices"]]) >= n + 1,
                     wdsim.PASS_WAIT * 2, what="%d passes" % n)

    def test_a_failed_dns_change_is_logged_per_service_and_not_recorded(self):
        before = len(wdsim.payloads("dns_repaired"))
        log_mark = wdsim.log_mark()
        sim.set_fault("networksetup", "-setdnsservers", exit=4,
                      output="** Error: The parameters were not valid.\n")
        sim.set_dns("Ethernet", ["1.1.1.1"])
        sim.set_dns("Wi-Fi", ["1.0.0.1"])
        # Both services are tried: a failure on one does not stop the other.
        wdsim.wait_log('set DNS on "Ethernet": exit status 4', log_mark)
        wdsim.wait_log('set DNS on "Wi-Fi": exit status 4', log_mark)
        self.assertEqual(len(wdsim.payloads("dns_repaired")), before)

        sim.clear_faults()
        wdsim.wait_event("dns_repaired", {"service": "Ethernet", "old": "1.1.1.1", "new": "127.0.0.1"})
        wdsim.wait_event("dns_repaired", {"service": "Wi-Fi", "old": "1.0.0.1", "new": "127.0.0.1"})

    def test_b_failed_listing_is_logged_and_touches_nothing(self):
        log_mark = wdsim.log_mark()
        sim.set_fault("networksetup", "-listallnetworkservices", exit=1, output="busy\n")
        sim.set_dns("Ethernet", ["1.1.1.1"])
        wdsim.wait_log("list network services: exit status 1", log_mark)
        mark = sim.now()
        sim.wait_for(lambda: len(sim.argvs("networksetup", mark)) >= 4, wdsim.PASS_WAIT,
                     what="more listings")
        self.assertEqual([a for a in sim.argvs("networksetup", mark)
                          if a != ["-listallnetworkservices"]], [])
        self.assertEqual(sim.dns("Ethernet"), ["1.1.1.1"])
        sim.clear_faults()
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="repaired after the fault")

    def test_c_failed_anchor_load_is_logged_and_not_recorded(self):
        before = len(wdsim.payloads("pf_reloaded"))
        log_mark = wdsim.log_mark()
        sim.set_fault("pfctl", "-a", exit=1, output="pfctl: Resource busy\n")
        sim.set_pf_rules([])
        wdsim.wait_log("reload pf anchor: exit status 1", log_mark)
        self.passes(1)
        self.assertEqual(len(wdsim.payloads("pf_reloaded")), before)
        self.assertNotIn("pf anchor loaded", wdsim.log_since(log_mark))
        sim.clear_faults()
        sim.wait_for(lambda: len(wdsim.payloads("pf_reloaded")) == before + 1, wdsim.PASS_WAIT,
                     what="pf_reloaded after the fault")

    def test_d_missing_anchor_file_is_logged_and_nothing_is_loaded(self):
        # Without its sealed copy the file is not put back either.
        os.unlink(sim.SEALED + "/com.norvale.pf")
        os.unlink(sim.ANCHOR_FILE)
        log_mark = wdsim.log_mark()
        sim.set_pf_rules([])
        mark = sim.now()
        wdsim.wait_log("pf anchor missing at /etc/pf.anchors/com.norvale", log_mark)
        self.passes(1)
        self.assertEqual([a for a in sim.argvs("pfctl", mark) if "-f" in a], [])
        self.assertEqual(sim.pf_rules(), [])

    def test_e_profile_tool_failure_is_not_a_removal(self):
        sim.wait_for(lambda: sim.argvs("profiles"), wdsim.PASS_WAIT, what="baseline check")
        # "list" fails, "-P" still answers: the profile is still there.
        mark = sim.now()
        log_mark = wdsim.log_mark()
        sim.set_fault("profiles", "list", exit=1, output="profiles: error\n")
        sim.wait_for(lambda: ["-P"] in sim.argvs("profiles", mark), wdsim.PASS_WAIT,
                     what="fallback listing")
        self.passes(1)
        self.assertEqual(wdsim.payloads("profile_removed"), [])
        # Both fail, or time out: the tool said nothing about the profile, so
        # no change is recorded either way, and the failure is logged once.
        sim.set_fault("profiles", exit=1, output="profiles: error\n")
        wdsim.wait_log("profile query failed: exit status 1", log_mark)
        self.passes(2)
        sim.set_fault("profiles", hang=6)
        self.passes(1)
        sim.clear_faults()
        self.passes(1)
        self.assertEqual(wdsim.payloads("profile_removed"), [])
        self.assertEqual(wdsim.payloads("profile_installed"), [])
        self.assertEqual(len([l for l in wdsim.log_since(log_mark)
                              if l.startswith("profile query failed: ")]), 1)
        # A real removal is still seen.
        sim.set_profile_installed(False)
        wdsim.wait_event("profile_removed", {"identifier": "com.norvale.firewall"})

    def test_f_unreadable_dns_is_set_but_not_recorded_as_a_repair(self):
        before = len(wdsim.payloads("dns_repaired"))
        log_mark = wdsim.log_mark()
        sim.set_fault("networksetup", "-getdnsservers", exit=1, output="busy\n")
        sim.set_dns("Ethernet", ["1.1.1.1"])
        # Enforcement first: the setting is made although it couldn't be read.
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="Ethernet set")
        wdsim.wait_log('set DNS=127.0.0.1 on "Ethernet" (previous setting unreadable)', log_mark)
        self.assertIn('read DNS of "Ethernet": exit status 1', wdsim.log_since(log_mark))
        self.assertEqual(wdsim.payloads("dns_repaired")[before:], [])

    def test_z_ledger_verifies(self):
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
