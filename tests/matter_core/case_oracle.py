#!/usr/bin/env python3
"""CASE's key schedule written afresh with python's cryptography, as an
oracle for the device's: given the IPK, the initiator's ephemeral private key
and the three Sigma messages (hex), it derives the shared secret, decrypts
Sigma2 and checks the responder's signature, decrypts Sigma3, and prints the
session's attestation challenge (the last 16 bytes of the session keys).
Any mismatch exits 1 with the reason.

Usage: case_oracle.py IPK PRIVATE_KEY SIGMA1 SIGMA2 SIGMA3
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# Matter TLV element types: integer widths and the length prefix of strings.
INT_WIDTH = {0: 1, 1: 2, 2: 4, 3: 8, 4: 1, 5: 2, 6: 4, 7: 8, 0x0A: 4, 0x0B: 8}
STRING_LEN_WIDTH = {0x0C: 1, 0x0D: 2, 0x0E: 4, 0x0F: 8, 0x10: 1, 0x11: 2, 0x12: 4, 0x13: 8}
TAG_WIDTH = {0: 0, 1: 1, 2: 2, 3: 4, 4: 2, 5: 4, 6: 6, 7: 8}


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def top_fields(data):
    """The context-tagged members of the outermost structure: byte and text
    strings as bytes, integers as ints; nested containers skipped."""
    if not data or data[0] != 0x15:
        fail("not a structure")
    fields, depth, i = {}, 0, 1
    while i < len(data):
        control = data[i]
        i += 1
        kind, tag_form = control & 0x1F, control >> 5
        if kind == 0x18:
            if depth == 0:
                return fields
            depth -= 1
            continue
        tag = data[i] if tag_form == 1 else None
        i += TAG_WIDTH[tag_form]
        if kind in (0x15, 0x16, 0x17):
            depth += 1
            continue
        if kind in INT_WIDTH:
            n = INT_WIDTH[kind]
            value = int.from_bytes(data[i:i + n], "little")
            i += n
        elif kind in STRING_LEN_WIDTH:
            n = STRING_LEN_WIDTH[kind]
            length = int.from_bytes(data[i:i + n], "little")
            i += n
            value = data[i:i + length]
            i += length
        else:
            value = None  # booleans, null
        if depth == 0 and tag is not None:
            fields[tag] = value
    fail("unterminated structure")


def put_bytes(tag, value):
    if len(value) < 256:
        return bytes([0x30, tag, len(value)]) + value
    return bytes([0x31, tag]) + len(value).to_bytes(2, "little") + value


def tbs(noc, icac, sender_key, receiver_key):
    body = put_bytes(1, noc) + (put_bytes(2, icac) if icac else b"")
    return b"\x15" + body + put_bytes(3, sender_key) + put_bytes(4, receiver_key) + b"\x18"


def hkdf(secret, salt, info, length=16):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(secret)


def verify(public_key_bytes, signature, message):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), public_key_bytes)
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    try:
        key.verify(der, message, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        fail("the responder's signature does not verify")


def main(ipk_hex, private_hex, sigma1_hex, sigma2_hex, sigma3_hex):
    ipk, sigma1, sigma2, sigma3 = (bytes.fromhex(h) for h in (ipk_hex, sigma1_hex, sigma2_hex, sigma3_hex))
    s1, s2, s3 = top_fields(sigma1), top_fields(sigma2), top_fields(sigma3)
    own = ec.derive_private_key(int(private_hex, 16), ec.SECP256R1())
    own_public = own.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    if own_public != s1[4]:
        fail("Sigma1's ephemeral key is not the private key's")
    responder_key = s2[3]
    shared = own.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), responder_key))

    s2k = hkdf(shared, ipk + s2[1] + responder_key + hashlib.sha256(sigma1).digest(), b"Sigma2")
    try:
        tbe2 = AESCCM(s2k, tag_length=16).decrypt(b"NCASE_Sigma2N", s2[4], None)
    except InvalidTag:
        fail("Sigma2 does not decrypt with S2K")
    t2 = top_fields(tbe2)
    if len(t2.get(4, b"")) != 16:
        fail("Sigma2 carries no resumption id")
    noc_key = top_fields(t2[1])[9]
    verify(noc_key, t2[3], tbs(t2[1], t2.get(2), responder_key, own_public))

    s3k = hkdf(shared, ipk + hashlib.sha256(sigma1 + sigma2).digest(), b"Sigma3")
    try:
        tbe3 = AESCCM(s3k, tag_length=16).decrypt(b"NCASE_Sigma3N", s3[1], None)
    except InvalidTag:
        fail("Sigma3 does not decrypt with S3K")
    if 1 not in top_fields(tbe3):
        fail("Sigma3 carries no NOC")

    keys = hkdf(shared, ipk + hashlib.sha256(sigma1 + sigma2 + sigma3).digest(), b"SessionKeys", 48)
    print(keys[32:].hex())


if __name__ == "__main__":
    if len(sys.argv) != 6:
        fail(__doc__)
    main(*sys.argv[1:])
