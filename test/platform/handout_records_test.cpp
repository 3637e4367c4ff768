// Records that hold library functions, handed out: the algorithm tables of
// the built-in providers, read through a provider's query function or
// through KVRL_PROVIDER_ask_operation.  An application calls the functions
// they name directly, outside every entry of the library (no data base
// installed): they must be entries of the opener that gave the table out,
// and for a 68k caller trap records.
#include "test/platform/main_jump_table.h"
#include "test/support/session.h"

#include "platform/frame.h"
#include "platform/handout.h"
#include "platform/host/emul68k.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include "internal/dispatch_table.h"
#include "internal/entry.h"
#include "internal/m68k.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kvrl::dispatch::find_as;
using kvrl_test::jump_entry;
using kvrl_test::Session;

// The application side: no opener's data installed.
struct Outside {
    kvrl::DataBaseScope none{nullptr};
};

char *data_of(const Session &s) { return static_cast<char *>(s.iface()->Data.environment); }

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The row of an algorithm table whose first name is name.
const KVRL_ALGORITHM *row_named(const KVRL_ALGORITHM *t, const char *name) {
    const size_t n = std::strlen(name);
    for (; t != nullptr && t->algorithm_names != nullptr; ++t) {
        if (std::strncmp(t->algorithm_names, name, n) == 0 &&
            (t->algorithm_names[n] == ':' || t->algorithm_names[n] == '\0')) {
            return t;
        }
    }
    return nullptr;
}

// A digest of "abc" through a digest's dispatch table, called as an
// application calls it.
std::string digest_abc(const KVRL_DISPATCH *d, void *provctx) {
    auto newctx = find_as<void *(*)(void *)>(d, KVRL_FUNC_DIGEST_NEWCTX);
    auto init = find_as<int (*)(void *, const KVRL_PARAM *)>(d, KVRL_FUNC_DIGEST_INIT);
    auto update = find_as<int (*)(void *, const unsigned char *, size_t)>(d, KVRL_FUNC_DIGEST_UPDATE);
    auto final = find_as<int (*)(void *, unsigned char *, size_t *, size_t)>(d, KVRL_FUNC_DIGEST_FINAL);
    auto freectx = find_as<void (*)(void *)>(d, KVRL_FUNC_DIGEST_FREECTX);
    if (newctx == nullptr || init == nullptr || update == nullptr || final == nullptr || freectx == nullptr) {
        return "missing functions";
    }
    void *ctx = newctx(provctx);
    if (ctx == nullptr) {
        return "no context";
    }
    unsigned char md[64];
    size_t n = 0;
    const bool ok = init(ctx, nullptr) == 1 && update(ctx, reinterpret_cast<const unsigned char *>("abc"), 3) == 1 &&
                    final(ctx, md, &n, sizeof md) == 1;
    freectx(ctx);
    return ok ? hex(md, n) : "failed";
}

constexpr const char *kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char *kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One opener with the default provider, used the way an application uses it.
class HandedAlgorithms : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ok());
        ctx = i->KVRL_LIB_CTX_new(i);
        prov = i->KVRL_PROVIDER_activate_by_name(i, ctx, "default");
        ASSERT_NE(nullptr, prov);
        provctx = i->KVRL_PROVIDER_get0_provider_ctx(i, prov);
        index = s.run([] { return kvrl::handout::calling_index(); });
        ASSERT_LT(index, kvrl::handout::kOpeners);
    }
    void TearDown() override {
        if (prov != nullptr) {
            EXPECT_EQ(1, i->KVRL_PROVIDER_release(i, prov));
        }
        i->KVRL_LIB_CTX_free(i, ctx);
    }
    const KVRL_ALGORITHM *ask(int operation) {
        int no_cache = -1;
        return i->KVRL_PROVIDER_ask_operation(i, prov, operation, &no_cache);
    }
    Session s{false};
    Outside app;  // after the session, which installs its data base
    KovrelIFace *i = s.iface();
    KVRL_LIB_CTX *ctx = nullptr;
    KVRL_PROVIDER *prov = nullptr;
    void *provctx = nullptr;
    unsigned index = kvrl::handout::kOpeners;
};

