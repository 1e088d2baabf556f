"""The test helper installs the suite the way the end-to-end tests need it.

Runs inside the simulated Mac: sim/run -- /usr/bin/python3 sim/tests/simlib_test.py
Stand-in programs (shell scripts that wait) take the place of the built ones.
"""

import http.server
import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest

import simlib as sim

CONFIG = {"NORVALE_DOH_URL": "https://doh.test/dns-query", "NORVALE_DEVICE_UUID": "dev-1"}


def stand_in_build():
    d = tempfile.mkdtemp(prefix="build-", dir=sim.state_dir())
    for name in sim.PROGRAMS:
        os.makedirs(os.path.join(d, "cmd", name))
        p = os.path.join(d, "cmd", name, name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\n# %s\nsleep 1000\n" % name)
        os.chmod(p, 0o755)
    return d


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Install(unittest.TestCase):
    def check_files(self):
        live = dict(sim.PROGRAMS)
        live.update({label + ".plist": os.path.join(sim.DAEMONS_DIR, label + ".plist")
                     for label in sim.JOBS})
        live["com.norvale.pf"] = sim.ANCHOR_FILE
        live["config"] = sim.PREFIX + "/config"
        for sealed_name, path in live.items():
            with self.subTest(path=path):
                mode = stat.S_IMODE(os.stat(path).st_mode)
                want = 0o600 if sealed_name == "config" else (
                    0o755 if sealed_name in sim.PROGRAMS else 0o644)
                self.assertEqual(oct(mode), oct(want))
                self.assertEqual(read(path), read(os.path.join(sim.SEALED, sealed_name)))
        self.assertIn(b"NORVALE_DOH_URL=https://doh.test/dns-query",
                      read(sim.PREFIX + "/config"))

    def test_install_files_then_start_jobs(self):
        sim.install_files(stand_in_build(), CONFIG)
        self.check_files()
        self.assertEqual(sim.calls(), [], "installing files runs no tool")
        sim.start_jobs()
        for label, program in sim.JOBS.items():
            with self.subTest(label=label):
                pid = sim.wait_for(lambda: sim.job_pid(label), what=label)
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    self.assertIn(sim.PROGRAMS[program].encode(), f.read())
        sim.start_jobs()  # loaded jobs are left alone
        self.assertTrue(all(sim.job(l)["runs"] == 1 for l in sim.JOBS))
        for label in sim.JOBS:
            sim.bootout(label)

    def test_install_script(self):
        if not os.path.isfile(os.path.join(sim.INSTALL_DIR, "install.sh")):
            self.skipTest("no install/install.sh")
        out = sim.install(stand_in_build(), CONFIG)
        self.check_files()
        for label in sim.JOBS:
            with self.subTest(label=label):
                self.assertIn(label, out)
                sim.wait_for(lambda: sim.job(label)["running"], what=label)
        self.assertTrue(any("<doh_servers>" in r and "block" in r for r in sim.pf_rules()))
        self.assertTrue(sim.pf_enabled())


class State(unittest.TestCase):
    def test_set_services_forms(self):
        cases = [
            (["Wi-Fi"], [("Wi-Fi", True, [])]),
            ([("Wi-Fi", False)], [("Wi-Fi", False, [])]),
            ([("USB LAN", True, ["192.168.1.1"]), "Ethernet"],
             [("USB LAN", True, ["192.168.1.1"]), ("Ethernet", True, [])]),
            ([], []),
        ]
        for entries, want in cases:
            with self.subTest(entries=entries):
                sim.set_services(entries)
                self.assertEqual([(s["name"], s["enabled"], s["dns"]) for s in sim.services()],
                                 want)
                out = subprocess.run(["/usr/sbin/networksetup", "-listallnetworkservices"],
                                     stdout=subprocess.PIPE, text=True).stdout
                self.assertEqual(out.split("\n")[1:-1],
                                 [("" if e else "*") + n for n, e, _ in want])


class Certificates(unittest.TestCase):
    def test_servers_with_mkcert_certificates_are_trusted(self):
        d = tempfile.mkdtemp(prefix="tls-", dir=sim.state_dir())
        cert, key = sim.mkcert(d, "doh.test", "127.0.0.1")
        with open("/etc/hosts", "a") as f:  # /etc is private to the sim
            f.write("127.0.0.1 doh.test\n")
        srv = http.server.HTTPServer(("127.0.0.1", sim.free_port()),
                                     http.server.SimpleHTTPRequestHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        port = srv.server_address[1]
        try:
            cases = [("https://doh.test:%d/" % port, 0), ("https://127.0.0.1:%d/" % port, 0),
                     ("https://localhost:%d/" % port, 60)]  # not a name on the certificate
            curl = shutil.which("curl")
            for url, want in cases:
                with self.subTest(url=url):
                    if curl:
                        res = subprocess.run([curl, "-sS", "-o", "/dev/null", url],
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                             text=True, timeout=30)
                        self.assertEqual(res.returncode, want, res.stdout)
                    # The default context reads the same system bundle.
                    try:
                        with ssl.create_default_context().wrap_socket(
                                socket.create_connection(("127.0.0.1", port), 10),
                                server_hostname=url.split("//")[1].split(":")[0]):
                            verified = True
                    except ssl.SSLCertVerificationError:
                        verified = False
                    self.assertEqual(verified, want == 0)
        finally:
            srv.shutdown()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
