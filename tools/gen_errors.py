#!/usr/bin/env python3
"""Generate the reason constants and reason-string tables from
crypto/err/reasons.txt.

Output, under --out:
  include/kovrel/gen/reasons.h   #define <LIB>_R_<NAME> <reason>
  err_reason_tables.cpp          one ERR_STRING_ENTRY table per library,
                                 ended by {0, null}, and the list of tables

Generated files say so in their first line and are never edited by hand.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_if_changed  # noqa: E402

LIBS = {
    "NONE": 1, "SYS": 2, "BN": 3, "RSA": 4, "DH": 5, "EVP": 6, "BUF": 7, "OBJ": 8, "PEM": 9, "DSA": 10,
    "X509": 11, "ASN1": 13, "CONF": 14, "CRYPTO": 15, "EC": 16, "SSL": 20, "BIO": 32, "PKCS7": 33,
    "X509V3": 34, "PKCS12": 35, "RAND": 36, "DSO": 37, "ENGINE": 38, "OCSP": 39, "UI": 40, "ECDSA": 42,
    "ECDH": 43, "STORE": 44, "FIPS": 45, "CMS": 46, "TS": 47, "HMAC": 48, "CT": 50, "ASYNC": 51, "KDF": 52,
    "SM2": 53, "ESS": 54, "PROP": 55, "CRMF": 56, "PROV": 57, "CMP": 58, "ENCODER": 59, "DECODER": 60,
    "HTTP": 61,
}
LINE = re.compile(r'^(\w+)\s+(\d+)\s+(\w+)\s+"((?:[^"\\]|\\.)*)"\s*$')




def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    rows = {}
    seen = set()
    for n, raw in enumerate(open(args.data, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            print("%s:%d: cannot read %r" % (args.data, n, line), file=sys.stderr)
            return 1
        lib, reason, name, text = m.group(1), int(m.group(2)), m.group(3), m.group(4)
        if lib not in LIBS:
            print("%s:%d: unknown library %s" % (args.data, n, lib), file=sys.stderr)
            return 1
        if (lib, reason) in seen or (lib, name) in seen:
            print("%s:%d: %s reason %s given twice" % (args.data, n, lib, name), file=sys.stderr)
            return 1
        seen.add((lib, reason))
        seen.add((lib, name))
        rows.setdefault(lib, []).append((reason, name, text))
    h = ["/* Generated from reasons.txt by tools/gen_errors.py; do not edit. */",
         "#ifndef KOVREL_GEN_REASONS_H", "#define KOVREL_GEN_REASONS_H", ""]
    for lib in sorted(rows, key=lambda l: LIBS[l]):
        for reason, name, _ in rows[lib]:
            h.append("#define %s_R_%s %d" % (lib, name, reason))
        h.append("")
    h.append("#endif")
    write_if_changed(os.path.join(args.out, "include", "kovrel", "gen", "reasons.h"), "\n".join(h) + "\n")
    c = ["// Generated from reasons.txt by tools/gen_errors.py; do not edit.",
         '#include "internal/err_tables.h"', ""]
    names = []
    for lib in sorted(rows, key=lambda l: LIBS[l]):
        ident = "kvrl_err_%s_reasons" % lib.lower()
        names.append((lib, ident))
        c.append("extern const ERR_STRING_ENTRY %s[] = {" % ident)
        for reason, _, text in sorted(rows[lib]):
            c.append('    {ERR_PACK(%d, %d), "%s"},' % (LIBS[lib], reason, text))
        c.append("    {0, nullptr},\n};\n")
    c.append("extern const kvrl_reason_table kvrl_err_reason_tables[] = {")
    for lib, ident in names:
        c.append("    {%d, %s}," % (LIBS[lib], ident))
    c.append("    {0, nullptr},\n};")
    write_if_changed(os.path.join(args.out, "err_reason_tables.cpp"), "\n".join(c) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
