// The generated entries: every slot installs the opener's data base and
// reaches its implementation with the caller's arguments, natively and
// through the 68k jump table; and the adapters (argument blocks, by-value
// records, HPKE suites, variable arguments, tag lists).
#include "test/platform/main_jump_table.h"
#include "test/support/opener.h"

#include "platform/frame.h"
#include "platform/host/emul68k.h"

#include <kovrel/testiface.h>
#include <kovrel/testiface_interface.h>

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/vossik.h>

#include "internal/m68k.h"
#include "internal/platform.h"

#include <cstddef>
#include <cstring>
#include <string>

extern "C" {
extern void *const kvrl_test_main_vectors[];
extern const kvrl_m68k_trap *const kvrl_test_m68k_vectors[];
}

namespace {

// What the last implementation call saw.
struct seen_args {
    std::string fn;
    long long v[32];
    const void *p[8];
    char *data_base;
    int block_words_freed;
} g_seen;

void saw(const char *fn) {
    g_seen = {};
    g_seen.fn = fn;
    g_seen.data_base = kvrl::data_base();
}

}  // namespace

extern "C" {

int t_ints(int a, unsigned b, char c, unsigned char d, short e, long f) {
    saw("t_ints");
    g_seen.v[0] = a;
    g_seen.v[1] = b;
    g_seen.v[2] = c;
    g_seen.v[3] = d;
    g_seen.v[4] = e;
    g_seen.v[5] = f;
    return a + 1;
}

uint64_t t_wide(uint64_t a, int b, int64_t c, void *p) {
    saw("t_wide");
    g_seen.v[0] = static_cast<long long>(a);
    g_seen.v[1] = b;
    g_seen.v[2] = c;
    g_seen.p[0] = p;
    return a ^ 0xFFFF0000FFFF0000ull;
}

int t_ptrs(const char *a, int b, const char *c, const char *d, const char *e, const char *f) {
    saw("t_ptrs");
    g_seen.p[0] = a;
    g_seen.v[0] = b;
    g_seen.p[1] = c;
    g_seen.p[2] = d;
    g_seen.p[3] = e;
    g_seen.p[4] = f;
    return 7;
}

int t_block(int a, const char *b, int c, int d, int e, int f, const char *g) {
    saw("t_block");
    g_seen.v[0] = a;
    g_seen.p[0] = b;
    g_seen.v[1] = c;
    g_seen.v[2] = d;
    g_seen.v[3] = e;
    g_seen.v[4] = f;
    g_seen.p[1] = g;
    return a < 0 ? 0 : 1;  // "fails" for a negative first argument
}

int t_block_at(const char *a, size_t alen, const char *b, size_t blen, uint64_t d, unsigned char *e, size_t elen,
               const char *f) {
    saw("t_block_at");
    g_seen.p[0] = a;
    g_seen.v[0] = static_cast<long long>(alen);
    g_seen.p[1] = b;
    g_seen.v[1] = static_cast<long long>(blen);
    g_seen.v[2] = static_cast<long long>(d);
    g_seen.p[2] = e;
    g_seen.v[3] = static_cast<long long>(elen);
    g_seen.p[3] = f;
    return 1;
}

T_RECORD t_byvalue(int a, const char *b) {
    saw("t_byvalue");
    T_RECORD r;
    r.a = a;
    std::memset(r.b, 0, sizeof r.b);
    std::strncpy(reinterpret_cast<char *>(r.b), b, sizeof r.b - 1);
    return r;
}

int t_suite(int a, T_SUITE s, int b) {
    saw("t_suite");
    g_seen.v[0] = a;
    g_seen.v[1] = s.kem;
    g_seen.v[2] = s.kdf;
    g_seen.v[3] = s.aead;
    g_seen.v[4] = b;
    return 1;
}

int t_va(int n, va_list ap) {
    saw("t_va");
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += va_arg(ap, int);
    }
    g_seen.v[0] = n;
    return sum;
}

