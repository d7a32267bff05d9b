#!/usr/bin/python3
"""Checks a crypto_test transcript against outside oracles: digests with
hashlib, HMACs with hmac, AES ciphertexts with `openssl enc -nopad`, ECDSA
signatures with python3-cryptography, and both certificate requests with
`openssl req -verify`. Prints one line per problem; exit status 1 if any."""

import argparse
import hashlib
import hmac
import os
import re
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

ANSI = re.compile(r"\x1b\[[0-9;]*m")
# FIPS 180-2 two-block results for SHA-384 and SHA-512.
FIPS_SHA384 = ("09330c33", "91746039")
FIPS_SHA512 = ("8e959b75", "874be909")

problems = []


def problem(text):
    problems.append(text)


def value(line, tag):
    """The hex after `tag` on `line`, as bytes, or None."""
    if not line.startswith(tag):
        return None
    return bytes.fromhex(line[len(tag):].strip())


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True)


def digest_checks(lines, what, verdict, tab):
    """(name, message, digest) of each digest verdict: the message and digest
    lines come right before the expected one and the verdict."""
    for i, line in enumerate(lines):
        m = re.match(verdict, line)
        if not m:
            continue
        message = value(lines[i - 3], "Message =" + tab)
        digest = value(lines[i - 2], "Digest =" + tab)
        if message is None or digest is None:
            problem("%s: no message or digest before %s" % (what, line))
            continue
        yield m.group(1), message, digest


def check_sha(lines):
    seen = 0
    for name, message, digest in digest_checks(lines, "sha", r"SHA(\d+) mode (success|failed)$", "\t\t"):
        if len(message) != 113 or message[-1] != 0:
            problem("sha: the message line is not 112 bytes and a NUL")
        want = hashlib.new("sha" + name, message[:-1]).digest()
        if digest != want:
            problem("sha: SHA%s digest %s, hashlib %s" % (name, digest.hex(), want.hex()))
        fips = {"384": FIPS_SHA384, "512": FIPS_SHA512}.get(name)
        if fips and not (digest.hex().startswith(fips[0]) and digest.hex().endswith(fips[1])):
            problem("sha: SHA%s is not the FIPS 180-2 result" % name)
        seen += 1
    return seen


def check_hmac(lines, key):
    seen = 0
    for name, message, digest in digest_checks(lines, "hmac", r"HMAC_SHA(\d+) mode (success|failed)$", "\t"):
        want = hmac.new(key, message, "sha" + name).digest()
        if digest != want:
            problem("hmac: HMAC_SHA%s digest %s, hmac %s" % (name, digest.hex(), want.hex()))
        seen += 1
    return seen


