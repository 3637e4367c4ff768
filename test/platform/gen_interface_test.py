#!/usr/bin/env python3
"""The interface generator's description lines: groups, contracts, the slot
counts, handed-out functions, tables and records, and --pin-auto.  (The generated entries and
adapters themselves are tested in C++ through testiface.idl.)"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
GEN = os.path.join(TOOLS, "gen_interface.py")

HEAD = "slots 8\nslots68 8\n"


def described(body):
    """A description of eight slots with the given lines."""
    return HEAD + textwrap.dedent(body)


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_gen(self, idl, *extra):
        path = os.path.join(self.dir.name, "t.idl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(idl)
        out = os.path.join(self.dir.name, "out")
        r = subprocess.run([sys.executable, GEN, path, "--out", out] + list(extra),
                           capture_output=True, text=True)
        return r, path, out

    def read(self, out, *parts):
        with open(os.path.join(out, *parts), encoding="utf-8") as f:
            return f.read()

    def test_headers_follow_the_description_with_groups_and_contracts(self):
        r, _, out = self.run_gen(described("""
            ## Second family
            ## what it is for
            #: 1, or 0 for a null p;
            #: nothing is raised.
            5  one   int f_late(void *p)
            1  two   int g_other(int x)
            ## First family
            2  one   int f_early(int x)
            0  one   int f_first(void)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        h = self.read(out, "include", "kovrel", "gen", "one.h")
        protos = h[:h.index("#else")]
        order = [n for n in ("f_late", "f_early", "f_first") if n in protos]
        self.assertEqual(["f_late", "f_early", "f_first"], sorted(order, key=protos.index))
        self.assertIn("/* ---- Second family ----\n * what it is for */\n"
                      "/* 1, or 0 for a null p; nothing is raised. */\n"
                      "int f_late(void *p);  /* slot 5 */", protos)
        self.assertIn("/* ---- First family ---- */\nint f_early(int x);  /* slot 2 */\n"
                      "int f_first(void);  /* slot 0 */", protos)
        self.assertNotIn("g_other", h)
        # The macros for KOVREL_VIA_INTERFACE follow the same order.
        macros = h[h.index("#else"):]
        self.assertLess(macros.index("f_late"), macros.index("f_first"))
        # The tables keep slot order.
        iface = self.read(out, "include", "kovrel", "interface.h")
        self.assertLess(iface.index("f_first"), iface.index("g_other"))
        self.assertLess(iface.index("g_other"), iface.index("f_early"))

    def test_a_long_contract_is_wrapped(self):
        words = " ".join("word%d" % i for i in range(40))
        r, _, out = self.run_gen(HEAD + "#: %s\n0 one int f(void)\n" % words)
        self.assertEqual(0, r.returncode, r.stderr)
        h = self.read(out, "include", "kovrel", "gen", "one.h")
        comment = h[h.index("/* word0"):h.index("int f(void)")]
        self.assertTrue(all(len(line) <= 100 for line in comment.splitlines()))
        self.assertIn(" * ", comment)
        self.assertIn("word39 */", comment)

    def test_description_errors(self):
        cases = {
            "a contract without its entry": HEAD + "#: dangling\n\n0 one int f(void)\n",
            "a contract at the end": HEAD + "0 one int f(void)\n#: dangling\n",
            "a comment end in a contract": HEAD + "#: a */ b\n0 one int f(void)\n",
            "no slot counts": "0 one int f(void)\n",
            "a slot past the count": HEAD + "8 one int f(void)\n",
            "a slot given twice": HEAD + "1 one int f(void)\n1 one int g(void)\n",
            "a function handed out twice": HEAD + "handout h H_FN\nhandout h H_FN\n0 one int f(void)\n",
            "a table handed out twice": HEAD + "handouttable T\nhandouttable T\n0 one int f(void)\n",
            "a table line with a function type": HEAD + "handouttable T H_FN\n0 one int f(void)\n",
            "a record line without a pointer type": HEAD + "handoutrecord R x::Conv\n0 one int f(void)\n",
            "a record type handed out twice": HEAD + "handoutrecord const R * x::A\nhandoutrecord const R* x::B\n"
                                              "0 one int f(void)\n",
            "a handed-out type in an adapted slot": HEAD + "handout h H_FN\n0 one H_FN f(int n, ...) ; varargs=g\n"
                                                    "1 one H_FN g(int n, va_list ap)\n",
        }
        for what, idl in cases.items():
            with self.subTest(what):
                r, _, _ = self.run_gen(idl)
                self.assertEqual(1, r.returncode, r.stdout + r.stderr)
                self.assertIn("t.idl", r.stderr)

    def test_handed_out_types_convert_at_the_slots(self):
        r, _, out = self.run_gen(described("""
            handout h_impl H_FN
            0 one H_FN get_h(int which)
            1 one int set_h(H_FN fn, int x)
            2 one void get_h_at(H_FN *fn)
            3 one int other(const H_FN *table)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn("using Handouts = kvrl::handout::Conversions<kvrl::handout::List<&h_impl>, "
                      "kvrl::handout::TableList<>>;", v)
        self.assertIn("static_assert(std::is_same_v<decltype(&h_impl), H_FN>", v)
        self.assertIn("return Handouts::out(get_h(which));", v)
        self.assertIn("return set_h(Handouts::in(fn), x);", v)
        self.assertIn("    Handouts::in_at(fn);\n    get_h_at(fn);\n    Handouts::out_at(fn);", v)
        self.assertIn("return other(table);", v)
        # 68k callers get trap records.
        self.assertIn("Handouts::for_m68k(Self->get_h(Self, a0))", v)
        self.assertIn("Handouts::for_m68k_at(a0);", v)

    def test_a_function_handed_out_as_two_types_converts_at_both(self):
        # One function behind two typedefs of its type: one entry per opener
        # index, and the slots of either type convert.
        r, _, out = self.run_gen(described("""
            handout h_impl H_FN
            handout h_impl G_FN
            0 one H_FN get_h(int which)
            1 one G_FN get_g(int which)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn("kvrl::handout::List<&h_impl>, ", v)
        self.assertIn("static_assert(std::is_same_v<decltype(&h_impl), G_FN>", v)
        self.assertIn("return Handouts::out(get_h(which));", v)
        self.assertIn("return Handouts::out(get_g(which));", v)

    def test_a_handed_out_function_typedef_takes_a_star(self):
        # The type of a function typedef's pointers: written apart or not,
        # the slots that take, return or write it convert.
        r, _, out = self.run_gen(described("""
            handout k_impl K_FN *
            0 one int find_k(K_FN **out)
            1 one int add_k(K_FN*fn)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn("static_assert(std::is_same_v<decltype(&k_impl), K_FN *>", v)
        self.assertIn("    Handouts::in_at(out);\n    auto kvrl_r = find_k(out);\n    Handouts::out_at(out);", v)
        self.assertIn("return add_k(Handouts::in(fn));", v)

    def test_handed_out_tables_convert_at_the_slots(self):
        r, _, out = self.run_gen(described("""
            handouttable kvrl::x::XTable ; include=internal/x.h
            0 one const KVRL_DISPATCH *get_table(int which)
            1 one int use_table(const KVRL_DISPATCH *in)
            2 one void table_at(const KVRL_DISPATCH **out)
            3 one int other(KVRL_DISPATCH *mutable_table)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn('#include "internal/x.h"', v)
        # The table's rows of entries per opener index.
        self.assertIn("const KVRL_DISPATCH *kvrl::x::XTable::handed_out(bool for_m68k) noexcept {\n"
                      "    return kvrl::handout::TableEntries<kvrl::x::XTable>::for_caller(for_m68k);", v)
        self.assertIn("kvrl::handout::TableList<kvrl::x::XTable>>;", v)
        self.assertIn("return Handouts::out(get_table(which));", v)
        self.assertIn("return use_table(Handouts::in(in));", v)
        self.assertIn("    Handouts::in_at(out);\n    table_at(out);\n    Handouts::out_at(out);", v)
        self.assertIn("return other(mutable_table);", v)
        self.assertIn("Handouts::for_m68k(Self->get_table(Self, a0))", v)
        self.assertIn("Handouts::for_m68k_at(a0);", v)

    def test_handed_out_records_convert_at_the_slots(self):
        r, _, out = self.run_gen(described("""
            handoutrecord const R_REC * kvrl::x::Records ; include=internal/r.h
            0 one const R_REC *get_rec(int which)
            1 one int use_rec(const R_REC *in)
            2 one void rec_at(const R_REC **out)
            3 one int other(R_REC *mutable_rec)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn('#include "internal/r.h"', v)
        self.assertIn("kvrl::handout::RecordList<kvrl::x::Records, const R_REC *>>;", v)
        self.assertIn("return Handouts::out(get_rec(which));", v)
        self.assertIn("return use_rec(Handouts::in(in));", v)
        self.assertIn("    Handouts::in_at(out);\n    rec_at(out);\n    Handouts::out_at(out);", v)
        self.assertIn("return other(mutable_rec);", v)
        # A 68k caller gets the 68k form, made with the opener's data base
        # installed (a record's forms are the opener's).
        m68k = v[v.index("kvrl_m_get_rec(kvrl_m68k_reg *r)"):]
        m68k = m68k[:m68k.index("\n}\n")]
        self.assertIn("    kvrl::EntryGuard kvrl_guard(Self);\n", m68k)
        self.assertIn("    auto kvrl_r = Handouts::for_m68k(Self->get_rec(Self, a0));", m68k)
        self.assertIn("Handouts::for_m68k_at(a0);", v)

    def test_a_handed_out_call_converts_through_its_converter(self):
        r, _, out = self.run_gen(described("""
            handoutcall ctl kvrl::x::CtlConv ; include=internal/c.h
            0 one long ctl(void *obj, int cmd, void *parg)
            1 one long other(void *obj, int cmd, void *parg)
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn('#include "internal/c.h"', v)
        self.assertIn("    kvrl::EntryGuard kvrl_guard(Self);\n    return kvrl::x::CtlConv::call(obj, cmd, parg);", v)
        self.assertIn("return other(obj, cmd, parg);", v)
        # The 68k entry converts after the native entry, the opener's data
        # base installed.
        m68k = v[v.index("kvrl_m_ctl(kvrl_m68k_reg *r)"):]
        m68k = m68k[:m68k.index("\n}\n")]
        self.assertIn("    kvrl::EntryGuard kvrl_guard(Self);\n", m68k)
        self.assertIn("    auto kvrl_r = Self->ctl(Self, a0, a1, a2);\n"
                      "    kvrl::x::CtlConv::for_m68k(kvrl_r, a0, a1, a2);\n"
                      "    return to_reg(r, kvrl_r);", m68k)
        bad = {
            "an unlisted function": "handoutcall nothere x::C\n0 one long ctl(int a)\n",
            "a function named twice": "handoutcall ctl x::C\nhandoutcall ctl x::D\n0 one long ctl(int a)\n",
            "an adapted slot": "handoutcall ctl x::C\n0 one long ctl(int n, ...) ; varargs=g\n"
                               "1 one long g(int n, va_list ap)\n",
            "a slot with a handed-out type": "handout h H_FN\nhandoutcall ctl x::C\n0 one long ctl(H_FN f)\n",
        }
        for what, idl in bad.items():
            with self.subTest(what):
                r, _, _ = self.run_gen(HEAD + idl)
                self.assertEqual(1, r.returncode, r.stdout + r.stderr)

    def test_a_block_at_positions_leaves_the_other_arguments_in_the_call(self):
        # The shape of scrypt's call: a length kept beside its pointer, the
        # next length in the block, a 64-bit value between the block's words.
        r, _, out = self.run_gen(described("""
            0 one int f(const char *a, size_t alen, const char *b, size_t blen, uint64_t d, char *e, size_t elen) ; block=3@3,5,6 ; regs=a0,a3,a1,d0,d1,a2
            1 one f_args ; blockmaker=0
            """))
        self.assertEqual(0, r.returncode, r.stderr)
        iface = self.read(out, "include", "kovrel", "interface.h")
        self.assertIn("int (*f)(struct KovrelIFace *Self, const char *a, size_t alen, const char *b, uint64_t d, "
                      "kvrl_block_word *block);", iface)
        self.assertIn("kvrl_block_word *(*f_args)(struct KovrelIFace *Self, size_t blen, char *e, size_t elen);", iface)
        v = self.read(out, "vectors.cpp")
        # The words go back in the order of the implementation's arguments.
        self.assertIn("auto r = f(a, alen, b, kvrl::block_arg<size_t >(block[0]), d, "
                      "kvrl::block_arg<char *>(block[1]), kvrl::block_arg<size_t >(block[2]));", v)
        self.assertIn("return kvrl::block_make({kvrl::block_word(blen), kvrl::block_word(e), "
                      "kvrl::block_word(elen)});", v)
        # 68k: the call's registers as given, the maker's by the rule.
        self.assertIn("Self->f(Self, from_reg<const char *>(r[8]), from_reg<size_t >(r[11]), "
                      "from_reg<const char *>(r[9]), from_pair<uint64_t >(r[0], r[1]), "
                      "from_reg<kvrl_block_word *>(r[10]))", v)
        self.assertIn("Self->f_args(Self, from_reg<size_t >(r[0]), from_reg<char *>(r[8]), "
                      "from_reg<size_t >(r[1]))", v)
        # A 64-bit word does not fit a block; the count must match the places.
        for spec in ("block=2@3,4", "block=3@3,5"):
            with self.subTest(spec):
                r, _, _ = self.run_gen(described("""
                    0 one int f(const char *a, size_t alen, const char *b, size_t blen, uint64_t d, char *e, size_t elen) ; %s
                    1 one f_args ; blockmaker=0
                    """ % spec))
                self.assertEqual(1, r.returncode, r.stdout + r.stderr)

    def test_pointer_typedefs_of_the_headers_go_in_address_registers(self):
        headers = os.path.join(self.dir.name, "headers")
        os.mkdir(headers)
        with open(os.path.join(headers, "one.h"), "w", encoding="utf-8") as f:
            f.write("/* typedef int (*not_this)(void); */\n"
                    "typedef int (*cb_fn)(void *arg, int n);\n"
                    "typedef struct s_st *S_PTR;\n"
                    "typedef unsigned long WORD;\n")
        idl = described("""
            0 one int take(int n, cb_fn f, S_PTR s, WORD w)
            """)
        r, _, out = self.run_gen(idl, "--headers", headers)
        self.assertEqual(0, r.returncode, r.stderr)
        v = self.read(out, "vectors.cpp")
        self.assertIn("Self->take(Self, from_reg<int >(r[0]), from_reg<cb_fn >(r[8]), "
                      "from_reg<S_PTR >(r[9]), from_reg<WORD >(r[1]))", v)
        # Without the headers a typedef name says nothing: a data register.
        r, _, out = self.run_gen(idl)
        self.assertIn("from_reg<cb_fn >(r[1])", self.read(out, "vectors.cpp"))

    def test_pin_auto_fills_in_slots_in_place(self):
        idl = described("""
            fixed 2 f_fixed
            # a comment of the description
            ## Family
            #: its contract
            auto one int f_new(void)
            0    one int f_old(void)
            auto one int f_fixed(int x)
            auto one int f_next(void)
            """)
        r, path, _ = self.run_gen(idl, "--pin-auto")
        self.assertEqual(0, r.returncode, r.stderr)
        with open(path, encoding="utf-8") as f:
            got = f.read()
        want = idl
        want = want.replace("auto one int f_new", "1     one int f_new")
        want = want.replace("auto one int f_fixed", "2     one int f_fixed")
        want = want.replace("auto one int f_next", "3     one int f_next")
        self.assertEqual(want, got)


if __name__ == "__main__":
    unittest.main()
