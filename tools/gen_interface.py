#!/usr/bin/env python3
"""Generate the exported interface from the interface description.

Input: an interface description (platform/interface.idl, or a test one).
Output, under --out:
  include/kovrel/<iface>.h      the interface record (four standard vectors,
                                then every slot as a typed member)
  include/kovrel/gen/<h>.h      the exported prototypes of each public header
                                (or, with KOVREL_VIA_INTERFACE, macros that
                                call through the application's interface)
  <name>_vectors.cpp            native entries, the main vector table, the 68k
                                entries with their trap records and jump table,
                                and every adapter

The description lists one function per line:

    <slot> <header> <C prototype> [; option ...]

and, between them, lines of these kinds:

    ## <text>            a group: the entries below it, up to the next group,
                         form one family; the headers print the text above
                         the family's prototypes (several "##" lines in a
                         row: a title and its description)
    #: <text>            the contract of the entry on the next line (inputs,
                         result, errors); several "#:" lines in a row join
    # <text>             a comment of the description itself
    slots <n>            the interface has n slots
    slots68 <n>          the main slots 0..n-1 get 68k entries
    fixed <slot> <name> [varargs]
                         fixes a slot for a function (or "reserved"), and says
                         when it takes variable arguments (it has no 68k entry
                         even before it is built); a listed function of that
                         name must sit there, and no other may
    handout <function> <type> [; include=<header>]
                         the library hands <function> to its callers as a
                         value of the C function-pointer type <type> (a
                         typedef, or a function typedef with a star); see
                         internal/handout.h.  Every slot that returns a
                         <type>, takes one or passes one through a <type> *
                         argument (read before the call, written after it)
                         converts at the boundary: out, the function becomes
                         the calling opener's entry for it (a 68k trap record
                         for 68k callers); in, any entry of it becomes the
                         function again.  A function that callers get as
                         values of several such types (typedefs of one
                         function type) has one line per type
    handouttable <type> [; include=<header>]
                         the library hands the dispatch table <type> (a
                         kvrl::dispatch::Table, internal/dispatch_table.h)
                         to its callers as a whole: the generator defines
                         <type>::handed_out, and every slot that returns a
                         const KVRL_DISPATCH *, takes one or passes one
                         through a const KVRL_DISPATCH ** argument converts
                         as for handed-out functions: out, the table's own
                         form becomes the calling opener's row of entries
                         (its row of trap records for 68k callers); in, any
                         row becomes the own form again
    handoutrecord <type> <converter> [; include=<header>]
                         the library hands out records of the pointer type
                         <type> that hold library functions (algorithm
                         tables, ASN.1 items); <converter> (a class with
                         static out, for_m68k and in over <type>) gives the
                         calling opener's form of a record, its 68k form and
                         the own record of any form.  Every slot that
                         returns a <type>, takes one or passes one through a
                         <type> * argument converts as for handed-out
                         functions
    handoutcall <function> <converter> [; include=<header>]
                         the slot of <function> passes handed-out functions
                         inside records that only some of its calls give
                         (a control command's record, say), which only
                         <converter> knows: the native entry calls
                         <converter>::call(<arguments>) in place of the
                         function (it converts what comes in, calls the
                         function and converts what goes out, as above),
                         and the 68k entry, after the native entry with the
                         opener's data base installed,
                         <converter>::for_m68k(<result>, <arguments>)

Options:
    self                 the implementation takes the interface as first argument
    reserved             the slot returns 0 whatever it is given (no prototype)
    varargs=<list form>  variable arguments, handed to the va_list form's
                         implementation; no 68k entry
    taglist=<list form>  variable tag arguments gathered into a tag list and
                         handed to the tag-list form; no 68k entry
    block=<n>[@i,j,..]   argument-block call: n arguments travel in a block
                         (by default the last n; @ names their positions)
    blockmaker=<slot>    the block maker of the call in <slot> (or of the call
                         named, for a call whose slot is still "auto"); the
                         line then carries only the maker's name
    byvalue              the result is a record returned by value: the exported
                         form takes the caller's record address first
    suite=<i>            argument i (0-based) is an HPKE suite passed by value;
                         the exported form takes its address
    regs=<r>,...         68k registers of the arguments, where the default rule
                         (pointers A0-A3, others D0-D7, 64-bit in two D
                         registers high word first) does not settle it
    no68k                no 68k entry of its own (the slot gets the 0 entry)
    m68k=<function>      the slot's 68k entry is written by hand (a list-object
                         form, say): <function> takes the register array

The order of the lines is free: the tables follow the slot numbers, the
headers follow the description's order.  A slot written as "auto" takes the
lowest free slot that is not fixed (the generator says which);
tools/gen_interface.py --pin-auto writes those numbers into the description
in place, since slots must be pinned before they land.

Generated files say so in their first line and are never edited by hand.
"""
import argparse
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import write_if_changed  # noqa: E402

WIDE_TYPES = {"int64_t", "uint64_t", "double", "long long", "unsigned long long",
              "long long int", "unsigned long long int", "KVRL_TIME_VALUE"}
