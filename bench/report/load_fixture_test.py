"""The load generator against the test reporting server: what it uploads is
a valid chain per device (the ledger tool verifies every device's events,
rebuilt from the exact request bodies), what it reports matches what the
server stored, and a refused or short-acknowledged upload fails the run.

Run: load_fixture_test.py LOAD_BIN LEDGER_BIN REPORT_SERVER_PY
"""

import atexit
import collections
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LOAD = LEDGER = FIXTURE = None


class Fixture:
    """The test reporting server in a process of its own; with idle_timeout
    it closes a keep-alive connection that stays quiet that long."""

    def __init__(self, idle_timeout=None, script=None):
        self.dir = tempfile.mkdtemp(prefix="report-load-test-")
        atexit.register(shutil.rmtree, self.dir, True)
        if script is not None:
            with open(os.path.join(self.dir, "script.json"), "w") as f:
                json.dump(script, f)
        code = ("import sys; sys.path.insert(0, %r); import report_server as r; "
                "r.Handler.timeout = %r; sys.argv = ['report_server', '--state', %r]; r.main()"
                % (os.path.dirname(FIXTURE), idle_timeout, self.dir))
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL)
        deadline = time.time() + 20
        port_file = os.path.join(self.dir, "port")
        while not os.path.exists(port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("test reporting server did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%d" % int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def chains(self):
        """Each device's events as the raw texts it sent, in arrival order,
        and its registered public key."""
        decoder = json.JSONDecoder()
        chains = collections.defaultdict(list)
        path = os.path.join(self.dir, "bodies.log")
        if os.path.exists(path):
            with open(path) as f:
                for body in f:
                    body = body.rstrip("\n")
                    assert body.startswith('{"events":['), body[:40]
                    i = len('{"events":[')
                    while body[i] != "]":
                        event, end = decoder.raw_decode(body, i)
                        chains[event["device_uuid"]].append(body[i:end])
                        i = end + 1 if body[end] == "," else end
        keys = {}
        path = os.path.join(self.dir, "keys.jsonl")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    r = json.loads(line)
                    keys[r["device"]] = r["key"]["public_key"]
        return chains, keys


def run_load(*args, timeout=120):
    p = subprocess.run([LOAD] + list(args), capture_output=True, text=True, timeout=timeout)
    figures = {}
    for line in p.stdout.splitlines():
        name, _, value = line.partition(": ")
        figures[name] = value
    return p.returncode, figures, p.stdout + p.stderr


def verify(test, fixture, device, lines, key):
    ledger = os.path.join(fixture.dir, "ledger-" + device)
    pub = ledger + ".pub"
    with open(ledger, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(pub, "w") as f:
        f.write(key + "\n")
    p = subprocess.run([LEDGER, "verify", "--pub", pub, ledger], capture_output=True, text=True)
    test.assertEqual(p.returncode, 0, "%s: %s" % (device, p.stdout[-2000:]))
    test.assertIn("events=%d violations=0" % len(lines), p.stdout)


class LoadAgainstFixture(unittest.TestCase):
    def fixture(self, **kw):
        f = Fixture(**kw)
        self.addCleanup(f.stop)
        return f

    def test_back_to_back_uploads_are_valid_chains(self):
        fx = self.fixture()
        rc, fig, out = run_load("run", "--api", fx.url, "--devices", "6", "--batch", "7",
                                "--batches", "4", "--threads", "2",
                                "--server-pid", str(fx.proc.pid))
        self.assertEqual(rc, 0, out)
        self.assertEqual(fig["load.verified_events"], "168", out)
        self.assertEqual(fig["load.uploads"], "24", out)
        self.assertEqual(fig["load.keys_registered"], "6", out)
        self.assertIn("server.rss_mib", fig, out)
        self.assertGreater(float(fig["ed25519_verify_per_s_single_core"]), 0, out)
        chains, keys = fx.chains()
        self.assertEqual(len(chains), 6)
        kinds = collections.Counter()
        for device, lines in chains.items():
            self.assertEqual([json.loads(l)["sequence"] for l in lines], list(range(1, 29)))
            kinds.update(json.loads(l)["type"] for l in lines)
            verify(self, fx, device, lines, keys[device])
        self.assertEqual(kinds["startup"], 6)
        self.assertEqual(kinds["dns_repaired"], 6)
        self.assertEqual(kinds["heartbeat"], 6 * 26)

    def test_paced_uploads_survive_idle_connections_being_closed(self):
        # The server drops connections idle for 0.3 s; devices upload once a
        # second, so every upload after a device's first finds its connection
        # closed and must go out again on a new one, not count as an error.
        fx = self.fixture(idle_timeout=0.3)
        rc, fig, out = run_load("run", "--api", fx.url, "--devices", "3", "--batch", "1",
                                "--interval", "1", "--duration", "3.9")
        self.assertEqual(rc, 0, out)
        self.assertEqual(fig["load.errors"], "0", out)
        self.assertEqual(fig["load.uploads"], "12", out)
        self.assertGreaterEqual(int(fig["load.connections_opened"]), 9, out)
        chains, keys = fx.chains()
        for device, lines in chains.items():
            self.assertEqual(len(lines), 4)
            verify(self, fx, device, lines, keys[device])

    def test_fill_makes_a_fleet_and_a_long_lived_device(self):
        fx = self.fixture()
        rc, fig, out = run_load("fill", "--api", fx.url, "--devices", "12",
                                "--long-events", "450", "--workers", "4", "--threads", "3")
        self.assertEqual(rc, 0, out)
        self.assertEqual(fig["fleet.keys_registered"], "12", out)
        # startup and heartbeat each, plus a repair on devices 0 and 10
        self.assertEqual(fig["fleet.verified_events"], "26", out)
        self.assertEqual(fig["long_device.verified_events"], "450", out)
        chains, keys = fx.chains()
        self.assertEqual(len(chains), 13)
        long_id = fig["long_device.id"]
        for device, lines in chains.items():
            verify(self, fx, device, lines, keys[device])
        times = [datetime.datetime.strptime(json.loads(l)["created_at"], "%Y-%m-%dT%H:%M:%SZ")
                 for l in chains[long_id]]
        steps = {(b - a).total_seconds() for a, b in zip(times, times[1:])}
        self.assertEqual(steps, {30.0})
        age = datetime.datetime.utcnow() - times[-1]
        self.assertLess(abs(age.total_seconds()), 120)

    def test_refused_or_short_uploads_fail_the_run(self):
        # A device never sends past an upload that was not acknowledged in
        # full: the server must not see a gap the device made itself.
        cases = [
            ("server error", [{"match": "events", "status": 500, "body": "storage down"}],
             {"load.errors": "1", "load.verified_events": "0"}, "storage down", []),
            ("short acknowledgement", [{"match": "events", "accepted": 3}],
             {"load.short_acknowledgements": "1", "load.verified_events": "3"}, None,
             [1, 2, 3, 4, 5]),
            ("key refused", [{"match": "key", "status": 409}],
             {"load.keys_registered": "0", "load.uploads": "0"}, "409", []),
        ]
        for name, script, expect, text, stored in cases:
            with self.subTest(name):
                fx = self.fixture(script=script)
                rc, fig, out = run_load("run", "--api", fx.url, "--devices", "1", "--batch", "5",
                                        "--batches", "2")
                self.assertEqual(rc, 1, out)
                for k, v in expect.items():
                    self.assertEqual(fig.get(k), v, out)
                if text:
                    self.assertIn(text, fig.get("load.first_error", ""), out)
                chains, _ = fx.chains()
                got = [json.loads(l)["sequence"] for c in chains.values() for l in c]
                self.assertEqual(got, stored, out)

    def test_busy_server_gets_the_same_request_again(self):
        fx = self.fixture(script=[{"match": "key", "status": 503, "body": "busy"},
                                  {"match": "events", "status": 503, "body": "busy"},
                                  {"match": "events", "status": 429, "body": "slow down"}])
        rc, fig, out = run_load("run", "--api", fx.url, "--devices", "1", "--batch", "5",
                                "--batches", "2")
        self.assertEqual(rc, 0, out)
        self.assertEqual(fig["load.retries"], "3", out)
        self.assertEqual(fig["load.verified_events"], "10", out)
        chains, keys = fx.chains()
        for device, lines in chains.items():
            self.assertEqual([json.loads(l)["sequence"] for l in lines], list(range(1, 11)))
            verify(self, fx, device, lines, keys[device])

    def test_paced_device_sends_again_what_was_not_acknowledged(self):
        # The first upload fails for good; the next one carries its events
        # again in front of the new ones, as the suite's uploader does.
        fx = self.fixture(script=[{"match": "events", "status": 500, "body": "storage down"}])
        rc, fig, out = run_load("run", "--api", fx.url, "--devices", "1", "--batch", "2",
                                "--interval", "0.5", "--duration", "1.9")
        self.assertEqual(rc, 1, out)
        self.assertEqual(fig["load.errors"], "1", out)
        self.assertEqual(fig["load.verified_events"], "8", out)
        chains, keys = fx.chains()
        (device, lines), = chains.items()
        self.assertEqual([json.loads(l)["sequence"] for l in lines], list(range(1, 9)))
        verify(self, fx, device, lines, keys[device])


if __name__ == "__main__":
    LOAD, LEDGER, FIXTURE = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
