#!/usr/bin/env python3
"""One DNS query over UDP, the answer's addresses on one line (or the response code).

    dnsquery.py SERVER[#PORT] NAME [A|AAAA|TXT]     e.g. dnsquery.py 127.0.0.1 blocked.example

Exit 0 with "0.0.0.0" (addresses or TXT strings joined by blanks), "NXDOMAIN", "NOERROR"
(no records), or another response code name; exit 1 when no answer came in 5 s."""

import random
import socket
import struct
import sys

TYPES = {"A": 1, "AAAA": 28, "TXT": 16}
RCODES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}


def encode_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"


def skip_name(data, offset):
    while True:
        length = data[offset]
        if length & 0xC0 == 0xC0:
            return offset + 2
        if length == 0:
            return offset + 1
        offset += length + 1


def query(server, name, rtype="A", timeout=5.0):
    ident = random.randrange(1 << 16)
    packet = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", TYPES[rtype], 1)
    host, _, port = server.partition("#")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.sendto(packet, (host, int(port or 53)))
        while True:
            data = sock.recv(4096)
            if struct.unpack(">H", data[:2])[0] == ident:
                break
    _, flags, questions, answers, _, _ = struct.unpack(">HHHHHH", data[:12])
    rcode = flags & 0xF
    offset = 12
    for _ in range(questions):
        offset = skip_name(data, offset) + 4
    found = []
    for _ in range(answers):
        offset = skip_name(data, offset)
        kind, _, _, length = struct.unpack(">HHIH", data[offset:offset + 10])
        rdata = data[offset + 10:offset + 10 + length]
        offset += 10 + length
        if kind == 1:
            found.append(socket.inet_ntop(socket.AF_INET, rdata))
        elif kind == 28:
            found.append(socket.inet_ntop(socket.AF_INET6, rdata))
        elif kind == 16:
            at = 0
            while at < len(rdata):
                found.append(rdata[at + 1:at + 1 + rdata[at]].decode(errors="replace"))
                at += 1 + rdata[at]
    if rcode != 0 or not found:
        return RCODES.get(rcode, f"RCODE{rcode}")
    return " ".join(found)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        print(query(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "A"))
    except (socket.timeout, OSError) as error:
        print(f"no answer from {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
