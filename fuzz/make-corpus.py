#!/usr/bin/env python3
"""Writes the seed corpus of the DNS fuzz targets (fuzz/corpus/<target>/). Run it again after
changing the seeds; the files are checked in so that the unit tests replay them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def name(text):
    out = b""
    for label in text.split(".") if text else []:
        raw = label.encode("latin-1")
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def opt(size=1232, do=False):
    return b"\x00" + struct.pack("!HHIH", 41, size, 0x8000 if do else 0, 0)


def query(qname="example.com", qid=0x1234, flags=0x0100, qtype=1, an=0, ns=0, extra=b"", arcount=None, tail=b""):
    ar = arcount if arcount is not None else (1 if extra else 0)
    return struct.pack("!HHHHHH", qid, flags, 1, an, ns, ar) + name(qname) + struct.pack("!HH", qtype, 1) + extra + tail


WIRE = {
    "plain_a": query(),
    "aaaa_upper": query("WWW.Example.COM", qtype=28),
    "edns_do": query(extra=opt(4096, True)),
    "edns_small": query(extra=opt(100)),
    "opt_after_record": query(extra=b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + b"\x01\x02\x03\x04" + opt(), arcount=2),
    "ancount_1": query(an=1, extra=opt()),
    "compressed_question": query()[:12] + b"\xc0\x0c" + b"\x00\x01\x00\x01",
    "label_64": query()[:12] + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01",
    "cut_in_name": query()[:16],
    "tail_of_3": query()[:-1],
    "five_bytes": b"\x01\x02\x03\x04\x05",
    "header_only": query()[:12],
    "root": query(""),
    "high_bytes": query("\xe9t\xe9.example"),
    "dot_in_label": struct.pack("!HHHHHH", 1, 0x100, 1, 0, 0, 0) + b"\x03a.b\x00\x00\x01\x00\x01",
    "opcode_ad_cd": query(flags=0x1130),
    "arcount_lies": query(arcount=5),
    "opt_cut": query(extra=opt())[:-3],
}

RESPOND = {}
for key, msg in WIRE.items():
    RESPOND["udp_" + key] = b"\x00" + msg
    RESPOND["tcp_echo_" + key] = b"\x03" + msg
RESPOND["blocked"] = b"\x00" + query("x.blocked.example")
RESPOND["blocked_wild"] = b"\x01" + query("a.b.ads.test", extra=opt(1232, True))
RESPOND["blocked_re"] = b"\x00" + query("tracker.example.net")
RESPOND["pathological"] = b"\x02" + query("a" * 60 + "." + "a" * 60 + ".b")
RESPOND["late_echo"] = b"\xf2" + query("later.example")

def stream(*messages, cut=5, tail=b""):
    """A TCP stream seed: control byte (bit 8: stream), the piece size, then framed messages."""
    body = b"".join(struct.pack("!H", len(m)) + m for m in messages)
    return bytes([cut]) + body + tail


RESPOND["stream_three"] = b"\x09" + stream(query(qid=1), query("x.blocked.example", qid=2), query(qtype=28, qid=3))
RESPOND["stream_echo_split_prefix"] = b"\x0b" + stream(query("a.test", qid=7), query("b.test", qid=8), cut=1)
RESPOND["stream_partial_tail"] = b"\x09" + stream(query(qid=9), tail=b"\x00\x40" + query()[:20])
RESPOND["stream_zero_length"] = b"\x0b" + stream(b"", query(qid=10), b"\x01\x02\x03", cut=60)
RESPOND["stream_garbage_between"] = b"\x0d" + stream(query(extra=opt(1232, True)), WIRE["compressed_question"], WIRE["five_bytes"], cut=13)
RESPOND["stream_bypass_signal"] = b"\x09" + stream(query("use-application-dns.net", qid=11), query("mask.icloud.com", qtype=65), cut=2)
RESPOND["stream_length_only"] = b"\x09" + bytes([3]) + b"\xff"

PATTERNS = {
    "domain": b"example.com",
    "spaced_upper": b"  Example.COM  ",
    "wildcard": b"*.co.uk",
    "bad_wildcard": b"a*.example.com",
    "two_wildcards": b"*.*.example.com",
    "regex": b"re:^Ads\\.",
    "bad_regex": b"re:(",
    "lookahead": b"re:(?=tr)tracker",
    "numeric": b"10.0.0.1",
    "diff_hit": b"example.com|a.b.example.com",
    "diff_underscore": b"example.com|_dmarc.example.com",
    "diff_upper": b"Example.com|WWW.EXAMPLE.COM",
    "diff_near": b"example.com|xexample.com",
    "diff_empty_label": b"example.com|a..example.com",
    "registrable": b".a.example.co.uk.",
    "nbsp": "\u00a0example.com\u3000".encode("utf-8"),
}

for target, seeds in (("wire", WIRE), ("respond", RESPOND), ("patterns", PATTERNS)):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
