// Records that hold library functions, handed out: the algorithm tables of
// the built-in providers, read through a provider's query function or
// through KVRL_PROVIDER_ask_operation, and ASN.1 items, read through
// ASN1_ITEM_lookup, ASN1_ITEM_get and the item accessors, extension method
// records read through X509V3_EXT_get_nid, the callbacks of
// the ASN.1 filter's records read through BIO_ctrl, and the comparator of a
// stack the library made.  An application calls the functions they name
// directly, outside every entry of the library (no data base installed):
// they must be entries of the opener that gave the record out, and for a
// 68k caller 68k entries.
#include "test/crypto/asn1/digested_item.h"
#include "test/platform/handout_support.h"
#include "test/platform/main_jump_table.h"
#include "test/support/json.h"
#include "test/support/session.h"

#include "platform/frame.h"
#include "platform/handout.h"
#include "platform/host/emul68k.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_handout.h"
#include "internal/asn1_stream.h"
#include "internal/bio_core.h"
#include "internal/conf.h"
#include "internal/core_dispatch.h"
#include "internal/dispatch_table.h"
#include "internal/entry.h"
#include "internal/m68k.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/x509_cert.h"
#include "internal/x509v3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace handout_test;
using kvrl::dispatch::find_as;
using kvrl_test::jump_entry;
using kvrl_test::Session;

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
    const KVRL_ALGORITHM *own =
        s.run([&] { return kvrl::providers::default_prov_query(provctx, KVRL_OP_MAC, &no_cache); });
    ASSERT_NE(handed, own);
    s.run([&] {
        EXPECT_EQ(own, kvrl::handout::Algorithms::in(handed));
        EXPECT_EQ(own, kvrl::handout::Algorithms::in(kvrl::handout::Algorithms::for_m68k(handed)));
        // Every built-in operation has rows now: an empty table of our own.
        static constexpr KVRL_ALGORITHM kNone[] = {{nullptr, nullptr, nullptr, nullptr}};
        EXPECT_EQ(kNone, kvrl::handout::Algorithms::out(kNone));
    });
    i->KVRL_PROVIDER_return_operation(i, prov, KVRL_OP_MAC, handed);
}

// Two openers in one task: a digest's new-context obtained through opener A
// and called while the task is inside opener B allocates through A.
TEST(HandedAlgorithmTables, AnEntryRunsOnTheDataOfTheOpenerThatGaveItOut) {
    Session a(false), b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    Outside app;
    KovrelIFace *ia = a.iface();
    ASSERT_EQ(1, ia->CRYPTO_mem_set_hooks(ia, count_alloc, count_resize, count_release));
    AppProvider app_provider(ia);
    KVRL_PROVIDER *prov = app_provider.prov;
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
    EXPECT_EQ(1, app_provider.release());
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
// holds library functions (every built-in table does).
TEST(HandedAlgorithmTables, OpenersBeyondTheEntriesHandOutNull) {
    OpenerWithoutIndex extra;
    ASSERT_TRUE(extra.ok());
    Outside app;
    KovrelIFace *i = extra.s.iface();
    AppProvider app_provider(i);
    KVRL_PROVIDER *prov = app_provider.prov;
    ASSERT_NE(nullptr, prov);
    int no_cache = 0;
    EXPECT_EQ(nullptr, i->KVRL_PROVIDER_ask_operation(i, prov, KVRL_OP_DIGEST, &no_cache));
    EXPECT_EQ(nullptr, i->KVRL_PROVIDER_ask_operation(i, prov, KVRL_OP_STORE, &no_cache));
    EXPECT_EQ(1, app_provider.release());
}

// Tasks of one opener asking for its tables at once: each table has one
// copy (the copies are published without a lock), and every task gets it.
TEST(HandoutConcurrency, TasksAskingForOneTableAtOnceGetOneCopy) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    AppProvider app_provider(i);
    KVRL_PROVIDER *prov = app_provider.prov;
    ASSERT_NE(nullptr, prov);
    constexpr int kTasks = 4;
    const KVRL_ALGORITHM *seen[kTasks][KVRL_OP_RAND + 1] = {};
    auto work = [&](int t) {
        int32_t e = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, i->vossik_init_task(i, tags));
        for (int op = KVRL_OP_DIGEST; op <= KVRL_OP_RAND; ++op) {
            int no_cache = 0;
            seen[t][op] = i->KVRL_PROVIDER_ask_operation(i, prov, op, &no_cache);
        }
        i->vossik_cleanup_task(i, nullptr);
    };
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back(work, t);
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    for (int op = KVRL_OP_DIGEST; op <= KVRL_OP_RAND; ++op) {
        ASSERT_NE(nullptr, seen[0][op]);
        for (int t = 1; t < kTasks; ++t) {
            EXPECT_EQ(seen[0][op], seen[t][op]);
        }
    }
    EXPECT_EQ(kSha256Abc, digest_abc(row_named(seen[kTasks - 1][KVRL_OP_DIGEST], "SHA2-256")->implementation,
                                     i->KVRL_PROVIDER_get0_provider_ctx(i, prov)));
    EXPECT_EQ(1, app_provider.release());
}

// ---- ASN.1 items ----

const ASN1_PRIMITIVE_FUNCS *prim_of(const ASN1_ITEM *it) {
    return static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
}

// The content 01 00 through an INTEGER item's functions: a value of 256
// made, encoded and freed, as an application calls them.
void check_integer_functions(KovrelIFace *i, const ASN1_ITEM *it) {
    const ASN1_PRIMITIVE_FUNCS *pf = prim_of(it);
    ASSERT_NE(nullptr, pf);
    ASN1_VALUE *val = nullptr;
    ASSERT_EQ(1, pf->prim_new(&val, it));
    ASSERT_NE(nullptr, val);
    static const unsigned char content[] = {0x01, 0x00};
    int take = 0;
    EXPECT_EQ(1, pf->prim_c2i(&val, content, sizeof content, V_ASN1_INTEGER, &take, it));
    unsigned char out[8] = {};
    EXPECT_EQ(2, pf->prim_i2c(const_cast<const ASN1_VALUE **>(&val), out, nullptr, it));
    EXPECT_EQ(0, std::memcmp(out, content, sizeof content));
    if (std::strcmp(it->sname, "BIGNUM") == 0) {
        EXPECT_EQ(256u, i->BN_get_word(i, reinterpret_cast<const BIGNUM *>(val)));
    }
    pf->prim_free(&val, it);
    EXPECT_EQ(nullptr, val);
}

