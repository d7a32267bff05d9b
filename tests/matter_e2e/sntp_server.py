#!/usr/bin/env python3
"""A small SNTP server on [::]:123 (or --port): it answers each 48-byte
client request (mode 3) with this host's clock, echoing the request's
transmit timestamp as the originate timestamp, and prints one line per
request:

    request from <address> port <port>

after "listening" once bound. Stops after --timeout seconds."""
import argparse
import socket
import struct
import sys
import time

NTP_TO_UNIX = 2208988800  # seconds from 1900 to 1970


def ntp_time(t):
    seconds = int(t)
    return struct.pack("!II", seconds + NTP_TO_UNIX, int((t - seconds) * (1 << 32)) & 0xFFFFFFFF)


def answer(request):
    if len(request) != 48 or request[0] & 0x07 != 3:
        return None
    received = ntp_time(time.time())
    # No leap warning, version 4, server; stratum 2, poll 6, precision -20.
    header = bytes([0x24, 2, 6, 0xEC]) + struct.pack("!II", 0, 0) + b"LOCL"
    return header + ntp_time(time.time()) + request[40:48] + received + ntp_time(time.time())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=123)
    parser.add_argument("--timeout", type=float, default=300)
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
        reply = answer(request)
        if reply is not None:
            sock.sendto(reply, peer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
