#!/usr/bin/env python3
"""Generate the built-in object table from its data files.

Input: crypto/objects/objects.txt (one row per NID: short name, long name,
identifier) and crypto/objects/sigids.txt (signature NID, digest NID, key
NID, by short name).  Output, under --out:
  include/kovrel/gen/nids.h   the NID_<short name> constants
  obj_tables.cpp              the rows, the content index (obj_objs),
                              the short- and long-name indexes (sn_objs,
                              ln_objs), and the signature triples with
                              their index by digest and key

The data files explain their notation.  The generator refuses a file whose
rows are not numbered 0, 1, 2, ... in order, whose names or identifiers
repeat (only rows without an identifier may share their names, and only
when both names agree), whose references do not resolve, or whose
identifiers break the rules of the first two arcs.

--stats prints the counts the tests hold.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_if_changed  # noqa: E402

NONE = "-"          # a name without an identifier
EMPTY = "(empty)"   # an empty identifier that the content index lists
SAME = "="          # long name: the short name


class Row:
    def __init__(self, nid, sn=None, ln=None, ident=None, line=0):
        self.nid, self.sn, self.ln, self.ident, self.line = nid, sn, ln, ident, line
        self.arcs = None      # resolved identifier
        self.content = b""

    @property
    def retired(self):
        return self.sn is None

    @property
    def indexed_by_content(self):
        return not self.retired and self.ident != NONE


def fail(path, line, msg):
    raise SyntaxError("%s:%d: %s" % (path, line, msg))


def parse_objects(path):
    rows = []
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        fields = [f.strip() for f in text.split("|")]
        if not fields[0].isdigit():
            fail(path, n, "a row starts with its NID")
        nid = int(fields[0])
        if nid != len(rows):
            fail(path, n, "NID %d where %d was expected" % (nid, len(rows)))
        if fields[1:] == ["retired"]:
            rows.append(Row(nid, line=n))
            continue
        if len(fields) != 4 or not all(fields[1:]):
            fail(path, n, "expected <NID> | <short name> | <long name> | <identifier>")
        sn, ln, ident = fields[1], fields[2], fields[3]
        rows.append(Row(nid, sn, sn if ln == SAME else ln, ident, n))
    return rows


def resolve(path, rows):
    by_sn = {}
    for r in rows:
        if not r.retired:
            by_sn.setdefault(r.sn, r)

    def arcs_of(r, seen):
        if r.arcs is not None:
            return r.arcs
        if r in seen:
            fail(path, r.line, "identifier refers back to itself")
        parts = r.ident.split(".")
        head = parts[0]
        if head.isdigit():
            base = [int(head)]
        else:
            ref = by_sn.get(head)
            if ref is None or not ref.indexed_by_content or ref.ident == EMPTY:
                fail(path, r.line, "%r names no row with an identifier" % head)
            base = arcs_of(ref, seen | {r})
        for p in parts[1:]:
            if not p.isdigit():
                fail(path, r.line, "arc %r is not a number" % p)
            base = base + [int(p)]
        r.arcs = base
        return base

    for r in rows:
        if r.retired or r.ident in (NONE, EMPTY):
            continue
        arcs = arcs_of(r, frozenset())
        if len(arcs) < 2 or arcs[0] > 2 or (arcs[0] < 2 and arcs[1] > 39):
            fail(path, r.line, "identifier %s breaks the rules of the first two arcs" % ".".join(map(str, arcs)))
        r.content = encode(arcs)


def encode(arcs):
    out = bytearray()
    for v in [40 * arcs[0] + arcs[1]] + arcs[2:]:
        groups = [v & 0x7F]
        v >>= 7
        while v:
            groups.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(groups))
    return bytes(out)


def check_unique(path, rows):
    for attr in ("sn", "ln"):
        seen = {}
        for r in rows:
            if r.retired:
                continue
            other = seen.get(getattr(r, attr))
            if other is None:
                seen[getattr(r, attr)] = r
            elif r.ident != NONE and r.ident != EMPTY or r.content or other.content or \
                    (r.sn, r.ln) != (other.sn, other.ln):
                fail(path, r.line, "%s name %r is also NID %d's" % ("short" if attr == "sn" else "long",
                                                                    getattr(r, attr), other.nid))
    seen = {}
    for r in rows:
        if r.content:
            if r.content in seen:
                fail(path, r.line, "identifier is also NID %d's" % seen[r.content].nid)
            seen[r.content] = r


def parse_sigids(path, rows):
    by_sn = {r.sn: r.nid for r in rows if not r.retired}
    triples = []
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        fields = [f.strip() for f in text.split("|")]
        if len(fields) != 3:
            fail(path, n, "expected <signature> | <digest or -> | <key>")
        nids = []
        for f in fields:
            if f == NONE and len(nids) == 1:
                nids.append(0)
            elif f in by_sn:
                nids.append(by_sn[f])
            else:
                fail(path, n, "%r is no short name" % f)
        triples.append(tuple(nids))
    triples.sort()
    for a, b in zip(triples, triples[1:]):
        if a[0] == b[0]:
            fail(path, 0, "signature NID %d is listed twice" % a[0])
    return triples


def c_name(sn):
    return "NID_" + re.sub(r"[^A-Za-z0-9_]", "_", sn)


def gen_nids_header(rows):
    out = ["/* Generated by tools/gen_objects.py from crypto/objects/objects.txt; do not edit. */",
           "#ifndef KOVREL_GEN_NIDS_H", "#define KOVREL_GEN_NIDS_H", "",
           "/* The built-in NIDs, named after their short names (names shared by",
           "   several rows name none of them). */"]
    counts = {}
    for r in rows:
        if not r.retired:
            counts[c_name(r.sn)] = counts.get(c_name(r.sn), 0) + 1
    seen = {}
    for r in rows:
        if r.retired:
            continue
        name = c_name(r.sn)
        if counts[name] > 1 and len({x.sn for x in rows if not x.retired and c_name(x.sn) == name}) > 1:
            raise SyntaxError("short names %r and %r give the same constant %s" % (seen.get(name), r.sn, name))
        seen[name] = r.sn
        if counts[name] == 1:
            out.append("#define %s %d" % (name, r.nid))
    out += ["", "/* The number of built-in rows; NIDs handed out at run time follow. */",
            "#define KOVREL_NUM_BUILTIN_NIDS %d" % len(rows), "", "#endif", ""]
    return "\n".join(out)


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def gen_tables(rows, triples):
    out = ["// Generated by tools/gen_objects.py from crypto/objects/objects.txt and", "// crypto/objects/sigids.txt; do not edit.",
           '#include "internal/objects.h"', "", "namespace kvrl::obj {", "",
           "// The identifiers' content octets, row after row.", "// clang-format off",
           "const unsigned char kContentOctets[] = {"]
    offsets = {}
    pos = 0
    for r in rows:
        if r.content:
            offsets[r.nid] = pos
            pos += len(r.content)
            out.append("    %s,  // %d %s" % (", ".join("0x%02X" % b for b in r.content), r.nid, ".".join(map(str, r.arcs))))
    out += ["};", "", "const ASN1_OBJECT nid_objs[kNumBuiltin] = {"]
    for r in rows:
        if r.retired:
            out.append("    {nullptr, nullptr, 0, 0, nullptr, 0},")
        elif r.content:
            out.append("    {%s, %s, %d, %d, &kContentOctets[%d], 0}," % (c_text(r.sn), c_text(r.ln), r.nid, len(r.content),
                                                                  offsets[r.nid]))
        else:
            out.append("    {%s, %s, %d, 0, nullptr, 0}," % (c_text(r.sn), c_text(r.ln), r.nid))
    out += ["};", ""]

    def array(name, values):
        out.append("const int %s[] = {" % name)
        for i in range(0, len(values), 16):
            out.append("    " + ", ".join(values[i:i + 16]) + ",")
        out.extend(["};", ""])

    # Row numbers of the indexes; a stable sort keeps rows of equal keys
    # (the empty identifiers, the "NULL" names) next to each other.
    named = [r for r in rows if not r.retired]
    by_content = sorted([r for r in named if r.indexed_by_content], key=lambda r: (len(r.content), r.content))
    array("obj_objs", [str(r.nid) for r in by_content])
    array("sn_objs", [str(r.nid) for r in sorted(named, key=lambda r: r.sn.encode("utf-8"))])
    array("ln_objs", [str(r.nid) for r in sorted(named, key=lambda r: r.ln.encode("utf-8"))])
    xref = sorted((i for i, t in enumerate(triples) if t[1] != 0), key=lambda i: (triples[i][1], triples[i][2]))
    out.append("const sigid_triple sigoid_srt[] = {")
    out += ["    {%d, %d, %d}," % t for t in triples]
    out += ["};", "", "const sigid_triple *const sigoid_srt_xref[] = {"]
    out += ["    &sigoid_srt[%d]," % i for i in xref]
    out += ["};", "// clang-format on", "", "}  // namespace kvrl::obj", ""]
    return "\n".join(out)


def stats(rows, triples):
    named = [r for r in rows if not r.retired]
    with_content = [r for r in named if r.content]
    print("rows %d, retired %d, named %d, with content %d, without %d" %
          (len(rows), len(rows) - len(named), len(named), len(with_content), len(named) - len(with_content)))
    print("content index %d, longest content %d" %
          (len([r for r in named if r.indexed_by_content]), max(len(r.content) for r in with_content)))
    print("long name equals short name: %d" % len([r for r in named if r.sn == r.ln]))
    print("signature triples %d, with a digest %d" % (len(triples), len([t for t in triples if t[1]])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objects")
    ap.add_argument("sigids")
    ap.add_argument("--out")
    ap.add_argument("--stats", action="store_true")
    args = ap.parse_args()
    try:
        rows = parse_objects(args.objects)
        resolve(args.objects, rows)
        check_unique(args.objects, rows)
        triples = parse_sigids(args.sigids, rows)
        if args.stats:
            stats(rows, triples)
        if args.out:
            write_if_changed(os.path.join(args.out, "include", "kovrel", "gen", "nids.h"), gen_nids_header(rows))
            write_if_changed(os.path.join(args.out, "obj_tables.cpp"), gen_tables(rows, triples))
    except SyntaxError as ex:
        print(ex, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
