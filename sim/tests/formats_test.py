"""The fake tools print what the suite's programs parse.

Runs inside the simulated Mac: sim/run -- /usr/bin/python3 sim/tests/formats_test.py

Each table row sets up state, runs a tool at its real path and reads the
output the way the programs read it (the readers below follow the programs'
own rules), so a fake that drifts from the expected format fails here rather
than in a slow end-to-end test.
"""

import os
import re
import subprocess
import unittest

import simlib as sim

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def run3(path, *args, timeout=10):
    """Exit status, standard output and standard error, kept apart as the
    programs keep them."""
    res = subprocess.run([path] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=timeout)
    return res.returncode, res.stdout, res.stderr


def run(path, *args, timeout=10):
    """Exit status and standard output: where the tools answer."""
    code, out, _ = run3(path, *args, timeout=timeout)
    return code, out


ALTQ = "No ALTQ support in kernel\nALTQ related functions disabled\n"
LOAD_WARNING = ("pfctl: Use of -f option, could result in flushing of rules\n"
                "present in the main ruleset added by the system at startup.\n"
                "See /etc/pf.conf for further details.\n")


# Readers as the programs apply them.

def read_services(out):
    lines = out.strip().split("\n")[1:]
    return [l.strip() for l in lines if l.strip() and not l.strip().startswith("*")]


def read_first_dns(out):
    line = out.split("\n", 1)[0].strip()
    return "" if "aren't any" in line else line


def read_pf_loaded(code, out):
    return code == 0 and "block" in out and "<doh_servers>" in out


def read_running(code, out):
    return code == 0 and "\n\tstate = running\n" in out


def read_boot_sec(out):
    m = re.search(r"sec\s*=\s*(\d+)", out)
    return int(m.group(1).strip()) if m else 0


def read_zone(out):
    out = out.strip()
    return out.split(":", 1)[1].strip() if ":" in out else ""