uint32_t t_tags(struct KovrelTestIFace *self, const struct kvrl_tag_item *tags) {
    saw("t_tags");
    g_seen.p[0] = self;
    int n = 0;
    for (const kvrl_tag_item *t = tags; t->tag != KVRL_TAG_END; ++t) {
        g_seen.v[n++] = static_cast<long long>(t->tag) << 16 | static_cast<long long>(t->data & 0xFFFF);
    }
    return static_cast<uint32_t>(n);
}

double t_double(double x, int y) {
    saw("t_double");
    g_seen.v[0] = y;
    return x * 2;
}

int t_regs(int a, const char *b, int c) {
    saw("t_regs");
    g_seen.v[0] = a;
    g_seen.p[0] = b;
    g_seen.v[1] = c;
    return 3;
}

long long t_handed(int a, long long b, const char *c) {
    saw("t_handed");
    g_seen.v[0] = a;
    g_seen.v[1] = b;
    g_seen.p[0] = c;
    return a * b + static_cast<long long>(std::strlen(c));
}

T_HANDED_FN t_pass(T_HANDED_FN fn) {
    saw("t_pass");
    g_seen.p[0] = reinterpret_cast<const void *>(fn);
    return fn != nullptr ? fn : t_handed;
}

void t_pass_at(T_HANDED_FN *fn) {
    saw("t_pass_at");
    g_seen.p[0] = reinterpret_cast<const void *>(*fn);
    if (*fn == nullptr) {
        *fn = t_handed;
    }
}

}  // extern "C"

namespace {

// A library record with the test interface as its main interface, the way
// the system keeps it, so that 68k entries find it from A6.
class TestInterface : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        static const kvrl_tag_item main_tags[] = {
            {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>("main")},
            {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kvrl_test_main_vectors)},
            {hostos::kIfaceVersion, 1},
            {KVRL_TAG_END, 0},
        };
        static const kvrl_tag_item *const lists[] = {main_tags, nullptr};
        const kvrl_tag_item tags[] = {
            {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>(lists)},
            {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kvrl_test_m68k_vectors)},
            {KVRL_TAG_END, 0},
        };
        lib_ = hostos::create_library(tags, nullptr);
        ASSERT_NE(nullptr, lib_);
        it_ = reinterpret_cast<KovrelTestIFace *>(lib_->main_interface);
        // Entries of this interface run on the opener's data.
        it_->Data.environment = opener_.iface()->Data.environment;
        outside_ = nullptr;
        saved_ = kvrl::data_base();
        kvrl::set_data_base(outside_);  // callers outside any entry
    }
    void TearDown() override {
        kvrl::set_data_base(saved_);
        hostos::delete_library(lib_);
    }

    // Calls the 68k entry of a slot as the emulator would: the trap record's
    // native entry with a register array, A6 = the library base.
    kvrl_m68k_reg call68k(int slot, kvrl_m68k_reg *regs) {
        // Four library vectors first; the variable-argument slots 8 and 10 have no entry.
        int index = 4 + slot - (slot > 8 ? 1 : 0) - (slot > 10 ? 1 : 0);
        regs[kvrl::m68k::kA6] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(lib_));
        return kvrl_test_m68k_vectors[index]->entry(regs);
    }
    static kvrl_m68k_reg ptr(const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); }

    kvrl_library *lib_ = nullptr;
    KovrelTestIFace *it_ = nullptr;
    char *outside_ = nullptr;
    char *saved_ = nullptr;
};

TEST_F(TestInterface, NativeEntriesInstallTheDataBaseAndRestoreIt) {
    EXPECT_EQ(11, it_->t_ints(it_, 10, 0xFFFFFFF0u, 'x', 0xFE, -2, -3));
    EXPECT_EQ("t_ints", g_seen.fn);
    EXPECT_EQ(static_cast<char *>(opener_.iface()->Data.environment), g_seen.data_base);
    EXPECT_EQ(outside_, kvrl::data_base());
    EXPECT_EQ(0xFFFFFFF0ll, g_seen.v[1]);
    EXPECT_EQ(-3, g_seen.v[5]);
}

