#!/usr/bin/python3
"""Cross-checks the codec against dnspython.

dnspython builds messages of many kinds and writes them with name
compression; the codec (through wire_tool) decodes each one and encodes it
again without compression. dnspython must read the result as the same message,
and a second pass through the codec must give the same bytes. Large answers
are also squeezed to UDP limits and checked for the TC flag and for the
records kept.

Usage: crosscheck_test.py PATH_TO_WIRE_TOOL
"""

import random
import subprocess
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

RECORDS = [
    ("A", "192.0.2.1"),
    ("AAAA", "2001:db8::1"),
    ("NS", "ns1.Example.com."),
    ("CNAME", "target.example.com."),
    ("SOA", "ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300"),
    ("MX", "10 mail.example.com."),
    ("PTR", "host.example.com."),
    ("TXT", '"v=spf1 -all" "second string"'),
    ("HINFO", '"PC" "Linux"'),
    ("RP", "mbox.example.com. txt.example.com."),
    ("AFSDB", "1 afs.example.com."),
    ("RT", "5 relay.example.com."),
    ("PX", "10 map822.example.com. mapx400.example.com."),
    ("SRV", "0 5 5060 sip.example.com."),
    ("NAPTR", '100 10 "u" "E2U+sip" "!^.*$!sip:info@example.com!" .'),
    ("CAA", '0 issue "ca.example.net"'),
    ("DS", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE4D64F8A9B7F1F2B8A5D3C1E4"),
    ("SSHFP", "1 1 123456789abcdef67890123456789abcdef67890"),
    ("DNAME", "other.example.net."),
    ("KX", "10 kx.example.com."),
    ("NSEC", "next.example.com. A MX RRSIG NSEC"),
    ("HTTPS", '1 . alpn="h2,h3" ipv4hint="192.0.2.1"'),
    ("SVCB", "1 svc.example.com. port=8443"),
    ("URI", '10 1 "https://www.example.com/"'),
    ("TYPE65280", r"\# 6 c00c01020304"),
]


def owner(rng):
    labels = ["www", "Mail", "a", "b-c", "deep", "x1"]
    base = rng.choice(["example.com.", "Example.COM.", "example.net.", "test."])
    n = rng.randint(0, 3)
    return ".".join(rng.choice(labels) for _ in range(n)) + ("." if n else "") + base


def random_message(rng, i):
    qname = owner(rng)
    qtype = rng.choice(["A", "AAAA", "MX", "TXT", "HTTPS", "NS", "SRV"])
    use_edns = rng.random() < 0.6
    q = dns.message.make_query(
        qname,
        qtype,
        use_edns=0 if use_edns else False,
        payload=rng.choice([512, 1232, 4096]) if use_edns else None,
        want_dnssec=use_edns and rng.random() < 0.3,
        options=[dns.edns.ECSOption("192.0.2.0", 24)] if use_edns and rng.random() < 0.3 else None,
    )
    q.id = rng.randint(0, 65535)
    if i % 3 == 0:
        return q
    r = dns.message.make_response(q)
    r.flags |= rng.choice([0, dns.flags.AA, dns.flags.AD, dns.flags.AA | dns.flags.AD])
    r.set_rcode(rng.choice([dns.rcode.NOERROR, dns.rcode.NXDOMAIN, dns.rcode.SERVFAIL, dns.rcode.BADVERS])
                if use_edns else rng.choice([dns.rcode.NOERROR, dns.rcode.NXDOMAIN]))
    for section in (r.answer, r.authority, r.additional):
        for _ in range(rng.randint(0, 4)):
            rtype, text = rng.choice(RECORDS)
            name = rng.choice([qname, owner(rng)])
            rs = dns.rrset.from_text(name, rng.randint(0, 86400), "IN", rtype, text)
            section.append(rs)
    return r


def big_answer(n, edns):
    q = dns.message.make_query("big.example.com.", "A", use_edns=0 if edns else False, payload=1232 if edns else None)
    r = dns.message.make_response(q)
    rs = dns.rrset.from_text("big.example.com.", 60, "IN", "A", *[f"10.0.{i // 256}.{i % 256}" for i in range(n)])
    r.answer.append(rs)
    r.authority.append(dns.rrset.from_text("example.com.", 60, "IN", "NS", "ns.example.com."))
    return r


class Tool:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = self.p.stdout.readline().rstrip("\n")
        status, _, rest = out.partition(" ")
        return status, rest

    def close(self):
        self.p.stdin.close()
        return self.p.wait()


def main():
    tool = Tool(sys.argv[1])
    rng = random.Random(20240501)
    failures = 0
    checked = 0

    def fail(what, *details):
        nonlocal failures
        failures += 1
        print("FAIL:", what, *details)

    for i in range(600):
        msg = random_message(rng, i)
        wire = msg.to_wire(max_size=65535)
        status, out = tool.ask("rt " + wire.hex())
        if status != "ok":
            fail(f"message {i} did not decode", out, msg.to_text())
            continue
        ours = bytes.fromhex(out)
        try:
            back = dns.message.from_wire(ours)
        except Exception as e:  # noqa: BLE001 - any parse failure is a finding
            fail(f"message {i}: dnspython rejects the re-encoding: {e!r}")
            continue
        orig = dns.message.from_wire(wire)
        if back.to_text() != orig.to_text() or back != orig:
            fail(f"message {i} differs", "\n" + orig.to_text(), "\n---\n" + back.to_text())
        status, again = tool.ask("rt " + out)
        if status != "ok" or again != out:
            fail(f"message {i}: second pass changed the bytes")
        checked += 1

    # The presentation form of names agrees with dnspython's.
    for text in ["www.example.com.", "WwW.ExAmple.", "a\\.b.example.", "sp\\032ace.test.", "."]:
        q = dns.message.make_query(dns.name.from_text(text), "A")
        status, out = tool.ask("text " + q.to_wire().hex())
        want = dns.name.from_text(text).to_text()
        if status != "ok" or out != want:
            fail(f"name {text!r}: codec prints {out!r}, dnspython {want!r}")
        checked += 1

    # Squeezing answers into UDP limits.
    for n, edns, limit in [(10, False, 512), (40, False, 512), (40, True, 512), (100, True, 1232), (20, True, 1232)]:
        r = big_answer(n, edns)
        sent = r.to_wire(max_size=65535)  # dnspython shuffles records: keep this order
        status, out = tool.ask(f"udp {limit} " + sent.hex())
        if status != "ok":
            fail(f"udp {n}/{limit}: {out}")
            continue
        ours = bytes.fromhex(out)
        got = dns.message.from_wire(ours)
        if len(ours) > limit:
            fail(f"udp {n}/{limit}: {len(ours)} bytes")
        uncompressed_fits = n * 31 + 12 + 21 + 39 + (11 if edns else 0) <= limit
        if bool(got.flags & dns.flags.TC) == uncompressed_fits:
            fail(f"udp {n}/{limit}: TC is {bool(got.flags & dns.flags.TC)}")
        if got.question != r.question:
            fail(f"udp {n}/{limit}: question lost")
        if (got.edns >= 0) != edns:
            fail(f"udp {n}/{limit}: OPT record kept={got.edns >= 0}, query had one={edns}")
        kept = {rd.to_text() for rs in got.answer for rd in rs}
        full = [rd.to_text() for rd in dns.message.from_wire(sent).answer[0]]
        if kept != set(full[: len(kept)]):
            fail(f"udp {n}/{limit}: kept answers are not the first ones", sorted(kept), full[: len(kept)])
        checked += 1

    if tool.close() != 0:
        fail("wire tool exited badly")
    print(f"{checked} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
