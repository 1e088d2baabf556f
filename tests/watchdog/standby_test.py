"""Standby in the watchdog: SIGUSR1 and SIGUSR2, and a flag that expires."""

import os
import signal
import time
import unittest

import simlib as sim
import wdsim

ENABLED = ["Ethernet", "Wi-Fi"]


def flag_until():
    with open(wdsim.FLAG) as f:
        text = f.read()
    assert text.startswith("until=") and text.endswith("\n"), text
    return int(text[len("until="):])


def write_flag(until):
    """Puts a flag in place whole, the way the programs do, so that a pass
    never reads it half written."""
    tmp = wdsim.FLAG + ".test"
    with open(tmp, "w") as f:
        f.write("until=%d\n" % until)
    os.rename(tmp, wdsim.FLAG)


class Standby(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wdsim.install_and_start([("Ethernet", True, []), ("Wi-Fi", True, []),
                                 ("Thunderbolt Bridge", False, ["1.1.1.1"])])
        sim.wait_for(lambda: all(sim.dns(s) == ["127.0.0.1"] for s in ENABLED),
                     wdsim.PASS_WAIT, what="first pass")
        sim.wait_for(lambda: sim.pf_rules(), wdsim.PASS_WAIT, what="anchor loaded")

    def test_a_sigusr1_enters_and_sigusr2_leaves_standby(self):
        mark, log_mark = sim.now(), wdsim.log_mark()
        repaired_before = len(wdsim.payloads("dns_repaired"))
        t0 = int(time.time())
        wdsim.signal_watchdog(signal.SIGUSR1)
        wdsim.wait_log("standby active until ", log_mark)
        t1 = int(time.time())

        lines = wdsim.log_since(log_mark)
        self.assertLess(lines.index("entering standby"),
                        [i for i, l in enumerate(lines) if l.startswith("standby active until ")][0])
        until = flag_until()
        self.assertGreaterEqual(until, t0 + 600)
        self.assertLessEqual(until, t1 + 600)
        for s in ENABLED:
            self.assertEqual(sim.dns(s), ["8.8.8.8"])
        self.assertIn('set DNS=8.8.8.8 on "Ethernet" (was "127.0.0.1")', lines)
        self.assertEqual(sim.dns("Thunderbolt Bridge"), ["1.1.1.1"])
        self.assertEqual(sim.pf_rules(), [])
        self.assertIn(["-flushcache"], sim.argvs("dscacheutil", mark))
        self.assertIn(["-HUP", "mDNSResponder"], sim.argvs("killall", mark))
        # Standby changes are the control tool's to record, not the watchdog's.
        self.assertEqual(len(wdsim.payloads("dns_repaired")), repaired_before)

        # SIGUSR1 again during standby writes a fresh flag ten minutes ahead,
        # whatever flag stands there.
        write_flag(int(time.time()) + 120)
        log_mark = wdsim.log_mark()
        t0 = int(time.time())
        wdsim.signal_watchdog(signal.SIGUSR1)
        wdsim.wait_log("standby active until ", log_mark)
        self.assertIn("entering standby", wdsim.log_since(log_mark))
        self.assertGreaterEqual(flag_until(), t0 + 600)

        # During standby a change by hand goes back to the public resolver.
        sim.set_dns("Wi-Fi", ["1.1.1.1"])
        sim.wait_for(lambda: sim.dns("Wi-Fi") == ["8.8.8.8"], wdsim.PASS_WAIT,
                     what="Wi-Fi back at 8.8.8.8")
        self.assertEqual(len(wdsim.payloads("dns_repaired")), repaired_before)

        # A protected file deleted now waits for the end of standby.
        live = sim.PREFIX + "/config"
        os.unlink(live)
        # A whole standby pass after the deletion leaves the file missing. A
        # pass ends with its anchor flush, so the second flush after the
        # deletion ends a pass that began after it.
        deleted = sim.now()
        sim.wait_for(lambda: sim.argvs("pfctl", deleted).count(["-a", "com.norvale", "-F", "all"])
                     >= 2, wdsim.PASS_WAIT, what="a standby pass")
        self.assertFalse(os.path.exists(live))

        mark, log_mark = sim.now(), wdsim.log_mark()
        wdsim.signal_watchdog(signal.SIGUSR2)
        wdsim.wait_log("enforcement restored", log_mark)
        lines = wdsim.log_since(log_mark)
        self.assertLess(lines.index("resuming enforcement"), lines.index("enforcement restored"))
        self.assertFalse(os.path.exists(wdsim.FLAG))
        for s in ENABLED:
            self.assertEqual(sim.dns(s), ["127.0.0.1"])
        self.assertTrue(any("<doh_servers>" in r for r in sim.pf_rules()))
        self.assertTrue(os.path.exists(live))
        self.assertIn(["-flushcache"], sim.argvs("dscacheutil", mark))
        new = wdsim.payloads("dns_repaired")[repaired_before:]
        self.assertEqual(sorted(p["service"] for p in new), ENABLED)
        self.assertTrue(all(p["old"] == "8.8.8.8" for p in new), new)
        self.assertEqual(wdsim.payloads("pf_reloaded")[-1], {"reason": "rules missing or empty"})

    def test_b_expired_flag_ends_standby_without_a_signal(self):
        log_mark = wdsim.log_mark()
        mark = sim.now()
        # A flag written by hand: the next pass is a standby pass. Once the
        # flag's second has passed (here: rewritten with a second already
        # gone, so that a slow pass cannot miss the window), the next pass is
        # an active one.
        write_flag(int(time.time()) + 600)
        sim.wait_for(lambda: sim.dns("Ethernet") == ["8.8.8.8"], wdsim.PASS_WAIT,
                     what="standby pass from the flag")
        write_flag(int(time.time()) - 1)
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="active again after expiry")
        lines = wdsim.log_since(log_mark)
        self.assertIn("standby expired; enforcement will resume", lines)
        self.assertNotIn("resuming enforcement", lines)
        self.assertNotIn("entering standby", lines)
        self.assertFalse(os.path.exists(wdsim.FLAG))
        # An expiry flushes no cache; only the signal handlers do.
        self.assertEqual(sim.argvs("dscacheutil", mark), [])

    def test_c_sigusr2_without_standby_still_runs_in_full(self):
        mark, log_mark = sim.now(), wdsim.log_mark()
        sim.set_dns("Wi-Fi", ["1.1.1.1"])
        wdsim.signal_watchdog(signal.SIGUSR2)
        wdsim.wait_log("enforcement restored", log_mark)
        lines = wdsim.log_since(log_mark)
        self.assertIn("resuming enforcement", lines)
        self.assertFalse([l for l in lines if l.startswith("remove standby flag")], lines)
        self.assertEqual(sim.dns("Wi-Fi"), ["127.0.0.1"])
        self.assertIn(["-flushcache"], sim.argvs("dscacheutil", mark))

    def test_z_interrupt_shuts_down_and_the_ledger_verifies(self):
        log_mark = wdsim.log_mark()
        wdsim.signal_watchdog(signal.SIGINT)
        sim.wait_for(lambda: wdsim.payloads("graceful_shutdown"), wdsim.PASS_WAIT,
                     what="shutdown event")
        self.assertEqual(wdsim.payloads("graceful_shutdown")[0]["signal"], "interrupt")
        self.assertIn("received interrupt, shutting down", wdsim.log_since(log_mark))
        # launchd starts it again (KeepAlive); stop that one for good.
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
