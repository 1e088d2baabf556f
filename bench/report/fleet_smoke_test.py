"""The generator's fleet mode against the real reporting server over HTTPS,
small and short: every pass acknowledged, a connection per request or one per
uploader as asked, and connections beyond the server's bound counted as
refused.

Run: fleet_smoke_test.py LOAD_BIN REPORT_BIN
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LOAD = REPORT = None


class Server:
    """norvale-report on a fresh SQLite database with a throwaway certificate."""

    def __init__(self, *flags):
        self.dir = tempfile.mkdtemp(prefix="fleet-smoke-")
        cert, key = os.path.join(self.dir, "c.pem"), os.path.join(self.dir, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.log = os.path.join(self.dir, "server.log")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [REPORT, "serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key,
                 "--db", "sqlite:" + os.path.join(self.dir, "r.db"),
                 # The generator's Macs register without enrollment secrets.
                 "--no-require-enrollment", *flags],
                stdout=log, stderr=log)
        self.port = self._port()

    def _port(self):
        # The server says its port once it listens.
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(self.log) as f:
                m = re.search(r"listening on https \(.*port (\d+)\)", f.read())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("server did not start: " + open(self.log).read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, True)


def fleet(server, *args):
    """Runs the generator; its exit status and its `name: value` lines."""
    out = subprocess.run(
        [LOAD, "fleet", "--api", "https://127.0.0.1:%d" % server.port, "--interval", "1",
         "--duration", "3", "--server-pid", str(server.proc.pid), *args],
        capture_output=True, text=True, timeout=180)
    figures = {}
    for line in out.stdout.splitlines():
        name, _, value = line.partition(": ")
        figures[name] = value
    return out.returncode, figures, out.stdout + out.stderr


def count(figures, name):
    return int(figures[name].split()[0])


class FleetSmoke(unittest.TestCase):
    def test_connection_per_request_and_kept(self):
        server = Server()
        self.addCleanup(server.stop)
        macs = 150
        cases = [
            # flags, connections dialled for `passes` passes of 2 * macs uploaders
            ([], lambda passes: passes),
            (["--keep-alive"], lambda passes: 2 * macs),
        ]
        for flags, dialled in cases:
            with self.subTest(flags=flags):
                status, f, text = fleet(server, "--macs", str(macs), "--procs", "2", *flags)
                self.assertEqual(status, 0, text)
                self.assertRegex(f["fleet.key_registration"], r"^%d in [\d.]+ s, 0 failed$" % macs)
                passes = count(f, "fleet.passes")
                # Three passes of each uploader, give or take one at the edges.
                self.assertGreaterEqual(passes, 2 * 2 * macs, text)
                self.assertEqual(count(f, "fleet.uploads"), passes, text)
                # One new event per pass, every one acknowledged by the server.
                self.assertEqual(count(f, "fleet.verified_events"), passes, text)
                self.assertEqual(count(f, "fleet.connections_opened"), dialled(passes), text)
                self.assertTrue(f["fleet.holds"].startswith(("yes", "no")), text)
                self.assertIn("server0.cpu_cores_busy", f, text)

    def test_connections_beyond_the_bound_are_refused(self):
        # 40 uploaders keeping their connections against a bound of 8: the
        # ones beyond it are reset before TLS and counted as refused.
        server = Server("--max-connections", "8")
        self.addCleanup(server.stop)
        status, f, text = fleet(server, "--macs", "20", "--keep-alive")
        self.assertEqual(status, 1, text)
        errors = f["fleet.errors"]
        total, refused = re.match(r"(\d+) \(refused (\d+), busy 0\)", errors).groups()
        self.assertGreater(int(refused), 0, text)
        self.assertEqual(total, refused, text)
        self.assertGreater(count(f, "fleet.uploads"), 0, text)


if __name__ == "__main__":
    LOAD, REPORT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
