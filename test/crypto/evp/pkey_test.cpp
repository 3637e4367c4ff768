// Key objects: their life and type, duplication, and moving a key to
// another key management through the export cache, from one task and
// from several at once.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/task.h"

#include "internal/evp_pkey_legacy.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace kvrl_pkey_test {
namespace {

using Pkey = PkeyTest;

TEST_F(Pkey, ANewKeyIsBlankAndCounted) {
    EVP_PKEY *pk = EVP_PKEY_new();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(EVP_PKEY_NONE, EVP_PKEY_get_type_id(pk));
    EXPECT_EQ(1, pk->refcnt.load());
    EXPECT_EQ(1, pk->save_parameters);
    EXPECT_EQ(0, pk->cache_security_category);
    EXPECT_EQ(nullptr, EVP_PKEY_get0_key_type_name(pk));
    EXPECT_EQ(nullptr, EVP_PKEY_get0_key_provider(pk));
    EXPECT_EQ(nullptr, EVP_PKEY_get0_legacy_key(pk));
    EXPECT_EQ(1, EVP_PKEY_add_ref(pk));
    EXPECT_EQ(2, pk->refcnt.load());
    EVP_PKEY_release(pk);
    EXPECT_EQ(1, pk->refcnt.load());
    EVP_PKEY_release(pk);
    EVP_PKEY_release(nullptr);
    EXPECT_EQ(0, EVP_PKEY_add_ref(nullptr));
}

// A legacy id or name types a key by its method (an alias keeps its own
// id); an id without method (the DSA-SHA1 aliases) is unknown; a key
// management types a key by itself.
TEST_F(Pkey, TypeByIdNameAndMethod) {
    Key pk(EVP_PKEY_new());
    for (int id : {EVP_PKEY_DSA2, 66, 4711}) {
        EXPECT_EQ(0, EVP_PKEY_set_type_id(pk.get(), id)) << id;
        EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, take_reason()) << id;
        EXPECT_EQ(0, EVP_PKEY_set_type_id(nullptr, id)) << id;
        EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, take_reason()) << id;
    }
    for (int id : {EVP_PKEY_RSA, EVP_PKEY_RSA2, EVP_PKEY_ED25519}) {
        EXPECT_EQ(1, EVP_PKEY_set_type_id(nullptr, id)) << id;
        ASSERT_EQ(1, EVP_PKEY_set_type_id(pk.get(), id)) << id;
        EXPECT_EQ(id, EVP_PKEY_get_type_id(pk.get()));
        EXPECT_EQ(id == EVP_PKEY_ED25519 ? id : EVP_PKEY_RSA, pk->legacy_meth->pkey_id);
    }
    ASSERT_EQ(1, EVP_PKEY_set_type_by_name(pk.get(), "EC", -1));
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(0, EVP_PKEY_set_type_by_name(pk.get(), "ECX", -1));
    EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, take_reason());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_name(pk.get(), "rsa", -1));
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(0, EVP_PKEY_attach_legacy_key(pk.get(), 66, pk.get()));
    EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, take_reason());
    EXPECT_EQ(nullptr, pk->legacy_key);

    EVP_KEYMGMT *k = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kToyQuery);
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), k));
    EXPECT_EQ(EVP_PKEY_KEYMGMT, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(0, pk->save_type);
    EXPECT_EQ(k, pk->keymgmt);
    EXPECT_EQ(nullptr, pk->keydata);
    EXPECT_EQ(nullptr, pk->legacy_meth);
    EXPECT_EQ(0, EVP_PKEY_set_type_by_keymgmt(pk.get(), nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    // A type id together with a method is refused.
    EXPECT_EQ(0, pkey_set_type(pk.get(), EVP_PKEY_RSA, nullptr, -1, k));
    EXPECT_EQ(kvrl_test::common(ERR_R_INTERNAL_ERROR), take_reason());
}

// Retyping an object that holds only a counted key management gives that
// method's reference back, whatever the new type is.
TEST_F(Pkey, RetypingAMethodOnlyObjectReleasesTheMethod) {
    use_nostore();
    EVP_KEYMGMT *counted = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
    ASSERT_NE(nullptr, counted);
    ASSERT_TRUE(counted->h.no_store);
    const int refs = counted->h.refcnt.load();
    Key pk(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), counted));
    EXPECT_EQ(refs + 1, counted->h.refcnt.load());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(pk.get(), EVP_PKEY_RSA));
    EXPECT_EQ(refs, counted->h.refcnt.load());
    EXPECT_EQ(nullptr, pk->keymgmt);
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), counted));
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), counted));
    EXPECT_EQ(refs + 1, counted->h.refcnt.load());
    pk.reset();
    EXPECT_EQ(refs, counted->h.refcnt.load());
    EVP_KEYMGMT_release(counted);
}