// The same call through the native interface and the 68k entry reaches the
// implementation with the same arguments, in the same order.
TEST_F(TestInterface, M68kArgumentsFollowTheRegisterRule) {
    // Pointers from A0-A3, other values from D0-D7.
    kvrl_m68k_reg r[16] = {};
    r[0] = 10;           // a: D0
    r[1] = 0xFFFFFFF0u;  // b: D1
    r[2] = 0x1234578u;   // c: D2, low byte 'x' = 0x78
    r[3] = 0xAAAAAAFEu;  // d: D3, low byte 0xFE
    r[4] = 0x0000FFFEu;  // e: D4 (short -2)
    r[5] = 0xFFFFFFFDu;  // f: D5 (-3)
    EXPECT_EQ(11u, call68k(0, r));
    EXPECT_EQ("t_ints", g_seen.fn);
    EXPECT_EQ(10, g_seen.v[0]);
    EXPECT_EQ(0xFFFFFFF0ll, g_seen.v[1]);
    EXPECT_EQ('x', g_seen.v[2]);
    EXPECT_EQ(0xFE, g_seen.v[3]);
    EXPECT_EQ(-2, g_seen.v[4]);
    EXPECT_EQ(-3, g_seen.v[5]);
    EXPECT_EQ(static_cast<char *>(opener_.iface()->Data.environment), g_seen.data_base);
}

TEST_F(TestInterface, M68kWideArgumentsTakeTwoDataRegistersHighFirst) {
    int marker = 0;
    uint64_t native = it_->t_wide(it_, 0x0102030405060708ull, -5, -0x1122334455ll, &marker);
    auto want = g_seen;
    kvrl_m68k_reg r[16] = {};
    r[0] = 0x01020304;  // a: D0:D1
    r[1] = 0x05060708;
    r[2] = static_cast<kvrl_m68k_reg>(-5);  // b: D2
    uint64_t c = static_cast<uint64_t>(-0x1122334455ll);
    r[3] = static_cast<kvrl_m68k_reg>(c >> 32);  // c: D3:D4
    r[4] = static_cast<kvrl_m68k_reg>(c);
    r[8] = ptr(&marker);  // p: A0
    kvrl_m68k_reg d0 = call68k(1, r);
    EXPECT_EQ(want.v[0], g_seen.v[0]);
    EXPECT_EQ(want.v[1], g_seen.v[1]);
    EXPECT_EQ(want.v[2], g_seen.v[2]);
    EXPECT_EQ(&marker, g_seen.p[0]);
    // A 64-bit result comes back in D0 (high) and D1 (low).
    EXPECT_EQ(native, uint64_t(d0) << 32 | r[1]);
}

TEST_F(TestInterface, M68kPointersBeyondFourSpillIntoDataRegisters) {
    const char *s[5] = {"a", "c", "d", "e", "f"};
    kvrl_m68k_reg r[16] = {};
    r[8] = ptr(s[0]);
    r[0] = 42;  // b: D0
    r[9] = ptr(s[1]);
    r[10] = ptr(s[2]);
    r[11] = ptr(s[3]);
    r[1] = ptr(s[4]);  // the fifth pointer: D1
    EXPECT_EQ(7u, call68k(2, r));
    EXPECT_EQ(s[0], g_seen.p[0]);
    EXPECT_EQ(42, g_seen.v[0]);
    EXPECT_EQ(s[4], g_seen.p[4]);
}

TEST_F(TestInterface, M68kExplicitRegistersAndDoubles) {
    const char *text = "x";
    kvrl_m68k_reg r[16] = {};
    r[5] = 5;           // a: D5
    r[11] = ptr(text);  // b: A3
    r[0] = 9;           // c: D0
    EXPECT_EQ(3u, call68k(13, r));
    EXPECT_EQ(5, g_seen.v[0]);
    EXPECT_EQ(text, g_seen.p[0]);
    EXPECT_EQ(9, g_seen.v[1]);

    double x = 1.25;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    kvrl_m68k_reg q[16] = {};
    q[0] = static_cast<kvrl_m68k_reg>(bits >> 32);
    q[1] = static_cast<kvrl_m68k_reg>(bits);
    q[2] = 4;
    kvrl_m68k_reg hi = call68k(12, q);
    uint64_t rbits = uint64_t(hi) << 32 | q[1];
    double result;
    std::memcpy(&result, &rbits, sizeof result);
    EXPECT_EQ(2.5, result);
    EXPECT_EQ(4, g_seen.v[0]);
}

