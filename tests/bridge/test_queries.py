"""The query path as a DNS client sees it: DoH answers over UDP and TCP,
failed DoH exchanges, the server's screening of odd messages, UDP
truncation, and captive-portal names through plain resolvers."""

import socket
import struct
import subprocess
import time
import unittest

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype

from bridgelib import (WAIT, Bridge, DoHServer, FakeResolver, TempDir, doh_config, dns_param, query,
                       raw_udp_exchange, tcp, udp)


class QueryPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.doh = DoHServer(cls.tmp)
        cls.r1 = FakeResolver("127.0.0.3")
        cls.r2 = FakeResolver("127.0.0.4")
        extra = ("NORVALE_CAPTIVE_DNS=127.0.0.3, 127.0.0.4:53\n"
                 "NORVALE_CAPTIVE_DOMAINS=Portal.Example.\n")
        cls.bridge = Bridge(cls.tmp, doh_config(cls.doh, extra, path="/dns-query?zeta=1&alpha=a+b"))

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        cls.doh.stop()
        cls.r1.close()
        cls.r2.close()

    def test_answer_over_udp_and_tcp_carries_the_client_id(self):
        for send in (udp, tcp):
            with self.subTest(transport=send.__name__):
                q = query("www.example.com", "A")
                r = send(q)
                self.assertEqual(r.id, q.id)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])

    def test_request_is_an_rfc8484_get_with_sorted_parameters(self):
        q = query("wire-check.example", "AAAA", use_edns=False)
        udp(q)
        [req] = self.doh.requests("wire-check.example")
        self.assertEqual(req["method"], "GET")
        self.assertEqual(req["accept"], "application/dns-message")
        self.assertTrue(req["path"].startswith("/dns-query?alpha=a+b&dns="), req["path"])
        self.assertTrue(req["path"].endswith("&zeta=1"), req["path"])
        self.assertNotIn("=&", req["path"].replace("alpha=a+b&", ""))
        self.assertNotIn("%3D", req["path"])
        # The query as the client sent it, ID included.
        self.assertEqual(dns_param(req["path"]), q.to_wire())

    def test_edns_record_passes_both_ways(self):
        q = query("edns.example", "A", use_edns=0, payload=1400,
                  options=[dns.edns.GenericOption(65001, b"\x01\x02\x03")])
        r = udp(q)
        [req] = self.doh.requests("edns.example")
        sent = dns.message.from_wire(dns_param(req["path"]))
        self.assertEqual(sent.payload, 1400)
        self.assertEqual([o.to_wire() for o in sent.options], [b"\x01\x02\x03"])
        # The DoH server's own OPT record comes back unchanged.
        self.assertEqual(r.edns, 0)
        self.assertEqual(r.payload, 1232)

    def test_failed_doh_exchanges_give_servfail(self):
        cases = [
            ("s404.example", "forward error: DoH server returned HTTP 404"),
            ("s503.example", "forward error: DoH server returned HTTP 503"),
            ("html.example", "forward error: unpack DoH response (text/html; charset=utf-8, 64 bytes, "
                             "first bytes 3c21444f43545950452068746d6c3e3c68746d6c3e3c626f): "),
            # Only 65,535 bytes are read (after gzip is undone), which cuts the
            # message short.
            ("oversized.example", "forward error: unpack DoH response (application/dns-message, "
                                  "65535 bytes, first bytes "),
            ("gzipoversized.example", "forward error: unpack DoH response (application/dns-message, "
                                      "65535 bytes, first bytes "),
        ]
        for name, logged in cases:
            with self.subTest(name=name):
                q = query(name, "A", use_edns=False)
                q.flags |= dns.flags.CD
                r = udp(q)
                self.assertEqual(r.id, q.id)
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                self.assertTrue(r.flags & dns.flags.QR)
                self.assertTrue(r.flags & dns.flags.RD)
                self.assertTrue(r.flags & dns.flags.CD)
                self.assertFalse(r.flags & dns.flags.RA)
                self.assertEqual(r.question, q.question)
                self.assertEqual((r.answer, r.authority, r.additional, r.edns), ([], [], [], -1))
                self.bridge.wait_log(logged)

    def test_gzip_answer_is_undone(self):
        r = udp(query("gzip.example", "A"))
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])
        [req] = self.doh.requests("gzip.example")
        self.assertEqual(req["acceptEncoding"], "gzip")

    def test_udp_answer_larger_than_the_client_takes_is_truncated(self):
        cases = [
            # name, EDNS payload (None: no EDNS), expect TC
            ("large.example", None, True),
            ("large.example", 4096, False),
            ("huge.example", 4096, True),
            ("large.example", 1232, True),
        ]
        for name, payload, want_tc in cases:
            with self.subTest(name=name, payload=payload):
                if payload is None:
                    q = query(name, "TXT", use_edns=False)
                else:
                    q = query(name, "TXT", use_edns=0, payload=payload)
                r = udp(q)
                wire = r.to_wire()
                self.assertEqual(r.id, q.id)
                self.assertEqual(bool(r.flags & dns.flags.TC), want_tc)
                self.assertLessEqual(len(wire), payload or 512)
                if not want_tc:
                    self.assertEqual(len(r.answer[0]), 10)
                # Over TCP the whole answer comes.
                full = tcp(q)
                self.assertFalse(full.flags & dns.flags.TC)
                self.assertEqual(len(full.answer[0]), 10 if name == "large.example" else 40)

    def test_dig_retries_a_truncated_answer_over_tcp(self):
        out = subprocess.run(["dig", "+noedns", "+time=20", "+tries=1", "@127.0.0.1",
                              "large.example", "TXT"], capture_output=True, text=True, check=True)
        self.assertIn("Truncated, retrying in TCP mode", out.stdout)
        self.assertIn("ANSWER: 10", out.stdout)

    def test_screening_of_odd_messages(self):
        base = query("screen.example", "A", use_edns=False)
        base.id = 0x1234
        wire = bytearray(base.to_wire())

        def with_header(opcode=None, flags_or=0, qdcount=None):
            w = bytearray(wire)
            flags = struct.unpack("!H", w[2:4])[0] | flags_or
            if opcode is not None:
                flags = (flags & ~0x7800) | (opcode << 11)
            w[2:4] = struct.pack("!H", flags)
            if qdcount is not None:
                w[4:6] = struct.pack("!H", qdcount)
            return bytes(w)

        probe = query("probe.example", "A", use_edns=False)
        # Dropped messages get no reply: send one, then a normal query; the
        # first reply must be the normal query's.
        for label, dropped in [("response", with_header(flags_or=0x8000)),
                               ("short datagram", wire[:11])]:
            with self.subTest(label):
                got = dns.message.from_wire(raw_udp_exchange([bytes(dropped), probe.to_wire()]))
                self.assertEqual(got.id, probe.id)
        # Over TCP a dropped message leaves the connection open for the next.
        for label, dropped in [("response over tcp", with_header(flags_or=0x8000)),
                               ("short message over tcp", wire[:11]),
                               ("empty message over tcp", b"")]:
            with self.subTest(label):
                with socket.create_connection(("127.0.0.1", 53)) as conn:
                    conn.settimeout(WAIT)
                    conn.sendall(struct.pack("!H", len(dropped)) + bytes(dropped))
                    dns.query.send_tcp(conn, probe)
                    got, _ = dns.query.receive_tcp(conn, expiration=time.time() + WAIT)
                    self.assertEqual(got.id, probe.id)

        cases = [
            # label, datagram, rcode, opcode in the answer
            ("status opcode", with_header(opcode=2, flags_or=0x0400 | 0x0040), dns.rcode.NOTIMP, 2),
            ("two questions", with_header(qdcount=2), dns.rcode.FORMERR, 0),
            ("notify with two questions", with_header(opcode=4, qdcount=2), dns.rcode.FORMERR, 0),
            ("question cut short", bytes(wire[:-3]), dns.rcode.FORMERR, 0),
        ]
        for label, datagram, rcode, opcode in cases:
            with self.subTest(label):
                got = raw_udp_exchange([datagram])
                self.assertEqual(len(got), 12)
                rid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", got)
                self.assertEqual(rid, 0x1234)
                self.assertTrue(flags & 0x8000)            # QR
                self.assertEqual((flags >> 11) & 0xF, opcode)
                self.assertFalse(flags & 0x0400)           # AA cleared
                self.assertFalse(flags & 0x0040)           # Z cleared
                self.assertTrue(flags & 0x0100)            # RD kept
                self.assertEqual(flags & 0xF, rcode)
                self.assertEqual((qd, an, ns, ar), (0, 0, 0, 0))

    def test_tcp_connection_limits(self):
        # A connection that never sends a query is closed by the bridge.
        idle = socket.create_connection(("127.0.0.1", 53))
        idle.settimeout(WAIT)
        self.assertEqual(idle.recv(1), b"")
        idle.close()
        # At most 128 queries per connection: each is answered, then the
        # connection is closed rather than read further.
        conn = socket.create_connection(("127.0.0.1", 53))
        conn.settimeout(WAIT)
        for i in range(128):
            q = query("tcp%d.example" % i, "A", use_edns=False)
            dns.query.send_tcp(conn, q)
            r, _ = dns.query.receive_tcp(conn, expiration=time.time() + WAIT)
            self.assertEqual(r.id, q.id)
        try:
            dns.query.send_tcp(conn, query("tcp-extra.example", "A"))
            self.assertEqual(conn.recv(1), b"")
        except (ConnectionResetError, BrokenPipeError):
            pass
        conn.close()
        self.assertFalse(self.doh.requests("tcp-extra.example"))

    def test_captive_portal_names(self):
        # nx: the first resolver's NXDOMAIN is the answer; nobody else asked.
        q = query("nx.login.portal.example", "A")
        r = udp(q)
        self.assertEqual(r.id, q.id)
        self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
        self.assertIn(("udp", "nx.login.portal.example."), self.r1.seen_names())
        self.assertFalse([n for n in self.r2.seen_names() if n[1].startswith("nx.")])
        self.assertFalse(self.doh.requests("nx.login.portal.example"))

        # tc: the same resolver is asked again over TCP.
        q = query("TC.Portal.Example", "A")
        r = tcp(q)
        self.assertEqual(r.id, q.id)
        self.assertFalse(r.flags & dns.flags.TC)
        self.assertEqual([rr.to_text() for rr in r.answer[0]], ["127.0.0.3"])
        seen = [t for t, n in self.r1.seen_names() if n.lower() == "tc.portal.example."]
        self.assertEqual(seen, ["udp", "tcp"])

        # A name that only ends in the same letters goes to DoH.
        r = udp(query("myportal.example", "A"))
        self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])
        self.assertTrue(self.doh.requests("myportal.example"))
        self.assertFalse([n for _, n in self.r1.seen_names() if n.startswith("myportal")])

    def test_silent_captive_resolvers_fall_back_to_doh(self):
        q = query("silent.portal.example", "A")
        r = udp(q)
        self.assertEqual(r.id, q.id)
        self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])
        self.assertEqual([t for t, n in self.r1.seen_names() if n.startswith("silent")], ["udp"])
        self.assertEqual([t for t, n in self.r2.seen_names() if n.startswith("silent")], ["udp"])
        self.bridge.wait_log("captive portal DNS fallback failed: udp 127.0.0.4:53: ")


class NoCaptiveResolvers(unittest.TestCase):
    def test_empty_resolver_list_goes_to_doh(self):
        tmp = TempDir()
        doh = DoHServer(tmp)
        bridge = Bridge(tmp, doh_config(doh, "NORVALE_CAPTIVE_DNS=,\n"))
        try:
            r = udp(query("captive.apple.com", "A"))
            self.assertEqual([rr.to_text() for rr in r.answer[0]], ["192.0.2.1"])
            bridge.wait_log("captive portal DNS fallback failed: no captive portal resolvers configured")
        finally:
            bridge.stop()
            doh.stop()


if __name__ == "__main__":
    unittest.main()