BYTE_TYPES = {"char", "signed char", "unsigned char", "uint8_t", "int8_t", "bool", "_Bool"}
WORD16_TYPES = {"short", "unsigned short", "int16_t", "uint16_t"}
# Types that are pointers although their names do not show it: 68k callers
# pass them in address registers.  The function-pointer and pointer typedefs
# of the public headers join these (--headers).
POINTER_TYPEDEFS = {"va_list"}
# The pointer type of a handed-out dispatch table, as the slots pass it.
TABLE_TYPE = "const KVRL_DISPATCH *"


def pointer_typedefs(directory):
    """The names of the pointer and function-pointer typedefs of the headers in directory."""
    names = set()
    for fn in sorted(os.listdir(directory)):
        if not fn.endswith(".h"):
            continue
        with open(os.path.join(directory, fn), encoding="utf-8") as f:
            text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", f.read(), flags=re.S)
        for m in re.finditer(r"\btypedef\b([^;{}]*);", text):
            body = m.group(1)
            fn_ptr = re.search(r"\(\s*\*\s*(\w+)\s*\)\s*\(", body)
            if fn_ptr:
                names.add(fn_ptr.group(1))
            elif "(" not in body:
                ptr = re.search(r"\*\s*(\w+)\s*$", body)
                if ptr:
                    names.add(ptr.group(1))
    return names


class Param:
    def __init__(self, text, index):
        self.text = text.strip()
        self.index = index
        t = self.text
        m = re.search(r"\(\s*\*\s*(\w+)\s*\)", t)
        if m:                       # function pointer
            self.name = m.group(1)
            self.type = t[:m.start(1)] + t[m.end(1):]
            self.is_fnptr = True
        else:
            m = re.match(r"^(.*?)(\w+)\s*(\[\s*\])?$", t)
            if not m or not m.group(1).strip():
                raise SyntaxError("parameter needs a type and a name: %r" % t)
            self.name = m.group(2)
            self.type = m.group(1).strip() + ("*" if m.group(3) else "")
            self.is_fnptr = False
        base = re.sub(r"\b(const|volatile|struct|enum|restrict)\b", "", self.type).strip()
        base = re.sub(r"\s+", " ", base)
        self.base = base
        if self.is_fnptr or "*" in self.type or base in POINTER_TYPEDEFS:
            self.kind = "ptr"
        elif base in WIDE_TYPES:
            self.kind = "wide"
        elif base in BYTE_TYPES:
            self.kind = "byte"
        elif base in WORD16_TYPES:
            self.kind = "word16"
        else:
            self.kind = "int"

    def decl(self, name=None):
        n = self.name if name is None else name
        if self.is_fnptr:
            return re.sub(r"\(\s*\*\s*\)", "(*%s)" % n, self.type, count=1)
        if self.type.endswith("*"):
            return "%s%s" % (self.type, n)
        return "%s %s" % (self.type, n)

    def type_only(self):
        return self.decl("")


class Entry:
    def __init__(self, slot, header, proto, options, lineno):
        self.slot = slot
        self.header = header
        self.lineno = lineno
        self.opts = {}
        for o in options:
            if "=" in o:
                k, v = o.split("=", 1)
                self.opts[k.strip()] = v.strip()
            elif o.strip():
                self.opts[o.strip()] = True
        self.reserved = "reserved" in self.opts
        self.group = None     # the Group the entry belongs to
        self.contract = []    # its "#:" lines
        self.name = None
        self.params = []
        self.ret = "int"
        self.variadic = False
        if self.reserved:
            return
        if "blockmaker" in self.opts:
            self.name = proto.strip()
            return
        m = re.match(r"^(.*?)\b(\w+)\s*\((.*)\)\s*$", proto.strip())
        if not m:
            raise SyntaxError("line %d: cannot read prototype %r" % (lineno, proto))
        self.ret = m.group(1).strip()
        self.name = m.group(2)
        plist = split_params(m.group(3))
        if plist == ["void"] or plist == []:
            plist = []
        if plist and plist[-1].strip() == "...":
            self.variadic = True
            plist = plist[:-1]
        self.params = [Param(p, i) for i, p in enumerate(plist)]

    @property
    def returns_void(self):
        return self.ret.strip() == "void"


def split_params(s):
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur)
    return [p.strip() for p in out]


class Group:
    def __init__(self, lines):
        self.lines = lines    # title, then description lines


class Handout:
    def __init__(self, name, type_, include, lineno):
        self.name = name
        self.type = type_
        self.include = include
        self.lineno = lineno