class HandedItems : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ok());
        index = s.run([] { return kvrl::handout::calling_index(); });
        ASSERT_LT(index, kvrl::handout::kOpeners);
    }
    Session s{false};
    Outside app;
    KovrelIFace *i = s.iface();
    unsigned index = kvrl::handout::kOpeners;
};

// The BIGNUM item read through ASN1_ITEM_lookup and ASN1_ITEM_get: its
// primitive functions are entries; INT32 and the other native integers
// alike.
TEST_F(HandedItems, PrimitiveFunctionsRunOutsideTheLibrary) {
    const ASN1_ITEM *bignum = i->ASN1_ITEM_lookup(i, "BIGNUM");
    ASSERT_NE(nullptr, bignum);
    EXPECT_NE(BIGNUM_it(), bignum);
    EXPECT_EQ(bignum, i->BIGNUM_it(i));
    check_integer_functions(i, bignum);
    EXPECT_EQ(nullptr, kvrl::data_base());
    size_t with_functions = 0;
    for (size_t k = 0; k < 139; ++k) {
        const ASN1_ITEM *it = i->ASN1_ITEM_get(i, k);
        if (it == nullptr || it->funcs == nullptr || it->itype != ASN1_ITYPE_PRIMITIVE) {
            continue;
        }
        SCOPED_TRACE(it->sname);
        ++with_functions;
        const ASN1_ITEM *own = s.run([&] { return kvrl::asn1::handed::Items::in(it); });
        EXPECT_NE(own, it);
        EXPECT_NE(prim_of(own)->prim_new, prim_of(it)->prim_new);
        if (it->utype == V_ASN1_INTEGER) {
            check_integer_functions(i, it);
        }
    }
    EXPECT_LE(9u, with_functions);  // BIGNUM, CBIGNUM and the native integers
}

// A template's item accessor, called by the application, answers with the
// copy of the same opener; given back through a slot, a copy is the item
// itself: a value made, encoded and decoded with it.
TEST_F(HandedItems, TemplatesLeadToCopiesOfTheSameOpener) {
    const ASN1_ITEM *sig = i->X509_SIG_it(i);
    const ASN1_ITEM *algor = i->ASN1_ITEM_lookup(i, "X509_ALGOR");
    ASSERT_TRUE(sig != nullptr && algor != nullptr);
    EXPECT_NE(X509_SIG_it(), sig);
    ASSERT_EQ(2, sig->tcount);
    EXPECT_NE(&X509_SIG_it, sig->templates[0].item);
    EXPECT_EQ(algor, sig->templates[0].item());
    // ASN1_OBJECT holds no function: it is handed out as it is.
    EXPECT_EQ(ASN1_OBJECT_it(), algor->templates[0].item());
    EXPECT_EQ(ASN1_OBJECT_it(), i->ASN1_OBJECT_it(i));
    s.run([&] {
        EXPECT_EQ(X509_SIG_it(), kvrl::asn1::handed::Items::in(sig));
        EXPECT_EQ(&X509_SIG_it()->templates[1], kvrl::asn1::handed::Templates::in(&sig->templates[1]));
        EXPECT_EQ(&sig->templates[1], kvrl::asn1::handed::Templates::out(&X509_SIG_it()->templates[1]));
    });

    ASN1_VALUE *v = i->ASN1_item_new(i, sig);
    ASSERT_NE(nullptr, v);
    auto *x = reinterpret_cast<X509_SIG *>(v);
    ASSERT_EQ(1, i->X509_ALGOR_set0(i, x->algor, i->OBJ_nid2obj(i, NID_SHA256), V_ASN1_NULL, nullptr));
    ASSERT_EQ(1, i->ASN1_OCTET_STRING_set(i, x->digest, reinterpret_cast<const unsigned char *>("abc"), 3));
    unsigned char *der = nullptr;
    const int n = i->ASN1_item_i2d(i, v, &der, sig);
    ASSERT_LT(0, n);
    const unsigned char *p = der;
    ASN1_VALUE *back = i->ASN1_item_d2i(i, nullptr, &p, n, sig);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, i->ASN1_OCTET_STRING_cmp(i, x->digest, reinterpret_cast<X509_SIG *>(back)->digest));
    i->ASN1_item_free(i, back, sig);
    i->ASN1_item_free(i, v, sig);
    i->CRYPTO_mem_release(i, der, __FILE__, __LINE__);
}

// An application's own item whose field's accessor answers with an item
// handed out to it: the library walks the item itself.
const ASN1_ITEM *g_app_bignum;
const ASN1_ITEM *app_bignum_it() { return g_app_bignum; }
struct AppRecord {
    BIGNUM *n;
};
constexpr ASN1_TEMPLATE kAppFields[] = {{0, 0, offsetof(AppRecord, n), "n", app_bignum_it}};
constexpr ASN1_ITEM kAppItem = {ASN1_ITYPE_SEQUENCE, V_ASN1_SEQUENCE, kAppFields, 1, nullptr, sizeof(AppRecord), "APP"};

TEST_F(HandedItems, AnApplicationsItemMayNameHandedOutItems) {
    g_app_bignum = i->BIGNUM_it(i);
    static const unsigned char der[] = {0x30, 0x04, 0x02, 0x02, 0x01, 0x00};
    const unsigned char *p = der;
    ASN1_VALUE *v = i->ASN1_item_d2i(i, nullptr, &p, sizeof der, &kAppItem);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(256u, i->BN_get_word(i, reinterpret_cast<AppRecord *>(v)->n));
    unsigned char *out = nullptr;
    EXPECT_EQ(static_cast<int>(sizeof der), i->ASN1_item_i2d(i, v, &out, &kAppItem));
    EXPECT_EQ(0, std::memcmp(der, out, sizeof der));
    i->CRYPTO_mem_release(i, out, __FILE__, __LINE__);
    i->ASN1_item_free(i, v, &kAppItem);
}

// Two openers: the BIGNUM item's new-value function of opener A, called
// while the task is inside opener B, allocates through A.
TEST(HandedItemTables, AnEntryRunsOnTheDataOfTheOpenerThatGaveItOut) {
    Session a(false), b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    Outside app;
    KovrelIFace *ia = a.iface();
    ASSERT_EQ(1, ia->CRYPTO_mem_set_hooks(ia, count_alloc, count_resize, count_release));
    const ASN1_ITEM *bignum = ia->ASN1_ITEM_lookup(ia, "BIGNUM");
    ASSERT_NE(nullptr, bignum);
    EXPECT_NE(b.iface()->ASN1_ITEM_lookup(b.iface(), "BIGNUM"), bignum);
    ASN1_VALUE *val = nullptr;
    {
        kvrl::DataBaseScope in_b(data_of(b));
        const int before = g_counted;
        EXPECT_EQ(1, prim_of(bignum)->prim_new(&val, bignum));
        EXPECT_LT(before, g_counted);
        EXPECT_EQ(data_of(b), kvrl::data_base());
    }
    ASSERT_NE(nullptr, val);
    prim_of(bignum)->prim_free(&val, bignum);
}

