"""The bridge against upstreams that fail the way real networks and servers
do: a connection whose path silently dies, an HTTP/1.1-only server that
answers after the time limit, one that resets every stream, and a burst of
queries far beyond the requests allowed in flight. Each runs against the
real test DoH server while a client keeps asking."""

import os
import select
import socket
import ssl
import threading
import time
import unittest

import dns.exception
import dns.message
import dns.rcode

from bridgelib import WAIT, Bridge, DoHServer, TempDir, doh_config, query, udp, wait_for


class FreezingProxy:
    """A TCP relay in front of the DoH server. freeze() makes every
    connection open at that moment go silent both ways, as when the network
    under a connection dies without a word (sleep and wake, a new Wi-Fi
    network, a NAT that forgot the mapping); connections made afterwards are
    relayed normally."""

    def __init__(self, listen_addr, port, target_addr):
        self.target = (target_addr, port)
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((listen_addr, port))
        self.lsock.listen(64)
        self.lock = threading.Lock()
        self.conns = []  # [client, upstream, frozen]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            u = socket.create_connection(self.target)
            entry = [c, u, False]
            with self.lock:
                self.conns.append(entry)
            threading.Thread(target=self._relay, args=(entry,), daemon=True).start()

    def _relay(self, entry):
        c, u, _ = entry
        peer = {c: u, u: c}
        try:
            while not self.stopping:
                ready, _, _ = select.select([c, u], [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        if not entry[2]:
                            return
                        continue
                    if not entry[2]:
                        peer[s].sendall(data)
                    # Frozen: what arrives is dropped, nothing is answered.
        except OSError:
            pass
        finally:
            if not entry[2]:
                c.close()
                u.close()

    def freeze(self):
        with self.lock:
            for e in self.conns:
                e[2] = True

    def stop(self):
        self.stopping = True
        self.lsock.close()


def ask_steadily(names, interval, timeout=WAIT):
    """Asks for each name in turn, `interval` seconds apart, each from its
    own thread; returns [(name, response or exception, seconds taken)]."""
    out = []
    lock = threading.Lock()

    def ask(name):
        q = query(name, "A")
        start = time.monotonic()
        try:
            r = udp(q, timeout=timeout)
        except (dns.exception.DNSException, OSError) as e:  # a wrong or missing answer
            r = e
        with lock:
            out.append((name, r, time.monotonic() - start))

    threads = []
    for n in names:
        t = threading.Thread(target=ask, args=(n,))
        t.start()
        threads.append(t)
        time.sleep(interval)
    for t in threads:
        t.join(WAIT + timeout)
    return out


class BrokenH2Server:
    """A TLS server that offers HTTP/2 and breaks it: after the client's
    first request it sends a DATA frame on stream 0, a connection error."""

    def __init__(self, certdir):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certdir, "cert.pem"), os.path.join(certdir, "key.pem"))
        ctx.set_alpn_protocols(["h2"])
        self.ctx = ctx
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.2", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, raw):
        try:
            c = self.ctx.wrap_socket(raw, server_side=True)
            c.settimeout(WAIT)
            c.sendall(bytes.fromhex("000000040000000000"))  # empty SETTINGS
            got = b""
            # Read until a HEADERS frame (type 1) has come after the preface.
            while True:
                data = c.recv(65536)
                if not data:
                    return
                got += data
                at = 24  # the client's connection preface
                headers = False
                while at + 9 <= len(got):
                    length = int.from_bytes(got[at:at + 3], "big")
                    headers = headers or got[at + 3] == 1
                    at += 9 + length
                if headers:
                    break
            c.sendall(bytes.fromhex("000004000000000000") + b"zzzz")
            while c.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def stop(self):
        self.lsock.close()