class Description:
    """Everything an interface description says, entries in file order."""

    def __init__(self, path):
        self.entries = []
        self.fixed = {}
        self.fixed_varargs = set()
        self.handouts = []
        self.tables = []
        self.records = []
        self.calls = []
        self.slots = None
        self.slots68 = None
        group = None
        contract = []
        last_kind = None
        for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
            text = raw.rstrip("\n")
            kind = self._kind(text)
            if contract and kind not in ("contract", "entry"):
                raise SyntaxError("line %d: a contract line must stand right above its entry" % (lineno - 1))
            if kind == "group":
                words = text[2:].strip()
                if last_kind == "group":
                    group.lines.append(words)
                else:
                    group = Group([words])
            elif kind == "contract":
                contract.append(text[2:].strip())
            elif kind == "entry":
                e = self._entry(text, lineno)
                e.group = group
                e.contract = contract
                contract = []
                self.entries.append(e)
            elif kind == "setting":
                self._setting(text.split("#", 1)[0].split(), lineno)
            last_kind = kind
        if contract:
            raise SyntaxError("the last contract line has no entry")
        if self.slots is None or self.slots68 is None:
            raise SyntaxError("needs \"slots <n>\" and \"slots68 <n>\" lines")
        for e in self.entries:
            for t in e.contract + (e.group.lines if e.group else []):
                if "*/" in t:
                    raise SyntaxError("line %d: a comment cannot hold */" % e.lineno)

    @staticmethod
    def _kind(text):
        if text.startswith("##"):
            return "group"
        if text.startswith("#:"):
            return "contract"
        line = text.split("#", 1)[0].strip()
        if not line:
            return "blank"
        if line.split()[0] in ("fixed", "handout", "handouttable", "handoutrecord", "handoutcall", "slots",
                               "slots68"):
            return "setting"
        return "entry"

    def _setting(self, words, lineno):
        where = "line %d" % lineno
        if words[0] == "fixed":
            self.fixed[int(words[1])] = words[2]
            if "varargs" in words[3:]:
                self.fixed_varargs.add(int(words[1]))
        elif words[0] in ("slots", "slots68"):
            if len(words) != 2 or not words[1].isdigit():
                raise SyntaxError("%s: %s takes one number" % (where, words[0]))
            setattr(self, words[0], int(words[1]))
        else:  # handout <function> <type> | handouttable <type> | handoutrecord <type> <converter> |
            # handoutcall <function> <converter>, [; include=<header>]
            line = " ".join(words)
            head, _, opt = line.partition(";")
            hw = head.split()
            include = None
            if opt.strip():
                k, _, v = opt.strip().partition("=")
                if k.strip() != "include" or not v.strip():
                    raise SyntaxError("%s: a %s line takes only include=<header>" % (where, words[0]))
                include = v.strip()
            if words[0] == "handouttable":
                if len(hw) != 2:
                    raise SyntaxError("%s: need handouttable <type>" % where)
                self.tables.append(Handout(hw[1], TABLE_TYPE, include, lineno))
                return
            if words[0] == "handoutcall":
                if len(hw) != 3:
                    raise SyntaxError("%s: need handoutcall <function> <converter>" % where)
                self.calls.append(Handout(hw[2], hw[1], include, lineno))
                return
            if words[0] == "handoutrecord":
                if len(hw) < 3 or "*" not in " ".join(hw[1:-1]):
                    raise SyntaxError("%s: need handoutrecord <pointer type> <converter>" % where)
                self.records.append(Handout(hw[-1], " ".join(hw[1:-1]), include, lineno))
                return
            if len(hw) < 3:
                raise SyntaxError("%s: need handout <function> <type>" % where)
            self.handouts.append(Handout(hw[1], " ".join(hw[2:]), include, lineno))

    def _entry(self, text, lineno):
        line = text.split("#", 1)[0].rstrip()
        parts = line.split(";")
        head = parts[0].split(None, 2)
        if len(head) < 2:
            raise SyntaxError("line %d: need <slot> <header> ..." % lineno)
        slot = None if head[0] == "auto" else int(head[0])
        header = None if head[1] == "-" else head[1]
        proto = head[2] if len(head) > 2 else ""
        return Entry(slot, header, proto, parts[1:], lineno)


