// Function pointers the library hands out, called the way an application
// calls them: obtained through an opener's interface and called directly,
// outside every entry of the library (no data base installed), by programs
// that may hold several openers at once, as demo/demo.c does.
#include "test/platform/handout_support.h"
#include "test/platform/main_jump_table.h"
#include "test/support/session.h"

#include "platform/frame.h"
#include "platform/handout.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/ssl.h>

#include "internal/entry.h"
#include "internal/m68k.h"
#include "internal/platform.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

using namespace handout_test;
using kvrl_test::jump_entry;
using kvrl_test::Session;

// The five primes and their getters, called through an interface.
struct Prime {
    const char *name;
    const BIGNUM *(*get)(KovrelIFace *i);
};
const Prime kPrimes[] = {
    {"P-192", [](KovrelIFace *i) { return i->BN_get0_nist_prime_192(i); }},
    {"P-224", [](KovrelIFace *i) { return i->BN_get0_nist_prime_224(i); }},
    {"P-256", [](KovrelIFace *i) { return i->BN_get0_nist_prime_256(i); }},
    {"P-384", [](KovrelIFace *i) { return i->BN_get0_nist_prime_384(i); }},
    {"P-521", [](KovrelIFace *i) { return i->BN_get0_nist_prime_521(i); }},
};

// Numbers of one opener, made and freed through its interface.
class Numbers {
  public:
    explicit Numbers(KovrelIFace *i) : i_(i), r(i->BN_new(i)), a(i->BN_new(i)), ctx(i->BN_CTX_new(i)) {}
    ~Numbers() {
        i_->BN_free(i_, r);
        i_->BN_free(i_, a);
        i_->BN_CTX_free(i_, ctx);
    }
    // a := 3p + small, whose remainder is small.
    void set_a(const BIGNUM *p, BN_ULONG small) {
        ASSERT_NE(nullptr, i_->BN_copy(i_, a, p));
        ASSERT_EQ(1, i_->BN_mul_word(i_, a, 3));
        ASSERT_EQ(1, i_->BN_add_word(i_, a, small));
    }
    BN_ULONG r_word() const { return i_->BN_get_word(i_, r); }

  private:
    KovrelIFace *i_;

  public:
    BIGNUM *r, *a;
    BN_CTX *ctx;
};

// The three memory hooks, kept as an application keeps them.
struct Hooks {
    CRYPTO_mem_alloc_fn alloc = nullptr;
    CRYPTO_mem_resize_fn resize = nullptr;
    CRYPTO_mem_release_fn release = nullptr;
    void get(KovrelIFace *i) { i->CRYPTO_mem_get_hooks(i, &alloc, &resize, &release); }
    int set(KovrelIFace *i) const { return i->CRYPTO_mem_set_hooks(i, alloc, resize, release); }
};

// One opener, used the way an application uses it.
class HandoutApp : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.ok()); }
    Session s{false};
    Outside app;  // after the session, which installs its data base
    KovrelIFace *i = s.iface();
};

TEST_F(HandoutApp, NistReductionsRunWhenTheApplicationCallsThem) {
    Numbers n(i);
    for (const Prime &pr : kPrimes) {
        SCOPED_TRACE(pr.name);
        const BIGNUM *p = pr.get(i);
        BN_nist_mod_func_t f = i->BN_nist_mod_func(i, p);
        ASSERT_NE(nullptr, f);
        n.set_a(p, 12345);
        EXPECT_EQ(1, f(n.r, n.a, p, n.ctx));
        EXPECT_EQ(12345u, n.r_word());
        EXPECT_EQ(nullptr, kvrl::data_base());
    }
}

TEST_F(HandoutApp, DefaultMemoryHooksRunWhenTheApplicationCallsThem) {
    Hooks h;
    h.get(i);
    ASSERT_TRUE(h.alloc != nullptr && h.resize != nullptr && h.release != nullptr);
    auto *p = static_cast<unsigned char *>(h.alloc(16, __FILE__, __LINE__));
    ASSERT_NE(nullptr, p);
    std::memset(p, 0x5A, 16);
    p = static_cast<unsigned char *>(h.resize(p, 4096, __FILE__, __LINE__));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0x5A, p[15]);
    h.release(p, __FILE__, __LINE__);
    EXPECT_EQ(nullptr, kvrl::data_base());
    // That was the opener's default path: the hooks are fixed now.
    EXPECT_EQ(0, h.set(i));
}