TEST_F(TestInterface, ArgumentBlocksCarryTheTrailingArgumentsAndAreFreed) {
    const char *b = "b", *g = "g";
    kvrl_block_word *block = it_->t_block_args(it_, 4, 5, 6, g);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1, it_->t_block(it_, 1, b, 3, block));
    EXPECT_EQ(1, g_seen.v[0]);
    EXPECT_EQ(b, g_seen.p[0]);
    EXPECT_EQ(3, g_seen.v[1]);
    EXPECT_EQ(4, g_seen.v[2]);
    EXPECT_EQ(5, g_seen.v[3]);
    EXPECT_EQ(6, g_seen.v[4]);
    EXPECT_EQ(g, g_seen.p[1]);

    // No block: 0 without calling anything.
    g_seen.fn.clear();
    EXPECT_EQ(0, it_->t_block(it_, 1, b, 3, nullptr));
    EXPECT_EQ("", g_seen.fn);
}

// A block at chosen positions: the call keeps the arguments that are not
// in the block, in their order, and the block's words land where they
// belong, natively and from 68k code (the call's registers given, the
// block maker's by the rule).
TEST_F(TestInterface, ArgumentBlocksAtPositionsKeepTheOtherArgumentsInTheCall) {
    const char *a = "a", *b = "b", *f = "f";
    unsigned char e[4];
    const auto expect_seen = [&] {
        EXPECT_EQ("t_block_at", g_seen.fn);
        EXPECT_EQ(a, g_seen.p[0]);
        EXPECT_EQ(11, g_seen.v[0]);
        EXPECT_EQ(b, g_seen.p[1]);
        EXPECT_EQ(22, g_seen.v[1]);
        EXPECT_EQ(0x0102030405060708ll, g_seen.v[2]);
        EXPECT_EQ(e, g_seen.p[2]);
        EXPECT_EQ(44, g_seen.v[3]);
        EXPECT_EQ(f, g_seen.p[3]);
    };
    kvrl_block_word *block = it_->t_block_at_args(it_, 22, e, 44, f);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1, it_->t_block_at(it_, a, 11, b, 0x0102030405060708ull, block));
    expect_seen();

    kvrl_m68k_reg m[16] = {};
    m[0] = 22;      // blen: D0
    m[8] = ptr(e);  // e: A0
    m[1] = 44;      // elen: D1
    m[9] = ptr(f);  // f: A1
    const kvrl_m68k_reg made = call68k(17, m);
    ASSERT_NE(0u, made);
    kvrl_m68k_reg r[16] = {};
    r[8] = ptr(a);      // a: A0
    r[11] = 11;         // alen: A3
    r[9] = ptr(b);      // b: A1
    r[0] = 0x01020304;  // d: D0:D1
    r[1] = 0x05060708;
    r[10] = made;  // the block: A2
    g_seen = {};
    EXPECT_EQ(1u, call68k(16, r));
    expect_seen();
}

// The block goes back to the allocator even when the implementation fails:
// count the opener's allocations through its hooks.
int g_live_blocks;
void *count_alloc(size_t n, const char *, int) {
    ++g_live_blocks;
    return malloc(n);
}
void *count_resize(void *p, size_t n, const char *, int) { return realloc(p, n); }
void count_release(void *p, const char *, int) {
    if (p != nullptr) {
        --g_live_blocks;
    }
    free(p);
}