class Spec:
    def __init__(self, desc, idl_name):
        entries, fixed = desc.entries, desc.fixed
        self.slot_count = desc.slots
        self.slots68 = desc.slots68
        self.fixed_varargs = desc.fixed_varargs
        self.handouts = desc.handouts
        self.tables = desc.tables
        self.records = desc.records
        self.calls = {c.type: c for c in desc.calls}  # by the function's name
        # Entries without a slot take the lowest free ones, in file order,
        # past the slots that are fixed for functions not built yet.
        taken = {e.slot for e in entries if e.slot is not None} | set(fixed)
        by_name = {n: k for k, n in fixed.items() if n != "reserved"}
        nxt = 0
        for e in entries:
            if e.slot is None and e.name in by_name:
                e.slot = by_name[e.name]   # a function whose slot is fixed takes it
                print("%s:%d: %s takes its fixed slot %d" % (idl_name, e.lineno, e.name, e.slot), file=sys.stderr)
                continue
            if e.slot is None:
                while nxt in taken:
                    nxt += 1
                e.slot = nxt
                taken.add(nxt)
                print("%s:%d: %s takes slot %d (pin it before landing)" % (idl_name, e.lineno, e.name, nxt),
                      file=sys.stderr)
        self.in_order = list(entries)                        # the description's order: headers
        self.entries = sorted(entries, key=lambda e: e.slot)  # slot order: tables
        self.slots = {}
        for e in self.entries:
            if e.slot in self.slots:
                raise SyntaxError("slot %d given twice (line %d)" % (e.slot, e.lineno))
            if e.slot < 0 or e.slot >= self.slot_count:
                raise SyntaxError("slot %d outside 0..%d" % (e.slot, self.slot_count - 1))
            self.slots[e.slot] = e
        names = {}
        for e in self.entries:
            if e.name:
                if e.name in names:
                    raise SyntaxError("function %s listed twice" % e.name)
                names[e.name] = e
        self.names = names
        for e in self.entries:
            if "blockmaker" in e.opts:
                ref = e.opts["blockmaker"]
                call = self.slots.get(int(ref)) if ref.isdigit() else self.names.get(ref)
                if call is None or "block" not in call.opts:
                    raise SyntaxError("line %d: block maker names no block call" % e.lineno)
                call.maker = e
                e.call = call
        for e in self.entries:
            if "block" in e.opts and not hasattr(e, "maker"):
                raise SyntaxError("line %d: block call without a block maker" % e.lineno)
        for slot, n in fixed.items():
            e = self.slots.get(slot)
            if n == "reserved":
                if e is None or not e.reserved:
                    raise SyntaxError("slot %d is fixed as reserved" % slot)
            elif e is not None and e.name != n:
                raise SyntaxError("slot %d is fixed for %s" % (slot, n))
        for e in self.entries:
            if e.name in fixed.values():
                want = [k for k, v in fixed.items() if v == e.name][0]
                if e.slot != want:
                    raise SyntaxError("%s must be in slot %d" % (e.name, want))
        seen = set()
        pairs = set()
        for h in self.handouts:
            if (h.name, compact(h.type)) in pairs:
                raise SyntaxError("line %d: %s handed out twice" % (h.lineno, h.name))
            pairs.add((h.name, compact(h.type)))
            seen.add(h.name)
        for t in self.tables:
            if t.name in seen:
                raise SyntaxError("line %d: %s handed out twice" % (t.lineno, t.name))
            seen.add(t.name)
        record_types = set()
        for r in self.records:
            t = compact(r.type)
            if t in record_types or t in {compact(h.type) for h in self.handouts + self.tables}:
                raise SyntaxError("line %d: records of %s handed out twice" % (r.lineno, r.type))
            record_types.add(t)
        self.handout_types = {compact(h.type) for h in self.handouts + self.tables + self.records}
        for c in desc.calls:
            e = names.get(c.type)
            if e is None or [d.type for d in desc.calls].count(c.type) != 1:
                raise SyntaxError("line %d: handoutcall needs a listed function, once" % c.lineno)
            if e.opts or handout_roles(e, self.handout_types):
                raise SyntaxError("line %d: a handoutcall slot takes no adapter and no handed-out type" % c.lineno)
        for e in self.entries:
            if handout_roles(e, self.handout_types) and set(e.opts) - {"regs"}:
                raise SyntaxError("line %d: a slot that passes handed-out functions takes no adapter" % e.lineno)


def compact(t):
    return re.sub(r"\s+", "", t)


def handout_roles(e, types):
    """How a slot passes handed-out function types: "ret" for its result,
    and per argument index "in" (taken) or "out" (written through T *)."""
    roles = {}
    if e.reserved or e.name is None:
        return roles
    if compact(e.ret) in types:
        roles["ret"] = "ret"
    for p in e.params:
        t = compact(p.type)
        if t in types:
            roles[p.index] = "in"
        elif t.endswith("*") and t[:-1] in types:
            roles[p.index] = "out"
    return roles


def block_positions(e):
    spec = e.opts["block"]
    if "@" in spec:
        n, pos = spec.split("@")
        positions = [int(x) for x in pos.split(",")]
        if len(positions) != int(n):
            raise SyntaxError("line %d: block count and positions differ" % e.lineno)
    else:
        n = int(spec)
        positions = list(range(len(e.params) - n, len(e.params)))
    for i in positions:
        if e.params[i].kind == "wide":
            raise SyntaxError("line %d: a 64-bit argument cannot travel in a block" % e.lineno)
    return positions


class PseudoParam:
    """A parameter of an exported form that the implementation does not have."""
    def __init__(self, decl, kind):
        self.text = decl
        self.kind = kind
        m = re.match(r"^(.*?)(\w+)$", decl)
        self.type = m.group(1).strip()
        self.name = m.group(2)
        self.is_fnptr = False

    def decl(self):
        return self.text

    def type_only(self):
        return self.type


def exported_params(e):
    """The parameters of the slot as callers see them (after the interface);
    the variable-argument mark is not among them."""
    if "block" in e.opts:
        pos = block_positions(e)
        return [p for p in e.params if p.index not in pos] + [PseudoParam("kvrl_block_word *block", "ptr")]
    if "blockmaker" in e.opts:
        return [e.call.params[i] for i in block_positions(e.call)]
    ps = list(e.params)
    if "self" in e.opts:
        ps = ps[1:]
    if "suite" in e.opts:
        i = int(e.opts["suite"])
        ps[i] = PseudoParam("const %s *%s" % (e.params[i].type, e.params[i].name), "ptr")
    if "byvalue" in e.opts:
        ps = [PseudoParam("%s *kvrl_out" % e.ret, "ptr")] + ps
    return ps


def exported_decls(e):
    return [p.decl() for p in exported_params(e)] + (["..."] if e.variadic else [])


def exported_ret(e):
    if "byvalue" in e.opts:
        return "%s *" % e.ret
    if "blockmaker" in e.opts:
        return "kvrl_block_word *"
    return e.ret