int app_check(const X509_PURPOSE *, const X509 *, int) { return 7; }

// The records of the built-in purposes leave as the opener's copies: their
// checks run outside the library and answer as X509_check_purpose does, for
// a 68k caller too; given back to a slot, a copy is the record.  A record
// of the application's own check passes as it is.  The certificate has
// only extensions of the built-in object table: one outside it draws a
// random key for the duplicate check, and this session's thread set up no
// task, so its random generator cannot be seeded.
TEST_F(HandedItems, PurposeRecordsHoldEntries) {
    std::ifstream in(kvrl_test::vector_path("x509_cert/code_p256.der"), std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char *p = der.data();
    X509 *x = i->d2i_X509(i, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, x);
    for (int k = 0; k < 10; ++k) {
        X509_PURPOSE *xp = i->X509_PURPOSE_get0(i, k);
        ASSERT_NE(nullptr, xp);
        const X509_PURPOSE *own = s.run([&] { return X509_PURPOSE_get0(k); });
        SCOPED_TRACE(own->sname);
        EXPECT_NE(own, xp);
        EXPECT_NE(own->check_purpose, xp->check_purpose);
        EXPECT_EQ(xp, i->X509_PURPOSE_get0(i, k));
        const int id = i->X509_PURPOSE_get_id(i, xp);
        EXPECT_EQ(own->purpose, id);
        EXPECT_STREQ(own->sname, i->X509_PURPOSE_get0_sname(i, xp));
        const X509_PURPOSE *m68k = s.run([&] { return kvrl::x509::HandedPurposes::for_m68k(xp); });
        EXPECT_NE(xp, m68k);
        for (int ca = 0; ca < 2; ++ca) {
            const int want = i->X509_check_purpose(i, x, id, ca);
            EXPECT_EQ(want, xp->check_purpose(xp, x, ca));
            EXPECT_EQ(nullptr, kvrl::data_base());
            const uintptr_t args[3] = {addr(m68k), addr(x), static_cast<uintptr_t>(ca)};
            EXPECT_EQ(static_cast<uint32_t>(want),
                      call_68k_function(3, reinterpret_cast<const void *>(m68k->check_purpose), args));
        }
        s.run([&] {
            EXPECT_EQ(own, kvrl::x509::HandedPurposes::in(xp));
            EXPECT_EQ(own, kvrl::x509::HandedPurposes::in(m68k));
        });
    }
    ASSERT_EQ(1, i->X509_PURPOSE_add(i, 1000, 0, 0, app_check, "Application", "apppurpose", nullptr));
    X509_PURPOSE *added = i->X509_PURPOSE_get0(i, i->X509_PURPOSE_get_by_id(i, 1000));
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(&app_check, added->check_purpose);
    EXPECT_EQ(added, s.run([&] { return X509_PURPOSE_get0(X509_PURPOSE_get_by_id(1000)); }));
    // A library check given back through the add call is the library's
    // again: the record made of it leaves as a copy.
    X509_PURPOSE *any = i->X509_PURPOSE_get0(i, i->X509_PURPOSE_get_by_id(i, X509_PURPOSE_ANY));
    ASSERT_EQ(1, i->X509_PURPOSE_add(i, 1001, 0, 0, any->check_purpose, "Anything", "anything", nullptr));
    X509_PURPOSE *also = i->X509_PURPOSE_get0(i, i->X509_PURPOSE_get_by_id(i, 1001));
    ASSERT_NE(nullptr, also);
    EXPECT_EQ(any->check_purpose, also->check_purpose);
    EXPECT_EQ(1, also->check_purpose(also, x, 0));
    s.run([&] { EXPECT_NE(also, X509_PURPOSE_get0(X509_PURPOSE_get_by_id(1001))); });
    i->X509_PURPOSE_cleanup(i);
    i->X509_free(i, x);
}

// A 68k caller gets the copy whose functions and accessors are 68k entries.
TEST_F(HandedItems, M68kCallersGet68kEntries) {
    static const char name[] = "BIGNUM";
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    r[kvrl::m68k::kA0] = addr(name);
    const auto *bn68 =
        native<const kvrl::asn1::handed::M68kItem>(jump_entry(KVRL_TEST_SLOT_OF(ASN1_ITEM_lookup))->entry(r));
    const ASN1_ITEM *bignum = i->ASN1_ITEM_lookup(i, name);
    ASSERT_NE(nullptr, bn68);
    EXPECT_EQ(reinterpret_cast<const ASN1_ITEM *>(bn68),
              s.run([&] { return kvrl::asn1::handed::Items::for_m68k(bignum); }));
    EXPECT_EQ(bignum->sname, bn68->sname);
    const auto *pf = static_cast<const kvrl::asn1::handed::M68kPrimitiveFuncs *>(bn68->funcs);
    ASN1_VALUE *val = nullptr;
    const uintptr_t new_args[2] = {reinterpret_cast<uintptr_t>(&val), reinterpret_cast<uintptr_t>(bn68)};
    EXPECT_EQ(1u, call_68k_function(2, pf->prim_new, new_args));
    ASSERT_NE(nullptr, val);
    EXPECT_EQ(0u, i->BN_get_word(i, reinterpret_cast<const BIGNUM *>(val)));
    call_68k_function(2, pf->prim_free, new_args);
    EXPECT_EQ(nullptr, val);

    // A template's accessor answers with the 68k copy of its item.
    r[kvrl::m68k::kA0] = 0;
    const auto *sig68 =
        native<const kvrl::asn1::handed::M68kItem>(jump_entry(KVRL_TEST_SLOT_OF(X509_SIG_it))->entry(r));
    ASSERT_NE(nullptr, sig68);
    const ASN1_ITEM *algor = i->X509_ALGOR_it(i);
    EXPECT_EQ(reinterpret_cast<const ASN1_ITEM *>(native(call_68k_function(0, sig68->templates[0].item, nullptr))),
              s.run([&] { return kvrl::asn1::handed::Items::for_m68k(algor); }));
    // Given back through a 68k slot, the 68k copy is the item again.
    s.run([&] { EXPECT_EQ(X509_SIG_it(), kvrl::asn1::handed::Items::in(reinterpret_cast<const ASN1_ITEM *>(sig68))); });
}

// Every opener index taken: an item that holds functions is handed out as
// null, one without as it is.
TEST(HandedItemTables, OpenersBeyondTheEntriesHandOutNull) {
    OpenerWithoutIndex extra;
    ASSERT_TRUE(extra.ok());
    Outside app;
    KovrelIFace *i = extra.s.iface();
    EXPECT_EQ(nullptr, i->ASN1_ITEM_lookup(i, "BIGNUM"));
    EXPECT_EQ(nullptr, i->X509_ALGOR_it(i));
    EXPECT_EQ(ASN1_INTEGER_it(), i->ASN1_ITEM_lookup(i, "ASN1_INTEGER"));
}

// ---- Extension methods ----

KovrelIFace *g_method_iface;
void free_conf_value(void *v) { g_method_iface->X509V3_conf_free(g_method_iface, static_cast<CONF_VALUE *>(v)); }

std::string bio_text(KovrelIFace *i, BIO *b) {
    char *p = nullptr;
    const long n = i->BIO_ctrl(i, b, BIO_C_INFO, 0, &p);
    return n > 0 && p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string octets(KovrelIFace *i, const ASN1_STRING *s) {
    const unsigned char *p = i->ASN1_STRING_get0_data(i, s);
    return hex(p, static_cast<size_t>(i->ASN1_STRING_length(i, s)));
}

// The value of a method, built from configuration text and printed, through
// the functions of the record as an application calls them.
void *build_value(KovrelIFace *i, const X509V3_EXT_METHOD *m, const char *text) {
    X509V3_CTX ctx;
    EXPECT_EQ(1, i->X509V3_set_ctx(i, &ctx, nullptr, nullptr, nullptr, nullptr, 0));
    if (m->v2i != nullptr) {
        KOVREL_SK *nval = i->X509V3_parse_list(i, text);
        void *v = m->v2i(m, &ctx, nval);
        i->KOVREL_sk_release_all(i, nval, free_conf_value);
        return v;
    }
    return m->s2i != nullptr ? m->s2i(m, &ctx, text) : nullptr;
}
std::string print_value(KovrelIFace *i, const X509V3_EXT_METHOD *m, void *value) {
    BIO *b = i->BIO_new(i, i->BIO_s_mem(i));
    if (m->i2s != nullptr) {
        char *t = m->i2s(m, value);
        std::string s = t != nullptr ? t : "(no text)";
        i->CRYPTO_mem_release(i, t, __FILE__, __LINE__);
        i->BIO_free(i, b);
        return s;
    }
    if (m->i2v != nullptr) {
        KOVREL_SK *nval = m->i2v(m, value, nullptr);
        i->X509V3_EXT_values_print(i, b, nval, 0, m->method_flags & X509V3_EXT_MULTILINE);
        i->KOVREL_sk_release_all(i, nval, free_conf_value);
    } else if (m->i2r != nullptr) {
        EXPECT_EQ(1, m->i2r(m, value, b, 0));
    }
    std::string s = bio_text(i, b);
    i->BIO_free(i, b);
    return s;
}

class HandedMethods : public HandedItems {
  protected:
    void SetUp() override {
        HandedItems::SetUp();
        g_method_iface = i;
    }
    // What the library prints for an extension.
    std::string library_print(X509_EXTENSION *ext) {
        BIO *b = i->BIO_new(i, i->BIO_s_mem(i));
        EXPECT_EQ(1, i->X509V3_EXT_print(i, b, ext, 0, 0));
        std::string s = bio_text(i, b);
        i->BIO_free(i, b);
        return s;
    }
};

// The built-in methods of each text kind leave as the opener's copies: the
// functions, item accessor included, are entries that build, encode,
// decode and print values outside the library as the library's own calls
// do; given back, a copy is the record.
TEST_F(HandedMethods, BuiltinMethodsHoldEntries) {
    struct Case {
        int nid;
        const char *text;
    };
    static const Case kCases[] = {
        {NID_nsComment, "a comment"},                                  // string, no copies of the item
        {NID_keyUsage, "digitalSignature, keyCertSign"},               // list, bit names in usr_data
        {NID_basicConstraints, "CA:TRUE, pathlen:2"},                  // list, an item with templates
        {NID_subjectAltName, "DNS:example.com, email:a@b.c"},          // list of general names
        {NID_crlDistributionPoints, "URI:http://example.com/ca.crl"},  // list in, raw out
        {NID_inhibitAnyPolicy, "3"},                                   // integer string
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.nid);
        const X509V3_EXT_METHOD *m = i->X509V3_EXT_get_nid(i, c.nid);
        const X509V3_EXT_METHOD *own = s.run([&] { return X509V3_EXT_get_nid(c.nid); });
        ASSERT_TRUE(m != nullptr && own != nullptr);
        EXPECT_NE(own, m);
        EXPECT_EQ(m, i->X509V3_EXT_get_nid(i, c.nid));  // one copy per opener
        EXPECT_EQ(own->ext_nid, m->ext_nid);
        EXPECT_EQ(own->method_flags, m->method_flags);
        EXPECT_EQ(own->usr_data, m->usr_data);
        const auto entry_or_null = [](auto mine, auto theirs) {
            return theirs == nullptr ? mine == nullptr : mine != nullptr && mine != theirs;
        };
        EXPECT_TRUE(entry_or_null(m->it, own->it));
        EXPECT_TRUE(entry_or_null(m->i2s, own->i2s) && entry_or_null(m->s2i, own->s2i));
        EXPECT_TRUE(entry_or_null(m->i2v, own->i2v) && entry_or_null(m->v2i, own->v2i));
        EXPECT_TRUE(entry_or_null(m->i2r, own->i2r) && entry_or_null(m->r2i, own->r2i));
        const ASN1_ITEM *it = m->it();
        EXPECT_EQ(nullptr, kvrl::data_base());
        EXPECT_EQ(it, s.run([&] { return kvrl::asn1::handed::Items::out(own->it()); }));

        X509_EXTENSION *ext = i->X509V3_EXT_conf_nid(i, nullptr, nullptr, c.nid, c.text);
        ASSERT_NE(nullptr, ext);
        const std::string der = octets(i, i->X509_EXTENSION_get0_value(i, ext));
        void *built = build_value(i, m, c.text);
        ASSERT_NE(nullptr, built);
        EXPECT_EQ(nullptr, kvrl::data_base());
        unsigned char *out = nullptr;
        const int n = i->ASN1_item_i2d(i, static_cast<ASN1_VALUE *>(built), &out, it);
        ASSERT_LT(0, n);
        EXPECT_EQ(der, hex(out, static_cast<size_t>(n)));
        i->CRYPTO_mem_release(i, out, __FILE__, __LINE__);
        i->ASN1_item_free(i, static_cast<ASN1_VALUE *>(built), it);

        const ASN1_OCTET_STRING *value = i->X509_EXTENSION_get0_value(i, ext);
        const unsigned char *p = i->ASN1_STRING_get0_data(i, value);
        ASN1_VALUE *decoded = i->ASN1_item_d2i(i, nullptr, &p, i->ASN1_STRING_length(i, value), it);
        ASSERT_NE(nullptr, decoded);
        EXPECT_EQ(library_print(ext), print_value(i, m, decoded));
        EXPECT_EQ(nullptr, kvrl::data_base());
        i->ASN1_item_free(i, decoded, it);
        i->X509_EXTENSION_free(i, ext);
        s.run([&] { EXPECT_EQ(own, kvrl::x509v3::HandedMethods::in(m)); });
    }
}

// A method without an item (the OCSP nonce): its own value functions are
// entries too.
TEST_F(HandedMethods, OldStyleFunctionsAreEntries) {
    const X509V3_EXT_METHOD *m = i->X509V3_EXT_get_nid(i, NID_Nonce);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(nullptr, m->it);
    ASSERT_TRUE(m->ext_new != nullptr && m->ext_free != nullptr && m->d2i != nullptr && m->i2d != nullptr);
    const X509V3_EXT_METHOD *own = s.run([] { return X509V3_EXT_get_nid(NID_Nonce); });
    EXPECT_TRUE(m->d2i != own->d2i && m->i2d != own->i2d && m->i2r != own->i2r);
    m->ext_free(m->ext_new());
    static const unsigned char der[] = {0x04, 0x03, 0xab, 0xcd, 0xef};
    const unsigned char *p = der;
    void *v = m->d2i(nullptr, &p, sizeof der);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(der + sizeof der, p);
    const int n = m->i2d(v, nullptr);
    ASSERT_EQ(static_cast<int>(sizeof der), n);
    unsigned char out[sizeof der] = {};
    unsigned char *q = out;
    EXPECT_EQ(n, m->i2d(v, &q));
    EXPECT_EQ(hex(der, sizeof der), hex(out, sizeof out));

    ASN1_OCTET_STRING *oct = i->ASN1_OCTET_STRING_new(i);
    ASSERT_EQ(1, i->ASN1_OCTET_STRING_set(i, oct, der, sizeof der));
    X509_EXTENSION *ext = i->X509_EXTENSION_create_by_NID(i, nullptr, NID_Nonce, 0, oct);
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(library_print(ext), print_value(i, m, v));
    EXPECT_EQ(nullptr, kvrl::data_base());
    m->ext_free(v);
    i->X509_EXTENSION_free(i, ext);
    i->ASN1_STRING_free(i, oct);
}

// A 68k caller gets the copy whose functions are 68k entries: the item
// accessor answers with the 68k copy of the item, the text functions work
// on values made inside; the 68k copy given back is the record.
TEST_F(HandedMethods, M68kCallersGet68kEntries) {
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    r[kvrl::m68k::kD0] = NID_basicConstraints;
    const auto *bc68 = native<const X509V3_EXT_METHOD>(jump_entry(KVRL_TEST_SLOT_OF(X509V3_EXT_get_nid))->entry(r));
    const X509V3_EXT_METHOD *bc = i->X509V3_EXT_get_nid(i, NID_basicConstraints);
    ASSERT_TRUE(bc68 != nullptr && bc != nullptr);
    EXPECT_EQ(bc68, s.run([&] { return kvrl::x509v3::HandedMethods::for_m68k(bc); }));
    EXPECT_NE(bc68->i2v, bc->i2v);
    EXPECT_EQ(reinterpret_cast<const ASN1_ITEM *>(
                  native(call_68k_function(0, reinterpret_cast<const void *>(bc68->it), nullptr))),
              s.run([&] { return kvrl::asn1::handed::Items::for_m68k(bc->it()); }));
    X509V3_CTX ctx;
    ASSERT_EQ(1, i->X509V3_set_ctx(i, &ctx, nullptr, nullptr, nullptr, nullptr, 0));
    KOVREL_SK *nval = i->X509V3_parse_list(i, "CA:TRUE, pathlen:2");
    const uintptr_t v2i_args[3] = {addr(bc68), addr(&ctx), addr(nval)};
    auto *value = native<BASIC_CONSTRAINTS>(call_68k_function(3, reinterpret_cast<const void *>(bc68->v2i), v2i_args));
    i->KOVREL_sk_release_all(i, nval, free_conf_value);
    ASSERT_NE(nullptr, value);
    EXPECT_NE(0, value->ca);
    const uintptr_t i2v_args[3] = {addr(bc68), addr(value), 0};
    KOVREL_SK *pairs = native<KOVREL_SK>(call_68k_function(3, reinterpret_cast<const void *>(bc68->i2v), i2v_args));
    ASSERT_NE(nullptr, pairs);
    EXPECT_EQ(2, i->KOVREL_sk_count(i, pairs));
    i->KOVREL_sk_release_all(i, pairs, free_conf_value);
    i->BASIC_CONSTRAINTS_free(i, value);

    r[kvrl::m68k::kD0] = NID_nsComment;
    const auto *nc68 = native<const X509V3_EXT_METHOD>(jump_entry(KVRL_TEST_SLOT_OF(X509V3_EXT_get_nid))->entry(r));
    ASSERT_NE(nullptr, nc68);
    static const char text[] = "made by 68k code";
    const uintptr_t s2i_args[3] = {addr(nc68), addr(&ctx), addr(text)};
    void *comment = native(call_68k_function(3, reinterpret_cast<const void *>(nc68->s2i), s2i_args));
    ASSERT_NE(nullptr, comment);
    const uintptr_t i2s_args[2] = {addr(nc68), addr(comment)};
    char *back = native<char>(call_68k_function(2, reinterpret_cast<const void *>(nc68->i2s), i2s_args));
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ(text, back);
    i->CRYPTO_mem_release(i, back, __FILE__, __LINE__);
    i->ASN1_STRING_free(i, static_cast<ASN1_STRING *>(comment));
    EXPECT_EQ(nullptr, kvrl::data_base());
    s.run([&] {
        EXPECT_EQ(X509V3_EXT_get_nid(NID_basicConstraints), kvrl::x509v3::HandedMethods::in(bc68));
        EXPECT_EQ(X509V3_EXT_get_nid(NID_nsComment), kvrl::x509v3::HandedMethods::in(nc68));
    });
}

const ASN1_ITEM *g_app_ia5;
const ASN1_ITEM *app_ia5_it() { return g_app_ia5; }
char *app_i2s(const X509V3_EXT_METHOD *, void *) {
    char *t = static_cast<char *>(g_method_iface->CRYPTO_mem_alloc(g_method_iface, 8, __FILE__, __LINE__));
    std::memcpy(t, "app i2s", 8);
    return t;
}

// Records given back: a handed-out copy passes through the slots that take
// a method (the bit-string lister reads its names, adding it keeps the
// registry as it was); an alias of a built-in method leaves as a copy of
// its own with the same entries, until X509V3_EXT_cleanup forgets it.  An
// application's method, whose item accessor answers with a handed-out
// item, passes as it is and is called by the library through the bridge.
TEST_F(HandedMethods, RecordsComingBack) {
    const X509V3_EXT_METHOD *ku = i->X509V3_EXT_get_nid(i, NID_keyUsage);
    ASSERT_NE(nullptr, ku);
    ASN1_BIT_STRING *bits = i->ASN1_BIT_STRING_new(i);
    ASSERT_EQ(1, i->ASN1_BIT_STRING_set_bit(i, bits, 0, 1));
    KOVREL_SK *names = i->i2v_ASN1_BIT_STRING(i, const_cast<X509V3_EXT_METHOD *>(ku), bits, nullptr);
    ASSERT_NE(nullptr, names);
    EXPECT_EQ(1, i->KOVREL_sk_count(i, names));
    EXPECT_STREQ("Digital Signature", static_cast<CONF_VALUE *>(i->KOVREL_sk_get(i, names, 0))->name);
    i->KOVREL_sk_release_all(i, names, free_conf_value);
    i->ASN1_STRING_free(i, bits);

    EXPECT_EQ(1, i->X509V3_EXT_add(i, const_cast<X509V3_EXT_METHOD *>(ku)));
    EXPECT_EQ(ku, i->X509V3_EXT_get_nid(i, NID_keyUsage));

    ASSERT_EQ(1, i->X509V3_EXT_add_alias(i, 1601, NID_keyUsage));
    const X509V3_EXT_METHOD *alias = i->X509V3_EXT_get_nid(i, 1601);
    const X509V3_EXT_METHOD *own_alias = s.run([] { return X509V3_EXT_get_nid(1601); });
    ASSERT_TRUE(alias != nullptr && own_alias != nullptr);
    EXPECT_NE(own_alias, alias);
    EXPECT_EQ(1601, alias->ext_nid);
    EXPECT_NE(0, alias->method_flags & X509V3_EXT_DYNAMIC);
    EXPECT_EQ(ku->it, alias->it);
    EXPECT_EQ(ku->i2v, alias->i2v);
    EXPECT_EQ(ku->v2i, alias->v2i);
    EXPECT_EQ(ku->usr_data, alias->usr_data);
    s.run([&] { EXPECT_EQ(own_alias, kvrl::x509v3::HandedMethods::in(alias)); });

    g_app_ia5 = i->ASN1_IA5STRING_it(i);
    X509V3_EXT_METHOD mine{};
    mine.ext_nid = NID_description;
    mine.it = app_ia5_it;
    mine.i2s = app_i2s;
    ASSERT_EQ(nullptr, i->X509V3_EXT_get_nid(i, NID_description));
    ASSERT_EQ(1, i->X509V3_EXT_add(i, &mine));
    EXPECT_EQ(&mine, i->X509V3_EXT_get_nid(i, NID_description));
    ASN1_OCTET_STRING *oct = i->ASN1_OCTET_STRING_new(i);
    static const unsigned char ia5[] = {0x16, 0x01, 'x'};
    ASSERT_EQ(1, i->ASN1_OCTET_STRING_set(i, oct, ia5, sizeof ia5));
    X509_EXTENSION *ext = i->X509_EXTENSION_create_by_NID(i, nullptr, NID_description, 0, oct);
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ("app i2s", library_print(ext));
    auto *decoded = static_cast<ASN1_IA5STRING *>(i->X509V3_EXT_d2i(i, ext));
    ASSERT_NE(nullptr, decoded);
    EXPECT_EQ("78", octets(i, decoded));
    i->ASN1_STRING_free(i, decoded);
    i->X509_EXTENSION_free(i, ext);
    i->ASN1_STRING_free(i, oct);

    i->X509V3_EXT_cleanup(i);
    EXPECT_EQ(nullptr, i->X509V3_EXT_get_nid(i, 1601));
    EXPECT_EQ(nullptr, i->X509V3_EXT_get_nid(i, NID_description));
    EXPECT_EQ(ku, i->X509V3_EXT_get_nid(i, NID_keyUsage));
}

// Two openers: a text function of opener A's method, called while the task
// is inside opener B, allocates through A.
TEST(HandedMethodTables, AnEntryRunsOnTheDataOfTheOpenerThatGaveItOut) {
    Session a(false), b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    Outside app;
    KovrelIFace *ia = a.iface();
    ASSERT_EQ(1, ia->CRYPTO_mem_set_hooks(ia, count_alloc, count_resize, count_release));
    const X509V3_EXT_METHOD *m = ia->X509V3_EXT_get_nid(ia, NID_nsComment);
    ASSERT_NE(nullptr, m);
    EXPECT_NE(b.iface()->X509V3_EXT_get_nid(b.iface(), NID_nsComment), m);
    X509V3_CTX ctx;
    ASSERT_EQ(1, ia->X509V3_set_ctx(ia, &ctx, nullptr, nullptr, nullptr, nullptr, 0));
    void *v = nullptr;
    {
        kvrl::DataBaseScope in_b(data_of(b));
        const int before = g_counted;
        v = m->s2i(m, &ctx, "counted");
        EXPECT_LT(before, g_counted);
        EXPECT_EQ(data_of(b), kvrl::data_base());
    }
    ASSERT_NE(nullptr, v);
    ia->ASN1_STRING_free(ia, static_cast<ASN1_STRING *>(v));
}

// An opener closed without X509V3_EXT_cleanup: the library's clean-up frees
// the methods it added and the copies it handed out (allocated through
// hooks of the program's heap, which the leak check of the test program
// watches).
TEST(HandedMethodTables, TheLibrarysCleanUpFreesAddedMethodsAndCopies) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    ASSERT_EQ(1, i->CRYPTO_mem_set_hooks(i, count_alloc, count_resize, count_release));
    ASSERT_EQ(1, i->X509V3_EXT_add_alias(i, 1601, NID_keyUsage));
    const X509V3_EXT_METHOD *alias = i->X509V3_EXT_get_nid(i, 1601);
    ASSERT_NE(nullptr, alias);
    EXPECT_NE(alias, s.run([] { return X509V3_EXT_get_nid(1601); }));
    EXPECT_NE(nullptr, i->X509V3_EXT_get_nid(i, NID_basicConstraints));
}

