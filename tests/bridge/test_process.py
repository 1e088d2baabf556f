"""The bridge as a process: options, exit statuses and log lines for bad
configurations and a taken port, the pid file, orderly shutdown on SIGTERM
and SIGINT with queries in flight, and the periodic peer check."""

import os
import signal
import socket
import subprocess
import threading
import unittest

import dns.rcode

from bridgelib import (BRIDGE, PID_FILE, WAIT, Bridge, DoHServer, TempDir, check_sanitizers,
                       doh_config, query, tcp, udp, wait_for)


def run_bridge(args, timeout=WAIT):
    res = subprocess.run([BRIDGE] + args, capture_output=True, text=True, timeout=timeout)
    check_sanitizers(res.stderr)
    return res


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def listening_on_53():
    try:
        with socket.create_connection(("127.0.0.1", 53), timeout=1):
            return True
    except OSError:
        return False


class StartupFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)

    def write(self, name, text):
        path = self.tmp.file(name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_configuration_errors_end_with_status_1(self):
        cases = [
            ("missing file", None, "config error: open {path}: No such file or directory"),
            ("no URL", "NORVALE_DEVICE_UUID=x\n", "config error: NORVALE_DOH_URL is required"),
            ("bad bootstrap", "NORVALE_DOH_URL=https://d.test/q\nNORVALE_DOH_BOOTSTRAP_IP=d.test\n",
             "config error: NORVALE_DOH_BOOTSTRAP_IP must be an IP address"),
            ("wildcard listen address",
             "NORVALE_DOH_URL=https://d.test/q\nNORVALE_LISTEN_ADDR=0.0.0.0:53\n",
             'listen address error: bridge must listen on loopback, got "0.0.0.0:53"'),
            ("listen address without port",
             "NORVALE_DOH_URL=https://d.test/q\nNORVALE_LISTEN_ADDR=127.0.0.1\n",
             "listen address error: address 127.0.0.1: missing port in address"),
        ]
        for label, content, want in cases:
            with self.subTest(label):
                path = self.tmp.file("absent") if content is None else self.write(label, content)
                res = run_bridge(["-config", path])
                self.assertEqual(res.returncode, 1, res.stderr)
                lines = [l[20:] for l in res.stderr.splitlines()]
                self.assertEqual(lines, [want.format(path=path)])
                self.assertFalse(os.path.exists(PID_FILE))
                self.assertFalse(listening_on_53())

    def test_options(self):
        path = self.write("bad", "")
        cases = [
            (["-h"], 0, "path to Norvale bridge config"),
            (["-help"], 0, "/usr/local/norvale/config"),
            (["-bogus"], 2, "flag provided but not defined: -bogus"),
            (["-config"], 2, "flag needs an argument"),
            # Each spelling reaches the named file (which lacks the URL).
            (["-config", path], 1, "NORVALE_DOH_URL is required"),
            (["--config", path], 1, "NORVALE_DOH_URL is required"),
            (["-config=" + path], 1, "NORVALE_DOH_URL is required"),
            (["--config=" + path, "ignored", "-bogus"], 1, "NORVALE_DOH_URL is required"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                res = run_bridge(args)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(text, res.stderr)

    def test_taken_port_is_a_server_error_with_status_0(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("127.0.0.1", 53))
        try:
            path = self.write("ok", "NORVALE_DOH_URL=https://d.test/q\nNORVALE_DEVICE_UUID=dev-9\n")
            res = run_bridge(["-config", path])
        finally:
            blocker.close()
        self.assertEqual(res.returncode, 0, res.stderr)
        lines = [l[20:] for l in res.stderr.splitlines()]
        self.assertEqual(lines[:3], [
            "Norvale DNS bridge listening on udp://127.0.0.1:53 for device dev-9",
            "Norvale DNS bridge listening on tcp://127.0.0.1:53 for device dev-9",
            "server error: listen udp 127.0.0.1:53: bind: Address already in use",
        ])
        self.assertEqual(len(lines), 3)
        with open(PID_FILE) as f:
            self.assertRegex(f.read(), r"^[0-9]+\n$")


class Shutdown(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.doh = DoHServer(self.tmp)

    def tearDown(self):
        self.doh.stop()

    def check_queries_in_flight_are_answered(self, signo, text):
        bridge = Bridge(self.tmp, doh_config(self.doh))
        try:
            # The pid file is written after the servers start, so it may
            # still be absent (or an earlier bridge's) when queries already
            # get answered.
            wait_for(lambda: read_text(PID_FILE) == "%d\n" % bridge.proc.pid,
                     what="the bridge's pid in %s" % PID_FILE)
            results = {}

            def ask(key, send, name):
                try:
                    results[key] = send(query(name, "A"))
                except Exception as e:  # reported below
                    results[key] = e

            # An idle TCP connection must not hold the shutdown up.
            idle = socket.create_connection(("127.0.0.1", 53))
            threads = [threading.Thread(target=ask, args=("udp", udp, "gate.u.example")),
                       threading.Thread(target=ask, args=("tcp", tcp, "gate.t.example"))]
            for t in threads:
                t.start()
            wait_for(lambda: len(self.doh.requests()) == 2, what="both queries at the DoH server")
            bridge.signal(signo)
            bridge.wait_log(text)
            self.assertIsNone(bridge.proc.poll(), bridge.log())
            self.doh.release_gate()
            for t in threads:
                t.join(WAIT)
            for key in ("udp", "tcp"):
                r = results[key]
                self.assertNotIsInstance(r, Exception, key)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])
            self.assertEqual(bridge.wait(), 0)
            self.assertEqual(idle.recv(1), b"")  # closed by the bridge
            idle.close()
            self.assertEqual(self.doh.events("release")[0]["count"], 2)
            # The pid file stays.
            self.assertTrue(os.path.exists(PID_FILE))
        finally:
            bridge.stop()

    def test_sigterm(self):
        self.check_queries_in_flight_are_answered(signal.SIGTERM, "received terminated, shutting down")

    def test_sigint(self):
        self.check_queries_in_flight_are_answered(signal.SIGINT, "received interrupt, shutting down")

    def test_sighup_is_not_caught(self):
        bridge = Bridge(self.tmp, doh_config(self.doh))
        try:
            bridge.signal(signal.SIGHUP)
            self.assertEqual(bridge.wait(), -signal.SIGHUP)
            self.assertEqual(len(bridge.log_lines()), 2)
        finally:
            bridge.stop()


class PeerCheck(unittest.TestCase):
    def test_watchdog_then_repair_daemon(self):
        tmp = TempDir()
        doh = DoHServer(tmp)
        bridge = Bridge(tmp, doh_config(doh))
        try:
            # No property lists are installed in this Mac, so each check
            # reports both as missing, the watchdog first.
            bridge.wait_log("daemon plist missing for com.norvale.repair")
            lines = [l for l in bridge.log_lines() if "daemon plist missing" in l]
            self.assertEqual(lines[:2], [
                "daemon plist missing for com.norvale.watchdog at "
                "/Library/LaunchDaemons/com.norvale.watchdog.plist",
                "daemon plist missing for com.norvale.repair at "
                "/Library/LaunchDaemons/com.norvale.repair.plist",
            ])
            # Queries are answered while the check runs beside them.
            self.assertEqual(udp(query("peer.example", "A")).rcode(), dns.rcode.NOERROR)
            bridge.signal(signal.SIGTERM)
            self.assertEqual(bridge.wait(), 0)
        finally:
            bridge.stop()
            doh.stop()


if __name__ == "__main__":
    unittest.main()