TEST_F(Pkey, BaseTypesAndTypeNames) {
    const int pairs[][2] = {{EVP_PKEY_RSA2, EVP_PKEY_RSA}, {EVP_PKEY_SM2, EVP_PKEY_EC}, {EVP_PKEY_DSA1, EVP_PKEY_DSA},
                            {EVP_PKEY_DSA2, 66},           {EVP_PKEY_DSA3, 66},         {66, 0},
                            {EVP_PKEY_DHX, EVP_PKEY_DHX},  {EVP_PKEY_HMAC, 0},          {EVP_PKEY_NONE, 0}};
    for (const auto &p : pairs) {
        EXPECT_EQ(p[1], EVP_PKEY_base_type_of(p[0])) << p[0];
    }
    EXPECT_STREQ("X9.42 DH", evp_pkey_type_id_to_name(EVP_PKEY_DHX));
    EXPECT_STREQ("RSA", evp_pkey_type_id_to_name(EVP_PKEY_RSA));
    // An id the table does not name goes by its object's short name.
    EXPECT_STREQ(OBJ_nid2sn(EVP_PKEY_DSA2), evp_pkey_type_id_to_name(EVP_PKEY_DSA2));
    EXPECT_EQ(EVP_PKEY_DHX, evp_pkey_name_to_type_id("dhx"));
    EXPECT_EQ(EVP_PKEY_EC, evp_pkey_name_to_type_id("ec"));
    EXPECT_EQ(EVP_PKEY_RSA, evp_pkey_name_to_type_id("rsaEncryption"));
    EXPECT_EQ(EVP_PKEY_SM2, evp_pkey_name_to_type_id("sm2"));
    // Object names give their base type.
    EXPECT_EQ(EVP_PKEY_DSA, evp_pkey_name_to_type_id(OBJ_nid2sn(EVP_PKEY_DSA1)));
    EXPECT_EQ(0, evp_pkey_name_to_type_id("TOY"));
    EXPECT_EQ(0, evp_pkey_name_to_type_id(nullptr));
}

