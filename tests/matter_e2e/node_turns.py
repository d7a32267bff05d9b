#!/usr/bin/env python3
"""The UDP datagrams of a Matter node's port on one interface, as the node's
side of the segment sees them, for the benchmarks' share of a flow that is
the node's own.

    node_turns.py --interface IF [--port 5540]

Prints "ready" once it captures; on SIGTERM, one line per
datagram, in the order taken: "T in" (to the port) or "T out" (from it), T
the kernel's receive time in nanoseconds of the realtime clock. On the
loopback each datagram passes twice; only its arrival counts.
"""
import argparse
import select
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
ETH_P_IPV6 = 0x86DD
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = 35
IPPROTO_UDP = 17


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--interface", required=True)
    ap.add_argument("--port", type=int, default=5540)
    a = ap.parse_args()

    # Every protocol: a socket bound to one sees only what arrives, not
    # what leaves towards a TAP's reader.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((a.interface, ETH_P_ALL))
    s.setblocking(False)
    print("ready", flush=True)

    records = []

    def take():
        while True:
            try:
                data, anc, _, addr = s.recvmsg(2048, socket.CMSG_SPACE(16))
            except BlockingIOError:
                return
            if addr[1] != ETH_P_IPV6 or (a.interface == "lo" and addr[2] == PACKET_OUTGOING):
                continue
            # IPv6 header, then UDP directly (no extension headers here).
            if len(data) < 48 or data[6] != IPPROTO_UDP:
                continue
            src, dst = struct.unpack_from("!HH", data, 40)
            if a.port not in (src, dst):
                continue
            t = None
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    sec, nsec = struct.unpack_from("qq", value)
                    t = sec * 1_000_000_000 + nsec
            if t is not None:
                records.append((t, "in" if dst == a.port else "out"))

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    signal.signal(signal.SIGTERM, stop)
    try:
        while True:
            select.select([s], [], [])
            take()
    except Stop:
        take()
    sys.stdout.write("".join(f"{t} {d}\n" for t, d in records))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
