#!/usr/bin/env python3
"""A small SNTP server on [::]:123 (or --port): it answers each 48-byte
client request (mode 3) with this host's clock, echoing the request's
transmit timestamp as the originate timestamp, and prints one line per
request:

    request from <address> port <port>

after "listening" once bound. Stops after --timeout seconds.

--answer gives answers a client must not take, each with a time fifty
years on: kod (a Kiss-of-Death: leap indicator 3, stratum 0, "RATE"),
stratum0, unsynchronised (leap indicator 3), zero-transmit (no transmit
time), other-request (another originate timestamp)."""
import argparse
import socket
import struct
import sys
import time

NTP_TO_UNIX = 2208988800  # seconds from 1900 to 1970


def ntp_time(t):
    seconds = int(t)
    # NTP seconds wrap every 2^32 s: from 2036 on they count era 1.
    return struct.pack("!II", (seconds + NTP_TO_UNIX) & 0xFFFFFFFF, int((t - seconds) * (1 << 32)) & 0xFFFFFFFF)


FIFTY_YEARS = 50 * 365 * 86400


def answer(request, kind):
    if len(request) != 48 or request[0] & 0x07 != 3:
        return None
    now = time.time() + (0 if kind == "time" else FIFTY_YEARS)
    received = ntp_time(now)
    # No leap warning, version 4, server; stratum 2, poll 6, precision -20.
    first, stratum, reference = 0x24, 2, b"LOCL"
    if kind == "kod":
        first, stratum, reference = 0xE4, 0, b"RATE"
    elif kind == "stratum0":
        stratum = 0
    elif kind == "unsynchronised":
        first = 0xE4
    origin = request[40:48]
    if kind == "other-request":
        origin = bytes([origin[0] ^ 1]) + origin[1:]
    transmit = bytes(8) if kind == "zero-transmit" else ntp_time(now)
    header = bytes([first, stratum, 6, 0xEC]) + struct.pack("!II", 0, 0) + reference
    return header + ntp_time(now) + origin + received + transmit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=123)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--answer", default="time",
                        choices=["time", "kod", "stratum0", "unsynchronised", "zero-transmit", "other-request"])
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.bind(("::", args.port))
    sock.settimeout(1.0)
    print("listening", flush=True)
    end = time.monotonic() + args.timeout
    while time.monotonic() < end:
        try:
            request, peer = sock.recvfrom(512)
        except socket.timeout:
            continue
        print(f"request from {peer[0]} port {peer[1]}", flush=True)
        reply = answer(request, args.answer)
        if reply is not None:
            sock.sendto(reply, peer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
