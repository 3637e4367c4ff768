#!/usr/bin/env python3
"""The public-key operations' share of a whole TLS 1.3 handshake, from the
medians bench/compare.py --json wrote for tls_handshake_bench, pk_bench and
ecx_bench run in the same rounds:

    bench/compare.py --ppc build/bench-ppc --programs tls_handshake_bench,pk_bench,ecx_bench \\
        --clock cpu --json rows.json
    bench/handshake_share.py rows.json

A handshake of tls_handshake_bench (both ends in one process, no tickets,
a root and a leaf) makes two key shares and two shared secrets, one
signature (the server's CertificateVerify) and two verifications (the
leaf's certificate by the root's key, and the CertificateVerify).  Their
sum from the one-operation rows is set against the handshake's time: ours
with the library's rows, GnuTLS's with Nettle's (GnuTLS's public-key code
is Nettle's hogweed over GMP).  The RSA signature is counted as the raw
private operation and each verification as the raw public one: the
padding and hashing around them are left to the rest.
"""
import argparse
import collections
import json

# shape -> [(operation row without its implementation, count)]
SHAPES = {
    "x25519_p256": [("X25519_keygen/{}/32", 2), ("X25519_shared/{}/32", 2), ("ECDSA_sign/{}/256", 1),
                    ("ECDSA_verify/{}/256", 2)],
    "x25519_rsa2048": [("X25519_keygen/{}/32", 2), ("X25519_shared/{}/32", 2), ("RSA_private/{}/2048", 1),
                       ("RSA_public/{}/2048", 2)],
    "p256_p256": [("EC_keygen/{}/256", 2), ("ECDH_shared/{}/256", 2), ("ECDSA_sign/{}/256", 1),
                  ("ECDSA_verify/{}/256", 2)],
}
SIDES = (("kovrel", "kovrel", "ours"), ("gnutls", "nettle", "GnuTLS"))


def ms(ns):
    return f"{ns / 1e6:.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("json", nargs="+", help="medians from bench/compare.py --json (several files are merged)")
    args = ap.parse_args()
    by_target = collections.defaultdict(dict)
    for path in args.json:
        with open(path) as f:
            for key, t in json.load(f).items():
                target, name = key.split("|", 1)
                by_target[target][name] = t
    for target, times in by_target.items():
        print(f"\n{target}: public-key operations in a handshake\n")
        print("| handshake | side | handshake | public-key operations | share |")
        print("|---|---|---:|---:|---:|")
        for shape, ops in SHAPES.items():
            for impl, pk_impl, label in SIDES:
                whole = times.get(f"Handshake/{impl}/{shape}")
                parts = [times.get(op.format(pk_impl)) for op, _ in ops]
                if whole is None or None in parts:
                    missing = [op.format(pk_impl) for (op, _), t in zip(ops, parts) if t is None]
                    print(f"| {shape} | {label} | - | missing: {', '.join(missing) or 'the handshake'} | - |")
                    continue
                pk = sum(t * n for t, (_, n) in zip(parts, ops))
                print(f"| {shape} | {label} | {ms(whole)} | {ms(pk)} | {100 * pk / whole:.0f} % |")


if __name__ == "__main__":
    main()
