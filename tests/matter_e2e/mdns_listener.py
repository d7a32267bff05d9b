#!/usr/bin/env python3
"""Listens on [ff02::fb]:5353 of one interface for the responses that
announce or withdraw commissionable services (_matterc._udp), and prints one
line for each record set seen:

    announce <instance> CM=<mode> ttl=<srv ttl>
    goodbye <instance>

after "listening" once joined. Exits after the first goodbye of an instance
it saw announced, or after --timeout seconds (status 1)."""
import argparse
import socket
import struct
import sys
import time


def read_name(msg, at, depth=0):
    labels = []
    while True:
        if at >= len(msg) or depth > 16:
            raise ValueError("bad name")
        n = msg[at]
        if n & 0xC0 == 0xC0:
            pointer = ((n & 0x3F) << 8) | msg[at + 1]
            rest, _ = read_name(msg, pointer, depth + 1)
            labels.append(rest)
            return ".".join(x for x in labels if x), at + 2
        at += 1
        if n == 0:
            return ".".join(labels), at
        labels.append(msg[at:at + n].decode("utf-8", "replace"))
        at += n


def records(msg):
    _, flags, qd, an, ns, ar = struct.unpack_from("!6H", msg)
    if not flags & 0x8000:
        return []
    at = 12
    for _ in range(qd):
        _, at = read_name(msg, at)
        at += 4
    out = []
    for _ in range(an + ns + ar):
        name, at = read_name(msg, at)
        rtype, _, ttl, length = struct.unpack_from("!HHIH", msg, at)
        at += 10
        out.append((name.lower(), rtype, ttl, msg[at:at + length], at))
        at += length
    return out


def txt_entries(rdata):
    entries, at = {}, 0
    while at < len(rdata):
        n = rdata[at]
        key, _, value = rdata[at + 1:at + 1 + n].decode("utf-8", "replace").partition("=")
        entries[key] = value
        at += 1 + n
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("::", 5353))
    index = socket.if_nametoindex(args.interface)
    group = socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", index)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, group)
    print("listening", flush=True)

    announced = set()
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            msg, _ = sock.recvfrom(9000)
            found = records(msg)
        except socket.timeout:
            break
        except (ValueError, struct.error, IndexError):
            continue
        srv = {name: ttl for name, rtype, ttl, _, _ in found if rtype == 33 and name.endswith("._matterc._udp.local")}
        txt = {name: txt_entries(rdata) for name, rtype, _, rdata, _ in found if rtype == 16}
        for instance, ttl in srv.items():
            if ttl > 0:
                print(f"announce {instance} CM={txt.get(instance, {}).get('CM', '?')} ttl={ttl}", flush=True)
                announced.add(instance)
            else:
                print(f"goodbye {instance}", flush=True)
                if instance in announced:
                    return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