def fmt_fnptr_member(ret, name, params, iface):
    ret = ret.strip()
    sep = "" if ret.endswith("*") else " "
    return "%s%s(*%s)(struct %s *Self%s);" % (ret, sep, name, iface,
                                              "".join(", " + p for p in params))


def fmt_proto(ret, name, params):
    ret = ret.strip()
    sep = "" if ret.endswith("*") else " "
    return "%s%s%s(%s)" % (ret, sep, name, ", ".join(params) if params else "void")


def gen_interface_header(spec, args):
    iface = args.iface
    out = []
    out.append("/* Generated from %s by tools/gen_interface.py; do not edit. */" % args.idl_name)
    guard = "KOVREL_%s_H" % iface.upper()
    out.append("#ifndef %s\n#define %s\n" % (guard, guard))
    out.append("#include <kovrel/platform.h>")
    for h in sorted({e.header for e in spec.entries if e.header}):
        out.append("#include <kovrel/%s.h>" % h)
    out.append("")
    out.append("#ifdef __cplusplus\nextern \"C\" {\n#endif\n")
    out.append("/* The interface \"%s\": four standard vectors, then %d slots. */" % (args.iface_name, spec.slot_count))
    out.append("struct %s {" % iface)
    out.append("    struct kvrl_interface_data Data;")
    # The system calls these through any interface, as the generic record.
    out.append("    uint32_t (*Obtain)(struct kvrl_interface_data *Self);")
    out.append("    uint32_t (*Release)(struct kvrl_interface_data *Self);")
    out.append("    void (*Expunge)(struct %s *Self);" % iface)
    out.append("    struct %s *(*Clone)(struct %s *Self);" % (iface, iface))
    for s in range(spec.slot_count):
        e = spec.slots.get(s)
        if e is None:
            out.append("    uint32_t (*kvrl_free_slot_%d)(void);" % s)
        elif e.reserved:
            out.append("    uint32_t (*kvrl_reserved_slot_%d)(void);" % s)
        else:
            out.append("    " + fmt_fnptr_member(exported_ret(e), e.name, exported_decls(e), iface))
    out.append("};\n")
    out.append("#ifdef __cplusplus\n}\n#endif\n#endif")
    return "\n".join(out) + "\n"


def macro_args(names):
    return ", ".join("(%s)" % n for n in names)


def c_comment(lines, width=100):
    """A C comment of the given text lines, wrapped to the width."""
    body = []
    for line in lines:
        body += textwrap.wrap(line, width - 3) or [""]
    if len(body) == 1:
        return ["/* %s */" % body[0]]
    return ["/* " + body[0]] + [" * " + b for b in body[1:-1]] + [" * %s */" % body[-1]]


def header_entries(spec, header):
    return [e for e in spec.in_order
            if e.header == header and not e.reserved and "blockmaker" not in e.opts]


def gen_proto_header(spec, args, header):
    iface = args.iface
    ptr = args.iface_var
    out = []
    out.append("/* Generated from %s by tools/gen_interface.py; do not edit. */" % args.idl_name)
    out.append("/* Exported functions of <kovrel/%s.h>, by family, each with its slot. */" % header)
    guard = "KOVREL_GEN_%s_H" % re.sub(r"\W", "_", header).upper()
    out.append("#ifndef %s\n#define %s\n" % (guard, guard))
    out.append("#ifdef __cplusplus\nextern \"C\" {\n#endif\n")
    out.append("struct %s;\n" % iface)
    out.append("#ifndef KOVREL_VIA_INTERFACE")
    group = None
    for e in header_entries(spec, header):
        if e.group is not group:
            group = e.group
            if group is not None:
                out.append("")
                out += c_comment(["---- %s ----" % group.lines[0]] + group.lines[1:])
        if e.contract:
            out += c_comment([" ".join(e.contract)])
        out.append("%s;  /* slot %d */" % (fmt_proto(e.ret, e.name, [p.decl() for p in e.params] +
                                                     (["..."] if e.variadic else [])), e.slot))
    out.append("")
    out.append("#else /* calls through the application's interface pointer %s */" % ptr)
    out.append("extern struct %s *%s;" % (iface, ptr))
    for e in header_entries(spec, header):
        names = [p.name for p in e.params]
        call = "%s->%s(%s" % (ptr, e.name, ptr)
        if "self" in e.opts:
            names = names[1:]
        if e.variadic:
            out.append("#define %s(...) (%s, __VA_ARGS__))" % (e.name, call))
            continue
        if "block" in e.opts:
            pos = block_positions(e)
            lead = [p.name for p in e.params if p.index not in pos]
            blk = [e.params[i].name for i in pos]
            mk = "%s->%s(%s, %s)" % (ptr, e.maker.name, ptr, macro_args(blk))
            body = "%s%s, %s)" % (call, "".join(", (%s)" % n for n in lead), mk)
        elif "byvalue" in e.opts:
            body = "({ %s kvrl_r_; %s, &kvrl_r_%s); kvrl_r_; })" % (
                e.ret, call, "".join(", (%s)" % n for n in names))
        elif "suite" in e.opts:
            i = int(e.opts["suite"])
            t = e.params[i].type
            pieces = ["(%s)" % n if j != i else "(const %s[1]){ (%s) }" % (t, n)
                      for j, n in enumerate(names)]
            body = "%s%s)" % (call, "".join(", " + p for p in pieces))
        else:
            body = "%s%s)" % (call, "".join(", (%s)" % n for n in names))
        out.append("#define %s(%s) (%s)" % (e.name, ", ".join(names), body))
    out.append("#endif\n")
    out.append("#ifdef __cplusplus\n}\n#endif\n#endif")
    return "\n".join(out) + "\n"


