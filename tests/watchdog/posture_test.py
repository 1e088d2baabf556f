"""Posture events and the heartbeat."""

import json
import unittest

import simlib as sim
import wdsim


def posture_checks_since(mark):
    # Each posture check asks the proxy configuration once; so does a
    # heartbeat, which comes at most once in the short waits below.
    return len(sim.argvs("scutil", mark)) - 1


class Posture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def before_start():
            sim.set_profile_installed(True)
            sim.set_private_relay(True)
            sim.set_timezone("Europe/Paris")
        wdsim.install_and_start([("Ethernet", True, []), ("Wi-Fi", True, ["9.9.9.9"]),
                                 ("Thunderbolt Bridge", False, ["1.1.1.1"])], before_start)

    def wait_checks(self, n):
        mark = sim.now()
        # A bound per check, not a measurement: a pass also checks that pf is
        # on and its table filled, and on a busy machine passes overrun.
        sim.wait_for(lambda: posture_checks_since(mark) >= n, wdsim.PASS_WAIT * n,
                     what="%d posture checks" % n)

    def test_posture_events_and_heartbeat(self):
        # The first check is the baseline: relay on and profile installed
        # at start record nothing.
        self.wait_checks(2)
        self.assertEqual(wdsim.payloads("private_relay_active"), [])
        self.assertEqual(wdsim.payloads("profile_installed"), [])

        # Private relay off, then on again: one event, when it is seen on.
        sim.set_private_relay(False)
        self.wait_checks(2)
        self.assertEqual(wdsim.payloads("private_relay_active"), [])
        sim.set_private_relay(True)
        sim.wait_for(lambda: wdsim.payloads("private_relay_active"), wdsim.PASS_WAIT,
                     what="private_relay_active")

        # The profile removed: exactly one event however long it stays away.
        sim.set_profile_installed(False)
        sim.wait_for(lambda: wdsim.payloads("profile_removed"), wdsim.PASS_WAIT,
                     what="profile_removed")
        self.wait_checks(2)
        self.assertEqual(wdsim.payloads("profile_removed"), [{"identifier": "com.norvale.firewall"}])
        self.assertEqual(wdsim.payloads("private_relay_active"), [{"detected_via": "scutil --proxy"}])
        self.assertEqual(wdsim.payloads("profile_installed"), [])

        # A heartbeat taken after these changes shows this posture. Heartbeats
        # keep their own thirty-second grid however slowly the checks above
        # went, so the one looked at is the first recorded after the removal.
        removed = sim.events("profile_removed")[0]["sequence"]

        def heartbeat_after():
            for line in wdsim.raw_ledger_lines():
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event["type"] == "heartbeat" and event["sequence"] > removed:
                    return line, event
            return None

        line, event = sim.wait_for(heartbeat_after, wdsim.HEARTBEAT_WAIT, what="heartbeat")
        self.assertEqual(event["payload"], {
            "dns_per_interface": {"Ethernet": "127.0.0.1", "Wi-Fi": "127.0.0.1"},
            "bridge_listening": True,
            "pf_loaded": True,
            "standby_active": False,
            "profile_installed": False,
            "private_relay_active": True,
            "timezone": "Europe/Paris",
        })
        self.assertEqual(list(event["payload"]), [
            "dns_per_interface", "bridge_listening", "pf_loaded", "standby_active",
            "profile_installed", "private_relay_active", "timezone"])
        self.assertEqual(event["state_hash"], wdsim.state_hash_of(wdsim.payload_bytes(line)))

    def test_z_ledger_verifies(self):
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
