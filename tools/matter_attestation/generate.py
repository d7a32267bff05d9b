#!/usr/bin/env python3
"""Generates the device's test attestation material: a PAA -> PAI -> DAC
chain for vendor 0xFFF1, product 0x8001, and a Certification Declaration
(CMS SignedData over its TLV content, certification type test), signed by
a CD signing certificate of its own.

The certificates' DER is laid out here field by field (the attestation
profile of the Matter Core Specification 6.2.2); openssl makes the keys and
the signatures. Usage: generate.py [output directory] (default: this one).
"""
import hashlib
import os
import subprocess
import sys
import tempfile

VENDOR_ID = 0xFFF1
PRODUCT_ID = 0x8001
DEVICE_TYPE = 0x010A  # on/off plug-in unit
NOT_BEFORE = "231001000000Z"  # UTCTime, before the firmware's build time
NOT_AFTER = "99991231235959Z"  # GeneralizedTime: no well-defined expiry


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


def seq(*items):
    return der(0x30, b"".join(items))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(chunk)
    return der(0x06, out)


def integer(value):
    body = value.to_bytes((value.bit_length() + 8) // 8 or 1, "big")
    return der(0x02, body)


def boolean(value):
    return der(0x01, b"\xff" if value else b"\x00")


OID_CN = "2.5.4.3"
OID_VID = "1.3.6.1.4.1.37244.2.1"
OID_PID = "1.3.6.1.4.1.37244.2.2"
ECDSA_SHA256 = seq(oid("1.2.840.10045.4.3.2"))


def name(common_name, vid=None, pid=None):
    rdns = [(OID_CN, common_name)]
    if vid is not None:
        rdns.append((OID_VID, "%04X" % vid))
    if pid is not None:
        rdns.append((OID_PID, "%04X" % pid))
    return seq(*(der(0x31, seq(oid(o), der(0x0C, v.encode()))) for o, v in rdns))


def extension(dotted, critical, value):
    return seq(oid(dotted), *([boolean(True)] if critical else []), der(0x04, value))


def key_usage(bits):
    # bits: X.509 bit numbers (0 = digitalSignature, 5 = keyCertSign, 6 = cRLSign)
    value = 0
    for b in bits:
        value |= 0x80 >> b
    unused = 0
    while not value & (1 << unused):
        unused += 1
    return der(0x03, bytes([unused, value]))


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


class Key:
    def __init__(self, work, label):
        self.pem = os.path.join(work, label + ".pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-pkeyopt", "ec_param_enc:named_curve", "-out", self.pem)
        self.spki = openssl("pkey", "-in", self.pem, "-pubout", "-outform", "DER")
        # Key identifier: SHA-1 of the public key's bits (RFC 5280 4.2.1.2, method 1).
        self.key_id = hashlib.sha1(self.spki[-65:]).digest()

    def sec1_der(self):
        return openssl("ec", "-in", self.pem, "-outform", "DER")

    def sign(self, data):
        return openssl("dgst", "-sha256", "-sign", self.pem, data=data)


def certificate(serial, subject, subject_key, issuer, issuer_key, ca, path_len=None):
    constraints = seq(*([boolean(True)] if ca else []), *([integer(path_len)] if path_len is not None else []))
    extensions = [
        extension("2.5.29.19", True, constraints),
        extension("2.5.29.15", True, key_usage([5, 6] if ca else [0])),
        extension("2.5.29.14", False, der(0x04, subject_key.key_id)),
        extension("2.5.29.35", False, seq(der(0x80, issuer_key.key_id))),
    ]
    tbs = seq(
        der(0xA0, integer(2)),
        integer(serial),
        ECDSA_SHA256,
        issuer,
        seq(der(0x17, NOT_BEFORE.encode()), der(0x18, NOT_AFTER.encode())),
        subject,
        subject_key.spki,
        der(0xA3, seq(*extensions)),
    )
    return seq(tbs, ECDSA_SHA256, der(0x03, b"\x00" + issuer_key.sign(tbs)))


def tlv_uint(tag, value):
    for width, code in ((1, 0x04), (2, 0x05), (4, 0x06)):
        if value < 1 << (8 * width):
            return bytes([0x20 | code, tag]) + value.to_bytes(width, "little")
    raise ValueError(value)


def declaration_content():
    # Matter TLV: an anonymous structure of context-tagged fields.
    certificate_id = b"TST23101ZB000001-23"
    assert len(certificate_id) == 19
    return (b"\x15"
            + tlv_uint(0, 1)  # format version
            + tlv_uint(1, VENDOR_ID)
            + b"\x36\x02" + b"\x05" + PRODUCT_ID.to_bytes(2, "little") + b"\x18"  # product ids
            + tlv_uint(3, DEVICE_TYPE)
            + bytes([0x2C, 4, len(certificate_id)]) + certificate_id
            + tlv_uint(5, 0)  # security level
            + tlv_uint(6, 0)  # security information
            + tlv_uint(7, 1)  # version number
            + tlv_uint(8, 0)  # certification type: test
            + b"\x18")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as work:
        paa_key, pai_key, dac_key, cd_key = (Key(work, n) for n in ("paa", "pai", "dac", "cd"))
        paa_name = name("Test PAA", vid=VENDOR_ID)
        pai_name = name("Test PAI", vid=VENDOR_ID)
        cd_name = name("Test CD Signing")
        files = {
            "paa.der": certificate(0x50AA01, paa_name, paa_key, paa_name, paa_key, True, 1),
            "pai.der": certificate(0x50A101, pai_name, pai_key, paa_name, paa_key, True, 0),
            "dac.der": certificate(0x0DAC01, name("Test DAC", vid=VENDOR_ID, pid=PRODUCT_ID), dac_key, pai_name, pai_key,
                                   False),
            "cd_signer.der": certificate(0x0CD501, cd_name, cd_key, cd_name, cd_key, True, 0),
            "dac_key.der": dac_key.sec1_der(),
        }
        signer = os.path.join(work, "cd_signer.pem")
        openssl("x509", "-inform", "DER", "-out", signer, data=files["cd_signer.der"])
        content = os.path.join(work, "cd_content.tlv")
        with open(content, "wb") as f:
            f.write(declaration_content())
        files["cd.der"] = openssl("cms", "-sign", "-binary", "-nodetach", "-noattr", "-nocerts", "-keyid", "-md", "sha256",
                                  "-signer", signer, "-inkey", cd_key.pem, "-in", content, "-outform", "DER")
        for file_name, data in files.items():
            path = os.path.join(out, file_name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o600 if file_name.endswith("key.der") else 0o644)


if __name__ == "__main__":
    main()