TEST_F(Pkey, DuplicatesAreIndependent) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EVP_KEYMGMT *k2 = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kSecondQuery);
    ASSERT_NE(nullptr, evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL));
    Key dup(EVP_PKEY_dup(pk.get()));
    ASSERT_NE(nullptr, dup);
    EXPECT_NE(pk->keydata, dup->keydata);
    EXPECT_EQ(pk->keymgmt, dup->keymgmt);
    EXPECT_EQ(toy_of(pk.get()).priv, toy_of(dup.get()).priv);
    EXPECT_EQ(toy_of(pk.get()).pub, toy_of(dup.get()).pub);
    EXPECT_EQ(EVP_PKEY_get_type_id(pk.get()), EVP_PKEY_get_type_id(dup.get()));
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(0, cache_entries(dup.get()));
    EXPECT_EQ(pk->cache_bits, dup->cache_bits);

    Key blank(EVP_PKEY_new());
    Key blank_dup(EVP_PKEY_dup(blank.get()));
    ASSERT_NE(nullptr, blank_dup);
    EXPECT_EQ(EVP_PKEY_NONE, EVP_PKEY_get_type_id(blank_dup.get()));

    // A provider-backed object without key data has nothing to copy.
    Key typed(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(typed.get(), pk->keymgmt));
    EXPECT_EQ(nullptr, EVP_PKEY_dup(typed.get()));

    EXPECT_EQ(nullptr, EVP_PKEY_dup(nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
}

// A legacy key whose method cannot copy cannot be duplicated.
int g_freed = 0;
void test_free(EVP_PKEY *pk) {
    ++g_freed;
    pk->legacy_key = nullptr;
}
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kNoCopy = {.pkey_id = 9999, .pkey_base_id = 9999, .pkey_free = test_free};

TEST_F(Pkey, ALegacyKeyWithoutCopyIsNotDuplicated) {
    Key pk(EVP_PKEY_new());
    int structure = 7;
    pk->type = 9999;
    pk->legacy_meth = &kNoCopy;
    pk->legacy_key = &structure;
    EXPECT_EQ(nullptr, EVP_PKEY_dup(pk.get()));
    EXPECT_EQ(EVP_R_UNSUPPORTED_KEY_TYPE, take_reason());
    EXPECT_EQ(&structure, EVP_PKEY_get0_legacy_key(pk.get()));
    g_freed = 0;
    pk.reset();
    EXPECT_EQ(1, g_freed);
}

// ---- The export cache ----------------------------------------------------

using PkeyExport = PkeyTest;

TEST_F(PkeyExport, TheOwnOrAnEquivalentMethodIsTheKeysOwnData) {
    use_nostore();
    Key pk = generate(kNoStoreQuery);
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(pk->keydata, evp_keymgmt_util_export_to_keymgmt(pk.get(), pk->keymgmt, KVRL_KEYMGMT_SELECT_ALL));
    // A record of one fetch is another record of the same algorithm from
    // the same provider.
    EVP_KEYMGMT *other = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
    ASSERT_NE(other, pk->keymgmt);
    EXPECT_EQ(pk->keydata, evp_keymgmt_util_export_to_keymgmt(pk.get(), other, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(0, cache_entries(pk.get()));
    EVP_KEYMGMT_release(other);
}

TEST_F(PkeyExport, OneEntryPerMethodUntilTheKeyChanges) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EVP_KEYMGMT *k2 = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kSecondQuery);
    const int exports = toy::counters().exports.load();
    void *first = evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, first);
    EXPECT_NE(pk->keydata, first);
    EXPECT_EQ(toy_of(pk.get()).pub, toy_data(first).pub);
    EXPECT_EQ(toy_of(pk.get()).priv, toy_data(first).priv);
    EXPECT_EQ(first, evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(first, evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_PUBLIC_KEY));
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(exports + 1, toy::counters().exports.load());
    // The entry is held by a reference of its own.
    EXPECT_EQ(k2, static_cast<kvrl_pkey_export_entry *>(KOVREL_sk_get(pk->export_cache, 0))->keymgmt);

    // A change of the key (its dirty count moves) makes the entry stale:
    // the next export makes a newer one, which answers from then on.
    {
        kvrl::MutexLock lock(pk->lock);
        ++pk->dirty_cnt;
    }
    void *second = evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(2, cache_entries(pk.get()));
    EXPECT_EQ(second, evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(exports + 2, toy::counters().exports.load());

    // A method of another name is not offered the key.
    EVP_KEYMGMT *nocheck = EVP_KEYMGMT_fetch_named(ctx(), "TOY-NOCHECK", kSecondQuery);
    EXPECT_EQ(nullptr, evp_keymgmt_util_export_to_keymgmt(pk.get(), nocheck, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(nullptr, evp_keymgmt_util_export_to_keymgmt(pk.get(), nullptr, KVRL_KEYMGMT_SELECT_ALL));
    // Releasing the key data empties the cache.
    evp_pkey_release_key_data(pk.get());
    EXPECT_EQ(nullptr, pk->export_cache);
    EXPECT_EQ(EVP_PKEY_NONE, EVP_PKEY_get_type_id(pk.get()));
}

// The road of every operation context: the slot's method settles the
// export, and a null key, a key without data or a refused export leaves
// the slot empty.
TEST_F(PkeyExport, ThroughTheSlot) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EVP_KEYMGMT *k2 = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kSecondQuery);
    evp_keymgmt_hold(k2);
    EVP_KEYMGMT *slot = k2;
    void *kd = evp_pkey_export_to_keymgmt(pk.get(), ctx(), &slot, nullptr);
    ASSERT_NE(nullptr, kd);
    EXPECT_EQ(k2, slot);
    evp_keymgmt_drop(slot);
    // Without a method the key's own context chooses one.
    slot = nullptr;
    EXPECT_EQ(pk->keydata, evp_pkey_export_to_keymgmt(pk.get(), ctx(), &slot, nullptr));
    EXPECT_EQ(pk->keymgmt, slot);
    evp_keymgmt_drop(slot);
    EXPECT_EQ(pk->keydata, evp_pkey_export_to_keymgmt(pk.get(), ctx(), nullptr, nullptr));

    Key empty(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(empty.get(), pk->keymgmt));
    evp_keymgmt_hold(k2);
    slot = k2;
    EXPECT_EQ(nullptr, evp_pkey_export_to_keymgmt(empty.get(), ctx(), &slot, nullptr));
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(nullptr, evp_pkey_export_to_keymgmt(nullptr, ctx(), nullptr, nullptr));
}

// A legacy key: its own dirty count tells when the cache is stale.
uint32_t g_legacy_dirty = 0;
int g_legacy_exports = 0;
uint32_t legacy_dirty(const EVP_PKEY *) { return g_legacy_dirty; }
int legacy_export(const EVP_PKEY *, void *to, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *, const char *) {
    ++g_legacy_exports;
    BIGNUM *priv = BN_new();
    BIGNUM *pub = BN_new();
    BN_set_word(priv, 5);
    BN_set_word(pub, toy::power(7, 5, 2147483647u));
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    KVRL_PARAM_BLD_push_utf8_string(bld, "group", "toy-a", 0);
    KVRL_PARAM_BLD_push_BN(bld, "priv", priv);
    KVRL_PARAM_BLD_push_BN(bld, "pub", pub);
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
    const int r = importer(to, KVRL_KEYMGMT_SELECT_ALL, params);
    KVRL_PARAM_release(params);
    KVRL_PARAM_BLD_release(bld);
    BN_free(priv);
    BN_free(pub);
    return r;
}
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kLegacyToy = {.pkey_id = 9998,
                                                    .pkey_base_id = 9998,
                                                    .pkey_free = test_free,
                                                    .dirty_cnt = legacy_dirty,
                                                    .export_to = legacy_export};

// A legacy key object as its type's method would make it.
Key legacy_key(int *structure) {
    Key pk(EVP_PKEY_new());
    pk->type = 9998;
    pk->legacy_meth = &kLegacyToy;
    pk->legacy_key = structure;
    return pk;
}

TEST_F(PkeyExport, ALegacyKeyIsExportedOnceWhileItIsUnchanged) {
    int structure = 0;
    Key pk = legacy_key(&structure);
    EVP_KEYMGMT *k = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kToyQuery);
    // The method must answer to the short name of the key's type, which
    // an object of its own does not.
    g_legacy_exports = 0;
    evp_keymgmt_hold(k);
    EVP_KEYMGMT *slot = k;
    EXPECT_EQ(nullptr, evp_pkey_export_to_keymgmt(pk.get(), ctx(), &slot, nullptr));
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(0, g_legacy_exports);
    // Under an object named like the toy the key moves, once while its
    // own dirty count stands.
    const int nid = OBJ_create("1.3.6.1.4.1.99999.2.1", "TOY-ALIAS", "toy key");
    ASSERT_NE(0, nid);
    pk->type = nid;
    g_legacy_dirty = 3;
    void *kd = nullptr;
    for (int i = 0; i < 2; ++i) {
        evp_keymgmt_hold(k);
        slot = k;
        kd = evp_pkey_export_to_keymgmt(pk.get(), ctx(), &slot, kToyQuery);
        ASSERT_NE(nullptr, kd);
        EXPECT_EQ(k, slot);
        evp_keymgmt_drop(slot);
    }
    EXPECT_EQ(1, g_legacy_exports);
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(5u, toy_data(kd).priv);
    EXPECT_EQ(3u, pk->dirty_cnt_copy);
    // The legacy key changed: the cache is cleared and the key exported
    // again.
    g_legacy_dirty = 4;
    evp_keymgmt_hold(k);
    slot = k;
    EXPECT_NE(nullptr, evp_pkey_export_to_keymgmt(pk.get(), ctx(), &slot, kToyQuery));
    evp_keymgmt_drop(slot);
    EXPECT_EQ(2, g_legacy_exports);
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(4u, pk->dirty_cnt_copy);
    // Without a method given, the key's own context chooses the toy.
    EXPECT_NE(nullptr, evp_pkey_export_to_keymgmt(pk.get(), ctx(), nullptr, kToyQuery));
    g_freed = 0;
    pk.reset();
    EXPECT_EQ(1, g_freed);
}