class NetworkSetup(unittest.TestCase):
    def setUp(self):
        sim.set_services([("Ethernet", True, []), ("Wi-Fi", True, ["9.9.9.9", "1.1.1.1"]),
                          ("Thunderbolt Bridge", False, ["8.8.8.8"])])

    def test_service_listing(self):
        code, out = run("/usr/sbin/networksetup", "-listallnetworkservices")
        self.assertEqual(code, 0)
        self.assertEqual(out.split("\n")[0],
                         "An asterisk (*) denotes that a network service is disabled.")
        self.assertIn("\n*Thunderbolt Bridge\n", out)
        self.assertEqual(read_services(out), ["Ethernet", "Wi-Fi"])

    def test_service_listing_without_services(self):
        sim.set_services([])
        code, out = run("/usr/sbin/networksetup", "-listallnetworkservices")
        self.assertEqual((code, read_services(out)), (0, []))

    def test_dns(self):
        cases = [
            # (setter args or None, service, expected first server, expected full list)
            (None, "Ethernet", "", []),
            (None, "Wi-Fi", "9.9.9.9", ["9.9.9.9", "1.1.1.1"]),
            (["127.0.0.1"], "Wi-Fi", "127.0.0.1", ["127.0.0.1"]),
            (["127.0.0.1", "8.8.4.4"], "Ethernet", "127.0.0.1", ["127.0.0.1", "8.8.4.4"]),
            (["Empty"], "Wi-Fi", "", []),
            (["::1"], "Wi-Fi", "::1", ["::1"]),
        ]
        for setter, svc, first, full in cases:
            with self.subTest(setter=setter, service=svc):
                if setter is not None:
                    code, out = run("/usr/sbin/networksetup", "-setdnsservers", svc, *setter)
                    self.assertEqual((code, out), (0, ""))
                code, out = run("/usr/sbin/networksetup", "-getdnsservers", svc)
                self.assertEqual(code, 0)
                self.assertEqual(read_first_dns(out), first)
                self.assertEqual(sim.dns(svc), full)
                if not full:
                    self.assertEqual(out, "There aren't any DNS Servers set on %s.\n" % svc)

    def test_errors_change_nothing(self):
        cases = [
            ["-getdnsservers", "No Such Service"],
            ["-setdnsservers", "No Such Service", "127.0.0.1"],
            ["-setdnsservers", "Wi-Fi", "not-an-address"],
            ["-setdnsservers", "Wi-Fi"],
            ["-setwebproxystate", "Wi-Fi", "maybe"],
            ["-nosuchoption"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run3("/usr/sbin/networksetup", *args)
                self.assertNotEqual(code, 0)
                self.assertTrue(out.strip())
                self.assertEqual(err, "")
                self.assertEqual(sim.dns("Wi-Fi"), ["9.9.9.9", "1.1.1.1"])
                self.assertEqual(sim.enabled_proxies("Wi-Fi"), [])

    def test_unknown_service_as_a_mac_says_it(self):
        for args in (["-getdnsservers", "Wi-Fi 2"], ["-getwebproxy", "Wi-Fi 2"],
                     ["-setdnsservers", "Wi-Fi 2", "127.0.0.1"]):
            with self.subTest(args=args):
                self.assertEqual(run3("/usr/sbin/networksetup", *args),
                                 (4, "Wi-Fi 2 is not a recognized network service.\n"
                                     "** Error: The parameters were not valid.\n", ""))

    def test_the_five_proxy_switches(self):
        # The options the watchdog turns off, with the getter that shows each.
        cases = [
            ("-setwebproxystate", "web", "-getwebproxy", "Enabled: "),
            ("-setsecurewebproxystate", "secureweb", "-getsecurewebproxy", "Enabled: "),
            ("-setsocksfirewallproxystate", "socksfirewall", "-getsocksfirewallproxy", "Enabled: "),
            ("-setautoproxystate", "autoproxy", "-getautoproxyurl", "Enabled: "),
            ("-setproxyautodiscovery", "proxyautodiscovery", "-getproxyautodiscovery",
             "Auto Proxy Discovery: "),
        ]
        for setter, kind, getter, prefix in cases:
            with self.subTest(option=setter):
                sim.set_proxy("Wi-Fi", kind, True)
                code, out = run("/usr/sbin/networksetup", getter, "Wi-Fi")
                self.assertEqual(code, 0)
                self.assertIn(prefix + ("On" if kind == "proxyautodiscovery" else "Yes"), out)
                code, out = run("/usr/sbin/networksetup", setter, "Wi-Fi", "off")
                self.assertEqual((code, out), (0, ""))
                self.assertNotIn(kind, sim.enabled_proxies("Wi-Fi"))
                code, out = run("/usr/sbin/networksetup", getter, "Wi-Fi")
                self.assertIn(prefix + ("Off" if kind == "proxyautodiscovery" else "No"), out)
        self.assertEqual(sim.enabled_proxies("Wi-Fi"), [])

    def test_setting_a_proxy_turns_it_on(self):
        code, _ = run("/usr/sbin/networksetup", "-setsecurewebproxy", "Ethernet", "p.example", "3128")
        self.assertEqual(code, 0)
        code, out = run("/usr/sbin/networksetup", "-getsecurewebproxy", "Ethernet")
        self.assertEqual(out, "Enabled: Yes\nServer: p.example\nPort: 3128\n"
                              "Authenticated Proxy Enabled: 0\n")


class PacketFilter(unittest.TestCase):
    ANCHOR_FILE = "/etc/pf.anchors/com.norvale"

    def setUp(self):
        sim.set_pf_rules([])
        sim.set_pf_enabled(False)
        with open(os.path.join(REPO, "install", "com.norvale.pf")) as src, \
                open(self.ANCHOR_FILE, "w") as dst:
            dst.write(src.read())

    def listing(self):
        return run("/sbin/pfctl", "-a", "com.norvale", "-s", "rules")

    def test_load_list_flush(self):
        code, out = self.listing()
        self.assertEqual((code, out), (0, ""), "an empty anchor lists nothing at all")
        self.assertFalse(read_pf_loaded(code, out))

        code, _ = run("/sbin/pfctl", "-a", "com.norvale", "-f", self.ANCHOR_FILE)
        self.assertEqual(code, 0)
        code, out = self.listing()
        self.assertTrue(read_pf_loaded(code, out), out)
        self.assertEqual(out.count("\n"), len(sim.pf_rules()))
        self.assertIn("8.8.8.8", sim.pf_tables()["doh_servers"])

        code, _ = run("/sbin/pfctl", "-a", "com.norvale", "-F", "all")
        self.assertEqual(code, 0)
        self.assertEqual(self.listing(), (0, ""))
        self.assertEqual(sim.pf_tables(), {})

    def test_rule_lists_expand_to_one_rule_each(self):
        cases = [
            ("block drop out quick proto tcp to <doh_servers> port 443\n",
             ["block drop out quick proto tcp to <doh_servers> port = 443"]),
            ("block out proto { tcp, udp } to <t> port { 443, 853 }\n",
             ["block out proto tcp to <t> port = 443", "block out proto tcp to <t> port = 853",
              "block out proto udp to <t> port = 443", "block out proto udp to <t> port = 853"]),
            ("ports = \"{ 443 853 }\"\npass out proto tcp to any port $ports\n",
             ["pass out proto tcp to any port = 443", "pass out proto tcp to any port = 853"]),
        ]
        path = os.path.join(sim.state_dir(), "lists.pf")
        for text, want in cases:
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write(text)
                code, out = run("/sbin/pfctl", "-a", "com.norvale", "-f", path)
                self.assertEqual(code, 0, out)
                code, out = self.listing()
                self.assertEqual(out, "".join(r + "\n" for r in want))
        with open(path, "w") as f:
            f.write("block out proto { tcp, udp to any\n")
        self.assertNotEqual(run("/sbin/pfctl", "-a", "com.norvale", "-f", path)[0], 0)

    def test_rules_without_the_table_do_not_count_as_loaded(self):
        sim.set_pf_rules(["block drop out quick proto tcp to any port 853"])
        code, out = self.listing()
        self.assertIn("block", out)
        self.assertFalse(read_pf_loaded(code, out))

    def test_bad_or_missing_file_keeps_the_old_rules(self):
        run("/sbin/pfctl", "-a", "com.norvale", "-f", self.ANCHOR_FILE)
        before = sim.pf_rules()
        bad = os.path.join(sim.state_dir(), "bad.pf")
        with open(bad, "w") as f:
            f.write("block out quick to <doh_servers>\nthis is not a rule\n")
        for path in (bad, "/etc/pf.anchors/missing"):
            with self.subTest(path=path):
                code, out, err = run3("/sbin/pfctl", "-a", "com.norvale", "-f", path)
                self.assertNotEqual(code, 0)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(LOAD_WARNING + ALTQ), err)
                self.assertIn(path, err)
                self.assertEqual(sim.pf_rules(), before)

    def test_enable(self):
        self.assertEqual(run("/sbin/pfctl", "-e")[0], 0)
        self.assertTrue(sim.pf_enabled())
        code, out, err = run3("/sbin/pfctl", "-e")
        self.assertNotEqual(code, 0, "enabling twice fails, as the programs expect to ignore")
        self.assertEqual((out, err), ("", ALTQ + "pfctl: pf already enabled\n"))
        self.assertTrue(sim.pf_enabled())

    def test_main_ruleset_loads_its_anchor(self):
        conf = os.path.join(sim.state_dir(), "pf.conf")
        with open(conf, "w") as f:
            f.write('set skip on lo0\nanchor "com.norvale"\n'
                    'load anchor "com.norvale" from "%s"\n' % self.ANCHOR_FILE)
        code, out = run("/sbin/pfctl", "-f", conf)
        self.assertEqual(code, 0, out)
        self.assertTrue(read_pf_loaded(*self.listing()))


class MacStreams(unittest.TestCase):
    """Every call as a Mac prints it: answers on standard output, pfctl's
    notices and messages on standard error, with the exit statuses."""

    def setUp(self):
        sim.set_pf_rules([], tables={})
        sim.set_pf_enabled(False)
        self.ANCHOR_FILE = os.path.join(sim.state_dir(), "streams.pf")
        with open(self.ANCHOR_FILE, "w") as f:
            f.write("block drop out quick proto tcp to <doh_servers> port 443\n")

    def test_pfctl_calls(self):
        pf = "/sbin/pfctl"
        sim.set_pf_rules(["block drop out quick proto tcp to <doh_servers> port = 443"],
                         tables={"doh_servers": ["1.1.1.1"]})
        cases = [
            # (arguments, exit status, standard output, standard error)
            (["-a", "com.norvale", "-s", "rules"], 0,
             "block drop out quick proto tcp to <doh_servers> port = 443\n", ALTQ),
            (["-a", "com.norvale", "-t", "doh_servers", "-T", "show"], 0, "   1.1.1.1\n", ALTQ),
            (["-a", "com.norvale", "-t", "nothere", "-T", "show"], 1, "",
             ALTQ + "pfctl: Table does not exist.\n"),
            (["-a", "com.norvale", "-f", self.ANCHOR_FILE], 0, "", LOAD_WARNING + ALTQ),
            (["-a", "com.norvale", "-F", "rules"], 0, "", ALTQ + "rules cleared\n"),
            (["-a", "com.norvale", "-s", "rules"], 0, "", ALTQ),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run3(pf, *args), (code, out, err))
        code, out, err = run3(pf, "-E")
        self.assertEqual((code, out), (0, ""))
        self.assertRegex(err, "^" + ALTQ + r"pf enabled\nToken : \d+\n$")

    def test_pfctl_info(self):
        code, out, err = run3("/sbin/pfctl", "-s", "info")
        self.assertEqual((code, err), (0, ALTQ))
        first = out.split("\n")[0]
        self.assertEqual(first, "%-44s%15s" % ("Status: Disabled", "Debug: Urgent"))
        self.assertEqual(out.split("\n")[1], "")
        self.assertIn("\nState Table ", out)
        sim.set_pf_enabled(True)
        run("/sbin/pfctl", "-E")
        _, out, _ = run3("/sbin/pfctl", "-s", "info")
        first = out.split("\n")[0]
        self.assertRegex(first, r"^Status: Enabled for 0 days 00:00:\d\d +Debug: Urgent$")
        self.assertEqual(len(first), 44 + 15)

    def test_pfctl_refuses_others_before_any_notice(self):
        res = subprocess.run(["/sbin/pfctl", "-s", "rules"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=10, user="nobody")
        self.assertEqual((res.returncode, res.stdout, res.stderr),
                         (1, "", "pfctl: /dev/pf: Permission denied\n"))

    def test_launchctl_print_of_an_unknown_job(self):
        self.assertEqual(run3("/bin/launchctl", "print", "system/com.example.none"),
                         (113, "", 'Could not find service "com.example.none" in domain for '
                                   'system\n'))

    def test_scutil_proxy_dictionary(self):
        sim.set_services(["Ethernet"])
        code, out, err = run3("/usr/sbin/scutil", "--proxy")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "<dictionary> {\n"
                              "  ExceptionsList : <array> {\n"
                              "    0 : *.local\n"
                              "    1 : 169.254/16\n"
                              "  }\n"
                              "  FTPEnable : 0\n"
                              "  FTPPassive : 1\n"
                              "  GopherEnable : 0\n"
                              "  HTTPEnable : 0\n"
                              "  HTTPSEnable : 0\n"
                              "  ProxyAutoConfigEnable : 0\n"
                              "  ProxyAutoDiscoveryEnable : 0\n"
                              "  RTSPEnable : 0\n"
                              "  SOCKSEnable : 0\n"
                              "}\n")

    def test_boot_time_on_standard_output(self):
        sim.set_boot_time(1426005997, 0)
        sim.set_timezone("UTC")
        self.assertEqual(run3("/usr/sbin/sysctl", "-n", "kern.boottime"),
                         (0, "{ sec = 1426005997, usec = 0 } Tue Mar 10 16:46:37 2015\n", ""))


class Posture(unittest.TestCase):
    def test_profiles(self):
        for installed in (True, False, True):
            sim.set_profile_installed(installed)
            for verb in ("list", "-P"):
                with self.subTest(installed=installed, verb=verb):
                    code, out = run("/usr/bin/profiles", verb)
                    self.assertEqual(code, 0)
                    self.assertEqual("com.norvale.firewall" in out, installed)

    def test_private_relay(self):
        cases = [
            (False, None, False),
            (True, None, True),
            (True, ["MASK.ICLOUD.COM"], True),  # found case-insensitively
            (True, ["mask-h2.icloud.com"], True),
        ]
        for active, hosts, seen in cases:
            with self.subTest(active=active, hosts=hosts):
                sim.set_private_relay(active, hosts)
                code, out = run("/usr/sbin/scutil", "--proxy")
                self.assertEqual(code, 0)
                low = out.lower()
                self.assertEqual("mask.icloud.com" in low or "mask-h2.icloud.com" in low, seen)
                self.assertTrue(out.startswith("<dictionary> {\n") and out.endswith("}\n"))

    def test_scutil_shows_the_primary_services_proxies(self):
        sim.set_services(["Ethernet", "Wi-Fi"])
        sim.set_proxy("Ethernet", "web", True, "p.example", 8080)
        _, out = run("/usr/sbin/scutil", "--proxy")
        self.assertIn("  HTTPEnable : 1\n", out)
        self.assertIn("  HTTPProxy : p.example\n", out)
        self.assertIn("  HTTPSEnable : 0\n", out)

    def test_timezone(self):
        cases = [
            # (link zone, systemsetup override, expected answer)
            ("Europe/Paris", None, "Europe/Paris"),
            ("America/New_York", None, "America/New_York"),
            ("UTC", None, "UTC"),
            ("posix/Europe/Paris", None, "Europe/Paris"),
            ("UTC", "Asia/Tokyo", "Asia/Tokyo"),
        ]
        for zone, override, want in cases:
            with self.subTest(zone=zone, override=override):
                sim.set_timezone(zone)
                sim.set_systemsetup_timezone(override)
                self.assertEqual(os.readlink("/etc/localtime"),
                                 "/var/db/timezone/zoneinfo/" + zone)
                code, out = run("/usr/sbin/systemsetup", "-gettimezone")
                self.assertEqual(code, 0)
                self.assertEqual(out, "Time Zone: %s\n" % want)
                self.assertEqual(read_zone(out), want)
        sim.set_systemsetup_timezone(None)

    def test_boot_time(self):
        cases = [(1700000000, 123456), (1, 0), (4102444800, 999999)]
        for sec, usec in cases:
            with self.subTest(sec=sec):
                sim.set_boot_time(sec, usec)
                code, out = run("/usr/sbin/sysctl", "-n", "kern.boottime")
                self.assertEqual(code, 0)
                self.assertTrue(out.startswith("{ sec = %d, usec = %d } " % (sec, usec)), out)
                self.assertEqual(read_boot_sec(out), sec)
        sim.set_boot_time(1700000000, 123456)
        sim.set_timezone("UTC")
        _, out = run("/usr/sbin/sysctl", "-n", "kern.boottime")
        self.assertEqual(out, "{ sec = 1700000000, usec = 123456 } Tue Nov 14 22:13:20 2023\n")

    def test_dns_cache_flush(self):
        since = sim.now()
        self.assertEqual(run("/usr/bin/dscacheutil", "-flushcache"), (0, ""))
        self.assertEqual(run("/usr/bin/killall", "-HUP", "mDNSResponder"), (0, ""))
        self.assertEqual([(c["tool"], c["argv"]) for c in sim.calls(since=since)],
                         [("dscacheutil", ["-flushcache"]), ("killall", ["-HUP", "mDNSResponder"])])


class LaunchctlPrint(unittest.TestCase):
    def test_state_line(self):
        plist = sim.write_plist(os.path.join(sim.state_dir(), "fmt.plist"), "com.example.fmt",
                                ["/bin/sleep", "1000"], keepalive=False)
        code, out, err = run3("/bin/launchctl", "print", "system/com.example.fmt")
        self.assertNotEqual(code, 0)
        self.assertIn("com.example.fmt", err)
        self.assertFalse(read_running(code, out))

        self.assertEqual(run("/bin/launchctl", "bootstrap", "system", plist), (0, ""))
        code, out = run("/bin/launchctl", "print", "system/com.example.fmt")
        self.assertTrue(read_running(code, out), out)
        # Nested sections are indented deeper than the job's own state line.
        self.assertTrue(re.search(r"\n\t\t\S", out))
        self.assertEqual(len(re.findall(r"\n\tstate = ", out)), 1)

        sim.kill_job("com.example.fmt")
        sim.wait_for(lambda: not sim.job("com.example.fmt")["running"], what="job ends")
        code, out = run("/bin/launchctl", "print", "system/com.example.fmt")
        self.assertEqual(code, 0)
        self.assertIn("\n\tstate = not running\n", out)
        self.assertFalse(read_running(code, out))
        sim.bootout("com.example.fmt")


class OtherUsers(unittest.TestCase):
    """`norvale-ctl status` may be run by anyone: the read-only calls it makes
    must work (and be recorded) for a user other than root."""

    NOBODY = 65534

    def as_nobody(self, *argv):
        res = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=10, user=self.NOBODY)
        return res.returncode, res.stdout

    def test_reads_work(self):
        sim.set_services(["Wi-Fi"])
        since = sim.now()
        cases = [
            (["/usr/sbin/networksetup", "-listallnetworkservices"], "Wi-Fi"),
            (["/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"], "aren't any"),
            (["/bin/launchctl", "print", "system/com.example.none"], "com.example.none"),
            (["/usr/bin/profiles", "list"], "com.norvale.firewall"),
            (["/usr/sbin/scutil", "--proxy"], "<dictionary>"),
            (["/usr/sbin/sysctl", "-n", "kern.boottime"], "sec = "),
        ]
        for argv, want in cases:
            with self.subTest(argv=argv):
                code, out = self.as_nobody(*argv)
                self.assertIn(want, out)
                if argv[0] != "/bin/launchctl":
                    self.assertEqual(code, 0, out)
        self.assertEqual(len(sim.calls(since=since)), len(cases))

    def test_changes_are_refused(self):
        sim.set_services(["Wi-Fi"])
        sim.set_pf_rules(["block out quick to <doh_servers>"])
        cases = [
            ["/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "9.9.9.9"],
            ["/sbin/pfctl", "-a", "com.norvale", "-F", "all"],
            ["/sbin/pfctl", "-a", "com.norvale", "-s", "rules"],
            ["/usr/bin/profiles", "remove", "-identifier", "com.norvale.firewall"],
            ["/usr/sbin/systemsetup", "-gettimezone"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                code, out = self.as_nobody(*argv)
                self.assertNotEqual(code, 0)
                self.assertTrue(out.strip())
        self.assertEqual(sim.dns("Wi-Fi"), [])
        self.assertEqual(sim.pf_rules(), ["block out quick to <doh_servers>"])
        self.assertIn("com.norvale.firewall", sim.profiles())


class Calls(unittest.TestCase):
    """A call reaches the fake as the caller made it: its pid and parent, its
    standard input, working directory and environment, and real tools for
    what the fakes pass on."""

    def setUp(self):
        sim.set_pf_enabled(False)

    def test_the_callers_pid_and_parent_are_recorded(self):
        since = sim.now()
        p = subprocess.Popen(["/usr/sbin/networksetup", "-listallnetworkservices"],
                             stdout=subprocess.DEVNULL)
        self.assertEqual(p.wait(timeout=10), 0)
        got = [(c["pid"], c["ppid"]) for c in sim.calls("networksetup", since=since)]
        self.assertEqual(got, [(p.pid, os.getpid())])

    def test_standard_input_and_working_directory(self):
        res = subprocess.run(["/sbin/pfctl", "-a", "com.norvale", "-f", "-"],
                             input="block drop out quick proto tcp to any port 853\n",
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=10)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(sim.pf_rules(), ["block drop out quick proto tcp to any port = 853"])
        with open(os.path.join(sim.state_dir(), "here.pf"), "w") as f:
            f.write("pass out proto udp to any port 53\n")
        res = subprocess.run(["/sbin/pfctl", "-a", "com.norvale", "-f", "here.pf"],
                             cwd=sim.state_dir(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=10)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(sim.pf_rules(), ["pass out proto udp to any port = 53"])

    def test_environment(self):
        # The fakes find their state through SIM_STATE: the caller's value counts.
        other = os.path.join(sim.state_dir(), "other-state")
        os.makedirs(other, exist_ok=True)
        env = dict(os.environ, SIM_STATE=other)
        res = subprocess.run(["/usr/sbin/systemsetup", "-gettimezone"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=10)
        self.assertEqual(res.returncode, 0, res.stdout)
        with open(os.path.join(other, "calls.log")) as f:
            self.assertIn('"systemsetup"', f.read())

    def test_calls_the_fakes_pass_on_run_the_real_tool(self):
        self.assertEqual(run("/usr/sbin/sysctl", "-n", "kernel.ostype"), (0, "Linux\n"))
        code, out, err = run3("/usr/bin/killall", "-0", "no-such-program-here")
        self.assertEqual(code, 1)
        self.assertIn("no-such-program-here", out + err)

    def test_many_callers_at_once(self):
        procs = [subprocess.Popen(["/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"],
                                  stdout=subprocess.PIPE, text=True) for _ in range(16)]
        for p in procs:
            out, _ = p.communicate(timeout=20)
            self.assertEqual(p.returncode, 0)
            self.assertIn("DNS Servers", out)


class Faults(unittest.TestCase):
    def tearDown(self):
        sim.clear_faults()

    def test_exit_and_output(self):
        sim.set_fault("networksetup", "-getdnsservers", exit=4, output="** Error: boom\n")
        self.assertEqual(run("/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"),
                         (4, "** Error: boom\n"))
        # Other subcommands of the same tool are untouched.
        self.assertEqual(run("/usr/sbin/networksetup", "-listallnetworkservices")[0], 0)

    def test_whole_tool_and_limited_times(self):
        sim.set_fault("pfctl", exit=1, output="pfctl: DIOCGETRULES: Bad file\n", times=2)
        for want in (1, 1, 0):
            self.assertEqual(run("/sbin/pfctl", "-a", "com.norvale", "-s", "rules")[0], want)

    def test_launchctl_can_fail_too(self):
        sim.set_fault("launchctl", "print", exit=113, output="")
        self.assertEqual(run("/bin/launchctl", "print", "system/com.norvale.agent")[0], 113)

    def test_hang_outlasts_the_callers_limit(self):
        sim.set_fault("profiles", "list", hang=True, output="partial\n")
        with self.assertRaises(subprocess.TimeoutExpired):
            run("/usr/bin/profiles", "list", timeout=2)

    def test_calls_are_recorded_even_when_failing(self):
        since = sim.now()
        sim.set_fault("systemsetup", exit=1)
        run("/usr/sbin/systemsetup", "-gettimezone")
        self.assertEqual(sim.argvs("systemsetup", since=since), [["-gettimezone"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
