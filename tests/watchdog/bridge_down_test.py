"""A bridge that does not answer is restarted on every pass, and DNS is left
alone until it answers again. A bridge that was killed is started by the
watchdog before launchd's throttled restart; one that hangs with its socket
open is replaced."""

import os
import signal
import socket
import sys
import time
import unittest

import simlib as sim
import wdsim

AGENT = "com.norvale.agent"


def answers():
    """Whether something on 127.0.0.1:53 answers a DNS message over TCP."""
    try:
        with socket.create_connection(("127.0.0.1", 53), timeout=1) as c:
            c.settimeout(1)
            c.sendall(b"\x00\x0c\x12\x34\x01\x00" + bytes(8))
            return len(c.recv(64)) >= 6
    except OSError:
        return False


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

    def test_k_killed_bridge_is_started_by_the_watchdog(self):
        # Killed once, launchd starts it again at once; killed again within
        # its throttle interval (10 s after that start), launchd waits, and
        # the watchdog's next pass starts it first and records it.
        sim.wait_for(answers, wdsim.PASS_WAIT, what="bridge answering")
        # Counted from before the first kill: a pass that probes the bridge
        # while launchd is still starting it again may already restart it
        # (and record that) before the second kill.
        before = len(wdsim.payloads("daemon_restarted"))
        mark = sim.now()
        first = sim.job_pid(AGENT)
        os.kill(first, signal.SIGKILL)
        old = sim.wait_for(lambda: (lambda p: p if p not in (None, first) else None)(
            sim.job_pid(AGENT)), wdsim.PASS_WAIT, what="launchd's restart")
        killed = time.monotonic()
        os.kill(old, signal.SIGKILL)
        sim.wait_for(lambda: len(wdsim.payloads("daemon_restarted")) > before, wdsim.PASS_WAIT,
                     what="daemon_restarted")
        sim.wait_for(lambda: sim.job_pid(AGENT) not in (None, old) and answers(),
                     wdsim.PASS_WAIT, what="new bridge answering")
        took = time.monotonic() - killed
        sys.stderr.write("killed bridge answering again after %.1f s\n" % took)
        new = wdsim.payloads("daemon_restarted")[before:]
        self.assertTrue(new)
        self.assertEqual(new, [{"daemon": AGENT}] * len(new))
        kicks = [a for a in sim.argvs("launchctl", mark)
                 if a == ["kickstart", "-k", "system/" + AGENT]]
        self.assertGreaterEqual(len(kicks), 1)

    def test_s_stopped_bridge_with_its_socket_open_is_replaced(self):
        # The kernel still accepts connections on the stopped bridge's socket;
        # only an answer tells it is alive.
        sim.wait_for(answers, wdsim.PASS_WAIT, what="bridge answering")
        old = sim.job_pid(AGENT)
        log_mark = wdsim.log_mark()
        before = len(wdsim.payloads("daemon_restarted"))
        stopped = time.monotonic()
        os.kill(old, signal.SIGSTOP)
        sim.wait_for(lambda: sim.job_pid(AGENT) not in (None, old) and answers(),
                     wdsim.PASS_WAIT, what="replacement answering")
        took = time.monotonic() - stopped
        sys.stderr.write("stopped bridge replaced and answering after %.1f s\n" % took)
        self.assertIn("bridge PID %d running but not listening on 127.0.0.1:53; restarting" % old,
                      wdsim.log_since(log_mark))
        self.assertGreater(len(wdsim.payloads("daemon_restarted")), before)
        sim.wait_for(lambda: wdsim._alive(old) is False, wdsim.PASS_WAIT, what="old bridge gone")

    def test_z_ledger_verifies(self):
        wdsim.stop_watchdog()
        wdsim.check_ledger(self)


if __name__ == "__main__":
    wdsim.main()
