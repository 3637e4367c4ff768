#!/usr/bin/env python3
"""Writes the constant tables of the Edwards and Montgomery curves:
crypto/ec/curve25519_tables.inc (the constants d, 2d and sqrt(-1) of
GF(2^255 - 19), the 256 multiples (j + 1) 2^(8i) B of the edwards25519
base point and its odd multiples B .. 15B) and crypto/ec/curve448_tables.inc
(the comb and wNAF tables of the curve448 base point and the constants of
the scalars modulo its order).

The values are computed by tools/curve_tables.cpp with the library's own
field, point and big-number arithmetic (built as the program curve_tables
beside the tests); this script runs it and writes or checks the file:

    python3 tools/gen_curve_tables.py curve25519 build/host/test/crypto/ec/curve_tables -- crypto/ec/curve25519_tables.inc
    python3 tools/gen_curve_tables.py curve448 build/host/test/crypto/ec/curve_tables -- --check crypto/ec/curve448_tables.inc

Everything between the curve and "--" is the program's command (an
emulator in front of it for a cross build).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_or_check  # noqa: E402


def main(argv):
    if len(argv) < 3 or "--" not in argv or argv[0] not in ("curve25519", "curve448"):
        print("usage: gen_curve_tables.py curve25519|curve448 PROGRAM... -- [OUTPUT | --check FILE]",
              file=sys.stderr)
        return 2
    split = argv.index("--")
    command = argv[1:split] + [argv[0]]
    text = subprocess.run(command, check=True, stdout=subprocess.PIPE, encoding="utf-8").stdout
    return write_or_check(text, argv[split + 1:], "tools/gen_curve_tables.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
