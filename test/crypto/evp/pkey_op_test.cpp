// The operation-init path, through the toy front end: the method fetched
// for the key by the two-attempt rule, the key moved to the method's
// provider, the provider's context made and released, and each outcome's
// result.
#include "test/crypto/evp/pkey_support.h"
#include "test/crypto/evp/toy_op.h"

namespace kvrl_pkey_test {
namespace {

using kvrl_toy_op::ToyOpMethod;

using PkeyOpInit = PkeyTest;

const char *provider_of(EVP_PKEY_CTX *c) { return KVRL_PROVIDER_get0_name(EVP_PKEY_CTX_get0_prov(c)); }

uint32_t toy_pub_seen(EVP_PKEY_CTX *c) {
    uint32_t pub = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint32("toy-pub", &pub), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_get_params(c, params) == 1 ? pub : 0;
}

TEST_F(PkeyOpInit, TheKeysOwnProviderServes) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_EQ(EVP_PKEY_OP_SIGN, EVP_PKEY_CTX_get_op_code(c.get()));
    EXPECT_EQ(kvrl_pkey_op_state::provider, evp_pkey_ctx_op_state(c.get()));
    EXPECT_STREQ(toy::kProvider, provider_of(c.get()));
    EXPECT_EQ(toy_of(pk.get()).pub, toy_pub_seen(c.get()));
    EXPECT_EQ(0, cache_entries(pk.get()));
    EXPECT_EQ(0, take_reason());
    // A second init ends the first operation.
    const int ops = toy::counters().op_contexts.load();
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_VERIFY, nullptr));
    EXPECT_EQ(ops, toy::counters().op_contexts.load());
    EXPECT_EQ(EVP_PKEY_OP_VERIFY, EVP_PKEY_CTX_get_op_code(c.get()));
}

// The query chooses another provider's method: the key moves there
// through its export cache.
TEST_F(PkeyOpInit, TheKeyMovesToTheMethodsProvider) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kSecondQuery));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_STREQ(toy::kSecondProvider, provider_of(c.get()));
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_EQ(toy_of(pk.get()).pub, toy_pub_seen(c.get()));
    // The context's own key management stays.
    EXPECT_EQ(pk->keymgmt, c->keymgmt);
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_EQ(1, cache_entries(pk.get()));
}

// The preferred provider offers the operation but cannot take the key:
// the second attempt asks the key management's provider, and the first
// attempt leaves nothing on the queue.
TEST_F(PkeyOpInit, TheSecondAttemptAsksTheKeysProvider) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), "?provider=toy-ops-only"));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_STREQ(toy::kProvider, provider_of(c.get()));
    EXPECT_EQ(0, take_reason());
}

TEST_F(PkeyOpInit, EveryOutcomeHasItsResult) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    // Only a provider without key management answers the query: -2, and
    // the code stays set without provider context.
    Ctx only(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), "provider=toy-ops-only"));
    EXPECT_EQ(-2, kvrl_toy_op::init(only.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, oldest_error().reason);
    EXPECT_NE(0u, ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_take_oldest_code());
    EXPECT_EQ(EVP_PKEY_OP_SIGN, EVP_PKEY_CTX_get_op_code(only.get()));
    EXPECT_EQ(kvrl_pkey_op_state::legacy, evp_pkey_ctx_op_state(only.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_get0_prov(only.get()));

    // No key: the set-up fails and the operation ends.
    Ctx keyless(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    EXPECT_EQ(0, kvrl_toy_op::init(keyless.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_EQ(EVP_R_NO_KEY_SET, take_reason());
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(keyless.get()));

    // The provider refuses the init: its answer, the operation ended.
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    int refuse = 1;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("toy-refuse", &refuse), KVRL_PARAM_make_end()};
    const int ops = toy::counters().op_contexts.load();
    EXPECT_EQ(0, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, params));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(c.get()));
    EXPECT_EQ(nullptr, c->algctx);
    EXPECT_EQ(ops, toy::counters().op_contexts.load());

    // A key of another key management than the context's.
    Key other = generate(kSecondQuery);
    c->pkey = other.get();
    EXPECT_EQ(0, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());
    c->pkey = pk.get();

    EXPECT_EQ(-1, kvrl_toy_op::init(nullptr, EVP_PKEY_OP_SIGN, nullptr));
    ERR_clear_all();
}

// A method the caller chose: the key moves to its provider's key
// management.
TEST_F(PkeyOpInit, AChosenMethodTakesTheKeyToItsProvider) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    void *m = kvrl_method_fetch(ctx(), nullptr, &kvrl_toy_op::kFetch, "TOY", kSecondQuery);
    ASSERT_NE(nullptr, m);
    kvrl_pkey_op_start(c.get(), EVP_PKEY_OP_SIGN);
    {
        kvrl::pkey_op::Picked p(kvrl_toy_op::kKind);
        ASSERT_EQ(kvrl_pkey_pick::ok, kvrl_pkey_op_adopt(c.get(), kvrl_toy_op::kKind, m, p));
        EXPECT_EQ(m, p.method);
        EXPECT_NE(nullptr, p.keydata);
        EXPECT_NE(pk->keydata, p.keydata);
        EXPECT_STREQ(toy::kSecondProvider, KVRL_PROVIDER_get0_name(EVP_KEYMGMT_get0_prov(p.keymgmt)));
        ASSERT_TRUE(kvrl_pkey_op_attach(c.get(), kvrl_toy_op::kKind, p));
    }
    EXPECT_EQ(1, cache_entries(pk.get()));
    EXPECT_STREQ(toy::kSecondProvider, provider_of(c.get()));
    kvrl_toy_op::store_release<ToyOpMethod>(m);
    // Without a key there is nothing to adopt.
    Ctx keyless(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    kvrl::pkey_op::Picked p(kvrl_toy_op::kKind);
    EXPECT_EQ(kvrl_pkey_pick::no_key, kvrl_pkey_op_adopt(keyless.get(), kvrl_toy_op::kKind, m, p));
}

// A counted operation method lives as long as the context holds it.
TEST_F(PkeyOpInit, TheContextHoldsItsMethod) {
    use_nostore();
    Key pk = generate(kNoStoreQuery);
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kNoStoreQuery));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    auto *m = static_cast<ToyOpMethod *>(c->op_method);
    EXPECT_TRUE(m->h.no_store);
    EXPECT_EQ(1, m->h.refcnt.load());
    Ctx d(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(m, d->op_method);
    EXPECT_EQ(2, m->h.refcnt.load());
    c.reset();
    EXPECT_EQ(1, m->h.refcnt.load());
    EXPECT_EQ(toy_of(pk.get()).pub, toy_pub_seen(d.get()));
}

}  // namespace
}  // namespace kvrl_pkey_test