// Tasks of one opener asking for the methods at once: each record has one
// copy (the copies are published without a lock), and every task gets it.
TEST(HandoutConcurrency, TasksAskingForOneMethodAtOnceGetOneCopy) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    constexpr int kTasks = 4;
    static const int kNids[] = {NID_basicConstraints, NID_keyUsage, NID_subjectAltName, NID_nsComment, NID_Nonce};
    const X509V3_EXT_METHOD *seen[kTasks][std::size(kNids)] = {};
    auto work = [&](int t) {
        int32_t e = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, i->vossik_init_task(i, tags));
        for (size_t k = 0; k < std::size(kNids); ++k) {
            seen[t][k] = i->X509V3_EXT_get_nid(i, kNids[k]);
        }
        i->vossik_cleanup_task(i, nullptr);
    };
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back(work, t);
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    for (size_t k = 0; k < std::size(kNids); ++k) {
        ASSERT_NE(nullptr, seen[0][k]);
        for (int t = 1; t < kTasks; ++t) {
            EXPECT_EQ(seen[0][k], seen[t][k]);
        }
        EXPECT_EQ(seen[0][k], i->X509V3_EXT_get_nid(i, kNids[k]));
    }
}

// Every opener index taken: a method of library functions is handed out as
// null, an application's own as it is.
TEST(HandedMethodTables, OpenersBeyondTheEntriesHandOutNull) {
    OpenerWithoutIndex extra;
    ASSERT_TRUE(extra.ok());
    Outside app;
    KovrelIFace *i = extra.s.iface();
    EXPECT_EQ(nullptr, i->X509V3_EXT_get_nid(i, NID_basicConstraints));
    ASSERT_EQ(1, i->X509V3_EXT_add_alias(i, 1601, NID_keyUsage));
    EXPECT_EQ(nullptr, i->X509V3_EXT_get_nid(i, 1601));
    X509V3_EXT_METHOD mine{};
    mine.ext_nid = NID_description;
    mine.i2s = app_i2s;
    ASSERT_EQ(1, i->X509V3_EXT_add(i, &mine));
    EXPECT_EQ(&mine, i->X509V3_EXT_get_nid(i, NID_description));
    i->X509V3_EXT_cleanup(i);
}