// The provider's own query function, read from its handed-out table, hands
// out tables whose implementations run outside every entry.
TEST_F(HandedAlgorithms, TheQueryOfAProvidersTableHandsOutEntries) {
    const KVRL_DISPATCH *table = i->KVRL_PROVIDER_get0_out_dispatch(i, prov);
    auto query = find_as<const KVRL_ALGORITHM *(*)(void *, int, int *)>(table, KVRL_FUNC_PROVIDER_QUERY_OPERATION);
    ASSERT_NE(nullptr, query);
    int no_cache = -1;
    const KVRL_ALGORITHM *digests = query(provctx, KVRL_OP_DIGEST, &no_cache);
    EXPECT_EQ(0, no_cache);
    const KVRL_ALGORITHM *sha1 = row_named(digests, "SHA1");
    ASSERT_NE(nullptr, sha1);
    EXPECT_STREQ("provider=default", sha1->property_definition);
    EXPECT_NE(kvrl_sha1_functions, sha1->implementation);
    EXPECT_EQ(kSha1Abc, digest_abc(sha1->implementation, provctx));
    EXPECT_EQ(nullptr, kvrl::data_base());
    // Asked again, the opener hands out the same copy.
    EXPECT_EQ(digests, query(provctx, KVRL_OP_DIGEST, &no_cache));
    EXPECT_EQ(digests, ask(KVRL_OP_DIGEST));
}

// AES-128 of FIPS-197 C.1 through the cipher table of the interface's slot.
TEST_F(HandedAlgorithms, AskOperationHandsOutEntries) {
    const KVRL_ALGORITHM *aes = row_named(ask(KVRL_OP_CIPHER), "AES-128-ECB");
    ASSERT_NE(nullptr, aes);
    const KVRL_DISPATCH *d = aes->implementation;
    auto newctx = find_as<void *(*)(void *)>(d, KVRL_FUNC_CIPHER_NEWCTX);
    auto einit =
        find_as<int (*)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *)>(
            d, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
    auto update = find_as<int (*)(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t)>(
        d, KVRL_FUNC_CIPHER_UPDATE);
    auto freectx = find_as<void (*)(void *)>(d, KVRL_FUNC_CIPHER_FREECTX);
    ASSERT_TRUE(newctx != nullptr && einit != nullptr && update != nullptr && freectx != nullptr);
    unsigned char key[16], pt[16], ct[32];
    for (int k = 0; k < 16; ++k) {
        key[k] = static_cast<unsigned char>(k);
        pt[k] = static_cast<unsigned char>(k * 0x11);
    }
    void *cctx = newctx(provctx);
    ASSERT_NE(nullptr, cctx);
    size_t n = 0;
    EXPECT_EQ(1, einit(cctx, key, sizeof key, nullptr, 0, nullptr));
    EXPECT_EQ(1, update(cctx, ct, &n, sizeof ct, pt, sizeof pt));
    EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", hex(ct, n));
    freectx(cctx);
    EXPECT_EQ(nullptr, kvrl::data_base());
}

// Every row of every table of the four built-in providers: no function of
// the library itself, each an entry of the calling opener's index.
TEST(HandedAlgorithmTables, EveryFunctionOfTheBuiltinProvidersIsAnEntry) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    KVRL_LIB_CTX *ctx = i->KVRL_LIB_CTX_new(i);
    size_t rows = 0;
    for (const char *name : {"default", "base", "legacy", "null"}) {
        SCOPED_TRACE(name);
        KVRL_PROVIDER *prov = i->KVRL_PROVIDER_activate_by_name(i, ctx, name);
        if (prov == nullptr) {
            ADD_FAILURE() << "not activated";
            continue;
        }
        for (int op = 1; op <= KVRL_OP_HIGHEST; ++op) {
            int no_cache = 0;
            const KVRL_ALGORITHM *handed = i->KVRL_PROVIDER_ask_operation(i, prov, op, &no_cache);
            const KVRL_ALGORITHM *own = s.run([&] { return kvrl::handout::Algorithms::in(handed); });
            for (size_t k = 0; handed != nullptr && handed[k].algorithm_names != nullptr; ++k, ++rows) {
                SCOPED_TRACE(handed[k].algorithm_names);
                const KVRL_DISPATCH *fns = handed[k].implementation;
                const kvrl::handout::ImplRows *r = kvrl::handout::rows_of(own[k].implementation);
                EXPECT_EQ(nullptr, kvrl::handout::rows_of(fns));
                EXPECT_NE(own, handed);
                if (r == nullptr) {
                    ADD_FAILURE() << "no entries";
                    continue;
                }
                for (size_t j = 0; j < r->count; ++j) {
                    EXPECT_EQ(own[k].implementation[j].function_id, fns[j].function_id);
                    EXPECT_NE(nullptr, fns[j].function);
                    EXPECT_NE(own[k].implementation[j].function, fns[j].function);
                }
                EXPECT_EQ(0, fns[r->count].function_id);
            }
        }
        EXPECT_EQ(1, i->KVRL_PROVIDER_release(i, prov));
    }
    EXPECT_LT(200u, rows);
    i->KVRL_LIB_CTX_free(i, ctx);
    // Every table the four list has its entries.
    for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
        for (const KVRL_ALGORITHM &a : t.rows) {
            EXPECT_NE(nullptr, kvrl::handout::rows_of(a.implementation)) << t.what << ": " << a.algorithm_names;
        }
    }
}