TEST(InterfaceBlocks, FreedAlsoWhenTheImplementationFails) {
    kvrl_test::Opener o(false);  // no task: nothing allocated before the hooks
    ASSERT_EQ(1, o.run([] { return CRYPTO_mem_set_hooks(count_alloc, count_resize, count_release); }));
    static const kvrl_tag_item main_tags[] = {
        {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>("main")},
        {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kvrl_test_main_vectors)},
        {KVRL_TAG_END, 0},
    };
    static const kvrl_tag_item *const lists[] = {main_tags, nullptr};
    const kvrl_tag_item tags[] = {{hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>(lists)}, {KVRL_TAG_END, 0}};
    kvrl_library *lib = hostos::create_library(tags, nullptr);
    auto *it = reinterpret_cast<KovrelTestIFace *>(lib->main_interface);
    it->Data.environment = o.iface()->Data.environment;
    g_live_blocks = 0;
    kvrl_block_word *block = it->t_block_args(it, 4, 5, 6, "g");
    EXPECT_EQ(1, g_live_blocks);
    EXPECT_EQ(0, it->t_block(it, -1, "b", 3, block));  // the implementation fails
    EXPECT_EQ(0, g_live_blocks);
    hostos::delete_library(lib);
}

TEST_F(TestInterface, ByValueRecordsFillExactlyTheCallersRecord) {
    struct {
        uint8_t before[8];
        T_RECORD rec;
        uint8_t after[8];
    } guard;
    std::memset(&guard, 0xAA, sizeof guard);
    T_RECORD *out = it_->t_byvalue(it_, &guard.rec, 77, "name");
    EXPECT_EQ(&guard.rec, out);
    EXPECT_EQ(77, guard.rec.a);
    EXPECT_STREQ("name", reinterpret_cast<const char *>(guard.rec.b));
    for (uint8_t b : guard.before) {
        EXPECT_EQ(0xAA, b);
    }
    for (uint8_t b : guard.after) {
        EXPECT_EQ(0xAA, b);
    }
    // Through the 68k entry: the record's address in A0.
    std::memset(&guard, 0xAA, sizeof guard);
    kvrl_m68k_reg r[16] = {};
    r[8] = ptr(&guard.rec);
    r[0] = 78;
    r[9] = ptr("n68k");
    EXPECT_EQ(ptr(&guard.rec), call68k(5, r));
    EXPECT_EQ(78, guard.rec.a);
    EXPECT_EQ(0xAA, guard.after[0]);
}

TEST_F(TestInterface, SuitesAreTakenByAddressAndPassedByValue) {
    T_SUITE s{0x10, 0x1, 0x3};
    EXPECT_EQ(1, it_->t_suite(it_, 9, &s, 8));
    EXPECT_EQ(9, g_seen.v[0]);
    EXPECT_EQ(0x10, g_seen.v[1]);
    EXPECT_EQ(0x1, g_seen.v[2]);
    EXPECT_EQ(0x3, g_seen.v[3]);
    EXPECT_EQ(8, g_seen.v[4]);
}

TEST_F(TestInterface, VariableArgumentFormsCallTheListForm) {
    EXPECT_EQ(6, it_->t_vararg(it_, 3, 1, 2, 3));
    EXPECT_EQ("t_va", g_seen.fn);
    EXPECT_EQ(
        2u, it_->t_tags_varargs(it_, 0x80000001u, KVRL_TAG_DATA(0x11), 0x80000002u, KVRL_TAG_DATA(0x22), KVRL_TAG_END));
    EXPECT_EQ(it_, g_seen.p[0]);
    EXPECT_EQ((0x80000001ll << 16) | 0x11, g_seen.v[0]);
    EXPECT_EQ((0x80000002ll << 16) | 0x22, g_seen.v[1]);
}

TEST_F(TestInterface, LongTagListsThroughVariableArguments) {
    // More tags than the inline room of the gathered list.
    EXPECT_EQ(20u, it_->t_tags_varargs(
                       it_, 0x80000001u, KVRL_TAG_DATA(1), 0x80000001u, KVRL_TAG_DATA(2), 0x80000001u, KVRL_TAG_DATA(3),
                       0x80000001u, KVRL_TAG_DATA(4), 0x80000001u, KVRL_TAG_DATA(5), 0x80000001u, KVRL_TAG_DATA(6),
                       0x80000001u, KVRL_TAG_DATA(7), 0x80000001u, KVRL_TAG_DATA(8), 0x80000001u, KVRL_TAG_DATA(9),
                       0x80000001u, KVRL_TAG_DATA(10), 0x80000001u, KVRL_TAG_DATA(11), 0x80000001u, KVRL_TAG_DATA(12),
                       0x80000001u, KVRL_TAG_DATA(13), 0x80000001u, KVRL_TAG_DATA(14), 0x80000001u, KVRL_TAG_DATA(15),
                       0x80000001u, KVRL_TAG_DATA(16), 0x80000001u, KVRL_TAG_DATA(17), 0x80000001u, KVRL_TAG_DATA(18),
                       0x80000001u, KVRL_TAG_DATA(19), 0x80000001u, KVRL_TAG_DATA(20), KVRL_TAG_END));
}