def check_aes(lines, key, iv):
    bits = None
    mode = None
    seen = 0
    for i, line in enumerate(lines):
        m = re.match(r"Crypto AES (\d+) bit key$", line)
        if m:
            bits = int(m.group(1))
            continue
        m = re.match(r"Crypto AES MivoHalCryptoAesMode(ECB|CTR|CBC)(, Wrap key)?$", line)
        if m:
            mode = m.group(1).lower()
            continue
        encrypted = value(line, "msg ecrypt =\t")
        if encrypted is None:
            continue
        message = value(lines[i - 1], "msg =\t\t")
        if bits is None or mode is None or message is None:
            problem("aes: a ciphertext without its key size, mode or message")
            continue
        args = ["openssl", "enc", "-aes-%d-%s" % (bits, mode), "-nopad", "-K", key[: bits // 8].hex()]
        if mode != "ecb":
            args += ["-iv", iv.hex()]
        out = run(args, message)
        if out.returncode != 0:
            problem("aes: openssl failed: " + out.stderr.decode(errors="replace"))
        elif encrypted[: len(message)] != out.stdout:
            problem("aes: %d %s ciphertext %s, openssl %s"
                    % (bits, mode, encrypted[: len(message)].hex(), out.stdout.hex()))
        seen += 1
    return seen


def check_ecdsa(lines, p256, p224):
    curves = {"SECP256R1": (ec.SECP256R1(), p256), "SECP224R1": (ec.SECP224R1(), p224)}
    digests = {"SHA256": hashes.SHA256(), "SHA384": hashes.SHA384(), "SHA512": hashes.SHA512()}
    message = None
    curve = None
    digest = None
    seen = 0
    for line in lines:
        found = value(line, "message =\t\t")
        if found is not None:
            message = found
            continue
        m = re.match(r"ECDSA (SECP\d+R1) key wrap (on|off) test$", line)
        if m:
            curve = curves[m.group(1)]
            continue
        m = re.match(r"ECDSA (SHA\d+) mode$", line)
        if m:
            digest = digests[m.group(1)]
            continue
        signature = value(line, "Signature =\t")
        if signature is None:
            continue
        if message is None or curve is None or digest is None:
            problem("ecdsa: a signature without its message, curve or digest")
            continue
        key = ec.EllipticCurvePublicKey.from_encoded_point(curve[0], curve[1])
        try:
            key.verify(signature, message, ec.ECDSA(digest))
        except InvalidSignature:
            problem("ecdsa: %s %s signature %s does not verify" % (curve[0].name, digest.name, signature.hex()))
        seen += 1
    return seen


def check_request(path, form, subject, public_der, what):
    out = run(["openssl", "req", "-inform", form, "-in", path, "-verify", "-noout", "-subject"])
    text = (out.stdout + out.stderr).decode(errors="replace")
    if out.returncode != 0 or "verify OK" not in text:
        problem("csr: the %s request does not verify: %s" % (what, text))
    if ("subject=" + subject) not in text:
        problem("csr: the %s request's subject is not %r: %s" % (what, subject, text))
    out = run(["openssl", "req", "-inform", form, "-in", path, "-noout", "-pubkey"])
    key = run(["openssl", "pkey", "-pubin", "-outform", "DER"], out.stdout)
    if key.stdout != public_der:
        problem("csr: the %s request's key is not the CSR key" % what)


def check_csr(text, subject, public_der, work):
    seen = 0
    pem_der = None
    m = re.search(r"CSR in PEM format:\r\n\r\n(-----BEGIN CERTIFICATE REQUEST-----\r?\n.*?"
                  r"-----END CERTIFICATE REQUEST-----\r?\n)", text, re.S)
    if not m:
        problem("csr: no PEM request")
    else:
        path = os.path.join(work, "request.pem")
        with open(path, "w") as f:
            f.write(m.group(1).replace("\r\n", "\n"))
        check_request(path, "PEM", subject, public_der, "PEM")
        pem_der = run(["openssl", "req", "-in", path, "-outform", "DER"]).stdout
        seen += 1
    m = re.search(r"CSR in DER format, size: (\d+) bytes\r\n\r\n((?:[0-9A-F]{2}[ \r\n]+)+)", text)
    if not m:
        problem("csr: no DER dump")
        return seen
    size = int(m.group(1))
    dump = m.group(2)
    rows = dump.rstrip(" \r\n").split("\r\n")
    for row in rows[:-1]:
        if not re.fullmatch(r"([0-9A-F]{2} ){15}[0-9A-F]{2}", row):
            problem("csr: a full dump line is not 16 bytes: %r" % row)
    if not re.fullmatch(r"([0-9A-F]{2} ){0,15}[0-9A-F]{2}", rows[-1]):
        problem("csr: the last dump line is malformed: %r" % rows[-1])
    der = bytes.fromhex(dump.replace("\r\n", " "))
    if len(der) != size:
        problem("csr: the dump holds %d bytes, the size line says %d" % (len(der), size))
    path = os.path.join(work, "request.der")
    with open(path, "wb") as f:
        f.write(der)
    check_request(path, "DER", subject, public_der, "DER")
    # Both are signed afresh with a random nonce, so they differ.
    if der == pem_der:
        problem("csr: the DER request repeats the PEM one's signature")
    return seen + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("transcript")
    parser.add_argument("--aes-key", required=True, help="the 32-byte AES key, hex")
    parser.add_argument("--aes-iv", required=True, help="hex")
    parser.add_argument("--hmac-key", required=True, help="hex")
    parser.add_argument("--p256-public", required=True, help="uncompressed point, hex")
    parser.add_argument("--p224-public", required=True, help="uncompressed point, hex")
    parser.add_argument("--csr-private", required=True, help="the CSR key, hex")
    parser.add_argument("--subject", required=True, help="as openssl prints it")
    parser.add_argument("--expect", default="", help="counts as aes=18,ecdsa=12,... to require")
    args = parser.parse_args()

    with open(args.transcript, "rb") as f:
        text = ANSI.sub("", f.read().decode("latin-1"))
    lines = [line.rstrip("\r") for line in text.split("\n")]

    csr_key = ec.derive_private_key(int(args.csr_private, 16), ec.SECP256R1())
    public_der = csr_key.public_key().public_bytes(serialization.Encoding.DER,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
    with tempfile.TemporaryDirectory() as work:
        counts = {
            "aes": check_aes(lines, bytes.fromhex(args.aes_key), bytes.fromhex(args.aes_iv)),
            "ecdsa": check_ecdsa(lines, bytes.fromhex(args.p256_public), bytes.fromhex(args.p224_public)),
            "hmac": check_hmac(lines, bytes.fromhex(args.hmac_key)),
            "sha": check_sha(lines),
            "csr": check_csr(text, args.subject, public_der, work),
        }
    for item in filter(None, args.expect.split(",")):
        name, count = item.split("=")
        if counts[name] != int(count):
            problem("%s: %d checked, %s expected" % (name, counts[name], count))
    for p in problems:
        print(p)
    print("checked: " + " ".join("%s=%d" % kv for kv in counts.items()))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
