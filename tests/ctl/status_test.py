"""The control tool's dispatch, its status report and its refusals to users
other than root, in the simulated Mac."""

import datetime
import os
import re
import time
import unittest

import simlib as sim
import ctlsim

RULES = ["block drop quick proto tcp from any to <doh_servers> port 443",
         "block drop quick proto udp from any to <doh_servers> port 443",
         "block drop quick proto tcp from any to <doh_servers> port 853"]


# pfctl refuses other users with one line; the report says it could not read
# the rules instead of counting that line as one.
PF_LINE = {"root": "  pf      3 rule(s) loaded\n",
           "nobody": "  pf      could not read the rules (pfctl: /dev/pf: Permission denied)\n"}


# The ledger's size and oldest event change with every event; the report's
# other lines are compared whole once these two are checked and taken out.
LEDGER_LINES = re.compile(r"  ledger  \d+\.\d MB on disk( \(\d+ sealed segment\(s\) and events\.log\))?\n"
                          r"          (oldest kept event #\d+ of \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ|no events)\n")


def without_ledger(out):
    m = LEDGER_LINES.search(out)
    assert m, "no ledger lines in:\n" + out
    return out[:m.start()] + out[m.end():]


def daemon_lines():
    wd = "PID %-6d" % ctlsim.watchdog_pid()
    return ("  %-8s %-15s running\n" % ("watchdog", wd) +
            "  %-8s %-15s ⚠  loaded, not running\n" % ("bridge", "PID %-6d" % ctlsim.STALE_BRIDGE_PID) +
            "  %-8s %-15s ⚠  not loaded\n" % ("repair", "no pidfile"))


class Status(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ctlsim.setup()
        sim.set_pf_rules(RULES)
        sim.wait_for(lambda: sim.job("com.norvale.agent")["loaded"], ctlsim.WAIT,
                     what="bridge job loaded")

    def tearDown(self):
        if os.path.isdir(ctlsim.FLAG):
            os.rmdir(ctlsim.FLAG)
        elif os.path.exists(ctlsim.FLAG):
            os.unlink(ctlsim.FLAG)
        sim.set_timezone("UTC")

    def test_no_command_or_unknown_word_prints_usage(self):
        rc, out, err = ctlsim.ctl()
        self.assertEqual((rc, out, err), (1, "", ctlsim.USAGE))
        words = {"Status": '"Status"', "STANDBY": '"STANDBY"', "help": '"help"',
                 "--help": '"--help"', "-h": '"-h"', 'say "hi"\\\t': '"say \\"hi\\"\\\\\\t"'}
        for word, quoted in words.items():
            rc, out, err = ctlsim.ctl(word)
            self.assertEqual((rc, out), (1, ""), word)
            self.assertEqual(err, "unknown command: " + quoted + "\n\n" + ctlsim.USAGE, word)

    def test_active_report_for_root_and_other_users(self):
        def want(user):
            return ("🟢 ACTIVE — enforcement running\n"
                    "\n" + daemon_lines() + PF_LINE[user] +
                    "\n"
                    "  DNS settings:\n"
                    "    ✓  %-32s 127.0.0.1\n" % "Wi-Fi" +
                    "    ⚠  %-32s DHCP default\n" % "Ethernet")
        for user in ("root", "nobody"):
            rc, out, err = ctlsim.ctl("status", user=user)
            self.assertEqual((rc, err), (0, ""), user)
            self.assertEqual(without_ledger(out), want(user), user)
        # Further words are ignored.
        rc, out, _ = ctlsim.ctl("status", "now", "please")
        self.assertEqual((rc, without_ledger(out)), (0, want("root")))

    def test_standby_report_in_local_time(self):
        sim.set_timezone("Asia/Kolkata")
        until = int(time.time()) + 500
        with open(ctlsim.FLAG, "w") as f:
            f.write("until=%d\n" % until)
        local = datetime.datetime.fromtimestamp(
            until, datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
        sim.set_dns("Ethernet", ["8.8.8.8"])
        try:
            want = lambda user: (
                    "🟡 STANDBY — enforcement paused\n"
                    "   expires %s\n" % local.isoformat() +
                    "\n" + daemon_lines() + PF_LINE[user] +
                    "\n"
                    "  DNS settings:\n"
                    "        %-32s 127.0.0.1\n" % "Wi-Fi" +
                    "        %-32s 8.8.8.8\n" % "Ethernet")
            self.assertTrue(local.isoformat().endswith("+05:30"))
            for user in ("nobody", "root"):
                rc, out, err = ctlsim.ctl("status", user=user)
                self.assertEqual((rc, without_ledger(out), err), (0, want(user), ""), user)
        finally:
            sim.set_dns("Ethernet", [])

    def test_expired_flag_reads_active_and_root_removes_it(self):
        with open(ctlsim.FLAG, "w") as f:
            f.write("until=%d\n" % (int(time.time()) - 5))
        rc, out, _ = ctlsim.ctl("status", user="nobody")
        self.assertTrue(out.startswith("🟢 ACTIVE — enforcement running\n"), out)
        self.assertTrue(os.path.exists(ctlsim.FLAG), "another user cannot remove the flag")
        rc, out, _ = ctlsim.ctl("status")
        self.assertTrue(out.startswith("🟢 ACTIVE — enforcement running\n"), out)
        self.assertFalse(os.path.exists(ctlsim.FLAG))

    def test_empty_anchor_and_no_services(self):
        sim.set_pf_rules([])
        sim.set_fault("networksetup", "-listallnetworkservices", exit=1, output="boom\n")
        try:
            rc, out, _ = ctlsim.ctl("status")
            self.assertEqual(rc, 0)
            self.assertTrue(without_ledger(out).endswith(
                "  pf      no rules (anchor empty or not loaded)\n"
                "\n"
                "  DNS settings:\n"
                "    (no network services found)\n"), out)
        finally:
            sim.clear_faults()
            sim.set_pf_rules(RULES)

    def test_other_users_cannot_standby_or_resume(self):
        with open(ctlsim.FLAG, "w") as f:
            f.write("until=%d\n" % (int(time.time()) + 300))
        with open(ctlsim.FLAG) as f:
            flag = f.read()
        mark, ledger, uploaded = ctlsim.call_count(), sim.ledger(), self.server.events()
        dns = {s: sim.dns(s) for s in ("Wi-Fi", "Ethernet")}
        for word in ("standby", "resume"):
            rc, out, err = ctlsim.ctl(word, user="nobody")
            self.assertEqual((rc, out, err), (1, "", ctlsim.ROOT_ERROR), word)
        self.assertEqual(ctlsim.calls_since(mark), [])
        self.assertEqual(sim.ledger(), ledger)
        self.assertEqual(self.server.events(), uploaded)
        self.assertEqual(ctlsim.signals(), [])
        self.assertEqual({s: sim.dns(s) for s in dns}, dns)
        with open(ctlsim.FLAG) as f:
            self.assertEqual(f.read(), flag)


if __name__ == "__main__":
    ctlsim.main()