def m68k_regs(e, params):
    """Register names of each parameter (a list, two names for 64-bit ones)."""
    if "regs" in e.opts:
        names = [r.strip().lower() for r in e.opts["regs"].split(",")]
        out, k = [], 0
        for p in params:
            n = 2 if p.kind == "wide" else 1
            out.append(names[k:k + n])
            k += n
        if k != len(names):
            raise SyntaxError("line %d: regs= does not match the arguments" % e.lineno)
        return out
    a, d, out = 0, 0, []

    def data_regs(n):
        nonlocal d
        if d + n > 8:
            raise SyntaxError("line %d: too many arguments for 68k registers; give regs=" % e.lineno)
        d += n
        return ["d%d" % r for r in range(d - n, d)]

    for p in params:
        if p.kind == "ptr" and a < 4:
            out.append(["a%d" % a])
            a += 1
        else:
            out.append(data_regs(2 if p.kind == "wide" else 1))
    return out


def reg_index(r):
    n = int(r[1:])
    return n if r[0] == "d" else 8 + n


def gen_vectors(spec, args):
    iface = args.iface
    pfx = args.prefix
    out = []
    w = out.append
    w("// Generated from %s by tools/gen_interface.py; do not edit." % args.idl_name)
    w("// Native entries, the main vector table, 68k entries and adapters.")
    w('#include "%s"' % args.iface_header)
    w('#include "internal/entry.h"')
    w('#include "internal/m68k.h"')
    for inc in args.include:
        w('#include "%s"' % inc)
    handing = spec.handouts or spec.tables or spec.records
    calls = list(spec.calls.values())
    if handing:
        w('#include "platform/handout.h"')
    if handing or calls:
        for inc in sorted({h.include for h in spec.handouts + spec.tables + spec.records + calls if h.include}):
            w('#include "%s"' % inc)
    w("#include <cstdarg>")
    if handing:
        w("#include <type_traits>")
    w("")
    for t in spec.tables:
        w("// The opener's entries of %s (internal/handout.h)." % t.name)
        w("template <>")
        w("const KVRL_DISPATCH *%s::handed_out(bool for_m68k) noexcept {" % t.name)
        w("    return kvrl::handout::TableEntries<%s>::for_caller(for_m68k);" % t.name)
        w("}")
        w("")
    w("namespace {")
    w("using kvrl::m68k::from_reg;\nusing kvrl::m68k::from_pair;\nusing kvrl::m68k::to_reg;\nusing kvrl::m68k::to_reg_wide;\n")
    if handing:
        w("// The functions, tables and records handed to callers: each function has")
        w("// an entry per opener index, each table a row of entries per index, each")
        w("// record a form per index (internal/handout.h), which the slots below give")
        w("// out and take back.")
        functions = list(dict.fromkeys(h.name for h in spec.handouts))
        parts = ["kvrl::handout::List<%s>" % ", ".join("&" + f for f in functions),
                 "kvrl::handout::TableList<%s>" % ", ".join(t.name for t in spec.tables)]
        parts += ["kvrl::handout::RecordList<%s, %s>" % (r.name, r.type) for r in spec.records]
        w("using Handouts = kvrl::handout::Conversions<%s>;" % ", ".join(parts))
        for h in spec.handouts:
            w('static_assert(std::is_same_v<decltype(&%s), %s>, "%s is not a %s");' % (h.name, h.type, h.name, h.type))
        w("")
    w("uint32_t %s_reserved(void) noexcept { return 0; }" % pfx)
    w("")
    # native entries
    for e in spec.entries:
        if e.reserved:
            continue
        sig = ", ".join(["struct %s *Self" % iface] + exported_decls(e))
        ret = exported_ret(e)
        w("%s %s_e_%s(%s) noexcept {" % (ret, pfx, e.name, sig))
        w("    kvrl::EntryGuard kvrl_guard(Self);")
        if "self" in e.opts:
            names = ["Self"] + [p.name for p in e.params[1:]]
        else:
            names = [p.name for p in e.params]
        if "taglist" in e.opts:
            target = spec.names[e.opts["taglist"]]
            w("    va_list ap;\n    va_start(ap, %s);" % (e.params[-1].name if e.params and "self" not in e.opts else "Self"))
            w("    kvrl::TagListFromArgs tags(ap);\n    va_end(ap);")
            targs = names[:len(target.params) - 1] if "self" not in target.opts else ["Self"]
            w("    return %s(%s);" % (target.name, ", ".join(targs + ["tags.get()"])))
        elif e.variadic:
            target = spec.names[e.opts["varargs"]]
            w("    va_list ap;\n    va_start(ap, %s);" % e.params[-1].name)
            call = "%s(%s)" % (target.name, ", ".join(names + ["ap"]))
            if e.returns_void:
                w("    %s;\n    va_end(ap);" % call)
            else:
                w("    auto r = %s;\n    va_end(ap);\n    return r;" % call)
        elif "block" in e.opts:
            pos = block_positions(e)
            w("    if (block == nullptr) return 0;")
            callargs = []
            k = 0
            for p in e.params:
                if p.index in pos:
                    callargs.append("kvrl::block_arg<%s>(block[%d])" % (p.type_only(), pos.index(p.index)))
                else:
                    callargs.append(p.name)
            w("    auto r = %s(%s);" % (e.name, ", ".join(callargs)))
            w("    kvrl::block_free(block);\n    return r;")
        elif "blockmaker" in e.opts:
            ps = [e.call.params[i] for i in block_positions(e.call)]
            w("    return kvrl::block_make({%s});" % ", ".join("kvrl::block_word(%s)" % p.name for p in ps))
        elif "byvalue" in e.opts:
            w("    if (kvrl_out == nullptr) return nullptr;")
            w("    *kvrl_out = %s(%s);\n    return kvrl_out;" % (e.name, ", ".join(names)))
        elif "suite" in e.opts:
            i = int(e.opts["suite"])
            args2 = list(names)
            sp = e.params[i].name
            w("    if (%s == nullptr) return {};" % sp)
            args2[i] = "*" + sp
            w("    return %s(%s);" % (e.name, ", ".join(args2)))
        elif e.name in spec.calls:
            w("    %s%s::call(%s);" % ("" if e.returns_void else "return ", spec.calls[e.name].name,
                                     ", ".join(names)))
        else:
            roles = handout_roles(e, spec.handout_types)
            call = "%s(%s)" % (e.name, ", ".join("Handouts::in(%s)" % n if roles.get(i) == "in" else n
                                                 for i, n in enumerate(names)))
            if "ret" in roles:
                call = "Handouts::out(%s)" % call
            outs = [p.name for p in e.params if roles.get(p.index) == "out"]
            if not outs:
                w("    %s%s;" % ("" if e.returns_void else "return ", call))
            else:
                for o in outs:
                    w("    Handouts::in_at(%s);" % o)
                w("    %s%s;" % ("" if e.returns_void else "auto kvrl_r = ", call))
                for o in outs:
                    w("    Handouts::out_at(%s);" % o)
                if not e.returns_void:
                    w("    return kvrl_r;")
        w("}")
    w("")
    # 68k entries
    w("// 68k entries: the emulator's register array in, D0 out.")
    w("kvrl_m68k_reg %s_m_reserved(kvrl_m68k_reg *) noexcept { return 0; }" % pfx)
    for e in spec.entries:
        if e.reserved or e.variadic or "no68k" in e.opts or "m68k" in e.opts:
            continue
        ps = exported_params(e)
        regs = m68k_regs(e, ps)
        w("kvrl_m68k_reg %s_m_%s(kvrl_m68k_reg *r) noexcept {" % (pfx, e.name))
        w("    auto *Self = static_cast<struct %s *>(kvrl::m68k::main_interface(r));" % iface)
        cargs = ["Self"]
        for p, rr in zip(ps, regs):
            if p.kind == "wide":
                cargs.append("from_pair<%s>(r[%d], r[%d])" % (p.type_only(), reg_index(rr[0]), reg_index(rr[1])))
            else:
                cargs.append("from_reg<%s>(r[%d])" % (p.type_only(), reg_index(rr[0])))
        call = "Self->%s(%s)" % (e.name, ", ".join(cargs))
        roles = handout_roles(e, spec.handout_types)
        if e.name in spec.calls:
            # The converter makes what the native entry gave out the 68k
            # caller's, with the opener's data base installed.
            w("    kvrl::EntryGuard kvrl_guard(Self);")
            for k, a in enumerate(cargs[1:]):
                w("    auto a%d = %s;" % (k, a))
            avars = ["a%d" % k for k in range(len(ps))]
            call = "Self->%s(%s)" % (e.name, ", ".join(["Self"] + avars))
            if e.returns_void:
                w("    %s;\n    %s::for_m68k(%s);\n    return 0;" % (call, spec.calls[e.name].name, ", ".join(avars)))
            else:
                rbase = re.sub(r"\b(const|volatile)\b", "", e.ret).strip()
                w("    auto kvrl_r = %s;" % call)
                w("    %s::for_m68k(%s);" % (spec.calls[e.name].name, ", ".join(["kvrl_r"] + avars)))
                w("    return %s(r, kvrl_r);" % ("to_reg_wide" if rbase in WIDE_TYPES else "to_reg"))
        elif roles:
            # Handed-out functions reach a 68k caller as 68k trap records;
            # the opener's data base stays installed for the conversion (a
            # record's 68k form is the opener's).
            w("    kvrl::EntryGuard kvrl_guard(Self);")
            for k, a in enumerate(cargs[1:]):
                w("    auto a%d = %s;" % (k, a))
            call = "Self->%s(%s)" % (e.name, ", ".join(["Self"] + ["a%d" % k for k in range(len(ps))]))
            if "ret" in roles:
                call = "Handouts::for_m68k(%s)" % call
            w("    %s%s;" % ("" if e.returns_void else "auto kvrl_r = ", call))
            for k, p in enumerate(ps):
                if roles.get(p.index) == "out":
                    w("    Handouts::for_m68k_at(a%d);" % k)
            w("    return %s;" % ("0" if e.returns_void else "to_reg(r, kvrl_r)"))
        elif e.returns_void and "byvalue" not in e.opts:
            w("    %s;\n    return 0;" % call)
        else:
            rbase = re.sub(r"\b(const|volatile)\b", "", e.ret).strip()
            conv = "to_reg_wide" if rbase in WIDE_TYPES and "byvalue" not in e.opts else "to_reg"
            w("    return %s(r, %s);" % (conv, call))
        w("}")
    w("")
    w("}  // namespace\n")
    # main vector table
    w("extern \"C\" void *const %s_main_vectors[] = {" % pfx)
    w("    %s," % ", ".join("nullptr" if v == "nullptr" else "reinterpret_cast<void *>(%s)" % v
                         for v in args.std_vectors))
    for s in range(spec.slot_count):
        e = spec.slots.get(s)
        if e is None or e.reserved:
            w("    reinterpret_cast<void *>(%s_reserved),  // %d %s" % (pfx, s, "reserved" if e else "free"))
        else:
            w("    reinterpret_cast<void *>(%s_e_%s),  // %d" % (pfx, e.name, s))
    w("    reinterpret_cast<void *>(-1)};\n")
    # 68k trap records and jump table
    w("// 68k jump table: the four library vectors, then one entry per slot in")
    w("// slot order, leaving out the variable-argument slots.")
    entries68 = list(args.m68k_lib_vectors)
    for s in range(spec.slots68):
        e = spec.slots.get(s)
        if (e is not None and e.variadic) or (e is None and s in spec.fixed_varargs):
            continue
        if e is not None and "m68k" in e.opts:
            entries68.append(e.opts["m68k"])
        elif e is None or e.reserved or "no68k" in e.opts:
            entries68.append("%s_m_reserved" % pfx)
        else:
            entries68.append("%s_m_%s" % (pfx, e.name))
    w("extern \"C\" const kvrl_m68k_trap %s_m68k_traps[%d] = {" % (pfx, len(entries68)))
    for fn in entries68:
        w("    {KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, %s}," % fn)
    w("};")
    w("extern \"C\" const kvrl_m68k_trap *const %s_m68k_vectors[] = {" % pfx)
    for i in range(len(entries68)):
        w("    &%s_m68k_traps[%d]," % (pfx, i))
    w("    reinterpret_cast<const kvrl_m68k_trap *>(-1)};")
    return "\n".join(out) + "\n"