// The hooks given back are the defaults: the allocator takes its default
// path (which fixes the hooks) instead of calling them as an application's
// hooks (which would call the allocator again, without end).
TEST_F(HandoutApp, HooksGivenBackAreTheDefaults) {
    Hooks h;
    h.get(i);
    ASSERT_EQ(1, h.set(i));
    Hooks again;
    again.get(i);
    EXPECT_EQ(h.alloc, again.alloc);
    void *p = i->CRYPTO_mem_alloc(i, 32, __FILE__, __LINE__);
    ASSERT_NE(nullptr, p);
    i->CRYPTO_mem_release(i, p, __FILE__, __LINE__);
    EXPECT_EQ(0, h.set(i));
}

// The default security policy a context reports is the opener's entry for
// it: the application calls it outside the library and it decides as the
// library's own policy does (level 2: a 1024-bit DH group is refused, a
// 2048-bit RSA key taken); given back, it is the default again.
// The TLS objects need the task set up.
class HandoutTlsApp : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.ok()); }
    Session s;
    Outside app;
    KovrelIFace *i = s.iface();
};

TEST_F(HandoutTlsApp, DefaultSecurityPolicyRunsWhenTheApplicationCallsIt) {
    SSL_CTX *ctx = i->SSL_CTX_create(i, i->TLS_generic_method(i));
    ASSERT_NE(nullptr, ctx);
    i->SSL_CTX_set_security_strength_level(i, ctx, 2);
    SSL_SECURITY_CB cb = i->SSL_CTX_get_security_check_callback(i, ctx);
    ASSERT_NE(nullptr, cb);
    EXPECT_EQ(0, cb(nullptr, ctx, SSL_SECOP_TMP_DH, 80, 0, nullptr, nullptr));
    EXPECT_EQ(1, cb(nullptr, ctx, SSL_SECOP_EE_KEY, 112, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, kvrl::data_base());
    i->SSL_CTX_set_security_check_callback(i, ctx, cb);
    EXPECT_EQ(cb, i->SSL_CTX_get_security_check_callback(i, ctx));
    SSL *s = i->SSL_new(i, ctx);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(cb, i->SSL_get_security_check_callback(i, s));
    i->SSL_release(i, s);
    i->SSL_CTX_release(i, ctx);
}

// Two openers in one task: a pointer obtained through opener A and called
// while the task is inside opener B (its data base installed) runs on A's
// data, and B's data base is back afterwards.
TEST(Handout, AnEntryRunsOnTheDataOfTheOpenerThatGaveItOut) {
    Session a(false), b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    Outside app;
    KovrelIFace *ia = a.iface();
    ASSERT_EQ(1, ia->CRYPTO_mem_set_hooks(ia, count_alloc, count_resize, count_release));
    const BIGNUM *p = ia->BN_get0_nist_prime_256(ia);
    BN_nist_mod_func_t f = ia->BN_nist_mod_func(ia, p);
    ASSERT_NE(nullptr, f);
    Numbers n(ia);
    n.set_a(p, 7);
    {
        kvrl::DataBaseScope in_b(data_of(b));
        const int before = g_counted;
        EXPECT_EQ(1, f(n.r, n.a, p, n.ctx));  // r grows: an allocation of A's
        EXPECT_LT(before, g_counted);
        EXPECT_EQ(data_of(b), kvrl::data_base());
    }
    EXPECT_EQ(7u, n.r_word());

    // A's default allocator called inside B allocates for A: A's hooks are
    // fixed by it, B's are not.
    Session c(false), d(false);
    ASSERT_TRUE(c.ok() && d.ok());
    KovrelIFace *ic = c.iface(), *id = d.iface();
    Hooks h;
    h.get(ic);
    {
        kvrl::DataBaseScope in_d(data_of(d));
        void *block = h.alloc(8, __FILE__, __LINE__);
        ASSERT_NE(nullptr, block);
        h.release(block, __FILE__, __LINE__);
    }
    EXPECT_EQ(0, ic->CRYPTO_mem_set_hooks(ic, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, id->CRYPTO_mem_set_hooks(id, nullptr, nullptr, nullptr));
}

// Every opener index taken: the next opener hands out null where it would
// hand out a library function (a caller then takes the general path, and
// null hooks given back keep the defaults); an index given back at a close
// serves the next opener.
TEST(Handout, OpenersBeyondTheEntriesHandOutNull) {
    OpenerWithoutIndex extra;
    ASSERT_TRUE(extra.ok());
    {
        Outside app;
        KovrelIFace *i = extra.s.iface();
        EXPECT_EQ(nullptr, i->BN_nist_mod_func(i, i->BN_get0_nist_prime_256(i)));
        Hooks h{count_alloc, count_resize, count_release};
        h.get(i);
        EXPECT_TRUE(h.alloc == nullptr && h.resize == nullptr && h.release == nullptr);
        ASSERT_EQ(1, h.set(i));
        const int before = g_counted;
        i->CRYPTO_mem_release(i, i->CRYPTO_mem_alloc(i, 8, __FILE__, __LINE__), __FILE__, __LINE__);
        EXPECT_EQ(before, g_counted);
        EXPECT_EQ(0, i->CRYPTO_mem_set_hooks(i, nullptr, nullptr, nullptr));  // the default path ran
    }
    extra.taken.live.pop_back();
    Session next(false);
    ASSERT_TRUE(next.ok());
    Outside app;
    KovrelIFace *i = next.iface();
    EXPECT_NE(nullptr, i->BN_nist_mod_func(i, i->BN_get0_nist_prime_256(i)));
}

// A pointer of an opener that has closed calls nothing and answers 0.
TEST(Handout, AnEntryOfAClosedOpenerCallsNothing) {
    Session keep(false);
    ASSERT_TRUE(keep.ok());
    BN_nist_mod_func_t f;
    const BIGNUM *p;
    {
        Session gone(false);
        ASSERT_TRUE(gone.ok());
        Outside app;
        KovrelIFace *g = gone.iface();
        p = g->BN_get0_nist_prime_256(g);
        f = g->BN_nist_mod_func(g, p);
        ASSERT_NE(nullptr, f);
    }
    Outside app;
    Numbers n(keep.iface());
    n.set_a(p, 9);
    EXPECT_EQ(0, f(n.r, n.a, p, n.ctx));
    EXPECT_EQ(0u, n.r_word());
}

// A 68k program gets trap records, which its code calls like any function
// (arguments on its stack), and which it can give back.
TEST_F(HandoutApp, M68kCallersGetTrapRecords) {
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    const BIGNUM *p = i->BN_get0_nist_prime_384(i);
    r[kvrl::m68k::kA0] = addr(p);
    const kvrl_m68k_reg f = jump_entry(KVRL_TEST_SLOT_OF(BN_nist_mod_func))->entry(r);
    ASSERT_NE(0u, f);
    Numbers n(i);
    n.set_a(p, 99);
    const uintptr_t args[4] = {reinterpret_cast<uintptr_t>(n.r), reinterpret_cast<uintptr_t>(n.a),
                               reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(n.ctx)};
    EXPECT_EQ(1u, call_68k_function(4, native(f), args));
    EXPECT_EQ(99u, n.r_word());

    // The memory hooks: fetched, given back, then used.
    Session t(false);
    ASSERT_TRUE(t.ok());
    KovrelIFace *it = t.iface();
    Hooks h;
    kvrl_m68k_reg q[16] = {};
    q[kvrl::m68k::kA6] = addr(t.base());
    q[kvrl::m68k::kA0] = addr(&h.alloc);
    q[kvrl::m68k::kA0 + 1] = addr(&h.resize);
    q[kvrl::m68k::kA0 + 2] = addr(&h.release);
    jump_entry(KVRL_TEST_SLOT_OF(CRYPTO_mem_get_hooks))->entry(q);
    ASSERT_TRUE(h.alloc != nullptr && h.resize != nullptr && h.release != nullptr);
    kvrl_m68k_reg set[16] = {};
    set[kvrl::m68k::kA6] = addr(t.base());
    set[0] = addr(reinterpret_cast<const void *>(h.alloc));  // the hooks in D0-D2
    set[1] = addr(reinterpret_cast<const void *>(h.resize));
    set[2] = addr(reinterpret_cast<const void *>(h.release));
    EXPECT_EQ(1u, jump_entry(KVRL_TEST_SLOT_OF(CRYPTO_mem_set_hooks))->entry(set));
    const char *file = __FILE__;
    const uintptr_t alloc_args[3] = {24, reinterpret_cast<uintptr_t>(file), __LINE__};
    const kvrl_m68k_reg block = call_68k_function(3, reinterpret_cast<const void *>(h.alloc), alloc_args);
    ASSERT_NE(0u, block);
    const uintptr_t release_args[3] = {reinterpret_cast<uintptr_t>(native(block)), reinterpret_cast<uintptr_t>(file),
                                       __LINE__};
    call_68k_function(3, reinterpret_cast<const void *>(h.release), release_args);
    EXPECT_EQ(0, it->CRYPTO_mem_set_hooks(it, nullptr, nullptr, nullptr));  // the default path ran
}

}  // namespace
