#!/usr/bin/env python3
"""A group On/Off command to a fabric's group over IPv6 multicast, built here
from the fabric's root public key, fabric id and the group's epoch key.

  group_send.py --root-public-key HEX --fabric-id N --epoch-key HEX --group N
      --source-node N --counter N [--command on|off|toggle] [--privacy]
      [--times K] [--interface IF] [--port 5540]

Sends the same datagram K times (a replay from the second on) and prints
"Sent counter N to ADDR". Exit 2 on a bad argument (with the usage), 1 when
it cannot send.
"""
import argparse
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

COMMANDS = {"off": 0, "on": 1, "toggle": 2}
ON_OFF_CLUSTER = 0x0006
INVOKE_REQUEST = 0x08
INTERACTION_MODEL = 0x0001
MIC_LENGTH = 16


def hkdf(key, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(key)


def group_keys(root_public_key, fabric_id, epoch_key):
    """The operational key, its session id and its privacy key."""
    # The root key without its uncompressed-point prefix.
    point = root_public_key[1:] if len(root_public_key) == 65 else root_public_key
    compressed = hkdf(point, struct.pack(">Q", fabric_id), b"CompressedFabric", 8)
    key = hkdf(epoch_key, compressed, b"GroupKey v1.0", 16)
    session_id = struct.unpack(">H", hkdf(key, b"", b"GroupKeyHash", 2))[0]
    privacy = hkdf(key, b"", b"PrivacyKey", 16)
    return key, session_id, privacy


def multicast_address(fabric_id, group):
    raw = b"\xff\x35\x00\x40\xfd" + struct.pack(">Q", fabric_id) + b"\x00" + struct.pack(">H", group)
    return socket.inet_ntop(socket.AF_INET6, raw)


def invoke_payload(command, exchange):
    # An invoke without an endpoint (the group's endpoints take it), no response.
    tlv = bytes([
        0x15,
        0x29, 0x00,  # SuppressResponse true
        0x28, 0x01,  # TimedRequest false
        0x36, 0x02,  # InvokeRequests
        0x15, 0x37, 0x00,
        0x24, 0x01, ON_OFF_CLUSTER, 0x24, 0x02, COMMANDS[command],
        0x18,
        0x35, 0x01, 0x18,  # no fields
        0x18,
        0x18,
        0x24, 0xFF, 12,  # interaction model revision
        0x18,
    ])
    # Initiator, not reliable (groups have no acknowledgements).
    return struct.pack("<BBHH", 0x01, INVOKE_REQUEST, exchange, INTERACTION_MODEL) + tlv


def message(args):
    key, session_id, privacy_key = group_keys(args.root_public_key, args.fabric_id, args.epoch_key)
    flags = 0x04 | 0x02  # source node id, group destination
    security = 0x01 | (0x80 if args.privacy else 0)  # group session
    header = struct.pack("<BHBIQH", flags, session_id, security, args.counter, args.source_node, args.group)
    nonce = struct.pack("<BIQ", security, args.counter, args.source_node)
    sealed = AESCCM(key, tag_length=MIC_LENGTH).encrypt(nonce, invoke_payload(args.command, args.counter & 0xFFFF), header)
    if args.privacy:
        # What follows the security flags, in counter mode under the privacy
        # key, its nonce the session id and the end of the MIC.
        mic = sealed[-MIC_LENGTH:]
        privacy_nonce = struct.pack(">H", session_id) + mic[5:16]
        stream = AESCCM(privacy_key, tag_length=MIC_LENGTH).encrypt(privacy_nonce, header[4:], None)
        header = header[:4] + stream[:len(header) - 4]
    return header + sealed


def hex_bytes(size=None):
    """An argparse type: hex digits, `size` bytes when given."""
    def parse(text):
        try:
            value = bytes.fromhex(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not hex: %r" % text) from None
        if size is not None and len(value) != size:
            raise argparse.ArgumentTypeError("takes %d bytes, not %d" % (size, len(value)))
        return value
    return parse


def number(low, high):
    """An argparse type: a whole number from `low` to `high`."""
    def parse(text):
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%d is not in %d..%d" % (value, low, high))
        return value
    return parse


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root-public-key", required=True, type=hex_bytes())
    p.add_argument("--fabric-id", required=True, type=number(0, 2**64 - 1))
    p.add_argument("--epoch-key", required=True, type=hex_bytes(16))
    p.add_argument("--group", required=True, type=number(1, 0xFFFF))
    p.add_argument("--source-node", required=True, type=number(0, 2**64 - 1))
    p.add_argument("--counter", required=True, type=number(0, 2**32 - 1))
    p.add_argument("--command", choices=sorted(COMMANDS), default="on")
    p.add_argument("--privacy", action="store_true")
    p.add_argument("--times", type=number(1, 1000), default=1)
    p.add_argument("--interface", default="tap0")
    p.add_argument("--port", type=number(1, 0xFFFF), default=5540)
    args = p.parse_args()
    try:
        datagram = message(args)
        address = multicast_address(args.fabric_id, args.group)
        index = socket.if_nametoindex(args.interface)
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 1)
            for _ in range(args.times):
                s.sendto(datagram, (address, args.port, 0, index))
    except (OSError, ValueError) as e:
        print("group_send.py: %s" % e, file=sys.stderr)
        return 1
    print(f"Sent counter {args.counter} to {address}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
