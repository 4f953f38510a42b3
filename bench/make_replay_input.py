#!/usr/bin/env python3
"""Writes the inputs of bench/replay_run.sh into a folder, from fixed seeds.

blocklist: 2 M UDP packets from 10 k sources in turn at 20 k packets per
second, a rule file with a 10 k-range block list (list 2, filled by a
control file) and one learning rule (list 1, 60 s); one source in ten lies
in a blocked range.

fresh: 2 M UDP packets from 50 k sources in turn at 20 k packets per
second, with a learning rule of 2 s: a source comes back every 2.5 s, after
its entry expired, so that every packet is learned anew (learning-heavy).
"""
import random
import struct
import sys
from pathlib import Path

PACKETS = 2_000_000
RATE = 20_000  # packets per second
DEST = 0x0A000001  # 10.0.0.1


def ipv4_checksum(header):
    total = sum(struct.unpack("!10H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(source):
    udp = struct.pack("!HHHH", 40000, 53, 8, 0)
    header = struct.pack("!BBHHHBBHII", 0x45, 0, 28, 0, 0, 64, 17, 0, source, DEST)
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00" + header + udp


def write_capture(path, sources):
    frames = [frame(s) for s in sources]
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(PACKETS):
            data = frames[i % len(frames)]
            usec = i * 1_000_000 // RATE
            out.write(struct.pack("<IIII", usec // 1_000_000, usec % 1_000_000, len(data),
                                  len(data)))
            out.write(data)


def address(value):
    return ".".join(str(value >> s & 0xFF) for s in (24, 16, 8, 0))


RULES = """*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
{rules}COMMIT
"""


def blocklist(folder):
    rng = random.Random(0xB10C)
    blocks = rng.sample(range(0x0B0000, 0xDF0000), 10_000)  # /24 blocks from 11.0.0.0 on
    sources = []
    for i in range(10_000):
        if i % 10 == 0:
            sources.append((blocks[i] << 8) | rng.randrange(1, 255))
        else:
            sources.append(0x0A000000 | (i + 2))  # 10.0.x.y, never blocked
    write_capture(folder / "blocklist.pcap", sources)
    with open(folder / "blocklist.control", "w") as out:
        for b in blocks:
            out.write(f"add 2 {address(b << 8)}/24\n")
    with open(folder / "blocklist.rules", "w") as out:
        out.write(RULES.format(rules="-A INPUT -m veskorin --src-id 2 -j DROP\n"
                               "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 60\n"))


def fresh(folder):
    sources = [0x0A000000 | (i + 2) for i in range(50_000)]
    write_capture(folder / "fresh.pcap", sources)
    with open(folder / "fresh.rules", "w") as out:
        out.write(RULES.format(rules="-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2\n"))


if __name__ == "__main__":
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    blocklist(folder)
    fresh(folder)
