"""A bridge that does not accept connections is restarted on every pass, and
DNS is left alone until it answers again."""

import os
import unittest

import simlib as sim
import wdsim

AGENT = "com.norvale.agent"


class BridgeDown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wdsim.install_and_start([("Ethernet", True, []), ("Wi-Fi", True, ["10.0.0.1"])])
        sim.wait_for(lambda: sim.dns("Wi-Fi") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="first pass")

    def test_restarted_each_pass_while_dns_is_left_alone(self):
        # The bridge hangs: its process lives on but no longer listens.
        log_mark = wdsim.log_mark()
        open(wdsim.MUTE_FLAG, "w").close()
        sim.kill_job(AGENT)
        wdsim.wait_log("bridge is not ready; skipping DNS enforcement", log_mark)

        # From here on every pass finds the bridge down.
        mark = sim.now()
        log_mark = wdsim.log_mark()
        before = len(wdsim.payloads("daemon_restarted"))
        sim.set_dns("Ethernet", ["1.1.1.1"])
        sim.set_pf_rules([])

        sim.wait_for(lambda: len(wdsim.payloads("daemon_restarted")) >= before + 3,
                     wdsim.PASS_WAIT * 2, what="three restarts")
        new = wdsim.payloads("daemon_restarted")[before:]
        self.assertEqual(new[:3], [{"daemon": AGENT}] * 3)
        kicks = [a for a in sim.argvs("launchctl", mark) if a == ["kickstart", "-k", "system/" + AGENT]]
        self.assertGreaterEqual(len(kicks), 3)
        lines = wdsim.log_since(log_mark)
        self.assertTrue(any(l.startswith("bridge PID ") and
                            l.endswith(" running but not listening on 127.0.0.1:53; restarting")
                            for l in lines), lines)
        self.assertIn("bridge is not ready; skipping DNS enforcement to avoid routing DNS into a "
                      "dead resolver", lines)
        # Nothing of DNS, proxies or the anchor was touched meanwhile.
        self.assertEqual(sim.dns("Ethernet"), ["1.1.1.1"])
        self.assertEqual(wdsim.setdns_calls("Ethernet", mark), [])
        self.assertEqual(sim.pf_rules(), [])

        # The bridge answers again: the next pass enforces.
        os.unlink(wdsim.MUTE_FLAG)
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="Ethernet repaired")
        wdsim.wait_event("dns_repaired", {"service": "Ethernet", "old": "1.1.1.1", "new": "127.0.0.1"})
        sim.wait_for(lambda: sim.pf_rules(), wdsim.PASS_WAIT, what="anchor reloaded")

    def test_z_ledger_verifies(self):
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
