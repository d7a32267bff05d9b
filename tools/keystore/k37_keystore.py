#!/usr/bin/python3
"""Builds and parses key-store images: the 20 KiB of NWP common flash that
`k37_peer backup` reads and writes. Written from the record format alone,
apart from the firmware, so each can check the other.

usage: k37_keystore.py build OUT [PARTITION:TYPE:ID:FLAGS:HEXDATA ...]
       k37_keystore.py parse IMAGE
       k37_keystore.py --help

PARTITION is main or user. IMAGE is a back-up image or the device's flash
file (nwp_common_flash.bin), both 20 KiB. `parse` prints one line per
record, "partition offset type id flags size crc data" (one line saying so
for a store without records), and ends non-zero on a record whose CRC does
not match or on an area that is not a key store. TYPE, ID and FLAGS are
decimal or 0x-prefixed.
The data of a secret key stored unwrapped (AES, HMAC, ECDSA private and
SPAKE2+ verifier records with flags bit 0 clear) prints as "withheld".
"""
import struct
import sys
import zlib

IMAGE_SIZE = 0x5000
PARTITIONS = {"main": (0x0000, 0x3FFF), "user": (0x4000, 0x4FFF)}
MAGIC = 0x54414C56
HEADER = struct.Struct("<IHHIIIII")  # magic, reserved, size, type, flags, id, reserved1, crc32
DATA_ROOM = 996
SECRET_TYPES = set(range(0, 9)) | {17}


def is_secret(rtype: int, flags: int) -> bool:
    return rtype in SECRET_TYPES and not flags & 1


def record_crc(header_head: bytes, data: bytes) -> int:
    return zlib.crc32(header_head + data.ljust(DATA_ROOM, b"\0")) & 0xFFFFFFFF


def encode(rtype: int, rid: int, flags: int, data: bytes) -> bytes:
    if len(data) > DATA_ROOM:
        raise ValueError("a record holds at most 996 bytes")
    head = HEADER.pack(MAGIC, 0xFFFF, len(data), rtype, flags, rid, 0xFFFFFFFF, 0)[:24]
    return head + struct.pack("<I", record_crc(head, data)) + data


class BadRecord(ValueError):
    """A record argument that does not read."""


def read_spec(spec: str):
    """(partition, record bytes) of PARTITION:TYPE:ID:FLAGS:HEXDATA; BadRecord naming it and what is wrong."""
    def bad(why):
        return BadRecord("%s: %s" % (spec, why))

    fields = spec.split(":")
    if len(fields) != 5:
        raise bad("a record is PARTITION:TYPE:ID:FLAGS:HEXDATA")
    part, hexdata = fields[0], fields[4]
    if part not in PARTITIONS:
        raise bad("PARTITION %s is not main or user" % part)
    numbers = []
    # TYPE is a u32, ID and FLAGS too: decimal or 0x-prefixed.
    for name, text in zip(("TYPE", "ID", "FLAGS"), fields[1:4]):
        try:
            value = int(text, 0)
        except ValueError:
            raise bad("%s %s is not a number" % (name, text)) from None
        if not 0 <= value <= 0xFFFFFFFF:
            raise bad("%s %s is out of range" % (name, text))
        numbers.append(value)
    try:
        data = bytes.fromhex(hexdata)
    except ValueError:
        raise bad("HEXDATA is not hex bytes") from None
    if len(data) > DATA_ROOM:
        raise bad("a record holds at most %d bytes" % DATA_ROOM)
    return part, encode(numbers[0], numbers[1], numbers[2], data)


def build(out_path: str, specs: list) -> None:
    image = bytearray(b"\xff" * IMAGE_SIZE)
    cursor = {name: first for name, (first, _) in PARTITIONS.items()}
    for part, record in (read_spec(spec) for spec in specs):
        at = cursor[part]
        if at + len(record) > PARTITIONS[part][1]:
            raise ValueError("partition %s is full" % part)
        image[at:at + len(record)] = record
        cursor[part] = at + len(record)
    with open(out_path, "wb") as f:
        f.write(image)


def parse(image: bytes):
    """Yields (partition, offset, type, id, flags, data, crc_ok); raises on a foreign area."""
    if len(image) != IMAGE_SIZE:
        raise ValueError("an image is %d bytes" % IMAGE_SIZE)
    for name, (first, last) in PARTITIONS.items():
        at = first
        while at + HEADER.size <= last:
            magic, _, size, rtype, flags, rid, _, crc = HEADER.unpack_from(image, at)
            if magic == 0xFFFFFFFF:
                break
            if magic != MAGIC:
                raise ValueError("not a key store at 0x%04x" % at)
            data = bytes(image[at + HEADER.size:at + HEADER.size + size])
            ok = size <= DATA_ROOM and record_crc(bytes(image[at:at + 24]), data) == crc
            yield name, at, rtype, rid, flags, data, ok
            at += HEADER.size + size


def usage(to) -> None:
    print(__doc__.strip(), file=to)


def misuse(problem: str) -> int:
    """What is wrong in one line, then the usage lines, on standard error."""
    print("k37_keystore.py: %s" % problem, file=sys.stderr)
    print("\n".join(line for line in __doc__.splitlines() if line.lstrip().startswith(("usage:", "k37_keystore.py"))),
          file=sys.stderr)
    return 2


def main(argv: list) -> int:
    if argv in (["--help"], ["-h"], ["help"]):
        usage(sys.stdout)
        return 0
    try:
        if len(argv) >= 2 and argv[0] == "build":
            try:
                build(argv[1], argv[2:])
            except BadRecord as e:
                return misuse(str(e))
            except ValueError as e:
                print("k37_keystore.py: %s" % e, file=sys.stderr)
                return 1
            return 0
        if len(argv) == 2 and argv[0] == "parse":
            with open(argv[1], "rb") as f:
                image = f.read()
            bad = 0
            records = 0
            try:
                for name, at, rtype, rid, flags, data, ok in parse(image):
                    shown = "withheld" if is_secret(rtype, flags) else data.hex()
                    print("%s 0x%04x %d 0x%08x 0x%08x %d %s %s" % (name, at, rtype, rid, flags, len(data),
                                                                 "ok" if ok else "bad", shown))
                    bad += 0 if ok else 1
                    records += 1
            except ValueError as e:
                print("k37_keystore.py: %s: %s" % (argv[1], e), file=sys.stderr)
                return 1
            if not records:
                print("%s: no records (an empty key store)" % argv[1])
            return 1 if bad else 0
    except OSError as e:
        print("k37_keystore.py: %s: %s" % (e.filename, e.strerror), file=sys.stderr)
        return 1
    if not argv:
        return misuse("no command")
    if argv[0] not in ("build", "parse"):
        return misuse("unknown command %s" % argv[0])
    return misuse("%s needs %s" % (argv[0], "OUT" if argv[0] == "build" else "one IMAGE"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
