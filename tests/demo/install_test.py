#!/usr/bin/python3
"""install/install.sh and install/uninstall.sh on a simulated Mac, with
stand-in programs (small scripts that just stay alive), so the scripts' own
work is checked apart from the daemons. Runs inside sim/run.

The uninstaller against the real, defending daemons is checked at the end of
the story test (demo_test.py).
"""

import os
import plistlib
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
INSTALL = os.path.join(REPO, "install", "install.sh")
UNINSTALL = os.path.join(REPO, "install", "uninstall.sh")

PROGRAMS = ["norvale-dns-bridge", "norvale-watchdog", "norvale-repair", "norvale-ctl"]
LABELS = ["com.norvale.agent", "com.norvale.watchdog", "com.norvale.repair"]

# Live path, sealed name, mode.
PROTECTED = [
    ("/usr/local/norvale/norvale-dns-bridge", "norvale-dns-bridge", 0o755),
    ("/usr/local/norvale/norvale-watchdog", "norvale-watchdog", 0o755),
    ("/usr/local/norvale/norvale-repair", "norvale-repair", 0o755),
    ("/usr/local/bin/norvale-ctl", "norvale-ctl", 0o755),
    ("/Library/LaunchDaemons/com.norvale.agent.plist", "com.norvale.agent.plist", 0o644),
    ("/Library/LaunchDaemons/com.norvale.watchdog.plist", "com.norvale.watchdog.plist", 0o644),
    ("/Library/LaunchDaemons/com.norvale.repair.plist", "com.norvale.repair.plist", 0o644),
    ("/etc/pf.anchors/com.norvale", "com.norvale.pf", 0o644),
    ("/usr/local/norvale/config", "config", 0o600),
]

CONFIG = """\
NORVALE_DEVICE_UUID=4b1c2c3e-0000-4000-8000-000000000001
NORVALE_API=http://127.0.0.1:9
NORVALE_DOH_URL=https://doh.example.test/dns-query
NORVALE_DOH_BOOTSTRAP_IP=%s
"""


