// The entry makers through the library's interface: the exported form
// fills exactly the caller's entry, natively and from 68k code.
#include "test/support/opener.h"

#include <kovrel/interface.h>
#include <kovrel/params.h>

#include "internal/m68k.h"
#include "platform/host/exec.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The 68k jump table leaves out the variable-argument slots, which the
// interface description marks on their "fixed" lines: the index of a
// slot's entry counts the four library vectors and every slot below it
// that has an entry.
int m68k_index(int slot) {
    // KOVREL_SOURCE_DIR must be a string literal, as the compiler joins it with the path. The
    // description is read while the test runs, so the source tree has to be there.
    std::ifstream idl(KOVREL_SOURCE_DIR "/platform/interface.idl");
    EXPECT_TRUE(idl.good());
    int skipped = 0;
    for (std::string line; std::getline(idl, line);) {
        // Text after a '#' is dropped before the words are split. Without a '#', find gives npos
        // and substr keeps the whole line.
        std::istringstream in(line.substr(0, line.find('#')));
        std::string word, name, flag;
        int at = 0;
        // A line with fewer than four words fails the extraction and is not counted. The
        // comparison is strict, so only slots below the wanted one shift its index.
        if (in >> word >> at >> name >> flag && word == "fixed" && flag == "varargs" && at < slot) {
            ++skipped;
        }
    }
    // With two variable-argument slots below it, slot 10 gets index 4 + 10 - 2 = 12. The caller
    // must pass a slot that has an entry itself.
    return 4 + slot - skipped;
}

// An entry with guard bytes on both sides.
struct Guarded {
    // A stray write of up to 16 bytes before or after the entry lands in memory this struct owns,
    // where it shows up as a changed byte.
    uint8_t before[16];
    KVRL_PARAM entry;
    uint8_t after[16];
};

// 0xA5 has to match the fill that the tests put over the whole struct before each call.
void expect_guards_intact(const Guarded &g) {
    for (uint8_t b : g.before) {
        EXPECT_EQ(0xA5, b);
    }
    for (uint8_t b : g.after) {
        EXPECT_EQ(0xA5, b);
    }
}