// ---- Records of controls, comparators of stacks ----

// The record of the ASN.1 filter's prefix and suffix controls.
struct ExtraRecord {
    KVRL_ASN1_EXTRA_FN *fn;
    KVRL_ASN1_EXTRA_FN *free_fn;
};

// A value streamed through an NDEF BIO in front of a memory BIO, made
// inside the opener; the application holds the chain's first BIO and the
// filter behind it.
class HandedControls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ok());
        s.run([&] {
            d = digested::make();
            out = BIO_new(BIO_s_mem());
            top = BIO_new_NDEF(out, digested::value(d), digested::item());
        });
        ASSERT_NE(nullptr, top);
        filter = i->BIO_next(i, top);
        ASSERT_NE(nullptr, filter);
        ASSERT_EQ(1, i->BIO_ctrl(i, filter, BIO_C_ASN1_GET_EX_ARG, 0, &ex_arg));
    }
    void TearDown() override {
        s.run([&] {
            while (top != nullptr && top != out) {
                BIO *next = BIO_pop(top);
                BIO_free(top);
                top = next;
            }
            BIO_free(out);
            digested::release(d);
        });
    }
    // The filter's prefix and suffix records as the interface's getters give them.
    ExtraRecord prefix_by_getter() {
        ExtraRecord r = {};
        EXPECT_EQ(1, i->BIO_asn1_get_prefix(i, filter, &r.fn, &r.free_fn));
        return r;
    }
    ExtraRecord suffix_by_getter() {
        ExtraRecord r = {};
        EXPECT_EQ(1, i->BIO_asn1_get_suffix(i, filter, &r.fn, &r.free_fn));
        return r;
    }
    // The same for a 68k caller.
    ExtraRecord prefix_by_m68k_getter() {
        ExtraRecord r = {};
        kvrl_m68k_reg g[16] = {};
        g[kvrl::m68k::kA6] = addr(s.base());
        g[kvrl::m68k::kA0] = addr(filter);
        g[kvrl::m68k::kA0 + 1] = addr(&r.fn);
        g[kvrl::m68k::kA0 + 2] = addr(&r.free_fn);
        EXPECT_EQ(1u, jump_entry(KVRL_TEST_SLOT_OF(BIO_asn1_get_prefix))->entry(g));
        return r;
    }
    // The prefix callbacks called as the application calls them: the start
    // of the value's encoding made on the opener's data, then released.
    void check_prefix_runs(const ExtraRecord &r) {
        unsigned char *buf = nullptr;
        int len = 0;
        ASSERT_EQ(1, r.fn(filter, &buf, &len, &ex_arg));
        ASSERT_NE(nullptr, buf);
        EXPECT_LT(0, len);
        EXPECT_EQ(0x30, buf[0]);  // the SEQUENCE's header
        EXPECT_EQ(1, r.free_fn(filter, &buf, &len, &ex_arg));
        EXPECT_EQ(nullptr, buf);
        EXPECT_EQ(nullptr, kvrl::data_base());
    }
    Session s{false};
    Outside app;
    KovrelIFace *i = s.iface();
    digested::Digested *d = nullptr;
    BIO *out = nullptr, *top = nullptr, *filter = nullptr;
    void *ex_arg = nullptr;
};