// The legacy method decides what a legacy key exports: every selection
// gets all it sends, the private key too.
TEST_F(PkeyExport, ALegacyExportToACallerCarriesWhatItsMethodSends) {
    int structure = 0;
    Key pk = legacy_key(&structure);
    struct Seen {
        bool priv = false;
        bool pub = false;
        bool group = false;
    };
    auto look = [](const KVRL_PARAM params[], void *arg) -> int {
        auto *s = static_cast<Seen *>(arg);
        s->priv = s->priv || KVRL_PARAM_find_const(params, "priv") != nullptr;
        s->pub = s->pub || KVRL_PARAM_find_const(params, "pub") != nullptr;
        s->group = s->group || KVRL_PARAM_find_const(params, "group") != nullptr;
        return 1;
    };
    for (const int selection :
         {KVRL_KEYMGMT_SELECT_PUBLIC_KEY, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, KVRL_KEYMGMT_SELECT_ALL}) {
        Seen seen;
        ASSERT_EQ(1, EVP_PKEY_export(pk.get(), selection, look, &seen)) << selection;
        EXPECT_TRUE(seen.priv) << selection;
        EXPECT_TRUE(seen.pub) << selection;
        EXPECT_TRUE(seen.group) << selection;
    }
    KVRL_PARAM *params = nullptr;
    ASSERT_EQ(1, EVP_PKEY_export_to_params(pk.get(), KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, &params));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(params, "priv"));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(params, "group"));
    KVRL_PARAM_release(params);
}