class ParamInterfaceTest : public kvrl_test::OpenerTest {
  protected:
    // Writes the library base into the caller's A6 slot, so the array must reach that far. The
    // tests pass 16 registers and fill in only the arguments.
    kvrl_m68k_reg call68k(int slot, kvrl_m68k_reg *regs) {
        const auto *table = static_cast<const kvrl_m68k_trap *const *>(opener_.base()->m68k_table);
        regs[kvrl::m68k::kA6] = ptr(opener_.base());
        return table[m68k_index(slot)]->entry(regs);
    }
    // Arguments and expected results both go through this conversion, so register values are
    // compared in the same form.
    static kvrl_m68k_reg ptr(const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(ParamInterfaceTest, NativeMakersFillTheCallersEntry) {
    KovrelIFace *it = opener_.iface();
    int i = 0;
    time_t t = 0;
    char text[] = "text";
    unsigned char bn[33];
    // The lambdas capture nothing and so convert to plain function pointers. This lets makers with
    // different arguments share one signature.
    const struct {
        const char *name;
        KVRL_PARAM *(*call)(KovrelIFace *, KVRL_PARAM *);
        KVRL_PARAM want;
    } cases[] = {
        {"int",
         [](KovrelIFace *f, KVRL_PARAM *e) { return f->KVRL_PARAM_make_int(f, e, "k", nullptr); },
         {"k", KVRL_PARAM_SIGNED_INTEGER, nullptr, sizeof(int), KVRL_PARAM_UNSET}},
        {"end",
         [](KovrelIFace *f, KVRL_PARAM *e) { return f->KVRL_PARAM_make_end(f, e); },
         {nullptr, 0, nullptr, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Guarded g;
        // The fill covers the entry as well as the guards, so a field that the maker leaves out
        // keeps the pattern and fails its comparison.
        std::memset(&g, 0xA5, sizeof g);
        EXPECT_EQ(&g.entry, c.call(it, &g.entry));
        EXPECT_EQ(c.want.key == nullptr, g.entry.key == nullptr);
        if (c.want.key != nullptr) {
            EXPECT_STREQ(c.want.key, g.entry.key);
        }
        EXPECT_EQ(c.want.data_type, g.entry.data_type);
        EXPECT_EQ(c.want.data, g.entry.data);
        EXPECT_EQ(c.want.data_size, g.entry.data_size);
        EXPECT_EQ(c.want.return_size, g.entry.return_size);
        expect_guards_intact(g);
    }
    Guarded g;
    std::memset(&g, 0xA5, sizeof g);
    // ASSERT stops the test here, because the checks below mean nothing if the entry was not
    // filled.
    ASSERT_EQ(&g.entry, it->KVRL_PARAM_make_int(it, &g.entry, "i", &i));
    EXPECT_EQ(&i, g.entry.data);
    expect_guards_intact(g);
    std::memset(&g, 0xA5, sizeof g);
    ASSERT_EQ(&g.entry, it->KVRL_PARAM_make_time_t(it, &g.entry, "t", &t));
    EXPECT_EQ(sizeof(time_t), g.entry.data_size);
    expect_guards_intact(g);
    std::memset(&g, 0xA5, sizeof g);
    ASSERT_EQ(&g.entry, it->KVRL_PARAM_make_utf8_string(it, &g.entry, "s", text, 0));
    // A length of 0 makes the maker measure the text: "text" gives 4, without its NUL.
    EXPECT_EQ(4u, g.entry.data_size);
    expect_guards_intact(g);
    std::memset(&g, 0xA5, sizeof g);
    ASSERT_EQ(&g.entry, it->KVRL_PARAM_make_BN(it, &g.entry, "n", bn, sizeof bn));
    // 33 bytes is wider than the built-in integer types, and the size must come through unchanged.
    EXPECT_EQ(33u, g.entry.data_size);
    EXPECT_EQ(uint32_t(KVRL_PARAM_UNSIGNED_INTEGER), g.entry.data_type);
    expect_guards_intact(g);
    EXPECT_EQ(nullptr, it->KVRL_PARAM_make_int(it, nullptr, "k", &i));  // no record to fill
}

TEST_F(ParamInterfaceTest, M68kMakersTakeTheRecordInA0) {
    int i = 0;
    unsigned char oct[9];
    const char *key = "key68k";
    Guarded g;
    std::memset(&g, 0xA5, sizeof g);
    // Data registers start at index 0 and address registers at index 8, so A0 is r[8] and D0 is
    // r[0].
    kvrl_m68k_reg r[16] = {};
    r[8] = ptr(&g.entry);                        // A0: the record
    r[9] = ptr(key);                             // A1: the key
    r[10] = ptr(&i);                             // A2: the storage
    EXPECT_EQ(ptr(&g.entry), call68k(3822, r));  // KVRL_PARAM_make_int
    EXPECT_STREQ(key, g.entry.key);
    EXPECT_EQ(uint32_t(KVRL_PARAM_SIGNED_INTEGER), g.entry.data_type);
    // The storage address must come back as the same native pointer after its trip through a
    // register.
    EXPECT_EQ(&i, g.entry.data);
    EXPECT_EQ(sizeof(int), g.entry.data_size);
    EXPECT_EQ(KVRL_PARAM_UNSET, g.entry.return_size);
    expect_guards_intact(g);

    // A size travels in D0.
    std::memset(&g, 0xA5, sizeof g);
    // A new zeroed array keeps the arguments of the previous call from hiding one that is read
    // from the wrong register.
    kvrl_m68k_reg s[16] = {};
    s[8] = ptr(&g.entry);
    s[9] = ptr(key);
    s[10] = ptr(oct);
    s[0] = sizeof oct;
    EXPECT_EQ(ptr(&g.entry), call68k(3835, s));  // KVRL_PARAM_make_octet_string
    EXPECT_EQ(uint32_t(KVRL_PARAM_OCTETS), g.entry.data_type);
    EXPECT_EQ(oct, g.entry.data);
    EXPECT_EQ(9u, g.entry.data_size);
    expect_guards_intact(g);

    std::memset(&g, 0xA5, sizeof g);
    kvrl_m68k_reg e[16] = {};
    // The end maker takes no argument but the record, so only A0 is set here and A6 by call68k.
    e[8] = ptr(&g.entry);
    EXPECT_EQ(ptr(&g.entry), call68k(3872, e));  // KVRL_PARAM_make_end
    EXPECT_EQ(nullptr, g.entry.key);
    // The end entry has 0 here and not the unset marker that the other makers leave.
    EXPECT_EQ(0u, g.entry.return_size);
    expect_guards_intact(g);
}

}  // namespace
