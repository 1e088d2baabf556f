#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: compressed messages from dnspython plus a
few hand-built ones with pointers inside record data. Run from anywhere:
    make_corpus.py OUTPUT_DIR
"""

import hashlib
import os
import random
import struct
import sys

import dns.message
import dns.rrset

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from crosscheck_test import random_message  # noqa: E402


def hand_built():
    def hdr(qd, an, ns, ar, flags=0x8180):
        return struct.pack("!HHHHHH", 0xABCD, flags, qd, an, ns, ar)

    q = b"\x03www\x07example\x03com\x00" + struct.pack("!HH", 1, 1)
    ptr = lambda off: struct.pack("!H", 0xC000 | off)  # noqa: E731

    def rr(owner, t, rdata):
        return owner + struct.pack("!HHIH", t, 1, 60, len(rdata)) + rdata

    out = []
    rdatas = {
        33: struct.pack("!HHH", 0, 5, 443) + b"\x03sip" + ptr(16),  # SRV
        35: struct.pack("!HH", 10, 20) + b"\x01u\x07E2U+sip\x00" + ptr(16),  # NAPTR
        24: bytes(18) + ptr(16) + b"signature",  # SIG
        26: struct.pack("!H", 1) + ptr(12) + ptr(16),  # PX
        30: ptr(16) + b"\x40\x01",  # NXT
        6: ptr(12) + b"\x05admin" + ptr(16) + bytes(20),  # SOA
        15: struct.pack("!H", 10) + b"\x04mail" + ptr(16),  # MX
        14: ptr(12) + ptr(16),  # MINFO
        17: ptr(12) + ptr(16),  # RP
    }
    for t, rd in rdatas.items():
        out.append(hdr(1, 1, 0, 0) + q + rr(ptr(12), t, rd))
    # EDNS query with a cookie option, and a pointer chain.
    opt = b"\x00" + struct.pack("!HHIH", 41, 1232, 0x8000, 12) + struct.pack("!HH", 10, 8) + b"cookie!!"
    out.append(hdr(1, 0, 0, 1, 0x0120) + q + opt)
    out.append(hdr(1, 1, 0, 0) + q + rr(b"\x01a" + ptr(12), 5, b"\x01b" + ptr(29)))
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(7)
    msgs = [random_message(rng, i).to_wire(max_size=65535) for i in range(40)]
    msgs += hand_built()
    for m in msgs:
        name = hashlib.sha1(m).hexdigest()[:16]
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(m)
    print(f"{len(msgs)} seeds in {outdir}")


if __name__ == "__main__":
    main()
