"""The DoH client as the upstream sees it: one multiplexed HTTP/2
connection for concurrent queries (also beyond the server's stream limit),
requests cut off with their connection sent again once, the bootstrap
address (TLS name and Host staying the URL's), redirects, no proxy whatever
the environment says, HTTP/1.1-only servers, certificates that must be
refused, the time limit, and the bound on requests in flight."""

import os
import socket
import subprocess
import threading
import time
import unittest

import dns.rcode

from bridgelib import WAIT, Bridge, DoHServer, TempDir, doh_config, query, udp, wait_for


def local(conn):
    addr = conn["local"]
    return addr[7:] if addr.startswith("::ffff:") else addr


def answers(r):
    return [rr.to_text() for rr in r.answer[0]] if r.answer else []


class DoHClient(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.servers = []
        self.bridges = []

    def tearDown(self):
        for b in self.bridges:
            b.stop()
        for s in self.servers:
            s.stop()

    def server(self, **kw):
        s = DoHServer(self.tmp, **kw)
        self.servers.append(s)
        return s

    def bridge(self, config, **kw):
        b = Bridge(self.tmp, config, **kw)
        self.bridges.append(b)
        return b

    def ask_all(self, names):
        """Asks for every name at once, each from its own thread; {name: answer}."""
        results = {}
        lock = threading.Lock()

        def ask(name):
            r = udp(query(name, "A"))
            with lock:
                results[name] = r

        threads = [threading.Thread(target=ask, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        return results

    def test_concurrent_queries_share_one_http2_connection(self):
        doh = self.server()
        self.bridge(doh_config(doh))
        results = list(self.ask_all(["hold.q%d.example" % i for i in range(40)]).values())
        self.assertEqual(len(results), 40)
        self.assertTrue(all(answers(r) == ["192.0.2.1"] for r in results))
        conns = doh.connections()
        self.assertEqual(len(conns), 1, conns)
        self.assertEqual(conns[0]["alpn"], "h2")
        reqs = doh.requests()
        self.assertEqual(len(reqs), 40)
        self.assertEqual({r["conn"] for r in reqs}, {conns[0]["id"]})

    def test_queries_beyond_the_servers_stream_limit_wait_on_the_same_connection(self):
        doh = self.server(max_streams=4)
        self.bridge(doh_config(doh))
        names = ["hold.m%d.example" % i for i in range(40)]
        results = self.ask_all(names)
        self.assertEqual(sorted(results), sorted(names))
        self.assertTrue(all(answers(r) == ["192.0.2.1"] for r in results.values()))
        self.assertEqual(len(doh.connections()), 1)
        self.assertEqual(len(doh.requests()), 40)

    def test_requests_cut_off_with_their_connection_are_sent_again_once(self):
        doh = self.server()
        b = self.bridge(doh_config(doh))
        # Warm up, so that all of the following share one connection.
        self.assertEqual(answers(udp(query("warm.example", "A"))), ["192.0.2.1"])
        names = ["hold.c%d.example" % i for i in range(5)] + ["dropconn.example"]
        results = self.ask_all(names)
        self.assertEqual(sorted(results), sorted(names))
        # The server closed the connection with six requests unanswered: all
        # six went out again on a new connection and were answered there.
        for name, r in results.items():
            self.assertEqual(r.rcode(), dns.rcode.NOERROR, name)
            self.assertEqual(answers(r), ["192.0.2.1"], name)
        conns = doh.connections()
        self.assertEqual(len(conns), 2)
        for name in names:
            sent = [r["conn"] for r in doh.requests(name)]
            self.assertEqual(sent, [conns[0]["id"], conns[1]["id"]], name)
        self.assertFalse([l for l in b.log_lines() if "forward error" in l])

    def test_bootstrap_address_keeps_the_url_host_for_tls_and_host(self):
        cases = [
            # URL host, bootstrap address, expected local address at the server
            ("dns.test", "127.0.0.2", "127.0.0.2"),
            ("DNS.Test", "127.0.0.2", "127.0.0.2"),
            ("dns.test", "::1", "::1"),
        ]
        for host, bootstrap, want_local in cases:
            with self.subTest(host=host, bootstrap=bootstrap):
                doh = self.server(listen="[::]:0")
                b = self.bridge(doh_config(doh, host=host, bootstrap=bootstrap))
                r = udp(query("boot.example", "A"))
                self.assertEqual(answers(r), ["192.0.2.1"])
                [conn] = doh.connections()
                self.assertEqual(local(conn), want_local)
                self.assertEqual(conn["servername"], "dns.test")
                [req] = doh.requests()
                self.assertEqual(req["authority"].lower(), "dns.test:%d" % doh.port)
                b.stop()

    def test_certificates_the_system_store_does_not_vouch_for_are_refused(self):
        selfsigned = self.tmp.file("selfsigned")
        os.makedirs(selfsigned)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=dns.test", "-addext", "subjectAltName=DNS:dns.test",
                        "-keyout", os.path.join(selfsigned, "key.pem"),
                        "-out", os.path.join(selfsigned, "cert.pem")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cases = [
            # what is wrong, server certificates, URL host, words of the log line
            ("not valid for the URL's host", None, "other.test", ["other.test", "mismatch"]),
            ("issued by no trusted authority", selfsigned, "dns.test", ["dns.test", "certificate"]),
        ]
        for what, certdir, host, words in cases:
            with self.subTest(what):
                doh = self.server(certdir=certdir)
                b = self.bridge(doh_config(doh, host=host))
                q = query("refused.example", "A")
                r = udp(q)
                self.assertEqual(r.id, q.id)
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                b.wait_log("forward error: doh request: ")
                [line] = [l for l in b.log_lines() if "forward error" in l]
                for word in words:
                    self.assertIn(word, line)
                self.assertEqual(doh.requests(), [])
                b.stop()

    def test_trust_store_from_a_bundle_beside_an_empty_certificate_directory(self):
        # Some systems keep the bundle beside a certificate directory with no
        # hashed names in it; that directory must not become the trust store.
        empty = self.tmp.file("empty-certs")
        os.makedirs(empty)
        other = self.tmp.file("other-ca")
        os.makedirs(other)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Other CA", "-keyout", os.path.join(other, "key.pem"),
                        "-out", os.path.join(other, "cert.pem")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cases = [
            # bundle named by SSL_CERT_FILE, answered
            ("/etc/ssl/certs/ca-certificates.crt", True),
            (os.path.join(other, "cert.pem"), False),
        ]
        for bundle, answered in cases:
            with self.subTest(bundle=bundle):
                doh = self.server()
                b = self.bridge(doh_config(doh), env={"SSL_CERT_DIR": empty, "SSL_CERT_FILE": bundle})
                r = udp(query("store.example", "A"))
                if answered:
                    self.assertEqual(answers(r), ["192.0.2.1"])
                    self.assertEqual(doh.connections()[0]["alpn"], "h2")
                else:
                    self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                    b.wait_log("forward error: doh request: ")
                    self.assertEqual(doh.requests(), [])
                b.stop()

    def test_redirect_to_another_host_and_back(self):
        doh = self.server()
        self.bridge(doh_config(doh))
        r = udp(query("redirect.example", "A"))
        self.assertEqual(answers(r), ["192.0.2.1"])
        reqs = doh.requests("redirect.example")
        self.assertEqual([q["authority"].split(":")[0] for q in reqs],
                         ["dns.test", "localhost", "dns.test"])
        by_id = {c["id"]: c for c in doh.connections()}
        # The other host is reached by ordinary name resolution (localhost is
        # 127.0.0.1 here), the DoH host through the bootstrap address.
        self.assertEqual([local(by_id[q["conn"]]) for q in reqs],
                         ["127.0.0.2", "127.0.0.1", "127.0.0.2"])

    def test_without_bootstrap_the_host_is_resolved_by_the_system(self):
        doh = self.server()
        self.bridge(doh_config(doh, host="localhost", bootstrap=""))
        self.assertEqual(answers(udp(query("plain.example", "A"))), ["192.0.2.1"])
        self.assertEqual(local(doh.connections()[0]), "127.0.0.1")

    def test_proxy_settings_in_the_environment_are_ignored(self):
        # Nothing listens on the proxy port; a request sent there would fail.
        proxy = "http://127.0.0.9:9"
        env = {k: proxy for k in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                   "ALL_PROXY", "all_proxy")}
        env["NO_PROXY"] = ""
        doh = self.server()
        b = self.bridge(doh_config(doh), env=env)
        self.assertEqual(answers(udp(query("proxy.example", "A"))), ["192.0.2.1"])
        self.assertNotIn("forward error", b.log())

    def test_http1_only_server(self):
        doh = self.server(http1=True)
        self.bridge(doh_config(doh))
        self.assertEqual(answers(udp(query("one.example", "A"))), ["192.0.2.1"])
        self.assertEqual(doh.requests()[0]["httpVersion"], "1.1")
        self.assertEqual(doh.connections()[0]["alpn"], "http/1.1")

    def test_http1_only_server_under_concurrent_queries(self):
        # HTTP/1.1 carries one request per connection at a time: concurrent
        # queries are spread over a pool of connections, none is stranded.
        doh = self.server(http1=True)
        self.bridge(doh_config(doh))
        self.assertEqual(answers(udp(query("first.example", "A"))), ["192.0.2.1"])
        results = list(self.ask_all(["hold.h%d.example" % i for i in range(12)]).values())
        self.assertEqual(len(results), 12)
        self.assertTrue(all(answers(r) == ["192.0.2.1"] for r in results))
        self.assertGreater(len(doh.connections()), 1)
        self.assertLessEqual(len(doh.connections()), 33)

    def test_unanswered_request_ends_in_servfail(self):
        doh = self.server()
        b = self.bridge(doh_config(doh))
        q = query("slow.example", "A")
        r = udp(q)
        self.assertEqual(r.id, q.id)
        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        b.wait_log("forward error: doh request: ")

    def test_requests_in_flight_are_bounded(self):
        # A stalled upstream: connections and requests accepted, no answers.
        doh = self.server(stall=True)
        b = self.bridge(doh_config(doh))
        bound, extra = 1024, 60
        # Fill the bound in steps the socket buffers can hold, each step from
        # its own socket and seen arriving at the upstream before the next.
        step = 64
        started = time.monotonic()
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(bound // step)]
        sent = 0
        for s in socks:
            s.settimeout(WAIT)
            for i in range(sent, sent + step):
                s.sendto(query("stall.q%d.example" % i, "A").to_wire(), ("127.0.0.1", 53))
            sent += step
            wait_for(lambda: len(doh.requests()) >= sent, what="%d requests upstream" % sent)
        # Beyond the bound: SERVFAIL at once, before any stalled one ends.
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(WAIT)
        extra_ids = set()
        for i in range(extra):
            q = query("stall.x%d.example" % i, "A")
            extra_ids.add(q.id)
            sock.sendto(q.to_wire(), ("127.0.0.1", 53))
        first = [dns.message.from_wire(sock.recvfrom(512)[0]) for _ in range(extra)]
        self.assertTrue(all(r.rcode() == dns.rcode.SERVFAIL for r in first))
        if time.monotonic() - started > 7:
            # The first stalled requests may have reached their 8-second
            # limit already and freed room; the counts below would not hold.
            self.skipTest("too slow here to keep the bound full")
        self.assertEqual({r.id for r in first} - extra_ids, set())
        self.assertEqual(len(doh.requests()), bound)
        lines = lambda: [l for l in b.log_lines() if l.startswith("doh requests in flight at limit")]
        count = lambda: sum(int(l.split("answered ")[1].split()[0]) for l in lines())
        wait_for(lambda: count() == extra, what="overload counts adding up")
        # Reported with counts, not once per query.
        self.assertLessEqual(len(lines()), 3)
        self.assertTrue(lines()[0].startswith("doh requests in flight at limit 1024: answered "))
        # The stalled requests end at their time limit, as SERVFAIL.
        rest = [dns.message.from_wire(s.recvfrom(512)[0]) for s in socks for _ in range(step)]
        self.assertTrue(all(r.rcode() == dns.rcode.SERVFAIL for r in rest))
        for s in socks + [sock]:
            s.close()


import dns.message  # noqa: E402

if __name__ == "__main__":
    unittest.main()