// Coming back through a slot, the opener's copy is the provider's table
// again; tables without functions (an empty operation) leave as they are.
TEST_F(HandedAlgorithms, ACopyComingBackIsTheTableItself) {
    const KVRL_ALGORITHM *handed = ask(KVRL_OP_MAC);
    int no_cache = 0;
    const KVRL_ALGORITHM *own = s.run([&] { return kvrl::providers::default_query(provctx, KVRL_OP_MAC, &no_cache); });
    ASSERT_NE(handed, own);
    s.run([&] {
        EXPECT_EQ(own, kvrl::handout::Algorithms::in(handed));
        EXPECT_EQ(own, kvrl::handout::Algorithms::in(kvrl::handout::Algorithms::for_m68k(handed)));
        const KVRL_ALGORITHM *none = kvrl::providers::default_query(provctx, KVRL_OP_KEYMGMT, &no_cache);
        EXPECT_EQ(none, kvrl::handout::Algorithms::out(none));
    });
    i->KVRL_PROVIDER_return_operation(i, prov, KVRL_OP_MAC, handed);
}

// Allocations of the opener whose hooks count them.
int g_counted;
void *count_alloc(size_t n, const char *, int) {
    ++g_counted;
    return std::malloc(n);
}
void *count_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void count_release(void *p, const char *, int) { std::free(p); }

// Two openers in one task: a digest's new-context obtained through opener A
// and called while the task is inside opener B allocates through A.
TEST(HandedAlgorithmTables, AnEntryRunsOnTheDataOfTheOpenerThatGaveItOut) {
    Session a(false), b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    Outside app;
    KovrelIFace *ia = a.iface();
    ASSERT_EQ(1, ia->CRYPTO_mem_set_hooks(ia, count_alloc, count_resize, count_release));
    KVRL_LIB_CTX *ctx = ia->KVRL_LIB_CTX_new(ia);
    KVRL_PROVIDER *prov = ia->KVRL_PROVIDER_activate_by_name(ia, ctx, "default");
    ASSERT_NE(nullptr, prov);
    int no_cache = 0;
    const KVRL_ALGORITHM *sha256 =
        row_named(ia->KVRL_PROVIDER_ask_operation(ia, prov, KVRL_OP_DIGEST, &no_cache), "SHA2-256");
    ASSERT_NE(nullptr, sha256);
    void *provctx = ia->KVRL_PROVIDER_get0_provider_ctx(ia, prov);
    {
        kvrl::DataBaseScope in_b(data_of(b));
        const int before = g_counted;
        EXPECT_EQ(kSha256Abc, digest_abc(sha256->implementation, provctx));
        EXPECT_LT(before, g_counted);
        EXPECT_EQ(data_of(b), kvrl::data_base());
    }
    EXPECT_EQ(1, ia->KVRL_PROVIDER_release(ia, prov));
    ia->KVRL_LIB_CTX_free(ia, ctx);
}

kvrl_m68k_reg addr(const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); }
template <class T = void>
T *native(kvrl_m68k_reg a) {
    return reinterpret_cast<T *>(kvrl::m68k::to_native(a));
}

