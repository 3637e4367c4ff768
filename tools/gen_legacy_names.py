#!/usr/bin/env python3
"""Generate the legacy cipher and digest descriptors from their data file.

Input: crypto/evp/legacy_names.txt (the descriptors, their getters and
their aliases; the file explains its notation) and crypto/objects/objects.txt
(the short name, long name and identifier of every NID).  Output:
  evp_legacy_tables.cpp   the constant descriptors, the exported getters,
                          the registration rows of the legacy name registry
                          and the name lists of the name map

Usage:
  gen_legacy_names.py LEGACY OBJECTS --out DIR
  gen_legacy_names.py LEGACY OBJECTS --check FILE

The generator refuses a row whose NID the object table does not know, a
getter named twice, a "same" that names no earlier descriptor, an alias
whose target is no registered name, and two rows whose name-map names
meet (names compare without regard to ASCII case, as the map does).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_if_changed  # noqa: E402
import gen_objects  # noqa: E402


def fail(path, line, msg):
    raise SyntaxError("%s:%d: %s" % (path, line, msg))


class Row:
    def __init__(self, kind, getter, line):
        self.kind, self.getter, self.line = kind, getter, line
        self.same = None
        self.null = False
        self.nums = []
        self.flags = 0
        self.aliases = []   # (alias, target or None)
        self.registered = True


def parse(path):
    rows = []
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        text = raw.split("#", 1)[0].strip()
        if not text:
            continue
        f = text.split()
        if f[0] not in ("cipher", "digest") or len(f) < 3:
            fail(path, n, "expected cipher|digest <getter> ...")
        r = Row(f[0], f[1], n)
        if f[2] == "null":
            r.null = True
        elif f[2] == "same":
            r.same = f[3]
        else:
            if len(f) < 7:
                fail(path, n, "expected five numbers and the flags")
            try:
                r.nums = [int(x) for x in f[2:6]]
                r.flags = int(f[6], 0)
            except ValueError:
                fail(path, n, "a number does not read")
            for opt in f[7:]:
                if opt == "unregistered":
                    r.registered = False
                elif opt.startswith("alias="):
                    for a in opt[len("alias="):].split(","):
                        name, _, target = a.partition(">")
                        r.aliases.append((name, target or None))
                else:
                    fail(path, n, "unknown option %r" % opt)
        rows.append(r)
    return rows


def check(path, rows, objs):
    by_getter = {}
    for r in rows:
        key = (r.kind, r.getter)
        if key in by_getter:
            fail(path, r.line, "getter %s named twice" % r.getter)
        by_getter[key] = r
        if r.same is not None:
            t = by_getter.get((r.kind, r.same))
            if t is None or t.same is not None or t.null:
                fail(path, r.line, "%r names no earlier descriptor" % r.same)
            r.same_row = t
        elif not r.null:
            nids = [r.nums[0]] + ([r.nums[1]] if r.kind == "digest" else [])
            for nid in nids:
                if nid != 0 and (nid >= len(objs) or objs[nid].retired):
                    fail(path, r.line, "NID %d is not in the object table" % nid)
    # The registry's names of every kind, to check the alias targets.
    names = {"cipher": set(), "digest": set()}
    for r in rows:
        if r.null or r.same is not None or not r.registered or r.nums[0] == 0:
            continue
        o = objs[r.nums[0]]
        names[r.kind] |= {o.sn.lower(), o.ln.lower()}
        if r.kind == "digest" and r.nums[1] not in (0, r.nums[0]):
            s = objs[r.nums[1]]
            names[r.kind] |= {s.sn.lower(), s.ln.lower()}
        names[r.kind] |= {a.lower() for a, _ in r.aliases}
    for r in rows:
        for a, t in r.aliases:
            if t is not None and t.lower() not in names[r.kind]:
                fail(path, r.line, "alias %s: %r is no registered name" % (a, t))
    # The name-map lists must not meet.
    seen = {}
    for r in map_rows(rows):
        for name in map_names(r, objs):
            other = seen.setdefault(name.lower(), r)
            if other is not r:
                fail(path, r.line, "name %r also names the row of line %d" % (name, other.line))


def map_rows(rows):
    return [r for r in rows if not r.null and r.same is None and r.registered and r.nums[0] != 0]


def map_names(r, objs):
    """The row's names in the name map: short name, long name, the aliases
    of its own short name, the dotted identifier."""
    o = objs[r.nums[0]]
    out = [o.sn]
    for n in [o.ln] + [a for a, t in r.aliases if t is None]:
        if n.lower() not in {x.lower() for x in out}:
            out.append(n)
    if o.arcs:
        out.append(".".join(map(str, o.arcs)))
    return out


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ident(r):
    return "k_%s_%s" % (r.kind, r.getter)


def generate(rows, objs):
    out = []
    w = out.append
    w("// Generated by tools/gen_legacy_names.py from crypto/evp/legacy_names.txt: do not edit.")
    w('#include "internal/evp_legacy.h"')
    w("")
    w("namespace kvrl::evp::legacy {")
    w("namespace {")
    w("")
    w("// clang-format off")
    for r in rows:
        if r.null or r.same is not None:
            continue
        a, b, c, d = r.nums
        if r.kind == "cipher":
            w("constexpr EVP_CIPHER %s = cipher(%d, %d, %d, %d, 0x%x);" % (ident(r), a, b, c, d, r.flags))
        else:
            w("constexpr EVP_MD %s = digest(%d, %d, %d, %d, 0x%x);" % (ident(r), a, b, c, d, r.flags))
    w("")
    for r in rows:
        if r.aliases:
            items = ", ".join("{%s, %s}" % (c_text(a), c_text(t) if t else "nullptr") for a, t in r.aliases)
            w("constexpr Alias %s_aliases[] = {%s};" % (ident(r), items))
    w("// clang-format on")
    w("")
    for kind, typ, table in (("cipher", "EVP_CIPHER", "kCipherRows"), ("digest", "EVP_MD", "kDigestRows")):
        w("constexpr Registration<%s> %s[] = {" % (typ, table))
        for r in rows:
            if r.kind != kind or r.null or not (r.same_row.registered if r.same else r.registered):
                continue
            target = r.same_row if r.same else r
            al = ("std::span<const Alias>(%s_aliases)" % ident(r)) if r.aliases else "{}"
            w("    {&%s, %s}," % (ident(target), al))
        w("};")
    w("")
    w("// clang-format off")
    w("constexpr MapNames kMapRows[] = {")
    for r in map_rows(rows):
        w("    {%s}," % c_text(":".join(map_names(r, objs))))
    w("};")
    w("// clang-format on")
    w("")
    w("}  // namespace")
    w("")
    w("std::span<const Registration<EVP_CIPHER>> ciphers() { return kCipherRows; }")
    w("std::span<const Registration<EVP_MD>> digests() { return kDigestRows; }")
    w("std::span<const MapNames> map_names() { return kMapRows; }")
    w("")
    w("}  // namespace kvrl::evp::legacy")
    w("")
    w("using namespace kvrl::evp::legacy;")
    w("")
    w('extern "C" {')
    for r in rows:
        typ = "EVP_CIPHER" if r.kind == "cipher" else "EVP_MD"
        if r.null:
            w("const %s *EVP_%s(void) { return nullptr; }" % (typ, r.getter))
        else:
            w("const %s *EVP_%s(void) { return &%s; }" % (typ, r.getter, ident(r.same_row if r.same else r)))
    w("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("legacy")
    ap.add_argument("objects")
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--out")
    what.add_argument("--check")
    args = ap.parse_args()
    try:
        objs = gen_objects.parse_objects(args.objects)
        gen_objects.resolve(args.objects, objs)
        rows = parse(args.legacy)
        check(args.legacy, rows, objs)
    except SyntaxError as e:
        print(e, file=sys.stderr)
        return 1
    text = generate(rows, objs)
    if args.check:
        with open(args.check, encoding="utf-8") as f:
            if f.read() != text:
                print("%s is not the generated file" % args.check, file=sys.stderr)
                return 1
        return 0
    write_if_changed(os.path.join(args.out, "evp_legacy_tables.cpp"), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