def open_connections(doh):
    closed = {e["id"] for e in doh.events("close")}
    return [c for c in doh.connections() if c["id"] not in closed]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class UpstreamFaults(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.cleanup = []

    def tearDown(self):
        for fn in reversed(self.cleanup):
            fn()

    def server(self, **kw):
        s = DoHServer(self.tmp, **kw)
        self.cleanup.append(s.stop)
        return s

    def bridge(self, config, **kw):
        b = Bridge(self.tmp, config, **kw)
        self.cleanup.append(b.stop)
        return b

    def test_silently_dead_connection_is_replaced(self):
        doh = self.server(listen="127.0.0.1:0")
        proxy = FreezingProxy("127.0.0.2", doh.port, "127.0.0.1")
        self.cleanup.append(proxy.stop)
        b = self.bridge(doh_config(doh, bootstrap="127.0.0.2"))
        self.assertEqual(udp(query("warm.example", "A")).rcode(), dns.rcode.NOERROR)
        self.assertEqual(len(doh.connections()), 1)
        # 15 queries a second for 6 seconds; the path dies after the first.
        timer = threading.Timer(1.0, proxy.freeze)
        timer.start()
        got = ask_steadily(["q%d.example" % i for i in range(90)], 1 / 15)
        timer.join()
        self.assertEqual(len(got), 90)
        failed = [(n, r) for n, r, _ in got
                  if isinstance(r, Exception) or r.rcode() != dns.rcode.NOERROR]
        self.assertEqual(failed, [], "queries failed because the connection died")
        slowest = max(t for _, _, t in got)
        print("slowest answer across the dead connection: %.2f s" % slowest)
        # New queries went to a new connection.
        self.assertGreaterEqual(len(doh.connections()), 2)
        b.wait_log("no answer to a PING")

    def test_http1_answers_after_the_time_limit_are_never_crossed(self):
        doh = self.server(http1=True)
        b = self.bridge(doh_config(doh))
        self.assertEqual(udp(query("warm.example", "A")).rcode(), dns.rcode.NOERROR)
        # One query in four is answered after 9 s, past the 8-s limit; the
        # others at once. Every answer must be for its own question.
        names = [("slow.c%d.example" if i % 4 == 0 else "n%d.example") % i for i in range(120)]
        got = ask_steadily(names, 1 / 20, timeout=WAIT)
        self.assertEqual(len(got), len(names))
        for name, r, _ in got:
            self.assertNotIsInstance(r, Exception, "%s: %r" % (name, r))
            self.assertEqual(r.question[0].name.to_text(), name + ".")
            want = dns.rcode.SERVFAIL if name.startswith("slow.") else dns.rcode.NOERROR
            self.assertEqual(r.rcode(), want, name)
        log = b.log()
        self.assertNotIn("another question", log)
        self.assertIn("timed out after 8s", log)
        self.assertNotIn("(nil)", log)

    def test_http1_requests_queued_behind_stalled_connections_end_at_their_deadline(self):
        doh = self.server(http1=True)
        b = self.bridge(doh_config(doh))
        self.assertEqual(udp(query("warm.example", "A")).rcode(), dns.rcode.NOERROR)
        # More late answers than the bridge keeps HTTP/1.1 connections, then
        # more queries: those that wait for a connection end by their own
        # 8-second deadline (answered or SERVFAIL), never 8 seconds after a
        # stalled connection frees. The client gives each 11 seconds.
        stalled = ask_in_background(["slow.s%d.example" % i for i in range(40)], timeout=11)
        wait_for(lambda: len(doh.requests()) >= 33, what="stalled requests upstream")
        got = ask_steadily(["behind%d.example" % i for i in range(10)], 0.05, timeout=11)
        for name, r, took in got + stalled.join():
            self.assertNotIsInstance(r, Exception, "%s: no answer within 11 s" % name)
            if name.startswith("slow."):
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL, name)
        print("slowest answer behind stalled connections: %.2f s" % max(t for _, _, t in got))
        log = b.log()
        self.assertIn("timed out after 8s", log)
        self.assertNotIn("(nil)", log)
        # Once the stalled connections are gone, queries are answered again.
        self.assertEqual(udp(query("after.example", "A")).rcode(), dns.rcode.NOERROR)

    def test_streams_reset_by_the_upstream_leak_no_connections(self):
        doh = self.server()
        b = self.bridge(doh_config(doh))
        self.assertEqual(udp(query("warm.example", "A")).rcode(), dns.rcode.NOERROR)
        fds_before = fd_count(b.proc.pid)
        for code in ("rst0", "rst7", "rst8"):
            with self.subTest(code=code):
                got = ask_steadily(["%s.r%d.example" % (code, i) for i in range(60)], 1 / 20)
                self.assertTrue(all(not isinstance(r, Exception) and
                                    r.rcode() == dns.rcode.SERVFAIL for _, r, _ in got))
                self.assertLessEqual(len(open_connections(doh)), 4)
                self.assertLessEqual(fd_count(b.proc.pid), fds_before + 4)
                # The upstream is healthy for other names: answered at once.
                self.assertEqual(udp(query("fine.example", "A")).rcode(), dns.rcode.NOERROR)
        wait_for(lambda: len(open_connections(doh)) <= 1, what="extra connections closed")

    def test_connection_ended_by_a_protocol_error_is_logged_with_its_reason(self):
        doh = self.server()  # only for its certificate
        bad = BrokenH2Server(self.tmp.file("certs"))
        self.cleanup.append(bad.stop)
        b = self.bridge(doh_config(bad))
        # The server breaks the protocol (a DATA frame on stream 0) once the
        # request is in: the bridge ends the connection and says why.
        r = udp(query("protoerr.example", "A"))
        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        b.wait_log("closed: sent GOAWAY PROTOCOL_ERROR")
        lines = [l for l in b.log_lines() if "closed: sent GOAWAY PROTOCOL_ERROR" in l]
        self.assertIn("DATA", lines[0])
        # The unanswered request went out once more, on a new connection.
        self.assertGreaterEqual(bad.connections, 2)
        del doh

    def test_burst_beyond_the_in_flight_bound_is_queued_not_failed(self):
        doh = self.server()
        b = self.bridge(doh_config(doh))
        self.assertEqual(udp(query("warm.example", "A")).rcode(), dns.rcode.NOERROR)
        n = 2000
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.settimeout(WAIT)
        ids = {}
        for i in range(n):
            q = query("burst%d.example" % i, "A")
            ids[q.id] = q
            s.sendto(q.to_wire(), ("127.0.0.1", 53))
        rcodes = {}
        while len(rcodes) < n:
            r = dns.message.from_wire(s.recvfrom(4096)[0])
            rcodes[(r.id, r.question[0].name.to_text())] = r.rcode()
        s.close()
        servfail = [k for k, v in rcodes.items() if v != dns.rcode.NOERROR]
        self.assertEqual(servfail, [])
        self.assertNotIn("in flight at limit", b.log())


class ask_in_background:
    """ask_steadily on a thread; join() returns its results."""

    def __init__(self, names, timeout=WAIT):
        self.result = []
        self.thread = threading.Thread(
            target=lambda: self.result.extend(ask_steadily(names, 0.01, timeout)))
        self.thread.start()

    def join(self):
        self.thread.join()
        return self.result


if __name__ == "__main__":
    unittest.main()