// A 68k caller gets the tables with trap records, through the slot and
// through the query trap record of the provider's table.
TEST_F(HandedAlgorithms, M68kCallersGetTrapRecords) {
    int no_cache = -1;
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    r[kvrl::m68k::kA0] = addr(prov);
    r[kvrl::m68k::kD0] = KVRL_OP_DIGEST;
    r[kvrl::m68k::kA0 + 1] = addr(&no_cache);
    const auto *digests68 =
        native<const KVRL_ALGORITHM>(jump_entry(KVRL_TEST_SLOT_OF(KVRL_PROVIDER_ask_operation))->entry(r));
    const KVRL_ALGORITHM *digests = ask(KVRL_OP_DIGEST);
    ASSERT_NE(nullptr, digests68);
    EXPECT_EQ(0, no_cache);
    EXPECT_EQ(digests68, s.run([&] { return kvrl::handout::Algorithms::for_m68k(digests); }));

    // SHA-256 of "abc" by the trap records, arguments on the 68k stack.
    const KVRL_ALGORITHM *sha256 = row_named(digests68, "SHA2-256");
    ASSERT_NE(nullptr, sha256);
    const KVRL_DISPATCH *d = sha256->implementation;
    auto trap = [d](int id) { return reinterpret_cast<const void *>(kvrl::dispatch::find(d, id)); };
    const uintptr_t new_args[1] = {reinterpret_cast<uintptr_t>(provctx)};
    void *dctx = native(call_68k_function(1, trap(KVRL_FUNC_DIGEST_NEWCTX), new_args));
    ASSERT_NE(nullptr, dctx);
    static const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char md[32];
    size_t n = 0;
    const uintptr_t init_args[2] = {reinterpret_cast<uintptr_t>(dctx), 0};
    const uintptr_t update_args[3] = {reinterpret_cast<uintptr_t>(dctx), reinterpret_cast<uintptr_t>(abc), 3};
    const uintptr_t final_args[4] = {reinterpret_cast<uintptr_t>(dctx), reinterpret_cast<uintptr_t>(md),
                                     reinterpret_cast<uintptr_t>(&n), sizeof md};
    EXPECT_EQ(1u, call_68k_function(2, trap(KVRL_FUNC_DIGEST_INIT), init_args));
    EXPECT_EQ(1u, call_68k_function(3, trap(KVRL_FUNC_DIGEST_UPDATE), update_args));
    EXPECT_EQ(1u, call_68k_function(4, trap(KVRL_FUNC_DIGEST_FINAL), final_args));
    EXPECT_EQ(kSha256Abc, hex(md, n));
    call_68k_function(1, trap(KVRL_FUNC_DIGEST_FREECTX), init_args);

    // The provider's table for a 68k caller: its query trap record answers
    // with the same table.
    kvrl_m68k_reg q[16] = {};
    q[kvrl::m68k::kA6] = addr(s.base());
    q[kvrl::m68k::kA0] = addr(prov);
    const auto *table68 =
        native<const KVRL_DISPATCH>(jump_entry(KVRL_TEST_SLOT_OF(KVRL_PROVIDER_get0_out_dispatch))->entry(q));
    const void *query68 =
        reinterpret_cast<const void *>(kvrl::dispatch::find(table68, KVRL_FUNC_PROVIDER_QUERY_OPERATION));
    const uintptr_t query_args[3] = {reinterpret_cast<uintptr_t>(provctx), KVRL_OP_DIGEST,
                                     reinterpret_cast<uintptr_t>(&no_cache)};
    EXPECT_EQ(digests68, native<const KVRL_ALGORITHM>(call_68k_function(3, query68, query_args)));
}

// Every opener index taken: the next opener hands out null where a table
// holds library functions, and a table without any as it is.
TEST(HandedAlgorithmTables, OpenersBeyondTheEntriesHandOutNull) {
    std::vector<std::unique_ptr<Session>> live;
    for (unsigned k = 0; k < kvrl::handout::kOpeners; ++k) {
        live.push_back(std::make_unique<Session>(false));
        ASSERT_TRUE(live.back()->ok());
    }
    Session extra(false);
    ASSERT_TRUE(extra.ok());
    Outside app;
    KovrelIFace *i = extra.iface();
    KVRL_LIB_CTX *ctx = i->KVRL_LIB_CTX_new(i);
    KVRL_PROVIDER *prov = i->KVRL_PROVIDER_activate_by_name(i, ctx, "default");
    ASSERT_NE(nullptr, prov);
    int no_cache = 0;
    EXPECT_EQ(nullptr, i->KVRL_PROVIDER_ask_operation(i, prov, KVRL_OP_DIGEST, &no_cache));
    const KVRL_ALGORITHM *none = i->KVRL_PROVIDER_ask_operation(i, prov, KVRL_OP_KEYMGMT, &no_cache);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(nullptr, none->algorithm_names);
    EXPECT_EQ(1, i->KVRL_PROVIDER_release(i, prov));
    i->KVRL_LIB_CTX_free(i, ctx);
}

}  // namespace