// Read through BIO_ctrl, at the filter or at the chain's first BIO, the
// records hold the opener's entries, the same as the getters give.
TEST_F(HandedControls, TheRecordsOfTheControlsHoldEntries) {
    for (BIO *at : {filter, top}) {
        ExtraRecord prefix = {}, suffix = {};
        ASSERT_EQ(1, i->BIO_ctrl(i, at, BIO_C_ASN1_GET_PREFIX, 0, &prefix));
        ASSERT_EQ(1, i->BIO_ctrl(i, at, BIO_C_ASN1_GET_SUFFIX, 0, &suffix));
        EXPECT_NE(&kvrl::asn1::ndef_prefix, prefix.fn);
        EXPECT_NE(&kvrl::asn1::ndef_suffix_free, suffix.free_fn);
        const ExtraRecord by_prefix_getter = prefix_by_getter(), by_suffix_getter = suffix_by_getter();
        EXPECT_EQ(by_prefix_getter.fn, prefix.fn);
        EXPECT_EQ(by_prefix_getter.free_fn, prefix.free_fn);
        EXPECT_EQ(by_suffix_getter.fn, suffix.fn);
        EXPECT_EQ(by_suffix_getter.free_fn, suffix.free_fn);
        check_prefix_runs(prefix);
    }
}