// A function the application's own code holds.
long long app_handed(int a, long long b, const char *) { return a - b; }

// A library function leaves a slot as an entry of the calling opener, which
// the application calls outside every entry; coming back through a slot the
// entry is the function again.  The application's own functions pass both
// ways unchanged.
TEST_F(TestInterface, HandedOutFunctionsAreEntriesOfTheOpener) {
    T_HANDED_FN f = it_->t_pass(it_, nullptr);
    ASSERT_NE(nullptr, f);
    EXPECT_NE(reinterpret_cast<void *>(t_handed), reinterpret_cast<void *>(f));
    EXPECT_EQ(3 * (1ll << 40) + 2, f(3, 1ll << 40, "ab"));
    EXPECT_EQ("t_handed", g_seen.fn);
    EXPECT_EQ(static_cast<char *>(opener_.iface()->Data.environment), g_seen.data_base);
    EXPECT_EQ(outside_, kvrl::data_base());

    EXPECT_EQ(f, it_->t_pass(it_, f));
    EXPECT_EQ(reinterpret_cast<const void *>(t_handed), g_seen.p[0]);  // the implementation saw its own function
    EXPECT_EQ(app_handed, it_->t_pass(it_, app_handed));
    EXPECT_EQ(reinterpret_cast<const void *>(app_handed), g_seen.p[0]);

    T_HANDED_FN at = nullptr;
    it_->t_pass_at(it_, &at);
    EXPECT_EQ(f, at);
    it_->t_pass_at(it_, &at);
    EXPECT_EQ(reinterpret_cast<const void *>(t_handed), g_seen.p[0]);
    EXPECT_EQ(f, at);
}

// A 68k caller gets a trap record, which its code calls with the arguments
// on the stack (a 64-bit one in two words, high first); it gives the trap
// record back, and the implementation sees its own function.
TEST_F(TestInterface, HandedOutFunctionsReachA68kCallerAsTrapRecords) {
    kvrl_m68k_reg r[16] = {};
    r[0] = 0;  // fn: D0
    kvrl_m68k_reg trap = call68k(14, r);
    T_HANDED_FN native = it_->t_pass(it_, nullptr);
    EXPECT_NE(ptr(reinterpret_cast<const void *>(native)), trap);

    const char *text = "abcd";
    const uintptr_t args[4] = {5, 0x12, 0x34, reinterpret_cast<uintptr_t>(text)};
    const void *fn = reinterpret_cast<const void *>(kvrl::m68k::to_native(trap));
    uint32_t d0 = call_68k_function(4, fn, args);
    EXPECT_EQ("t_handed", g_seen.fn);
    EXPECT_EQ(5, g_seen.v[0]);
    EXPECT_EQ(0x1200000034ll, g_seen.v[1]);
    EXPECT_EQ(text, g_seen.p[0]);
    EXPECT_EQ(static_cast<char *>(opener_.iface()->Data.environment), g_seen.data_base);
    EXPECT_EQ(static_cast<uint32_t>((5 * 0x1200000034ll + 4) >> 32), d0);  // the high word in D0

    r[0] = trap;
    EXPECT_EQ(trap, call68k(14, r));
    EXPECT_EQ(reinterpret_cast<const void *>(t_handed), g_seen.p[0]);

    T_HANDED_FN at = nullptr;
    kvrl_m68k_reg q[16] = {};
    q[8] = ptr(&at);  // fn: A0
    call68k(15, q);
    EXPECT_EQ(trap, ptr(reinterpret_cast<const void *>(at)));
}