// Several tasks export one key to one method at once: every task gets the
// one cache entry's data, and the data of the tasks that lost is freed.
using PkeyExportConcurrency = PkeyTest;

TEST_F(PkeyExportConcurrency, ManyTasksExportOneKey) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EVP_KEYMGMT *k2 = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kSecondQuery);
    ASSERT_NE(nullptr, k2);
    const int keys = toy::counters().keys.load();
    std::atomic<int> bad{0};
    std::atomic<void *> seen{nullptr};
    kvrl_test::at_once(6, [&](int) {
        kvrl_test::Task task(opener_);
        if (!task.ok()) {
            ++bad;
            return;
        }
        for (int i = 0; i < 50; ++i) {
            void *kd = evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL);
            void *expected = nullptr;
            if (kd == nullptr || (!seen.compare_exchange_strong(expected, kd) && expected != kd)) {
                ++bad;
            }
        }
    });
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(keys + 1, toy::counters().keys.load());
}

// Key data moving through exports while other tasks change the key: each
// entry records the dirty count the data was made at.
TEST_F(PkeyExportConcurrency, ExportsWhileTheKeyChanges) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EVP_KEYMGMT *k2 = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kSecondQuery);
    std::atomic<int> bad{0};
    kvrl_test::at_once(4, [&](int t) {
        kvrl_test::Task task(opener_);
        for (int i = 0; i < 30; ++i) {
            if (t == 0) {
                kvrl::MutexLock lock(pk->lock);
                ++pk->dirty_cnt;
            } else if (evp_keymgmt_util_export_to_keymgmt(pk.get(), k2, KVRL_KEYMGMT_SELECT_ALL) == nullptr) {
                ++bad;
            }
        }
    });
    EXPECT_EQ(0, bad.load());
    kvrl::MutexLock lock(pk->lock);
    for (int i = 0; i < cache_entries(pk.get()); ++i) {
        const auto *e = static_cast<const kvrl_pkey_export_entry *>(KOVREL_sk_get(pk->export_cache, i));
        EXPECT_LE(e->dirty_cnt, pk->dirty_cnt);
    }
}

}  // namespace
}  // namespace kvrl_pkey_test
