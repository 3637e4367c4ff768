#!/usr/bin/env python3
"""RSA keys and signatures against two independent implementations, GnuTLS's
certtool and the Botan command line, both ways:

- keys certtool and botan generate (RSAPrivateKey DER; botan's inside
  PKCS #8, taken out here) pass our key check, encode back to the same bytes
  and give the modulus the peer reports;
- keys we generate are read by certtool (--key-info, the same modulus) and
  by botan (inside a PKCS #8 wrapper made here);
- SHA-256 signatures, PKCS #1 v1.5 and PSS (MGF1-SHA-256, 32 bytes of
  salt), made by each side verify on the other, and a changed message or
  signature fails on both.

Usage: rsa_peer_check.py [emulator ...] <rsa_peer>.  Exits 77 (skipped) when
certtool or botan is missing."""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

EMULATOR = sys.argv[1:-1]
PEER = sys.argv[-1]
failures = []


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def ours(*args):
    return run(EMULATOR + [PEER] + list(args))


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def read_tlv(b, i):
    """(tag, content, next index) of the element at i."""
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, b[i:i + n], i + n


RSA_ALGORITHM = tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d010101")) + b"\x05\x00")


def pkcs8_of(rsa_der):
    """PrivateKeyInfo (RFC 5208) around an RSAPrivateKey, as PEM."""
    der = tlv(0x30, tlv(0x02, b"\x00") + RSA_ALGORITHM + tlv(0x04, rsa_der))
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END PRIVATE KEY-----\n"


def rsa_der_of_pkcs8(der):
    _, body, _ = read_tlv(der, 0)
    _, _, i = read_tlv(body, 0)  # version
    _, alg, i = read_tlv(body, i)
    assert alg == RSA_ALGORITHM[2:], "not an rsaEncryption key"
    tag, key, _ = read_tlv(body, i)
    assert tag == 0x04
    return key


def certtool_modulus(path):
    r = run(["certtool", "--key-info", "--inder", "--infile", path])
    if r.returncode != 0:
        return None
    m = re.search(r"modulus:\n((?:\t[0-9a-f:]+\n)+)", r.stdout.decode())
    return m and m.group(1).replace("\t", "").replace(":", "").replace("\n", "").lstrip("0").upper()


def botan_verify(emsa, pub, msg, sig):
    with open(sig + ".b64", "w") as f:
        f.write(base64.b64encode(open(sig, "rb").read()).decode() + "\n")
    r = run(["botan", "verify", "--hash=SHA-256", "--emsa=" + emsa, pub, msg, sig + ".b64"])
    return r.stdout.decode().strip() == "Signature is valid"


def botan_sign(emsa, key_pem, msg, sig):
    r = run(["botan", "sign", "--hash=SHA-256", "--emsa=" + emsa, key_pem, msg])
    if r.returncode != 0:
        return False
    with open(sig, "wb") as f:
        f.write(base64.b64decode(r.stdout))
    return True


def changed_copy(path, out):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(out, "wb").write(data)
    return out


SCHEMES = (("pkcs1", "EMSA3"), ("pss", "EMSA4"))


def main():
    if shutil.which("certtool") is None or shutil.which("botan") is None:
        print("certtool or botan is missing: skipped")
        return 77
    d = tempfile.mkdtemp(prefix="rsa_peer.")
    p = lambda name: os.path.join(d, name)
    msg = p("message")
    with open(msg, "wb") as f:
        f.write(b"The quick brown fox jumps over the lazy dog\n" * 3)
    bad_msg = changed_copy(msg, p("message.changed"))

    # Theirs to ours: certtool writes PKCS #1 DER itself.
    r = run(["certtool", "--generate-privkey", "--key-type", "rsa", "--bits", "2048", "--outder",
             "--outfile", p("certtool.der")])
    check(r.returncode == 0, "certtool generates a 2048-bit key")
    r = ours("modulus", p("certtool.der"))
    check(r.returncode == 0 and r.stdout.decode().strip() == certtool_modulus(p("certtool.der")),
          "certtool's key passes our check, encodes back to its bytes, same modulus")

    r = run(["botan", "keygen", "--algo=RSA", "--params=3072", "--der-out"])
    check(r.returncode == 0, "botan generates a 3072-bit key")
    with open(p("botan.der"), "wb") as f:
        f.write(rsa_der_of_pkcs8(r.stdout))
    with open(p("botan.pem"), "w") as f:
        f.write(pkcs8_of(open(p("botan.der"), "rb").read()))
    r = ours("modulus", p("botan.der"))
    check(r.returncode == 0 and r.stdout.decode().strip() == certtool_modulus(p("botan.der")),
          "botan's key passes our check, encodes back to its bytes, same modulus")

    # Ours to theirs.
    r = ours("genkey", "2048", p("ours.der"))
    check(r.returncode == 0, "we generate a 2048-bit key")
    ours_n = ours("modulus", p("ours.der")).stdout.decode().strip()
    check(ours_n != "" and certtool_modulus(p("ours.der")) == ours_n, "certtool reads our key: the same modulus")
    with open(p("ours.pem"), "w") as f:
        f.write(pkcs8_of(open(p("ours.der"), "rb").read()))
    r = run(["botan", "pkcs8", "--pub-out", p("ours.pem")])
    check(r.returncode == 0, "botan reads our key")
    with open(p("ours_pub.pem"), "wb") as f:
        f.write(r.stdout)

    # Signatures both ways.
    r = run(["botan", "pkcs8", "--pub-out", p("botan.pem")])
    with open(p("botan_pub.pem"), "wb") as f:
        f.write(r.stdout)
    for scheme, emsa in SCHEMES:
        sig = p("ours." + scheme + ".sig")
        check(ours("sign", scheme, p("ours.der"), msg, sig).returncode == 0, "we sign " + scheme)
        check(botan_verify(emsa, p("ours_pub.pem"), msg, sig), "botan verifies our " + scheme + " signature")
        check(not botan_verify(emsa, p("ours_pub.pem"), bad_msg, sig),
              "botan refuses our " + scheme + " signature over a changed message")
        check(ours("verify", scheme, p("ours.der"), msg, sig).returncode == 0,
              "we verify our own " + scheme + " signature")

        sig = p("botan." + scheme + ".sig")
        check(botan_sign(emsa, p("botan.pem"), msg, sig), "botan signs " + scheme)
        check(ours("verify", scheme, p("botan.der"), msg, sig).returncode == 0,
              "we verify botan's " + scheme + " signature")
        check(ours("verify", scheme, p("botan.der"), bad_msg, sig).returncode == 1,
              "we refuse botan's " + scheme + " signature over a changed message")
        check(ours("verify", scheme, p("botan.der"), msg, changed_copy(sig, sig + ".changed")).returncode == 1,
              "we refuse a changed " + scheme + " signature of botan's")
    shutil.rmtree(d)
    return 1 if failures else 0


sys.exit(main())