TEST_F(TestInterface, ReservedSlotsAnswerZero) {
    EXPECT_EQ(0u, it_->kvrl_reserved_slot_11());
    kvrl_m68k_reg r[16] = {};
    r[0] = 5;
    EXPECT_EQ(0u, call68k(11, r));
}

// The library's own interface: the 68k jump table has the four library
// vectors, then one entry per main slot 0-5364 without the six
// variable-argument slots.
TEST(MainInterface, JumpTableShape) {
    size_t n = 0;
    while (kvrl_m68k_vectors[n] != reinterpret_cast<const kvrl_m68k_trap *>(-1)) {
        // Packed records: copy the fields out before comparing them.
        const uint32_t opcode = kvrl_m68k_vectors[n]->opcode;
        const uint16_t type = kvrl_m68k_vectors[n]->type;
        EXPECT_EQ(KVRL_M68K_TRAP_OPCODE, opcode);
        EXPECT_EQ(KVRL_M68K_TRAP_RETURNS_VALUE, type);
        ++n;
    }
    // The four library vectors and one entry per main slot below the
    // last, without the six variable-argument slots.
    EXPECT_EQ(5657u, n);
    size_t slots = 0;
    while (kvrl_main_vectors[4 + slots] != reinterpret_cast<void *>(-1)) {
        ++slots;
    }
    EXPECT_EQ(5660u, slots);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(10u, sizeof(kvrl_m68k_trap));  // the target's trap record
    }
}

TEST(MainInterface, NopAndReservedSlots) {
    kvrl_test::Opener o;
    KovrelIFace *i = o.iface();
    EXPECT_EQ(i, i->vossik_nop(i));
    for (auto fn : {i->kvrl_reserved_slot_5, i->kvrl_reserved_slot_11, i->kvrl_reserved_slot_3051,
                    i->kvrl_reserved_slot_3052, i->kvrl_reserved_slot_12, i->kvrl_reserved_slot_5365}) {
        EXPECT_EQ(0u, fn());
    }
}

// The error-text calls behind ERR_code_to_text_n and the string loaders
// have slots of their own.
TEST(MainInterface, ErrorTextCallsHaveSlots) {
    kvrl_test::Opener o(false);
    KovrelIFace *i = o.iface();
    EXPECT_EQ(1, i->ERR_load_common_strings(i));
    const uint32_t code = ERR_PACK(ERR_LIB_BN, ERR_R_MALLOC_FAILURE);
    ASSERT_EQ(0x018C0100u, code);
    char buf[80];
    i->ERR_format_code(i, code, "BN_new", buf, sizeof buf);
    EXPECT_STREQ("error:018C0100:bignum routines:BN_new:malloc failure", buf);
    // Too small for the text: the short form.
    i->ERR_format_code(i, code, "BN_new", buf, 24);
    EXPECT_STREQ("err:18c0100:3:0:c0100", buf);
    std::memset(buf, 'x', sizeof buf);
    i->ERR_format_code(i, code, "BN_new", buf, 0);
    EXPECT_EQ('x', buf[0]);
}

// A 68k program calls the library's real slots through the jump table.
TEST(MainInterface, M68kCallReachesTheSameImplementation) {
    kvrl_test::Opener o;
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(o.base()));
    const kvrl_m68k_trap *t = kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(KOVREL_version_text));
    r[0] = 0;
    const char *text = reinterpret_cast<const char *>(kvrl::m68k::to_native(t->entry(r)));
    EXPECT_STREQ("Kovrel 4.1.1 1 Dec 2026", text);
    // The 68k Open vector opens a new opener base of the library in A6.
    kvrl_m68k_reg q[16] = {};
    q[kvrl::m68k::kA6] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(o.base()));
    EXPECT_EQ(0u, kvrl_m68k_vectors[2]->entry(q));  // Expunge: 0
    EXPECT_EQ(0u, kvrl_m68k_vectors[3]->entry(q));  // reserved: 0
}

}  // namespace