// Given back through BIO_ctrl, the entries are the functions again in the
// filter, and the caller's record stays as it was given.
TEST_F(HandedControls, EntriesGivenBackAreTheFunctions) {
    const ExtraRecord prefix = prefix_by_getter();
    ExtraRecord given = prefix;
    ASSERT_EQ(1, i->BIO_ctrl(i, filter, BIO_C_ASN1_SET_PREFIX, 0, &given));
    EXPECT_EQ(prefix.fn, given.fn);
    EXPECT_EQ(prefix.free_fn, given.free_fn);
    s.run([&] {
        KVRL_ASN1_EXTRA_FN *fn = nullptr, *free_fn = nullptr;
        ASSERT_EQ(1, BIO_asn1_get_prefix(filter, &fn, &free_fn));
        EXPECT_EQ(&kvrl::asn1::ndef_prefix, fn);
        EXPECT_EQ(&kvrl::asn1::ndef_prefix_free, free_fn);
    });
    // The value still streams whole.
    EXPECT_EQ(5, i->BIO_write(i, top, "hello", 5));
    EXPECT_EQ(1, i->BIO_ctrl(i, top, BIO_C_FLUSH, 0, nullptr));
    const std::string der = s.run([&] { return digested::contents(out); });
    EXPECT_NE(std::string::npos, der.find("hello"));
}