def run(argv, timeout=120):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def libplist(path):
    """The property list as libplist reads it: plistutil turns it into the
    binary form (it exits 0 even when it fails, printing an error instead),
    which is then only decoded here."""
    res = subprocess.run(["plistutil", "-i", path, "-f", "bin", "-o", "-"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if not res.stdout.startswith(b"bplist00"):
        raise AssertionError("libplist cannot read %s: %r" % (path, res.stdout[:200] + res.stderr))
    return plistlib.loads(res.stdout, fmt=plistlib.FMT_BINARY)


def table_addresses(anchor_text):
    out, inside = [], False
    for line in anchor_text.splitlines():
        if line.startswith("table <doh_servers>"):
            inside = True
            continue
        if inside:
            if line.strip().startswith("}"):
                break
            out.append(line.split()[0])
    return out


def job_pid(label):
    res = run(["/bin/launchctl", "print", "system/" + label])
    if res.returncode != 0 or "\n\tstate = running\n" not in res.stdout:
        return 0
    for line in res.stdout.splitlines():
        if line.strip().startswith("pid = "):
            return int(line.split("=")[1])
    return 0


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install-test-", dir=os.environ.get("SIM_STATE"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(lambda: run(["/bin/sh", UNINSTALL, "--purge"]))

    def standins(self, version):
        d = os.path.join(self.work, "programs-%s" % version)
        os.makedirs(d, exist_ok=True)
        for p in PROGRAMS:
            with open(os.path.join(d, p), "w") as f:
                f.write("#!/bin/sh\n# %s %s\nexec sleep 1000\n" % (p, version))
            os.chmod(os.path.join(d, p), 0o755)
        return d

    def config(self, bootstrap="1.1.1.1", text=None, name="config"):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text if text is not None else CONFIG % bootstrap)
        return path

    def install(self, *args):
        return run(["/bin/sh", INSTALL] + list(args))

    def test_files_modes_owners_and_sealed_copies(self):
        res = self.install("--from", self.standins("v1"), "--config", self.config("1.1.1.1"))
        self.assertEqual(res.returncode, 0, res.stdout)
        for live, sealed_name, mode in PROTECTED:
            with self.subTest(path=live):
                st = os.stat(live)
                self.assertEqual(st.st_mode & 0o7777, mode)
                self.assertEqual((st.st_uid, st.st_gid), (0, 0))
                self.assertEqual(read(live), read("/usr/local/norvale/sealed/" + sealed_name))
        self.assertEqual(os.stat("/usr/local/norvale/sealed").st_mode & 0o777, 0o700)
        self.assertEqual(read("/usr/local/norvale/config"), read(self.config("1.1.1.1")))
        # No temporary file of the installer is left beside a live file.
        for d in ("/usr/local/norvale", "/usr/local/bin", "/Library/LaunchDaemons", "/etc/pf.anchors"):
            self.assertEqual([n for n in os.listdir(d) if "norvale-install" in n], [], d)
        for label in LABELS:
            with self.subTest(job=label):
                self.assertGreater(job_pid(label), 0)

    def test_installed_property_lists_parse_with_libplist(self):
        res = self.install("--from", self.standins("v1"), "--config", self.config(), "--no-start")
        self.assertEqual(res.returncode, 0, res.stdout)
        programs = {"com.norvale.agent": "/usr/local/norvale/norvale-dns-bridge",
                    "com.norvale.watchdog": "/usr/local/norvale/norvale-watchdog",
                    "com.norvale.repair": "/usr/local/norvale/norvale-repair"}
        for label, program in programs.items():
            for path in ("/Library/LaunchDaemons/%s.plist" % label,
                         "/usr/local/norvale/sealed/%s.plist" % label):
                with self.subTest(path):
                    pl = libplist(path)
                    self.assertEqual(pl["Label"], label)
                    self.assertEqual(pl["ProgramArguments"][0], program)
                    self.assertIs(pl["KeepAlive"], True)
                    self.assertIs(pl["RunAtLoad"], True)
        profile = libplist("/usr/local/norvale/com.norvale.firewall.mobileconfig")
        self.assertEqual(profile["PayloadIdentifier"], "com.norvale.firewall")
        self.assertEqual(profile["PayloadType"], "Configuration")
        self.assertEqual(profile["PayloadVersion"], 1)
        [payload] = profile["PayloadContent"]
        self.assertEqual(payload["PayloadType"], "com.apple.security.firewall")
        self.assertIs(payload["EnableFirewall"], True)
        self.assertIs(payload["EnableStealthMode"], True)
        uuids = [profile["PayloadUUID"], payload["PayloadUUID"]]
        for u in uuids:
            self.assertRegex(u, r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertEqual(len(set(uuids)), 2)

    def test_endpoint_address_is_never_blocked(self):
        # (bootstrap address, URL host, addresses that must be missing)
        cases = [
            ("1.1.1.1", "doh.example.test", ["1.1.1.1"]),
            ("", "[2606:4700:4700::1111]", ["2606:4700:4700::1111"]),
            ("9.9.9.9", "8.8.8.8:443", ["9.9.9.9", "8.8.8.8"]),
        ]
        for bootstrap, host, missing in cases:
            with self.subTest(bootstrap=bootstrap, host=host):
                text = ("NORVALE_DEVICE_UUID=x\nNORVALE_DOH_URL=https://%s/dns-query\n"
                        "NORVALE_DOH_BOOTSTRAP_IP='%s'\n" % (host, bootstrap))
                res = self.install("--from", self.standins("v1"), "--config",
                                   self.config(text=text), "--no-start")
                self.assertEqual(res.returncode, 0, res.stdout)
                live = read("/etc/pf.anchors/com.norvale").decode()
                addrs = table_addresses(live)
                for a in missing:
                    self.assertNotIn(a, addrs)
                self.assertIn("208.67.222.222", addrs)  # the rest of the table stays
                self.assertIn("block", live)
                self.assertEqual(read("/usr/local/norvale/sealed/com.norvale.pf").decode(), live)

    def test_anchor_blocks_only_encrypted_dns_ports(self):
        text = read(os.path.join(REPO, "install", "com.norvale.pf")).decode()
        rules = [l for l in text.splitlines() if l.startswith(("block", "pass"))]
        self.assertTrue(rules)
        for rule in rules:
            with self.subTest(rule=rule):
                self.assertIn("<doh_servers>", rule)
                self.assertIn("443", rule)
                self.assertIn("853", rule)
                self.assertNotRegex(rule, r"\b53\b")

    def test_bad_input_changes_nothing(self):
        partial = self.standins("partial")
        os.remove(os.path.join(partial, "norvale-ctl"))
        cases = [
            ("a program is missing", ["--from", partial, "--config", self.config()],
             "norvale-ctl not found"),
            ("no DoH URL", ["--from", self.standins("v1"), "--config",
                            self.config(text="NORVALE_DEVICE_UUID=x\n# NORVALE_DOH_URL=https://a/b\n",
                                        name="commented")],
             "NORVALE_DOH_URL is required"),
            ("an empty DoH URL", ["--from", self.standins("v1"), "--config",
                                  self.config(text="NORVALE_DOH_URL=\"\"\n", name="empty")],
             "NORVALE_DOH_URL is required"),
            ("no configuration at all", ["--from", self.standins("v1")], "no configuration"),
            ("no such directory", ["--from", os.path.join(self.work, "nowhere"),
                                   "--config", self.config()], "no such directory"),
            ("no --from", ["--config", self.config()], "usage"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                res = self.install(*args)
                self.assertNotEqual(res.returncode, 0)
                self.assertIn(message, res.stdout)
                for live, sealed_name, _ in PROTECTED:
                    self.assertFalse(os.path.exists(live), live)
                    self.assertFalse(os.path.exists("/usr/local/norvale/sealed/" + sealed_name))
                self.assertEqual(run(["/bin/launchctl", "list"]).stdout.count("com.norvale"), 0)

    def test_property_lists_that_do_not_parse_are_refused(self):
        # A stray ampersand, as an edit by hand would leave it: XML that no
        # property-list parser takes.
        cases = [
            ("com.norvale.watchdog.plist", "<string>/usr/local/norvale/norvale-watchdog</string>",
             "<string>/usr/local/norvale/norvale-watchdog & more</string>"),
            ("com.norvale.firewall.mobileconfig", "<string>Norvale</string>",
             "<string>Norvale</strin>"),
        ]
        for name, good, bad in cases:
            with self.subTest(name):
                broken = os.path.join(self.work, "install-" + name)
                shutil.copytree(os.path.dirname(INSTALL), broken)
                path = os.path.join(broken, name)
                text = read(path).decode()
                self.assertIn(good, text)
                with open(path, "w") as f:
                    f.write(text.replace(good, bad))
                res = run(["/bin/sh", os.path.join(broken, "install.sh"), "--from",
                           self.standins("v1"), "--config", self.config(), "--no-start"])
                self.assertNotEqual(res.returncode, 0)
                self.assertIn("%s is not a valid property list" % path, res.stdout)
                for live, sealed_name, _ in PROTECTED:
                    self.assertFalse(os.path.exists(live), live)
                    self.assertFalse(os.path.exists("/usr/local/norvale/sealed/" + sealed_name))

    def test_pf_hook_added_once_and_removed_exactly(self):
        pfconf = os.path.join(self.work, "pf.conf")
        original = 'scrub-anchor "com.apple/*"\nanchor "com.apple/*"\nload anchor "com.apple" from "/etc/pf.anchors/com.apple"\n'
        with open(pfconf, "w") as f:
            f.write(original)
        for _ in range(2):
            res = self.install("--from", self.standins("v1"), "--config", self.config(),
                               "--pf-conf", pfconf, "--no-start")
            self.assertEqual(res.returncode, 0, res.stdout)
        hooked = read(pfconf).decode()
        self.assertTrue(hooked.startswith(original))
        self.assertEqual(hooked.count('anchor "com.norvale"\n'), 1)
        self.assertEqual(hooked.count('load anchor "com.norvale" from "/etc/pf.anchors/com.norvale"\n'), 1)
        res = run(["/bin/sh", UNINSTALL, "--pf-conf", pfconf])
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertEqual(read(pfconf).decode(), original)

    def test_upgrade_replaces_programs_and_restarts_jobs(self):
        conf = self.config()
        self.assertEqual(self.install("--from", self.standins("v1"), "--config", conf).returncode, 0)
        before = {l: job_pid(l) for l in LABELS}
        res = self.install("--from", self.standins("v2"))  # keeps the installed configuration
        self.assertEqual(res.returncode, 0, res.stdout)
        for live, sealed_name, _ in PROTECTED[:4]:
            with self.subTest(path=live):
                self.assertIn(b" v2\n", read(live))
                self.assertIn(b" v2\n", read("/usr/local/norvale/sealed/" + sealed_name))
        self.assertEqual(read("/usr/local/norvale/config"), read(conf))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not all(
                job_pid(l) not in (0, before[l]) for l in LABELS):
            time.sleep(0.1)
        for label in LABELS:
            with self.subTest(job=label):
                self.assertNotIn(job_pid(label), (0, before[label]))

    def test_uninstall_removes_everything_but_the_record(self):
        self.assertEqual(self.install("--from", self.standins("v1"), "--config",
                                      self.config()).returncode, 0)
        os.makedirs("/usr/local/norvale/compliance", exist_ok=True)
        with open("/usr/local/norvale/compliance/events.log", "w") as f:
            f.write("{}\n")
        for service in ("Wi-Fi", "Ethernet"):
            run(["/usr/sbin/networksetup", "-setdnsservers", service, "127.0.0.1"])
        run(["/usr/sbin/networksetup", "-setdnsservers", "Ethernet", "10.0.0.53"])

        res = run(["/bin/sh", UNINSTALL])
        self.assertEqual(res.returncode, 0, res.stdout)
        for live, _, _ in PROTECTED:
            self.assertFalse(os.path.exists(live), live)
        self.assertFalse(os.path.exists("/usr/local/norvale/sealed"))
        self.assertEqual(run(["/bin/launchctl", "list"]).stdout.count("com.norvale"), 0)
        self.assertNotIn("sleep 1000", run(["/bin/ps", "ax", "-o", "args"]).stdout)
        # DNS that pointed at the bridge goes back to DHCP; other settings stay.
        self.assertIn("aren't any", run(["/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"]).stdout)
        self.assertEqual(run(["/usr/sbin/networksetup", "-getdnsservers", "Ethernet"]).stdout.strip(),
                         "10.0.0.53")
        self.assertTrue(os.path.exists("/usr/local/norvale/compliance/events.log"))

        res = run(["/bin/sh", UNINSTALL, "--purge"])
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertFalse(os.path.exists("/usr/local/norvale/compliance/events.log"))


if __name__ == "__main__":
    if "SIM_STATE" not in os.environ:
        raise SystemExit("runs inside the simulated Mac: sim/run -- %s" % __file__)
    unittest.main(verbosity=2)
