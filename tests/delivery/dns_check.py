#!/usr/bin/env python3
"""Feeds DNS replies made by dnslib (and broken ones) to the reply reader.

Each case is a reply to a question (name, type, id); delivery_probe builds
the same question and prints what it took from the reply.
"""
import subprocess
import sys

from dnslib import CNAME, DNSHeader, DNSRecord, DNSQuestion, MX, NS, QTYPE, RCODE, RR, SOA, A

probe = sys.argv[1]
ID = 0x4D2A


def reply(name, qtype, rrs=(), auth=(), rcode=0, id=ID, tc=0):
    r = DNSRecord(DNSHeader(id=id, qr=1, aa=1, ra=1, rcode=rcode, tc=tc), q=DNSQuestion(name, qtype))
    for rr in rrs:
        r.add_answer(rr)
    for rr in auth:
        r.add_auth(rr)
    return r.pack()


def mx(owner, pref, host):
    return RR(owner, QTYPE.MX, rdata=MX(host, pref), ttl=60)


def ns(owner, host):
    return RR(owner, QTYPE.NS, rdata=NS(host), ttl=60)


good_mx = reply("example.org", QTYPE.MX, [mx("example.org", 20, "mx2.example.org"),
                                         mx("example.org", 10, "mx1.example.org")])
# A pointer loop in the second record's exchanger: offset of that name points at itself.
loop = bytearray(good_mx)
second = loop.rfind(b"\x03mx1")
loop[second:second + 2] = bytes([0xC0 | second >> 8, second & 0xFF])

cases = [
    ("MX records, compressed, preference not compared", "example.org", QTYPE.MX, good_mx,
     "ok | mx2.example.org mx1.example.org |"),
    ("CNAME before the MX", "example.org", QTYPE.MX,
     reply("example.org", QTYPE.MX, [RR("example.org", QTYPE.CNAME, rdata=CNAME("alias.example.net")),
                                    mx("example.org", 5, "mail.example.net")]),
     "ok | mail.example.net |"),
    ("NS referral in the authority section", "sub.example.org", QTYPE.NS,
     reply("sub.example.org", QTYPE.NS, [], [ns("example.org", "a.ns.example.org"),
                                            RR("example.org", QTYPE.SOA, rdata=SOA("a.ns.example.org", "h.example.org", (1, 2, 3, 4, 5))),
                                            ns("example.org", "b.ns.example.org")]),
     "ok | | a.ns.example.org b.ns.example.org"),
    ("NS answers", "example.org", QTYPE.NS,
     reply("example.org", QTYPE.NS, [ns("example.org", "ns.example.org")]), "ok | ns.example.org |"),
    ("NXDOMAIN", "example.org", QTYPE.MX, reply("example.org", QTYPE.MX, rcode=RCODE.NXDOMAIN), "error | |"),
    ("other id", "example.org", QTYPE.MX, reply("example.org", QTYPE.MX, [mx("example.org", 1, "x.org")], id=ID + 1),
     "refused"),
    ("other question", "example.org", QTYPE.MX, reply("example.net", QTYPE.MX, [mx("example.net", 1, "x.org")]),
     "refused"),
    ("answer to an A question", "example.org", QTYPE.MX, reply("example.org", QTYPE.A, [RR("example.org", QTYPE.A, rdata=A("127.0.0.1"))]),
     "refused"),
    ("truncated inside the second record", "example.org", QTYPE.MX, good_mx[:-5], "ok | mx2.example.org |"),
    ("truncated inside the question", "example.org", QTYPE.MX, good_mx[:20], "refused"),
    ("pointer loop", "example.org", QTYPE.MX, bytes(loop), "ok | mx2.example.org |"),
    ("TC flag with the records that fit", "example.org", QTYPE.MX,
     reply("example.org", QTYPE.MX, [mx("example.org", 1, "m.example.org")], tc=1), "ok | m.example.org |"),
    ("A record among MX", "example.org", QTYPE.MX,
     reply("example.org", QTYPE.MX, [RR("example.org", QTYPE.A, rdata=A("127.0.0.2")), mx("example.org", 1, "m.example.org")]),
     "ok | m.example.org |"),
]

stdin = "".join(f"{name} {qtype} {ID} {packet.hex()}\n" for _, name, qtype, packet, _ in cases)
out = subprocess.run([probe, "dns"], input=stdin, capture_output=True, text=True, check=True).stdout.splitlines()
failures = 0
for (what, _, _, _, expect), got in zip(cases, out):
    if got.strip() != expect.strip():
        failures += 1
        print(f"FAIL {what}: got {got!r}, expected {expect!r}")
if len(out) != len(cases):
    failures += 1
    print(f"FAIL {len(out)} answers for {len(cases)} cases")
print(f"dns_check: {len(cases) - failures} of {len(cases)} replies read as expected")
sys.exit(1 if failures else 0)