// A 68k caller of BIO_ctrl gets the 68k entries, which its code calls with
// the arguments on its stack.
TEST_F(HandedControls, M68kCallersGet68kEntries) {
    ExtraRecord prefix = {};
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    r[kvrl::m68k::kA0] = addr(top);
    r[kvrl::m68k::kD0] = BIO_C_ASN1_GET_PREFIX;
    r[kvrl::m68k::kA0 + 1] = addr(&prefix);
    ASSERT_EQ(1u, jump_entry(KVRL_TEST_SLOT_OF(BIO_ctrl))->entry(r));
    const ExtraRecord by_getter = prefix_by_m68k_getter();
    EXPECT_EQ(by_getter.fn, prefix.fn);
    EXPECT_EQ(by_getter.free_fn, prefix.free_fn);
    EXPECT_NE(prefix_by_getter().fn, prefix.fn);  // not the native entry

    unsigned char *buf = nullptr;
    int len = 0;
    const uintptr_t args[4] = {reinterpret_cast<uintptr_t>(filter), reinterpret_cast<uintptr_t>(&buf),
                               reinterpret_cast<uintptr_t>(&len), reinterpret_cast<uintptr_t>(&ex_arg)};
    ASSERT_EQ(1u, call_68k_function(4, reinterpret_cast<const void *>(prefix.fn), args));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(0x30, buf[0]);
    EXPECT_EQ(1u, call_68k_function(4, reinterpret_cast<const void *>(prefix.free_fn), args));
    EXPECT_EQ(nullptr, buf);
}

// The core's BIO control, offered to an application's provider, gives the
// same records: native entries in the native row, 68k entries in the 68k
// row.
TEST_F(HandedControls, TheCoresControlGivesEntriesToo) {
    KVRL_CORE_BIO *cb = s.run([&] { return kvrl_core_bio_new_from_bio(top); });
    ASSERT_NE(nullptr, cb);
    const KVRL_DISPATCH *row = s.run([] { return kvrl::core::CoreTable::handed_out(false); });
    auto ctrl = find_as<int (*)(KVRL_CORE_BIO *, int, long, void *)>(row, KVRL_FUNC_BIO_CTRL);
    ASSERT_NE(nullptr, ctrl);
    ExtraRecord prefix = {};
    ASSERT_EQ(1, ctrl(cb, BIO_C_ASN1_GET_PREFIX, 0, &prefix));
    EXPECT_EQ(prefix_by_getter().fn, prefix.fn);
    check_prefix_runs(prefix);

    const KVRL_DISPATCH *row68 = s.run([] { return kvrl::core::CoreTable::handed_out(true); });
    ExtraRecord prefix68 = {};
    const uintptr_t args[4] = {reinterpret_cast<uintptr_t>(cb), BIO_C_ASN1_GET_PREFIX, 0,
                               reinterpret_cast<uintptr_t>(&prefix68)};
    const void *ctrl68 = reinterpret_cast<const void *>(kvrl::dispatch::find(row68, KVRL_FUNC_BIO_CTRL));
    ASSERT_EQ(1u, call_68k_function(4, ctrl68, args));
    const ExtraRecord by_getter = prefix_by_m68k_getter();
    EXPECT_EQ(by_getter.fn, prefix68.fn);
    s.run([&] { kvrl_core_bio_free(cb); });
}

// The stack of NCONF_list_sections orders by a library function: the
// comparator KOVREL_sk_set_comparator hands back is the opener's entry,
// which compares outside the library; given back, the stack holds the
// function again.
TEST(HandedComparators, AStacksComparatorIsAnEntry) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    static const char text[] = "[beta]\nx = 1\n[alpha]\ny = 2\n";
    CONF *conf = i->NCONF_new(i, nullptr);
    BIO *in = i->BIO_new_mem_buf(i, text, -1);
    long eline = 0;
    ASSERT_EQ(1, i->NCONF_load_bio(i, conf, in, &eline));
    KOVREL_SK *names = i->NCONF_list_sections(i, conf);
    ASSERT_NE(nullptr, names);
    const KOVREL_SK_COMPFUNC cmp = i->KOVREL_sk_set_comparator(i, names, nullptr);
    ASSERT_NE(nullptr, cmp);
    EXPECT_NE(&kvrl::conf::section_order, cmp);
    const char *alpha = "alpha", *beta = "beta";
    EXPECT_GT(0, cmp(&alpha, &beta));
    EXPECT_LT(0, cmp(&beta, &alpha));
    EXPECT_EQ(nullptr, kvrl::data_base());
    EXPECT_EQ(nullptr, i->KOVREL_sk_set_comparator(i, names, cmp));
    s.run([&] { EXPECT_EQ(&kvrl::conf::section_order, KOVREL_sk_set_comparator(names, kvrl::conf::section_order)); });
    EXPECT_EQ(1, i->KOVREL_sk_search(i, names, beta));
    i->KOVREL_sk_release(i, names);
    i->BIO_free(i, in);
    i->NCONF_free(i, conf);
}

}  // namespace
