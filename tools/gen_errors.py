#!/usr/bin/env python3
"""Generate the error libraries, the common reasons, the reason constants
and the string tables from crypto/err/reasons.txt, where each of them is
defined once.

Usage: gen_errors.py DATA --out DIR
       gen_errors.py DATA --check FILE [--check FILE ...]
         (exit 1 when a FILE is not what would be written in its place)

Output, under DIR:
  include/kovrel/gen/err_libraries.h  ERR_LIB_<NAME>, ERR_R_<NAME>_LIB and
                                      the common reasons ERR_R_<NAME>
  include/kovrel/gen/reasons.h        <LIB>_R_<NAME> <reason>
  err_reason_tables.cpp               the library names, the common reasons,
                                      and one ERR_STRING_ENTRY table per
                                      library

The public headers compile as C99.  Generated files say so in their first
line and are never edited by hand.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_if_changed  # noqa: E402

TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|(\S+)')
REASON = re.compile(r'^(\w+)\s+(\d+)\s+(\w+)\s+"((?:[^"\\]|\\.)*)"\s*$')


class DataError(Exception):
    pass


def tokens(text):
    """Words and quoted texts: ("word", None) or (None, "text")."""
    return [(w or None, None if w else q) for q, w in TOKEN.findall(text)]


def read(path):
    libs = []        # (name, number, text or None, common text or None)
    common = []      # (reason, name, fatal, text)
    rows = {}        # library name -> [(reason, name, text)]
    seen = set()
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        where = "%s:%d" % (path, n)
        t = tokens(line)
        if t[0][0] == "LIB":
            if len(t) < 3 or t[1][0] is None or t[2][0] is None or not t[2][0].isdigit():
                raise DataError("%s: LIB <NAME> <number> [\"text\"] [common \"text\"]" % where)
            name, number, rest = t[1][0], int(t[2][0]), t[3:]
            text = common_text = None
            if rest and rest[0][1] is not None:
                text, rest = rest[0][1], rest[1:]
            while rest:
                if rest[0][0] == "common" and len(rest) > 1 and rest[1][1] is not None:
                    common_text, rest = rest[1][1], rest[2:]
                else:
                    raise DataError("%s: cannot read %r" % (where, line))
            if ("lib", name) in seen or ("libno", number) in seen:
                raise DataError("%s: library %s or number %d given twice" % (where, name, number))
            if not 1 <= number <= 127:
                raise DataError("%s: library numbers run from 1 to 127" % where)
            seen.update({("lib", name), ("libno", number)})
            libs.append((name, number, text, common_text))
        elif t[0][0] == "COMMON":
            words = [w for w, _ in t[1:] if w is not None]
            texts = [q for _, q in t[1:] if q is not None]
            if len(texts) != 1 or len(words) not in (2, 3) or not words[0].isdigit() or \
                    (len(words) == 3 and words[2] != "fatal"):
                raise DataError("%s: COMMON <reason> <NAME> [fatal] \"text\"" % where)
            reason, name = int(words[0]), words[1]
            if ("common", name) in seen or ("commonno", reason) in seen:
                raise DataError("%s: common reason %s or %d given twice" % (where, name, reason))
            seen.update({("common", name), ("commonno", reason)})
            common.append((reason, name, len(words) == 3, texts[0]))
        else:
            m = REASON.match(line)
            if not m:
                raise DataError("%s: cannot read %r" % (where, line))
            lib, reason, name, text = m.group(1), int(m.group(2)), m.group(3), m.group(4)
            if (lib, reason) in seen or (lib, name) in seen:
                raise DataError("%s: %s reason %s given twice" % (where, lib, name))
            seen.update({(lib, reason), (lib, name)})
            rows.setdefault(lib, []).append((reason, name, text, where))
    numbers = {name: number for name, number, _, _ in libs}
    for lib, entries in rows.items():
        if lib not in numbers:
            raise DataError("%s: unknown library %s" % (entries[0][3], lib))
    return libs, common, rows, numbers


def common_value(reason, fatal):
    flags = "ERR_REASON_FATAL | ERR_REASON_COMMON" if fatal else "ERR_REASON_COMMON"
    return "(%s)" % flags if reason == 0 else "(%d | %s)" % (reason, flags)


def generate(libs, common, rows, numbers):
    out = {}
    h = ["/* Generated from reasons.txt by tools/gen_errors.py; do not edit. */",
         "#ifndef KOVREL_GEN_ERR_LIBRARIES_H", "#define KOVREL_GEN_ERR_LIBRARIES_H", "",
         "/* Library numbers. */"]
    for name, number, _, _ in libs:
        h.append("#define ERR_LIB_%s %d" % (name, number))
    h += ["", "/* Common reasons, raised under the raiser's own library: a library that"
          " failed", " * underneath, then the reasons every library shares. */"]
    for name, _, _, common_text in libs:
        if common_text is not None:
            h.append("#define ERR_R_%s_LIB (ERR_LIB_%s | ERR_REASON_COMMON)" % (name, name))
    for reason, name, fatal, _ in common:
        h.append("#define ERR_R_%s %s" % (name, common_value(reason, fatal)))
    h += ["", "#endif"]
    out["include/kovrel/gen/err_libraries.h"] = "\n".join(h) + "\n"

    by_number = sorted(rows, key=lambda lib: numbers[lib])
    h = ["/* Generated from reasons.txt by tools/gen_errors.py; do not edit. */",
         "#ifndef KOVREL_GEN_REASONS_H", "#define KOVREL_GEN_REASONS_H", ""]
    for lib in by_number:
        for reason, name, _, _ in rows[lib]:
            h.append("#define %s_R_%s %d" % (lib, name, reason))
        h.append("")
    h.append("#endif")
    out["include/kovrel/gen/reasons.h"] = "\n".join(h) + "\n"

    c = ["// Generated from reasons.txt by tools/gen_errors.py; do not edit.",
         '#include "internal/err_tables.h"', "",
         "extern const ERR_STRING_ENTRY kvrl_err_library_names[] = {"]
    for name, _, text, _ in libs:
        if text is not None:
            c.append('    {ERR_PACK(ERR_LIB_%s, 0), "%s"},' % (name, text))
    c += ["    {0, nullptr},", "};", "", "extern const ERR_STRING_ENTRY kvrl_err_common_reasons[] = {"]
    for name, _, _, common_text in libs:
        if common_text is not None:
            c.append('    {ERR_R_%s_LIB, "%s"},' % (name, common_text))
    for _, name, _, text in common:
        c.append('    {ERR_R_%s, "%s"},' % (name, text))
    c += ["    {0, nullptr},", "};", ""]
    idents = []
    for lib in by_number:
        ident = "kvrl_err_%s_reasons" % lib.lower()
        idents.append((lib, ident))
        c.append("extern const ERR_STRING_ENTRY %s[] = {" % ident)
        for reason, _, text, _ in sorted(rows[lib]):
            c.append('    {ERR_PACK(ERR_LIB_%s, %d), "%s"},' % (lib, reason, text))
        c.append("    {0, nullptr},\n};\n")
    c.append("extern const kvrl_reason_table kvrl_err_reason_tables[] = {")
    for lib, ident in idents:
        c.append("    {ERR_LIB_%s, %s}," % (lib, ident))
    c.append("    {0, nullptr},\n};")
    out["err_reason_tables.cpp"] = "\n".join(c) + "\n"
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--out")
    what.add_argument("--check", action="append")
    args = ap.parse_args()
    try:
        out = generate(*read(args.data))
    except DataError as e:
        print(e, file=sys.stderr)
        return 1
    if args.out is not None:
        for rel, text in out.items():
            write_if_changed(os.path.join(args.out, rel), text)
        return 0
    failed = False
    for path in args.check:
        rel = [r for r in out if path.replace(os.sep, "/").endswith(r)]
        if len(rel) != 1:
            print("%s: not a file this generator writes" % path, file=sys.stderr)
            failed = True
            continue
        with open(path, encoding="utf-8") as f:
            if f.read() != out[rel[0]]:
                print("%s is not what tools/gen_errors.py writes from %s" % (path, args.data), file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