def pin_auto(path, spec):
    """Writes the slots of auto entries into the description, each on its
    own line; nothing else changes."""
    by_line = {e.lineno: e.slot for e in spec.entries}
    lines = open(path, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        if re.match(r"^auto\s", line) and (i + 1) in by_line:
            lines[i] = ("%-6d" % by_line[i + 1]) + line[4:].lstrip()
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("idl")
    ap.add_argument("--out", required=True)
    ap.add_argument("--iface", default="KovrelIFace")
    ap.add_argument("--iface-name", default="main")
    ap.add_argument("--iface-var", default="IKovrel")
    ap.add_argument("--iface-header", default="kovrel/interface.h")
    ap.add_argument("--prefix", default="kvrl")
    ap.add_argument("--std-vectors", default="lib_main_obtain,lib_main_release,nullptr,nullptr")
    ap.add_argument("--m68k-lib-vectors", default="kvrl_m68k_open,kvrl_m68k_close,kvrl_m68k_expunge,kvrl_m68k_null")
    ap.add_argument("--include", action="append", default=[])
    ap.add_argument("--vectors-name", default="vectors.cpp")
    ap.add_argument("--pin-auto", action="store_true", help="write the slots of auto entries into the description")
    ap.add_argument("--headers", action="append", default=[],
                    help="a directory of public headers whose pointer typedefs are pointers to 68k callers")
    args = ap.parse_args()
    for d in args.headers:
        POINTER_TYPEDEFS.update(pointer_typedefs(d))
    args.idl_name = os.path.basename(args.idl)
    args.std_vectors = [v.strip() for v in args.std_vectors.split(",")]
    args.m68k_lib_vectors = [v.strip() for v in args.m68k_lib_vectors.split(",")]
    try:
        spec = Spec(Description(args.idl), args.idl_name)
        if args.pin_auto:
            pin_auto(args.idl, spec)
            return 0
        hdr_path = os.path.join(args.out, "include", args.iface_header)
        write_if_changed(hdr_path, gen_interface_header(spec, args))
        for h in sorted({e.header for e in spec.entries if e.header}):
            write_if_changed(os.path.join(args.out, "include", "kovrel", "gen", h + ".h"),
                             gen_proto_header(spec, args, h))
        write_if_changed(os.path.join(args.out, args.vectors_name), gen_vectors(spec, args))
    except SyntaxError as ex:
        print("%s: %s" % (args.idl, ex), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
