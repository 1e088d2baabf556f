"""Active enforcement: DNS, proxies, the pf anchor and the protected files
are put back by the next pass, and each DNS and anchor repair is recorded."""

import os
import stat
import subprocess
import unittest

import simlib as sim
import wdsim

SERVICES = [
    ("Ethernet", True, []),
    ("Wi-Fi", True, ["127.0.0.1", "9.9.9.9"]),  # bridge first, then a way around it
    ("USB LAN", True, ["192.168.1.1", "192.168.1.2"]),
    ("Thunderbolt Bridge", False, ["1.1.1.1"]),  # disabled: never touched
]


class ActiveEnforcement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wdsim.install_and_start(SERVICES)
        sim.wait_for(lambda: sim.dns("USB LAN") == ["127.0.0.1"] and
                     sim.dns("Wi-Fi") == ["127.0.0.1"], wdsim.PASS_WAIT, what="first pass")

    def test_a_first_pass_repairs_and_records(self):
        wdsim.wait_event("dns_repaired",
                         {"service": "USB LAN", "old": "192.168.1.1", "new": "127.0.0.1"})
        repaired = {p["service"]: p for p in wdsim.payloads("dns_repaired")}
        self.assertEqual(repaired["Ethernet"], {"service": "Ethernet", "old": "", "new": "127.0.0.1"})
        self.assertEqual(repaired["USB LAN"],
                         {"service": "USB LAN", "old": "192.168.1.1", "new": "127.0.0.1"})
        # macOS asks every listed server: one after the bridge goes too, and
        # the record names the first server, as for any repair.
        self.assertEqual(repaired["Wi-Fi"], {"service": "Wi-Fi", "old": "127.0.0.1",
                                             "new": "127.0.0.1"})
        lines = wdsim.log_lines()
        self.assertIn('set DNS=127.0.0.1 on "Ethernet" (was "")', lines)
        self.assertIn('set DNS=127.0.0.1 on "USB LAN" (was "192.168.1.1")', lines)

    def test_b_dns_changed_by_hand_is_back_at_the_next_look(self):
        before = len(wdsim.payloads("dns_repaired"))
        sim.set_dns("Ethernet", ["1.1.1.1", "8.8.4.4"])
        changed = sim.now()
        sim.wait_for(lambda: sim.dns("Ethernet") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="Ethernet repaired")
        wdsim.wait_event("dns_repaired", {"service": "Ethernet", "old": "1.1.1.1", "new": "127.0.0.1"})
        new = wdsim.payloads("dns_repaired")[before:]
        self.assertEqual(new, [{"service": "Ethernet", "old": "1.1.1.1", "new": "127.0.0.1"}])
        # The first pass that looked at the service after the change repaired
        # it: every look that began after the change saw it, and before the
        # repair there was at most one such look besides the repairing pass's
        # own (a heartbeat's).
        looks = 0
        for c in sim.calls("networksetup", changed):
            if c["argv"][:2] == ["-setdnsservers", "Ethernet"]:
                break
            looks += c["argv"] == ["-getdnsservers", "Ethernet"]
        self.assertLessEqual(looks, 2)

    def test_c_a_server_added_after_the_bridge_is_removed(self):
        before = len(wdsim.payloads("dns_repaired"))
        sim.set_dns("Wi-Fi", ["127.0.0.1", "9.9.9.9"])
        sim.wait_for(lambda: sim.dns("Wi-Fi") == ["127.0.0.1"], wdsim.PASS_WAIT,
                     what="Wi-Fi down to the bridge alone")
        wdsim.wait_event("dns_repaired", {"service": "Wi-Fi", "old": "127.0.0.1",
                                          "new": "127.0.0.1"})
        self._two_more_passes()
        self.assertEqual(sim.dns("Wi-Fi"), ["127.0.0.1"])
        new = [p for p in wdsim.payloads("dns_repaired")[before:] if p["service"] == "Wi-Fi"]
        self.assertEqual(new, [{"service": "Wi-Fi", "old": "127.0.0.1", "new": "127.0.0.1"}])

    def test_d_disabled_service_is_never_queried_or_touched(self):
        self._two_more_passes()
        touching = [a for a in sim.argvs("networksetup") if "Thunderbolt Bridge" in a]
        self.assertEqual(touching, [])
        self.assertEqual(sim.dns("Thunderbolt Bridge"), ["1.1.1.1"])

    def test_e_proxies_are_switched_off_and_recorded(self):
        before = len(wdsim.payloads("proxy_disabled"))
        sim.set_proxy("Ethernet", "web")
        sim.set_proxy("Ethernet", "secureweb")
        sim.set_proxy("Wi-Fi", "socksfirewall")
        sim.set_proxy("Wi-Fi", "autoproxy")
        sim.set_proxy("USB LAN", "proxyautodiscovery")
        sim.set_proxy("Thunderbolt Bridge", "web")
        for name in ("Ethernet", "Wi-Fi", "USB LAN"):
            sim.wait_for(lambda: sim.enabled_proxies(name) == [], wdsim.PASS_WAIT,
                         what="proxies off on " + name)
        # Disabled services are not enforced.
        self.assertEqual(sim.enabled_proxies("Thunderbolt Bridge"), ["web"])
        want = [{"service": "Ethernet", "proxy": "web"},
                {"service": "Ethernet", "proxy": "secureweb"},
                {"service": "Wi-Fi", "proxy": "socksfirewall"},
                {"service": "Wi-Fi", "proxy": "autoproxy"},
                {"service": "USB LAN", "proxy": "proxyautodiscovery"}]
        for p in want:
            wdsim.wait_event("proxy_disabled", p)
        key = lambda p: (p["service"], p["proxy"])
        self.assertEqual(sorted(wdsim.payloads("proxy_disabled")[before:], key=key),
                         sorted(want, key=key))

    def test_f_emptied_anchor_is_reloaded_and_recorded(self):
        before = len(wdsim.payloads("pf_reloaded"))
        mark = wdsim.log_mark()
        sim.set_pf_rules([])
        sim.wait_for(lambda: any("<doh_servers>" in r for r in sim.pf_rules()), wdsim.PASS_WAIT,
                     what="anchor reloaded")
        sim.wait_for(lambda: len(wdsim.payloads("pf_reloaded")) > before, wdsim.PASS_WAIT,
                     what="pf_reloaded event")
        self.assertEqual(wdsim.payloads("pf_reloaded")[before:],
                         [{"reason": "rules missing or empty"}])
        self.assertTrue(sim.pf_enabled())
        wdsim.wait_log("pf anchor loaded", mark)

    def test_f2_disabled_packet_filter_is_switched_back_on_and_recorded(self):
        sim.wait_for(lambda: sim.pf_enabled(), wdsim.PASS_WAIT, what="pf on")
        before = len(wdsim.payloads("pf_reloaded"))
        mark = sim.now()
        res = subprocess.run(["/sbin/pfctl", "-d"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertFalse(sim.pf_enabled())
        sim.wait_for(lambda: sim.pf_enabled(), wdsim.PASS_WAIT, what="pf back on")
        wdsim.wait_event("pf_reloaded", {"reason": "packet filter disabled"})
        self.assertEqual(wdsim.payloads("pf_reloaded")[before:],
                         [{"reason": "packet filter disabled"}])
        # Through the reference count, the way a program that needs pf says so.
        self.assertIn(["-E"], sim.argvs("pfctl", mark))

    def test_f3_flushed_table_is_filled_again_and_recorded(self):
        before = len(wdsim.payloads("pf_reloaded"))
        res = subprocess.run(["/sbin/pfctl", "-a", "com.norvale", "-t", "doh_servers", "-T",
                              "flush"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(sim.pf_tables()["doh_servers"], [])
        sim.wait_for(lambda: sim.pf_tables().get("doh_servers"), wdsim.PASS_WAIT,
                     what="table filled again")
        wdsim.wait_event("pf_reloaded", {"reason": "table empty"})
        self.assertEqual(wdsim.payloads("pf_reloaded")[before:], [{"reason": "table empty"}])

    def test_g_deleted_protected_file_is_restored_and_recorded(self):
        live = sim.PREFIX + "/config"
        with open(sim.SEALED + "/config", "rb") as f:
            sealed = f.read()
        os.unlink(live)
        sim.wait_for(lambda: os.path.exists(live), wdsim.PASS_WAIT, what="config restored")
        with open(live, "rb") as f:
            self.assertEqual(f.read(), sealed)
        self.assertEqual(stat.S_IMODE(os.stat(live).st_mode), 0o600)
        # The stand-in repair daemon only sleeps: the record is the watchdog's.
        wdsim.wait_event("config_restored", {"path": live, "reason": "missing"})
        ev = [e for e in sim.events("config_restored") if e["payload"]["path"] == live][-1]
        self.assertEqual(ev["process"], "norvale-watchdog")

    def test_h_link_planted_at_a_protected_path_is_replaced_not_followed(self):
        live = sim.PROGRAMS["norvale-ctl"]
        copy = sim.state_dir() + "/ctl-copy"
        with open(live, "rb") as f, open(copy, "wb") as g:
            g.write(f.read())
        os.chmod(copy, 0o700)
        tmp = live + ".planted"
        os.symlink(copy, tmp)
        os.rename(tmp, live)
        sim.wait_for(lambda: not os.path.islink(live), wdsim.PASS_WAIT, what="link replaced")
        wdsim.wait_event("binary_restored", {"path": live, "reason": "modified"})
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(live).st_mode), 0o755)

    def test_z_shutdown_is_recorded_and_the_ledger_verifies(self):
        mark = wdsim.log_mark()
        wdsim.stop_watchdog()
        self.assertIn("received terminated, shutting down", wdsim.log_since(mark))
        shutdowns = wdsim.payloads("graceful_shutdown")
        self.assertEqual(len(shutdowns), 1)
        self.assertEqual(shutdowns[0]["signal"], "terminated")
        self.assertEqual(sim.ledger()[0]["type"], "startup")
        wdsim.check_ledger(self)

    def _two_more_passes(self):
        # Each active pass lists the services once (a heartbeat may list them
        # too); three listings take in two whole passes.
        mark = sim.now()
        sim.wait_for(lambda: len([a for a in sim.argvs("networksetup", mark)
                                  if a == ["-listallnetworkservices"]]) >= 3,
                     wdsim.PASS_WAIT, what="two passes")


if __name__ == "__main__":
    wdsim.main()
